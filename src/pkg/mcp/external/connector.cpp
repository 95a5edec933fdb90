/*
 * Runs one external tool server over a stdio transport and keeps the client that talks to it. Open
 * builds a complete session (transport, protocol, client, tool list) without touching the stored
 * one, and Store puts it in place, for a first Connect and a reconnect alike. ExecuteTool copies
 * the client pointer under the lock and calls without it; a failed call goes through
 * attemptReconnect. Disconnect raises stop_ before it asks for the lock, because a Connect,
 * reconnect or refresh may be holding that lock while it waits on the server.
 */
#include "pkg/mcp/external/connector.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "pkg/config/config_provider.h"
#include "pkg/logger/logger.h"
#include "pkg/mcp/external/environment.h"
#include "pkg/mcp/protocol/protocol.h"
#include "pkg/mcp/transport/stdio_transport.h"

namespace tolvar::mcp::external {
namespace {

// `<logs folder>/<server id>.log`, or empty for the application log.
std::string LogFilePath(const std::string& id) {
  auto dir = tolvar::config::GetMCPLogsDirectoryPath();
  if (!dir) {
    TLOG("Failed to get MCP logs directory path: {}, will log to console", dir.error());
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    TLOG("Failed to create MCP logs directory: {}, will log to console", ec.message());
    return {};
  }
  // LogFileMark in container.cpp builds the same path on its own to quote a failed start, so the
  // two must change together. The id `files` gives `files.log` in the logs folder.
  return (*dir / (id + ".log")).string();
}

// A context that ends with `parent` or with `stop`, whichever comes first.
struct Joined {
  Joined(const Context& parent, const Context& stop) {
    std::tie(ctx, cancel) = WithCancel(parent);
    on_stop.emplace(stop, cancel);
  }
  // The hook on `stop` goes first, so a later stop no longer reaches this join; then the joined
  // context itself is ended.
  ~Joined() {
    on_stop.reset();
    cancel();
  }
  Context ctx = Context::Background();
  CancelFunc cancel{};
  std::optional<ScopedOnCancel> on_stop{};
};

}  // namespace

tool_call::ToolResult FailureResult(const std::string& call_id, const std::string& message) {
  tool_call::ToolResult r;
  r.call_id = call_id;
  r.is_error = true;
  r.content.push_back(tool_call::ToolContent{.type = "text", .text = message});
  r.error = message;
  return r;
}

std::shared_ptr<ServerConnector> ServerConnector::New(std::string id, config::MCPServerConfig config, int max_retries,
                                                      std::chrono::milliseconds retry_delay) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required:
  // RegisterRefresh takes weak_from_this, which would be empty for a connector no shared_ptr owns.
  return std::shared_ptr<ServerConnector>(
      new ServerConnector(std::move(id), std::move(config), max_retries, retry_delay));
}

ServerConnector::ServerConnector(std::string id, config::MCPServerConfig config, int max_retries,
                                 std::chrono::milliseconds retry_delay)
    : id_(std::move(id)), config_(std::move(config)), max_retries_(max_retries), retry_delay_(retry_delay) {
  std::tie(stop_, raise_stop_) = WithCancel(Context::Background());
}

// Harmless after an explicit Disconnect: the second one finds connected_ false and returns Ok.
ServerConnector::~ServerConnector() { (void)Disconnect(); }

// Works on locals and returns them, so a failure at any step leaves the stored session as it was.
// The callers hold mutex_ throughout and pass a context that ends with stop_, which is how
// Disconnect can interrupt the handshake or the listing.
Result<ServerConnector::Session> ServerConnector::Open(const Context& ctx, bool reconnect) {
  PreparedEnvironment env = prepareEnvironment(id_, config_);
  auto made = transport::NewStdioTransport(config_.command, config_.args, env.entries, id_, LogFilePath(id_));
  if (!made) {
    if (reconnect) TLOG("Failed to create transport during reconnection: {}", made.error());
    return Fail(Wrap(made.error(), "failed to create transport"));
  }
  (*made)->SetSecretValues(env.secret_values);
  // Kept because the process id is asked of the concrete type, while the session holds the base
  // type. The pointer stays valid as long as `transport` does.
  transport::StdioTransport* raw = made->get();
  std::shared_ptr<transport::Transport> transport = std::move(*made);
  auto protocol = protocol::NewProtocol(transport);
  auto client = std::make_shared<client::Client>(transport, protocol);
  if (call_timeout_for_testing_) client->SetTimeoutsForTesting(std::chrono::seconds(30), *call_timeout_for_testing_);
  if (auto st = client->Connect(ctx); !st) {
    (void)transport->Close();
    (void)protocol->Close();
    if (reconnect) TLOG("Failed to connect during reconnection: {}", st.error());
    return Fail(Wrap(st.error(), "failed to connect"));
  }
  auto tools = client->ListTools(ctx);
  if (!tools) {
    (void)client->Close();
    if (reconnect) TLOG("Failed to list tools during reconnection: {}", tools.error());
    return Fail(Wrap(tools.error(), "failed to list tools"));
  }
  return Session{.transport = transport, .client = client, .tools = std::move(*tools), .pid = raw->PidForTesting()};
}

