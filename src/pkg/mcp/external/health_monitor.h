// Watches the tool servers of type "built-in" and starts again any that the
// container does not have running, with a limit on repeated failures.
//
// Thread safety: every method may be called from any thread. The lock
// guards the running flag and the status records and is held only for short
// reads and writes, never over a container call or a wait. The loop's own
// lock guards the loop's handle only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::mcp::external {

class ServerContainer;

struct ServerHealthStatus {
  std::string server_id{};
  std::chrono::system_clock::time_point last_check{};
  bool is_healthy = true;
  int restart_count = 0;
  std::optional<Error> last_error{};
  // The zero point until the monitor first restarted the server.
  std::chrono::system_clock::time_point last_restart{};
};

struct HealthMonitorTimings {
  std::chrono::milliseconds check_interval{30000};
  int max_restart_tries = 3;
  std::chrono::milliseconds restart_delay{5000};
  std::chrono::milliseconds backoff{std::chrono::hours(1)};
};

class HealthMonitor : public std::enable_shared_from_this<HealthMonitor> {
 public:
  // The container is held weakly: it owns the monitor.
  HealthMonitor(std::weak_ptr<ServerContainer> container, HealthMonitorTimings timings = {});
  ~HealthMonitor();

  void Start();
  // Returns once the loop has ended: the stop cuts short its pass, a restart
  // under way included.
  void Stop();
  std::optional<ServerHealthStatus> GetServerStatus(const std::string& server_id);
  std::map<std::string, ServerHealthStatus> GetAllServerStatuses();
  // One extra pass on a task of its own.
  void ForceHealthCheck();
  // One pass on the caller's task.
  void checkAllServers();

 private:
  void monitorLoop(const Context& stop);
  void checkServer(const std::string& server_id);
  bool shouldRestart(ServerHealthStatus& status);

  const std::weak_ptr<ServerContainer> container_;
  const HealthMonitorTimings timings_;
  std::shared_mutex mutex_;
  bool monitoring_ = false;
  std::map<std::string, ServerHealthStatus> server_status_{};
  Context stop_ = Context::Background();
  CancelFunc raise_stop_{};
  std::mutex loop_mu_;
  std::jthread loop_{};
};

}  // namespace tolvar::mcp::external
