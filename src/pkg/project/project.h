// A project: a named place for conversations with its own context, tool
// selection and default model, kept in projects/<id>/project.yaml.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/time.h"

namespace tolvar::project {

inline constexpr const char* kDefaultProjectID = "default";
inline constexpr const char* kDefaultProjectDescription = "Default project for quick conversations";
inline constexpr const char* kProjectFileName = "project.yaml";

struct MCPToolSelection {
  bool enable_all_tools = false;
  // Entries are "<server id>.<tool name>". Absent (JSON null) when the
  // stored selection lists none.
  std::optional<std::vector<std::string>> selected_tools;
};

struct Project {
  std::string id;  // also the name of the project's folder
  std::string name;
  std::string description;
  std::optional<context::Context> context;  // loaded beside the record, never stored in it
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<MCPToolSelection> mcp_tool_selection;
  std::string default_model;
};

struct ProjectSummary {
  std::string id;
  std::string name;
  std::string description;
  Timestamp created_at;
  // Set when the project's files could not be read: the page lists it by its
  // folder so the user can see what is wrong and remove it.
  std::string damaged_error;
  std::string damaged_path;
};

struct UpdateProjectData {
  std::string name;
  std::string description;
};

struct UpdateMCPToolSelectionRequest {
  std::string project_id;
  bool enable_all_tools = false;
  std::optional<std::vector<std::string>> selected_tools;
};

// The slug of the name, "-" and eight characters of a new KSUID.
std::string generateProjectID(std::string_view name);
// Trimmed, the name must be non-empty and at most 100 code points.
Status validateProjectName(std::string_view name);

Json ToJson(const MCPToolSelection& s);
Json ToJson(const Project& p);
Json ToJson(const ProjectSummary& s);
std::string ProjectToYaml(const Project& p);
Result<Project> ProjectFromYaml(std::string_view text);
Result<UpdateProjectData> UpdateProjectDataFromJson(const Json& j);
Result<UpdateMCPToolSelectionRequest> UpdateMCPToolSelectionRequestFromJson(const Json& j);

}  // namespace tolvar::project
