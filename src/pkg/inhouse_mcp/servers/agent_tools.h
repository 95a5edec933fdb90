// tolvar_agents: one tool per exposed agent. A call runs the agent once with
// its arguments as template variables and answers with the text the run
// streamed. The tool list follows the agent store's exposure events, and the
// client's cached list is refreshed after each, so the next turn sees it.
//
// Thread safety: tool calls run on the server's tasks and share nothing but
// the agent store; event handlers run on the bus's tasks, one event at a
// time. The small owner table is guarded by its own lock, taken alone.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/agent/container.h"
#include "pkg/events/event_bus.h"
#include "pkg/exchange/exchange_context.h"
#include "pkg/inhouse_mcp/framework/collection.h"

namespace tolvar::inhouse_mcp::servers {

inline constexpr std::string_view kAgentToolsServerID = agent::kAgentToolsServerID;

// {"type": "object", "properties": {...}, "required": [...]} from the
// agent's variables.
Json agentToJSONSchema(const agent::Agent& a);
// A tool argument as a template variable's text; fails for a value that
// cannot be written as JSON.
Result<std::string> convertToString(const Json& value);

class AgentToolsServer : public std::enable_shared_from_this<AgentToolsServer> {
 public:
  AgentToolsServer(std::shared_ptr<framework::Server> server, std::shared_ptr<framework::Client> client,
                   std::shared_ptr<agent::AgentContainer> agents, std::shared_ptr<events::EventBus> bus,
                   std::shared_ptr<exchange::ExchangeContextManager> exchanges);
  ~AgentToolsServer();

  Status registerAgentTools();
  void Subscribe();
  // One of the four agent events; public for the bus's handler.
  Status HandleEvent(const events::Event& event);

 private:
  void RegisterAgentTool(const agent::Agent& a, const char* log_line);
  // Removes the tool unless another agent has taken its name since.
  void UnregisterAgentTool(const std::string& name, const std::string& agent_id, const char* log_line);
  Result<framework::ToolResult> CallAgent(const std::string& agent_id, const framework::ToolInput& in);
  Status RefreshClientTools();

  std::shared_ptr<framework::Server> server_;
  std::shared_ptr<framework::Client> client_;
  std::shared_ptr<agent::AgentContainer> agentContainer_;
  std::shared_ptr<events::EventBus> eventBus_;
  std::shared_ptr<exchange::ExchangeContextManager> exchangeManager_;
  events::UnsubscribeFunc unsubscribe_;
  std::mutex owners_mu_;
  std::map<std::string, std::string> owners_;  // tool name -> agent id
};

// The exchange registry gives a call's depth of agent runs, so runs that
// call agents again stop at agent::kMaxAgentRunDepth.
Result<std::shared_ptr<AgentToolsServer>> NewAgentToolsServer(
    framework::InternalMCPServerCollection& collection, std::shared_ptr<agent::AgentContainer> agents,
    std::shared_ptr<events::EventBus> bus, std::shared_ptr<exchange::ExchangeContextManager> exchanges);

// The depth of agent runs around the call's exchange: 0 outside any run.
int CallerAgentDepth(const exchange::ExchangeContextManager* exchanges, const std::string& exchange_id);

}  // namespace tolvar::inhouse_mcp::servers
