/*
 * Keeps named collections in memory or in a folder, and opens, locks, exports and imports them. An
 * open goes through a process-wide registry keyed by canonical path, which hands back a live
 * database or loads the folder under its mutex. The database holds an advisory lock on the folder
 * until its deleter, under the same mutex, destroys it and erases its entry. Inside a database one
 * shared mutex guards the collection map; a collection's documents have their own lock, taken
 * second. Export copies under these locks and writes afterwards; import decodes fully before it
 * touches the map.
 */
#include "norvek/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "norvek/embedding.h"
#include "norvek/files.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/sys_error.h"

namespace tolvar::norvek {
namespace {

Error FromCode(const std::error_code& ec) { return Error(ec.message(), ErrorKind::kIO); }

struct Entry {
  std::string name;
  bool is_dir = false;
};

// The entries of a folder in name order.
tolvar::Result<std::vector<Entry>> ListFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<Entry> out;
  std::filesystem::directory_iterator it(dir, ec), end;
  // A failed increment sets ec and ends the loop, so the check after it covers both a folder that
  // couldn't be opened and a listing that broke off midway.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    bool is_dir = it->is_directory(type_ec);
    // An entry whose type can't be determined is listed as a non-directory instead of failing the
    // whole listing.
    out.push_back({it->path().filename().string(), is_dir && !type_ec});
  }
  if (ec) return Fail(FromCode(ec));
  // Directory iteration has no defined order; sorting makes the load order the same on every file
  // system.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned: for "x" and ".gob", 1 - 4 would
  // wrap to a huge offset and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An empty list selects every collection, which is how Export and Import ask for the whole
// database.
bool Wanted(const std::vector<std::string>& names, const std::string& name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// The open databases by canonical folder. Never destroyed: databases may be
// dropped during static destruction.
struct OpenFolders {
  struct Slot {
    std::weak_ptr<DB> db;
    // The deleter can't match on the weak pointer, which has already expired by then, so it
    // compares this address. It is never dereferenced.
    const DB* raw = nullptr;  // its entry is erased by its own deleter
  };
  // Recursive: a database dropped while it is held is destroyed under it.
  std::recursive_mutex mu;
  // A database whose last holder let go may still hold its folder lock until
  // its deleter runs; an open of that folder waits for it.
  std::condition_variable_any closed;
  std::map<std::string, Slot> open;
};

OpenFolders& Folders() {
  static auto* folders = new OpenFolders;
  return *folders;
}

// Resolves symbolic links and dots in the part of the path that exists, so different spellings of
// one folder meet in one registry entry. If that fails, the key is the absolute path cleaned up as
// text alone.
std::string CanonicalKey(const std::filesystem::path& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  return ec ? std::filesystem::absolute(dir).lexically_normal().string() : canonical.string();
}

}  // namespace

DB::~DB() {
  // Stored batches become durable before the folder is let go.
  (void)Sync();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Stops at the first collection that fails, leaving those after it in name order unsynced by this
// call. The shared lock keeps the map stable while lookups go on.
tolvar::Status DB::Sync() {
  if (!adding_) return Ok();
  std::shared_lock lock(collections_lock_);
  for (const auto& [name, c] : collections_) {
    if (auto s = c->sync(); !s) return s;
  }
  return Ok();
}

// Takes the folder's flock without waiting. The lock belongs to the open descriptor, so lock_fd_
// must stay open as long as the database uses the folder. Calling it again first drops the
// previous descriptor, which Reset relies on.
tolvar::Status DB::lockFolder() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  // O_CLOEXEC keeps a program started by this process from inheriting the descriptor and with it
  // the lock, which would outlive the database.
  lock_fd_ = ::open(persist_directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_fd_ < 0) return Fail(Wrap(ErrnoError(errno), "couldn't open persistence directory"));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (err == EWOULDBLOCK) {
      return Fail(tolvar::Error(
          fmt::format("persistence directory is in use by another process: {}", persist_directory_.string()),
          tolvar::ErrorKind::kUnavailable));
    }
    return Fail(Wrap(ErrnoError(err), "couldn't lock persistence directory"));
  }
  return Ok();
}

