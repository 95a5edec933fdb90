/*
 * Builds one collection and offers it to each server factory in turn, passing on the shared
 * stores, bus and exchange manager. A server that comes up is handed back to the collection with
 * Keep. The project and agent servers get the same exchange manager, so an exchange registered
 * there is visible to them.
 */
#include "pkg/inhouse_mcp/servers/servers.h"

#include "pkg/inhouse_mcp/servers/agent_management.h"
#include "pkg/inhouse_mcp/servers/agent_tools.h"
#include "pkg/inhouse_mcp/servers/context_tools.h"
#include "pkg/inhouse_mcp/servers/project_tools.h"
#include "pkg/logger/logger.h"

namespace tolvar::inhouse_mcp::servers {

Result<std::shared_ptr<framework::InternalMCPServerCollection>> InitializeInternalServers(
    std::shared_ptr<project::ProjectContainer> projects, std::shared_ptr<agent::AgentContainer> agents,
    std::shared_ptr<events::EventBus> bus, std::shared_ptr<exchange::ExchangeContextManager> exchanges) {
  auto collection = std::make_shared<framework::InternalMCPServerCollection>();

  auto context = NewContextToolsServer(*collection, projects);
  // Returning here drops the reference to the collection, so the caller gets the error alone.
  if (!context) return Fail(context.error());
  collection->Keep(*context);
  TLOG("Context Tools Server initialized successfully");

  auto project = NewProjectToolsServer(*collection, projects, exchanges);
  if (!project) return Fail(project.error());
  collection->Keep(*project);
  TLOG("Project Tools Server initialized successfully");

  if (agents) {
    if (auto tools = NewAgentToolsServer(*collection, agents, bus, exchanges); !tools) {
      TLOG("Warning: Failed to initialize Agent Tools Server: {}", tools.error());
    } else {
      collection->Keep(*tools);
      TLOG("Agent Tools Server initialized successfully");
    }
    // Tried even when the server above failed. This factory takes exchanges before bus, the
    // reverse of the other.
    if (auto management = NewAgentManagementServer(*collection, agents, exchanges, bus); !management) {
      TLOG("Warning: Failed to initialize Agent Management Server: {}", management.error());
    } else {
      collection->Keep(*management);
      TLOG("Agent Management Server initialized successfully");
    }
  }
  return collection;
}

}  // namespace tolvar::inhouse_mcp::servers
