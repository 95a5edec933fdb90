// One external tool server's stored configuration and its file form.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tool_source/server_details.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::mcp::config {

using tool_source::MCPServerConfigDetails;

inline constexpr std::string_view kServerTypeExternal = "external";
inline constexpr std::string_view kServerTypeBuiltIn = "built-in";
inline constexpr std::string_view kServerTypeInternal = "internal";

// Stored as `mcp-servers/<server id>.yaml`; the id is the file name only.
// Values of the variables named in `secret_keys` live in the credential
// store, never in the file.
struct MCPServerConfig {
  std::string name{};
  std::string command{};
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  std::vector<std::string> secret_keys{};
  std::string description{};
  std::string short_description{};
  std::string type{};  // empty or "external", "built-in", "internal"

  bool operator==(const MCPServerConfig&) const = default;
};

// A definition file that could not be read or parsed.
struct DamagedServerConfig {
  std::string path{};
  std::string error{};
};

struct MCPServersConfig {
  std::map<std::string, MCPServerConfig> servers{};
  std::map<std::string, DamagedServerConfig> damaged{};
};

// The file text: keys in declared order, empty fields left out but
// "command", env entries by name.
std::string EncodeServerConfig(const MCPServerConfig& config);
// Keys the record does not declare are ignored; an empty file is an empty
// configuration.
Result<MCPServerConfig> DecodeServerConfig(std::string_view text);

// As the page receives it.
Json ToJson(const MCPServerConfig& config);
Json ToJson(const MCPServersConfig& config);  // {"mcpServers": {...}}

// The page's create/edit form; a missing or null field stays empty, a field
// of the wrong kind is refused and leaves `out` untouched.
Status FromJson(const Json& value, MCPServerConfigDetails& out);

// The records with their field names, for log lines:
// {Name:x Command:y Args:[a b] Env:map[K:v] ...}.
std::string FormatFields(const MCPServerConfig& config);
std::string FormatFields(const MCPServerConfigDetails& details);

}  // namespace tolvar::mcp::config
