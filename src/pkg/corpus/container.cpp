/*
 * Stores each corpus as a folder on disk and passes indexing and search on to the index manager. A
 * change to a record takes the lock of its file, reads the record, edits the copy in memory,
 * stamps updated_at and writes the whole record back, so a step that fails before the write leaves
 * the file as it was. Indexing calls first resolve the manager and fail as unavailable when there
 * is none or it is not ready. The index state file is handled apart from the record and without
 * the record's lock.
 */
#include "pkg/corpus/container.h"

#include <algorithm>
#include <system_error>

#include "pkg/logger/logger.h"
#include "pkg/utils/damaged.h"
#include "pkg/utils/fs.h"

namespace tolvar::corpus {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxIDAttempts = 10;

// An id is joined onto corpus_dir_ as one folder name, so an id that is not a valid path component
// has to be refused.
Status CheckID(const std::string& corpus_id) { return CheckPathComponent("corpus id", corpus_id); }

}  // namespace

CorpusContainer::CorpusContainer(fs::path corpus_dir, std::shared_ptr<const LateRef<IndexManager>> index_manager,
                                 Clock now, IDMaker make_id)
    : corpus_dir_(std::move(corpus_dir)),
      index_manager_(std::move(index_manager)),
      now_(std::move(now)),
      make_id_(std::move(make_id)) {}

// The path doubles as the key of the record's lock: callers pass it to PathLock, so locking and
// reading must both build it here.
fs::path CorpusContainer::CorpusFile(const std::string& corpus_id) const {
  return corpus_dir_ / corpus_id / kCorpusFileName;
}

Result<Corpus> CorpusContainer::ReadCorpus(const std::string& corpus_id) const {
  auto text = ReadFile(CorpusFile(corpus_id));
  if (!text) {
    // The kind is kept because ListCorpus passes over a missing record silently but logs other
    // failures.
    if (text.error().Is(ErrorKind::kNotFound)) return Fail(fmt::format("corpus not found: {}", corpus_id), ErrorKind::kNotFound);
    return Fail(Wrap(text.error(), "failed to read corpus file"));
  }
  auto c = CorpusFromYaml(*text);
  if (!c) return Fail(Wrap(c.error(), "failed to parse corpus file"));
  // The folder that was read is the corpus: a copied folder keeps the id of
  // its original in the file, and saves must not go back there.
  if (c->id != corpus_id) {
    TLOG("Warning: corpus file in folder {} names the id {}; the folder's id is used", corpus_id, c->id);
    c->id = corpus_id;
  }
  return c;
}

// Creates the folder when it is missing. The updating methods reach this only after a successful
// read under the same lock; a new corpus gets its folder here. The id is checked again because
// CreateCorpus brings one straight from make_id_.
Status CorpusContainer::SaveCorpus(const Corpus& c) const {
  if (auto ok = CheckID(c.id); !ok) return ok;
  fs::path dir = corpus_dir_ / c.id;
  if (auto ok = CreateDirectories(dir, 0755); !ok) return Fail(Wrap(ok.error(), "failed to create corpus directory"));
  if (auto ok = WriteFileAtomic(dir / kCorpusFileName, CorpusToYaml(c), 0644); !ok) {
    return Fail(Wrap(ok.error(), "failed to write corpus file"));
  }
  return Ok();
}

Result<Corpus> CorpusContainer::CreateCorpus(const CreateCorpusData& data) {
  if (auto ok = validateCorpusName(data.name); !ok) return Fail(ok.error());
  Corpus c;
  c.name = data.name;
  c.description = data.description;
  c.created_at = now_();
  c.updated_at = c.created_at;
  // Eight KSUID characters are mostly the second of creation: two corpora of
  // one name made in the same second may draw the same id, and the second
  // must not overwrite the first.
  for (int attempt = 0; attempt < kMaxIDAttempts; ++attempt) {
    c.id = make_id_(data.name);
    // One lock spans the check and the save, so two creators in this process that draw the same id
    // cannot both find the folder free. It is released at the end of each round, before another id
    // is tried.
    std::lock_guard lock(PathLock(CorpusFile(c.id)));
    std::error_code ec;
    // A missing folder leaves ec clear. If ec is set, it is unknown whether the folder exists, so
    // the id counts as taken and the next one is tried.
    if (fs::exists(corpus_dir_ / c.id, ec) || ec) continue;
    // A failed save ends the creation at once; only a taken id leads to another attempt.
    if (auto ok = SaveCorpus(c); !ok) return Fail(Wrap(ok.error(), "failed to save corpus"));
    return c;
  }
  return Failf("failed to save corpus: no free corpus id for the name after {} attempts", kMaxIDAttempts);
}

