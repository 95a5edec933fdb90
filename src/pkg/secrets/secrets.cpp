#include "pkg/secrets/secrets.h"

#include <fmt/format.h>

namespace tolvar::secrets {
namespace {

Attributes MCPAttributes(std::string_view server_id, std::string_view variable) {
  return Attributes{{"mcp_server", std::string(server_id)}, {"mcp_variable", std::string(variable)}};
}

Result<std::string> NonEmpty(Result<std::string> secret) {
  if (secret && secret->empty()) return Fail(NotFoundError());
  return secret;
}

}  // namespace

std::string MCPAccount(std::string_view server_id, std::string_view variable) {
  return fmt::format("mcp_{}_{}", server_id, variable);
}

Result<std::string> GetSecret(std::string_view account) {
  return NonEmpty(DefaultKeyring()->Get(kService, account));
}

Status SaveSecret(std::string_view account, std::string_view value) {
  return DefaultKeyring()->Set(kService, account, value);
}

Status SaveMCPSecret(std::string_view server_id, std::string_view variable, std::string_view value) {
  return DefaultKeyring()->Set(kService, MCPAccount(server_id, variable), value,
                               MCPAttributes(server_id, variable));
}

Result<std::string> GetMCPSecret(std::string_view server_id, std::string_view variable) {
  return NonEmpty(DefaultKeyring()->Get(kService, MCPAccount(server_id, variable),
                                        MCPAttributes(server_id, variable)));
}

Status DeleteMCPSecret(std::string_view server_id, std::string_view variable) {
  return DefaultKeyring()->Delete(kService, MCPAccount(server_id, variable),
                                  MCPAttributes(server_id, variable));
}

}  // namespace tolvar::secrets