// The empty path is what marks a memory-only database throughout this code. It is not registered
// and takes no folder lock, so the ordinary deleter is enough.
std::shared_ptr<DB> NewDB() { return std::shared_ptr<DB>(new DB({}, false)); }

// Declared ahead of its two callers; the friend declaration in DB doesn't make the name visible to
// ordinary lookup.
tolvar::Result<std::shared_ptr<DB>> OpenRegistered(const std::string& path, bool compress, bool adding);

tolvar::Result<std::shared_ptr<DB>> NewPersistentDB(const std::string& path, bool compress) {
  return OpenRegistered(path, compress, false);
}

tolvar::Result<std::shared_ptr<DB>> NewPersistentDBForAdding(const std::string& path, bool compress) {
  return OpenRegistered(path, compress, true);
}

tolvar::Result<std::shared_ptr<DB>> OpenRegistered(const std::string& path, bool compress, bool adding) {
  std::filesystem::path dir = std::filesystem::path(path.empty() ? "./norvek" : path).lexically_normal();
  // Drops a trailing slash: "data/" has no filename part and becomes "data". The root folder also
  // has none, but is left as it is.
  if (dir.has_filename() == false && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  OpenFolders& folders = Folders();
  // Held across the load, so two first opens of one folder make one database.
  std::unique_lock lock(folders.mu);
  const std::string key = CanonicalKey(dir);
  // An entry whose weak pointer has expired belongs to a database still being torn down. The wait
  // releases the mutex so that its deleter can run, erase the entry and signal. The key is looked
  // up afresh each round, since the map may have changed meanwhile and another thread may have
  // opened the folder.
  for (auto it = folders.open.find(key); it != folders.open.end(); it = folders.open.find(key)) {
    if (auto db = it->second.db.lock()) {
      // The setting decides which file extension is read and written, so one object can't serve
      // both.
      if (db->compress_ != compress) {
        return Failf("persistence directory is already open with other settings: {}", dir.string());
      }
      // A database open for adding has no documents in memory to answer queries with. The reverse
      // is fine: a fully open one also accepts adds, so it is returned.
      if (db->adding_ && !adding) {
        return Failf("{}: {}", kOpenForAddingOnly, dir.string());
      }
      return db;
    }
    folders.closed.wait(lock);
  }
  auto db = DB::openFolder(dir, compress, adding);
  if (!db) return db;
  // The folder may have been made just now, so its key is formed again.
  folders.open.insert_or_assign(CanonicalKey(dir), OpenFolders::Slot{.db = *db, .raw = db->get()});
  return db;
}

bool FolderInUseElsewhere(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path.empty() ? "./norvek" : path).lexically_normal();
  OpenFolders& folders = Folders();
  // Under the registry's lock: the probe's own lock never meets an open of
  // this process.
  std::lock_guard lock(folders.mu);
  // flock conflicts between two descriptors even within one process, so probing a folder open here
  // would report this process as the other holder.
  if (folders.open.contains(CanonicalKey(dir))) return false;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Only EWOULDBLOCK means another holder; other lock failures count as not busy. A lock the probe
  // does obtain is released by the close below.
  bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

// Loads a folder into a new database. The caller holds the registry mutex and registers the
// result. On an early error return the deleter runs under that same mutex, on the same thread, and
// finds no entry to erase.
tolvar::Result<std::shared_ptr<DB>> DB::openFolder(const std::filesystem::path& dir, bool compress, bool adding) {
  const std::string ext = compress ? ".gob.gz" : ".gob";
  // Destroyed under the registry's lock, so its folder lock is gone before
  // the folder can be opened again.
  std::shared_ptr<DB> db(new DB(dir, compress), [](DB* p) {
    OpenFolders& folders = Folders();
    std::lock_guard lock(folders.mu);
    delete p;
    std::erase_if(folders.open, [p](const auto& entry) { return entry.second.raw == p; });
    folders.closed.notify_all();
  });
  db->adding_ = adding;

  struct stat st;
  // A missing folder is created, locked and returned as an empty database; other stat errors are
  // reported.
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Wrap(ErrnoError(errno), "couldn't get info about persistence directory"));
    if (auto s = CreateDirectories(dir, 0700); !s) {
      return Fail(Wrap(s.error(), "couldn't create persistence directory"));
    }
    if (auto s = db->lockFolder(); !s) return Fail(s.error());
    return db;
  }
  if (!S_ISDIR(st.st_mode)) return Failf("path is not a directory: {}", dir.string());
  // Locked before anything is read, so another process that opens the folder this way can't write
  // to it during the load.
  if (auto s = db->lockFolder(); !s) return Fail(s.error());

  auto entries = ListFolder(dir);
  if (!entries) return Fail(Wrap(entries.error(), "couldn't read persistence directory"));
  for (const Entry& sub : *entries) {
    if (!sub.is_dir) continue;
    std::filesystem::path folder = dir / sub.name;
    auto files = ListFolder(folder);
    if (!files) return Fail(Wrap(files.error(), "couldn't read collection directory"));
    std::shared_ptr<Collection> c = Collection::loaded(folder, compress);
    c->adding_ = adding;
    bool has_documents = false;
    bool named = false;
    std::vector<std::pair<std::uint64_t, std::string>> segments;
    for (const Entry& f : *files) {
      if (f.is_dir) continue;
      // Tested before the extension, which the metadata file can share; otherwise it would be read
      // as a document. Unlike a damaged document, unreadable metadata fails the whole open.
      if (f.name == c->metadataFileName()) {
        CollectionRecord meta;
        if (auto s = readFromFile(folder / f.name, meta, ""); !s) {
          return Fail(Wrap(s.error(), "couldn't read collection metadata"));
        }
        c->setLoadedMetadata(std::move(meta.name), std::move(meta.metadata));
        named = true;
      } else if (auto seq = SegmentSequence(f.name, ext)) {
        has_documents = true;
        // Segments are just noted here and loaded after the loop, once their order is known.
        segments.emplace_back(*seq, f.name);
      } else if (EndsWith(f.name, ext)) {
        has_documents = true;
        if (adding) continue;  // left on disk
        Document doc;
        if (auto s = readFromFile(folder / f.name, doc, ""); !s) {
          // One damaged file costs its own document only; reindexing brings it back.
          TLOG("couldn't read document: {}: {}", (folder / f.name).string(), s.error());
          continue;
        }
        if (doc.id.empty()) {
          TLOG("couldn't read document: {}: document ID is empty", (folder / f.name).string());
          continue;
        }
        c->putLoaded(std::move(doc), f.name);
      }
    }
    // After the record files, and in the order written, so later copies win.
    std::sort(segments.begin(), segments.end());
    // New batches must get numbers above those on disk, or they would reuse an existing segment's
    // number. With segments 3 and 7 the next is at least 8. This is needed in adding mode too,
    // where the segments themselves aren't read.
    if (!segments.empty()) c->next_segment_ = std::max(c->next_segment_, segments.back().first + 1);
    if (!adding) {
      for (const auto& [seq, name] : segments) c->loadSegment(name);
    }
    if (!named) {
      // Without metadata the collection has no name. A folder with nothing in it is skipped; one
      // with documents fails the open rather than losing them silently. A full open counts
      // documents actually loaded, so this must follow the segment loading; adding mode loads none
      // and goes by the file names seen.
      if (adding ? !has_documents : c->Count() == 0) continue;
      return Failf("collection metadata file not found: {}", folder.string());
    }
    // Keyed by the name in the metadata, not by the sub-folder. If two sub-folders carry the same
    // name, the later in name order takes the place.
    db->collections_.insert_or_assign(c->name(), std::move(c));
  }
  return db;
}