Result<Corpus> CorpusContainer::GetCorpus(const std::string& corpus_id) {
  if (auto ok = CheckID(corpus_id); !ok) return Fail(ok.error());
  std::lock_guard lock(PathLock(CorpusFile(corpus_id)));
  return ReadCorpus(corpus_id);
}

// Gathers the folder names first, then reads the records one at a time. The result is therefore no
// single snapshot: a corpus deleted between the two steps is simply left out.
Result<std::vector<CorpusSummary>> CorpusContainer::ListCorpus() {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(corpus_dir_, ec);
  if (ec) return Failf("failed to read corpus directory: open {}: {}", corpus_dir_.string(), ec.message());
  // When increment fails, the iterator becomes the end iterator and the loop stops, so the error
  // is picked up after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, so one entry whose type cannot be read is left out without failing the
    // whole listing.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) names.push_back(it->path().filename().string());
  }
  if (ec) return Failf("failed to read corpus directory: readdirent {}: {}", corpus_dir_.string(), ec.message());
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());

  std::vector<CorpusSummary> out;
  for (const auto& name : names) {
    Result<Corpus> c;
    {
      // The inner scope frees each record's lock before the next one is taken.
      std::lock_guard lock(PathLock(CorpusFile(name)));
      c = ReadCorpus(name);
    }
    if (!c) {
      // A folder without a record is no corpus; an unreadable record is worth a line.
      if (!c.error().Is(ErrorKind::kNotFound)) TLOG("Warning: skipping corpus folder {}: {}", name, c.error());
      continue;
    }
    const Documents& d = c->documents;
    // The count adds up list entries: 2 folders, 3 files and 1 URL give 6, however many files the
    // folders hold.
    out.push_back(CorpusSummary{c->id, c->name, c->description, c->created_at, c->updated_at,
                                static_cast<int>(d.folders.size() + d.files.size() + d.urls.size())});
  }
  return out;
}

// A field that is set replaces the stored one and an unset field keeps it. All edits go to the
// copy in memory, so a refused name or model id saves nothing, even if other fields were already
// changed.
Result<Corpus> CorpusContainer::UpdateCorpus(const std::string& corpus_id, const UpdateCorpusData& data) {
  if (auto ok = CheckID(corpus_id); !ok) return Fail(ok.error());
  std::lock_guard lock(PathLock(CorpusFile(corpus_id)));
  auto c = ReadCorpus(corpus_id);
  if (!c) return c;
  if (data.name) {
    if (auto ok = validateCorpusName(*data.name); !ok) return Fail(ok.error());
    c->name = *data.name;
  }
  if (data.description) c->description = *data.description;
  // The lists are replaced as a whole, not merged; a caller that wants to keep old entries must
  // send them too.
  if (data.documents) c->documents = *data.documents;
  // The model names the index folder inside the corpus folder.
  if (data.embedding_model && !data.embedding_model->empty()) {
    if (auto ok = CheckPathComponent("embedding model id", *data.embedding_model); !ok) return Fail(ok.error());
  }
  // An empty string skips the check above but is still stored, so it clears the model.
  if (data.embedding_model) c->embedding_model = *data.embedding_model;
  c->updated_at = now_();
  if (auto ok = SaveCorpus(*c); !ok) return Fail(Wrap(ok.error(), "failed to save corpus"));
  return c;
}

Status CorpusContainer::DeleteCorpus(const std::string& corpus_id) {
  if (auto ok = CheckID(corpus_id); !ok) return ok;
  // The run must stop writing before its folder goes, or it would make it again.
  std::unique_lock<std::mutex> no_start;
  // The lock returned by StopIndexing is held until this method returns, past the removal of the
  // folder. It is taken before the record's lock, and code that needs both must keep that order.
  // With no manager available, no_start stays empty and the deletion goes ahead.
  if (auto manager = Manager(corpus_id)) no_start = (*manager)->StopIndexing(corpus_id);
  std::lock_guard lock(PathLock(CorpusFile(corpus_id)));
  std::error_code ec;
  fs::path dir = corpus_dir_ / corpus_id;
  // remove_all reports no error for a path that does not exist, so deleting twice succeeds.
  fs::remove_all(dir, ec);
  if (ec) return Failf("failed to delete corpus directory: remove {}: {}", dir.string(), ec.message());
  return Ok();
}

