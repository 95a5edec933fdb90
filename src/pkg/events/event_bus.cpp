/*
 * Carries events from publishers to subscribers through a bounded queue drained by one thread.
 * Publish queues an event and wakes that thread, which runs ProcessEvents; DistributeEvent then
 * checks the filters and starts the handlers. Shutdown and the destructor set running_ to 0 to
 * refuse new events and raise cancelled_ to let the loop end. That end is announced through
 * ended_, which Shutdown and Wait watch.
 */
#include "pkg/events/event_bus.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "pkg/logger/logger.h"

namespace tolvar::events {
namespace {

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Call only inside a catch block: the bare throw rethrows the exception being handled, and without
// one it would terminate the process.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// An empty list accepts no event.
EventFilter NameFilter(std::vector<std::string> names) {
  return [names = std::move(names)](const Event& event) {
    return std::find(names.begin(), names.end(), event.name) != names.end();
  };
}

std::shared_ptr<EventBus> NewEventBus(int buffer_size) {
  if (buffer_size <= 0) buffer_size = kDefaultBufferSize;
  // The private constructor is out of reach of make_shared, and weak_from_this in Subscribe needs
  // a shared owner.
  return std::shared_ptr<EventBus>(new EventBus(static_cast<std::size_t>(buffer_size)));
}

EventBus::EventBus(std::size_t buffer_size)
    : buffer_size_(buffer_size), dispatcher_([this] { ProcessEvents(); }) {}

EventBus::~EventBus() {
  running_.store(0);
  {
    // The flags change under the queue lock so the dispatcher cannot miss the wake-up between
    // testing them and going to sleep.
    std::lock_guard lock(queue_mu_);
    cancelled_ = true;
    discard_ = true;  // subscribers may be gone already
  }
  queue_cv_.notify_all();
  if (dispatcher_.joinable() && dispatcher_.get_id() != std::this_thread::get_id()) {
    dispatcher_.join();
  } else if (dispatcher_.joinable()) {
    dispatcher_.detach();
  }
}

bool EventBus::IsRunning() const { return running_.load() == 1; }

void EventBus::Publish(Event event) {
  if (running_.load() != 1) {
    TLOG("[EventBus] Attempted to publish event {} to stopped bus", event.name);
    return;
  }
  if (event.timestamp == std::chrono::system_clock::time_point{}) {
    event.timestamp = std::chrono::system_clock::now();
  }
  bool queued = false;
  {
    std::lock_guard lock(queue_mu_);
    if (events_.size() < buffer_size_) {
      events_.push_back(event);
      queued = true;
    }
  }
  if (!queued) {
    TLOG("[EventBus] Event buffer full, dropping event: {}", event.name);
    return;
  }
  queue_cv_.notify_one();
}

Status EventBus::Shutdown(const Context& ctx) {
  std::int32_t expected = 1;
  // Only the first call waits; a later one returns Ok at once, even while the dispatcher is still
  // delivering.
  if (!running_.compare_exchange_strong(expected, 0)) return Ok();
  TLOG("[EventBus] Shutting down event bus");
  {
    std::lock_guard lock(queue_mu_);
    cancelled_ = true;
  }
  queue_cv_.notify_all();

  // Taking and releasing ended_mu_ before notifying keeps a cancellation from slipping between the
  // check of ctx.Done() and the sleep.
  ScopedOnCancel wake(ctx, [this] {
    { std::lock_guard lock(ended_mu_); }
    ended_cv_.notify_all();
  });
  std::unique_lock lock(ended_mu_);
  ended_cv_.wait(lock, [&] { return ended_ || ctx.Done(); });
  if (ended_) {
    TLOG("[EventBus] Event bus shut down cleanly");
    return Ok();
  }
  TLOG("[EventBus] Event bus shutdown timed out");
  auto err = ctx.Err();
  return Fail(err ? Cancelled() : err.error());
}

UnsubscribeFunc EventBus::Subscribe(EventHandler handler, std::vector<EventFilter> filters) {
  auto s = std::make_shared<Subscriber>();
  s->handler = std::move(handler);
  s->filters = std::move(filters);
  {
    std::unique_lock lock(mu_);
    // Ids come from the clock, but two within one tick must still differ.
    s->id = std::max(NowNanos(), last_id_ + 1);
    last_id_ = s->id;
    subscribers_.push_back(s);
  }
  // A weak pointer, so a stored unsubscribe function neither keeps the bus alive nor touches it
  // once it is gone.
  std::weak_ptr<EventBus> weak = weak_from_this();
  return [weak, id = s->id] {
    if (auto bus = weak.lock()) bus->Unsubscribe(id);
  };
}

UnsubscribeFunc EventBus::SubscribeToNames(std::vector<std::string> names, EventHandler handler) {
  return Subscribe(std::move(handler), {NameFilter(std::move(names))});
}

void EventBus::Unsubscribe(std::int64_t id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                         [id](const auto& s) { return s->id == id; });
  // DistributeEvent may hold a copy of the list that still has this subscriber; the cleared flag
  // makes it skip one not yet started. A handler already running is not stopped.
  if (it != subscribers_.end()) (*it)->active.store(false);
  std::erase_if(subscribers_, [](const auto& s) { return !s->active.load(); });
}

void EventBus::Wait() {
  std::unique_lock lock(ended_mu_);
  ended_cv_.wait(lock, [this] { return ended_; });
}

void EventBus::ProcessEvents() {
  for (;;) {
    Event event;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return !events_.empty() || cancelled_; });
      // After the stop, what is queued is still delivered.
      if (discard_ || events_.empty()) break;
      event = std::move(events_.front());
      events_.pop_front();
    }
    try {
      DistributeEvent(event);
    } catch (...) {
      // One event that could not be handed out must not end the dispatcher.
      TLOG("[EventBus] Recovered from panic in processEvents: {}", CurrentExceptionText());
    }
  }
  {
    std::lock_guard lock(ended_mu_);
    ended_ = true;
  }
  ended_cv_.notify_all();
}

void EventBus::DistributeEvent(const Event& event) {
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  {
    // Copying the list lets handlers subscribe or unsubscribe without waiting on mu_, and the
    // shared pointers keep removed subscribers alive until delivery ends.
    std::shared_lock lock(mu_);
    subscribers = subscribers_;
  }
  std::vector<std::jthread> tasks;  // joined when this returns, or unwinds
  for (const auto& s : subscribers) {
    if (!s->active.load() || !EventMatchesFilters(*s, event)) continue;
    // Capturing the event by reference works because the tasks are joined before this function
    // returns.
    tasks.emplace_back([s, &event] {
      try {
        if (auto status = s->handler(event); !status) {
          TLOG("[EventBus] Subscriber {} error handling event {}: {}", s->id, event.name, status.error());
        }
      } catch (...) {
        TLOG("[EventBus] Subscriber {} panicked: {}", s->id, CurrentExceptionText());
      }
    });
  }
}

bool EventBus::EventMatchesFilters(const Subscriber& s, const Event& event) {
  // A subscriber without filters accepts every event.
  for (const auto& filter : s.filters) {
    try {
      if (!filter(event)) return false;
    } catch (...) {
      // A filter that throws rejects the event; the dispatcher goes on.
      TLOG("[EventBus] Recovered from panic in processEvents: {}", CurrentExceptionText());
      return false;
    }
  }
  return true;
}

}  // namespace tolvar::events
