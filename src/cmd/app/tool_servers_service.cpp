/*
 * Lets the page list, create, change, delete and restart external tool servers, and runs their
 * start at program start-up in the background. Changes go to the stored definitions first or
 * through the collection, which owns the running servers; server changes reach the screens as bus
 * events. The background start is one thread handle under a mutex plus an atomic flag, and
 * stopping uses both to catch servers that come up late.
 */
#include "cmd/app/tool_servers_service.h"

#include "pkg/config/json_string.h"
#include "pkg/logger/logger.h"
#include "pkg/mcp/config/store.h"
#include "pkg/utils/fs.h"
#include "platform/unicode/unicode.h"

namespace tolvar::cmd {

namespace {

constexpr std::string_view kToolServersUnavailable = "MCP server functionality not available";
constexpr std::size_t kMaxServerNameLength = 200;

// Server ids name configuration files: one path component, never empty.
Status CheckServerID(const std::string& id) {
  if (id.empty()) return Fail("server ID cannot be empty", ErrorKind::kInvalidArgument);
  return CheckPathComponent("server ID", id);
}

}  // namespace

ToolServersService::ToolServersService(std::shared_ptr<mcp_collection::MCPCollection> mcp,
                                       std::shared_ptr<events::EventBus> bus,
                                       std::function<void(const std::string&)> on_deleted)
    : mcp_(std::move(mcp)), on_deleted_(std::move(on_deleted)) {
  // The callback holds the bus weakly, so the container doesn't keep it alive; once the bus is
  // gone, a change is dropped silently.
  if (mcp_ && mcp_->container() && bus) {
    // The screens read the listing again when a server starts, fails or stops.
    std::weak_ptr<events::EventBus> weak = bus;
    mcp_->container()->SetOnChange([weak](const std::string& id) {
      if (auto bus = weak.lock()) {
        bus->Publish({.name = "mcp.server.changed", .source = "mcp.container", .data = Json{{"server_id", id}}});
      }
    });
  }
}

ToolServersService::~ToolServersService() {
  // The handle is joinable only after a background start that nobody has stopped yet, so an
  // earlier StopAllMCPServers isn't repeated. The join has to happen here, before the members go,
  // because the task writes mcp_start_done_ through this.
  if (mcp_start_.joinable()) StopAllMCPServers();
}

// Reads the stored definitions and so works without a collection, whereas GetMCPServersList asks
// the collection.
Result<Json> ToolServersService::ListMCPServers() {
  auto config = mcp::config::LoadMCPServersConfig();
  if (!config) return Fail(config.error());
  // Stored configurations hold the names of secret variables, never their values.
  Json servers = ToJson(*config)["mcpServers"];
  TLOG("List MCP servers {}", config::ToJSONString(servers));
  return servers;
}

Result<Json> ToolServersService::GetMCPServersList() {
  // No collection gives an empty object and not an error, so the page simply shows no servers.
  if (!mcp_) return Json::object();
  auto servers = mcp_->ListAllServers();
  TLOG("servers with tools\n{}", config::ToJSONString(tool_source::ToLogJson(servers)));
  return mcp_collection::PageServerListing(servers);
}

Json ToolServersService::GetAllMCPTools() {
  Json list = Json::array();
  if (!mcp_) return list;
  for (const auto& t : mcp_->GetAllTools()) list.push_back(ToJson(t));
  return list;
}

// Everything is checked before an id is made or a server started, so a refused request leaves
// nothing behind.
Status ToolServersService::CreateMCPServer(std::string name, Json details) {
  if (!mcp_) return Fail(std::string(kToolServersUnavailable));
  mcp::config::MCPServerConfigDetails d;
  if (auto st = mcp::config::FromJson(details, d); !st) return st;
  std::string_view trimmed = unicode::TrimAsciiSpace(name);
  if (trimmed.empty()) return Fail("server name cannot be empty", ErrorKind::kInvalidArgument);
  // The limit is on the bytes of the name as given, spaces included: 200 pass and 201 fail.
  // Trimming serves only the emptiness check, and the name is stored untrimmed.
  if (name.size() > kMaxServerNameLength) {
    return Fail(fmt::format("server name too long (maximum {} characters)", kMaxServerNameLength),
                ErrorKind::kInvalidArgument);
  }
  if (unicode::TrimAsciiSpace(d.command).empty()) return Fail("server command cannot be empty", ErrorKind::kInvalidArgument);
  auto id = mcp::config::GenerateUniqueServerID(name);
  if (!id) return Fail(Wrap(id.error(), "failed to generate unique server ID"));
  // Only these four fields are taken over. The name comes from the argument, whatever name the
  // details carry, and other details sent by the page are left at their defaults.
  mcp::config::MCPServerConfigDetails stored{.name = name, .command = d.command, .args = d.args,
                                     .env_variables = d.env_variables};
  return mcp_->CreateAndStartExternalServer(*id, stored);
}

Status ToolServersService::UpdateMCPServerConfig(std::string server_id, Json details) {
  mcp::config::MCPServerConfigDetails d;
  if (auto st = mcp::config::FromJson(details, d); !st) return st;
  // The store is written before the collection is told, since DefinitionChanged gets only the id.
  // A failed write returns here and leaves the running server alone.
  if (auto st = mcp::config::UpdateMCPServerConfig(server_id, d); !st) return st;
  // The running server follows its definition without a restart of the program.
  if (mcp_) mcp_->DefinitionChanged(server_id);
  return Ok();
}

Status ToolServersService::UpdateMCPServerEnvironmentVariable(std::string server_id, std::string name,
                                                              std::string value, bool secret) {
  if (auto st = mcp::config::UpdateMCPServerEnvironmentVariable(server_id, name, value, secret); !st) return st;
  // Same order as in UpdateMCPServerConfig; without a collection the variable is still stored.
  if (mcp_) mcp_->DefinitionChanged(server_id);
  return Ok();
}

bool ToolServersService::IsMCPEnvironmentVariableSecret(std::string server_id, std::string name) {
  return mcp::config::IsMCPEnvironmentVariableSecret(server_id, name);
}

Status ToolServersService::DeleteMCPServer(std::string server_id) {
  if (!mcp_) return Fail(std::string(kToolServersUnavailable));
  if (auto st = CheckServerID(server_id); !st) return st;
  if (auto st = mcp_->DeleteAndStopExternalServer(server_id); !st) return st;
  // Runs only after the deletion succeeded, so listeners don't drop their data for a server that
  // is still there.
  if (on_deleted_) on_deleted_(server_id);
  return Ok();
}

Status ToolServersService::RestartMCPServer(std::string server_id) {
  if (!mcp_) return Fail(std::string(kToolServersUnavailable));
  if (auto st = CheckServerID(server_id); !st) return st;
  return mcp_->RestartServer(server_id);
}

void ToolServersService::StopAllMCPServers() {
  TLOG("[SHUTDOWN] App.StopAllMCPServers called");
  if (mcp_) {
    // Stopping cuts the starts under way short; servers that came up
    // before the start task ended are stopped by the second pass.
    const bool start_was_done = mcp_start_done_;
    mcp_->StopAllServers();
    std::jthread start;
    {
      std::lock_guard lock(mcp_start_mu_);
      // The handle is moved out under the lock and joined outside it, so a long join doesn't hold
      // the mutex. When two stops run at once, only one gets the thread to join.
      start = std::move(mcp_start_);
    }
    if (start.joinable()) {
      start.join();
      // The flag was read before the first pass. If it was set then, the start had ended and that
      // pass met all its servers. Reading it after the pass would miss a start that ended in
      // between, whose last servers might still be running.
      if (!start_was_done) mcp_->StopAllServers();
    }
  }
  TLOG("[SHUTDOWN] App.StopAllMCPServers completed");
}

void ToolServersService::StartMCPServersInBackground(std::function<void()> done) {
  std::lock_guard lock(mcp_start_mu_);
  // A thread that has finished but was not joined is still joinable, so a second call does nothing
  // until StopAllMCPServers has taken the first handle.
  if (!mcp_ || mcp_start_.joinable()) return;
  // Off the window's thread: a server that hangs in its handshake costs its
  // own time-out, and the window stays usable meanwhile.
  mcp_start_ = std::jthread([this, mcp = mcp_, done = std::move(done)] {
    TLOG("App.startup: Starting external MCP servers");
    if (auto st = mcp->StartExternalServers(); !st) {
      TLOG("App.startup: Error starting external MCP servers: {}", st.error());
    } else {
      TLOG("App.startup: External MCP servers started successfully");
    }
    // Set after a failed start too, since it means that the start is over, not that it worked. It
    // comes before done(), so a callback already sees the start as ended.
    mcp_start_done_ = true;
    if (done) done();
  });
}

void ToolServersService::Register(bridge::Registry& r) {
  const char* s = "App";
  r.Bind(s, "ListMCPServers", &ToolServersService::ListMCPServers, this);
  r.Bind(s, "GetMCPServersList", &ToolServersService::GetMCPServersList, this);
  r.Bind(s, "GetAllMCPTools", &ToolServersService::GetAllMCPTools, this);
  r.Bind(s, "CreateMCPServer", &ToolServersService::CreateMCPServer, this);
  r.Bind(s, "UpdateMCPServerConfig", &ToolServersService::UpdateMCPServerConfig, this);
  r.Bind(s, "UpdateMCPServerEnvironmentVariable", &ToolServersService::UpdateMCPServerEnvironmentVariable, this);
  r.Bind(s, "IsMCPEnvironmentVariableSecret", &ToolServersService::IsMCPEnvironmentVariableSecret, this);
  r.Bind(s, "DeleteMCPServer", &ToolServersService::DeleteMCPServer, this);
  r.Bind(s, "RestartMCPServer", &ToolServersService::RestartMCPServer, this);
  r.Bind(s, "StopAllMCPServers", &ToolServersService::StopAllMCPServers, this);
}

}  // namespace tolvar::cmd