// Shared path of the Add and Remove methods below. The callback runs while the record's lock is
// held, so it should only edit the corpus it is given and not call back into methods that lock the
// same record.
Status CorpusContainer::Modify(const std::string& corpus_id, const std::function<bool(Corpus&)>& change) {
  if (auto ok = CheckID(corpus_id); !ok) return ok;
  std::lock_guard lock(PathLock(CorpusFile(corpus_id)));
  auto c = ReadCorpus(corpus_id);
  if (!c) return Fail(c.error());
  // False counts as success but skips the save, so updated_at stays as it was.
  if (!change(*c)) return Ok();
  c->updated_at = now_();
  return SaveCorpus(*c);
}

// The path alone identifies an entry. If /a is stored with recursive false, adding /a with true
// changes nothing; it has to be removed first.
Status CorpusContainer::AddCorpusFolder(const std::string& corpus_id, const std::string& path, bool recursive) {
  return Modify(corpus_id, [&](Corpus& c) {
    auto& v = c.documents.folders;
    if (std::any_of(v.begin(), v.end(), [&](const FolderEntry& f) { return f.path == path; })) return false;
    v.push_back(FolderEntry{path, recursive});
    return true;
  });
}

// Returns true even when nothing matched, so the record is rewritten and updated_at moves; the
// other two Remove methods do the same.
Status CorpusContainer::RemoveCorpusFolder(const std::string& corpus_id, const std::string& path) {
  return Modify(corpus_id, [&](Corpus& c) {
    std::erase_if(c.documents.folders, [&](const FolderEntry& f) { return f.path == path; });
    return true;
  });
}

// Paths are compared as plain strings, so /a/x and /a/./x are two entries.
Status CorpusContainer::AddCorpusFile(const std::string& corpus_id, const std::string& path) {
  return Modify(corpus_id, [&](Corpus& c) {
    auto& v = c.documents.files;
    if (std::find(v.begin(), v.end(), path) != v.end()) return false;
    v.push_back(path);
    return true;
  });
}

Status CorpusContainer::RemoveCorpusFile(const std::string& corpus_id, const std::string& path) {
  return Modify(corpus_id, [&](Corpus& c) {
    std::erase(c.documents.files, path);
    return true;
  });
}

Status CorpusContainer::AddCorpusURL(const std::string& corpus_id, const std::string& url) {
  return Modify(corpus_id, [&](Corpus& c) {
    auto& v = c.documents.urls;
    if (std::any_of(v.begin(), v.end(), [&](const URLEntry& u) { return u.url == url; })) return false;
    // last_fetched starts as the time of adding, though nothing is fetched here. Adding the same
    // URL again keeps the first time.
    v.push_back(URLEntry{url, now_()});
    return true;
  });
}

Status CorpusContainer::RemoveCorpusURL(const std::string& corpus_id, const std::string& url) {
  return Modify(corpus_id, [&](Corpus& c) {
    std::erase_if(c.documents.urls, [&](const URLEntry& u) { return u.url == url; });
    return true;
  });
}

// Availability is tested before the id, so without a ready manager even a bad id is answered with
// kUnavailable. The shared pointer returned keeps the manager alive during the caller's use of it.
Result<std::shared_ptr<IndexManager>> CorpusContainer::Manager(const std::string& corpus_id) const {
  std::shared_ptr<IndexManager> manager = index_manager_ ? index_manager_->Get() : nullptr;
  if (!manager || !manager->Ready()) return Fail(kIndexManagerNotInitialized, ErrorKind::kUnavailable);
  if (auto ok = CheckID(corpus_id); !ok) return Fail(ok.error());
  return manager;
}

// Like the other forwarding methods, takes no record lock of its own, so the manager stays free to
// call store methods that lock the record.
Result<IndexState> CorpusContainer::StartIndexing(const std::string& corpus_id) {
  auto manager = Manager(corpus_id);
  if (!manager) return Fail(manager.error());
  return (*manager)->StartIndexing(corpus_id);
}

