// The in-process publish/subscribe bus.
//
// Thread safety: every method may be called from any thread, and handlers may
// publish, subscribe and unsubscribe (the dispatcher runs them holding no
// lock). One lock guards the subscribers, another the queue; the dispatcher
// thread alone delivers. Wait and Shutdown never from a handler: they wait for
// the dispatcher, which waits for the handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/events/event.h"
#include "pkg/utils/context.h"

namespace tolvar::events {

inline constexpr int kDefaultBufferSize = 1000;

// Removes the subscription it was returned for; later calls do nothing.
using UnsubscribeFunc = std::function<void()>;

// Publishing never waits: a full queue drops the event. One dispatcher hands
// each event, in order, to every subscriber whose filters accept it, each on a
// thread of its own, and waits for all of them before the next event.
class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  bool IsRunning() const;
  void Publish(Event event);
  // Stops the bus; the dispatcher first delivers what is queued. Waits for
  // that at most until `ctx` ends, and then returns its error.
  Status Shutdown(const Context& ctx);
  // Filters run in order on the dispatcher; the first that rejects ends the check.
  UnsubscribeFunc Subscribe(EventHandler handler, std::vector<EventFilter> filters = {});
  UnsubscribeFunc SubscribeToNames(std::vector<std::string> names, EventHandler handler);
  // Blocks until the dispatcher has ended.
  void Wait();

  std::size_t buffer_size() const { return buffer_size_; }

 private:
  struct Subscriber {
    std::int64_t id;
    EventHandler handler;
    std::vector<EventFilter> filters;
    std::atomic<bool> active{true};
  };

  friend std::shared_ptr<EventBus> NewEventBus(int buffer_size);
  explicit EventBus(std::size_t buffer_size);

  void ProcessEvents();
  void DistributeEvent(const Event& event);
  bool EventMatchesFilters(const Subscriber& s, const Event& event);
  void Unsubscribe(std::int64_t id);

  const std::size_t buffer_size_;
  std::atomic<std::int32_t> running_{1};

  std::shared_mutex mu_;  // over subscribers_ and last_id_
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::int64_t last_id_ = 0;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Event> events_;
  bool cancelled_ = false;
  bool discard_ = false;  // set on destruction: queued events are dropped

  std::mutex ended_mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;

  std::jthread dispatcher_;  // last: starts once everything above exists
};

// A running bus whose queue holds `buffer_size` events (1000 when 0 or less).
std::shared_ptr<EventBus> NewEventBus(int buffer_size = kDefaultBufferSize);

}  // namespace tolvar::events