void ServerConnector::Store(Session session) {
  RegisterRefresh(session.client);
  transport_ = std::move(session.transport);
  client_ = std::move(session.client);
  tools_ = std::move(session.tools);
  pid_ = session.pid;
  connected_ = true;
}

void ServerConnector::RegisterRefresh(const std::shared_ptr<client::Client>& client) {
  // The notification may come while the connector is going away.
  std::weak_ptr<ServerConnector> weak = weak_from_this();
  (void)client->RegisterToolsListChangedHandler([weak] {
    if (auto self = weak.lock()) self->refreshTools();
  });
}

// Holds the lock for the whole start, so of two callers at once the second waits and then returns
// Ok from the connected_ check, without a second process.
Status ServerConnector::Connect(const Context& ctx) {
  std::unique_lock lock(mutex_);
  if (connected_) return Ok();
  if (stopping_) return Fail(fmt::format("server {} has been stopped", id_));
  // Disconnect cannot get the lock while Open runs, so its signal has to arrive through the
  // context. Joining it with the caller's own lets either side end the start.
  Joined joined(ctx, stop_);
  auto session = Open(joined.ctx, false);
  if (!session) return Fail(session.error());
  Store(std::move(*session));
  reconnect_count_ = 0;
  TLOG("Connected to MCP server: {}", id_);
  return Ok();
}

bool ServerConnector::IsConnected() {
  std::shared_lock lock(mutex_);
  return connected_;
}

// Returns a copy. Disconnect does not empty the list, so a caller that wants the tools of a live
// server must check IsConnected as well.
std::vector<tool_call::ToolDefinition> ServerConnector::GetTools() {
  std::shared_lock lock(mutex_);
  return tools_;
}

std::optional<protocol::ServerInfo> ServerConnector::GetServerInfo() {
  std::shared_lock lock(mutex_);
  if (!client_) return std::nullopt;
  return client_->GetServerInfo();
}

transport::PeerState ServerConnector::ProcessState() {
  std::shared_ptr<transport::Transport> t;
  {
    std::shared_lock lock(mutex_);
    if (!connected_ || !transport_) return {transport::PeerState::Kind::kEnded, "not connected"};
    // The copied pointer keeps the transport alive if a reconnect or Disconnect drops the stored
    // one meanwhile.
    t = transport_;
  }
  // Read without the lock: a look at /proc may take a moment.
  return t->State();
}

int ServerConnector::PidForTesting() {
  std::shared_lock lock(mutex_);
  return connected_ ? pid_ : -1;
}

bool ServerConnector::TransportRunningForTesting() {
  std::shared_lock lock(mutex_);
  return transport_ && transport_->IsRunning();
}

