// The vector database: named collections, in memory or in a folder with one
// sub-folder per collection (named by hash2hex of its name) holding the
// collection's record "00000000.gob" and one segment file per stored batch
// (files.h); record files of one document each, as older folders hold them,
// are read too.
#pragma once

#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "norvek/collection.h"
#include "norvek/document.h"
#include "norvek/record.h"

namespace tolvar::norvek {

// Thread safety: every operation may be called concurrently. Within a
// process one folder is open in one DB only (opening it again gives the same
// object), and another process cannot open a folder that is open here, so
// the file names a collection hands out in memory never meet another
// writer's.
class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // An absent embedding function is replaced by the default one.
  tolvar::Result<std::shared_ptr<Collection>> CreateCollection(const std::string& name, const Metadata& metadata,
                                                               EmbeddingFunc embed);
  // Null when unknown. A collection read from disk gets `embed` (or the
  // default one); one that has a function keeps it.
  std::shared_ptr<Collection> GetCollection(const std::string& name, EmbeddingFunc embed);
  tolvar::Result<std::shared_ptr<Collection>> GetOrCreateCollection(const std::string& name,
                                                                    const Metadata& metadata, EmbeddingFunc embed);
  std::map<std::string, std::shared_ptr<Collection>> ListCollections() const;
  // An unknown name is no error.
  tolvar::Status DeleteCollection(const std::string& name);
  // Drops every collection and empties the folder.
  tolvar::Status Reset();
  // Makes the batches a folder open for adding has stored since the last
  // sync durable; nothing to do for any other database.
  tolvar::Status Sync();

  // The whole database (or the named collections) in one record file; the
  // default path is "./norvek.gob", with ".gz" and ".enc" appended when
  // compressed and encrypted. A key is empty or 32 bytes.
  tolvar::Status Export(const std::string& path, bool compress, std::string_view key) const;
  tolvar::Status ExportToFile(const std::string& path, bool compress, std::string_view key,
                              const std::vector<std::string>& names) const;
  tolvar::Status ExportToWriter(std::ostream& out, bool compress, std::string_view key,
                                const std::vector<std::string>& names) const;
  // Each imported collection replaces the one of its name (and is written to
  // the folder at once for a persistent database).
  tolvar::Status Import(const std::string& path, std::string_view key);
  tolvar::Status ImportFromFile(const std::string& path, std::string_view key, const std::vector<std::string>& names);
  tolvar::Status ImportFromReader(std::istream& in, std::string_view key, const std::vector<std::string>& names);

  const std::filesystem::path& persist_directory() const { return persist_directory_; }

 private:
  friend std::shared_ptr<DB> NewDB();
  friend tolvar::Result<std::shared_ptr<DB>> OpenRegistered(const std::string& path, bool compress, bool adding);
  DB(std::filesystem::path dir, bool compress) : persist_directory_(std::move(dir)), compress_(compress) {}
  tolvar::Status lockFolder();
  static tolvar::Result<std::shared_ptr<DB>> openFolder(const std::filesystem::path& dir, bool compress,
                                                        bool adding);

  tolvar::Result<DatabaseRecord> snapshot(const std::vector<std::string>& names) const;
  tolvar::Status importRecord(DatabaseRecord record, const std::vector<std::string>& names);

  mutable std::shared_mutex collections_lock_;
  std::map<std::string, std::shared_ptr<Collection>> collections_;
  std::filesystem::path persist_directory_;
  bool compress_ = false;
  int lock_fd_ = -1;  // the folder, held with an exclusive advisory lock
  bool adding_ = false;  // opened by NewPersistentDBForAdding
};

// The start of the refusal of a full open of a folder that this process
// holds open for adding (NewPersistentDBForAdding).
inline constexpr std::string_view kOpenForAddingOnly = "persistence directory is open for adding documents only";

// A database in memory only.
std::shared_ptr<DB> NewDB();

// Opens (or creates, mode 0700) the database folder; "" means "./norvek".
// Every record file is read into memory; a document file that cannot be
// read is logged and left out, never fatal to the rest. A folder already
// open in this process gives that database (with the other compression
// setting, an error); one open in another process is refused.
tolvar::Result<std::shared_ptr<DB>> NewPersistentDB(const std::string& path, bool compress);

// The folder opened for adding documents only, as indexing a large folder
// does: no document file is read, and its collections keep no document in
// memory, so memory stays bounded by the adds in flight. Their batches are
// the segments NewPersistentDB would write; the older copy of a document
// added again stays on disk (the later copy counts) until a full open
// replaces or deletes the document. Their queries, reads and deletes are
// refused and they count none. While
// it is open, NewPersistentDB of the folder fails; a folder open already
// for every use gives that database.
tolvar::Result<std::shared_ptr<DB>> NewPersistentDBForAdding(const std::string& path, bool compress);

// Whether another process holds the database folder open now (the open of
// the folder would be refused with an error of kind kUnavailable). False for
// a folder that is missing or open in this process.
bool FolderInUseElsewhere(const std::string& path);

}  // namespace tolvar::norvek
