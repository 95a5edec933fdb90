// What the settings screens see of each tool server.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/utils/json.h"

namespace tolvar::mcp_collection {

struct MCPServerInfo {
  std::string id{};
  std::string name{};
  std::string short_description{};
  std::string description{};
  std::string type{};
};

// What the page sends when it creates or edits a server.
struct MCPServerConfigDetails {
  std::string name{};
  std::string command{};
  std::vector<std::string> args{};
  std::map<std::string, std::string> env_variables{};
};

struct MCPServerTool {
  std::string name{};
  std::string description{};
  Json input_schema{};
};

struct MCPServerDetails {
  MCPServerInfo info{};
  MCPServerConfigDetails config{};
  std::vector<MCPServerTool> tools{};
  std::string status{};
};

using MCPServerDetailsMap = std::map<std::string, MCPServerDetails>;

}  // namespace tolvar::mcp_collection
