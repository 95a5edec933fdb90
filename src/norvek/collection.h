// A collection of documents answering nearest-neighbour queries: the
// normalised query vector against every document vector by dot product
// (exhaustive, no index). A persistent collection mirrors every change in
// its folder: each stored batch (a single add too) is one segment file
// (files.h); folders written before segments hold one record file per
// document, which are read, replaced and deleted as ever. Of two copies of a
// document the later one counts: record files first, then segments in
// sequence order. Only the database (db.h) makes collections.
//
// Thread safety: every public operation may be called concurrently.
// documents_lock_ guards the documents, their vectors and file names (shared
// for reads and queries, exclusive for changes); embed_mu_ the embedding
// function; a stripe of write_locks_, taken before documents_lock_, keeps two
// writes of one id in the same order in memory and on disk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "norvek/document.h"
#include "norvek/vector_blocks.h"

namespace tolvar::norvek {

inline constexpr std::string_view kNegativeModeSubtract = "subtract";
inline constexpr std::string_view kNegativeModeFilter = "filter";

struct NegativeQueryOptions {
  std::string mode{kNegativeModeSubtract};
  std::string text{};
  Embedding embedding{};
  // 0 means 0.5 in "filter" mode.
  float filter_threshold = 0;
};

struct QueryOptions {
  std::string query_text{};
  Embedding query_embedding{};
  int n_results = 0;
  Metadata where{};
  // Keys "$contains" and "$not_contains" only.
  Metadata where_document{};
  NegativeQueryOptions negative{};
};

// True when every where pair equals the metadata value (a missing key reads
// as "") and every whereDocument condition holds for the content.
bool documentMatchesFilters(const Document& doc, const Metadata& where, const Metadata& where_document);

class DB;
tolvar::Result<std::shared_ptr<DB>> NewPersistentDB(const std::string& path, bool compress);

class Collection {
 public:
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  const std::string& name() const { return name_; }
  const Metadata& metadata() const { return metadata_; }
  // The collection's folder; empty when it lives in memory only.
  const std::filesystem::path& persist_directory() const { return persist_directory_; }

  // Parallel lists; an empty list stands for "absent".
  tolvar::Status Add(const Context& ctx, const std::vector<std::string>& ids, const std::vector<Embedding>& embeddings,
                     const std::vector<Metadata>& metadatas, const std::vector<std::string>& contents);
  tolvar::Status AddConcurrently(const Context& ctx, const std::vector<std::string>& ids,
                                 const std::vector<Embedding>& embeddings, const std::vector<Metadata>& metadatas,
                                 const std::vector<std::string>& contents, int concurrency);
  // Up to `concurrency` vectors made at a time; the first failure is
  // returned and stops the ones not started yet. What was made is stored in
  // one batch (a persistent collection: one segment file written whole,
  // durable before it is named; open for adding, named at once and durable
  // from the database's next Sync).
  tolvar::Status AddDocuments(const Context& ctx, const std::vector<Document>& docs, int concurrency);
  // The same, moving from the documents instead of copying them.
  tolvar::Status AddDocuments(const Context& ctx, std::vector<Document>&& docs, int concurrency);
  // Replaces a document of the same id. A given vector is stored with unit
  // length; a missing one is made from the content.
  tolvar::Status AddDocument(const Context& ctx, const Document& doc);

  tolvar::Result<Document> GetByID(const Context& ctx, const std::string& id) const;
  // With where or whereDocument entries the matching documents go and the
  // ids are ignored; otherwise the given ids.
  tolvar::Status Delete(const Context& ctx, const Metadata& where, const Metadata& where_document,
                        const std::vector<std::string>& ids);
  std::size_t Count() const;
  // The metadata of every document, in no order.
  tolvar::Result<std::vector<Metadata>> ListMetadata(const Context& ctx) const;

  // Hits best first. A cancelled query returns the cancellation.
  tolvar::Result<std::vector<Result>> Query(const Context& ctx, const std::string& query_text, int n_results,
                                            const Metadata& where, const Metadata& where_document);
  tolvar::Result<std::vector<Result>> QueryWithOptions(const Context& ctx, const QueryOptions& options);
  tolvar::Result<std::vector<Result>> QueryEmbedding(const Context& ctx, const Embedding& query_embedding,
                                                     int n_results, const Metadata& where,
                                                     const Metadata& where_document);

