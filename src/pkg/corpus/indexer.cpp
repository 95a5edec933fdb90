#include "pkg/corpus/indexer.h"

#include <dirent.h>
#include <sched.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>

#include "norvek/db.h"
#include "pkg/logger/logger.h"
#include "pkg/search/norvek_engine.h"
#include "pkg/utils/fs.h"

namespace tolvar::corpus {

namespace fs = std::filesystem;
using search::embeddings::Model;

namespace {

// Embeds one batch of a file's chunks (or of several small files') on a
// thread of its own while the run cuts the next batch and hands the one
// before to be stored. An embedder that makes
// requests gets one at a time, in chunk order; one that makes none (the
// hashing embedder) has the batch's chunks shared among `helpers` more
// threads, and the run's own once it waits for them, each vector put in its
// chunk's place. Threads last the run, so a local embedder's per-thread memo
// lasts across files.
//
// Thread safety: Start and Wait belong to the run's thread; the batch is the
// workers' between them.
class BatchEmbedder {
 public:
  BatchEmbedder(const Context& ctx, std::shared_ptr<const search::Embedder> embedder, int helpers)
      : ctx_(ctx), embedder_(std::move(embedder)), worker_([this] { Work(); }) {
    if (!embedder_->MakesNoRequests()) helpers = 0;
    for (int i = 0; i < helpers; ++i) helpers_.emplace_back([this] { Help(); });
  }
  BatchEmbedder(const BatchEmbedder&) = delete;
  BatchEmbedder& operator=(const BatchEmbedder&) = delete;
  // Every batch started has been waited for.
  ~BatchEmbedder() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    helpers_cv_.notify_all();
  }

  // The chunks of one file in a batch: those before `end` and after the
  // part before, the first of them numbered `first` in its file.
  struct Part {
    std::size_t end = 0;
    int64_t first = 0;
  };

  // Whether batches are shared among threads.
  bool Shares() const { return !helpers_.empty(); }

  // Fills the embeddings of `batch`, whose first chunk has number `first`;
  // the batch is not touched by the caller until Wait returns.
  void Start(std::vector<search::Document>& batch, int64_t first) { Start(batch, {Part{batch.size(), first}}); }

  // The same for a batch of several files' chunks, in parts: a chunk that
  // fails fails its own part only.
  void Start(std::vector<search::Document>& batch, std::vector<Part> parts) {
    std::lock_guard lock(mu_);
    batch_ = &batch;
    parts_ = std::move(parts);
    results_.assign(parts_.size(), Ok());
    busy_ = true;
    ++started_;
    cv_.notify_all();
  }

  // The outcome of the batch started last, its first failing part's; Ok
  // when none is.
  Status Wait() {
    for (auto& r : WaitParts()) {
      if (!r) return std::move(r);
    }
    return Ok();
  }

  // The outcome of each part of the batch started last. A batch shared
  // among threads is shared with the caller too while it waits.
  std::vector<Status> WaitParts() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_ || opened_ == started_; });
    if (busy_ && shared_) {
      ++sharing_;
      lock.unlock();
      Share();
      lock.lock();
      if (--sharing_ == 0) cv_.notify_all();
    }
    cv_.wait(lock, [&] { return !busy_; });
    batch_ = nullptr;
    return std::move(results_);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Chunks of a group of files from which the helpers share it.
  static constexpr std::size_t kHelpersFrom = 16;

  // Takes the batch's chunks one by one until none is left or one before
  // has failed. Chunks are taken in order, so every chunk before the first
  // that fails is tried: the failure named is the one a serial run meets.
  // A part's chunks after its first failure are left, the other parts' not.
  void Share() {
    std::vector<search::Document>& batch = *batch_;
    const bool one_part = parts_.size() == 1;
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= batch.size() || (one_part && i > failed_at_[0].load())) return;
      const std::size_t p = one_part ? 0
                                     : static_cast<std::size_t>(
                                           std::upper_bound(parts_.begin(), parts_.end(), i,
                                                            [](std::size_t k, const Part& part) { return k < part.end; }) -
                                           parts_.begin());
      if (i > failed_at_[p].load()) continue;
      const std::size_t begin = p == 0 ? 0 : parts_[p - 1].end;
      Status result = ctx_.Err();
      if (result) {
        auto v = embedder_->Embed(ctx_, batch[i].content, search::embeddings::kDocument);
        if (v) {
          batch[i].embedding = std::move(*v);
          continue;
        }
        result = Failf("failed to generate embedding for chunk {}: {}",
                       parts_[p].first + static_cast<int64_t>(i - begin), v.error().message());
      }
      std::lock_guard lock(failure_mu_);
      if (i < failed_at_[p].load()) {
        failed_at_[p].store(i);
        failures_[p] = std::move(result);
      }
    }
  }

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return busy_ || stopping_; });
      if (!busy_) return;
      next_.store(0);
      if (failed_at_.size() < parts_.size()) failed_at_ = std::vector<std::atomic<std::size_t>>(parts_.size());
      for (auto& f : failed_at_) f.store(kNone);
      failures_.assign(parts_.size(), Ok());
      shared_ = !helpers_.empty() && batch_->size() > 1;
      // A group of a few small files' chunks is the worker's, and the run's
      // once it waits for it: embedded while the run reads the next files,
      // it is done before them, and waking the helpers would cost more
      // than their share of it.
      const bool few = parts_.size() > 1 && batch_->size() < kHelpersFrom;
      sharing_ = 0;
      if (shared_ && !few) {
        sharing_ = helpers_.size();
        ++round_;
        helpers_cv_.notify_all();
      }
      opened_ = started_;
      cv_.notify_all();
      lock.unlock();
      Share();
      lock.lock();
      cv_.wait(lock, [&] { return sharing_ == 0; });
      for (std::size_t p = 0; p < parts_.size(); ++p) {
        if (failed_at_[p].load() != kNone) results_[p] = std::move(failures_[p]);
      }
      busy_ = false;
      cv_.notify_all();
    }
  }

  void Help() {
    std::unique_lock lock(mu_);
    for (std::uint64_t seen = 0;;) {
      helpers_cv_.wait(lock, [&] { return round_ != seen || stopping_; });
      if (round_ == seen) return;
      seen = round_;
      lock.unlock();
      Share();
      lock.lock();
      if (--sharing_ == 0) cv_.notify_all();
    }
  }

  const Context ctx_;
  const std::shared_ptr<const search::Embedder> embedder_;
  std::mutex mu_;
  std::condition_variable cv_;
  // The helpers wait apart, woken only for a batch they share: a batch of
  // one chunk (a small file's) wakes no one but the worker.
  std::condition_variable helpers_cv_;
  std::vector<search::Document>* batch_ = nullptr;  // guarded by mu_, as the rest
  std::vector<Part> parts_;
  std::vector<Status> results_;  // one a part
  bool busy_ = false;
  bool stopping_ = false;
  std::uint64_t round_ = 0;   // a new one for each batch shared
  std::uint64_t started_ = 0;  // batches started
  std::uint64_t opened_ = 0;   // batches the worker has begun to share out
  bool shared_ = false;        // whether the batch opened last is shared
  std::size_t sharing_ = 0;   // threads besides the worker still on the current round
  // The current batch's: the next chunk to take, and each part's first
  // that failed (sized by the worker before the batch is shared out).
  std::atomic<std::size_t> next_ = 0;
  std::vector<std::atomic<std::size_t>> failed_at_ = std::vector<std::atomic<std::size_t>>(1);
  std::mutex failure_mu_;
  std::vector<Status> failures_;  // guarded by failure_mu_ while shared
  std::jthread worker_;       // after the members above: starts once they exist
  std::vector<std::jthread> helpers_;
};

