#include "pkg/tool_source/empty_collection.h"

#include <fmt/format.h>

namespace tolvar::tool_source {

Result<tool_call::ToolCall> DecodeToolCall(const Json& call) {
  tool_call::ToolCall out;
  if (Status s = FromJson(call, out); !s) return Fail(Wrap(s.error(), "failed to unmarshal tool call"));
  return out;
}

Result<Json> EmptyMCPCollection::ExecuteTool(const Context&, const Json& call, const std::string&) {
  auto decoded = DecodeToolCall(call);
  if (!decoded) return Fail(decoded.error());
  return Json{{"call_id", decoded->id}, {"error", fmt::format("no server found for tool: {}", decoded->name)}};
}

Result<tool_call::ToolResult> EmptyServerCollection::ExecuteTool(const Context&, const tool_call::ToolCall& call, const std::string&) {
  return Fail(fmt::format("server {} not found", call.server_id));
}

Status EmptyServerCollection::StartServer(const std::string& server_id) {
  return Fail(fmt::format("server {} not found", server_id));
}

Status EmptyServerCollection::StopServer(const std::string& server_id) {
  return Fail(fmt::format("server {} not found", server_id));
}

}  // namespace tolvar::tool_source