tolvar::Result<std::shared_ptr<Collection>> DB::CreateCollection(const std::string& name, const Metadata& metadata,
                                                                 EmbeddingFunc embed) {
  if (name.empty()) return Fail("collection name is empty");
  if (!embed) embed = NewEmbeddingFuncDefault();
  auto c = Collection::newCollection(name, metadata, std::move(embed), persist_directory_, compress_);
  if (!c) return Fail(Wrap(c.error(), "couldn't create collection"));
  (*c)->adding_ = adding_;
  std::unique_lock lock(collections_lock_);
  // Replaces a collection of the same name in the map; callers still holding the old one keep it
  // alive through their pointer.
  collections_.insert_or_assign(name, *c);
  return *c;
}

std::shared_ptr<Collection> DB::GetCollection(const std::string& name, EmbeddingFunc embed) {
  std::shared_ptr<Collection> c;
  {
    std::shared_lock lock(collections_lock_);
    auto it = collections_.find(name);
    if (it == collections_.end()) return nullptr;
    c = it->second;
    if (c->hasEmbedFunc()) return c;
  }
  std::unique_lock lock(collections_lock_);
  // Checked again because the shared lock was released before the exclusive one was taken, and
  // another thread may have set a function in between. The first one set stays.
  if (!c->hasEmbedFunc()) c->setEmbedFunc(embed ? std::move(embed) : NewEmbeddingFuncDefault());
  return c;
}