// Tasks run in the order posted, on a thread of their own: a run's syncs
// and state saves, so that a file's last sync and the state that counts it
// go on while the next file's batches are stored.
//
// Thread safety: Post, WaitFor and Drain may be called from any thread.
class InOrder {
 public:
  InOrder() = default;
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;
  ~InOrder() {
    Drain();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  // The task's number, for WaitFor.
  std::uint64_t Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_) cv_.notify_all();
    return ++posted_;
  }

  // Returns once the task numbered `ticket`, and every one before, has run.
  void WaitFor(std::uint64_t ticket) {
    if (done_.load() >= ticket) return;
    std::unique_lock lock(mu_);
    ++waiters_;
    cv_.wait(lock, [&] { return done_.load() >= ticket; });
    --waiters_;
  }

  // Whether the task numbered `ticket`, and every one before, has run.
  bool Ran(std::uint64_t ticket) const { return done_.load() >= ticket; }

  // The number of the task posted last.
  std::uint64_t Posted() const { return posted_.load(); }

  // Returns once every task posted before has run.
  void Drain() {
    std::unique_lock lock(mu_);
    ++waiters_;
    cv_.wait(lock, [&] { return tasks_.empty() && !running_; });
    --waiters_;
  }

  // Whether tasks wait behind the one running; asked by a task.
  bool Queued() {
    if (left_ > 0) return true;
    std::lock_guard lock(mu_);
    return !tasks_.empty();
  }

 private:
  // The tasks queued are taken all at once, so that the thread posting
  // them and this one meet at the lock once for many tasks, not for each.
  void Work() {
    std::unique_lock lock(mu_);
    std::deque<std::function<void()>> taken;
    for (;;) {
      idle_ = true;
      cv_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
      idle_ = false;
      if (tasks_.empty()) return;
      taken.swap(tasks_);
      running_ = true;
      lock.unlock();
      while (!taken.empty()) {
        std::function<void()> task = std::move(taken.front());
        taken.pop_front();
        left_ = taken.size();
        task();
        done_.fetch_add(1);
        if (waiters_.load() > 0) {
          std::lock_guard wake(mu_);
          cv_.notify_all();
        }
      }
      lock.lock();
      running_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_, as the rest
  bool running_ = false;
  bool stopping_ = false;
  bool idle_ = false;  // the worker waits for tasks
  std::atomic<std::uint64_t> posted_ = 0;  // changed under mu_
  // Tasks run, and threads waiting for them: a task's end takes the lock
  // only when someone waits.
  std::atomic<std::uint64_t> done_ = 0;
  std::atomic<int> waiters_ = 0;
  std::size_t left_ = 0;  // the worker's: tasks taken and not yet run
  std::jthread worker_{[this] { Work(); }};  // after the members above: starts once they exist
};

// A run's stores, in the order posted, on a thread of their own, so that a
// batch is stored while the run cuts and embeds what comes next. Stores that
// queue up behind the one under way are written together as one segment of
// the index, of at most `max_docs` chunks: a run of small files then costs a
// segment file and a sync for many files rather than for each one. A store
// of fewer chunks waits for the next one to join it while stores keep coming
// (each within kLingerGap of the one before), up to `linger` in all, unless
// Flush or Drain asks for what was posted: small files' stores, each of a
// chunk or a few, then make segments of `max_docs` chunks as a large file's
// do, rather than one for each handful of files (each segment costs a file
// to create, a sync, and the files' ends that wait for it a state save).
//
// Thread safety: Post, WaitFor, Flush and Drain may be called from any thread.
class StoreQueue {
 public:
  struct Store {
    std::vector<search::Document> docs;
    // The end (a commit) to wait for before the store is written; stores
    // are written together only when they wait for the same one.
    std::uint64_t after = 0;
    // Asked just before the write: true leaves the store out.
    std::function<bool()> skip;
    // After the write, with its outcome; `skipped` when left out.
    std::function<void(const Status&, bool skipped)> done;
  };
  using Writer = std::function<Status(std::vector<search::Document>&&)>;
  using Waiter = std::function<void(std::uint64_t)>;

  // Stores that follow each other closer than this wait for each other.
  static constexpr std::chrono::milliseconds kLingerGap{10};

  StoreQueue(Writer write, Waiter wait, std::size_t max_docs, std::chrono::milliseconds linger)
      : write_(std::move(write)),
        wait_(std::move(wait)),
        max_docs_(std::max<std::size_t>(max_docs, 1)),
        linger_(std::max(linger, std::chrono::milliseconds(0))) {}
  StoreQueue(const StoreQueue&) = delete;
  StoreQueue& operator=(const StoreQueue&) = delete;
  ~StoreQueue() {
    Drain();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_cv_.notify_all();
  }

  // The store's number, for WaitFor.
  std::uint64_t Post(Store store) {
    std::lock_guard lock(mu_);
    queued_docs_ += store.docs.size();
    // A store waiting for more is woken only once the stores come to a
    // segment or one cannot join it, not for each small file's.
    const bool wake = !lingering_ || store.after != linger_after_ || linger_docs_ + queued_docs_ >= max_docs_;
    queue_.push_back(std::move(store));
    if (wake) work_cv_.notify_one();
    return ++posted_;
  }

  // Returns once the store numbered `ticket`, and every one before, is written.
  void WaitFor(std::uint64_t ticket) {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return done_ >= ticket; });
  }

  // Every store posted before is written without waiting for more.
  void Flush() {
    {
      std::lock_guard lock(mu_);
      if (flush_to_ >= posted_ || done_ >= posted_) return;
      flush_to_ = posted_;
    }
    work_cv_.notify_one();
  }

  // Returns once every store posted before is written.
  void Drain() {
    std::unique_lock lock(mu_);
    flush_to_ = posted_;
    work_cv_.notify_one();
    done_cv_.wait(lock, [&] { return queue_.empty() && !running_; });
  }

  // Around a sync of the index: a segment written meanwhile waits for the
  // next sync all the same, so the stores that come meanwhile are written
  // with it, as one segment, once the sync is over.
  void SyncBegins() {
    std::lock_guard lock(mu_);
    ++syncing_;
  }
  void SyncEnds() {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      // Only a worker that waits for the sync to end is woken: a sync comes
      // at every file's end, while the worker waits for more stores.
      wake = --syncing_ == 0 && waiting_for_sync_;
    }
    if (wake) work_cv_.notify_one();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      std::vector<Store> taken;
      std::size_t docs = 0;
      // The run's first store goes alone, at once: its file is soon durable
      // and counted, however many stores queued behind it meanwhile.
      const bool first = done_ == 0;
      auto mergeable = [&] {
        return !first && !queue_.empty() && queue_.front().after == taken.front().after &&
               docs + queue_.front().docs.size() <= max_docs_;
      };
      auto take = [&] {
        do {
          docs += queue_.front().docs.size();
          queued_docs_ -= queue_.front().docs.size();
          taken.push_back(std::move(queue_.front()));
          queue_.pop_front();
        } while (mergeable());
      };
      take();
      running_ = true;
      lock.unlock();
      wait_(taken.front().after);
      lock.lock();
      if (mergeable()) take();
      // Stores that come meanwhile join this one: during a sync (a segment
      // written meanwhile would wait for the next sync all the same), and
      // while they keep coming close behind each other and behind the write
      // before (the first store, or one after a pause in the stores, goes at
      // once).
      const auto started = std::chrono::steady_clock::now();
      const auto linger_end = started - last_written_ < kLingerGap ? started + linger_ : started;
      while (!first && !stopping_ && docs < max_docs_ && (queue_.empty() || mergeable())) {
        if (syncing_ > 0) {
          waiting_for_sync_ = true;
          work_cv_.wait(lock, [&] { return syncing_ == 0 || stopping_ || !queue_.empty(); });
          waiting_for_sync_ = false;
        } else {
          const auto now = std::chrono::steady_clock::now();
          if (flush_to_ > done_ || now >= linger_end) break;
          const std::uint64_t seen = posted_;
          lingering_ = true;
          linger_after_ = taken.front().after;
          linger_docs_ = docs;
          work_cv_.wait_until(lock, std::min(linger_end, now + kLingerGap), [&] {
            return stopping_ || flush_to_ > done_ ||
                   (!queue_.empty() && (!mergeable() || docs + queued_docs_ >= max_docs_));
          });
          lingering_ = false;
          if (posted_ == seen && syncing_ == 0) break;  // none came within the gap, or a flush
        }
        if (!queue_.empty() && !mergeable()) break;
        if (mergeable()) take();
      }
      lock.unlock();
      std::vector<search::Document> batch;
      batch.reserve(docs);
      std::vector<bool> skipped(taken.size());
      for (std::size_t k = 0; k < taken.size(); ++k) {
        skipped[k] = taken[k].skip && taken[k].skip();
        if (!skipped[k]) std::move(taken[k].docs.begin(), taken[k].docs.end(), std::back_inserter(batch));
      }
      const Status written = batch.empty() ? Ok() : write_(std::move(batch));
      for (std::size_t k = 0; k < taken.size(); ++k) taken[k].done(written, skipped[k]);
      lock.lock();
      running_ = false;
      done_ += taken.size();
      last_written_ = std::chrono::steady_clock::now();
      done_cv_.notify_all();
    }
  }

  const Writer write_;
  const Waiter wait_;
  const std::size_t max_docs_;
  const std::chrono::milliseconds linger_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // the worker's
  std::condition_variable done_cv_;  // those who wait for stores written
  std::deque<Store> queue_;          // guarded by mu_, as the rest
  std::size_t queued_docs_ = 0;      // the chunks of the stores in `queue_`
  bool running_ = false;
  bool stopping_ = false;
  int syncing_ = 0;
  // While the worker waits for more stores to join the ones it holds: the
  // end they wait for, and their chunks.
  bool lingering_ = false;
  bool waiting_for_sync_ = false;
  std::uint64_t linger_after_ = 0;
  std::size_t linger_docs_ = 0;
  std::uint64_t posted_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t flush_to_ = 0;  // stores up to this one are written without waiting for more
  std::chrono::steady_clock::time_point last_written_{};  // when the last write ended
  std::jthread worker_{[this] { Work(); }};  // after the members above: starts once they exist
};

// Chunks handed to the store thread and not yet stored, at most, in
// segments of the index (a store larger than that goes alone).
constexpr int kStoresAhead = 2;

// Stores of small files wait for each other at most this long (and never
// longer than a commit interval), so that they make whole segments.
constexpr std::chrono::milliseconds kStoreLinger{250};

// A text file up to this size is cut from the text read for its digest,
// not read a second time; what a run holds of it is then its text.
constexpr std::size_t kKeptTextBytes = 4u << 20;

// Chunks embedded together: for an embedder that makes no requests, 128 (at
// most a segment); for one that makes requests, 32, as a pause or failure
// drops the batch it is in.
std::size_t ChunkBatch(const IndexerOptions& options, const search::Embedder& embedder) {
  if (options.chunk_batch > 0) return static_cast<std::size_t>(options.chunk_batch);
  return embedder.MakesNoRequests() ? static_cast<std::size_t>(std::clamp(options.store_batch, 1, 128)) : 32;
}

// Threads to share a local embedder's batches with, beside the worker: one
// fewer than the processors the run may use, at most three.
int EmbeddingHelpers(int asked) {
  if (asked >= 0) return asked;
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cpus - 1, 0, 3);
}

}  // namespace

struct CorpusIndexManager::StateCopy {
  IndexState state;
  uint64_t change = 0;
};