Status CorpusContainer::PauseIndexing(const std::string& corpus_id) {
  auto manager = Manager(corpus_id);
  if (!manager) return Fail(manager.error());
  return (*manager)->PauseIndexing(corpus_id);
}

Status CorpusContainer::ClearCompletedIndex(const std::string& corpus_id) {
  auto manager = Manager(corpus_id);
  if (!manager) return Fail(manager.error());
  return (*manager)->ClearCompletedIndex(corpus_id);
}

Result<std::optional<IndexState>> CorpusContainer::GetCurrentIndexStateForPolling(const std::string& corpus_id) {
  auto manager = Manager(corpus_id);
  if (!manager) return Fail(manager.error());
  return (*manager)->GetIndexState(corpus_id);
}

Result<std::vector<search::SearchResult>> CorpusContainer::SearchInCorpus(const Context& ctx,
                                                                          const std::string& corpus_id,
                                                                          const std::string& query, int limit) {
  auto manager = Manager(corpus_id);
  if (!manager) return Fail(manager.error());
  return (*manager)->SearchInCorpus(ctx, corpus_id, query, limit);
}

Result<std::optional<IndexState>> CorpusContainer::LoadIndexState(const std::string& corpus_id) const {
  if (auto ok = CheckID(corpus_id); !ok) return Fail(ok.error());
  // Anything but a regular file of a sane size reads as damaged.
  auto text = ReadFile(corpus_dir_ / corpus_id / kIndexStateFileName, kOwnFileLimit);
  if (!text) {
    // None means that there is no state file, which includes a corpus folder that is missing
    // altogether. A file that is there but cannot be read or parsed is an error, so callers can
    // tell the two apart.
    if (text.error().Is(ErrorKind::kNotFound)) return std::optional<IndexState>();
    return Fail(Wrap(text.error(), "failed to read index state"));
  }
  auto state = IndexStateFromYaml(*text);
  if (!state) return Fail(Wrap(state.error(), "failed to unmarshal index state"));
  return std::optional<IndexState>(std::move(*state));
}

Result<std::string> CorpusContainer::KeepDamagedIndexState(const std::string& corpus_id) const {
  if (auto ok = CheckID(corpus_id); !ok) return Fail(ok.error());
  auto kept = KeepDamaged(corpus_dir_ / corpus_id / kIndexStateFileName);
  if (!kept) return Fail(Wrap(kept.error(), "failed to keep the damaged index state"));
  // Only the file name goes back, without the folder path.
  return kept->filename().string();
}

Status CorpusContainer::SaveIndexState(const std::string& corpus_id, const IndexState& state) const {
  if (auto ok = CheckID(corpus_id); !ok) return ok;
  fs::path dir = corpus_dir_ / corpus_id;
  std::error_code ec;
  // is_directory is also false when the check itself fails, so saving is refused in that case too.
  if (!fs::is_directory(dir, ec)) {
    return Failf("failed to write index state: open {}: no such corpus folder", (dir / kIndexStateFileName).string());
  }
  if (auto ok = WriteFileAtomic(dir / kIndexStateFileName, IndexStateToYaml(state), 0644); !ok) {
    return Fail(Wrap(ok.error(), "failed to write index state"));
  }
  return Ok();
}

Status CorpusContainer::ClearIndexState(const std::string& corpus_id) const {
  if (auto ok = CheckID(corpus_id); !ok) return ok;
  fs::path file = corpus_dir_ / corpus_id / kIndexStateFileName;
  std::error_code ec;
  // Removing a file that is not there sets no error, so clearing an absent state succeeds.
  fs::remove(file, ec);
  if (ec) return Failf("failed to remove index state: remove {}: {}", file.string(), ec.message());
  return Ok();
}

Result<std::shared_ptr<CorpusContainer>> NewCorpusContainer(const config::ConfigProvider& config,
                                                            std::shared_ptr<const LateRef<IndexManager>> index_manager) {
  auto dir = config.GetUserDataFilePath("corpus");
  if (!dir) return Fail(Wrap(dir.error(), "failed to get corpus directory"));
  // ListCorpus fails on a missing folder, so it has to exist before the first corpus is made.
  if (auto ok = CreateDirectories(*dir, 0755); !ok) return Fail(Wrap(ok.error(), "failed to create corpus directory"));
  return std::make_shared<CorpusContainer>(*dir, std::move(index_manager));
}

}  // namespace tolvar::corpus
