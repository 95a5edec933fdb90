// The in-process family of tool servers as composition makes it: the four
// servers created, started and connected one after the other.
#pragma once

#include <memory>

#include "pkg/agent/container.h"
#include "pkg/events/event_bus.h"
#include "pkg/exchange/exchange_context.h"
#include "pkg/inhouse_mcp/framework/collection.h"
#include "pkg/project/container.h"

namespace tolvar::inhouse_mcp::servers {

// tolvar_context and tolvar_project must come up, or this fails; without an
// agent store the two agent servers are not made, and a failure of either is
// only logged.
Result<std::shared_ptr<framework::InternalMCPServerCollection>> InitializeInternalServers(
    std::shared_ptr<project::ProjectContainer> projects, std::shared_ptr<agent::AgentContainer> agents,
    std::shared_ptr<events::EventBus> bus, std::shared_ptr<exchange::ExchangeContextManager> exchanges);

}  // namespace tolvar::inhouse_mcp::servers
