// The environment of a tool server's process: a few variables of ours, the
// configuration's plain variables, then its secrets from the credential store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/mcp/config/server_config.h"

namespace tolvar::mcp::external {

// The variables of ours that a server's process gets.
inline constexpr std::string_view kInheritedVariables[] = {"PATH", "HOME", "USER", "TMPDIR", "TEMP", "TMP"};

struct PreparedEnvironment {
  // "NAME=value" entries: inherited ones, plain ones, then secret ones. A
  // name given twice counts with its later value when the process starts.
  std::vector<std::string> entries{};
  // The values read from the credential store, for redaction.
  std::vector<std::string> secret_values{};
};

// Never fails: a secret that cannot be read is passed empty and logged.
PreparedEnvironment prepareEnvironment(std::string_view server_id, const config::MCPServerConfig& config);

}  // namespace tolvar::mcp::external
