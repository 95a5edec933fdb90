// Wakes held back while one thread emits a run of records: an emitter whose
// carrier runs on another thread (the page's) would wake that thread for the
// first record of every hand-over, and a fast carrier drains so often that a
// stream of small records costs a wake every few records. While a hold is
// open on the emitting thread such an emitter leaves its wake here, and the
// wake is given once, when the hold ends.
//
// Keep a hold only around work that is quick (taking the records of what has
// arrived off a buffer); end it, or Flush it, before anything that may wait
// (a tool call, the next read from a socket), so that what was emitted
// before reaches the page meanwhile. An emitter waits for the wakes it left
// here before it goes: end the hold first.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace tolvar {

class WakeHold {
 public:
  WakeHold() { ++Open(); }
  // Gives the wakes held on this thread when this is the outermost hold.
  ~WakeHold() {
    if (--Open() == 0) Give();
  }
  WakeHold(const WakeHold&) = delete;
  WakeHold& operator=(const WakeHold&) = delete;

  // For emitters: true when a hold is open on this thread.
  static bool Active() { return Open() > 0; }
  // For emitters: `wake` is called when the outermost hold of this thread
  // ends (from this thread, outside any lock of the emitter's).
  static void Defer(std::function<void()> wake) { Held().push_back(std::move(wake)); }
  // For readers about to wait for more input: gives the wakes held on this
  // thread now, so that what came so far is not held while it waits; the
  // hold stays open for what comes next.
  static void Flush() {
    if (!Held().empty()) Give();
  }

 private:
  static int& Open() {
    thread_local int open = 0;
    return open;
  }
  static std::vector<std::function<void()>>& Held() {
    thread_local std::vector<std::function<void()>> held;
    return held;
  }
  static void Give() {
    // A wake may emit again (nothing holds now): take the list first.
    std::vector<std::function<void()>> wakes;
    wakes.swap(Held());
    for (auto& w : wakes) w();
    wakes.clear();
    // The list keeps its room for the next run.
    if (Held().empty()) Held().swap(wakes);
  }
};

}  // namespace tolvar
