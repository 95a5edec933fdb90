// The tool-server configuration store: one YAML file per external server in
// the configuration folder's `mcp-servers`, secret variables in the
// credential store. No cache: every call reads the files anew.
//
// Thread safety: every function may be called from any thread at once. One
// process-wide lock serialises the changes (each read-modify-write of a
// file, and a variable's secret with it); it is never held while a server
// starts. Reads take no lock: each file is replaced whole, so a read sees
// the old record or the new one. saveMCPServerConfig takes no lock either:
// outside the store it is for tests and first writes only.
//
// Every operation that takes a server id refuses an empty one and one that
// is not a single path component before any file is touched.
#pragma once

#include <string>
#include <string_view>

#include "pkg/mcp/config/server_config.h"
#include "pkg/tool_source/tool_source.h"
#include "pkg/utils/error.h"

namespace tolvar::mcp::config {

// Every readable configuration by id; a missing folder gives an empty set,
// a file that cannot be read or parsed is logged and listed in `damaged`.
Result<MCPServersConfig> LoadMCPServersConfig();
// kNotFound: "server <id> not found in configuration".
Result<MCPServerConfig> GetMCPServer(std::string_view id);

// A new external server from the page's form; no secrets, no type.
Status AddMCPServerWithDetails(std::string_view id, const MCPServerConfigDetails& details);
// Checks and saves as above (a built-in id cannot be taken over), then, with
// `start` and a container, starts the server outside the store's lock.
Status CreateMCPServer(std::string_view id, bool start, tool_source::MCPServerCollection* container,
                       const MCPServerConfigDetails& details);
// Replaces name, command, arguments and plain variables; keeps secret keys,
// descriptions and type. An unknown id is kNotFound ("server <id> not found
// in configuration"); an empty command is refused.
Status UpdateMCPServerConfig(std::string_view id, const MCPServerConfigDetails& details);
// Sets a plain or a secret variable (moving it between the two), or with an
// empty value removes it from both. An unknown id is kNotFound, except a
// server that ships with the program, whose definition is first written from
// its template (the setup wizard's first write).
Status UpdateMCPServerEnvironmentVariable(std::string_view id, std::string_view name, std::string_view value,
                                          bool is_secret);
// False also when the configuration cannot be read.
bool IsMCPEnvironmentVariableSecret(std::string_view id, std::string_view name);
// Removes the file of a server that is not built-in; its secrets stay.
Status DeleteMCPServerConfig(std::string_view id);
// Removes a definition file that cannot be read or parsed, whatever its type;
// kNotFound when there is no such file or it reads fine.
Status DeleteDamagedMCPServerConfig(std::string_view id);

// "Image Generator" -> "image_generator"; at most 50 bytes; "server_1" when
// nothing is left.
std::string GenerateServerIDFromName(std::string_view name);
// The derived id, else the first free of "<id>_2" .. "<id>_999". A file that
// exists but cannot be read counts as taken.
Result<std::string> GenerateUniqueServerID(std::string_view name);

// The ids of the servers that run inside the program: they have no file, but
// a new external server must never take one, or routing would mix the two.
inline constexpr std::string_view kInProcessServerIDs[] = {"tolvar_context", "tolvar_project", "tolvar_agents",
                                                           "tolvar_agent_management"};
bool IsInProcessServerID(std::string_view id);

// Writes `<folder>/<id>.yaml` whole (0644), creating the folder (0755).
// Variables listed as secret are never written among the plain ones.
Status saveMCPServerConfig(std::string_view id, const MCPServerConfig& config);

}  // namespace tolvar::mcp::config