struct CorpusIndexManager::Operation {
  std::string corpus_id;
  std::shared_ptr<search::Engine> engine;
  std::shared_ptr<const search::Embedder> embedder;
  // Made when the run starts, ended with it.
  std::unique_ptr<BatchEmbedder> embedding;
  // The stores of the chunks, in chunk order.
  std::unique_ptr<StoreQueue> writes;
  // Every sync, and every change of the state while a file's end may be
  // pending, in the order posted, each after the stores posted before it
  // (PostEnd): the state keeps the order of the files, and counts what is
  // durable only. A change made there is written once no task waits behind
  // it, so that the ends of files that queue up behind a slow sync are
  // saved together; `unsaved` is the ends' thread's alone, and the state
  // is copied only to be saved, not at each change.
  std::unique_ptr<InOrder> ends;
  bool unsaved = false;
  std::function<void()> save;
  // The run's thread's alone: the last store posted, and the last commit
  // inside a file, which the stores posted after it wait for (PostWrite), so
  // that a sync that fails there stops the file's stores after it.
  std::uint64_t last_write = 0;
  std::uint64_t last_commit = 0;
  // The run's thread's alone: the files' ends posted and maybe not yet run.
  std::deque<std::uint64_t> file_ends;
  // The run's thread's alone: what a batch leaves to the next one to
  // finish (its last file, or group of small files, still embedding; false
  // when the run stops in it), and the ends that finishing leaves to post,
  // in file order (RunBatch).
  std::function<bool()> previous;
  bool previous_from_batch_before = false;
  std::vector<std::function<void()>> endings;
  // The ends' thread's alone: when the state was saved last.
  std::chrono::steady_clock::time_point last_save = std::chrono::steady_clock::now();
  std::chrono::milliseconds save_interval{0};
  // The batch in the embedding threads' hands, of whichever file.
  std::vector<search::Document> embedding_batch;
  // Stores posted to `writes` and not yet run, and their chunks: the run
  // waits while they hold kStoresAhead segments' worth, so that what it
  // holds stays bounded.
  std::mutex store_mu;
  std::condition_variable store_cv;
  int store_size = 1;  // chunks of a segment (IndexerOptions::store_batch)
  int stores_pending = 0;
  std::size_t chunks_pending = 0;
  DocumentProcessor processor{kDefaultChunkSize, kDefaultChunkOverlap};
  // The run's thread's alone: the chunk the cursor cuts into, whose object
  // of places is kept from file to file.
  DocumentChunk chunk;
  Context ctx = Context::Background();
  CancelFunc cancel;
  // Guarded by the manager's lock.
  IndexState state;
  uint64_t changes = 0;    // numbers the copies handed to Write
  bool finishing = false;  // past its last change but the end

  // Guarded by save_mu: the last copy written, and whether the run may
  // still write (not once its corpus is cleared or deleted under it).
  std::mutex save_mu;
  uint64_t written = 0;
  bool abandoned = false;

  std::mutex done_mu;
  std::condition_variable done_cv;
  bool finished = false;

  std::uint64_t PostWrite(StoreQueue::Store store) {
    store.after = last_commit;
    return last_write = writes->Post(std::move(store));
  }
  // Ends that queue up are saved together, though at least once in a
  // commit interval: a run whose ends never run dry still shows its progress.
  // Between HoldEnds and PostHeldEnds the ends are held and then posted as
  // one task (the ends of a group of small files): each keeps the number
  // it will run under, as the run's thread alone posts ends.
  std::uint64_t PostEnd(std::function<void()> task) {
    if (holding_ends) {
      held_ends.push_back(std::move(task));
      return ends->Posted() + 1;
    }
    return ends->Post([this, after = last_write, task = std::move(task)] {
      writes->WaitFor(after);
      task();
      SaveIfDue();
    });
  }
  void HoldEnds() { holding_ends = true; }
  void PostHeldEnds() {
    holding_ends = false;
    if (held_ends.empty()) return;
    ends->Post([this, after = last_write, tasks = std::move(held_ends)] {
      writes->WaitFor(after);
      for (const auto& task : tasks) task();
      SaveIfDue();
    });
    held_ends.clear();
  }
  // On the ends' thread, after a task.
  void SaveIfDue() {
    if (!unsaved) return;
    const auto now = std::chrono::steady_clock::now();
    if (!ends->Queued() || now - last_save >= save_interval) {
      save();
      unsaved = false;
      last_save = now;
    }
  }
  // The run's thread's alone: whether ends are held, and those held.
  bool holding_ends = false;
  std::vector<std::function<void()>> held_ends;
  // A sync of the index, on the ends' thread.
  Status Sync() {
    writes->SyncBegins();
    Status ok = engine->Sync();
    writes->SyncEnds();
    return ok;
  }
  // Every store and end posted before has run.
  void Drain() {
    writes->Drain();
    ends->Drain();
  }

  void Finish() {
    std::lock_guard lock(done_mu);
    finished = true;
    done_cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return finished; });
  }
};

// Guarded by the operation's store_mu; written by the stores and the ends.
struct CorpusIndexManager::FileStores {
  std::string file_hash;
  Status failure = Ok();  // the first store or sync of the file that failed
  bool failed = false;
  bool sync_failed = false;
  int64_t stored = 0;     // the chunk after the last one stored
  int64_t committed = 0;  // the same for the last sync
  int64_t chunks = 0;     // the file's chunks in all
};

struct CorpusIndexManager::Collected {
  std::vector<CollectedFile> files;
  std::vector<IndexError> scan_errors;
};

namespace {

std::string NewSessionID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string_view Bool(bool b) { return b ? "true" : "false"; }

void Walk(const fs::path& dir, bool recursive, FolderScan& scan) {
  // The listing's own type of each entry (not following a link) spares a
  // status call per file; an entry whose type it does not tell is looked at.
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    TLOG("[INDEXER] Warning: Cannot access path {}: {}", dir.string(),
         std::error_code(errno, std::system_category()).message());
    return;
  }
  struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
    bool operator<(const Entry& other) const { return name < other.name; }
  };
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(listing);
    if (e == nullptr) {
      if (errno != 0) {
        TLOG("[INDEXER] Warning: Cannot access path {}: {}", dir.string(),
             std::error_code(errno, std::system_category()).message());
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(Entry{std::string(name), e->d_type});
  }
  ::closedir(listing);
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, type] : entries) {
    fs::path p = dir / name;
    bool directory = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      std::error_code st_ec;
      auto st = fs::symlink_status(p, st_ec);
      if (st_ec) {
        TLOG("[INDEXER] Warning: Cannot access path {}: {}", p.string(), st_ec.message());
        continue;
      }
      directory = fs::is_directory(st);
    }
    if (directory) {
      if (recursive) Walk(p, recursive, scan);
    } else if (IsFileTypeSupported(name)) {
      scan.files.push_back(p.string());
    } else {
      ++scan.skipped;
    }
  }
}

std::vector<CollectedFile> WithOccurrences(const std::vector<std::string>& paths) {
  std::map<std::string, int> seen;
  std::vector<CollectedFile> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(CollectedFile{p, seen[p]++});
  return out;
}

}  // namespace

FolderScan ScanFolder(const std::string& folder, bool recursive) {
  FolderScan scan;
  std::error_code ec;
  auto st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) {
    std::string why = ec ? ec.message() : "no such file or directory";
    TLOG("[INDEXER] Warning: Cannot access path {}: {}", folder, why);
    scan.root_error = fmt::format("cannot access folder {}: {}", folder, why);
    return scan;
  }
  if (!fs::is_directory(st)) {
    if (IsFileTypeSupported(folder)) {
      scan.files.push_back(folder);
    } else {
      ++scan.skipped;
    }
  } else {
    Walk(folder, recursive, scan);
  }
  if (scan.skipped > 0) TLOG("[INDEXER] Skipped {} unsupported files in folder {}", scan.skipped, folder);
  return scan;
}

CorpusIndexManager::CorpusIndexManager(std::shared_ptr<CorpusContainer> store, FactorySource factories,
                                       IndexerOptions options)
    : store_(std::move(store)), options_(options), factories_(std::move(factories)) {
  options_.batch_size = std::max(options_.batch_size, 1);
}

CorpusIndexManager::CorpusIndexManager(std::shared_ptr<CorpusContainer> store, std::shared_ptr<const Factory> factory,
                                       IndexerOptions options)
    : CorpusIndexManager(std::move(store), FactorySource([factory = std::move(factory)] { return factory; }),
                         options) {}

std::shared_ptr<const CorpusIndexManager::Factory> CorpusIndexManager::factory() const {
  return factories_ ? factories_() : nullptr;
}

bool CorpusIndexManager::Ready() const { return factory() != nullptr; }

