/*
 * Opens an index folder directly when it is free, and otherwise hands out an engine that stands in
 * until it is. Both the calls on that engine and its own retry thread try the folder; whichever
 * succeeds first makes the kept changes in order, and later calls are forwarded to the opened
 * engine. Changes made before then are queued, while reads fail at once.
 */
#include "pkg/search/shared_index.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/search/norvek_engine.h"

namespace tolvar::search {
namespace {

// One change made while the folder was held elsewhere.
struct Change {
  // The kind decides which other member counts: docs for kIndex, id for kDelete, filter for
  // kDeleteByFilter, and none for kClear.
  enum Kind { kIndex, kDelete, kDeleteByFilter, kClear } kind;
  std::vector<Document> docs{};
  std::string id{};
  Filter filter{};
};

class WaitingEngine final : public Engine {
 public:
  WaitingEngine(std::string path, std::shared_ptr<const Embedder> embedder, std::chrono::milliseconds retry,
                IndexOpened opened)
      : path_(std::move(path)), embedder_(std::move(embedder)) {
    retry_ = std::jthread([this, retry, opened = std::move(opened)](std::stop_token stop) {
      // Local to the thread because nothing notifies the condition variable: the wait ends after
      // `retry`, or at once when a stop is requested. If another call opened the folder first, the
      // thread notices at its next try, so `opened` may run up to one `retry` later.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      std::shared_ptr<Engine> open;
      while (!stop.stop_requested() && !(open = ready())) cv.wait_for(lock, stop, retry, [] { return false; });
      if (!open || !opened || stop.stop_requested()) return;
      auto [ctx, cancel] = WithCancel(Context::Background());
      // A stop requested while `opened` runs cancels its context, so that Close, which joins this
      // thread, need not wait for the full work if the callback heeds the context.
      std::stop_callback closing(stop, cancel);
      // mu_ is not held here, so other calls on the engine go on while the callback runs.
      opened(ctx, open);
    });
  }
  ~WaitingEngine() override { retry_.request_stop(); }

  // Only looks at the state; unlike the calls below it does not try the folder, so it can still
  // return true when the folder is already free.
  bool waiting() const {
    std::lock_guard lock(mu_);
    return !engine_;
  }

  Status BatchIndex(const Context& ctx, const std::vector<Document>& docs) override {
    // ready() returns a shared pointer and releases mu_, so the forwarded call runs outside the
    // lock and calls on the open engine do not block one another here.
    if (auto e = ready()) return e->BatchIndex(ctx, docs);
    return Keep(Change{.kind = Change::kIndex, .docs = docs});
  }
  Status Index(const Context& ctx, const Document& doc) override {
    if (auto e = ready()) return e->Index(ctx, doc);
    return Keep(Change{.kind = Change::kIndex, .docs = {doc}});
  }
  Status Delete(const Context& ctx, const std::string& id) override {
    if (auto e = ready()) return e->Delete(ctx, id);
    return Keep(Change{.kind = Change::kDelete, .id = id});
  }
  Status DeleteByFilter(const Context& ctx, const Filter& filter) override {
    if (auto e = ready()) return e->DeleteByFilter(ctx, filter);
    return Keep(Change{.kind = Change::kDeleteByFilter, .filter = filter});
  }
  Status Clear(const Context& ctx) override {
    if (auto e = ready()) return e->Clear(ctx);
    return Keep(Change{.kind = Change::kClear});
  }
  Result<IndexStats> GetStats(const Context& ctx) override {
    if (auto e = ready()) return e->GetStats(ctx);
    return Fail(kIndexInUse, ErrorKind::kUnavailable);
  }
  Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query,
                                           const SearchOptions& options) override {
    if (auto e = ready()) return e->Search(ctx, query, options);
    return Fail(kIndexInUse, ErrorKind::kUnavailable);
  }
  Result<std::map<std::string, int64_t>> IndexedConversations(const Context& ctx) override {
    if (auto e = ready()) return e->IndexedConversations(ctx);
    return Fail(kIndexInUse, ErrorKind::kUnavailable);
  }
  Status Close() override {
    // The thread is joined before mu_ is taken, because it locks mu_ in ready() and joining it
    // under the lock could deadlock.
    retry_.request_stop();
    if (retry_.joinable()) retry_.join();
    std::lock_guard lock(mu_);
    if (!changes_.empty()) {
      TLOG("Warning: {} changes of the search index at {} were not made: another Tolvar window kept it; the next "
           "window to open it brings their conversations up to date",
           changes_.size(), path_);
    }
    return engine_ ? engine_->Close() : Ok();
  }

