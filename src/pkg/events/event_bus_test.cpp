/*
 * Exercises the event bus through its public calls: buffer size, order, overflow, filters,
 * unsubscribing, failing handlers and shutdown. Handlers run apart from the test's thread, so they
 * report into a Recorder, and the test blocks on that Recorder until the expected entries arrive.
 * A Gate holds a handler in place when a test needs the bus to be busy at a known point. Drain
 * publishes one last marker and so turns "everything before this is done" into something a test
 * can wait for.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/events/event_bus.h"

namespace tolvar::events {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr auto kLimit = 120s;  // only ever reached when something is broken

Event Named(std::string name) { return Event{.name = std::move(name), .source = "test"}; }

// Thread-safe list of what a subscriber saw, in order.
class Recorder {
 public:
  // The handler keeps a bare pointer to this Recorder, so the Recorder must outlive the bus it is
  // subscribed to.
  EventHandler Handler() {
    return [this](const Event& e) {
      Add(e.name);
      return Ok();
    };
  }
  void Add(const std::string& s) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    // Two threads can wait here on different conditions: in the overlap test a handler sits in
    // WaitFor while the test sits in WaitForCount. Waking just one could pick the one whose
    // condition still fails.
    cv_.notify_all();
  }
  bool WaitFor(const std::string& s, std::chrono::milliseconds limit = kLimit) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first sleep, so a name recorded earlier returns true at
    // once; false means the limit ran out.
    return cv_.wait_for(lock, limit, [&] { return std::ranges::count(seen_, s) > 0; });
  }
  bool WaitForCount(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    // A copy made under the lock, so the test can walk it while handlers keep adding.
    return seen_;
  }
  bool Has(const std::string& s) {
    auto seen = Seen();
    return std::ranges::count(seen, s) > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// A door a handler waits at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Pass() {
    std::unique_lock lock(mu_);
    // The gate stays open once opened, so it does not matter whether Open or Pass comes first.
    return cv_.wait_for(lock, kLimit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Each test makes its bus after everything its handlers use, so that the bus
// (and any delivery still under way) is gone first.

// Publishes a marker and waits until `sync` has handled it: every event
// published before it has then been fully distributed (other handlers of the
// marker itself may still run).
void Drain(EventBus& bus, Recorder& sync, const std::string& marker) {
  bus.Publish(Named(marker));
  // A fatal assertion returns from this function alone; after a failed wait the calling test goes
  // on with its own checks.
  ASSERT_TRUE(sync.WaitFor(marker));
}

TEST(EventBusTest, BufferSizeDefaultsTo1000) {
  for (int size : {0, -5, 1000}) EXPECT_EQ(NewEventBus(size)->buffer_size(), 1000u) << size;
  EXPECT_EQ(NewEventBus(3)->buffer_size(), 3u);
}

TEST(EventBusTest, EverySubscriberSeesEveryEventInOrder) {
  Recorder a, b;
  auto bus = NewEventBus();
  bus->Subscribe(a.Handler());
  bus->Subscribe(b.Handler());
  std::vector<std::string> published;
  for (int i = 0; i < 50; ++i) {
    published.push_back("e." + std::to_string(i));
    bus->Publish(Named(published.back()));
  }
  ASSERT_TRUE(a.WaitForCount(50));
  ASSERT_TRUE(b.WaitForCount(50));
  // Comparing whole lists checks order, loss and duplicates together.
  EXPECT_EQ(a.Seen(), published);
  EXPECT_EQ(b.Seen(), published);
}

TEST(EventBusTest, HandlersOfOneEventOverlapAndFinishBeforeTheNext) {
  constexpr int kHandlers = 3;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Recorder log;
  auto bus = NewEventBus();
  for (int i = 0; i < kHandlers; ++i) {
    // i is copied because the loop variable is gone by the time the handler runs; the rest are
    // references to locals that outlive the bus.
    bus->Subscribe([&, i](const Event& e) -> Status {
      if (e.name != "first") {
        log.Add(e.name + ":" + std::to_string(i));
        return Ok();
      }
      // wait_for gives up mu while it sleeps, which lets the other handlers in to raise arrived to
      // 3. If handlers ran one after another, the first would sit here for the whole limit.
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // Only handlers that run at the same time all get past this point.
      if (!cv.wait_for(lock, kLimit, [&] { return arrived == kHandlers; })) {
        log.Add("not concurrent");
      }
      // The other two need mu to return from their wait, so holding it through the pause below
      // would keep them from finishing ahead of handler 0.
      lock.unlock();
      if (i == 0) {
        // The slowest handler: the next event must wait for it. Should the
        // dispatcher move on, "second" shows up here first.
        log.WaitFor("second:1", 300ms);
      }
      log.Add("first-done:" + std::to_string(i));
      return Ok();
    });
  }
  bus->Publish(Named("first"));
  bus->Publish(Named("second"));
  // Three handlers times two events make six entries: "first-done:0" to "first-done:2" and
  // "second:0" to "second:2".
  ASSERT_TRUE(log.WaitForCount(2 * kHandlers));
  auto seen = log.Seen();
  EXPECT_FALSE(log.Has("not concurrent"));
  auto last_done = std::ranges::find(seen, "first-done:0");
  ASSERT_NE(last_done, seen.end());
  // Handlers 1 and 2 may come ahead of "first-done:0" in either order, but a "second" entry there
  // shows that the next event started too early.
  for (auto it = seen.begin(); it != last_done; ++it) {
    EXPECT_TRUE(it->starts_with("first-done")) << "before the slow handler ended: " << *it;
  }
}

TEST(EventBusTest, FullQueueDropsTheEvent) {
  Gate started, release;
  Recorder seen;
  auto bus = NewEventBus(1000);
  bus->Subscribe([&](const Event& e) -> Status {
    if (e.name == "blocker") {
      started.Open();
      release.Pass();
    }
    seen.Add(e.name);
    return Ok();
  });
  bus->Publish(Named("blocker"));
  // Until the blocker has left the queue it could still hold one of the 1000 places, and the last
  // "fill" would be dropped instead of "overflow".
  ASSERT_TRUE(started.Pass());
  // The event being handled has left the queue: 1000 more fit, the next does not.
  CaptureStderr();
  for (int i = 0; i < 1000; ++i) bus->Publish(Named("fill"));
  bus->Publish(Named("overflow"));
  // Read while the handler is still held, so the drop message must have been written by the time
  // Publish returned.
  std::string logged = GetCapturedStderr();
  EXPECT_NE(logged.find("[EventBus] Event buffer full, dropping event: overflow"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("dropping event: fill"), std::string::npos);

  release.Open();
  ASSERT_TRUE(seen.WaitForCount(1001));
  // An "overflow" that had been queued after all would be handled before the marker, which makes
  // the count of 0 below final.
  Drain(*bus, seen, "marker");
  auto names = seen.Seen();
  EXPECT_EQ(std::ranges::count(names, "fill"), 1000);
  EXPECT_EQ(std::ranges::count(names, "overflow"), 0);
}

TEST(EventBusTest, FiltersStopAtTheFirstRejection) {
  Recorder sync, got, names, none;
  // Atomic because the filters may run on another thread than the one that reads the counts.
  std::atomic<int> first_calls{0}, second_calls{0};
  auto bus = NewEventBus();
  bus->Subscribe(got.Handler(), {[&](const Event& e) {
                                   ++first_calls;
                                   return e.name != "rejected";
                                 },
                                 [&](const Event&) {
                                   ++second_calls;
                                   return true;
                                 }});
  bus->SubscribeToNames({"agent.deleted", "agent.mcp.enabled"}, names.Handler());
  bus->SubscribeToNames({}, none.Handler());
  // Last, so that every filter has run on the marker once it is seen here.
  bus->Subscribe(sync.Handler());

  for (const char* n : {"rejected", "accepted", "agent.deleted", "Agent.deleted", "agent.deleted.x",
                        "agent.mcp.enabled"}) {
    bus->Publish(Named(n));
  }
  Drain(*bus, sync, "marker");

  // Six named events plus the marker make 7; "rejected" stops at the first filter, which leaves 6
  // for the second.
  EXPECT_EQ(first_calls.load(), 7);
  EXPECT_EQ(second_calls.load(), 6);  // not for "rejected"
  // This subscriber may still be handling the marker, so it is asked for single names instead of a
  // full list.
  EXPECT_FALSE(got.Has("rejected"));
  EXPECT_TRUE(got.Has("accepted"));
  // Names must match whole and in case: "Agent.deleted" and "agent.deleted.x" stay out.
  EXPECT_EQ(names.Seen(), (std::vector<std::string>{"agent.deleted", "agent.mcp.enabled"}));
  EXPECT_TRUE(none.Seen().empty());
}

TEST(EventBusTest, UnsubscribedHandlersGetNoLaterEvents) {
  Recorder sync, gone, self;
  UnsubscribeFunc self_unsubscribe;
  std::mutex self_mu;
  auto bus = NewEventBus();
  auto unsubscribe = bus->Subscribe(gone.Handler());
  // A handler may remove its own subscription while it runs.
  {
    // The handler calls self_unsubscribe under the same mutex, so it cannot meet the function
    // before the assignment is complete.
    std::lock_guard lock(self_mu);
    self_unsubscribe = bus->Subscribe([&](const Event& e) -> Status {
      self.Add(e.name);
      std::lock_guard lock(self_mu);
      self_unsubscribe();
      return Ok();
    });
  }
  // Last, so that the others have been handed each marker once it is seen here.
  bus->Subscribe(sync.Handler());

  bus->Publish(Named("before"));
  Drain(*bus, sync, "marker.1");
  unsubscribe();
  unsubscribe();  // a second call does nothing
  bus->Publish(Named("after"));
  Drain(*bus, sync, "marker.2");

  // "marker.1" is sure to be recorded by now: the handlers of one event finish before the next
  // event starts, and "marker.2" has been handled since.
  EXPECT_EQ(gone.Seen(), (std::vector<std::string>{"before", "marker.1"}));
  EXPECT_EQ(self.Seen(), (std::vector<std::string>{"before"}));
  EXPECT_TRUE(sync.Has("after"));
}

TEST(EventBusTest, FailingHandlersAndFiltersAreLoggedAndDeliveryGoesOn) {
  Recorder sync, third;
  auto bus = NewEventBus();
  bus->Subscribe(sync.Handler());
  bus->Subscribe([](const Event&) -> Status { return Fail("broken handler"); });
  bus->Subscribe([](const Event& e) -> Status {
    if (e.name == "boom") throw std::runtime_error("kaboom");
    return Ok();
  });
  bus->Subscribe([](const Event& e) -> Status {
    // An int carries no what() text, so the log can say no more than "unknown exception".
    if (e.name == "boom") throw 42;
    return Ok();
  });
  bus->Subscribe(third.Handler(), {[](const Event& e) {
                   if (e.name == "bad.filter") throw std::runtime_error("filter exploded");
                   return true;
                 }});

  CaptureStderr();
  bus->Publish(Named("boom"));
  bus->Publish(Named("bad.filter"));
  bus->Publish(Named("later"));
  Drain(*bus, sync, "marker");
  std::string logged = GetCapturedStderr();

  // The bus picks the subscriber numbers, so the pattern accepts any.
  EXPECT_TRUE(std::regex_search(logged, std::regex(R"(\[EventBus\] Subscriber \d+ error handling event boom: broken handler)")))
      << logged;
  EXPECT_TRUE(std::regex_search(logged, std::regex(R"(\[EventBus\] Subscriber \d+ panicked: kaboom)"))) << logged;
  EXPECT_TRUE(std::regex_search(logged, std::regex(R"(\[EventBus\] Subscriber \d+ panicked: unknown exception)")))
      << logged;
  EXPECT_NE(logged.find("[EventBus] Recovered from panic in processEvents: filter exploded"), std::string::npos)
      << logged;
  EXPECT_TRUE(third.Has("boom"));
  EXPECT_TRUE(third.Has("later"));
  EXPECT_FALSE(third.Has("bad.filter"));
}

TEST(EventBusTest, ShutdownDeliversWhatIsQueuedAndThenRefuses) {
  Recorder seen;
  auto bus = NewEventBus();
  bus->Subscribe(seen.Handler());
  for (const char* n : {"a", "b", "c"}) bus->Publish(Named(n));

  CaptureStderr();
  EXPECT_TRUE(bus->Shutdown(Context::Background()));
  EXPECT_FALSE(bus->IsRunning());
  bus->Wait();
  bus->Publish(Named("late"));
  EXPECT_TRUE(bus->Shutdown(Context::Background()));  // at once, no error
  std::string logged = GetCapturedStderr();

  EXPECT_EQ(seen.Seen(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_NE(logged.find("[EventBus] Shutting down event bus"), std::string::npos);
  EXPECT_NE(logged.find("[EventBus] Event bus shut down cleanly"), std::string::npos);
  EXPECT_NE(logged.find("[EventBus] Attempted to publish event late to stopped bus"), std::string::npos);
  // One line each for the start of the shutdown, its clean end and the refused "late"; Wait and
  // the second Shutdown must add none.
  EXPECT_EQ(std::ranges::count(logged, '\n'), 3) << logged;
}

TEST(EventBusTest, ShutdownGivesUpWhenTheContextEnds) {
  Gate started, release;
  Recorder seen;
  auto bus = NewEventBus();
  bus->Subscribe([&](const Event& e) -> Status {
    if (e.name == "stuck") {
      started.Open();
      release.Pass();
    }
    seen.Add(e.name);
    return Ok();
  });
  bus->Publish(Named("stuck"));
  bus->Publish(Named("queued"));
  ASSERT_TRUE(started.Pass());

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may land before or during Shutdown with the same outcome: the handler is held at
  // release, so the bus cannot finish first.
  std::jthread canceller([&, cancel = cancel] { cancel(); });
  CaptureStderr();
  auto status = bus->Shutdown(ctx);
  std::string logged = GetCapturedStderr();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrorKind::kCancelled));
  EXPECT_NE(logged.find("[EventBus] Event bus shutdown timed out"), std::string::npos) << logged;
  EXPECT_FALSE(bus->IsRunning());

  release.Open();
  // Giving up does not discard the queue: Wait returns once both "stuck" and "queued" have been
  // handled.
  bus->Wait();
  EXPECT_EQ(seen.Seen(), (std::vector<std::string>{"stuck", "queued"}));
}

}  // namespace
}  // namespace tolvar::events