tolvar::Result<std::shared_ptr<Collection>> DB::GetOrCreateCollection(const std::string& name,
                                                                      const Metadata& metadata, EmbeddingFunc embed) {
  // embed is passed as a copy here, so it is still usable for the creation below.
  if (auto c = GetCollection(name, embed)) return c;
  auto c = CreateCollection(name, metadata, std::move(embed));
  if (!c) return Fail(Wrap(c.error(), "couldn't create collection"));
  return c;
}

std::map<std::string, std::shared_ptr<Collection>> DB::ListCollections() const {
  std::shared_lock lock(collections_lock_);
  // Returns a copy of the map, so later creations and deletions don't alter it, while the
  // collections themselves are shared.
  return collections_;
}

tolvar::Status DB::DeleteCollection(const std::string& name) {
  std::unique_lock lock(collections_lock_);
  auto it = collections_.find(name);
  if (it == collections_.end()) return Ok();
  if (!persist_directory_.empty()) {
    std::error_code ec;
    // Files go first: if removal fails, the collection stays in the map and the delete can be
    // tried again. A folder that is already gone is no error.
    std::filesystem::remove_all(it->second->persist_directory(), ec);
    if (ec) return Fail(Wrap(FromCode(ec), "couldn't delete collection directory"));
  }
  collections_.erase(it);
  return Ok();
}

tolvar::Status DB::Reset() {
  std::unique_lock lock(collections_lock_);
  if (!persist_directory_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(persist_directory_, ec);
    if (ec) return Fail(Wrap(FromCode(ec), "couldn't delete persistence directory"));
    if (auto s = CreateDirectories(persist_directory_, 0700); !s) {
      return Fail(Wrap(s.error(), "couldn't recreate persistence directory"));
    }
    // The lock went with the old folder.
    if (auto s = lockFolder(); !s) return Fail(s.error());
  }
  collections_.clear();
  return Ok();
}

// Copies the chosen collections into a self-contained record, so encoding and writing need no
// locks. Documents are locked one collection at a time: each is consistent in itself, but they
// aren't all frozen at one instant.
tolvar::Result<DatabaseRecord> DB::snapshot(const std::vector<std::string>& names) const {
  DatabaseRecord record;
  std::shared_lock lock(collections_lock_);
  for (const auto& [name, c] : collections_) {
    if (!Wanted(names, name)) continue;
    PersistenceCollection pc{c->name(), c->metadata(), {}};
    std::shared_lock docs(c->documents_lock_);
    for (std::size_t slot = 0; slot < c->docs_.size(); ++slot) {
      Document doc = c->documentAtLocked(slot);
      // Copied before the move, because the two arguments of emplace may be evaluated in either
      // order.
      std::string id = doc.id;
      pc.documents.emplace(std::move(id), std::move(doc));
    }
    record.collections.emplace(name, std::move(pc));
  }
  return record;
}

