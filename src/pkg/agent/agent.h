// An agent: a prompt template with declared variables, its model, its tool
// selection and whether it is offered to models as a tool. Kept in
// agents/<id>/config.yaml; the page gets the same keys as JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/time.h"

namespace tolvar::agent {

inline constexpr const char* kAgentConfigFileName = "config.yaml";
inline constexpr const char* kPromptFileName = "prompt.md";
inline constexpr const char* kNewAgentPrompt = "# {{name}}\n\n{{description}}\n\n";
// The server id under which exposed agents are offered, and the longest
// tool id that keeps "<server id>_<tool id>" within the 64 characters that
// model providers accept for a tool name.
inline constexpr std::string_view kAgentToolsServerID = "tolvar_agents";
inline constexpr std::size_t kMaxToolIDLength = 64 - kAgentToolsServerID.size() - 1;
// A template is sent whole with every run; past this it is refused.
inline constexpr std::size_t kMaxPromptTemplateBytes = 512 * 1024;
// The text one run's template renders to: a run that would make more is
// refused before anything is sent or saved.
inline constexpr std::size_t kMaxRenderedPromptBytes = 8 * 1024 * 1024;

struct AgentVariable {
  std::string name{};           // the root name the template uses
  std::string description{};
  std::string default_value{};  // left out when empty
  bool required = false;
  std::string type{};           // left out when empty: "string", "text", "number", "boolean"
  bool operator==(const AgentVariable&) const = default;
};

struct MCPToolSettings {
  std::string tool_id{};  // empty: the agent id is the tool name
  std::string description{};
  bool operator==(const MCPToolSettings&) const = default;
};

struct Agent {
  std::string id;  // also the name of the agent's folder
  std::string name;
  std::string description;
  std::string model;  // empty: the model maker's default
  std::vector<AgentVariable> variables;
  bool enable_all_mcp_tools = false;
  std::vector<std::string> selected_mcp_tools;  // "<server id>.<tool name>"
  bool expose_as_mcp_tool = false;
  std::optional<MCPToolSettings> mcp_tool_settings;
  Timestamp created_at;
  Timestamp updated_at;
  // Set only on a listed folder whose config.yaml cannot be read: the id and
  // name are the folder's, and the page shows the path and the error.
  std::string damaged_error{};
  std::string damaged_path{};
};

struct MCPToolSelection {
  std::string agent_id;
  bool enable_all_tools = false;
  std::vector<std::string> selected_tools;
};
// What the page sends to change the selection.
using UpdateMCPToolSelectionRequest = MCPToolSelection;

struct UpdateAgentMCPExposureData {
  bool expose_as_mcp_tool = false;
  std::optional<MCPToolSettings> mcp_tool_settings{};
};

// The slug of the untrimmed name ("-" for blanks, only a-z 0-9 -), "-" and
// eight characters of a new KSUID.
std::string generateAgentID(std::string_view name);
// Trimmed, the name must be non-empty and at most 100 code points.
Status validateAgentName(std::string_view name);
// The tool-name base of a name: lower-cased, "_" for blanks, only a-z 0-9 _.
std::string ToolIDBase(std::string_view name);
// The raw tool id, or the agent id when that is empty.
std::string EffectiveToolID(const Agent& a);
// Letters, digits, "_" and "-", one to kMaxToolIDLength of them.
Status CheckToolID(std::string_view tool_id);
// A "number" or "boolean" variable (or "int", "integer", "bool").
bool IsTypedScalar(const AgentVariable& v);
// A value of a "number" variable must read as a number, of a "boolean" one
// as true or false, either with blanks around it; a blank one passes. Other
// types take any text.
Status CheckVariableValue(const AgentVariable& v, std::string_view value);

// The values a template sees: a declared number as a number, a declared
// boolean as true or false (so "false" is falsy), a declared array or object
// as such when its text is one; everything else, undeclared names included,
// as the text given. An empty number or boolean is left out.
Json TemplateContext(const std::vector<AgentVariable>& declared, const std::map<std::string, std::string>& values);

Json ToJson(const AgentVariable& v);
Json ToJson(const MCPToolSettings& s);
Json ToJson(const Agent& a);
Json ToJson(const MCPToolSelection& s);

std::string AgentToYaml(const Agent& a);
Result<Agent> AgentFromYaml(std::string_view text);

Result<AgentVariable> AgentVariableFromJson(const Json& j);
Result<std::vector<AgentVariable>> AgentVariablesFromJson(const Json& j);
Result<MCPToolSettings> MCPToolSettingsFromJson(const Json& j);
Result<UpdateMCPToolSelectionRequest> UpdateMCPToolSelectionRequestFromJson(const Json& j);
Result<UpdateAgentMCPExposureData> UpdateAgentMCPExposureDataFromJson(const Json& j);

}  // namespace tolvar::agent
