/*
 * Keeps a semantic index in one collection of a norvek database: documents are embedded and added,
 * and queries are embedded and matched against them. Reads hold the engine's lock shared and
 * writes hold it exclusively, so looking for the collection and creating it act as one step.
 * Databases for searching come from LoadedIndexes, which keeps a few open between engines and lets
 * idle ones go from a background thread; those for indexing bypass it. The collection is made by
 * the first write, and without one, reads answer as for an empty index.
 */
#include "pkg/search/norvek_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "pkg/utils/thread_pool.h"

namespace tolvar::search {
namespace {

// An empty field adds no condition: a filter with only project_id "p1" gives one entry, and an
// empty filter gives an empty map.
norvek::Metadata Restriction(const Filter& filter) {
  norvek::Metadata where;
  if (!filter.project_id.empty()) where["project_id"] = filter.project_id;
  if (!filter.conversation_id.empty()) where["conversation_id"] = filter.conversation_id;
  if (!filter.content_type.empty()) where["content_type"] = filter.content_type;
  return where;
}

// A document's metadata as the index stores it. The chunks of a file carry
// the same metadata but their place, so the text of the document before
// (`prev`, stored as `prev_text`) is reused for every value that is the same:
// strings, integers and booleans of the same type and value, under the same
// keys in the same order; any other value is written again.
norvek::Metadata MetadataOf(const Json& metadata, const Json* prev, const norvek::Metadata* prev_text) {
  norvek::Metadata out;
  if (!metadata.is_object()) return out;
  // Equal values stand for equal text only within these types. The type is compared first because
  // JSON numbers of different types can be equal, and floats are left out because 0.0 and -0.0
  // compare equal.
  auto reusable = [](const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
      case Json::value_t::string:
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::boolean:
        return a == b;
      default:
        return false;
    }
  };
  // `prev_text` must be what this function returned for `*prev`. The sizes are compared first so
  // that p, which walks beside the new keys, cannot run past the end.
  if (prev != nullptr && prev_text != nullptr && prev->is_object() && prev->size() == metadata.size()) {
    bool same_keys = true;
    auto p = prev->items().begin();
    for (const auto& [key, value] : metadata.items()) {
      if (p.key() != key) {
        same_keys = false;
        break;
      }
      ++p;
    }
    if (same_keys) {
      // After {chunk: 2, file: "a"}, the metadata {chunk: 3, file: "a"} copies both texts and
      // writes only chunk again. The keys are the same, so the copy leaves no stale entry behind.
      out = *prev_text;
      p = prev->items().begin();
      for (const auto& [key, value] : metadata.items()) {
        if (!reusable(p.value(), value)) out[key] = MetadataText(value);
        ++p;
      }
      return out;
    }
  }
  for (const auto& [key, value] : metadata.items()) out[key] = MetadataText(value);
  return out;
}

// The databases of the folders searched last stay open, so a search does not
// read the whole index from disk again: a database in memory follows every
// write made through it, and while one is open no other program can write
// the folder. So a folder left unsearched for a while is let go, and another
// window can index it. A folder opened for indexing is let go at once (so its
// adds keep no documents in memory), and so is one that was removed or
// replaced. Never destroyed: engines may be dropped during static destruction.
class LoadedIndexes {
 public:
  static LoadedIndexes& Get() {
    static auto* loaded = new LoadedIndexes;
    return *loaded;
  }