tolvar::Status DB::Export(const std::string& path, bool compress, std::string_view key) const {
  return ExportToFile(path, compress, key, {});
}

tolvar::Status DB::ExportToFile(const std::string& path, bool compress, std::string_view key,
                                const std::vector<std::string>& names) const {
  std::string file = path;
  // The suffixes apply to the default name alone: compressed with a key gives
  // "./norvek.gob.gz.enc". A path given by the caller is used unchanged.
  if (file.empty()) {
    file = "./norvek.gob";
    if (compress) file += ".gz";
    if (!key.empty()) file += ".enc";
  }
  auto record = snapshot(names);
  if (!record) return Fail(Wrap(record.error(), "couldn't export DB"));
  if (auto s = persistToFile(file, *record, compress, key); !s) return Fail(Wrap(s.error(), "couldn't export DB"));
  return Ok();
}

tolvar::Status DB::ExportToWriter(std::ostream& out, bool compress, std::string_view key,
                                  const std::vector<std::string>& names) const {
  auto record = snapshot(names);
  if (!record) return Fail(Wrap(record.error(), "couldn't export DB"));
  if (auto s = persistToWriter(out, *record, compress, key); !s) return Fail(Wrap(s.error(), "couldn't export DB"));
  return Ok();
}

tolvar::Status DB::Import(const std::string& path, std::string_view key) { return ImportFromFile(path, key, {}); }

tolvar::Status DB::ImportFromFile(const std::string& path, std::string_view key,
                                  const std::vector<std::string>& names) {
  if (path.empty()) return Fail("file path is empty");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Failf("file doesn't exist: {}", path);
    return Fail(Wrap(ErrnoError(errno), "couldn't get info about the file"));
  }
  if (S_ISDIR(st.st_mode)) return Failf("path is a directory: {}", path);
  DatabaseRecord record;
  // Decoded completely before importRecord runs, so an unreadable file leaves the database as it
  // was.
  if (auto s = readFromFile(path, record, key); !s) return Fail(Wrap(s.error(), "couldn't read file"));
  return importRecord(std::move(record), names);
}

tolvar::Status DB::ImportFromReader(std::istream& in, std::string_view key, const std::vector<std::string>& names) {
  DatabaseRecord record;
  if (auto s = readFromReader(in, record, key); !s) return Fail(Wrap(s.error(), "couldn't read stream"));
  return importRecord(std::move(record), names);
}

// Holds the exclusive lock throughout, disk writes included, so lookups wait until it ends. A
// failure returns at once, and collections handled before it stay imported.
tolvar::Status DB::importRecord(DatabaseRecord record, const std::vector<std::string>& names) {
  std::unique_lock lock(collections_lock_);
  for (auto& [name, pc] : record.collections) {
    if (!Wanted(names, name)) continue;
    std::filesystem::path folder;
    if (!persist_directory_.empty()) folder = persist_directory_ / hash2hex(pc.name);
    // No embedding function comes with a record; GetCollection supplies one on first use.
    std::shared_ptr<Collection> c(new Collection(pc.name, pc.metadata, nullptr, folder, compress_));
    if (!folder.empty()) {
      // Written before the documents, since openFolder rejects a sub-folder that has documents but
      // no metadata. An interruption between the two steps leaves an empty named collection, which
      // still opens.
      if (auto s = c->persistMetadata(); !s) return Fail(Wrap(s.error(), "couldn't persist collection metadata"));
    }
    std::vector<Document> docs;
    docs.reserve(pc.documents.size());
    for (auto& [id, doc] : pc.documents) docs.push_back(std::move(doc));
    if (auto s = c->storeBatch(std::move(docs)); !s) return s;
    // Put in the map after its batch is stored, so a collection whose store failed never replaces
    // the existing one there.
    collections_.insert_or_assign(name, std::move(c));
  }
  return Ok();
}

}  // namespace tolvar::norvek
