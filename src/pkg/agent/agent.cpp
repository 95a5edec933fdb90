/*
 * Converts agents and their parts to and from JSON and YAML, checks names, tool ids and variable
 * values, and builds the values a prompt template sees. Readers start from a default object, fill
 * in the keys they find and return the first error instead of a partial object. YAML is read by
 * walking the mapping's entries, JSON mostly through JsonFields, while both outputs come from the
 * same ToJson functions. CheckVariableValue and TemplateContext share one number test and the same
 * type spellings, so text accepted as a number is judged alike when the context is built.
 */
#include "pkg/agent/agent.h"

#include <algorithm>
#include <charconv>

#include "pkg/utils/json_fields.h"
#include "pkg/utils/ksuid.h"
#include "platform/unicode/unicode.h"
#include "platform/yaml/yaml.h"

namespace tolvar::agent {
namespace {

// Counted in code points. The error text in validateAgentName spells out 100 itself, so change
// both together.
constexpr std::size_t kMaxNameLength = 100;

// A decimal number as JSON and the page's number fields write it, blanks around allowed.
bool LooksLikeNumber(std::string_view s) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // i and n close in on the text from both ends; only the space character is skipped here, not
  // tabs or line breaks.
  std::size_t i = 0, n = s.size();
  while (i < n && s[i] == ' ') ++i;
  while (n > i && s[n - 1] == ' ') --n;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "+"
  // fail.
  std::size_t digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  // An exponent needs at least one digit of its own: "1e-3" passes, "1e" and "1e+" do not.
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over means it is not a number: "12px" stops at i = 2 with n = 4.
  return i == n;
}

Json Strings(const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// On failure out keeps its earlier value, so a field's default is not disturbed.
Status ReadString(const yaml::Node& node, std::string& out) {
  auto v = yaml::AsString(node);
  if (!v) return Fail(v.error());
  out = std::move(*v);
  return Ok();
}

Status ReadBool(const yaml::Node& node, bool& out) {
  auto v = yaml::AsBool(node);
  if (!v) return Fail(v.error());
  out = *v;
  return Ok();
}

Result<AgentVariable> VariableFromYaml(const yaml::Node& node) {
  AgentVariable v;
  // A null list item counts as a variable with every field at its default.
  if (node.IsNull()) return v;
  if (!node.IsMapping()) return Fail(yaml::UnmarshalError(node, "agent.AgentVariable"));
  for (const auto& [key, value] : node.entries) {
    // A key that matches no branch leaves st untouched and is passed over, so files with extra
    // keys still load.
    Status st;
    if (key == "name") st = ReadString(value, v.name);
    else if (key == "description") st = ReadString(value, v.description);
    else if (key == "default_value") st = ReadString(value, v.default_value);
    else if (key == "required") st = ReadBool(value, v.required);
    else if (key == "type") st = ReadString(value, v.type);
    if (!st) return Fail(st.error());
  }
  return v;
}

Result<MCPToolSettings> SettingsFromYaml(const yaml::Node& node) {
  MCPToolSettings s;
  // Null is not accepted here; AgentFromYaml leaves it out before calling, which keeps the
  // optional settings unset.
  if (!node.IsMapping()) return Fail(yaml::UnmarshalError(node, "agent.MCPToolSettings"));
  for (const auto& [key, value] : node.entries) {
    Status st;
    if (key == "tool_id") st = ReadString(value, s.tool_id);
    else if (key == "description") st = ReadString(value, s.description);
    if (!st) return Fail(st.error());
  }
  return s;
}

// Null reads as an empty list, but a single item that is not a string fails the whole list. The
// field name serves only the error text.
Result<std::vector<std::string>> StringsFromJson(const Json& j, std::string_view field) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Failf("cannot unmarshal {} into field {} of type []string", JsonKindName(j), field);
  for (const auto& item : j) {
    if (!item.is_string()) return Failf("cannot unmarshal {} into field {} of type string", JsonKindName(item), field);
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// A KSUID starts with its timestamp, so the same name used at different times gets different ids.
// The name is not validated here, and an empty slug gives an id that starts with "-".
std::string generateAgentID(std::string_view name) { return unicode::Slug(name, '-') + "-" + NewKsuid().substr(0, 8); }

Status validateAgentName(std::string_view name) {
  std::string_view trimmed = unicode::TrimSpace(name);
  if (trimmed.empty()) return Fail("agent name cannot be empty", ErrorKind::kInvalidArgument);
  // Counting code points lets 100 two-byte letters pass although they take 200 bytes. Only the
  // trimmed view is measured; the caller's name is not changed.
  if (unicode::CountCodePoints(trimmed) > kMaxNameLength) {
    return Fail("agent name too long (maximum 100 characters)", ErrorKind::kInvalidArgument);
  }
  return Ok();
}

// Only a base: it may be empty or longer than CheckToolID allows, as neither is tested here.
std::string ToolIDBase(std::string_view name) { return unicode::Slug(name, '_'); }

std::string EffectiveToolID(const Agent& a) {
  // Settings that exist but hold an empty tool_id count as having none.
  if (a.mcp_tool_settings && !a.mcp_tool_settings->tool_id.empty()) return a.mcp_tool_settings->tool_id;
  return a.id;
}

Status CheckToolID(std::string_view tool_id) {
  // all_of is true for empty text, hence the separate empty test below. Bytes outside ASCII fail
  // these ranges, so for text that passes, size() is also the number of characters. The limit
  // works out as 64 - 13 - 1 = 50.
  const bool chars_ok = std::all_of(tool_id.begin(), tool_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (tool_id.empty() || tool_id.size() > kMaxToolIDLength || !chars_ok) {
    return Failf("invalid tool id \"{}\": use 1 to {} letters, digits, '_' or '-'", tool_id, kMaxToolIDLength);
  }
  return Ok();
}

// The type is compared without regard to case. The same five spellings are repeated in
// CheckVariableValue and TemplateContext, so a new one has to be added in all three.
bool IsTypedScalar(const AgentVariable& v) {
  const std::string type = unicode::ToLower(v.type);
  return type == "number" || type == "int" || type == "integer" || type == "boolean" || type == "bool";
}

Status CheckVariableValue(const AgentVariable& v, std::string_view value) {
  const std::string type = unicode::ToLower(v.type);
  // Taken before the trimming below, so the message quotes the value as it was given, cut after 50
  // bytes.
  const std::string shown = value.size() > 50 ? std::string(value.substr(0, 50)) + "..." : std::string(value);
  // Numbers and booleans alike are read without the blanks around them, as
  // the template gets them.
  value = unicode::TrimSpace(value);
  // Blank passes for every type, and v.required is not consulted here.
  if (value.empty()) return Ok();
  if (type == "number" || type == "int" || type == "integer") {
    if (!LooksLikeNumber(value)) return Failf("variable {} must be a number, got \"{}\"", v.name, shown);
  } else if (type == "boolean" || type == "bool") {
    const std::string lower = unicode::ToLower(value);
    if (lower != "true" && lower != "false") return Failf("variable {} must be true or false, got \"{}\"", v.name, shown);
  }
  return Ok();
}

Json TemplateContext(const std::vector<AgentVariable>& declared, const std::map<std::string, std::string>& values) {
  Json context = Json::object();
  // Every value goes in as text first. The loop below then replaces only those that convert to
  // their declared type, so a failed conversion leaves the original, untrimmed text in place.
  for (const auto& [name, value] : values) context[name] = value;
  for (const auto& v : declared) {
    auto it = values.find(v.name);
    // A declared variable without a given value stays absent; default_value is not filled in here.
    if (it == values.end()) continue;
    const std::string_view text = unicode::TrimSpace(it->second);
    const std::string type = unicode::ToLower(v.type);
    const bool is_number = type == "number" || type == "int" || type == "integer";
    const bool is_bool = type == "boolean" || type == "bool";
    if ((is_number || is_bool) && text.empty()) {
      // The first pass stored the blank text, so it has to be taken out again.
      context.erase(v.name);
    } else if (is_number && LooksLikeNumber(text)) {
      std::string_view t = text;
      // from_chars refuses a leading plus that LooksLikeNumber accepts, so "+5" is read as "5".
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      double d = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      // The number must use up the whole text and fit a double; "1e999" is out of range and stays
      // text.
      if (ec == std::errc() && end == t.data() + t.size()) context[v.name] = d;
    } else if (is_bool) {
      const std::string lower = unicode::ToLower(text);
      // "TRUE" becomes true, whereas "yes" remains text.
      if (lower == "true" || lower == "false") context[v.name] = lower == "true";
    } else if (type == "array" || type == "object") {
      auto parsed = ParseJson(it->second);
      // The parsed kind must match the declared one: {"a": 1} under type "array" stays text.
      if (parsed && (type == "array" ? parsed->is_array() : parsed->is_object())) context[v.name] = std::move(*parsed);
    }
  }
  return context;
}

Json ToJson(const AgentVariable& v) {
  Json j = {{"name", v.name}, {"description", v.description}};
  // Left out when empty, as type is below; reading the result back gives the same empty string.
  if (!v.default_value.empty()) j["default_value"] = v.default_value;
  j["required"] = v.required;
  if (!v.type.empty()) j["type"] = v.type;
  return j;
}

Json ToJson(const MCPToolSettings& s) { return Json{{"tool_id", s.tool_id}, {"description", s.description}}; }

// YAML is written through this same form, so both carry one key order.
Json ToJson(const Agent& a) {
  Json j = {{"id", a.id}, {"name", a.name}, {"description", a.description}};
  if (!a.model.empty()) j["model"] = a.model;
  Json vars = Json::array();
  for (const auto& v : a.variables) vars.push_back(ToJson(v));
  j["variables"] = std::move(vars);
  j["enable_all_mcp_tools"] = a.enable_all_mcp_tools;
  j["selected_mcp_tools"] = Strings(a.selected_mcp_tools);
  j["expose_as_mcp_tool"] = a.expose_as_mcp_tool;
  // Unset settings produce no key at all, so reading the record back leaves the optional empty.
  if (a.mcp_tool_settings) j["mcp_tool_settings"] = ToJson(*a.mcp_tool_settings);
  j["created_at"] = FormatRFC3339Nano(a.created_at);
  j["updated_at"] = FormatRFC3339Nano(a.updated_at);
  // Appears only for an agent that carries an error, which tells a reader of the JSON that the
  // record could not be loaded.
  if (!a.damaged_error.empty()) j["damaged"] = Json{{"path", a.damaged_path}, {"error", a.damaged_error}};
  return j;
}

Json ToJson(const MCPToolSelection& s) {
  return Json{{"agent_id", s.agent_id},
              {"enable_all_tools", s.enable_all_tools},
              {"selected_tools", Strings(s.selected_tools)}};
}

std::string AgentToYaml(const Agent& a) {
  Json j = ToJson(a);
  j.erase("damaged");  // what was found on reading, never part of the record
  return yaml::Emit(j);
}

Result<Agent> AgentFromYaml(std::string_view text) {
  auto root = yaml::Parse(text);
  if (!root) return Fail(root.error());
  Agent a;
  // An empty document is not an error: it gives a default agent with an empty id, which the caller
  // has to allow for.
  if (root->IsNull()) return a;
  if (!root->IsMapping()) return Fail(yaml::UnmarshalError(*root, "agent.Agent"));
  for (const auto& [key, value] : root->entries) {
    Status st;
    if (key == "id") st = ReadString(value, a.id);
    else if (key == "name") st = ReadString(value, a.name);
    else if (key == "description") st = ReadString(value, a.description);
    else if (key == "model") st = ReadString(value, a.model);
    else if (key == "enable_all_mcp_tools") st = ReadBool(value, a.enable_all_mcp_tools);
    else if (key == "expose_as_mcp_tool") st = ReadBool(value, a.expose_as_mcp_tool);
    else if (key == "selected_mcp_tools") {
      auto v = yaml::AsStringList(value);
      if (!v) return Fail(v.error());
      a.selected_mcp_tools = std::move(*v);
    } else if (key == "variables" && !value.IsNull()) {
      if (!value.IsSequence()) return Fail(yaml::UnmarshalError(value, "[]agent.AgentVariable"));
      // Makes the list hold only this key's items, even if the key was met before.
      a.variables.clear();
      for (const auto& item : value.items) {
        auto v = VariableFromYaml(item);
        if (!v) return Fail(v.error());
        a.variables.push_back(std::move(*v));
      }
    } else if (key == "mcp_tool_settings" && !value.IsNull()) {
      auto v = SettingsFromYaml(value);
      if (!v) return Fail(v.error());
      // Assigned only after the whole mapping was read, so the optional never holds half-read
      // settings.
      a.mcp_tool_settings = std::move(*v);
    } else if (key == "created_at" || key == "updated_at") {
      // Both timestamps share this branch, and the key picks the field to fill. Errors return at
      // once because st plays no part here.
      auto v = yaml::AsTimestamp(value);
      if (!v) return Fail(v.error());
      (key == "created_at" ? a.created_at : a.updated_at) = *v;
    }
    if (!st) return Fail(st.error());
  }
  return a;
}

Result<AgentVariable> AgentVariableFromJson(const Json& j) {
  AgentVariable v;
  JsonFields fields(j, "AgentVariable");
  fields.Str("name", v.name)
      .Str("description", v.description)
      .Str("default_value", v.default_value)
      .Bool("required", v.required)
      .Str("type", v.type);
  // One check after the chain covers all five reads; on failure the partly filled v is dropped.
  if (!fields.status()) return Fail(fields.status().error());
  return v;
}

// Null means no variables. One bad item fails the whole list, and its error is passed on without
// the item's position.
Result<std::vector<AgentVariable>> AgentVariablesFromJson(const Json& j) {
  std::vector<AgentVariable> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Failf("cannot unmarshal {} into value of type []AgentVariable", JsonKindName(j));
  for (const auto& item : j) {
    auto v = AgentVariableFromJson(item);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

Result<MCPToolSettings> MCPToolSettingsFromJson(const Json& j) {
  MCPToolSettings s;
  JsonFields fields(j, "MCPToolSettings");
  fields.Str("tool_id", s.tool_id).Str("description", s.description);
  if (!fields.status()) return Fail(fields.status().error());
  return s;
}

Result<UpdateMCPToolSelectionRequest> UpdateMCPToolSelectionRequestFromJson(const Json& j) {
  UpdateMCPToolSelectionRequest r;
  JsonFields fields(j, "UpdateMCPToolSelectionRequest");
  fields.Str("agent_id", r.agent_id).Bool("enable_all_tools", r.enable_all_tools);
  if (!fields.status()) return Fail(fields.status().error());
  // JsonFields handles the plain fields, and the list is looked up by hand. A missing key leaves
  // selected_tools empty, so the result doesn't tell it apart from an empty list.
  if (j.is_object()) {
    if (auto it = j.find("selected_tools"); it != j.end()) {
      auto v = StringsFromJson(*it, "UpdateMCPToolSelectionRequest.selected_tools");
      if (!v) return Fail(v.error());
      r.selected_tools = std::move(*v);
    }
  }
  return r;
}

Result<UpdateAgentMCPExposureData> UpdateAgentMCPExposureDataFromJson(const Json& j) {
  UpdateAgentMCPExposureData d;
  JsonFields fields(j, "UpdateAgentMCPExposureData");
  // The callback writes into d through its capture, and its error is picked up by the status check
  // after the chain.
  fields.Bool("expose_as_mcp_tool", d.expose_as_mcp_tool).Field("mcp_tool_settings", [&](const Json& v) -> Status {
    auto s = MCPToolSettingsFromJson(v);
    if (!s) return Fail(s.error());
    d.mcp_tool_settings = std::move(*s);
    return Ok();
  });
  if (!fields.status()) return Fail(fields.status().error());
  return d;
}

}  // namespace tolvar::agent