  // Gives the database already open for this folder, or loads it. The lock is held through the
  // load, so two callers asking for one folder do not both read it from disk; callers for other
  // folders wait too.
  Result<std::shared_ptr<norvek::DB>> Open(const std::string& path) {
    std::lock_guard lock(mu_);
    const std::string key = Key(path);
    const auto identity = Identity(path);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->key != key) continue;
      // A path alone is not enough: if the folder was removed or replaced, the kept database
      // describes files that are gone. The entry is then dropped and the folder opened afresh.
      if (identity && it->identity == *identity) {
        // Idle time counts from here, the last Open of the folder; a search through an engine that
        // already holds the database does not renew it.
        it->used = now;
        kept_.splice(kept_.begin(), kept_, it);
        return kept_.front().db;
      }
      kept_.erase(it);
      break;
    }
    auto db = norvek::NewPersistentDB(path, false);
    if (!db) return db;
    // Read again after opening, as the folder may not have existed when the first identity was
    // taken. Without an identity the database is still returned, just not kept.
    if (auto made = Identity(path)) {
      kept_.push_front(Kept{key, *made, *db, now});
      // Both a new entry and a reused one go to the front, so the back is the one opened longest
      // ago: a fifth folder pushes that one out.
      if (kept_.size() > kKept) kept_.pop_back();
      StartReaper();
      wake_.notify_all();
    }
    return db;
  }

  // Gives up only the reference held here; an engine that still has the database keeps it open.
  void Release(const std::string& path) {
    std::lock_guard lock(mu_);
    const std::string key = Key(path);
    std::erase_if(kept_, [&](const Kept& k) { return k.key == key; });
  }

  // The new limit also applies to folders already open, as the woken thread works out its
  // deadlines again: cut from 60 s to 1 s, a folder last opened 5 s ago is let go at once.
  void SetIdle(std::chrono::milliseconds idle) {
    std::lock_guard lock(mu_);
    idle_ = idle;
    wake_.notify_all();
  }

 private:
  static constexpr std::size_t kKept = 4;
  struct Kept {
    std::string key;
    std::pair<dev_t, ino_t> identity;
    std::shared_ptr<norvek::DB> db;
    std::chrono::steady_clock::time_point used;
  };

  // One task for the life of the process lets idle folders go.
  void StartReaper() {
    if (reaper_started_) return;
    reaper_started_ = true;
    std::thread([this] {
      std::unique_lock lock(mu_);
      for (;;) {
        if (kept_.empty()) {
          wake_.wait(lock);
          continue;
        }
        // Sleeps until the first deadline. With a limit of 1000 ms and folders opened at 0 and 400
        // ms, it wakes at 1000 for the first and then at 1400 for the second. A wake for any other
        // reason only works the deadline out again.
        auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                       [](const Kept& a, const Kept& b) { return a.used < b.used; });
        const auto due = oldest->used + idle_;
        if (std::chrono::steady_clock::now() < due) {
          wake_.wait_until(lock, due);
          continue;
        }
        // Dropped outside the lock: the last holder's close may take a while.
        std::vector<std::shared_ptr<norvek::DB>> dropped;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = kept_.begin(); it != kept_.end();) {
          if (now - it->used >= idle_) {
            dropped.push_back(std::move(it->db));
            it = kept_.erase(it);
          } else {
            ++it;
          }
        }
        lock.unlock();
        dropped.clear();
        // Opens and releases may have changed the list while the lock was free, so the loop starts
        // over from kept_ and carries no iterator across.
        lock.lock();
      }
    }).detach();
  }

  // Different spellings of a folder, such as "idx" and "idx/../idx", must give one key, or it
  // would be loaded twice. An empty path means "./norvek", here and in Identity alike. If the path
  // cannot be resolved, it serves as its own key.
  static std::string Key(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path.empty() ? "./norvek" : path, ec), ec);
    return ec ? path : p.string();
  }
  // Device and inode name the folder itself and not its path, so another folder put in its place
  // can be told apart. Nothing is returned when stat fails, as for a folder that does not exist.
  static std::optional<std::pair<dev_t, ino_t>> Identity(const std::string& path) {
    struct stat st{};
    if (::stat((path.empty() ? std::string("./norvek") : path).c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
  }

  // Guards all the fields below, which callers share with the background thread.
  std::mutex mu_;
  std::condition_variable wake_;
  std::list<Kept> kept_;  // the last searched first
  std::chrono::milliseconds idle_ = kLoadedIndexIdle;
  bool reaper_started_ = false;
};

}  // namespace

NorvekEngine::NorvekEngine(std::shared_ptr<norvek::DB> db, std::shared_ptr<const Embedder> embedder,
                           std::string path)
    : db_(std::move(db)), embedder_(std::move(embedder)), path_(std::move(path)) {}

// Holds its own reference to the embedder, so the function stays valid even if it outlives the
// engine. Documents are embedded with kDocument before they are added; this one is for query
// texts.
norvek::EmbeddingFunc NorvekEngine::queryEmbedding() const {
  return [embedder = embedder_](const Context& ctx, const std::string& text) -> Result<norvek::Embedding> {
    return embedder->Embed(ctx, text, embeddings::kQuery);
  };
}

// Null until a first write has made the collection, and again after Clear, so callers must check.
std::shared_ptr<norvek::Collection> NorvekEngine::collection() {
  return db_->GetCollection(kDefaultCollection, queryEmbedding());
}

// Call with mu_ held exclusively, or two writers could both find no collection and both try to
// create it.
Result<std::shared_ptr<norvek::Collection>> NorvekEngine::collectionForWrite() {
  if (auto c = collection()) return c;
  auto c = db_->CreateCollection(kDefaultCollection, {}, queryEmbedding());
  if (!c) return Fail(Wrap(c.error(), "failed to create collection"));
  return *c;
}

norvek::Document NorvekEngine::stored(const Document& doc, std::vector<float> embedding) const {
  return norvek::Document{.id = doc.id,
                          .metadata = MetadataOf(doc.metadata, nullptr, nullptr),
                          .embedding = std::move(embedding),
                          .content = doc.content};
}

