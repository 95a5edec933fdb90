/*
 * Turns project records into YAML and JSON and back, makes ids from names and checks names.
 * ProjectToYaml and ProjectFromYaml are the two halves of the stored record and must agree on its
 * keys, while the ToJson overloads build the outgoing form and the FromJson functions read update
 * requests. No state is shared. The readers stop at the first error and return it, so a caller
 * gets either a whole struct or a failure.
 */
#include "pkg/project/project.h"

#include "pkg/utils/json_fields.h"
#include "pkg/utils/ksuid.h"
#include "platform/unicode/unicode.h"
#include "platform/yaml/yaml.h"

namespace tolvar::project {
namespace {

// Counted in code points, not bytes. The error text in validateProjectName spells the number out,
// so the two have to change together.
constexpr std::size_t kMaxNameLength = 100;

// Starts from an explicit array so that an empty vector becomes [] and not null.
Json Strings(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

Result<MCPToolSelection> SelectionFromYaml(const yaml::Node& node) {
  MCPToolSelection s;
  if (!node.IsMapping()) return Fail(yaml::UnmarshalError(node, "project.MCPToolSelection"));
  if (const auto* all = node.Find("enable_all_tools")) {
    auto v = yaml::AsBool(*all);
    if (!v) return Fail(v.error());
    s.enable_all_tools = *v;
  }
  // A missing key and an explicit null both leave selected_tools unset, whereas an empty list sets
  // it to an empty vector.
  if (const auto* tools = node.Find("selected_tools"); tools != nullptr && !tools->IsNull()) {
    auto v = yaml::AsStringList(*tools);
    if (!v) return Fail(v.error());
    s.selected_tools = std::move(*v);
  }
  return s;
}

Json ContextJson(const Project& p) { return p.context ? context::ToJson(*p.context) : Json(nullptr); }

// Keeps null apart from []: null gives an unset optional, [] an empty vector that is present. One
// item that is not a string fails the whole list; record only names the target in the message.
Result<std::optional<std::vector<std::string>>> OptionalStrings(const Json& j, std::string_view record) {
  if (j.is_null()) return std::optional<std::vector<std::string>>();
  if (!j.is_array()) return Failf("json: cannot unmarshal {} into {}.selected_tools", JsonKindName(j), record);
  std::vector<std::string> out;
  for (const auto& item : j) {
    if (!item.is_string()) return Failf("json: cannot unmarshal {} into {}.selected_tools", JsonKindName(item), record);
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace

// The name is not trimmed first: "  My Project " becomes "--my-project-", then "-" and the eight
// characters follow. A name with nothing usable, such as "!!!", leaves an id that begins with "-".
std::string generateProjectID(std::string_view name) {
  return unicode::Slug(name, '-') + "-" + NewKsuid().substr(0, 8);
}

// Only the check works on the trimmed text. The caller gets a status, not the trimmed name, so
// surrounding spaces stay in whatever it stores.
Status validateProjectName(std::string_view name) {
  std::string_view trimmed = unicode::TrimSpace(name);
  if (trimmed.empty()) return Fail("project name cannot be empty", ErrorKind::kInvalidArgument);
  if (unicode::CountCodePoints(trimmed) > kMaxNameLength) {
    return Fail("project name too long (maximum 100 characters)", ErrorKind::kInvalidArgument);
  }
  return Ok();
}

Json ToJson(const MCPToolSelection& s) {
  return Json{{"enable_all_tools", s.enable_all_tools},
              {"selected_tools", s.selected_tools ? Strings(*s.selected_tools) : Json(nullptr)}};
}

Json ToJson(const Project& p) {
  Json j = {{"id", p.id},
            {"name", p.name},
            {"description", p.description},
            {"context", ContextJson(p)},
            {"created_at", FormatRFC3339Nano(p.created_at)},
            {"updated_at", FormatRFC3339Nano(p.updated_at)}};
  // These two keys are left out when unset, while "context" above is present as null.
  if (p.mcp_tool_selection) j["mcp_tool_selection"] = ToJson(*p.mcp_tool_selection);
  if (!p.default_model.empty()) j["default_model"] = p.default_model;
  return j;
}

Json ToJson(const ProjectSummary& s) {
  Json j{{"id", s.id}, {"name", s.name}, {"description", s.description}, {"created_at", FormatRFC3339Nano(s.created_at)}};
  // The error text alone decides whether a summary counts as damaged; a path without an error is
  // not shown.
  if (!s.damaged_error.empty()) j["damaged"] = Json{{"path", s.damaged_path}, {"error", s.damaged_error}};
  return j;
}

// The context is left out because it is loaded separately from the record.
std::string ProjectToYaml(const Project& p) {
  Json j = {{"id", p.id},
            {"name", p.name},
            {"description", p.description},
            {"created_at", FormatRFC3339Nano(p.created_at)},
            {"updated_at", FormatRFC3339Nano(p.updated_at)}};
  if (p.mcp_tool_selection) {
    Json sel = {{"enable_all_tools", p.mcp_tool_selection->enable_all_tools}};
    const auto& tools = p.mcp_tool_selection->selected_tools;
    // An empty list is written like an unset one, so [] comes back from the file as unset and
    // shows as null in JSON.
    if (tools && !tools->empty()) sel["selected_tools"] = Strings(*tools);
    j["mcp_tool_selection"] = std::move(sel);
  }
  if (!p.default_model.empty()) j["default_model"] = p.default_model;
  return yaml::Emit(j);
}

Result<Project> ProjectFromYaml(std::string_view text) {
  auto root = yaml::Parse(text);
  if (!root) return Fail(root.error());
  Project p;
  // Empty text is a success with every field at its default, so callers have to check the id
  // themselves.
  if (root->IsNull()) return p;
  if (!root->IsMapping()) return Fail(yaml::UnmarshalError(*root, "project.Project"));
  // Unknown keys are skipped, so they vanish when the record is next written through
  // ProjectToYaml. Missing keys leave the defaults.
  for (const auto& [key, value] : root->entries) {
    if (key == "id" || key == "name" || key == "description" || key == "default_model") {
      auto v = yaml::AsString(value);
      if (!v) return Fail(v.error());
      (key == "id" ? p.id : key == "name" ? p.name : key == "description" ? p.description : p.default_model) =
          std::move(*v);
    } else if (key == "created_at" || key == "updated_at") {
      auto v = yaml::AsTimestamp(value);
      if (!v) return Fail(v.error());
      (key == "created_at" ? p.created_at : p.updated_at) = *v;
    } else if (key == "mcp_tool_selection" && !value.IsNull()) {
      auto v = SelectionFromYaml(value);
      if (!v) return Fail(v.error());
      p.mcp_tool_selection = std::move(*v);
    }
  }
  return p;
}

Result<UpdateProjectData> UpdateProjectDataFromJson(const Json& j) {
  UpdateProjectData d;
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into UpdateProjectData", JsonKindName(j));
  JsonFields fields(j, "UpdateProjectData");
  fields.Str("name", d.name).Str("description", d.description);
  if (!fields.status()) return Fail(fields.status().error());
  return d;
}

Result<UpdateMCPToolSelectionRequest> UpdateMCPToolSelectionRequestFromJson(const Json& j) {
  UpdateMCPToolSelectionRequest r;
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into UpdateMCPToolSelectionRequest", JsonKindName(j));
  JsonFields fields(j, "UpdateMCPToolSelectionRequest");
  fields.Str("project_id", r.project_id).Bool("enable_all_tools", r.enable_all_tools);
  if (!fields.status()) return Fail(fields.status().error());
  // Read apart from the chained fields because an absent key or null has to stay different from an
  // empty list.
  if (auto it = j.find("selected_tools"); it != j.end()) {
    auto v = OptionalStrings(*it, "UpdateMCPToolSelectionRequest");
    if (!v) return Fail(v.error());
    r.selected_tools = std::move(*v);
  }
  return r;
}

}  // namespace tolvar::project
