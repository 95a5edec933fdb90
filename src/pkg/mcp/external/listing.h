// The listing of the configured tool servers for the settings screens:
// descriptions, configuration with the values of the secret variables, and,
// given the container, each server's state, tools and reported name. Nothing
// is cached; every call reads the files and the credential store anew.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/mcp/config/server_config.h"
#include "pkg/tool_source/server_details.h"

namespace tolvar::mcp::external {

class ServerContainer;

// Plain variables plus the values of the secret ones (empty when missing).
std::map<std::string, std::string> mergeEnvironmentVariables(std::string_view server_id,
                                                             const config::MCPServerConfig& config);
// Every state "unknown".
Result<tool_source::MCPServerDetailsMap> GetAllMCPServersSimplified();
// With state, tools and reported names; without a container as above.
Result<tool_source::MCPServerDetailsMap> GetAllMCPServersWithTools(ServerContainer* container);

}  // namespace tolvar::mcp::external
