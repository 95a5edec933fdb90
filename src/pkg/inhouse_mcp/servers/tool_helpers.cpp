/*
 * Builds input schemas, reads call arguments through one lookup that treats missing input,
 * non-object input and an absent key alike, and brings a server up together with its client.
 */
#include "pkg/inhouse_mcp/servers/tool_helpers.h"

namespace tolvar::inhouse_mcp::servers {

Json ObjectSchema(const std::vector<Param>& params) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& p : params) {
    Json prop{{"type", p.type}, {"description", p.description}};
    if (p.default_value) prop["default"] = *p.default_value;
    properties[p.name] = std::move(prop);
    if (p.required) required.push_back(p.name);
  }
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

const Json* Arg(const ToolInput& in, const char* key) {
  if (!in.input || !in.input->is_object()) return nullptr;
  auto it = in.input->find(key);
  // The pointer refers into the input's own JSON, so it must not outlive that input. A key holding
  // JSON null still counts as present.
  return it == in.input->end() ? nullptr : &*it;
}

std::optional<std::string> StringArg(const ToolInput& in, const char* key) {
  const Json* v = Arg(in, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Status StartAndConnect(framework::InternalMCPServerCollection& collection, const std::string& server_id) {
  auto server = collection.GetServer(server_id);
  if (!server) return Fail(server.error());
  if (auto s = (*server)->Start(); !s) return s;
  // The server already runs at this point. The caller gets the connect's error, whatever Stop
  // does.
  if (auto s = collection.ConnectClient(server_id); !s) {
    (*server)->Stop();
    return s;
  }
  return Ok();
}

std::string Preview(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // With the default limit of 100, a 101-byte text comes back as 103 bytes.
  return text.substr(0, limit) + "...";
}

}  // namespace tolvar::inhouse_mcp::servers
