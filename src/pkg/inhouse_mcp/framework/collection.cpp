/*
 * Routes tool calls to in-process servers and manages the lives of the server and client pairs
 * behind them. A call enters through ExecuteTool, is resolved to a concrete server id there or in
 * ExecuteOn, and ends in that client's own ExecuteTool. A pair must be created, its server started
 * and its client connected, in that order, before a call gets through. Shared pointers are copied
 * out of the map under the shared lock, so starting, connecting, calling and stopping happen after
 * it is released. Routing failures come back as errors whose payload is an error result.
 */
#include "pkg/inhouse_mcp/framework/collection.h"

#include <mutex>

#include <fmt/ranges.h>

#include "pkg/logger/logger.h"

namespace tolvar::inhouse_mcp::framework {

namespace {

std::string NoProvider(const std::string& tool) { return fmt::format("no internal server found providing tool {}", tool); }

// Matches the exact, case-sensitive name against the client's kept list, so no exchange with the
// server takes place.
bool Lists(Client& client, const std::string& tool_name) {
  for (const auto& t : client.GetTools()) {
    if (t.name == tool_name) return true;
  }
  return false;
}

}  // namespace

// The caller must already hold mu_, since nothing is locked here. The map is ordered by id, so
// when servers "a" and "b" both list "echo", "a" gets the call. The connection test is needed
// because a client keeps its tool list after a disconnect.
std::shared_ptr<Client> InternalMCPServerCollection::FindProviderLocked(const std::string& tool_name) {
  for (auto& [id, e] : entries_) {
    if (e.client->IsConnected() && Lists(*e.client, tool_name)) return e.client;
  }
  return nullptr;
}

Result<tool_call::ToolResult> InternalMCPServerCollection::ExecuteTool(const Context& ctx,
                                                                            const tool_call::ToolCall& call,
                                                                            const std::string& exchange_id) {
  // Any non-empty id, "internal" included, is left to ExecuteOn; only an empty id is resolved by
  // tool name here.
  if (!call.server_id.empty()) return ExecuteOn(call.server_id, ctx, call, exchange_id);
  std::shared_ptr<Client> client;
  {
    std::shared_lock lock(mu_);
    client = FindProviderLocked(call.name);
  }
  if (!client) return FailCall(call.id, NoProvider(call.name));
  // Hands over the id, not the client, so ExecuteOn looks it up again and repeats the connection
  // check. A client that disconnected since the search is reported as not connected.
  return ExecuteOn(client->server_id(), ctx, call, exchange_id);
}

Result<tool_call::ToolResult> InternalMCPServerCollection::ExecuteOn(const std::string& server_id,
                                                                          const Context& ctx,
                                                                          const tool_call::ToolCall& call,
                                                                          const std::string& exchange_id) {
  TLOG("Executing tool on internal server: {}, Tool: {}", server_id, call.name);
  // A copy, because "internal" is replaced below while server_id keeps the wording the caller used
  // for the messages.
  std::string id = server_id;
  // "internal" is the command GetServers reports for every entry, so it doesn't say which server
  // is meant; the tool name decides. With "echo" listed by "notes", the id becomes "notes".
  if (id == kInternalCommand) {
    std::shared_ptr<Client> found;
    {
      std::shared_lock lock(mu_);
      found = FindProviderLocked(call.name);
    }
    if (!found) {
      std::string message = NoProvider(call.name);
      TLOG("Error: {}", message);
      return FailCall(call.id, message);
    }
    id = found->server_id();
    TLOG("Found tool '{}' in server: {}", call.name, id);
  }
  std::shared_ptr<Client> client;
  // Filled only when the lookup fails, to log the ids that do exist.
  std::vector<std::string> known;
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) client = it->second.client;
    if (!client) {
      for (const auto& [k, e] : entries_) known.push_back(k);
    }
  }
  if (!client) {
    std::string message = fmt::format("internal server {} not found", server_id);
    TLOG("Error: {} (looked for: {})", message, id);
    TLOG("Available internal servers: [{}]", fmt::join(known, " "));
    return FailCall(call.id, message);
  }
  if (!client->IsConnected()) {
    std::string message = fmt::format("internal server {} is not connected", id);
    TLOG("Error: {}", message);
    return FailCall(call.id, message);
  }
  // The tool name isn't checked for a server named outright: an unknown tool travels to the
  // server, whose "tool not found" answer becomes the error.
  return client->ExecuteTool(ctx, call, exchange_id);
}

