// One configured external tool server for one run: its process under a
// transport, protocol and client, its tool list, and its tool calls with at
// most one reconnect per failed call. A call is sent at most once; only one
// that never reached the server is tried again after the reconnect.
//
// Thread safety: every method may be called from any thread. The lock
// guards client, transport, connected flag, tools and reconnect count; it is
// held over Connect, a reconnect and a tool refresh, never over a tool call.
// Disconnect is final: it wakes a reconnect that is pausing or starting and
// no reconnect begins after it, so a call that fails because of the stop
// never leaves a process behind.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/mcp/client/client.h"
#include "pkg/mcp/config/server_config.h"
#include "pkg/mcp/transport/transport.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::mcp::external {

inline constexpr int kDefaultMaxRetries = 3;
inline constexpr std::chrono::milliseconds kDefaultRetryDelay{5000};

// The failure result of a call: M as its one text item and as its error.
tool_call::ToolResult FailureResult(const std::string& call_id, const std::string& message);

class ServerConnector : public std::enable_shared_from_this<ServerConnector> {
 public:
  static std::shared_ptr<ServerConnector> New(std::string id, config::MCPServerConfig config,
                                              int max_retries = kDefaultMaxRetries,
                                              std::chrono::milliseconds retry_delay = kDefaultRetryDelay);
  ~ServerConnector();
  ServerConnector(const ServerConnector&) = delete;
  ServerConnector& operator=(const ServerConnector&) = delete;

  const std::string& id() const { return id_; }
  const config::MCPServerConfig& config() const { return config_; }

  // Starts the process, the handshake and the tool listing; `ctx` bounds
  // them. "failed to create transport: ...", "failed to connect: ...",
  // "failed to list tools: ...", with nothing left running.
  Status Connect(const Context& ctx);
  Status Disconnect();
  bool IsConnected();
  std::vector<tool_call::ToolDefinition> GetTools();
  std::optional<protocol::ServerInfo> GetServerInfo();
  // How the connected server's process stands; ended when none is connected.
  transport::PeerState ProcessState();
  // A failure comes back as a failure result together with the error.
  Result<tool_call::ToolResult> ExecuteTool(const Context& ctx, const tool_call::ToolCall& call, const std::string& exchange_id);

  // The process's id, -1 when there is none; for tests.
  int PidForTesting();
  // Whether the process's transport still runs: it stops once the server's
  // end is seen, which a kill reaches a moment after the process is gone.
  bool TransportRunningForTesting();
  // The time-out of tool calls on clients made from now on.
  void SetCallTimeoutForTesting(std::chrono::milliseconds timeout) { call_timeout_for_testing_ = timeout; }

 private:
  ServerConnector(std::string id, config::MCPServerConfig config, int max_retries, std::chrono::milliseconds retry_delay);

  struct Session {
    std::shared_ptr<transport::Transport> transport{};
    std::shared_ptr<client::Client> client{};
    std::vector<tool_call::ToolDefinition> tools{};
    int pid = -1;
  };
  // A whole new process, connected and listed. `reconnect` picks the log
  // lines of a reconnect.
  Result<Session> Open(const Context& ctx, bool reconnect);
  void Store(Session session);
  void RegisterRefresh(const std::shared_ptr<client::Client>& client);
  void refreshTools();
  bool attemptReconnect();

  const std::string id_;
  const config::MCPServerConfig config_;
  const int max_retries_;
  const std::chrono::milliseconds retry_delay_;

  std::shared_mutex mutex_;
  std::shared_ptr<transport::Transport> transport_{};
  std::shared_ptr<client::Client> client_{};
  bool connected_ = false;
  std::vector<tool_call::ToolDefinition> tools_{};
  int reconnect_count_ = 0;
  int pid_ = -1;
  std::optional<std::chrono::milliseconds> call_timeout_for_testing_{};

  // Raised once by Disconnect.
  Context stop_ = Context::Background();
  CancelFunc raise_stop_{};
  std::atomic<bool> stopping_{false};
};

}  // namespace tolvar::mcp::external
