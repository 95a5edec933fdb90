// The running external tool servers, one connector per server id: start-up
// of every configured server, start, stop and restart of one, their tools,
// and the routing of a tool call to its server. The external family of the
// tool collection.
//
// Thread safety: every method may be called from any thread. The lock
// guards the table only and is never held over a process start, a close or
// a wait; the health monitor's lock is never taken under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mcp/external/connector.h"
#include "pkg/tool_source/tool_source.h"

namespace tolvar::mcp::external {

class HealthMonitor;
struct ServerHealthStatus;

// The waits of a restart and of a connector's reconnect; tests shorten them.
struct ContainerTimings {
  std::chrono::milliseconds after_stop{1000};
  std::chrono::milliseconds before_start{3000};
  std::chrono::milliseconds start_limit{30000};
  std::chrono::milliseconds stay_up{2000};
  int max_retries = kDefaultMaxRetries;
  std::chrono::milliseconds retry_delay = kDefaultRetryDelay;
  // How long changes of one definition may keep coming before they are
  // applied together (a settings screen saves a server in several calls).
  std::chrono::milliseconds apply_settle{300};
};

class ServerContainer : public tool_source::MCPServerCollection,
                        public std::enable_shared_from_this<ServerContainer> {
 public:
  explicit ServerContainer(ContainerTimings timings = {});
  ~ServerContainer() override;

  void SetHealthMonitor(std::shared_ptr<HealthMonitor> monitor);
  // Told the id of a server whose state changed: a start begun, ended or
  // failed, a stop. Called with no lock held, on the task that changed it.
  void SetOnChange(std::function<void(const std::string&)> on_change);

  // Every configured server, in parallel, so a hung one costs only its own
  // time-out; then the health monitor. "failed to start N out of M servers".
  Status Start() override;
  Status StartServer(const std::string& server_id) override;
  // A start that also ends with `scope`, so whoever waits for the caller is
  // never kept waiting by a server that hangs.
  Status StartServerIn(const std::string& server_id, const Context& scope);
  Status StopServer(const std::string& server_id) override;
  // The monitor, then every server. Starts under way are cut short.
  void Stop() override;
  void StopAllServers();

  bool IsServerRunning(const std::string& server_id);
  std::vector<std::string> GetRunningServers();
  Result<std::vector<tool_call::ToolDefinition>> GetServerTools(const std::string& server_id);
  std::vector<tool_call::ToolDefinition> GetAllTools() override;
  Result<tool_call::ToolResult> ExecuteTool(const Context& ctx, const tool_call::ToolCall& call, const std::string& exchange_id) override;
  Result<tool_source::MCPServerDetailsMap> GetServers() override;
  Status AddAndStartServer(const std::string& server_id, const config::MCPServerConfigDetails& details);
  void RemoveServer(const std::string& server_id);
  std::optional<ServerHealthStatus> GetServerHealthStatus(const std::string& server_id);
  std::map<std::string, ServerHealthStatus> GetAllServerHealthStatuses();
  Status RestartServer(const std::string& server_id);

  // Why the last start of the server failed, in its user's words; none when
  // it runs, was stopped, or was never started.
  std::optional<std::string> GetStartFailure(const std::string& server_id);
  bool IsServerStarting(const std::string& server_id);
  // Brings the server in line with its stored definition on a task of the
  // container's own: stopped if it runs, then started again, or only stopped
  // when the definition is gone. Requests close together are applied once.
  void ApplyDefinition(const std::string& server_id);
  // True once no change is waiting or being applied; false after `limit`.
  bool WaitForApplied(std::chrono::milliseconds limit);

  // The name and version the server gave in its handshake, when it runs.
  std::optional<protocol::ServerInfo> GetServerInfo(const std::string& server_id);
  // How the process of a running server stands; none when it is not running.
  std::optional<transport::PeerState> GetServerProcessState(const std::string& server_id);
  std::shared_ptr<ServerConnector> ConnectorForTesting(const std::string& server_id);

 private:
  Context StartContext();
  // Held over a restart or an apply of one server, so they never interleave.
  std::shared_ptr<std::mutex> LifecycleLock(const std::string& server_id);
  void ApplyLoop();
  void ApplyOne(const std::string& server_id);
  void CloseApplies();
  void Changed(const std::string& server_id);

  const ContainerTimings timings_;
  std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<ServerConnector>> servers_{};
  std::shared_ptr<HealthMonitor> health_monitor_{};
  // Guarded by mutex_: the reason of each failed start, the starts under way.
  std::map<std::string, std::string> failures_{};
  std::map<std::string, int> starting_{};
  std::function<void(const std::string&)> on_change_{};
  // When the running connector of each server began its start (read its definition).
  std::map<std::string, std::chrono::steady_clock::time_point> started_at_{};

  std::mutex lifecycle_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> lifecycles_{};

  std::mutex apply_mu_;
  std::condition_variable apply_cv_;
  std::set<std::string> apply_pending_{};
  std::map<std::string, std::chrono::steady_clock::time_point> requested_at_{};
  std::uint64_t apply_requests_ = 0;
  bool apply_busy_ = false;
  bool apply_closed_ = false;
  bool apply_exit_ = false;
  std::thread apply_thread_{};

  // Cancelled by Stop, then renewed: cuts short the starts under way.
  std::mutex start_mu_;
  Context start_ctx_ = Context::Background();
  CancelFunc cancel_starts_{};
};

}  // namespace tolvar::mcp::external
