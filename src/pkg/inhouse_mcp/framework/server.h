// A tool server inside the program: named tools with their handlers,
// answering "initialize", "tools/list", "tools/call" and "ping" over its end
// of a transport pair (or over the standard streams of a shipped server).
//
// Thread safety: every method may be called from any thread, before or after
// Start. The lock guards the tool tables and the running state; the message
// loop has a thread of its own and each tool call a task of its own, neither
// holding the lock while a tool runs; the loop's handle has its own lock.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/inhouse_mcp/framework/transport.h"
#include "pkg/mcp/jsonrpc/message.h"
#include "pkg/tool_source/server_details.h"
#include "pkg/tool_call/tool_call.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::inhouse_mcp::framework {

inline constexpr std::string_view kServerVersion = "1.0.0";
// Oldest first; a client asking for another version gets the newest.
inline constexpr std::array<std::string_view, 3> kSupportedProtocolVersions = {"2024-11-05", "2025-03-26",
                                                                               "2025-06-18"};
std::string NegotiatedProtocolVersion(std::string_view requested);

struct ToolInfo {
  std::string name{};
  std::string description{};
  std::optional<Json> input_schema{};  // "inputSchema", left out when absent
};

// What a handler gets: the request id in its textual form, the tool name,
// the arguments without a string "__exchange_id", and that exchange id.
struct ToolInput {
  std::string call_id{};
  std::string name{};
  std::optional<Json> input{};  // absent when the call had no arguments
  std::string exchange_id{};
};

// The same keys as the client's ToolResult without "call_id" and "error",
// so the client reads it directly.
using ToolContent = tool_call::ToolContent;
struct ToolResult {
  std::vector<ToolContent> content{};
  bool is_error = false;  // "isError", left out when false
};

// Runs on a task of its own with no server lock held; an error is answered
// as -32603 "tool execution failed: <error>".
using Tool = std::function<Result<ToolResult>(const ToolInput&)>;

Json ToJson(const ToolInfo& info);
Json ToJson(const ToolResult& result);

class Server : public std::enable_shared_from_this<Server> {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces whatever was registered under `name`; before or after Start.
  void RegisterTool(const std::string& name, const std::string& description, std::optional<Json> input_schema,
                    Tool handler);
  void UpdateTool(const std::string& name, const std::string& description, std::optional<Json> input_schema,
                  Tool handler);
  void UnregisterTool(const std::string& name);
  // In no fixed order.
  std::vector<ToolInfo> GetToolDefinitions();

  // "server already running", or "failed to start transport: ...".
  Status Start();
  // Final: a stopped server never serves again. Returns once the loop has
  // ended; tools still running finish on their own tasks.
  void Stop();
  bool IsRunning();

 private:
  friend std::shared_ptr<Server> NewServer(std::shared_ptr<mcp::transport::Transport> transport,
                                           tool_source::MCPServerInfo server_info);
  Server(std::shared_ptr<mcp::transport::Transport> transport, tool_source::MCPServerInfo server_info);

  void MessageLoop();
  void HandleRequest(const mcp::jsonrpc::Request& request);
  void HandleNotification(const mcp::jsonrpc::Notification& notification);
  mcp::jsonrpc::Response HandleInitialize(const mcp::jsonrpc::Request& request);
  mcp::jsonrpc::Response HandleToolsList(const mcp::jsonrpc::Request& request);
  mcp::jsonrpc::Response HandleToolsCall(const mcp::jsonrpc::Request& request);
  bool StopRaised();

  std::shared_ptr<mcp::transport::Transport> transport_;
  std::map<std::string, Tool> tool_registry_;
  std::map<std::string, ToolInfo> tool_info_;
  std::shared_mutex mu_;
  bool running_ = false;
  bool stop_raised_ = false;  // the server's own stop signal, under mu_
  tool_source::MCPServerInfo server_info_;
  std::mutex loop_mu_;  // guards the loop's handle only, never held with mu_
  std::jthread loop_{};
};

// A server on the server's end of a pair (Transport of this package or any
// other Transport).
std::shared_ptr<Server> NewServer(std::shared_ptr<mcp::transport::Transport> transport,
                                  tool_source::MCPServerInfo server_info);

}  // namespace tolvar::inhouse_mcp::framework