// Tools come out in server id order under their bare names; a name offered by two servers appears
// twice.
std::vector<tool_call::ToolDefinition> InternalMCPServerCollection::GetAllTools() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, e] : entries_) clients.push_back(e.client);
  }
  std::vector<tool_call::ToolDefinition> tools;
  for (const auto& c : clients) {
    // A disconnected client still holds its old list, which must not be offered.
    if (!c->IsConnected()) continue;
    for (auto& t : c->GetTools()) tools.push_back(std::move(t));
  }
  return tools;
}

Result<tool_source::MCPServerDetailsMap> InternalMCPServerCollection::GetServers() {
  tool_source::MCPServerDetailsMap out;
  std::shared_lock lock(mu_);
  for (const auto& [id, e] : entries_) {
    tool_source::MCPServerDetails d;
    d.info = e.info;
    d.config.command = std::string(kInternalCommand);
    // Read once, so the tool list and the status below rest on the same answer.
    const bool connected = e.client->IsConnected();
    if (connected) {
      for (auto& t : e.client->GetTools()) {
        d.tools.push_back(tool_source::MCPServerTool{t.name, t.description, t.input_schema});
      }
    }
    // A connected server without tools also counts as "stopped"; "running" means there is
    // something to call.
    d.status = connected && !d.tools.empty() ? "running" : "stopped";
    out[id] = std::move(d);
  }
  return out;
}

// Tries every server even after a failure and returns one wrapped error per server that did not
// start.
std::vector<Error> InternalMCPServerCollection::StartAllServers() {
  std::vector<std::pair<std::string, std::shared_ptr<Server>>> servers;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, e] : entries_) servers.emplace_back(id, e.server);
  }
  std::vector<Error> failures;
  for (const auto& [id, server] : servers) {
    // Start fails on a running server, so skipping it lets this be called again without false
    // failures.
    if (server->IsRunning()) continue;
    if (auto s = server->Start(); !s) {
      TLOG("Error starting internal MCP server {}: {}", id, s.error());
      failures.push_back(Wrap(s.error(), fmt::format("failed to start server {}", id)));
    }
  }
  return failures;
}

Status InternalMCPServerCollection::Start() {
  auto failures = StartAllServers();
  if (failures.empty()) return Ok();
  std::vector<std::string> texts;
  for (const auto& f : failures) texts.push_back(f.message());
  return Failf("failed to start some servers: [{}]", fmt::join(texts, " "));
}

// Has no running check, unlike StartAllServers: a server that already runs yields its "server
// already running" error.
Status InternalMCPServerCollection::StartServer(const std::string& server_id) {
  auto server = GetServer(server_id);
  if (!server) return Fail(server.error());
  return (*server)->Start();
}

void InternalMCPServerCollection::Stop() {
  TLOG("[SHUTDOWN] InternalMCPServerCollection.Stop called");
  StopAllServers();
  TLOG("[SHUTDOWN] InternalMCPServerCollection.Stop completed");
}

// Both paths fail; the lookup only chooses the message.
Status InternalMCPServerCollection::StopServer(const std::string& server_id) {
  std::shared_lock lock(mu_);
  if (entries_.contains(server_id)) {
    return Failf("cannot stop internal server {} individually - internal servers persist for the application lifecycle",
                 server_id);
  }
  return Failf("internal server {} not found", server_id);
}

