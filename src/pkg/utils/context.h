// Cancellation and deadlines for every blocking call.
//
// Thread safety: a context and its copies may be used, cancelled and waited
// on from any thread at once; each scope's state is under its own lock, and
// OnCancel callbacks run outside it, on the thread that cancels (deadlines:
// the one timer thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/utils/error.h"

namespace tolvar {

namespace detail {
struct ContextState;
}

// A handle on a cancellation scope; copies share the scope. Cancelling a
// scope cancels its children; callbacks registered with OnCancel wake
// blocked I/O.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  static Context Background();

  bool Done() const;
  // Ok while live; the cancellation or deadline error once done.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the scope is done or `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

  // Runs `fn` once when the scope is done (at once, on this thread, if it
  // already is). The id removes it again; 0 means it already ran.
  std::uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(std::uint64_t id) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// Registers a cancel callback for the lifetime of the object.
class ScopedOnCancel {
 public:
  ScopedOnCancel(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnCancel(std::move(fn))) {}
  ~ScopedOnCancel() { if (id_ != 0) ctx_.RemoveOnCancel(id_); }
  ScopedOnCancel(const ScopedOnCancel&) = delete;
  ScopedOnCancel& operator=(const ScopedOnCancel&) = delete;

 private:
  Context ctx_;
  std::uint64_t id_;
};

}  // namespace tolvar
