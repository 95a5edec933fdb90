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
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Rooms whose pages are known to be present up to some point: a room kept
// from turn to turn is written again each turn, and asking the kernel again
// for pages it has costs a walk of them all (under a hypervisor about a
// fifth of what first committing them costs, more than writing them). Only
// a hint: a wrong entry costs faults or a needless call, never a byte.
// Every function may be called from any thread.
class PresentRooms {
 public:
  // The pages of [room, room + bytes) are present (written, or committed).
  static void Note(const char* room, std::size_t bytes) {
    if (room == nullptr) return;
    std::lock_guard lock(Mu());
    Table& t = Entries();
    for (Entry& e : t.entries) {
      if (e.room == room) {
        e.bytes = std::max(e.bytes, bytes);
        return;
      }
    }
    t.entries[t.next] = {room, bytes};
    t.next = (t.next + 1) % kEntries;
  }
  // How far from `room` its pages are known present; 0 when not known.
  static std::size_t Of(const char* room) {
    std::lock_guard lock(Mu());
    for (const Entry& e : Entries().entries) {
      if (e.room == room) return e.bytes;
    }
    return 0;
  }
  // The room goes back to the allocator: what comes at its place is new.
  static void Forget(const char* room) {
    std::lock_guard lock(Mu());
    for (Entry& e : Entries().entries) {
      if (e.room == room) e = {};
    }
  }

 private:
  struct Entry {
    const char* room = nullptr;
    std::size_t bytes = 0;
  };
  // A few rooms are kept at a time; an entry past them only ages out.
  static constexpr std::size_t kEntries = 8;
  struct Table {
    Entry entries[kEntries];
    std::size_t next = 0;
  };
  // Never destroyed: a thread may still give room back at exit.
  static std::mutex& Mu() {
    static auto* mu = new std::mutex();
    return *mu;
  }
  static Table& Entries() {
    static auto* table = new Table();
    return *table;
  }
};

// GrowAhead's work when `s` must grow or crosses into a new run: out of
// line (a template, so the header may define it).
template <class = void>
[[gnu::noinline]] void GrowAheadSlow(std::string& s, std::size_t extra) {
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
    PresentRooms::Forget(bigger.data());
    CommitPages(bigger.data(), std::min(bigger.capacity(), want + kGrowAheadRun));
    bigger.append(s);
    s.swap(bigger);
    PresentRooms::Forget(bigger.data());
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
  const std::uintptr_t run_end = std::min<std::uintptr_t>(run_start + kGrowAheadRun, room_end);
  // A kept room written as far before needs nothing.
  if (const std::size_t present = PresentRooms::Of(s.data()); present != 0) {
    if (run_end <= at + present) return;
    PresentRooms::Note(s.data(), run_end - at);
  }
  CommitPages(reinterpret_cast<const char*>(run_start), run_end - run_start);
}

// Makes room in `s` for `extra` more bytes, as appending would (at least
// doubling), with the room about to be written committed in runs. Nearly
// every call (a record of a stream) finds the room there: that is told
// inline, in a few instructions.
inline void GrowAhead(std::string& s, std::size_t extra) {
  const std::size_t want = s.size() + extra;
  if (want <= s.capacity()) [[likely]] {
    if (s.capacity() < kGrowAheadFrom) return;
    const auto at = reinterpret_cast<std::uintptr_t>(s.data());
    if ((at + s.size()) / kGrowAheadRun == (at + want) / kGrowAheadRun) return;
  }
  GrowAheadSlow(s, extra);
}

// Appends `piece` to `s` through GrowAhead; a short piece (a stream
// record's text) is copied in a few loads and stores rather than a call.
inline void AppendAhead(std::string& s, std::string_view piece) {
  GrowAhead(s, piece.size());
  const std::size_t n = piece.size();
  if (n > 32) {
    s.append(piece);
    return;
  }
  const std::size_t at = s.size();
  s.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
    char* to = p + at;
    const char* from = piece.data();
    // Two copies that overlap cover the piece without reading past it.
    auto copy2 = [&](auto word) {
      decltype(word) head, tail;
      std::memcpy(&head, from, sizeof head);
      std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
      std::memcpy(to, &head, sizeof head);
      std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
    };
    struct Sixteen {
      std::uint64_t a, b;
    };
    if (n >= 16) {
      copy2(Sixteen{});
    } else if (n >= 8) {
      copy2(std::uint64_t{});
    } else if (n >= 4) {
      copy2(std::uint32_t{});
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
    return at + n;
  });
}

// Room for the texts that grow to an answer's size on every turn (the
// answer as it streams in), kept from one turn to the next: grown afresh
// each time, such a text is copied at every doubling into new memory, which
// costs more to touch than the text costs to write.
class KeptRoom {
 public:
  // The largest room kept, or none.
  static std::string Take() {
    std::lock_guard lock(Mu());
    std::vector<std::string>& kept = Kept();
    if (kept.empty()) return {};
    std::string room = std::move(kept.back());
    kept.pop_back();
    return room;
  }
  // Keeps `room` (its text goes) unless it is small, past kMaxRoom, or
  // enough is kept.
  static void Give(std::string room) {
    if (room.capacity() < kGrowAheadFrom || room.capacity() > kMaxRoom) {
      PresentRooms::Forget(room.data());
      return;
    }
    // What its text was written over is there for the next.
    PresentRooms::Note(room.data(), room.size());
    room.clear();
    std::lock_guard lock(Mu());
    std::vector<std::string>& kept = Kept();
    if (kept.size() >= kMaxKept) {
      if (kept.front().capacity() >= room.capacity()) {
        PresentRooms::Forget(room.data());
        return;
      }
      PresentRooms::Forget(kept.front().data());
      kept.erase(kept.begin());
    }
    // Smaller first, so that Take gives the largest.
    auto at = kept.begin();
    while (at != kept.end() && at->capacity() < room.capacity()) ++at;
    kept.insert(at, std::move(room));
  }
  // The text of `s` in room of its own size; the room of `s` is kept and
  // `s` left empty.
  static std::string CopyOut(std::string& s) {
    std::string text;
    if (s.capacity() < kGrowAheadFrom) {
      text = std::move(s);
      s = {};
      return text;
    }
    text.reserve(s.size());
    CommitPages(text.data(), s.size());
    text.assign(s);
    Give(std::exchange(s, {}));
    return text;
  }

 private:
  // A turn's two texts (what the client read, what the turn keeps).
  static constexpr std::size_t kMaxKept = 2;
  static constexpr std::size_t kMaxRoom = 8 << 20;
  // Never destroyed: a thread may still give room back at exit.
  static std::mutex& Mu() {
    static auto* mu = new std::mutex();
    return *mu;
  }
  static std::vector<std::string>& Kept() {
    static auto* kept = new std::vector<std::string>();
    return *kept;
  }
};

}  // namespace tolvar