Result<tool_call::ToolResult> ServerConnector::ExecuteTool(const Context&, const tool_call::ToolCall& call, const std::string&) {
  // Takes its own reference under the lock, so the call below can run unlocked while another task
  // replaces or drops client_.
  auto current = [this]() -> std::shared_ptr<client::Client> {
    std::shared_lock lock(mutex_);
    return connected_ ? client_ : nullptr;
  };
  auto not_connected = [&]() -> Result<tool_call::ToolResult> {
    std::string m = fmt::format("server {} is not connected", id_);
    return Fail(Error(m).WithPayload(FailureResult(call.id, m)));
  };
  std::shared_ptr<client::Client> client = current();
  if (!client) return not_connected();
  // The server never sees the exchange id; the client's own time-out bounds
  // the call, not the turn.
  tool_call::ToolCall down = call;
  // The container may have found this server by tool name and left the call's server id empty, so
  // it is filled in here.
  down.server_id = id_;
  auto result = client->CallTool(Context::Background(), down);
  if (result) return result;
  Error first = result.error();
  TLOG("Error calling tool {}: {}", call.name, first);
  // Only a call that never reached the server is sent again: one that was
  // written may be running there still, and a tool that writes or sends
  // must not run twice. The reconnect still serves the calls after it.
  const bool never_sent = first.Payload<protocol::RequestNotSent>() != nullptr;
  // The order of the two tests matters: attemptReconnect must run even when the call may not be
  // repeated. With never_sent false and a successful reconnect, this call still fails with its
  // first error, but the next one finds a fresh client.
  if (!attemptReconnect() || !never_sent) {
    std::string m = fmt::format("failed to execute tool: {}", first.message());
    return Fail(Error(first).WithPayload(FailureResult(call.id, m)));
  }
  // Asked again, because a Disconnect may have come in after attemptReconnect let go of the lock.
  client = current();
  if (!client) return not_connected();
  auto second = client->CallTool(Context::Background(), down);
  if (second) return second;
  std::string m = fmt::format("failed to execute tool after reconnection: {}", second.error().message());
  return Fail(Error(second.error()).WithPayload(FailureResult(call.id, m)));
}

// Drops the old session, pauses, and opens a new one, all under the exclusive lock. If that fails,
// connected_ stays false and later calls are refused as not connected until a Connect succeeds.
bool ServerConnector::attemptReconnect() {
  if (stopping_) return false;
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  // The count is set back by Connect, not by a successful reconnect, so the limit covers all
  // reconnects since then. With max_retries_ at 3, counts 0, 1 and 2 go ahead and a fourth attempt
  // is turned down.
  if (reconnect_count_ >= max_retries_) {
    TLOG("Exceeded maximum reconnection attempts ({}) for server {}", max_retries_, id_);
    return false;
  }
  ++reconnect_count_;
  if (client_) (void)client_->Close();
  if (transport_) (void)transport_->Close();
  client_.reset();
  transport_.reset();
  connected_ = false;
  pid_ = -1;
  TLOG("Attempting reconnection to server {} (attempt {}/{})", id_, reconnect_count_, max_retries_);
  // A stop during the pause ends it, and no process is started.
  if (stop_.WaitFor(retry_delay_)) return false;
  auto session = Open(stop_, true);
  if (!session) return false;
  // Disconnect may have signalled just as Open finished. The new session is not stored yet, so its
  // client is closed here.
  if (stopping_) {
    (void)session->client->Close();
    return false;
  }
  Store(std::move(*session));
  TLOG("Successfully reconnected to server {}", id_);
  return true;
}

// Runs when the server reports a changed tool list. The listing uses stop_, so a Disconnect
// waiting for the lock can end it; on failure the previous list stays in use.
void ServerConnector::refreshTools() {
  std::unique_lock lock(mutex_);
  if (!connected_ || !client_) return;
  auto tools = client_->ListTools(stop_);
  if (!tools) {
    TLOG("Failed to refresh tools: {}", tools.error());
    return;
  }
  tools_ = std::move(*tools);
  TLOG("Updated tools for server {}: {} tools available", id_, tools_.size());
}

// stopping_ is not set back anywhere, so a connector that has been stopped refuses Connect and a
// new one must be made. An error from closing the client is returned, but the session is cleared
// all the same.
Status ServerConnector::Disconnect() {
  TLOG("[SHUTDOWN] ServerConnector.Disconnect called for: {}", id_);
  // First the signal, so a reconnect holding the lock lets go at once.
  stopping_ = true;
  raise_stop_();
  std::unique_lock lock(mutex_);
  if (!connected_) {
    TLOG("[SHUTDOWN] Server {} already disconnected", id_);
    return Ok();
  }
  Status st = Ok();
  if (client_) {
    TLOG("[SHUTDOWN] Closing client for server {}", id_);
    st = client_->Close();
    if (!st) {
      TLOG("[SHUTDOWN] Error closing client for server {}: {}", id_, st.error());
    } else {
      TLOG("[SHUTDOWN] Client closed for server {}", id_);
    }
  }
  client_.reset();
  transport_.reset();
  connected_ = false;
  pid_ = -1;
  TLOG("[SHUTDOWN] Disconnected from MCP server: {}", id_);
  return st;
}

}  // namespace tolvar::mcp::external