Status NorvekEngine::Index(const Context& ctx, const Document& doc) {
  std::unique_lock lock(mu_);
  // Checked once the lock is held, as the wait for it may have been long enough for the caller to
  // cancel.
  if (auto s = ctx.Err(); !s) return s;
  std::vector<float> embedding = doc.embedding;
  // A vector the document brings is stored as it is. Otherwise the text is embedded before the
  // collection is looked up, so a failed embedding does not leave a new, empty collection.
  if (embedding.empty()) {
    auto v = embedder_->Embed(ctx, doc.content, embeddings::kDocument);
    if (!v) return Fail(Wrap(v.error(), "failed to generate embedding"));
    embedding = std::move(*v);
  }
  auto c = collectionForWrite();
  if (!c) return Fail(c.error());
  if (auto s = (*c)->AddDocument(ctx, stored(doc, std::move(embedding))); !s) {
    return Fail(Wrap(s.error(), "failed to add document"));
  }
  return Ok();
}

// Stores both borrowed and given-up documents: Docs is deduced const for the former, which are
// copied, and non-const for the latter, whose ids, texts and vectors are moved out. The whole
// batch is embedded before any of it is added, so a failure at the third document stores none of
// them; in a given-up batch, the first two have been moved from by then.
template <typename Docs>
Status NorvekEngine::batchIndex(const Context& ctx, Docs&& docs) {
  constexpr bool taken = !std::is_const_v<std::remove_reference_t<Docs>>;
  // Nothing to store is no failure (and makes no collection).
  if (docs.empty()) return Ok();
  std::unique_lock lock(mu_);
  if (auto s = ctx.Err(); !s) return s;
  auto c = collectionForWrite();
  if (!c) return Fail(c.error());
  std::vector<norvek::Document> batch;
  batch.reserve(docs.size());
  const Json* prev = nullptr;
  for (auto& doc : docs) {
    std::vector<float> embedding;
    if (doc.embedding.empty()) {
      // Embedding can be slow, so a cancellation is noticed between documents and not only at the
      // start.
      if (auto s = ctx.Err(); !s) return s;
      auto v = embedder_->Embed(ctx, doc.content, embeddings::kDocument);
      if (!v) return Fail(Wrap(v.error(), fmt::format("failed to generate embedding for doc {}", doc.id)));
      embedding = std::move(*v);
    } else if constexpr (taken) {
      embedding = std::move(doc.embedding);
    } else {
      embedding = doc.embedding;
    }
    // Must come before the push_back below, while batch.back() is still the document before this
    // one and so matches `prev`.
    norvek::Metadata metadata = MetadataOf(doc.metadata, prev, batch.empty() ? nullptr : &batch.back().metadata);
    // This pointer is read on the next turn, which is why the metadata is not moved out even when
    // the documents are given up.
    prev = &doc.metadata;
    if constexpr (taken) {
      batch.push_back(norvek::Document{.id = std::move(doc.id),
                                       .metadata = std::move(metadata),
                                       .embedding = std::move(embedding),
                                       .content = std::move(doc.content)});
    } else {
      batch.push_back(norvek::Document{
          .id = doc.id, .metadata = std::move(metadata), .embedding = std::move(embedding), .content = doc.content});
    }
  }
  if (auto s = (*c)->AddDocuments(ctx, std::move(batch), static_cast<int>(CpuCount())); !s) {
    return Fail(Wrap(s.error(), "failed to batch add documents"));
  }
  return Ok();
}

Status NorvekEngine::BatchIndex(const Context& ctx, const std::vector<Document>& docs) { return batchIndex(ctx, docs); }

Status NorvekEngine::BatchIndexTaking(const Context& ctx, std::vector<Document>&& docs) {
  // Passed as a non-const lvalue, which is what selects the moving branches of batchIndex.
  return batchIndex(ctx, docs);
}

Result<std::vector<SearchResult>> NorvekEngine::Search(const Context& ctx, const std::string& query,
                                                       const SearchOptions& options) {
  std::shared_lock lock(mu_);
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  std::vector<SearchResult> results;
  auto c = collection();
  if (!c) return results;
  const std::size_t count = c->Count();
  if (count == 0) return results;

  const int limit = options.limit > 0 ? options.limit : 10;
  // No more hits are asked for than there are documents: the default limit of 10 on an index of 3
  // asks for 3.
  const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(limit), count));
  auto hits = c->Query(ctx, query, n, Restriction(options.filter), {});
  if (!hits) return Fail(Wrap(hits.error(), "search failed"));

  for (auto& hit : *hits) {
    // Applied to the hits already fetched, so weak ones are dropped and not replaced by others.
    // With 10 hits of which 3 score too low, an offset of 4 leaves 7 - 4 = 3 results.
    if (options.min_score > 0 && hit.similarity < options.min_score) continue;
    results.push_back(SearchResult{.id = std::move(hit.id),
                                   .content = std::move(hit.content),
                                   .score = hit.similarity,
                                   .metadata = std::move(hit.metadata),
                                   .highlights = {}});
  }
  // The limit counts from the first hit, so an offset pages within it; an
  // offset at or past the end leaves nothing.
  if (options.offset > 0) {
    const std::size_t skip = std::min(results.size(), static_cast<std::size_t>(options.offset));
    results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  return results;
}

