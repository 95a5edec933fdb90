/*
 * Turns server configurations into and out of their YAML text, into JSON for the page and into
 * one-line strings for logs, and reads the page's form. Writing goes through a Json value that
 * yaml::Emit prints, with StringList and StringMap making the nested parts. Reading checks kinds
 * field by field and stops at the first error, so a caller gets a whole record or none. Nothing
 * here touches files or keeps state.
 */
#include "pkg/mcp/config/server_config.h"

#include <fmt/format.h>

#include "pkg/utils/format_value.h"
#include "platform/yaml/yaml.h"

namespace tolvar::mcp::config {
namespace {

// Starts from an explicit array, so that an empty list becomes [] and not null. StringMap does the
// same with {}.
Json StringList(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

Json StringMap(const std::map<std::string, std::string>& items) {
  Json map = Json::object();
  for (const auto& [k, v] : items) map[k] = v;
  return map;
}

// Null counts as an empty map, so "env:" with nothing after it still loads. One bad value fails
// the whole map; type_name only serves the error text.
Result<std::map<std::string, std::string>> AsStringMap(const yaml::Node& node, std::string_view type_name) {
  std::map<std::string, std::string> out;
  if (node.IsNull()) return out;
  if (!node.IsMapping()) return Fail(yaml::UnmarshalError(node, type_name));
  for (const auto& [key, value] : node.entries) {
    auto v = yaml::AsString(value);
    if (!v) return Fail(v.error());
    out[key] = std::move(*v);
  }
  return out;
}

}  // namespace

std::string EncodeServerConfig(const MCPServerConfig& c) {
  Json j = Json::object();
  if (!c.name.empty()) j["name"] = c.name;
  j["command"] = c.command;
  if (!c.args.empty()) j["args"] = StringList(c.args);
  if (!c.env.empty()) j["env"] = StringMap(c.env);
  if (!c.secret_keys.empty()) j["secret_keys"] = StringList(c.secret_keys);
  if (!c.description.empty()) j["description"] = c.description;
  if (!c.short_description.empty()) j["shortDescription"] = c.short_description;
  if (!c.type.empty()) j["type"] = c.type;
  return yaml::Emit(j);
}

Result<MCPServerConfig> DecodeServerConfig(std::string_view text) {
  auto root = yaml::Parse(text);
  if (!root) return Fail(root.error());
  MCPServerConfig c;
  if (root->IsNull()) return c;
  if (!root->IsMapping()) return Fail(yaml::UnmarshalError(*root, "mcp.MCPServerConfig"));
  for (const auto& [key, value] : root->entries) {
    // The plain text fields share one path through this pointer. For other keys it is null and the
    // branches below decide; a key that none of them knows is skipped.
    std::string* text_field = key == "name"               ? &c.name
                              : key == "command"          ? &c.command
                              : key == "description"      ? &c.description
                              : key == "shortDescription" ? &c.short_description
                              : key == "type"             ? &c.type
                                                          : nullptr;
    if (text_field) {
      auto v = yaml::AsString(value);
      if (!v) return Fail(v.error());
      *text_field = std::move(*v);
    } else if (key == "args" || key == "secret_keys") {
      auto v = yaml::AsStringList(value);
      if (!v) return Fail(v.error());
      (key == "args" ? c.args : c.secret_keys) = std::move(*v);
    } else if (key == "env") {
      auto v = AsStringMap(value, "map[string]string");
      if (!v) return Fail(v.error());
      c.env = std::move(*v);
    }
  }
  return c;
}

// Unlike in the file form, args, env and secret_keys are present even when empty, as [] or {}, so
// the page need not test for missing keys.
Json ToJson(const MCPServerConfig& c) {
  Json j = Json::object();
  if (!c.name.empty()) j["name"] = c.name;
  j["command"] = c.command;
  j["args"] = StringList(c.args);
  j["env"] = StringMap(c.env);
  j["secret_keys"] = StringList(c.secret_keys);
  if (!c.description.empty()) j["description"] = c.description;
  if (!c.short_description.empty()) j["shortDescription"] = c.short_description;
  if (!c.type.empty()) j["type"] = c.type;
  return j;
}

// Holds the servers that could be read; the damaged ones are not part of this JSON.
Json ToJson(const MCPServersConfig& config) {
  Json servers = Json::object();
  for (const auto& [id, c] : config.servers) servers[id] = ToJson(c);
  return Json{{"mcpServers", std::move(servers)}};
}

Status FromJson(const Json& value, MCPServerConfigDetails& out) {
  if (!value.is_object()) return Fail("server details must be an object", ErrorKind::kInvalidArgument);
  // Fields are gathered here and out is assigned after the last check, so an error halfway can't
  // leave it partly filled.
  MCPServerConfigDetails d;
  // A missing key and a null both return success with the field left empty, so the calls below
  // stop only for a wrong kind.
  auto text = [&](const char* key, std::string& field) -> Status {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Failf("server details: \"{}\" must be a string", key);
    field = it->get<std::string>();
    return Ok();
  };
  if (auto st = text("name", d.name); !st) return st;
  if (auto st = text("command", d.command); !st) return st;
  if (auto it = value.find("args"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("server details: \"args\" must be a list of strings");
    for (const auto& a : *it) {
      if (!a.is_string()) return Fail("server details: \"args\" must be a list of strings");
      d.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = value.find("envVariables"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("server details: \"envVariables\" must be a map of strings");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return Fail("server details: \"envVariables\" must be a map of strings");
      d.env_variables[k] = v.get<std::string>();
    }
  }
  out = std::move(d);
  return Ok();
}

std::string FormatFields(const MCPServerConfig& c) {
  // In fmt a doubled brace prints a single one, so the text starts with {Name: and ends with one
  // closing brace.
  return fmt::format("{{Name:{} Command:{} Args:{} Env:{} SecretKeys:{} Description:{} ShortDescription:{} Type:{}}}",
                     c.name, c.command, FormatValue(StringList(c.args)), FormatValue(StringMap(c.env)),
                     FormatValue(StringList(c.secret_keys)), c.description, c.short_description, c.type);
}

std::string FormatFields(const MCPServerConfigDetails& d) {
  return fmt::format("{{Name:{} Command:{} Args:{} EnvVariables:{}}}", d.name, d.command,
                     FormatValue(StringList(d.args)), FormatValue(StringMap(d.env_variables)));
}

}  // namespace tolvar::mcp::config
