/*
 * Keeps cancellation scopes as a tree of shared states. A derived scope leaves a callback with its
 * parent, so a cancel runs down the tree, and an expired deadline enters through the same Cancel
 * from the timer thread. Children hold their parent strongly, while parents, the timer and cancel
 * functions hold scopes weakly, so none of those keeps a dropped scope alive.
 */
#include "pkg/utils/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvar {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  bool cancellable = true;
  std::optional<Context::Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;

  // Link to the parent's callback that cancels us, removed when we end first.
  std::shared_ptr<ContextState> parent;
  std::uint64_t parent_callback = 0;

  // A child dropped without being cancelled must not stay in its parent's
  // callbacks, or a long-lived parent grows without bound.
  ~ContextState() {
    if (parent && parent_callback != 0) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parent_callback);
    }
  }

  // The first call fixes the error and later ones return early, so a manual cancel and a deadline
  // may race. Shared fields are taken out under the lock and used after it, because callbacks may
  // lock this scope or its parent again.
  void Cancel(Error e) {
    std::map<std::uint64_t, std::function<void()>> to_run;
    std::shared_ptr<ContextState> p;
    std::uint64_t pid = 0;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = std::move(e);
      to_run.swap(callbacks);
      p = std::move(parent);
      pid = parent_callback;
    }
    cv.notify_all();
    if (p && pid != 0) {
      std::lock_guard lock(p->mu);
      p->callbacks.erase(pid);
    }
    for (auto& [id, fn] : to_run) fn();
  }
};

namespace {

// One process-wide timer thread fires deadlines; it is never destroyed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = pending_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto state = it->second.lock();
      pending_.erase(it);
      // Cancel runs callbacks, and one that creates a deadline calls Add, which would deadlock on
      // a held mu_.
      lock.unlock();
      if (state) state->Cancel(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by time so the earliest is at begin(); a multimap because two scopes may share a
  // deadline.
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> pending_;
};

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  child->deadline = parent->deadline;
  // A parent that cannot be cancelled needs no link, so its callbacks do not grow.
  if (!parent->cancellable) return child;
  std::weak_ptr<ContextState> weak = child;
  std::unique_lock lock(parent->mu);
  if (parent->done) {
    Error e = parent->err;
    lock.unlock();
    child->Cancel(std::move(e));
    return child;
  }
  std::uint64_t id = parent->next_id++;
  // The raw pointer suffices because only the parent's own Cancel runs this, after err has been
  // set for good.
  parent->callbacks.emplace(id, [weak, p = parent.get()] {
    if (auto c = weak.lock()) c->Cancel(p->err);
  });
  // Still under the parent's lock, so a concurrent cancel cannot reach the child before its link
  // is complete.
  child->parent = parent;
  child->parent_callback = id;
  return child;
}

CancelFunc MakeCancel(const std::shared_ptr<ContextState>& s) {
  std::weak_ptr<ContextState> weak = s;
  return [weak] {
    if (auto c = weak.lock()) c->Cancel(Cancelled());
  };
}

}  // namespace
}  // namespace detail

Context Context::Background() {
  static auto* background = [] {
    auto s = std::make_shared<detail::ContextState>();
    s->cancellable = false;
    return new std::shared_ptr<detail::ContextState>(std::move(s));
  }();
  return Context(*background);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Status Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->done) return Ok();
  return Fail(state_->err);
}

// Needs no lock: the deadline is settled before the Context is handed out.
std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

// On the background context nothing sets done, so this never returns.
void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

std::uint64_t Context::OnCancel(std::function<void()> fn) const {
  // The callback is dropped here; ids start at 1, so RemoveOnCancel can ignore 0.
  if (!state_->cancellable) return 0;
  std::unique_lock lock(state_->mu);
  if (state_->done) {
    lock.unlock();
    fn();
    return 0;
  }
  std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveOnCancel(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = detail::NewChild(parent.state_);
  auto cancel = detail::MakeCancel(s);
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = detail::NewChild(parent.state_);
  // A child can only shorten the deadline: with 5s left on the parent, asking for 10s keeps 5s,
  // and the timer entry at 10s finds the scope done or gone.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  // A deadline already past cancels here, so the caller receives a finished context without
  // waiting for the timer thread.
  if (Context::Clock::now() >= deadline) {
    s->Cancel(DeadlineExceeded());
  } else {
    detail::DeadlineTimer::Get().Add(deadline, s);
  }
  auto cancel = detail::MakeCancel(s);
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace tolvar
