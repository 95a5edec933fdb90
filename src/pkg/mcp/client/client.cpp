/*
 * Runs a session with one MCP server over the protocol object. Connect performs the handshake and
 * stores the server's info and capabilities; ListTools and CallTool first pass RequireTools, which
 * checks that state, then send their request with the lock released and parse the answer. Parse
 * errors come back wrapped with the step that failed, while a tool's own failure is returned as an
 * ordinary result. Close clears the connected flag, after which further lists and calls are
 * refused.
 */
#include "pkg/mcp/client/client.h"

#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <utility>

#include "pkg/logger/logger.h"
#include "pkg/utils/json_fields.h"

namespace tolvar::mcp::client {

Json ToJson(const ToolCallParams& params) {
  Json j{{"name", params.name}};
  // Arguments that are not an object are dropped just like empty ones, so the key is sent only
  // with something in it.
  if (params.arguments.is_object() && !params.arguments.empty()) j["arguments"] = params.arguments;
  return j;
}

Result<tool_call::ToolDefinition> ParseToolDefinition(const Json& value) {
  tool_call::ToolDefinition t;
  JsonFields f(value, "ToolDefinition");
  f.Str("name", t.name).Str("description", t.description).Any("inputSchema", t.input_schema);
  if (!f.status()) return Fail(f.status().error());
  return t;
}

namespace {

Result<std::vector<tool_call::ToolDefinition>> ParseToolList(const Json& result, std::string& next_cursor) {
  std::vector<tool_call::ToolDefinition> tools;
  JsonFields f(result, "ToolsList");
  // A "nextCursor" that is not a string counts as none: next_cursor keeps the caller's empty value
  // and the page is taken as the last.
  if (result.is_object() && result.contains("nextCursor") && result["nextCursor"].is_string()) {
    next_cursor = result["nextCursor"].get<std::string>();
  }
  f.Field("tools", [&](const Json& v) -> Status {
    if (!v.is_array()) return Failf("cannot unmarshal {} into field ToolsList.tools of type list", JsonKindName(v));
    for (const auto& item : v) {
      auto t = ParseToolDefinition(item);
      // One malformed tool fails the whole page instead of being skipped.
      if (!t) return Fail(t.error());
      tools.push_back(std::move(*t));
    }
    return Ok();
  });
  if (!f.status()) return Fail(f.status().error());
  return tools;
}

// The regular shape: "isError" and "content".
Status ParseCallResult(const Json& result, tool_call::ToolResult& out) {
  // Fills `out` as it reads, so a failure can leave it half filled; CallTool then discards it and
  // builds a fresh result.
  JsonFields f(result, "CallToolResult");
  f.Bool("isError", out.is_error);
  f.Field("content", [&](const Json& v) -> Status {
    if (!v.is_array()) return Failf("cannot unmarshal {} into field CallToolResult.content of type list", JsonKindName(v));
    for (const auto& item : v) {
      tool_call::ToolContent c;
      if (Status s = FromJson(item, c); !s) return s;
      out.content.push_back(std::move(c));
    }
    return Ok();
  });
  return f.status();
}

}  // namespace

Client::Client(std::shared_ptr<transport::Transport> transport, std::shared_ptr<protocol::Protocol> protocol)
    : transport_(std::move(transport)), protocol_(std::move(protocol)) {}

Status Client::Connect(const Context& ctx) {
  std::unique_lock lock(mutex_);
  if (connected_) return Fail("client is already connected");
  if (auto s = protocol_->Start(); !s) return Fail(Wrap(s.error(), "failed to start protocol"));
  protocol::ClientCapabilities caps{.tools = protocol::ToolsClientCapabilities{true},
                                    .resources = protocol::ResourcesClientCapabilities{true},
                                    .prompts = protocol::PromptsClientCapabilities{true}};
  auto result = protocol_->Initialize(ctx, name_, version_, caps, root_uris_);
  if (!result) return Fail(Wrap(result.error(), "initialization failed"));
  // Stored under the same lock as connected_, which is set last, so a reader that sees the client
  // connected also finds the info and capabilities of that handshake.
  server_info_ = result->server_info;
  capabilities_ = result->capabilities;
  connected_ = true;
  TLOG("Connected to MCP server {} (version {})", server_info_->name, server_info_->version);
  return Ok();
}

// Returns a copy, so the caller holds no lock while its request is on the way. The connection may
// therefore close between this check and the send.
Result<protocol::ServerCapabilities> Client::RequireTools() {
  std::shared_lock lock(mutex_);
  if (!connected_) return Fail("client is not connected");
  if (!capabilities_ || !capabilities_->tools) return Fail("server does not support tools");
  return *capabilities_;
}

Result<std::vector<tool_call::ToolDefinition>> Client::ListTools(const Context& ctx) {
  if (auto caps = RequireTools(); !caps) return Fail(caps.error());
  std::vector<tool_call::ToolDefinition> all;
  std::string cursor;
  // The first request carries no params. If its answer names the cursor "a", the second sends
  // {"cursor": "a"}, and an answer without a cursor ends the loop with the tools of both pages in
  // order.
  for (int page = 0; page < kMaxToolPages; ++page) {
    std::optional<Json> params;
    if (!cursor.empty()) params = Json{{"cursor", cursor}};
    // The timeout applies to each page's request, not to the list as a whole.
    auto response = protocol_->SendRequest(ctx, "tools/list", std::move(params), list_timeout_);
    if (!response) return Fail(Wrap(response.error(), "failed to list tools"));
    std::string next;
    auto tools = ParseToolList(response->result.value_or(Json()), next);
    if (!tools) return Fail(Wrap(tools.error(), "failed to parse tools list"));
    std::move(tools->begin(), tools->end(), std::back_inserter(all));
    if (next.empty()) return all;
    // Catches a server that keeps handing back the same cursor. One that alternates between "a"
    // and "b" passes this check and is stopped by the page limit.
    if (next == cursor) return Fail(fmt::format("failed to list tools: the server repeats the cursor \"{}\"", next));
    cursor = std::move(next);
  }
  // The tools gathered so far are dropped: a caller gets the full list or an error, not a part.
  return Fail(fmt::format("failed to list tools: more than {} pages", kMaxToolPages));
}

Result<tool_call::ToolResult> Client::CallTool(const Context& ctx, const tool_call::ToolCall& call) {
  if (auto caps = RequireTools(); !caps) {
    // The payload marks a refusal made before anything was sent, so a caller can tell it from a
    // call that failed after the request went out.
    return Fail(Error(caps.error().message()).WithPayload(protocol::RequestNotSent{}));
  }
  // Input that is not an object becomes an empty one, which ToJson then leaves out.
  ToolCallParams params{.name = call.name, .arguments = call.input.is_object() ? call.input : Json::object()};
  auto response = protocol_->SendRequest(ctx, "tools/call", ToJson(params), call_timeout_);
  if (!response) return Fail(Wrap(response.error(), "failed to call tool"));
  if (!response->result) {
    return Fail(Wrap(Error("response has no result"), "failed to parse tool result"));
  }
  const Json& raw = *response->result;

  tool_call::ToolResult result;
  // The id comes from the caller's call, not from the answer, and ties the result to it.
  result.call_id = call.id;
  Status first = ParseCallResult(raw, result);
  if (first) {
    if (result.is_error) {
      // Only the first text item becomes the error; the full content stays in the result. With an
      // image followed by two texts, the first of the texts is taken.
      for (const auto& c : result.content) {
        if (c.type == "text") {
          result.error = c.text;
          break;
        }
      }
    }
    return result;
  }
  TLOG("Error parsing tool result: {}", first.error());
  // Some servers answer a failure with a bare "error" text.
  std::string message;
  JsonFields f(raw, "ErrorResult");
  f.Str("error", message);
  // Reports the first parse's error, since that one describes what was wrong with the regular
  // shape.
  if (!f.status() || message.empty()) return Fail(Wrap(first.error(), "failed to parse tool result"));
  tool_call::ToolResult failed;
  failed.call_id = call.id;
  failed.is_error = true;
  // The message goes in twice, as content and as error, matching what a regular failed result with
  // one text item holds.
  failed.content.push_back(tool_call::ToolContent{.type = "text", .text = message});
  failed.error = message;
  return failed;
}

Status Client::RegisterToolsListChangedHandler(std::function<void()> callback) {
  {
    // The lock covers only the check and is released before the handler is registered.
    std::shared_lock lock(mutex_);
    if (!connected_) return Fail("client is not connected");
    if (!capabilities_ || !capabilities_->tools || !capabilities_->tools->list_changed) {
      return Fail("server does not support tools list changed notifications");
    }
  }
  protocol_->RegisterNotificationHandler("notifications/tools/list_changed",
                                         [cb = std::move(callback)](const jsonrpc::Notification&) -> Status {
                                           // The notification's content is ignored; the callback
                                           // learns only that the list changed and has to fetch it
                                           // again itself.
                                           cb();
                                           return Ok();
                                         });
  return Ok();
}

Status Client::Close() {
  TLOG("[SHUTDOWN] Client.Close called");
  std::unique_lock lock(mutex_);
  if (!connected_) {
    TLOG("[SHUTDOWN] Client already closed");
    return Ok();
  }
  // Cleared before the protocol is closed, so the client counts as closed even when that fails,
  // and a second Close returns Ok without trying again.
  connected_ = false;
  TLOG("[SHUTDOWN] Closing protocol");
  Status s = protocol_->Close();
  if (!s) {
    TLOG("[SHUTDOWN] Error closing protocol: {}", s.error());
  } else {
    TLOG("[SHUTDOWN] Protocol closed successfully");
  }
  TLOG("[SHUTDOWN] Client.Close completed");
  return s;
}

bool Client::IsConnected() {
  std::shared_lock lock(mutex_);
  return connected_;
}

std::optional<protocol::ServerInfo> Client::GetServerInfo() {
  std::shared_lock lock(mutex_);
  // Empty until a handshake has succeeded. Close does not reset it, so the last server's info can
  // still be read afterwards.
  return server_info_;
}

std::optional<protocol::ServerCapabilities> Client::GetCapabilities() {
  std::shared_lock lock(mutex_);
  return capabilities_;
}

}  // namespace tolvar::mcp::client