std::mutex& CorpusIndexManager::StartLock(const std::string& corpus_id) {
  std::lock_guard lock(start_locks_mu_);
  auto& m = start_locks_[corpus_id];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

fs::path CorpusIndexManager::IndexPath(const std::string& corpus_id, const std::string& model_id) const {
  return store_->corpus_dir() / corpus_id / ("search_index_" + model_id);
}

Result<std::shared_ptr<search::Engine>> CorpusIndexManager::CorpusEngine(
    const std::string& corpus_id, std::shared_ptr<const search::Embedder> embedder, const std::string& model_id,
    bool for_indexing) const {
  // A model id read back from a record names a folder inside the corpus.
  if (auto ok = CheckPathComponent("embedding model id", model_id); !ok) {
    return Fail(Wrap(ok.error(), "failed to create index directory"));
  }
  fs::path path = IndexPath(corpus_id, model_id);
  if (auto ok = CreateDirectories(path, 0755); !ok) return Fail(Wrap(ok.error(), "failed to create index directory"));
  TLOG("[INDEXER] Creating corpus search engine at: {}", path.string());
  auto engine = for_indexing ? search::NewNorvekEngineForIndexing(path.string(), std::move(embedder))
                             : search::NewNorvekEngine(path.string(), std::move(embedder));
  if (!engine && engine.error().Is(ErrorKind::kUnavailable)) {
    return Fail(Error(kCorpusIndexInUse, ErrorKind::kUnavailable));
  }
  if (!engine) return Fail(Wrap(engine.error(), "failed to create norvek engine"));
  return std::shared_ptr<search::Engine>(*engine);
}

Result<CorpusIndexManager::OpenedEngine> CorpusIndexManager::OpenEngine(const std::string& corpus_id,
                                                                        const std::string& model_id,
                                                                        bool for_indexing,
                                                                        std::string_view engine_error) const {
  auto f = factory();
  if (!f) return Fail(kIndexManagerNotInitialized, ErrorKind::kUnavailable);
  std::optional<Model> model;
  for (const auto& m : f->ListAvailableModels()) {
    if (m.id == model_id) model = m;
  }
  if (!model) return Failf("embedding model not found: {}", model_id);
  auto embedder = f->CreateEmbedder(*model);
  if (!embedder) return Fail(Wrap(embedder.error(), "failed to create embedder"));
  auto engine = CorpusEngine(corpus_id, *embedder, model->id, for_indexing);
  if (!engine) return Fail(Wrap(engine.error(), engine_error));
  return OpenedEngine{*embedder, *engine};
}

int CorpusIndexManager::CountDocuments(const Corpus& corpus) const {
  TLOG("[INDEXER] Starting document count for corpus {}", corpus.id);
  int total = static_cast<int>(corpus.documents.files.size());
  TLOG("[INDEXER] Individual files: {}", total);
  for (const auto& folder : corpus.documents.folders) {
    TLOG("[INDEXER] Scanning folder: {} (recursive: {})", folder.path, Bool(folder.recursive));
    auto scan = ScanFolder(folder.path, folder.recursive);
    total += static_cast<int>(scan.files.size());
    TLOG("[INDEXER] Found {} files in folder {}", scan.files.size(), folder.path);
  }
  total += static_cast<int>(corpus.documents.urls.size());
  TLOG("[INDEXER] URLs: {}", corpus.documents.urls.size());
  TLOG("[INDEXER] Total document count: {}", total);
  return total;
}


bool CorpusIndexManager::IndexInUseElsewhere(const std::string& corpus_id, const IndexState& s) const {
  if (s.embedding_model.empty() || !IsSinglePathComponent(s.embedding_model)) return false;
  return norvek::FolderInUseElsewhere(IndexPath(corpus_id, s.embedding_model).string());
}

Result<std::optional<IndexState>> CorpusIndexManager::LoadHealed(const std::string& corpus_id) {
  auto state = store_->LoadIndexState(corpus_id);
  if (state || !state.error().Is(ErrorKind::kInvalidArgument)) return state;
  // A file that cannot be read is kept, and the corpus goes on from a state
  // that asks for an index; the index itself answers from what it holds.
  auto kept = store_->KeepDamagedIndexState(corpus_id);
  if (!kept) return Fail(kept.error());
  TLOG("[INDEXER] Warning: the index state of corpus {} could not be read ({}); kept as {}", corpus_id,
       state.error(), *kept);
  Timestamp now = Now();
  IndexState fresh;
  fresh.session_id = NewSessionID();
  fresh.status = kIndexFailed;
  if (auto corpus = store_->GetCorpus(corpus_id)) fresh.embedding_model = corpus->embedding_model;
  fresh.start_time = now;
  fresh.last_update_time = now;
  fresh.damaged_file = *kept;
  AppendIndexError(fresh, IndexError{"", fmt::format("The saved index state could not be read and is kept as {}", *kept), now});
  if (auto ok = store_->SaveIndexState(corpus_id, fresh); !ok) return Fail(Wrap(ok.error(), "failed to update index state"));
  return std::optional<IndexState>(std::move(fresh));
}

Result<std::optional<IndexState>> CorpusIndexManager::StateWithRestartRule(const std::string& corpus_id) {
  auto state = LoadHealed(corpus_id);
  if (!state || !*state) return state;
  IndexState& s = **state;
  if (s.status != kIndexRunning || active_.contains(corpus_id)) return state;
  // Another window's run, going on.
  if (IndexInUseElsewhere(corpus_id, s)) return state;
  // Left by a process that ended during its run: what it stored stays, and
  // the run waits to be resumed from there, as a paused one does.
  s.status = kIndexPaused;
  s.last_update_time = Now();
  s.current_file.clear();
  if (auto ok = store_->SaveIndexState(corpus_id, s); !ok) return Fail(Wrap(ok.error(), "failed to update index state"));
  return state;
}

Result<IndexState> CorpusIndexManager::StartIndexing(const std::string& corpus_id) {
  std::lock_guard start(StartLock(corpus_id));
  std::shared_ptr<Operation> stopping;
  {
    std::shared_lock lock(mu_);
    if (auto it = active_.find(corpus_id); it != active_.end()) {
      if (!it->second->ctx.Done() && !it->second->finishing) return it->second->state;
      stopping = it->second;
    }
  }
  // A paused run that has not yet reached its next check (or a run past its
  // end): a Resume right after Pause waits for it to end, rather than
  // answering "paused" and starting nothing.
  if (stopping) stopping->Wait();
  // Loading, the embedder, the index and the count of documents happen
  // without the manager's lock: other corpora's runs and polls go on.
  auto corpus = store_->GetCorpus(corpus_id);
  if (!corpus) return Fail(Wrap(corpus.error(), "failed to get corpus"));
  if (corpus->embedding_model.empty()) return Fail("embedding model not configured for corpus");
  auto opened = OpenEngine(corpus_id, corpus->embedding_model, true, "failed to create search engine");
  if (!opened) return Fail(opened.error());
  int count = CountDocuments(*corpus);

  auto op = std::make_shared<Operation>();
  op->corpus_id = corpus_id;
  op->engine = opened->engine;
  op->embedder = opened->embedder;

  StateCopy first;
  {
    std::unique_lock lock(mu_);
    auto stored = StateWithRestartRule(corpus_id);
    if (!stored) return Fail(stored.error());
    Timestamp now = Now();
    if (*stored) {
      op->state = std::move(**stored);
      op->state.status = kIndexRunning;
      op->state.damaged_file.clear();
      if (count != op->state.total_documents) {
        TLOG("[INDEXER] Total document count changed from {} to {}", op->state.total_documents, count);
        op->state.total_documents = count;
        // Fewer documents than were counted done: the answer shown at once
        // never reads "5 / 3"; the run then finds how far it really got.
        op->state.processed_count = std::min(op->state.processed_count, count);
        op->state.failed_count = std::min(op->state.failed_count, count - op->state.processed_count);
      }
    } else {
      op->state.session_id = NewSessionID();
      op->state.status = kIndexRunning;
      op->state.embedding_model = corpus->embedding_model;
      op->state.start_time = now;
      op->state.total_documents = count;
    }
    first = Touch(*op);
    auto [ctx, cancel] = WithCancel(Context::Background());
    op->ctx = ctx;
    op->cancel = cancel;
    active_[corpus_id] = op;
    TLOG("[INDEXER] Starting background indexing for corpus {} (session: {})", corpus_id, op->state.session_id);
    TLOG("[INDEXER] Initial state - Status: {}, Total: {}, Processed: {}, Failed: {}", op->state.status,
         op->state.total_documents, op->state.processed_count, op->state.failed_count);
  }
  (void)Write(*op, first);  // logged there; the run starts all the same
  std::thread([self = shared_from_this(), op, c = std::move(*corpus)]() mutable { self->Run(op, std::move(c)); })
      .detach();
  return first.state;
}

Status CorpusIndexManager::PauseIndexing(const std::string& corpus_id) {
  std::shared_ptr<Operation> op;
  StateCopy paused;
  {
    std::unique_lock lock(mu_);
    auto it = active_.find(corpus_id);
    if (it == active_.end()) {
      // The screens show another window's run as going on: its pause is there.
      auto stored = store_->LoadIndexState(corpus_id);
      if (stored && *stored && (*stored)->status == kIndexRunning && IndexInUseElsewhere(corpus_id, **stored)) {
        return Fail(Error(kCorpusIndexedElsewhere, ErrorKind::kUnavailable));
      }
      return Failf("no indexing operation is running for corpus {}", corpus_id);
    }
    op = it->second;
    op->cancel();
    op->state.status = kIndexPaused;
    paused = Touch(*op);
  }
  if (auto ok = Write(*op, paused); !ok) {
    TLOG("[INDEXER] WARNING: Failed to save paused state: {}", ok.error());
    return ok;
  }
  TLOG("[INDEXER] Successfully paused indexing for corpus {}", corpus_id);
  return Ok();
}

void CorpusIndexManager::AbandonRun(const std::string& corpus_id) {
  std::shared_ptr<Operation> op;
  {
    std::unique_lock lock(mu_);
    auto it = active_.find(corpus_id);
    if (it == active_.end()) return;
    op = it->second;
    active_.erase(it);
    op->cancel();
  }
  {
    // A write under way ends first; none follows.
    std::lock_guard save(op->save_mu);
    op->abandoned = true;
  }
  // The ending run takes the manager's lock; it must not be held here.
  op->Wait();
}

Status CorpusIndexManager::ClearCompletedIndex(const std::string& corpus_id) {
  std::lock_guard start(StartLock(corpus_id));
  AbandonRun(corpus_id);
  std::unique_lock lock(mu_);
  auto corpus = store_->GetCorpus(corpus_id);
  if (!corpus) return Fail(Wrap(corpus.error(), "failed to get corpus"));
  if (!corpus->embedding_model.empty() && IsSinglePathComponent(corpus->embedding_model)) {
    fs::path dir = IndexPath(corpus_id, corpus->embedding_model);
    std::error_code ec;
    if (fs::exists(dir, ec)) {
      // Another window's run or search would go on in a folder taken away.
      if (norvek::FolderInUseElsewhere(dir.string())) return Fail(Error(kCorpusIndexInUse, ErrorKind::kUnavailable));
      TLOG("[INDEXER] Removing search index directory: {}", dir.string());
      // Moved out of its place first, whole or not at all: a folder that
      // cannot go keeps the index and its state as they were, so the screens
      // never call cleared an index that still answers, or half of one.
      fs::path aside = dir;
      aside += fmt::format(".cleared-{}", Now().UnixNanos());
      fs::rename(dir, aside, ec);
      if (ec) {
        TLOG("[INDEXER] Warning: failed to remove search index directory: {}", ec.message());
        return Failf("failed to remove search index directory: {}", ec.message());
      }
      fs::remove_all(aside, ec);
      if (ec) TLOG("[INDEXER] Warning: failed to remove search index directory: {}", ec.message());
    }
  }
  return store_->ClearIndexState(corpus_id);
}

std::unique_lock<std::mutex> CorpusIndexManager::StopIndexing(const std::string& corpus_id) {
  std::unique_lock start(StartLock(corpus_id));
  AbandonRun(corpus_id);
  return start;
}

Result<std::optional<IndexState>> CorpusIndexManager::GetIndexState(const std::string& corpus_id) {
  {
    std::shared_lock lock(mu_);
    auto state = store_->LoadIndexState(corpus_id);
    if (!state) {
      if (!state.error().Is(ErrorKind::kInvalidArgument)) return state;
    } else if (!*state || (*state)->status != kIndexRunning || active_.contains(corpus_id) ||
               IndexInUseElsewhere(corpus_id, **state)) {
      return state;
    }
  }
  // A "running" state that no run owns would be polled for ever, and a
  // damaged one would lock the corpus out: both are mended as a start or
  // search would.
  std::unique_lock lock(mu_);
  return StateWithRestartRule(corpus_id);
}

void CorpusIndexManager::WaitForRun(const std::string& corpus_id) {
  std::shared_ptr<Operation> op;
  {
    std::shared_lock lock(mu_);
    auto it = active_.find(corpus_id);
    if (it == active_.end()) return;
    op = it->second;
  }
  op->Wait();
}

// ---- the state of a run ---------------------------------------------------------------

CorpusIndexManager::StateCopy CorpusIndexManager::Touch(Operation& op) {
  op.state.last_update_time = Now();
  return StateCopy{op.state, ++op.changes};
}

Status CorpusIndexManager::Write(Operation& op, const StateCopy& copy) {
  std::lock_guard save(op.save_mu);
  if (op.abandoned || copy.change <= op.written) return Ok();
  op.written = copy.change;
  auto ok = store_->SaveIndexState(op.corpus_id, copy.state);
  if (!ok) TLOG("Warning: failed to save index state: {}", ok.error());
  return ok;
}

template <class Change>
void CorpusIndexManager::Update(Operation& op, Change&& change) {
  StateCopy copy;
  {
    std::unique_lock lock(mu_);
    change(op.state);
    copy = Touch(op);
  }
  (void)Write(op, copy);  // logged there; the run goes on with the state in memory
}

template <class Change>
void CorpusIndexManager::UpdateOnEnds(Operation& op, Change&& change) {
  std::unique_lock lock(mu_);
  change(op.state);
  op.state.last_update_time = Now();
  ++op.changes;
  op.unsaved = true;
}

// ---- the run ----------------------------------------------------------------------------

namespace {

// The resume point: the file at `position` of the list, none past its end.
void SetNext(IndexState& s, const std::vector<CollectedFile>& files, int position) {
  const int n = static_cast<int>(files.size());
  if (position < n) {
    s.next_file = files[position].path;
    s.next_occurrence = files[position].occurrence;
  } else {
    s.next_file.clear();
    s.next_occurrence = 0;
  }
  s.files_done = position;
  s.next_chunk = 0;
  s.next_file_hash.clear();
  s.next_file_chunks = 0;
}

}  // namespace

CorpusIndexManager::Collected CorpusIndexManager::CollectFiles(const Corpus& corpus) const {
  std::vector<std::string> paths;
  Collected out;
  TLOG("[INDEXER] Collecting {} individual files", corpus.documents.files.size());
  paths = corpus.documents.files;
  TLOG("[INDEXER] Scanning {} folders", corpus.documents.folders.size());
  for (std::size_t i = 0; i < corpus.documents.folders.size(); ++i) {
    const auto& folder = corpus.documents.folders[i];
    TLOG("[INDEXER] Scanning folder {}/{}: {} (recursive: {})", i + 1, corpus.documents.folders.size(), folder.path,
         Bool(folder.recursive));
    auto scan = ScanFolder(folder.path, folder.recursive);
    if (!scan.root_error.empty()) out.scan_errors.push_back(IndexError{folder.path, scan.root_error, Now()});
    paths.insert(paths.end(), scan.files.begin(), scan.files.end());
    TLOG("[INDEXER] Added {} files from folder {} (total now: {})", scan.files.size(), folder.path, paths.size());
  }
  TLOG("[INDEXER] Total files collected: {}", paths.size());
  out.files = WithOccurrences(paths);
  return out;
}

int CorpusIndexManager::FindResumePoint(Operation& op, Collected& collected, const Corpus& corpus) {
  const auto& files = collected.files;
  const int n = static_cast<int>(files.size());
  int start = 0;
  Update(op, [&](IndexState& s) {
    if (n != s.total_documents) {
      TLOG("[INDEXER] Updating total document count from {} to {}", s.total_documents, n);
      s.total_documents = n + static_cast<int>(corpus.documents.urls.size());
    }
    // A folder that cannot be reached is the user's to know about.
    for (auto& e : collected.scan_errors) AppendIndexError(s, std::move(e));
    if (!s.next_file.empty()) {
      TLOG("[INDEXER] Resuming from file: {}", s.next_file);
      auto it = std::find_if(files.begin(), files.end(), [&](const CollectedFile& f) {
        return f.path == s.next_file && f.occurrence == s.next_occurrence;
      });
      if (it != files.end()) {
        start = static_cast<int>(it - files.begin());
        TLOG("[INDEXER] Found current file at index {}: {}", start, s.next_file);
      } else {
        TLOG("[INDEXER] Current file not found in file list: {}, starting from beginning", s.next_file);
        // Another list: what was counted no longer says how far it got.
        s.processed_count = 0;
        s.failed_count = 0;
      }
    } else {
      start = s.files_done;
    }
    s.processed_count = std::min(s.processed_count, s.total_documents);
    s.failed_count = std::min(s.failed_count, s.total_documents - s.processed_count);
    if (start <= n) {
      // The chunks stored of the file in progress stay its own.
      const int64_t chunk = s.next_chunk;
      const int64_t chunks = s.next_file_chunks;
      std::string hash = s.next_file_hash;
      const bool same = start < n && files[start].path == s.next_file;
      SetNext(s, files, start);
      if (same) {
        s.next_chunk = chunk;
        s.next_file_hash = std::move(hash);
        s.next_file_chunks = chunks;
      }
    }
  });
  if (start < n) {
    TLOG("[INDEXER] Indexing from file {} of {}", start + 1, n);
  } else if (start == n) {
    TLOG("[INDEXER] All files have been processed (start index {} == file count {})", start, n);
  } else {
    TLOG("[INDEXER] WARNING: Start index {} exceeds file count {}", start, n);
  }
  return start;
}

void CorpusIndexManager::CommitStored(Operation& op, FileStores& stores) {
  int64_t stored = 0, committed = 0;
  {
    std::lock_guard lock(op.store_mu);
    if (stores.sync_failed || stores.stored == stores.committed) return;
    stored = stores.stored;
    committed = stores.committed;
  }
  if (auto ok = op.Sync(); !ok) {
    TLOG("[INDEXER] Warning: failed to index chunk {}: {}", committed, ok.error().message());
    std::lock_guard lock(op.store_mu);
    stores.sync_failed = true;
    if (!stores.failed) {
      stores.failed = true;
      stores.failure = Failf("failed to index chunk {}: {}", committed, ok.error().message());
    }
    return;
  }
  {
    std::lock_guard lock(op.store_mu);
    stores.committed = stored;
  }
  UpdateOnEnds(op, [&](IndexState& s) {
    s.next_chunk = stored;
    s.next_file_hash = stores.file_hash;
    s.next_file_chunks = stores.chunks;
  });
}

Status CorpusIndexManager::EndStores(Operation& op, FileStores& stores) {
  std::unique_lock lock(op.store_mu);
  if (stores.failed) {
    // A store failed: the chunks stored before it stay.
    lock.unlock();
    CommitStored(op, stores);
    lock.lock();
    return stores.failure;
  }
  const int64_t committed = stores.committed;
  lock.unlock();
  auto ok = op.Sync();
  if (ok) return Ok();
  lock.lock();
  stores.sync_failed = stores.failed = true;
  stores.failure = Failf("failed to index chunk {}: {}", committed, ok.error().message());
  return stores.failure;
}

// The chunks of one file on their way: cut by the run, embedded by the
// run's embedding threads, stored on the store thread. What is left of it
// once the file is cut (its last batch, still embedding) is finished by the
// run after it has read and cut the start of the next file.
//
// Thread safety: belongs to the run's thread.
struct CorpusIndexManager::FileRun {
  FileRun(CorpusIndexManager& m, Operation& o, std::string file_hash, int64_t chunks, std::size_t batch)
      : manager(m), op(o), stores(std::make_shared<FileStores>()), store_size(batch) {
    stores->file_hash = std::move(file_hash);
    stores->chunks = chunks;
  }

  CorpusIndexManager& manager;
  Operation& op;
  const std::shared_ptr<FileStores> stores;
  // Embedded batches wait in `held` until there are enough for one segment
  // of the index (a commit, a pause or the file's end stores them sooner):
  // a segment per embedded batch makes that many files to create and sync.
  const std::size_t store_size;
  std::vector<search::Document> held, embedded;
  int64_t held_first = 0;
  // Whether a batch of this file is in the embedding threads' hands
  // (op.embedding_batch), and its first chunk.
  bool in_flight = false;
  int64_t in_flight_first = 0;
  std::chrono::steady_clock::time_point last_commit = std::chrono::steady_clock::now();

  // Stores run on the store thread, one after another, while the run
  // cuts and embeds; a store or sync that fails there stops the file's
  // stores after it, and is found here at the next store handed over or
  // at the file's end.
  Status StoreHeld() {
    if (held.empty()) return Ok();
    const std::size_t count = held.size();
    {
      std::unique_lock lock(op.store_mu);
      auto room = [&] { return op.stores_pending == 0 || op.chunks_pending + count <= kStoresAhead * store_size; };
      if (!room()) {
        // The stores ahead are written without waiting for more.
        lock.unlock();
        op.writes->Flush();
        lock.lock();
      }
      op.store_cv.wait(lock, room);
      if (stores->failed) return stores->failure;
      ++op.stores_pending;
      op.chunks_pending += count;
    }
    StoreQueue::Store store;
    store.docs = std::move(held);
    // After a store of the file that failed, the file stores nothing more.
    store.skip = [&op = op, stores = stores] {
      std::lock_guard lock(op.store_mu);
      return stores->failed;
    };
    store.done = [&op = op, stores = stores, first = held_first, count](const Status& ok, bool skipped) {
      {
        std::lock_guard lock(op.store_mu);
        if (!skipped && !ok) {
          stores->failed = true;
          stores->failure = Failf("failed to index chunk {}: {}", first, ok.error().message());
        } else if (!skipped) {
          stores->stored = first + static_cast<int64_t>(count);
        }
        --op.stores_pending;
        op.chunks_pending -= count;
      }
      op.store_cv.notify_all();
    };
    op.PostWrite(std::move(store));
    held.clear();
    return Ok();
  }

  void PostCommit() {
    // What the commit makes durable is written without waiting for more.
    op.writes->Flush();
    op.last_commit = op.PostEnd([&manager = manager, &op = op, stores = stores] { manager.CommitStored(op, *stores); });
  }

  Status Commit() {
    if (auto ok = StoreHeld(); !ok) return ok;
    last_commit = std::chrono::steady_clock::now();
    PostCommit();
    return Ok();
  }

  // A pause or a failure keeps what was stored before it. A store that
  // failed comes first in chunk order, so it is the failure named.
  Status Leave(Status why) {
    op.Drain();
    bool failed = false;
    {
      std::lock_guard lock(op.store_mu);
      failed = stores->failed;
      if (failed) why = stores->failure;
    }
    if (!failed) {
      if (auto ok = StoreHeld(); !ok) TLOG("[INDEXER] Warning: {}", ok.error());
    }
    PostCommit();
    return why;
  }

  // The batch in the worker's hands, once embedded, moves to `embedded`.
  Status TakeEmbedded() {
    in_flight = false;
    if (auto ok = op.embedding->Wait(); !ok) return ok;
    std::swap(op.embedding_batch, embedded);
    return Ok();
  }

  // A batch embedded in full is stored even when a pause came meanwhile:
  // the work is done, and what a pause keeps does not hang on a race.
  Status Store(int64_t first) {
    if (held.empty()) held_first = first;
    held.insert(held.end(), std::make_move_iterator(embedded.begin()), std::make_move_iterator(embedded.end()));
    embedded.clear();
    return held.size() >= store_size ? StoreHeld() : Ok();
  }

  // Never returns with a batch in the worker's hands.
  Status DropInFlight(Status why) {
    if (in_flight) {
      in_flight = false;
      (void)op.embedding->Wait();
    }
    return why;
  }

  Status Stop(Status why) { return Leave(DropInFlight(std::move(why))); }

  // The last batch taken and handed over to be stored; the file's end
  // (EndStores) tells whether the stores went well.
  Status Finish() {
    if (in_flight) {
      const int64_t first = in_flight_first;
      if (auto ok = TakeEmbedded(); !ok) return Stop(ok);
      if (auto ok = Store(first); !ok) return Stop(ok);
    }
    if (auto ok = StoreHeld(); !ok) return Stop(ok);
    return Ok();
  }
};

Status CorpusIndexManager::IndexFile(Operation& op, const CollectedFile& file, bool resumable,
                                     const std::function<bool()>& begin, const std::function<void()>& begun_,
                                     const Gather& gather, std::shared_ptr<FileRun>& tail) {
  const std::string& path = file.path;
  bool begun = false;
  // False when the run stops in the file before. `then_embed`: the file's
  // first batch goes to the embedding threads before `begun_` is called.
  auto begin_once = [&](bool then_embed = false) {
    if (begun) return true;
    begun = true;
    if (!begin()) return false;
    if (!then_embed) begun_();
    return true;
  };
  auto stopped = [&]() -> Status {
    if (auto err = op.ctx.Err(); !err) return err;
    return Fail("indexing stopped");
  };
  // Text is read as a stream, in one pass for its digest and its length,
  // and kept as read up to a bound (a large one is read again as it is cut);
  // other kinds are extracted whole, which may take long, so the file before
  // ends first.
  const DocumentType type = getDocumentType(path);
  if (type != "txt" && type != "md" && type != "html") {
    if (!begin_once()) return stopped();
  }
  auto extracted = op.processor.ExtractDocument(op.ctx, op.corpus_id, path, kKeptTextBytes);
  if (!extracted) {
    if (!begin_once()) return stopped();
    return Fail(Wrap(extracted.error(), "failed to process document"));
  }
  const ProcessedDocument& doc = extracted->document;
  TLOG("[INDEXER] Processing file {} resulted in {} chunks", path, extracted->chunk_count);

  ChunkCursor cursor(op.processor, *extracted);
  if (resumable) {
    if (!begin_once()) return stopped();
    // Chunks a run before this one stored of this very content are kept.
    op.Drain();
    std::shared_lock lock(mu_);
    if (op.state.next_chunk > 0 && op.state.next_file_hash == doc.file_hash) {
      TLOG("[INDEXER] Resuming file {} after chunk {}", path, op.state.next_chunk);
      cursor.Skip(op.state.next_chunk);
    }
  }
  const std::size_t batch_size = ChunkBatch(options_, *op.embedder);
  std::vector<search::Document> batch;
  // A small file's chunks, not a whole batch's room for each file.
  batch.reserve(std::min(batch_size, static_cast<std::size_t>(std::max<int64_t>(extracted->chunk_count, 1))));
  // Every chunk of the file carries the same metadata but its place; built
  // once, copied per chunk, and handed to the file's last chunk (a small
  // file's only one) as it is.
  auto make_file_metadata = [&] {
    // Put in place key by key: a list of pairs would make an array of each.
    Json m(Json::value_t::object);
    auto& entries = m.get_ref<Json::object_t&>();
    entries.reserve(6 + doc.metadata.size());
    entries.emplace("corpus_id", op.corpus_id);
    entries.emplace("file_path", path);
    entries.emplace("file_type", doc.file_type);
    entries.emplace("chunk_index", 0);
    entries.emplace("source", "corpus");
    entries.emplace("last_indexed", doc.last_indexed.unix_seconds);
    for (const auto& [key, value] : doc.metadata.items()) m[key] = value;
    return m;
  };
  Json file_metadata = make_file_metadata();
  bool metadata_given = false;
  const bool place_kept = !doc.metadata.contains("chunk_index");
  DocumentChunk& chunk = op.chunk;
  auto run = std::make_shared<FileRun>(*this, op, doc.file_hash, static_cast<int64_t>(extracted->chunk_count),
                                       static_cast<std::size_t>(std::max(options_.store_batch, 1)));
  auto fail = [&](Status why) -> Status {
    if (!begin_once()) return stopped();
    return run->Stop(std::move(why));
  };
  // While one batch is embedded the next is cut and the one before stored.
  for (bool more = true; more;) {
    batch.clear();
    while (batch.size() < batch_size && (more = cursor.Next(chunk))) {
      if (auto ok = op.ctx.Err(); !ok) return fail(ok);
      // A chunk past the count the file was read with gets its own copy.
      if (metadata_given) file_metadata = make_file_metadata();
      metadata_given = cursor.number() >= static_cast<int64_t>(extracted->chunk_count);
      Json metadata = metadata_given ? std::move(file_metadata) : file_metadata;
      if (place_kept) metadata["chunk_index"] = chunk.position;
      batch.push_back(search::Document{std::move(chunk.id), std::move(chunk.content), std::move(metadata), {}});
    }
    if (!more) {
      if (auto ok = cursor.status(); !ok) return fail(Fail(Wrap(ok.error(), "failed to process document")));
    }
    if (!more && !begun && gather) {
      switch (gather(batch, cursor.number() - static_cast<int64_t>(batch.size()), run)) {
        case Gathered::kTaken:
          return Ok();
        case Gathered::kStopped:
          return stopped();
        case Gathered::kNo:
          break;
      }
    }
    const bool have_embedded = run->in_flight;
    const int64_t embedded_first = run->in_flight_first;
    if (run->in_flight) {
      if (auto ok = run->TakeEmbedded(); !ok) return fail(ok);
    }
    if (!batch.empty()) {
      // The embedding threads are the file before's until its last batch is
      // in; they have this file's first while the run waits to post the end
      // of the file before.
      const bool first = !begun;
      if (!begin_once(true)) return stopped();
      std::swap(batch, op.embedding_batch);
      run->in_flight_first = cursor.number() - static_cast<int64_t>(op.embedding_batch.size());
      op.embedding->Start(op.embedding_batch, run->in_flight_first);
      run->in_flight = true;
      if (first) begun_();
    }
    // Stored as soon as embedded; the resume point follows at the next
    // commit.
    if (have_embedded) {
      if (auto ok = run->Store(embedded_first); !ok) return fail(ok);
    }
    if (more && std::chrono::steady_clock::now() - run->last_commit >= options_.commit_interval) {
      if (auto ok = run->Commit(); !ok) return fail(ok);
    }
  }
  if (!begin_once()) return stopped();
  tail = std::move(run);
  return Ok();
}

bool CorpusIndexManager::RunBatch(Operation& op, const std::vector<CollectedFile>& files, int first, int last,
                                  bool& resumable) {
  const int n = static_cast<int>(files.size());
  TLOG("[INDEXER] Processing batch {}-{} of {} files", first + 1, last, n);
  // Each file's end (its last sync and the state that counts it) runs after
  // the run has gone on to the next file; every change of the state is
  // posted behind it, so the state names the files in their order: a file
  // is counted only once durable, and the next one's progress only after.
  auto successes = std::make_shared<int>(0);
  bool stopped = false;
  // Kept by the ends the batch leaves to post (op.endings), which may be
  // posted in the next batch: it names nothing of this call's frame.
  auto post_end = [this, &op, &files, last, successes](int i, Status result, std::shared_ptr<FileStores> stores) {
    // Up to a batch of files' ends behind the run, or as many as the stores
    // ahead hold chunks, saved together when they queue up behind a slow
    // sync: small files then share a sync and a save. What a kill can leave
    // uncounted is those files, done again by the next run, and the screens
    // lag them at most. The file's own stores may still be under way.
    const auto ends_ahead = static_cast<std::size_t>(
        std::max(options_.batch_size, kStoresAhead * std::max(options_.store_batch, 1)));
    if (op.file_ends.size() >= ends_ahead) {
      // An end held is posted before it is waited for.
      if (op.holding_ends && op.file_ends.front() > op.ends->Posted()) {
        op.PostHeldEnds();
        op.HoldEnds();
      }
      // An end not yet run may wait for stores that wait for more.
      if (!op.ends->Ran(op.file_ends.front())) op.writes->Flush();
      op.ends->WaitFor(op.file_ends.front());
      op.file_ends.pop_front();
    }
    op.file_ends.push_back(op.PostEnd([this, &op, &files, i, last, stores = std::move(stores), successes,
                                        result = std::move(result)]() mutable {
      const std::string& path = files[i].path;
      // Durable before the file is counted done.
      if (result && stores) result = EndStores(op, *stores);
      if (!result) TLOG("[INDEXER] ERROR: Failed to index file {}: {}", path, result.error());
      // Counted at once, with the resume point past it, so that a run ended
      // at any moment neither loses nor repeats the count.
      if (result) ++*successes;
      UpdateOnEnds(op, [&](IndexState& s) {
        if (result) {
          ++s.processed_count;
        } else {
          AppendIndexError(s, IndexError{path, result.error().message(), Now()});
          ++s.failed_count;
        }
        SetNext(s, files, i + 1);
        // The next file of the batch is named in the same save.
        if (i + 1 < last && !op.ctx.Done()) s.current_file = files[i + 1].path;
      });
    }));
  };
  // The file before, cut but for its last batch: that one is taken in once
  // the next file has been read and its first batch cut, and the file's end
  // posted once that batch is embedding, so the embedding threads wait for
  // neither the read nor the end before. False when the run stops in it.
  // The same for the small files embedded together before. The last of a
  // batch is left so to the next batch (op.previous), which reads its first
  // files while the last group of this one is embedded; what it leaves to
  // post, in file order, waits in op.endings, this batch's end after it.
  auto post_ending = [&op] {
    auto ends = std::move(op.endings);
    op.endings.clear();
    op.HoldEnds();
    for (auto& end : ends) end();
    op.PostHeldEnds();
  };
  // A stop seen once the batch before is finished, before anything of this
  // one has begun, is one between batches, logged as the run's loop does.
  bool stopped_between = false;
  auto finish_previous = [&]() -> bool {
    if (!op.previous) return true;
    auto finish = std::move(op.previous);
    op.previous = nullptr;
    const bool from_before = op.previous_from_batch_before;
    op.previous_from_batch_before = false;
    if (!finish()) return false;
    if (!from_before || !op.ctx.Done()) return true;
    LogStopAt(op, first, n);
    stopped_between = true;
    return false;
  };
  auto post_begun = [&](int i) {
    post_ending();
    op.PostEnd([this, &op, &files, i, path = files[i].path] {
      // Saved with the end of the file before unless this is the batch's first.
      bool fresh = false;
      {
        std::shared_lock lock(mu_);
        fresh = op.state.current_file != path || op.state.next_file != path || op.state.files_done != i;
      }
      if (fresh) {
        UpdateOnEnds(op, [&](IndexState& s) {
          s.current_file = path;
          // Already there unless the run before ended inside this file.
          if (s.next_file != path || s.files_done != i) SetNext(s, files, i);
        });
      }
    });
  };

  // Small files cut whole, waiting to be embedded together (where a batch
  // is shared among threads, a chunk alone would be embedded by one), in
  // file order; each keeps its own chunks, stores and end.
  struct Member {
    int i = 0;
    std::shared_ptr<FileRun> run;
    std::size_t count = 0;
    int64_t first = 0;
  };
  std::vector<Member> gathered;
  std::vector<search::Document> gathered_docs;
  const std::size_t group_size = ChunkBatch(options_, *op.embedder);
  // Each member's chunks stored as embedded, until one whose embedding a
  // pause stopped: it and those after it are neither stored nor counted.
  // The members embedded go to the store thread as one store (a fresh
  // file has no store before it that could have failed), each keeping its
  // own count of chunks stored and its own failure.
  auto finish_group = [&op, &files, post_end](std::vector<Member>& members) -> bool {
    std::vector<Status> results = op.embedding->WaitParts();
    struct Stored {
      std::shared_ptr<FileStores> stores;
      int64_t first = 0;
      std::size_t count = 0;
    };
    std::vector<Stored> stored;
    StoreQueue::Store store;
    auto hand_over = [&] {
      if (stored.empty()) return;
      const std::size_t count = store.docs.size();
      {
        std::unique_lock lock(op.store_mu);
        const std::size_t room = kStoresAhead * static_cast<std::size_t>(std::max(op.store_size, 1));
        auto fits = [&] { return op.stores_pending == 0 || op.chunks_pending + count <= room; };
        if (!fits()) {
          // The stores ahead are written without waiting for more.
          lock.unlock();
          op.writes->Flush();
          lock.lock();
        }
        op.store_cv.wait(lock, fits);
        ++op.stores_pending;
        op.chunks_pending += count;
      }
      store.done = [&op, stored = std::move(stored), count](const Status& ok, bool) {
        {
          std::lock_guard lock(op.store_mu);
          for (const Stored& s : stored) {
            if (!ok) {
              s.stores->failed = true;
              s.stores->failure = Failf("failed to index chunk {}: {}", s.first, ok.error().message());
            } else {
              s.stores->stored = s.first + static_cast<int64_t>(s.count);
            }
          }
          --op.stores_pending;
          op.chunks_pending -= count;
        }
        op.store_cv.notify_all();
      };
      op.PostWrite(std::move(store));
    };
    store.docs.reserve(op.embedding_batch.size());
    auto at = op.embedding_batch.begin();
    for (std::size_t k = 0; k < members.size(); ++k) {
      Member& m = members[k];
      const auto end = at + static_cast<std::ptrdiff_t>(m.count);
      Status finished = std::move(results[k]);
      if (finished) {
        std::move(at, end, std::back_inserter(store.docs));
        stored.push_back(Stored{m.run->stores, m.first, m.count});
      }
      at = end;
      if (!finished && op.ctx.Done()) {
        TLOG("[INDEXER] File processing cancelled due to pause: {}", files[m.i].path);
        hand_over();
        op.embedding_batch.clear();
        return false;
      }
      op.endings.push_back([post_end, i = m.i, run = m.run, finished = std::move(finished)]() mutable {
        post_end(i, std::move(finished), run->stores);
      });
    }
    hand_over();
    op.embedding_batch.clear();
    return true;
  };
  // The gathered files go to the embedding threads, the one before finished.
  auto start_group = [&]() -> bool {
    if (op.ctx.Done()) {
      gathered.clear();
      gathered_docs.clear();
      return false;
    }
    std::vector<BatchEmbedder::Part> parts;
    std::size_t end = 0;
    for (const auto& m : gathered) {
      end += m.count;
      parts.push_back(BatchEmbedder::Part{end, m.first});
    }
    std::swap(gathered_docs, op.embedding_batch);
    gathered_docs.clear();
    op.embedding->Start(op.embedding_batch, std::move(parts));
    auto members = std::make_shared<std::vector<Member>>(std::move(gathered));
    gathered.clear();
    post_begun(members->front().i);
    op.previous = [finish_group, members]() -> bool { return finish_group(*members); };
    return true;
  };
  // What IndexFile is handed for the file at `current`, made once a batch.
  int current = first;
  const std::function<bool()> begin = [&]() -> bool {
    if (!finish_previous()) return false;
    if (gathered.empty()) return true;
    return start_group() && finish_previous();
  };
  const std::function<void()> begun = [&] { post_begun(current); };
  Gather gather;
  if (op.embedding->Shares()) {
    gather = [&](std::vector<search::Document>& chunks, int64_t first_chunk,
                 const std::shared_ptr<FileRun>& run) -> Gathered {
      if (chunks.size() > group_size) return Gathered::kNo;
      if (gathered_docs.size() + chunks.size() > group_size) {
        // The group goes out while the next one is gathered.
        if (!finish_previous() || !start_group()) return Gathered::kStopped;
      }
      gathered.push_back(Member{current, run, chunks.size(), first_chunk});
      std::move(chunks.begin(), chunks.end(), std::back_inserter(gathered_docs));
      chunks.clear();
      return Gathered::kTaken;
    };
  }
  for (int i = first; i < last; ++i) {
    if (op.ctx.Done()) {
      stopped = true;
      break;
    }
    current = i;
    const std::string& path = files[i].path;
    std::shared_ptr<FileRun> tail;
    Status result = IndexFile(op, files[i], resumable, begin, begun, gather, tail);
    // Only the run's first file can be one a run before ended inside.
    resumable = false;
    if (!result && op.ctx.Done()) {
      if (!stopped_between) TLOG("[INDEXER] File processing cancelled due to pause: {}", path);
      stopped = true;
      break;
    }
    if (!result) {
      post_end(i, std::move(result), nullptr);
      continue;
    }
    if (!tail) continue;  // gathered
    op.previous = [&op, post_end, i, path, tail]() -> bool {
      Status finished = tail->Finish();
      if (!finished && op.ctx.Done()) {
        TLOG("[INDEXER] File processing cancelled due to pause: {}", path);
        return false;
      }
      op.endings.push_back([post_end, i, tail, finished = std::move(finished)]() mutable {
        post_end(i, std::move(finished), tail->stores);
      });
      return true;
    };
  }
  // The files gathered go out, and the batch's last file or group is left
  // to finish in the next batch while it reads; files gathered when the run
  // stops were not begun: they are done again.
  if (!stopped && !gathered.empty() && (!finish_previous() || !start_group())) stopped = true;
  gathered.clear();
  auto batch_end = [this, &op, successes] {
    op.PostEnd([this, &op, successes] {
      UpdateOnEnds(op, [&](IndexState& s) {
        s.current_file.clear();
        TLOG("[INDEXER] Batch complete. Success: {}, Total processed: {}/{}", *successes, s.processed_count,
             s.total_documents);
      });
    });
  };
  if (!stopped && op.previous) {
    op.previous = [&op, finish = std::move(op.previous), batch_end]() -> bool {
      const bool finished = finish();
      op.endings.push_back(batch_end);
      return finished;
    };
    op.previous_from_batch_before = true;
    return true;
  }
  if (!finish_previous()) stopped = true;
  post_ending();
  // A stop between batches ends none.
  if (!stopped_between) batch_end();
  return !stopped;
}

void CorpusIndexManager::LogStopAt(Operation& op, int first, int n) {
  std::shared_lock lock(mu_);
  if (op.state.status == kIndexPaused) {
    TLOG("[INDEXER] Indexing paused for corpus {} at file {}/{}", op.corpus_id, first + 1, n);
  } else {
    TLOG("[INDEXER] Indexing cancelled for corpus {} at file {}/{}", op.corpus_id, first + 1, n);
  }
}

// What the last batch left: its last file or group finished (a pause
// stops what it stops there) and every end posted.
void CorpusIndexManager::FinishBatches(Operation& op) {
  op.previous_from_batch_before = false;
  if (op.previous) {
    auto finish = std::move(op.previous);
    op.previous = nullptr;
    (void)finish();
  }
  auto ends = std::move(op.endings);
  op.endings.clear();
  op.HoldEnds();
  for (auto& end : ends) end();
  op.PostHeldEnds();
}

void CorpusIndexManager::ProcessURLs(Operation& op, const Corpus& corpus) {
  if (op.ctx.Done()) {
    TLOG("[INDEXER] Context cancelled, stopping before URL processing");
    return;
  }
  TLOG("[INDEXER] File indexing complete. Moving to URL processing...");
  if (!corpus.documents.urls.empty()) {
    TLOG("[INDEXER] Processing {} URLs", corpus.documents.urls.size());
    for (const auto& u : corpus.documents.urls) {
      if (op.ctx.Done()) {
        std::shared_lock lock(mu_);
        if (op.state.status == kIndexPaused) {
          TLOG("[INDEXER] URL processing paused for corpus {}", op.corpus_id);
        } else {
          TLOG("[INDEXER] URL processing cancelled for corpus {}", op.corpus_id);
        }
        break;
      }
      TLOG("URL indexing not yet implemented: {}", u.url);
    }
  }
  if (op.ctx.Done()) {
    TLOG("[INDEXER] Context cancelled during URL processing");
    return;
  }
  std::shared_lock lock(mu_);
  TLOG("[INDEXER] Indexing completed for corpus {}. Processed {}/{} documents with {} failures", op.corpus_id,
       op.state.processed_count, op.state.total_documents, op.state.failed_count);
}

void CorpusIndexManager::FinishRun(const std::shared_ptr<Operation>& op_ptr) {
  Operation& op = *op_ptr;
  const std::string& id = op.corpus_id;
  // The index folder is open for adding only until here: closed before the
  // run reports its end, so a search that sees the end can open it.
  // Each queue's tasks may wait for the other's: both are idle first.
  op.Drain();
  op.writes.reset();
  op.ends.reset();
  op.engine.reset();
  op.embedding.reset();
  // The last state is written before the run leaves the table: a poll in
  // between must not take the "running" file for one an ended process left.
  std::optional<StateCopy> last;
  {
    std::unique_lock lock(mu_);
    op.finishing = true;
    if (op.state.status == kIndexRunning) {
      TLOG("[INDEXER] Marking indexing as completed for corpus {}", id);
      op.state.status = kIndexCompleted;
      op.state.current_file.clear();
      last = Touch(op);
    } else {
      TLOG("[INDEXER] Not marking as completed - current status: {}", op.state.status);
    }
  }
  if (last) (void)Write(op, *last);  // logged there
  {
    std::unique_lock lock(mu_);
    if (auto it = active_.find(id); it != active_.end() && it->second == op_ptr) active_.erase(it);
    TLOG("[INDEXER] Removed operation for corpus {} from active indexing", id);
  }
  op.Finish();
}

void CorpusIndexManager::Run(std::shared_ptr<Operation> op_ptr, Corpus corpus) {
  Operation& op = *op_ptr;
  int estimate;
  {
    std::shared_lock lock(mu_);
    estimate = op.state.total_documents;
  }
  TLOG("[INDEXER] Starting corpus indexing for {} with initial estimate of {} documents", op.corpus_id, estimate);
  TLOG("[INDEXER] Collecting files for corpus {}", op.corpus_id);
  Collected collected = CollectFiles(corpus);
  const auto& files = collected.files;
  const int n = static_cast<int>(files.size());
  TLOG("[INDEXER] Collected {} actual files (vs estimate of {})", n, estimate);

  op.embedding = std::make_unique<BatchEmbedder>(op.ctx, op.embedder, EmbeddingHelpers(options_.embedding_helpers));
  op.ends = std::make_unique<InOrder>();
  op.writes = std::make_unique<StoreQueue>(
      [&op](std::vector<search::Document>&& docs) {
        return op.engine->BatchIndexTaking(Context::Background(), std::move(docs));
      },
      [&op](std::uint64_t after) { op.ends->WaitFor(after); },
      static_cast<std::size_t>(std::max(options_.store_batch, 1)),
      std::min(options_.commit_interval, kStoreLinger));
  op.store_size = std::max(options_.store_batch, 1);
  op.save_interval = options_.commit_interval;
  op.save = [this, &op] {
    StateCopy copy;
    {
      std::shared_lock lock(mu_);
      copy = StateCopy{op.state, op.changes};
    }
    (void)Write(op, copy);  // logged there
  };
  const int start = FindResumePoint(op, collected, corpus);
  bool stopped = false;
  bool resumable = true;
  for (int first = start; first < n && !stopped; first += options_.batch_size) {
    if (op.ctx.Done()) {
      LogStopAt(op, first, n);
      stopped = true;
      break;
    }
    stopped = !RunBatch(op, files, first, std::min(first + options_.batch_size, n), resumable);
    std::this_thread::sleep_for(options_.batch_pause);
  }
  FinishBatches(op);
  op.Drain();
  if (!stopped) ProcessURLs(op, corpus);
  FinishRun(op_ptr);
}

Result<std::vector<search::SearchResult>> CorpusIndexManager::SearchInCorpus(const Context& ctx,
                                                                             const std::string& corpus_id,
                                                                             const std::string& query, int limit) {
  auto corpus = store_->GetCorpus(corpus_id);
  if (!corpus) return Fail(Wrap(corpus.error(), "failed to get corpus"));
  if (corpus->embedding_model.empty()) return Fail("corpus has no embedding model configured");
  {
    std::unique_lock lock(mu_);
    auto state = StateWithRestartRule(corpus_id);
    if (!state) return Fail(state.error());
    // After a damaged state the index answers from what it holds.
    const bool usable = *state && ((*state)->status == kIndexCompleted ||
                                   (!(*state)->damaged_file.empty() && !active_.contains(corpus_id)));
    if (!usable) return Fail("corpus is not indexed or indexing is not complete");
  }
  auto opened = OpenEngine(corpus_id, corpus->embedding_model, false, "failed to get corpus search engine");
  if (!opened) {
    // A run that began after the state was read holds the index for adding.
    if (opened.error().message().find(norvek::kOpenForAddingOnly) != std::string::npos) {
      return Fail("corpus is not indexed or indexing is not complete");
    }
    return Fail(opened.error());
  }
  search::SearchOptions options;
  options.limit = limit;
  auto results = opened->engine->Search(ctx, query, options);
  (void)opened->engine->Close();  // every change is on disk already; Close never fails
  if (!results) return Fail(Wrap(results.error(), "search failed"));
  return results;
}

}  // namespace tolvar::corpus
