/*
 * Fills one list in three passes and drops no duplicates, so a secret beats a plain variable of
 * the same name only by standing after it.
 */
#include "pkg/mcp/external/environment.h"

#include <cstdlib>

#include <fmt/format.h>

#include "pkg/logger/logger.h"
#include "pkg/secrets/secrets.h"

namespace tolvar::mcp::external {

PreparedEnvironment prepareEnvironment(std::string_view server_id, const config::MCPServerConfig& config) {
  PreparedEnvironment env;
  for (std::string_view name : kInheritedVariables) {
    // A variable we do not have ourselves is left out, not passed empty.
    if (const char* value = std::getenv(std::string(name).c_str()); value != nullptr) {
      env.entries.push_back(fmt::format("{}={}", name, value));
    }
  }
  for (const auto& [name, value] : config.env) env.entries.push_back(fmt::format("{}={}", name, value));
  for (const auto& name : config.secret_keys) {
    auto secret = secrets::GetMCPSecret(server_id, name);
    if (!secret) {
      TLOG("WARNING: Secret {} not found for server {}, using empty value", name, server_id);
      // Kept out of secret_values, so redaction is never handed an empty string to look for.
      env.entries.push_back(name + "=");
      continue;
    }
    env.entries.push_back(fmt::format("{}={}", name, *secret));
    env.secret_values.push_back(*secret);
  }
  return env;
}

}  // namespace tolvar::mcp::external
