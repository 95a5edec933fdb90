#include "pkg/tool_call/tool_call.h"

#include "pkg/utils/json_fields.h"

namespace tolvar::tool_call {

Json ToJson(const LLMToolDefinition& tool) {
  return Json{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}};
}

Json ToJson(const ToolDefinition& tool) {
  return Json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}};
}

Json ToJson(const ToolCall& call) {
  Json j{{"id", call.id}, {"type", call.type}, {"name", call.name}, {"input", call.input}};
  if (!call.server_id.empty()) j["server_id"] = call.server_id;
  return j;
}

Json ToJson(const ToolContent& content) {
  Json j{{"type", content.type}};
  if (!content.text.empty()) j["text"] = content.text;
  if (!content.data.empty()) j["data"] = content.data;
  if (!content.mime_type.empty()) j["mimeType"] = content.mime_type;
  if (content.resource) {
    Json r{{"uri", content.resource->uri}};
    if (!content.resource->text.empty()) r["text"] = content.resource->text;
    if (!content.resource->mime_type.empty()) r["mimeType"] = content.resource->mime_type;
    j["resource"] = std::move(r);
  }
  return j;
}

Json ToJson(const ToolResult& result) {
  Json j{{"call_id", result.call_id}};
  if (result.is_error) j["isError"] = true;
  if (!result.content.empty()) {
    Json items = Json::array();
    for (const auto& c : result.content) items.push_back(ToJson(c));
    j["content"] = std::move(items);
  }
  if (!result.error.empty()) j["error"] = result.error;
  return j;
}

Status FromJson(const Json& value, LLMToolDefinition& out) {
  LLMToolDefinition t;
  JsonFields f(value, "LLMToolDefinition");
  f.Str("name", t.name).Str("description", t.description).Any("input_schema", t.input_schema);
  if (!f.status()) return f.status();
  out = std::move(t);
  return Ok();
}

Status FromJson(const Json& value, ToolCall& out) {
  ToolCall c;
  JsonFields f(value, "ToolCall");
  f.Str("id", c.id).Str("type", c.type).Str("name", c.name).Str("server_id", c.server_id);
  f.Field("input", [&](const Json& v) -> Status {
    if (!v.is_object()) return Failf("cannot unmarshal {} into field ToolCall.input of type map", JsonKindName(v));
    c.input = v;
    return Ok();
  });
  if (!f.status()) return f.status();
  out = std::move(c);
  return Ok();
}

Status FromJson(const Json& value, ToolContent& out) {
  ToolContent c;
  JsonFields f(value, "ToolContent");
  f.Str("type", c.type).Str("text", c.text).Str("data", c.data).Str("mimeType", c.mime_type);
  f.Field("resource", [&](const Json& v) -> Status {
    ToolResource r;
    JsonFields rf(v, "ToolResource");
    rf.Str("uri", r.uri).Str("text", r.text).Str("mimeType", r.mime_type);
    if (!rf.status()) return rf.status();
    c.resource = std::move(r);
    return Ok();
  });
  if (!f.status()) return f.status();
  out = std::move(c);
  return Ok();
}

Status FromJson(const Json& value, ToolResult& out) {
  ToolResult r;
  JsonFields f(value, "ToolResult");
  f.Str("call_id", r.call_id).Bool("isError", r.is_error).Str("error", r.error);
  f.Field("content", [&](const Json& v) -> Status {
    if (!v.is_array()) return Failf("cannot unmarshal {} into field ToolResult.content of type list", JsonKindName(v));
    for (const auto& item : v) {
      ToolContent c;
      if (Status s = FromJson(item, c); !s) return s;
      r.content.push_back(std::move(c));
    }
    return Ok();
  });
  if (!f.status()) return f.status();
  out = std::move(r);
  return Ok();
}

}  // namespace tolvar::tool_call
