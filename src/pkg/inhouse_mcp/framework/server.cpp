/*
 * Serves named tools over a message transport, speaking JSON-RPC. One loop thread receives and
 * parses messages and hands each request or notification to a detached thread; a request's thread
 * builds and sends its own answer, so answers may leave in another order than their requests came.
 * The tool tables and running flags are shared under mu_, which is released before a handler runs
 * or the loop is joined. Start launches the loop; Stop closes the transport, which makes the
 * loop's receive return, and then waits for it.
 */
#include "pkg/inhouse_mcp/framework/server.h"

#include <mutex>
#include <utility>

#include "pkg/logger/logger.h"
#include "pkg/utils/format_value.h"

namespace tolvar::inhouse_mcp::framework {

namespace jsonrpc = mcp::jsonrpc;

namespace {

constexpr std::string_view kExchangeIDKey = "__exchange_id";

bool IsAbsent(const std::optional<Json>& value) { return !value || value->is_null(); }

// A field that, when present and not null, must be of the given kind.
template <typename Check>
bool FieldFits(const Json& object, const char* key, Check check) {
  // A missing key and an explicit null both pass: {} and {"name": null} fit a string check,
  // {"name": 5} does not. Callers therefore test the type again before reading the value.
  auto it = object.find(key);
  return it == object.end() || it->is_null() || check(*it);
}

// {"clientInfo": {"name", "version"}, "capabilities": raw}; the values are
// not used, only their shape is checked.
bool InitializeParamsFit(const Json& params) {
  if (!params.is_object()) return false;
  return FieldFits(params, "clientInfo", [](const Json& info) {
    return info.is_object() && FieldFits(info, "name", [](const Json& v) { return v.is_string(); }) &&
           FieldFits(info, "version", [](const Json& v) { return v.is_string(); });
  });
}

}  // namespace

std::string NegotiatedProtocolVersion(std::string_view requested) {
  for (std::string_view known : kSupportedProtocolVersions) {
    if (known == requested) return std::string(requested);
  }
  // Relies on the list being ordered oldest first, so a new version belongs at its end: a request
  // for "2024-01-01" matches none and gets "2025-06-18".
  return std::string(kSupportedProtocolVersions.back());
}

Json ToJson(const ToolInfo& info) {
  Json j{{"name", info.name}, {"description", info.description}};
  if (info.input_schema) j["inputSchema"] = *info.input_schema;
  return j;
}

Json ToJson(const ToolResult& result) {
  Json content = Json::array();
  for (const auto& c : result.content) content.push_back(ToJson(c));
  Json j{{"content", std::move(content)}};
  if (result.is_error) j["isError"] = true;
  return j;
}

// The constructor is private, so std::make_shared could not reach it. Shared ownership is
// required: MessageLoop takes its reference through weak_from_this and ends when that yields
// nothing.
std::shared_ptr<Server> NewServer(std::shared_ptr<mcp::transport::Transport> transport,
                                  tool_source::MCPServerInfo server_info) {
  return std::shared_ptr<Server>(new Server(std::move(transport), std::move(server_info)));
}

Server::Server(std::shared_ptr<mcp::transport::Transport> transport, tool_source::MCPServerInfo server_info)
    : transport_(std::move(transport)), server_info_(std::move(server_info)) {}

Server::~Server() {
  Stop();
  // Stop does not join when called on the loop's own thread. The handle must be detached then,
  // since a jthread still joinable at its destruction joins, and a thread cannot join itself.
  if (loop_.joinable() && loop_.get_id() == std::this_thread::get_id()) loop_.detach();
}

void Server::RegisterTool(const std::string& name, const std::string& description,
                          std::optional<Json> input_schema, Tool handler) {
  std::unique_lock lock(mu_);
  // Both tables change under one exclusive lock, so a listing does not show a tool whose handler
  // is not there yet. Calls already running keep their own copy of the old handler.
  tool_registry_[name] = std::move(handler);
  tool_info_[name] = ToolInfo{name, description, std::move(input_schema)};
}

void Server::UpdateTool(const std::string& name, const std::string& description, std::optional<Json> input_schema,
                        Tool handler) {
  RegisterTool(name, description, std::move(input_schema), std::move(handler));
}

void Server::UnregisterTool(const std::string& name) {
  std::unique_lock lock(mu_);
  tool_registry_.erase(name);
  tool_info_.erase(name);
}

std::vector<ToolInfo> Server::GetToolDefinitions() {
  std::shared_lock lock(mu_);
  std::vector<ToolInfo> tools;
  tools.reserve(tool_info_.size());
  for (const auto& [name, info] : tool_info_) tools.push_back(info);
  return tools;
}

Status Server::Start() {
  {
    std::unique_lock lock(mu_);
    if (running_) return Fail("server already running");
    // Claimed before the transport is started, without holding the lock meanwhile, so that of two
    // concurrent calls one fails on the check above. A failed transport start takes the claim
    // back.
    running_ = true;
  }
  if (auto s = transport_->Start(); !s) {
    std::unique_lock lock(mu_);
    running_ = false;
    return Fail(Wrap(s.error(), "failed to start transport"));
  }
  // A loop of an earlier run has ended or ends at once: its transport is closed.
  std::lock_guard loop_lock(loop_mu_);
  loop_ = std::jthread([this] { MessageLoop(); });
  return Ok();
}

void Server::Stop() {
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    running_ = false;
    // Not reset anywhere: a loop launched after this sees it on its first check and returns
    // without receiving, which makes a stop final.
    stop_raised_ = true;
    // Never blocks: closing only raises the pair's stop signal.
    (void)transport_->Close();
  }
  // The closed transport ends the loop's receive at once.
  std::lock_guard loop_lock(loop_mu_);
  // mu_ must be free by now: the loop takes it in StopRaised, so joining under it could deadlock.
  // A call from the loop's own thread skips the join.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

bool Server::IsRunning() {
  std::shared_lock lock(mu_);
  return running_;
}

bool Server::StopRaised() {
  std::shared_lock lock(mu_);
  return stop_raised_;
}

void Server::MessageLoop() {
  while (!StopRaised()) {
    auto received = transport_->Receive();
    if (!received) {
      TLOG("Error receiving message: {}", received.error());
      // An error does not end the loop; the stdio transport, for one, reports an overlong line
      // this way and can still deliver the next.
      continue;
    }
    if (!received->has_value()) return;  // the transport has stopped
    auto parsed = jsonrpc::ParseMessage(**received);
    if (!parsed) {
      TLOG("Error parsing message: {}", parsed.error());
      continue;
    }
    if (std::holds_alternative<jsonrpc::Response>(*parsed)) {
      TLOG("Unexpected message type: {}", "*jsonrpc.Response");
      continue;
    }
    // Each request and notification on a task of its own, which keeps the
    // server alive until it is done; the loop keeps no reference, so the
    // last one is never dropped on this thread.
    std::shared_ptr<Server> self = weak_from_this().lock();
    if (!self) return;  // being destroyed
    if (auto* request = std::get_if<jsonrpc::Request>(&*parsed)) {
      std::thread([self = std::move(self), r = std::move(*request)] { self->HandleRequest(r); }).detach();
    } else {
      std::thread([self = std::move(self), n = std::move(std::get<jsonrpc::Notification>(*parsed))] {
        self->HandleNotification(n);
      }).detach();
    }
  }
}

void Server::HandleRequest(const jsonrpc::Request& request) {
  jsonrpc::Response response;
  if (request.method == "initialize") {
    response = HandleInitialize(request);
  } else if (request.method == "tools/list") {
    response = HandleToolsList(request);
  } else if (request.method == "tools/call") {
    response = HandleToolsCall(request);
  } else if (request.method == "ping") {
    response = jsonrpc::NewSuccessResponse(request.id, Json::object());
  } else {
    response = jsonrpc::NewErrorResponse(request.id, jsonrpc::kMethodNotFound, "method not supported: " + request.method);
  }
  // Encoding never fails: invalid UTF-8 is replaced, not refused.
  if (auto s = transport_->Send(jsonrpc::Encode(response)); !s) TLOG("Error sending response: {}", s.error());
}

jsonrpc::Response Server::HandleInitialize(const jsonrpc::Request& request) {
  if (IsAbsent(request.params) || !InitializeParamsFit(*request.params)) {
    return jsonrpc::NewErrorResponse(request.id, jsonrpc::kInvalidParams, "invalid initialize params");
  }
  Json result = Json::object();
  // Clients that ask for a protocol version need one back; our own client asks for none.
  if (auto it = request.params->find("protocolVersion"); it != request.params->end() && it->is_string()) {
    result["protocolVersion"] = NegotiatedProtocolVersion(it->get<std::string>());
  }
  result["serverInfo"] = Json{{"name", server_info_.name}, {"version", kServerVersion}};
  result["capabilities"] = Json{{"tools", {{"listChanged", true}}}};
  return jsonrpc::NewSuccessResponse(request.id, std::move(result));
}

jsonrpc::Response Server::HandleToolsList(const jsonrpc::Request& request) {
  Json tools = Json::array();
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, info] : tool_info_) tools.push_back(ToJson(info));
  }
  return jsonrpc::NewSuccessResponse(request.id, Json{{"tools", std::move(tools)}});
}