Status NorvekEngine::Delete(const Context& ctx, const std::string& id) {
  std::unique_lock lock(mu_);
  auto c = collection();
  if (!c) return Ok();
  return c->Delete(ctx, {}, {}, {id});
}

Status NorvekEngine::DeleteByFilter(const Context& ctx, const Filter& filter) {
  std::unique_lock lock(mu_);
  auto c = collection();
  if (!c) return Ok();
  // Selects by metadata through the first argument, where Delete above selects by id through the
  // last.
  return c->Delete(ctx, Restriction(filter), {}, {});
}

Result<IndexStats> NorvekEngine::GetStats(const Context&) {
  std::shared_lock lock(mu_);
  auto c = collection();
  if (!c) return IndexStats{};
  return IndexStats{.document_count = static_cast<int>(c->Count()), .index_size = 0, .last_updated = Now()};
}

Result<std::map<std::string, int64_t>> NorvekEngine::IndexedConversations(const Context& ctx) {
  std::shared_lock lock(mu_);
  std::map<std::string, int64_t> out;
  auto c = collection();
  if (!c) return out;
  auto all = c->ListMetadata(ctx);
  if (!all) return Fail(all.error());
  for (const auto& metadata : *all) {
    auto id = metadata.find("conversation_id");
    if (id == metadata.end() || id->second.empty()) continue;
    // Timestamps are stored as text. One that is missing or does not start with a number leaves 0,
    // so its conversation is still listed; documents of one conversation at 100, 250 and 180 give
    // 250.
    int64_t at = 0;
    if (auto t = metadata.find("timestamp"); t != metadata.end()) {
      std::from_chars(t->second.data(), t->second.data() + t->second.size(), at);
    }
    auto [it, fresh] = out.try_emplace(id->second, at);
    if (!fresh) it->second = std::max(it->second, at);
  }
  return out;
}

Status NorvekEngine::Clear(const Context&) {
  std::unique_lock lock(mu_);
  // Drops the whole collection instead of emptying it; the next write makes it again through
  // collectionForWrite.
  return db_->DeleteCollection(kDefaultCollection);
}

// The database is not closed here, as LoadedIndexes and other engines may share it; it goes when
// its last holder does.
Status NorvekEngine::Close() { return Ok(); }

Status NorvekEngine::Sync() {
  // Without the engine's lock: the database orders its own syncs, and a
  // batch stored meanwhile need not wait for the files synced before it.
  return db_->Sync();
}

void SetLoadedIndexIdle(std::chrono::milliseconds idle) { LoadedIndexes::Get().SetIdle(idle); }

Result<std::shared_ptr<NorvekEngine>> NewNorvekEngine(const std::string& path,
                                                      std::shared_ptr<const Embedder> embedder) {
  if (!embedder) return Fail("failed to create norvek engine: no embedder", ErrorKind::kInvalidArgument);
  auto db = LoadedIndexes::Get().Open(path);
  if (!db) return Fail(Wrap(db.error(), "failed to create norvek db"));
  // Moves only the reference returned by Open; LoadedIndexes keeps its own, so the database can
  // outlive this engine and serve the next one.
  return std::make_shared<NorvekEngine>(std::move(*db), std::move(embedder), path);
}

Result<std::shared_ptr<NorvekEngine>> NewNorvekEngineForIndexing(const std::string& path,
                                                                 std::shared_ptr<const Embedder> embedder) {
  if (!embedder) return Fail("failed to create norvek engine: no embedder", ErrorKind::kInvalidArgument);
  // Let go before the folder is opened for adding, so that the copy kept for searching does not
  // stay open beside it. The new database is not handed to LoadedIndexes, so a later search loads
  // the folder anew.
  LoadedIndexes::Get().Release(path);
  auto db = norvek::NewPersistentDBForAdding(path, false);
  if (!db) return Fail(Wrap(db.error(), "failed to create norvek db"));
  return std::make_shared<NorvekEngine>(std::move(*db), std::move(embedder), path);
}

}  // namespace tolvar::search
