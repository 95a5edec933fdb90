// Room for long texts written piece by piece (a streamed answer, a batch of
// records): every page of new room costs a fault of its own on first write,
// and under a hypervisor one fault costs more than copying several pages.
// Once a text is large its room is committed ahead of the writes, a run of
// pages per call, so a megabyte of answer takes a few calls instead of
// hundreds of faults. Small texts are left alone.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvar {

inline constexpr std::size_t kGrowAheadFrom = 256 << 10;
inline constexpr std::size_t kGrowAheadRun = 128 << 10;

// Makes the pages of [p, p + n) present and writable, as the first write
// would; contents stay as they are. A kernel without the call leaves them
// to fault as usual.
inline void CommitPages(const char* p, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  if (n == 0) return;
  constexpr std::uintptr_t kPage = 4096;
  const auto from = reinterpret_cast<std::uintptr_t>(p) & ~(kPage - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(p) + n + kPage - 1) & ~(kPage - 1);
  // Pages shared with a neighbouring allocation are only made present.
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

// Makes room in `s` for `extra` more bytes, as appending would (at least
// doubling), with the room about to be written committed in runs.
inline void GrowAhead(std::string& s, std::size_t extra) {
  const std::size_t size = s.size();
  const std::size_t want = size + extra;
  if (want > s.capacity()) {
    const std::size_t room = std::max(want, 2 * s.capacity());
    if (room < kGrowAheadFrom) {
      s.reserve(room);
      return;
    }
    // The new room is committed before the old text is copied into it.
    std::string bigger;
    bigger.reserve(room);
    CommitPages(bigger.data(), std::min(bigger.capacity(), want + kGrowAheadRun));
    bigger.append(s);
    s.swap(bigger);
    return;
  }
  if (s.capacity() < kGrowAheadFrom) return;
  // Crossing into a new run: that run is committed whole.
  const auto at = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t next_run = (at + want) / kGrowAheadRun;
  if ((at + size) / kGrowAheadRun == next_run) return;
  const std::uintptr_t run_start = next_run * kGrowAheadRun;
  const std::uintptr_t room_end = at + s.capacity();
  if (run_start >= room_end) return;
  CommitPages(reinterpret_cast<const char*>(run_start), std::min<std::uintptr_t>(kGrowAheadRun, room_end - run_start));
}

// Appends `piece` to `s` through GrowAhead.
inline void AppendAhead(std::string& s, std::string_view piece) {
  GrowAhead(s, piece.size());
  s.append(piece);
}

}  // namespace tolvar
