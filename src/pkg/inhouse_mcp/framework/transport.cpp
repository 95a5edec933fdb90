/*
 * Carries whole messages between two ends in one process through a state that both ends share. A
 * sender waits while its queue is full and a receiver while its queue is empty, and each checks
 * its condition again when woken. Closing a running end stops the pair for good: stopped is never
 * cleared, so a later Start cannot revive it.
 */
#include "pkg/inhouse_mcp/framework/transport.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace tolvar::inhouse_mcp::framework {

namespace detail {
// One lock and one wake-up for both queues and the stop signal, so a waiter
// sees a message and the stop in one check and never misses either.
struct PairState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queues[2];
  bool stopped = false;
};
}  // namespace detail

TransportPair NewTransportPair() {
  auto state = std::make_shared<detail::PairState>();
  // The client's end sends into queue 0 and receives from queue 1, the server's end the reverse;
  // on the server's end client_to_server_ is therefore 1.
  return TransportPair{std::make_shared<Transport>(state, 0, 1), std::make_shared<Transport>(state, 1, 0)};
}

Transport::Transport(std::shared_ptr<detail::PairState> state, int send_queue, int receive_queue)
    : state_(std::move(state)), client_to_server_(send_queue), server_to_client_(receive_queue) {}

Status Transport::Close() {
  std::unique_lock lock(mu_);
  if (!is_running_) return Ok();
  is_running_ = false;
  {
    std::lock_guard l(state_->mu);
    state_->stopped = true;
  }
  // One condition variable serves the senders and receivers of both queues, so waking a single
  // waiter could pick the wrong one.
  state_->cv.notify_all();
  return Ok();
}

bool Transport::IsRunning() {
  std::shared_lock lock(mu_);
  return is_running_;
}

Result<std::optional<std::string>> Transport::Receive() {
  if (!IsRunning()) return std::optional<std::string>{};
  std::unique_lock l(state_->mu);
  auto& queue = state_->queues[server_to_client_];
  state_->cv.wait(l, [&] { return state_->stopped || !queue.empty(); });
  // The stop is checked before the queue, so messages still queued at Close are not delivered.
  if (state_->stopped) return std::optional<std::string>{};
  std::string message = std::move(queue.front());
  queue.pop_front();
  l.unlock();
  state_->cv.notify_all();  // room for a waiting sender
  return std::optional<std::string>{std::move(message)};
}

Status Transport::Send(std::string_view message) {
  if (!IsRunning()) return Ok();
  std::string copy(message);
  std::unique_lock l(state_->mu);
  auto& queue = state_->queues[client_to_server_];
  state_->cv.wait(l, [&] { return state_->stopped || queue.size() < kQueueCapacity; });
  if (state_->stopped) return Ok();
  queue.push_back(std::move(copy));
  l.unlock();
  state_->cv.notify_all();
  return Ok();
}

Status Transport::Start() {
  std::unique_lock lock(mu_);
  is_running_ = true;
  return Ok();
}

}  // namespace tolvar::inhouse_mcp::framework
