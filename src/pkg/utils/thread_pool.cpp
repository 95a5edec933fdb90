#include "pkg/utils/thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvar {
namespace {

class Pool {
 public:
  explicit Pool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { Run(); });
    }
  }

  void Submit(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::jthread> threads_;
};

// Created once, never destroyed: no pool thread outlives its pool at exit.
Pool& SharedPool() {
  static Pool* pool = new Pool(CpuCount() > 1 ? CpuCount() - 1 : 1);
  return *pool;
}

// Shared with the helpers, which may start after the caller has returned.
struct Batch {
  std::size_t n = 0;
  const std::function<void(std::size_t)>* fn = nullptr;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t finished = 0;

  // Takes indexes until none are left.
  void Work() {
    std::size_t done = 0;
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      (*fn)(i);
      ++done;
    }
    if (done == 0) return;
    std::lock_guard lock(mu);
    finished += done;
    if (finished == n) cv.notify_all();
  }
};

}  // namespace

std::size_t CpuCount() {
  static const std::size_t count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      int c = CPU_COUNT(&set);
      if (c > 0) return static_cast<std::size_t>(c);
    }
    unsigned hc = std::thread::hardware_concurrency();
    return static_cast<std::size_t>(hc > 0 ? hc : 1);
  }();
  return count;
}

void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t max_threads) {
  if (n == 0) return;
  std::size_t threads = std::min(n, max_threads == 0 ? CpuCount() : std::min(max_threads, CpuCount()));
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->n = n;
  batch->fn = &fn;
  // A helper that starts after every index is taken touches only `next`, so
  // `fn` may be gone by then.
  for (std::size_t t = 1; t < threads; ++t) {
    SharedPool().Submit([batch] { batch->Work(); });
  }
  batch->Work();
  std::unique_lock lock(batch->mu);
  batch->cv.wait(lock, [&] { return batch->finished == batch->n; });
}

}  // namespace tolvar
