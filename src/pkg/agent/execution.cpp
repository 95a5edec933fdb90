/*
 * Converts one agent run to JSON for the page and to YAML for its file, and reads the YAML back.
 * Both writers share Record for the common keys and pass it a response they have already
 * converted. The reader parses the text, walks the top-level mapping key by key into an
 * AgentExecution and returns the first error it meets.
 */
#include "pkg/agent/execution.h"

#include "pkg/utils/ksuid.h"
#include "platform/yaml/yaml.h"

namespace tolvar::agent {

std::string generateExecutionID() { return "exec-" + NewKsuid(); }

namespace {

Json VariablesJson(const std::map<std::string, std::string>& variables) {
  Json out = Json::object();
  for (const auto& [k, v] : variables) out[k] = v;
  return out;
}

// The common part; the response is added in the caller's form.
Json Record(const AgentExecution& e, Json response) {
  Json j{{"id", e.id}, {"agent_id", e.agent_id}, {"agent_name", e.agent_name}, {"variables", VariablesJson(e.variables)}};
  j["response"] = std::move(response);
  j["created_at"] = FormatRFC3339Nano(e.created_at);
  if (!e.project_id.empty()) j["project_id"] = e.project_id;
  return j;
}

Status ReadString(const yaml::Node& node, std::string& out) {
  auto v = yaml::AsString(node);
  if (!v) return Fail(v.error());
  out = std::move(*v);
  return Ok();
}

}  // namespace

Json ToJson(const AgentExecution& e) {
  // A run without a response still gets the "response" key, holding an empty Json value.
  Json j = Record(e, e.response ? aiclient::ToJson(*e.response) : Json());
  // Damage goes into the JSON form only; ExecutionToYaml leaves it out, so it is not written to a
  // file.
  if (!e.damaged_error.empty()) j["damaged"] = Json{{"path", e.damaged_path}, {"error", e.damaged_error}};
  return j;
}

std::string ExecutionToYaml(const AgentExecution& e) {
  return yaml::Emit(Record(e, e.response ? aiclient::ToYamlValue(*e.response) : Json()));
}

Result<AgentExecution> ExecutionFromYaml(std::string_view text) {
  auto root = yaml::Parse(text);
  if (!root) return Fail(root.error());
  AgentExecution e;
  // An empty document gives a default AgentExecution, not an error.
  if (root->IsNull()) return e;
  if (!root->IsMapping()) return Fail(yaml::UnmarshalError(*root, "agent.AgentExecution"));
  for (const auto& [key, value] : root->entries) {
    // An unknown key, or a null "variables" or "response", matches no branch below and leaves st
    // at success, so it is skipped.
    Status st;
    if (key == "id") st = ReadString(value, e.id);
    else if (key == "agent_id") st = ReadString(value, e.agent_id);
    else if (key == "agent_name") st = ReadString(value, e.agent_name);
    else if (key == "project_id") st = ReadString(value, e.project_id);
    else if (key == "variables" && !value.IsNull()) {
      if (!value.IsMapping()) return Fail(yaml::UnmarshalError(value, "map[string]string"));
      for (const auto& [name, v] : value.entries) {
        auto s = yaml::AsString(v);
        if (!s) return Fail(s.error());
        e.variables[name] = std::move(*s);
      }
    } else if (key == "response" && !value.IsNull()) {
      aiclient::MessageResponse r;
      if (Status s = aiclient::FromYamlNode(value, r); !s) return Fail(s.error());
      e.response = std::move(r);
    } else if (key == "created_at") {
      auto t = yaml::AsTimestamp(value);
      if (!t) return Fail(t.error());
      e.created_at = *t;
    }
    if (!st) return Fail(st.error());
  }
  return e;
}

}  // namespace tolvar::agent
