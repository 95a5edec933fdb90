// The process-wide pool for CPU work (scoring, filtering), one thread per
// logical processor. Blocking I/O does not belong here.
#pragma once

#include <cstddef>
#include <functional>

namespace tolvar {

// Logical processors available to the process (at least 1).
std::size_t CpuCount();

// Runs fn(0) .. fn(n-1) spread over the pool and the calling thread, and
// returns when every call has ended. The caller takes part, so this never
// waits on a pool that is busy (or on itself, when called from a pool task).
// `max_threads` caps how many threads work on it at once (0: all).
void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t max_threads = 0);

}  // namespace tolvar