void InternalMCPServerCollection::StopAllServers() {
  TLOG("[SHUTDOWN] InternalMCPServerCollection.StopAllServers called");
  TLOG("[SHUTDOWN] Attempting to acquire RLock on InternalMCPServerCollection mutex");
  // Only ids are gathered, since GetClient and GetServer below take the lock themselves and must
  // not be called while it is held.
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    TLOG("[SHUTDOWN] Successfully acquired RLock on InternalMCPServerCollection mutex");
    for (const auto& [id, e] : entries_) ids.push_back(id);
    TLOG("[SHUTDOWN] Releasing RLock on InternalMCPServerCollection mutex");
  }
  TLOG("[SHUTDOWN] Released RLock on InternalMCPServerCollection mutex, found {} clients and {} servers", ids.size(),
       ids.size());
  for (const auto& id : ids) {
    auto client = GetClient(id);
    if (!client || !(*client)->IsConnected()) continue;
    // A failed disconnect is logged and passed over, so the remaining clients and all servers
    // still get their turn.
    if (auto s = (*client)->Disconnect(); !s) {
      TLOG("Error disconnecting client {}: {}", id, s.error());
    } else {
      TLOG("Disconnected client for server: {}", id);
    }
  }
  for (const auto& id : ids) {
    auto server = GetServer(id);
    if (!server) continue;
    (*server)->Stop();
    TLOG("Stopped internal MCP server: {}", id);
  }
}

Result<std::pair<std::shared_ptr<Server>, std::shared_ptr<Client>>> InternalMCPServerCollection::CreateServer(
    const tool_source::MCPServerInfo& info) {
  // The exclusive lock spans both the check and the insertion, so of two callers with the same id
  // one gets the pair and the other the error.
  std::unique_lock lock(mu_);
  if (entries_.contains(info.id)) return Failf("internal MCP server with ID {} already exists", info.id);
  auto pair = NewTransportPair();
  Entry e{NewServer(pair.server, info), std::make_shared<Client>(info.id, pair.client), info};
  // The copy in the map shares its server and client with the returned pair, so tools registered
  // through the result are the ones served.
  entries_[info.id] = e;
  return std::make_pair(e.server, e.client);
}

Status InternalMCPServerCollection::ConnectClient(const std::string& server_id) {
  auto client = GetClient(server_id);
  if (!client) return Fail(client.error());
  return (*client)->Connect();
}

std::vector<Error> InternalMCPServerCollection::ConnectAllClients() {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, e] : entries_) ids.push_back(id);
  }
  // Failures are collected as in StartAllServers: one client that can't connect doesn't hold back
  // the rest.
  std::vector<Error> failures;
  for (const auto& id : ids) {
    if (auto s = ConnectClient(id); !s) {
      TLOG("Error connecting internal MCP client {}: {}", id, s.error());
      failures.push_back(Wrap(s.error(), fmt::format("failed to connect client {}", id)));
    }
  }
  return failures;
}

Result<std::shared_ptr<Server>> InternalMCPServerCollection::GetServer(const std::string& server_id) {
  std::shared_lock lock(mu_);
  auto it = entries_.find(server_id);
  if (it == entries_.end()) return Failf("internal MCP server with ID {} not found", server_id);
  return it->second.server;
}

// The erased pointer still destroys the object as its real type. owners_ is declared after
// entries_, so the collection lets go of these objects before it lets go of the servers.
void InternalMCPServerCollection::Keep(std::shared_ptr<void> owner) {
  std::unique_lock lock(mu_);
  owners_.push_back(std::move(owner));
}

Result<std::shared_ptr<Client>> InternalMCPServerCollection::GetClient(const std::string& server_id) {
  std::shared_lock lock(mu_);
  auto it = entries_.find(server_id);
  if (it == entries_.end()) return Failf("internal MCP client for server ID {} not found", server_id);
  return it->second.client;
}

}  // namespace tolvar::inhouse_mcp::framework