jsonrpc::Response Server::HandleToolsCall(const jsonrpc::Request& request) {
  const bool fits = !IsAbsent(request.params) && request.params->is_object() &&
                    FieldFits(*request.params, "name", [](const Json& v) { return v.is_string(); }) &&
                    FieldFits(*request.params, "arguments", [](const Json& v) { return v.is_object(); });
  if (!fits) return jsonrpc::NewErrorResponse(request.id, jsonrpc::kInvalidParams, "invalid tool call params");
  const Json& params = *request.params;

  ToolInput input;
  // A call without a name passed the shape check; it leaves input.name empty and ends below as
  // "tool not found: " unless a tool is registered under the empty name.
  if (auto it = params.find("name"); it != params.end() && it->is_string()) input.name = it->get<std::string>();
  Tool handler;
  {
    std::shared_lock lock(mu_);
    auto it = tool_registry_.find(input.name);
    // Copied so the lock can go before the handler runs; if the tool is replaced or unregistered
    // meanwhile, this call still finishes with the handler found here.
    if (it != tool_registry_.end()) handler = it->second;
  }
  if (!handler) {
    return jsonrpc::NewErrorResponse(request.id, jsonrpc::kInvalidParams, "tool not found: " + input.name);
  }
  if (auto it = params.find("arguments"); it != params.end() && it->is_object()) {
    // A copy, because the request is const and the exchange id is cut out: {"a": 1,
    // "__exchange_id": "x7"} gives exchange_id "x7" and input {"a": 1}. Left with no other key,
    // input is an empty object, not absent.
    Json arguments = *it;
    if (auto ex = arguments.find(kExchangeIDKey); ex != arguments.end() && ex->is_string()) {
      input.exchange_id = ex->get<std::string>();
      arguments.erase(ex);
    }
    input.input = std::move(arguments);
  }
  input.call_id = FormatValue(request.id);

  auto result = handler(input);
  // Two kinds of failure: an error from the handler becomes a JSON-RPC error, while a ToolResult
  // with is_error set goes out as a successful response carrying "isError".
  if (!result) {
    return jsonrpc::NewErrorResponse(request.id, jsonrpc::kInternalError,
                                     "tool execution failed: " + result.error().message());
  }
  return jsonrpc::NewSuccessResponse(request.id, ToJson(*result));
}

// JSON-RPC gives notifications no answer, so an unknown one is only logged.
void Server::HandleNotification(const jsonrpc::Notification& notification) {
  // Clients of either dialect end the handshake with one of the two names.
  if (notification.method == "initialized" || notification.method == "notifications/initialized") {
    TLOG("Received initialized notification");
  } else {
    TLOG("Received unsupported notification: {}", notification.method);
  }
}

}  // namespace tolvar::inhouse_mcp::framework
