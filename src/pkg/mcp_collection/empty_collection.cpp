/*
 * Answers tool calls where no server can take them: a call that decodes gets a successful Result
 * whose JSON carries its id and an error text; only an undecodable call fails.
 */
#include "pkg/mcp_collection/empty_collection.h"

#include <fmt/format.h>

namespace tolvar::mcp_collection {

Result<ToolCall> DecodeToolCall(const Json& call) {
  ToolCall out;
  if (Status s = FromJson(call, out); !s) return Fail(Wrap(s.error(), "failed to unmarshal tool call"));
  return out;
}

Result<Json> EmptyMCPCollection::ExecuteTool(const Context&, const Json& call, const std::string&) {
  auto decoded = DecodeToolCall(call);
  if (!decoded) return Fail(decoded.error());
  return Json{{"call_id", decoded->id}, {"error", fmt::format("no server found for tool: {}", decoded->name)}};
}

}  // namespace tolvar::mcp_collection
