// What the settings screens see of each tool server.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/json.h"

namespace tolvar::tool_source {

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
  // Why the tool is not offered to models (its model name would be refused
  // by a provider); empty when it is offered.
  std::string refused{};
};

// Model names of at most 64 letters, digits, "_" and "-", as every provider
// takes them.
inline constexpr std::size_t kMaxModelToolNameLength = 64;
// Why a provider would refuse the model name, empty when none would.
std::string ModelToolNameRefusal(std::string_view model_name);

struct MCPServerDetails {
  MCPServerInfo info{};
  MCPServerConfigDetails config{};
  std::vector<MCPServerTool> tools{};
  std::string status{};
  // Why the last start failed, when the status is "failed".
  std::string error{};
  // The server's standard-error log, only when that file exists.
  std::string log_file{};
  // Which of the variables are secret; never sent, only used to leave their
  // values out of log lines.
  std::vector<std::string> secret_keys{};
};

using MCPServerDetailsMap = std::map<std::string, MCPServerDetails>;

inline constexpr char kStatusUnknown[] = "unknown";
inline constexpr char kStatusRunning[] = "running";
inline constexpr char kStatusStopped[] = "stopped";
inline constexpr char kStatusError[] = "error";
// Its last start failed; `error` says why.
inline constexpr char kStatusFailed[] = "failed";
// A start is under way.
inline constexpr char kStatusStarting[] = "starting";

// As the page receives it: {"info", "config", "tools" (left out when empty;
// a tool not offered to models carries "refused"), "status"}.
Json ToJson(const MCPServerDetails& details);
Json ToJson(const MCPServerDetailsMap& servers);
// The same with the values of the secret variables left out, for log lines.
Json ToLogJson(const MCPServerDetailsMap& servers);

}  // namespace tolvar::tool_source
