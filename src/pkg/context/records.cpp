/*
 * Converts context records between their structs, the YAML text on disk and JSON. Reading checks
 * the kind of each value and stops at the first error, so a caller gets a whole record or none.
 * Writing YAML reuses the JSON form of a folder and replaces only the mode number with its name.
 * That makes YAML lossy for modes without a name, while JSON keeps the number.
 */
#include <fmt/format.h>

#include "pkg/context/context.h"
#include "pkg/utils/json_fields.h"
#include "platform/yaml/yaml.h"

namespace tolvar::context {
namespace {

Json StringList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Null or a missing key leaves the lists empty; a value of the wrong kind is an error. Other keys
// are ignored.
Result<PatternSettings> PatternsFromYaml(const yaml::Node& node) {
  PatternSettings p;
  if (node.IsNull()) return p;
  if (!node.IsMapping()) return Fail(yaml::UnmarshalError(node, "context.PatternSettings"));
  if (const auto* inc = node.Find("include_patterns")) {
    auto v = yaml::AsStringList(*inc);
    if (!v) return Fail(v.error());
    p.include_patterns = std::move(*v);
  }
  if (const auto* exc = node.Find("exclude_patterns")) {
    auto v = yaml::AsStringList(*exc);
    if (!v) return Fail(v.error());
    p.exclude_patterns = std::move(*v);
  }
  return p;
}

Result<int> ModeFromYaml(const yaml::Node& node) {
  // A node explicitly tagged !!null counts as null too, whatever its text.
  if (node.IsNull() || node.tag == "!!null") return kAlwaysInclude;
  if (!node.IsScalar()) return Fail(yaml::UnmarshalError(node, "context.FolderInclusionMode"));
  // The scalar's text decides, not its type, so an unquoted 0 is read as "0" and becomes
  // kLoadAsRequired, not mode number 0.
  return ModeFromYamlText(node.value);
}

Result<ContextFolder> FolderFromYaml(const yaml::Node& node) {
  ContextFolder f;
  // A null list entry becomes a folder with default values and is not an error.
  if (node.IsNull()) return f;
  if (!node.IsMapping()) return Fail(yaml::UnmarshalError(node, "context.ContextFolder"));
  // Keys that match no branch are skipped, so a file with extra fields still loads.
  for (const auto& [key, value] : node.entries) {
    Status st;
    if (key == "path") {
      auto v = yaml::AsString(value);
      if (!v) return Fail(v.error());
      f.path = std::move(*v);
    } else if (key == "inclusion_mode") {
      auto v = ModeFromYaml(value);
      if (!v) return Fail(v.error());
      f.inclusion_mode = *v;
    } else if (key == "pattern_settings") {
      auto v = PatternsFromYaml(value);
      if (!v) return Fail(v.error());
      f.pattern_settings = std::move(*v);
    } else if (key == "estimated_tokens" || key == "last_token_update") {
      // Both integer fields share this check, and the conditional below picks the member that gets
      // the value.
      auto v = yaml::AsInt(value, "int64");
      if (!v) return Fail(v.error());
      (key == "estimated_tokens" ? f.estimated_tokens : f.last_token_update) = *v;
    } else if (key == "is_hidden") {
      auto v = yaml::AsBool(value);
      if (!v) return Fail(v.error());
      f.is_hidden = *v;
    }
  }
  return f;
}

// The key serves only the error text. Null counts as an empty list, but a single item that is not
// a string fails the whole list.
Result<std::vector<std::string>> JsonStrings(const Json& j, std::string_view key) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Failf("json: cannot unmarshal {} into PatternSettings.{}", JsonKindName(j), key);
  for (const auto& item : j) {
    if (!item.is_string()) return Failf("json: cannot unmarshal {} into PatternSettings.{}", JsonKindName(item), key);
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::string String(int mode) {
  switch (mode) {
    case kAlwaysInclude: return "always_include";
    case kLoadAsRequired: return "load_as_required";
    case kDoNotInclude: return "do_not_include";
    // Numbers outside the three modes are written as "unknown", which ModeFromYamlText reads as
    // kLoadAsRequired: mode 5 comes back as 1 after a save and a load.
    default: return "unknown";
  }
}

// Exact, case-sensitive match. Empty text means kAlwaysInclude, while any unrecognised text falls
// to kLoadAsRequired instead of failing.
int ModeFromYamlText(std::string_view text) {
  if (text.empty() || text == "always_include") return kAlwaysInclude;
  if (text == "do_not_include") return kDoNotInclude;
  return kLoadAsRequired;
}

Json PatternSettingsToJson(const PatternSettings& p) {
  Json out = Json::object();
  // Empty lists are left out, so settings without patterns become {}.
  if (!p.include_patterns.empty()) out["include_patterns"] = StringList(p.include_patterns);
  if (!p.exclude_patterns.empty()) out["exclude_patterns"] = StringList(p.exclude_patterns);
  return out;
}

Json ToJson(const ContextFolder& f) {
  return Json{{"path", f.path},
              {"inclusion_mode", f.inclusion_mode},
              {"pattern_settings", PatternSettingsToJson(f.pattern_settings)},
              {"estimated_tokens", f.estimated_tokens},
              {"is_hidden", f.is_hidden},
              {"last_token_update", f.last_token_update}};
}

Json FolderToYaml(const ContextFolder& f) {
  Json j = ToJson(f);
  // Overwrites the number that ToJson stored, since the file holds modes by name.
  j["inclusion_mode"] = String(f.inclusion_mode);
  return j;
}

Json ToJson(const Context& c) {
  Json folders = Json::array();
  for (const auto& f : c.folders) folders.push_back(ToJson(f));
  return Json{{"path", c.path}, {"folders", std::move(folders)}};
}

Json ToJson(const InstructionItem& item) { return Json{{"id", item.id}, {"content", item.content}}; }

Json ToJson(const FolderPreview& p) {
  Json items = Json::array();
  for (const auto& item : p.top_items) {
    Json j = {{"path", item.path}, {"is_dir", item.is_dir}, {"size", item.size}};
    // A zero count is left out of the JSON instead of being written as 0.
    if (item.file_count != 0) j["file_count"] = item.file_count;
    items.push_back(std::move(j));
  }
  return Json{{"total_size", p.total_size}, {"estimated_tokens", p.estimated_tokens}, {"top_items", std::move(items)}};
}

// Leaves out the record's own path, which depends on where the folder lies and is set again on
// loading.
std::string ContextToYaml(const Context& c) {
  Json folders = Json::array();
  for (const auto& f : c.folders) folders.push_back(FolderToYaml(f));
  return yaml::Emit(Json{{"folders", std::move(folders)}});
}

Result<Context> ContextFromYaml(std::string_view text) {
  auto root = yaml::Parse(text);
  if (!root) return Fail(root.error());
  Context c;
  // An empty document is a valid record without folders. A null "folders" value is treated the
  // same way below.
  if (root->IsNull()) return c;
  if (!root->IsMapping()) return Fail(yaml::UnmarshalError(*root, "context.Context"));
  if (const auto* folders = root->Find("folders"); folders != nullptr && !folders->IsNull()) {
    if (!folders->IsSequence()) return Fail(yaml::UnmarshalError(*folders, "[]context.ContextFolder"));
    for (const auto& item : folders->items) {
      auto f = FolderFromYaml(item);
      if (!f) return Fail(f.error());
      c.folders.push_back(std::move(*f));
    }
  }
  return c;
}

// Follows the rules of PatternsFromYaml: null and missing keys give empty lists, wrong kinds fail.
Result<PatternSettings> PatternSettingsFromJson(const Json& j) {
  PatternSettings p;
  if (j.is_null()) return p;
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into PatternSettings", JsonKindName(j));
  if (auto it = j.find("include_patterns"); it != j.end()) {
    auto v = JsonStrings(*it, "include_patterns");
    if (!v) return Fail(v.error());
    p.include_patterns = std::move(*v);
  }
  if (auto it = j.find("exclude_patterns"); it != j.end()) {
    auto v = JsonStrings(*it, "exclude_patterns");
    if (!v) return Fail(v.error());
    p.exclude_patterns = std::move(*v);
  }
  return p;
}

Result<ContextFolder> ContextFolderFromJson(const Json& j) {
  ContextFolder f;
  // Null is refused here, whereas FolderFromYaml accepts a null entry as a default folder.
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into ContextFolder", JsonKindName(j));
  JsonFields fields(j, "ContextFolder");
  // The fields are written straight into f, and the status is read once after the chain, so f is
  // returned only if it holds no error.
  fields.Str("path", f.path)
      .Int("inclusion_mode", f.inclusion_mode)
      .Field("pattern_settings",
             [&](const Json& v) -> Status {
               auto p = PatternSettingsFromJson(v);
               if (!p) return Fail(p.error());
               f.pattern_settings = std::move(*p);
               return Ok();
             })
      .Int64("estimated_tokens", f.estimated_tokens)
      .Bool("is_hidden", f.is_hidden)
      .Int64("last_token_update", f.last_token_update);
  if (!fields.status()) return Fail(fields.status().error());
  return f;
}

// A missing or null "folders" gives an empty list, but the outer value must be an object. One bad
// folder fails the whole conversion.
Result<ProjectContext> ProjectContextFromJson(const Json& j) {
  ProjectContext pc;
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into ProjectContext", JsonKindName(j));
  auto it = j.find("folders");
  if (it == j.end() || it->is_null()) return pc;
  if (!it->is_array()) return Failf("json: cannot unmarshal {} into ProjectContext.folders", JsonKindName(*it));
  for (const auto& item : *it) {
    auto f = ContextFolderFromJson(item);
    if (!f) return Fail(f.error());
    pc.folders.push_back(std::move(*f));
  }
  return pc;
}

}  // namespace tolvar::context
