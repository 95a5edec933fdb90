// tolvar_agent_management: agents as a model manages them (create, change
// the template, add context, run, expose, list, inspect). Every success is
// one text holding a JSON document; every failure is an error of the call.
// Holds no state of its own; calls run at the same time.
#pragma once

#include <memory>

#include "pkg/agent/container.h"
#include "pkg/events/event_bus.h"
#include "pkg/exchange/exchange_context.h"
#include "pkg/inhouse_mcp/framework/collection.h"

namespace tolvar::inhouse_mcp::servers {

inline constexpr const char* kAgentManagementServerID = "tolvar_agent_management";

class AgentManagementServer : public std::enable_shared_from_this<AgentManagementServer> {
 public:
  AgentManagementServer(std::shared_ptr<framework::Server> server, std::shared_ptr<framework::Client> client,
                        std::shared_ptr<agent::AgentContainer> agents,
                        std::shared_ptr<exchange::ExchangeContextManager> exchanges,
                        std::shared_ptr<events::EventBus> bus);
  void RegisterTools();

 private:
  Result<framework::ToolResult> createAgentHandler(const framework::ToolInput& in);
  Result<framework::ToolResult> updateAgentPromptHandler(const framework::ToolInput& in);
  Result<framework::ToolResult> addAgentMemoryHandler(const framework::ToolInput& in);
  Result<framework::ToolResult> addAgentInstructionHandler(const framework::ToolInput& in);
  Result<framework::ToolResult> runAgentHandler(const framework::ToolInput& in);
  Result<framework::ToolResult> exposeAgentAsMCPHandler(const framework::ToolInput& in);
  Result<framework::ToolResult> listAgentsHandler(const framework::ToolInput& in);
  Result<framework::ToolResult> getAgentPromptHandler(const framework::ToolInput& in);
  Result<framework::ToolResult> getAgentDetailsHandler(const framework::ToolInput& in);
  Result<framework::ToolResult> AddContextItem(const framework::ToolInput& in, bool memory);

  std::shared_ptr<framework::Server> server_;
  std::shared_ptr<framework::Client> client_;
  std::shared_ptr<agent::AgentContainer> agentContainer_;
  std::shared_ptr<exchange::ExchangeContextManager> exchangeManager_;
  std::shared_ptr<events::EventBus> eventBus_;
};

Result<std::shared_ptr<AgentManagementServer>> NewAgentManagementServer(
    framework::InternalMCPServerCollection& collection, std::shared_ptr<agent::AgentContainer> agents,
    std::shared_ptr<exchange::ExchangeContextManager> exchanges, std::shared_ptr<events::EventBus> bus);

}  // namespace tolvar::inhouse_mcp::servers
