// An index in one folder: every document in the collection "default" of a
// persistent vector database, vectors made by the given embedder.
//
// Thread safety: every method may be called from any thread. One read/write
// lock orders them: Search and GetStats share it, every change holds it
// alone, embedder requests included, so a slow embedder holds back searches.
// Sync takes none of it: a store may go on while the batches before it are
// made durable.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>

#include "norvek/db.h"
#include "pkg/search/engine.h"

namespace tolvar::search {

inline constexpr const char* kDefaultCollection = "default";

class NorvekEngine final : public Engine {
 public:
  NorvekEngine(std::shared_ptr<norvek::DB> db, std::shared_ptr<const Embedder> embedder, std::string path);

  Status BatchIndex(const Context& ctx, const std::vector<Document>& docs) override;
  Status BatchIndexTaking(const Context& ctx, std::vector<Document>&& docs) override;
  Status Clear(const Context& ctx) override;
  // Every change is on disk already.
  Status Close() override;
  Status Sync() override;
  Status Delete(const Context& ctx, const std::string& id) override;
  Status DeleteByFilter(const Context& ctx, const Filter& filter) override;
  Result<IndexStats> GetStats(const Context& ctx) override;
  Status Index(const Context& ctx, const Document& doc) override;
  Result<std::map<std::string, int64_t>> IndexedConversations(const Context& ctx) override;
  Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query,
                                           const SearchOptions& options) override;

  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<norvek::Collection> collection();
  Result<std::shared_ptr<norvek::Collection>> collectionForWrite();
  norvek::EmbeddingFunc queryEmbedding() const;
  norvek::Document stored(const Document& doc, std::vector<float> embedding) const;
  template <typename Docs>
  Status batchIndex(const Context& ctx, Docs&& docs);

  std::shared_ptr<norvek::DB> db_;
  std::shared_ptr<const Embedder> embedder_;
  std::shared_mutex mu_;
  std::string path_;
};

// How long a folder stays loaded after its last open by NewNorvekEngine; then
// its lock is let go, so another window can write it.
inline constexpr std::chrono::milliseconds kLoadedIndexIdle{60'000};
// For tests: another idle time.
void SetLoadedIndexIdle(std::chrono::milliseconds idle);

// Opens (creating when missing) the index folder and loads what it holds.
// The last few folders opened so stay loaded between engines (for a minute
// after their last open): opening one of them again reads nothing from disk,
// as long as the folder is the same one.
Result<std::shared_ptr<NorvekEngine>> NewNorvekEngine(const std::string& path,
                                                      std::shared_ptr<const Embedder> embedder);
// The folder opened for indexing only (norvek::NewPersistentDBForAdding; a
// loaded copy kept by NewNorvekEngine is let go first):
// Index and BatchIndex store without holding documents in memory; searches
// and deletes are refused, and its stats count nothing. Batches are durable
// once Sync returns (or the engine is gone).
Result<std::shared_ptr<NorvekEngine>> NewNorvekEngineForIndexing(const std::string& path,
                                                                 std::shared_ptr<const Embedder> embedder);

}  // namespace tolvar::search
