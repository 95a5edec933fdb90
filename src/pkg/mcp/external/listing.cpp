/*
 * Builds one details record per configured server in two layers: the first comes from the
 * configuration and the credential store alone, the second takes that result and fills in what the
 * container knows of each server. A configuration that cannot be loaded fails the whole call.
 * Trouble with a single server is put into that server's record or the log, and the others are
 * still listed.
 */
#include "pkg/mcp/external/listing.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "pkg/config/config_provider.h"
#include "pkg/config/json_string.h"
#include "pkg/logger/logger.h"
#include "pkg/mcp/config/store.h"
#include "pkg/mcp/external/container.h"
#include "pkg/secrets/secrets.h"

namespace tolvar::mcp::external {

using tool_source::MCPServerDetails;
using tool_source::MCPServerDetailsMap;

// A secret key wins over a plain variable of the same name, even when the secret is missing. Plain
// A=1 with secret keys A and B, where only A is stored as x, gives A=x and B empty.
std::map<std::string, std::string> mergeEnvironmentVariables(std::string_view server_id,
                                                             const config::MCPServerConfig& config) {
  std::map<std::string, std::string> env = config.env;
  for (const auto& name : config.secret_keys) {
    auto secret = secrets::GetMCPSecret(server_id, name);
    if (!secret) {
      TLOG("INFO: Secret {} not found for server {}, using empty value", name, server_id);
      env[name] = "";
      continue;
    }
    env[name] = *secret;
  }
  return env;
}

Result<MCPServerDetailsMap> GetAllMCPServersSimplified() {
  auto configs = config::LoadMCPServersConfig();
  if (!configs) return Fail(Wrap(configs.error(), "failed to load MCP servers configuration"));
  TLOG("loaded serversConfig\n {}", tolvar::config::ToJSONString(ToJson(*configs)));
  MCPServerDetailsMap out;
  for (const auto& [id, c] : configs->servers) {
    MCPServerDetails d;
    d.info.id = id;
    d.info.name = c.name;
    d.info.short_description = c.short_description;
    d.info.description = c.description;
    // An entry without a type counts as external, and the default texts below go by this resolved
    // type.
    d.info.type = c.type.empty() ? std::string(config::kServerTypeExternal) : c.type;
    if (d.info.type == config::kServerTypeExternal) {
      // This exact text is compared again when the server's reported name is applied, so both
      // places must change together.
      if (d.info.short_description.empty()) d.info.short_description = "External MCP Server";
      if (d.info.description.empty()) d.info.description = "External MCP server";
    }
    d.config.name = c.name;
    d.config.command = c.command;
    d.config.args = c.args;
    d.config.env_variables = mergeEnvironmentVariables(id, c);
    d.status = tool_source::kStatusUnknown;
    d.secret_keys = c.secret_keys;
    out.emplace(id, std::move(d));
  }
  return out;
}

Result<MCPServerDetailsMap> GetAllMCPServersWithTools(ServerContainer* container) {
  auto listing = GetAllMCPServersSimplified();
  if (!listing) return Fail(listing.error());
  TLOG("GetAllMCPServersWithTools detailedResults {}",
       tolvar::config::ToJSONString(tool_source::ToLogJson(*listing)));
  if (container == nullptr) return listing;
  // Taken once for the whole listing; a server may start or stop while the loop below is still
  // asking about others.
  std::vector<std::string> running = container->GetRunningServers();
  TLOG("runningServers {}", tolvar::config::ToJSONString(Json(running)));
  // Without a logs directory the listing goes on and log_file is left unset.
  auto logs = tolvar::config::GetMCPLogsDirectoryPath();
  for (auto& [id, d] : *listing) {
    if (logs) {
      // Named only when it is there to be opened.
      std::error_code ec;
      auto path = *logs / (id + ".log");
      // The error code overload does not throw: a path that cannot be examined counts as no file.
      if (std::filesystem::is_regular_file(path, ec)) d.log_file = path.string();
    }
    if (std::find(running.begin(), running.end(), id) == running.end()) {
      // Asked before the recorded failure, so a new start under way is not shown as the failure of
      // an earlier one.
      if (container->IsServerStarting(id)) {
        d.status = tool_source::kStatusStarting;
      } else if (auto failure = container->GetStartFailure(id)) {
        d.status = tool_source::kStatusFailed;
        d.error = *failure;
      } else {
        d.status = tool_source::kStatusStopped;
      }
      continue;
    }
    // Connected is not alive: a process killed, or stopped by a signal,
    // is told as it is.
    if (auto state = container->GetServerProcessState(id)) {
      if (state->kind == transport::PeerState::Kind::kEnded) {
        d.status = tool_source::kStatusFailed;
        d.error = state->reason;
        continue;
      }
      if (state->kind == transport::PeerState::Kind::kStopped) {
        d.status = tool_source::kStatusError;
        d.error = state->reason;
        continue;
      }
    }
    auto tools = container->GetServerTools(id);
    if (!tools) {
      TLOG("Error retrieving tools for server {}: {}", id, tools.error());
      // The record tells only the state here; the reason goes to the log.
      d.status = tool_source::kStatusError;
      continue;
    }
    for (const auto& t : *tools) {
      d.tools.push_back({.name = t.name, .description = t.description, .input_schema = t.input_schema});
    }
    d.status = tool_source::kStatusRunning;
    if (auto info = container->GetServerInfo(id)) {
      // A configured name is replaced only when it is empty or merely repeats the id. For id "fs"
      // with no name and the default short description, a server reporting "Files" is listed as
      // "Files" with "Files MCP Server"; one reporting "fs" keeps the default description.
      if (d.info.name.empty() || d.info.name == id) d.info.name = info->name;
      if ((d.info.short_description.empty() || d.info.short_description == "External MCP Server") &&
          !info->name.empty() && info->name != id) {
        d.info.short_description = info->name + " MCP Server";
      }
    }
  }
  return listing;
}

}  // namespace tolvar::mcp::external
