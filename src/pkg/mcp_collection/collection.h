// The tool servers as conversations, agents and the bound services see them:
// two families (the external servers, then the in-process ones), the model
// names of their tools ("<server id>_<tool>"), selections, the routing of a
// model's call to its server, and the exchange registry of running turns.
//
// Thread safety: every method may be called from any thread. The lock
// guards the id map only; it is held for writing over a whole create or
// delete, and never while a family runs a call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/exchange/exchange_context.h"
#include "pkg/mcp/external/container.h"
#include "pkg/mcp/external/health_monitor.h"
#include "pkg/tool_source/tool_source.h"

namespace tolvar::mcp_collection {

// Makes the in-process family over the program's exchange registry.
using InProcessFamilyFactory =
    std::function<Result<std::shared_ptr<tool_source::MCPServerCollection>>(std::shared_ptr<exchange::ExchangeContextManager>)>;

struct CollectionOptions {
  mcp::external::ContainerTimings container{};
  mcp::external::HealthMonitorTimings monitor{};
};

// What goes back to the model for a result: a text, a list of content maps.
Json formatToolResultForAPI(const tool_call::ToolResult& result);

class MCPCollection : public tool_source::IMCPServer {
 public:
  // A call that failed on its server, and a result the server marks as an
  // error, come back as the error (the text the model gets); one that could
  // not be routed as an answer that names the fault.
  Result<Json> ExecuteTool(const Context& ctx, const Json& call, const std::string& exchange_id) override;
  // Tools whose model names a provider would refuse are left out, each
  // logged once.
  std::vector<tool_call::LLMToolDefinition> GetAllTools() override;
  std::vector<tool_call::LLMToolDefinition> GetFilteredToolsList(const std::vector<std::string>& entries) override;
  void RegisterExchangeContext(const std::string& exchange_id, const std::string& conversation_id,
                               const std::string& project_id) override;
  void RegisterExchange(const exchange::ExchangeContext& context) override;
  void UnregisterExchangeContext(const std::string& exchange_id) override;

  // Every family's listing joined, with the tools whose model names a
  // provider would refuse marked; never fails.
  tool_source::MCPServerDetailsMap ListAllServers();
  // Starts every family; a family's failure is logged and the others still
  // start. The first failure comes back, so no caller claims a success.
  Status StartExternalServers();
  void StopAllServers();
  Status StartServer(const std::string& server_id);
  Status StopServer(const std::string& server_id);
  Status CreateAndStartExternalServer(const std::string& server_id, const tool_source::MCPServerConfigDetails& details);
  Status DeleteAndStopExternalServer(const std::string& server_id);
  Status RestartServer(const std::string& server_id);
  // A definition was written, changed or removed by other means than the
  // create and delete here: routing follows at once, and the server is
  // started, restarted or stopped to match it on the container's own task.
  void DefinitionChanged(const std::string& server_id);
  // Routing follows the stored definitions; no server is started or stopped.
  void RefreshServerMapping() { initializeServerMapping(); }
  std::shared_ptr<exchange::ExchangeContextManager> GetExchangeManager() const { return exchange_; }
  std::shared_ptr<mcp::external::ServerContainer> container() const { return container_; }

 private:
  friend Result<std::shared_ptr<MCPCollection>> NewMCPCollection(InProcessFamilyFactory, CollectionOptions);
  MCPCollection() = default;
  void initializeServerMappingUnsafe();
  void initializeServerMapping();
  // The family of a server id: the id map's, else the external one for a
  // server that has a definition or runs there.
  std::shared_ptr<tool_source::MCPServerCollection> FamilyFor(const std::string& server_id);

  std::vector<std::shared_ptr<tool_source::MCPServerCollection>> collections_{};
  std::shared_ptr<mcp::external::ServerContainer> container_{};
  std::map<std::string, std::shared_ptr<tool_source::MCPServerCollection>> server_to_collection_{};
  std::shared_ptr<exchange::ExchangeContextManager> exchange_{};
  std::shared_mutex mutex_;
  // Model names already logged as not offered, so each is logged once.
  std::mutex refused_mu_;
  std::set<std::string> refused_logged_{};
};

// The tool-server screens' listing of `servers`: a stored secret variable
// shows as a mask, never its value, and each stored definition that cannot
// be read is listed too (status "damaged", with where and why) so the user
// can see it and remove it.
Json PageServerListing(const tool_source::MCPServerDetailsMap& servers);

// The external family with its health monitor (nothing started), the
// exchange registry and the in-process family (an empty one without a
// factory). "error: Failed to initialize internal MCP servers: ..." when the
// factory fails.
Result<std::shared_ptr<MCPCollection>> NewMCPCollection(InProcessFamilyFactory in_process = nullptr,
                                                        CollectionOptions options = {});

}  // namespace tolvar::mcp_collection
