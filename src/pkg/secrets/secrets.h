// The program's secrets in the credential store: provider API keys and the
// secret environment variables of external tool servers.
#pragma once

#include <string>
#include <string_view>

#include "pkg/secrets/keyring.h"

namespace tolvar::secrets {

inline constexpr std::string_view kService = "tolvar";
inline constexpr std::string_view kAnthropicAccount = "anthropic";
inline constexpr std::string_view kOpenAIAccount = "openai";
inline constexpr std::string_view kVoyageAccount = "voyage";

// The account text of a tool-server secret, "mcp_<server id>_<variable>".
std::string MCPAccount(std::string_view server_id, std::string_view variable);

// The entry of that account in the default keyring. A missing entry, and an
// empty one (which is how a cleared key is kept), give kNotFound; any other
// failure of the store comes back unchanged.
Result<std::string> GetSecret(std::string_view account);
// Writes (or replaces) the entry of that account.
Status SaveSecret(std::string_view account, std::string_view value);

// Tool-server secrets also carry the server id and the variable name as
// attributes of their own, so that two servers whose account texts happen to
// be equal ("a_b" + "c", "a" + "b_c") never share an entry.
Status SaveMCPSecret(std::string_view server_id, std::string_view variable, std::string_view value);
Result<std::string> GetMCPSecret(std::string_view server_id, std::string_view variable);
// A missing entry gives kNotFound.
Status DeleteMCPSecret(std::string_view server_id, std::string_view variable);

}  // namespace tolvar::secrets
