// The program's MCP client: over one transport and its protocol it performs
// the handshake with a tool server, lists the server's tools and calls them.
//
// Thread safety: every method may be called from any thread, and calls and
// lists may run at once (the protocol pairs each answer with its request).
// The lock guards the connection state only; Connect and Close hold it for
// writing over the handshake and the close, and no call in flight holds it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/mcp/protocol/protocol.h"
#include "pkg/mcp/transport/transport.h"
#include "pkg/tool_call/tool_call.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::mcp::client {

inline constexpr char kClientName[] = "tolvar";
inline constexpr char kClientVersion[] = "1.0.0";
// A tool list is read over at most this many pages.
inline constexpr int kMaxToolPages = 100;

struct ToolCallParams {
  std::string name{};
  Json arguments = Json::object();  // left out when empty
};
Json ToJson(const ToolCallParams& params);

// "inputSchema" left out when absent; other keys are ignored.
Result<tool_call::ToolDefinition> ParseToolDefinition(const Json& value);

class Client {
 public:
  // The creator builds the transport and the protocol over it; the client
  // starts the protocol in Connect.
  Client(std::shared_ptr<transport::Transport> transport, std::shared_ptr<protocol::Protocol> protocol);

  // Starts the protocol and performs the handshake. On failure the client
  // stays unconnected and the creator closes the transport.
  Status Connect(const Context& ctx);
  // Every page of the list, following "nextCursor".
  Result<std::vector<tool_call::ToolDefinition>> ListTools(const Context& ctx);
  // A tool that fails inside the server comes back as a result with
  // is_error set, not as an error.
  Result<tool_call::ToolResult> CallTool(const Context& ctx, const tool_call::ToolCall& call);
  // The callback may run on the protocol's task while a call is in progress.
  Status RegisterToolsListChangedHandler(std::function<void()> callback);
  Status Close();

  bool IsConnected();
  std::optional<protocol::ServerInfo> GetServerInfo();
  std::optional<protocol::ServerCapabilities> GetCapabilities();

  void SetTimeoutsForTesting(std::chrono::milliseconds list, std::chrono::milliseconds call) {
    list_timeout_ = list;
    call_timeout_ = call;
  }

 private:
  // The capabilities when connected with tools, else the refusal.
  Result<protocol::ServerCapabilities> RequireTools();

  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<protocol::Protocol> protocol_;
  std::string name_ = kClientName;
  std::string version_ = kClientVersion;
  std::optional<protocol::ServerInfo> server_info_{};
  std::optional<protocol::ServerCapabilities> capabilities_{};
  bool connected_ = false;
  std::shared_mutex mutex_;
  std::vector<std::string> root_uris_{};
  std::chrono::milliseconds list_timeout_{std::chrono::seconds(30)};
  std::chrono::milliseconds call_timeout_{std::chrono::seconds(60)};
};

}  // namespace tolvar::mcp::client