 private:
  friend class DB;
  friend tolvar::Result<std::shared_ptr<DB>> NewPersistentDB(const std::string& path, bool compress);
  // The document's vector sits in vectors_ at the entry's slot, unless its
  // dimension is not theirs: then it stays in doc.embedding.
  struct Entry {
    Document doc;
    std::string file;  // record or segment file in the folder; empty in memory
    bool own_vector = false;
  };

  Collection(std::string name, Metadata metadata, EmbeddingFunc embed, std::filesystem::path persist_directory,
             bool compress);

  // Made by the database; writes the metadata file of a persistent one.
  static tolvar::Result<std::shared_ptr<Collection>> newCollection(std::string name, const Metadata& metadata,
                                                                   EmbeddingFunc embed,
                                                                   const std::filesystem::path& db_directory,
                                                                   bool compress);
  // Rebuilt from a folder while the database opens.
  static std::shared_ptr<Collection> loaded(std::filesystem::path folder, bool compress);
  void setLoadedMetadata(std::string name, Metadata metadata);
  void putLoaded(Document doc, std::string file);
  // Reads a segment file whole; a torn one is logged and gives nothing.
  void loadSegment(const std::string& file);
  tolvar::Status persistMetadata() const;

  EmbeddingFunc embedFunc() const;
  bool hasEmbedFunc() const;
  void setEmbedFunc(EmbeddingFunc embed);

  std::string ext() const;
  std::string metadataFileName() const;
  // Removes the copies (file, id) from their files: a record file goes, a
  // segment is written again without them (or goes when nothing is left).
  tolvar::Status dropCopies(const std::vector<std::pair<std::string, std::string>>& copies);
  // The document as stored: its vector made or normalised.
  tolvar::Result<Document> prepared(const Context& ctx, Document&& doc) const;
  // Stores prepared documents as one segment.
  tolvar::Status storeBatch(std::vector<Document> batch);
  void eraseLocked(const std::string& id);
  // The document at a slot with its vector. Document lock held.
  Document documentAtLocked(std::size_t slot) const;
  // Puts the vector where its dimension belongs. Exclusive lock held.
  void storeVectorLocked(std::size_t slot, Embedding v);
  // Adds or replaces the document in memory. Exclusive lock held.
  void putLocked(Document doc, const std::string& file);
  tolvar::Status refusedWhileAdding() const;
  // Makes the batches stored since the last sync durable (open for adding).
  tolvar::Status sync();

  tolvar::Result<std::vector<Result>> queryEmbedding(const Context& ctx, Embedding query, const Embedding& negative,
                                                     float threshold, int n_results, const Metadata& where,
                                                     const Metadata& where_document);

  std::string name_{};
  Metadata metadata_{};
  std::filesystem::path persist_directory_;
  bool compress_ = false;

  mutable std::mutex embed_mu_;
  EmbeddingFunc embed_;

  mutable std::shared_mutex documents_lock_;
  std::vector<std::unique_ptr<Entry>> docs_;
  std::unordered_map<std::string, std::size_t> index_;
  // Older copies of documents still on disk (id -> files), found when the
  // folder was read; a replace or delete of the document removes them too.
  std::unordered_map<std::string, std::vector<std::string>> shadowed_;
  std::uint64_t next_segment_ = 1;  // sequence of the next segment file
  VectorBlocks vectors_;       // one column per slot of docs_
  std::size_t own_vectors_ = 0;  // entries whose vector is their own

  // Opened for adding only: the table above stays empty.
  bool adding_ = false;
  // Open for adding, batches are stored whole at once and made durable
  // together by the next sync, where one sync per batch would cost more
  // than the batch: the segment files written since. Guarded by the
  // document lock.
  std::vector<std::string> unsynced_;
  // Held through a sync, taken before the document lock.
  std::mutex sync_mu_;
  // The folders above the collection's were made durable by a sync of
  // this opening: a folder made by it is named durably too.
  bool parents_synced_ = false;

  // Stores and deletes run one at a time (taking every stripe), so table and
  // files change in the same order and no two rewrite one segment at once.
  static constexpr std::size_t kWriteStripes = 16;
  std::array<std::mutex, kWriteStripes> write_locks_;
};

namespace internal {
// Caps the threads of every query in the process (0: one per processor), so
// that tests can compare the results of different thread counts.
void SetQueryThreads(std::size_t threads);
}  // namespace internal

}  // namespace tolvar::norvek
