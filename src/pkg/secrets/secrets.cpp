#include "pkg/secrets/secrets.h"

#include <fmt/format.h>

#include "pkg/utils/redact.h"

namespace tolvar::secrets {
namespace {

Attributes MCPAttributes(std::string_view server_id, std::string_view variable) {
  return Attributes{{"mcp_server", std::string(server_id)}, {"mcp_variable", std::string(variable)}};
}

Result<std::string> NonEmpty(Result<std::string> secret) {
  if (secret && secret->empty()) return Fail(NotFoundError());
  return secret;
}

// Every value that passes through here is known from then on, so the logs,
// turn logs and tool results replace it wherever it turns up.
Result<std::string> Known(Result<std::string> value) {
  if (value) AddKnownSecret(*value);
  return value;
}

}  // namespace

std::string MCPAccount(std::string_view server_id, std::string_view variable) {
  return fmt::format("mcp_{}_{}", server_id, variable);
}

Result<std::string> GetSecret(std::string_view account) {
  return Known(NonEmpty(DefaultKeyring()->Get(kService, account)));
}

Status SaveSecret(std::string_view account, std::string_view value) {
  AddKnownSecret(value);
  return DefaultKeyring()->Set(kService, account, value);
}

Status SaveMCPSecret(std::string_view server_id, std::string_view variable, std::string_view value) {
  AddKnownSecret(value);
  return DefaultKeyring()->Set(kService, MCPAccount(server_id, variable), value,
                               MCPAttributes(server_id, variable));
}

Result<std::string> GetMCPSecret(std::string_view server_id, std::string_view variable) {
  return Known(NonEmpty(DefaultKeyring()->Get(kService, MCPAccount(server_id, variable),
                                              MCPAttributes(server_id, variable))));
}

Status DeleteMCPSecret(std::string_view server_id, std::string_view variable) {
  return DefaultKeyring()->Delete(kService, MCPAccount(server_id, variable),
                                  MCPAttributes(server_id, variable));
}

}  // namespace tolvar::secrets
