// The one way texts enter a semantic index and are found again by meaning.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/search/embeddings/embedder.h"
#include "pkg/search/records.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::search {

// Indexes call only Embed: "document" for stored texts, "query" for queries.
using Embedder = embeddings::Embedder;

class Engine {
 public:
  virtual ~Engine() = default;

  virtual Status BatchIndex(const Context& ctx, const std::vector<Document>& docs) = 0;
  // The same for documents the caller gives up: an engine may move their
  // texts and vectors instead of copying them.
  virtual Status BatchIndexTaking(const Context& ctx, std::vector<Document>&& docs) { return BatchIndex(ctx, docs); }
  virtual Status Clear(const Context& ctx) = 0;
  virtual Status Close() = 0;
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  // Refused when the filter restricts nothing.
  virtual Status DeleteByFilter(const Context& ctx, const Filter& filter) = 0;
  virtual Result<IndexStats> GetStats(const Context& ctx) = 0;
  virtual Status Index(const Context& ctx, const Document& doc) = 0;
  // Best first; never null. A cancelled search returns the cancellation.
  virtual Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query,
                                                   const SearchOptions& options) = 0;
  // Each conversation the index holds documents of, with the newest
  // "timestamp" (when indexed, in Unix seconds) among them; documents
  // without a conversation are left out. An engine that cannot list its
  // documents fails.
  virtual Result<std::map<std::string, int64_t>> IndexedConversations(const Context&) {
    return Fail("this index cannot list its conversations", ErrorKind::kUnavailable);
  }
  // Makes what was stored durable, for an engine that stores batches
  // without syncing each one; every other engine has nothing to do.
  virtual Status Sync() { return Ok(); }
};

}  // namespace tolvar::search
