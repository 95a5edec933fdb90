/*
 * Connects to one MCP server over a given transport, keeps its tool list and forwards tool calls
 * to it. Connect must succeed before RefreshTools or ExecuteTool can work, and Disconnect ends the
 * session. The mutex guards the connected flag, the MCP client and the tool list: methods that
 * change them hold it exclusively, also during their requests to the server, while readers share
 * it. Failed tool calls come back as errors that also carry a ToolResult.
 */
#include "pkg/inhouse_mcp/framework/client.h"

#include <mutex>

#include "pkg/logger/logger.h"
#include "pkg/mcp/protocol/protocol.h"

namespace tolvar::inhouse_mcp::framework {

tool_call::ToolResult ErrorResult(const std::string& call_id, const std::string& message) {
  return tool_call::ToolResult{.call_id = call_id,
                                    .is_error = true,
                                    .content = {tool_call::ToolContent{.type = "text", .text = message}},
                                    .error = message};
}

std::unexpected<Error> FailCall(const std::string& call_id, const std::string& message, std::optional<Error> cause) {
  Error e = cause ? WrapText(std::move(*cause), message) : Error(message);
  // The payload holds the same message under the id of the call, so a caller that gets the error
  // can still answer that call.
  return Fail(std::move(e).WithPayload(ErrorResult(call_id, message)));
}

Client::Client(std::string server_id, std::shared_ptr<Transport> transport)
    : server_id_(std::move(server_id)), transport_(std::move(transport)) {}

Status Client::Connect() {
  std::unique_lock lock(mu_);
  if (connected_) return Ok();
  if (auto s = transport_->Start(); !s) return Fail(Wrap(s.error(), "failed to start transport"));
  auto protocol = mcp::protocol::NewProtocol(transport_);
  auto client = std::make_shared<mcp::client::Client>(transport_, protocol);
  const Context ctx = Context::Background();
  if (auto s = client->Connect(ctx); !s) {
    (void)transport_->Close();
    return Fail(Wrap(s.error(), "failed to connect to internal server"));
  }
  auto tools = client->ListTools(ctx);
  if (!tools) {
    (void)client->Close();
    (void)transport_->Close();
    return Fail(Wrap(tools.error(), "failed to list tools"));
  }
  // The members are set only after the handshake and the tool list have both succeeded, so an
  // early return leaves the client unconnected.
  mcp_client_ = std::move(client);
  tools_ = std::move(*tools);
  connected_ = true;
  TLOG("Connected to internal MCP server: {}", server_id_);
  return Ok();
}

Status Client::Disconnect() {
  std::unique_lock lock(mu_);
  if (!connected_) return Ok();
  std::optional<Error> failure;
  if (mcp_client_) {
    if (auto s = mcp_client_->Close(); !s) {
      TLOG("Error closing MCP client for server {}: {}", server_id_, s.error());
      failure = Wrap(s.error(), "error closing MCP client");
    }
    mcp_client_.reset();
  }
  // The transport is closed even when closing the client failed. The first failure is the one
  // returned, and the client counts as disconnected either way.
  if (auto s = transport_->Close(); !s && !failure) {
    TLOG("Error closing transport for server {}: {}", server_id_, s.error());
    failure = Wrap(s.error(), "error closing transport");
  }
  connected_ = false;
  TLOG("Disconnected from internal MCP server: {}", server_id_);
  if (failure) return Fail(std::move(*failure));
  return Ok();
}

bool Client::IsConnected() {
  std::shared_lock lock(mu_);
  return connected_;
}

std::vector<tool_call::ToolDefinition> Client::GetTools() {
  std::shared_lock lock(mu_);
  return tools_;
}

Status Client::RefreshTools() {
  std::unique_lock lock(mu_);
  if (!connected_ || !mcp_client_) return Fail("client not connected");
  TLOG("[Client {}] Refreshing tools list", server_id_);
  auto tools = mcp_client_->ListTools(Context::Background());
  // On failure the previous list stays in place.
  if (!tools) return Fail(Wrap(tools.error(), "failed to list tools"));
  tools_ = std::move(*tools);
  TLOG("[Client {}] Tools refreshed, found {} tools", server_id_, tools_.size());
  return Ok();
}

Result<tool_call::ToolResult> Client::ExecuteTool(const Context&, const tool_call::ToolCall& call,
                                                       const std::string& exchange_id) {
  TLOG("[Client {}] Executing tool: {} (ID: {})", server_id_, call.name, call.id);
  std::shared_ptr<mcp::client::Client> client;
  {
    // The lock is held only to copy the pointer, so a slow tool call does not block Connect or
    // Disconnect. The copy keeps the client object alive if Disconnect resets the member
    // meanwhile.
    std::shared_lock lock(mu_);
    if (connected_) client = mcp_client_;
  }
  if (!client) {
    std::string message = fmt::format("internal server {} is not connected", server_id_);
    TLOG("[Client {}] Error: {}", server_id_, message);
    return FailCall(call.id, message);
  }
  tool_call::ToolCall sent = call;
  // Input that is not an object, null included, becomes an empty one so that the exchange id can
  // be set as a key. This works on a copy, and `call` stays unchanged.
  if (!sent.input.is_object()) sent.input = Json::object();
  if (!exchange_id.empty()) {
    sent.input["__exchange_id"] = exchange_id;
    TLOG("[Client {}] Injected ExchangeID: {}", server_id_, exchange_id);
  }
  TLOG("[Client {}] Calling MCP tool with parameters: {}", server_id_, logger::Body(DumpJson(sent.input)));
  auto result = client->CallTool(Context::Background(), sent);
  if (!result) {
    std::string message = fmt::format("failed to execute tool: {}", result.error().message());
    TLOG("[Client {}] Error executing tool: {}", server_id_, result.error());
    return FailCall(call.id, message, result.error());
  }
  TLOG("[Client {}] Tool execution successful", server_id_);
  return result;
}

}  // namespace tolvar::inhouse_mcp::framework
