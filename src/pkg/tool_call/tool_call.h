// The records a tool call travels in: the definition offered to a model,
// the routed call and the server's result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::tool_call {

// One tool as offered to a model; `name` is "<server id>_<tool name>".
struct LLMToolDefinition {
  std::string name{};
  std::string description{};
  Json input_schema{};  // any JSON value
};

// A tool as its server lists it (bare name).
struct ToolDefinition {
  std::string name{};
  std::string description{};
  Json input_schema{};
};

// A model's tool call as it is routed to a server.
struct ToolCall {
  std::string id{};
  std::string type{};
  std::string name{};
  Json input = Json::object();  // string-keyed map of the arguments
  std::string server_id{};        // filled by routing
};

struct ToolResource {
  std::string uri{};
  std::string text{};
  std::string mime_type{};
};

struct ToolContent {
  std::string type{};
  std::string text{};
  std::string data{};
  std::string mime_type{};
  std::optional<ToolResource> resource{};
};

struct ToolResult {
  std::string call_id{};
  bool is_error = false;
  std::vector<ToolContent> content{};
  std::string error{};
};

Json ToJson(const LLMToolDefinition& tool);
Json ToJson(const ToolDefinition& tool);  // "inputSchema"
Json ToJson(const ToolCall& call);
Json ToJson(const ToolContent& content);
Json ToJson(const ToolResult& result);

// Each leaves `out` untouched on failure.
Status FromJson(const Json& value, LLMToolDefinition& out);
Status FromJson(const Json& value, ToolCall& out);
Status FromJson(const Json& value, ToolContent& out);
Status FromJson(const Json& value, ToolResult& out);

}  // namespace tolvar::tool_call
