#include "pkg/utils/thread_pool.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

namespace tolvar {
namespace {

TEST(ParallelForTest, RunsEveryIndexOnceAndNestedCallsFinish) {
  for (std::size_t n : {0u, 1u, 7u, 1000u}) {
    std::vector<std::atomic<int>> hits(n);
    std::atomic<int> inner{0};
    ParallelFor(n, [&](std::size_t i) {
      hits[i].fetch_add(1);
      // A pool task that fans out again must not wait on a pool it fills.
      ParallelFor(3, [&](std::size_t) { inner.fetch_add(1); });
    });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
    EXPECT_EQ(inner.load(), static_cast<int>(3 * n));
  }
}

TEST(ParallelForTest, MaxThreadsOneRunsInOrderOnTheCaller) {
  std::vector<std::size_t> order;
  ParallelFor(5, [&](std::size_t i) { order.push_back(i); }, 1);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace tolvar
