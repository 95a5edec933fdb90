/*
 * Runs a background loop that, once per interval, reads the configured servers, asks the container
 * whether each built-in one is running and starts again those that are not. A status record per
 * server id carries the failure count and last restart time from one pass to the next, and these
 * decide whether an attempt is made. The context made at each start is handed to the loop, the
 * waits and the container's start call, so a single cancel reaches all of them.
 */
#include "pkg/mcp/external/health_monitor.h"

#include "pkg/logger/logger.h"
#include "pkg/mcp/config/store.h"
#include "pkg/mcp/external/container.h"

namespace tolvar::mcp::external {

HealthMonitor::HealthMonitor(std::weak_ptr<ServerContainer> container, HealthMonitorTimings timings)
    : container_(std::move(container)), timings_(timings) {}

HealthMonitor::~HealthMonitor() {
  Stop();
  std::lock_guard loop_lock(loop_mu_);
  if (loop_.joinable()) {
    // The loop's thread holds a shared reference to the monitor, so the last reference may be
    // dropped on that very thread. A thread cannot join itself, and destroying a joinable handle
    // there would try to, so it is detached instead.
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
}

void HealthMonitor::Start() {
  {
    std::unique_lock lock(mutex_);
    if (monitoring_) return;
    monitoring_ = true;
    // Each start needs a context of its own: the one from an earlier run stays cancelled and would
    // end the new loop at once.
    std::tie(stop_, raise_stop_) = WithCancel(Context::Background());
  }
  TLOG("HealthMonitor: Starting MCP server health monitoring");
  std::lock_guard loop_lock(loop_mu_);
  if (loop_.joinable()) loop_.join();  // a loop of an earlier Start has ended
  // The loop keeps the monitor alive; its last pass may drop the container,
  // and with it the container's reference to the monitor.
  loop_ = std::jthread([self = shared_from_this(), stop = stop_] { self->monitorLoop(stop); });
}

void HealthMonitor::Stop() {
  CancelFunc raise;
  {
    std::unique_lock lock(mutex_);
    if (!monitoring_) return;
    monitoring_ = false;
    // Copied under the lock and called after it is released, so the cancel never runs with mutex_
    // held.
    raise = raise_stop_;
  }
  TLOG("HealthMonitor: Stopping MCP server health monitoring");
  if (raise) raise();
  // No loop is left running past the stop. The loop's last pass may drop
  // the container, whose destructor stops us on the loop itself.
  std::lock_guard loop_lock(loop_mu_);
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

void HealthMonitor::monitorLoop(const Context& stop) {
  // A tick that comes during a pass waits, so a long pass is followed by the
  // next one at once.
  auto next = std::chrono::steady_clock::now();
  while (!stop.Done()) {
    checkAllServers();
    next += timings_.check_interval;
    auto now = std::chrono::steady_clock::now();
    // With an interval of 30 s, a pass of 12 s is followed by a wait of 18 s. A pass of 70 s
    // leaves next at 30, which is moved to 70: one pass follows at once and the tick missed at 60
    // is not made up.
    if (next < now) next = now;
    if (stop.WaitFor(next - now)) break;
  }
}

void HealthMonitor::ForceHealthCheck() {
  std::thread([weak = weak_from_this()] {
    // The thread takes a strong reference only if the monitor still exists, and then keeps it
    // alive until the pass is over.
    if (auto self = weak.lock()) self->checkAllServers();
  }).detach();
}

void HealthMonitor::checkAllServers() {
  auto configs = config::LoadMCPServersConfig();
  if (!configs) {
    TLOG("HealthMonitor ERROR: Failed to list servers: {}", configs.error());
    return;
  }
  for (const auto& [id, config] : configs->servers) {
    if (config.type != config::kServerTypeBuiltIn) continue;
    {
      // A stop ends the pass between two servers.
      std::shared_lock lock(mutex_);
      // Before the first start stop_ is the background context, so a direct or forced pass goes
      // through. After a stop the cancelled context stays in place, and such a pass returns here
      // until the next start replaces it.
      if (stop_.Done()) return;
    }
    checkServer(id);
  }
}

// Call with mutex_ held exclusively, as it may reset the count. With the default timings, a count
// of 3 and a last restart 10 minutes ago give false; at 61 minutes the count goes back to 0 and
// the restart is allowed.
bool HealthMonitor::shouldRestart(ServerHealthStatus& status) {
  using Clock = std::chrono::system_clock;
  const auto since = status.last_restart == Clock::time_point{} ? Clock::duration::max()
                                                                 : Clock::now() - status.last_restart;
  if (status.restart_count >= timings_.max_restart_tries) {
    if (since <= timings_.backoff) return false;
    status.restart_count = 0;
  }
  return since >= timings_.restart_delay;
}

void HealthMonitor::checkServer(const std::string& server_id) {
  // The strong reference lasts for the whole check, so the container cannot vanish during a call.
  // If it is the last one, the container is destroyed on this thread on return.
  auto container = container_.lock();
  if (!container) return;
  {
    std::unique_lock lock(mutex_);
    // The record exists before the first result is known, so a reader may briefly see it healthy
    // with a zero last_check.
    if (!server_status_.contains(server_id)) server_status_[server_id] = ServerHealthStatus{.server_id = server_id};
  }
  const bool running = container->IsServerRunning(server_id);
  int attempt = 0;
  {
    std::unique_lock lock(mutex_);
    auto& st = server_status_[server_id];
    st.last_check = std::chrono::system_clock::now();
    if (running) {
      st.is_healthy = true;
      st.restart_count = 0;
      return;
    }
  }
  TLOG("HealthMonitor: Server '{}' is not running", server_id);
  {
    std::unique_lock lock(mutex_);
    auto& st = server_status_[server_id];
    st.is_healthy = false;
    if (!shouldRestart(st)) return;
    attempt = st.restart_count + 1;
  }
  TLOG("HealthMonitor: Attempting to restart server '{}' (attempt {}/{})", server_id, attempt,
       timings_.max_restart_tries);
  Context stop = Context::Background();
  {
    std::shared_lock lock(mutex_);
    stop = stop_;
  }
  // The wait works on a copy of the context, with no lock held, so readers are not blocked for its
  // length. A stop during it leaves the server marked unhealthy but counts no failure.
  if (stop.WaitFor(timings_.restart_delay)) return;
  Status started = container->StartServerIn(server_id, stop);
  std::unique_lock lock(mutex_);
  auto& st = server_status_[server_id];
  if (!started) {
    st.last_error = started.error();
    st.restart_count++;
    lock.unlock();
    TLOG("HealthMonitor ERROR: Failed to restart server '{}': {}", server_id, started.error());
    return;
  }
  // last_error is kept, so a healthy record may still carry the error of an earlier attempt.
  st.is_healthy = true;
  st.restart_count = 0;
  st.last_restart = std::chrono::system_clock::now();
  lock.unlock();
  TLOG("HealthMonitor: Successfully restarted server '{}'", server_id);
}

std::optional<ServerHealthStatus> HealthMonitor::GetServerStatus(const std::string& server_id) {
  std::shared_lock lock(mutex_);
  auto it = server_status_.find(server_id);
  if (it == server_status_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, ServerHealthStatus> HealthMonitor::GetAllServerStatuses() {
  std::shared_lock lock(mutex_);
  return server_status_;
}

}  // namespace tolvar::mcp::external