 private:
  // The open engine, opened now if the folder is free (and the kept
  // changes made on it first); null while it is held elsewhere.
  std::shared_ptr<Engine> ready() {
    std::lock_guard lock(mu_);
    if (engine_) return engine_;
    auto opened = NewNorvekEngine(path_, embedder_);
    // A folder held elsewhere is the expected case and stays quiet; other failures are logged at
    // each try, and the folder is tried again all the same.
    if (!opened) {
      if (!opened.error().Is(ErrorKind::kUnavailable)) TLOG("Warning: failed to open search index {}: {}", path_, opened.error());
      return nullptr;
    }
    // Set before the loop because Apply works on engine_. The lock, held until the loop ends,
    // keeps newer changes from overtaking the kept ones.
    engine_ = *opened;
    TLOG("Search index {} is free again: making {} kept changes", path_, changes_.size());
    for (const Change& c : changes_) {
      // A failed change does not stop those after it, and it is not kept for another try.
      if (auto s = Apply(c); !s) TLOG("Warning: a kept change of search index {} failed: {}", path_, s.error());
    }
    changes_.clear();
    return engine_;
  }
  Status Apply(const Change& c) {
    const Context ctx = Context::Background();
    return c.kind == Change::kIndex            ? engine_->BatchIndex(ctx, c.docs)
           : c.kind == Change::kDelete         ? engine_->Delete(ctx, c.id)
           : c.kind == Change::kDeleteByFilter ? engine_->DeleteByFilter(ctx, c.filter)
                                               : engine_->Clear(ctx);
  }
  Status Keep(Change change) {
    std::lock_guard lock(mu_);
    if (engine_) return Apply(change);  // opened by the retry meanwhile
    if (changes_.empty()) TLOG("Search index {} is in use by another Tolvar window: changes wait until it is free", path_);
    changes_.push_back(std::move(change));
    return Ok();
  }

  const std::string path_;
  const std::shared_ptr<const Embedder> embedder_;
  mutable std::mutex mu_;
  std::shared_ptr<Engine> engine_;
  std::vector<Change> changes_;
  // Declared last so that it is destroyed first: its destructor joins the thread while the members
  // that the thread uses still exist.
  std::jthread retry_;
};

}  // namespace

Result<std::shared_ptr<Engine>> OpenSharedIndex(const std::string& path, std::shared_ptr<const Embedder> embedder,
                                                std::chrono::milliseconds retry, IndexOpened opened) {
  auto engine = NewNorvekEngine(path, embedder);
  if (engine) return std::shared_ptr<Engine>(*engine);
  // Only a held folder leads to waiting; any other failure goes to the caller.
  if (!engine.error().Is(ErrorKind::kUnavailable)) return Fail(engine.error());
  TLOG("Search index {} is in use by another Tolvar window; this window opens it once it is free", path);
  return std::shared_ptr<Engine>(std::make_shared<WaitingEngine>(path, std::move(embedder), retry, std::move(opened)));
}

bool WaitsForIndex(const Engine& engine) {
  auto* w = dynamic_cast<const WaitingEngine*>(&engine);
  return w && w->waiting();
}

}  // namespace tolvar::search
