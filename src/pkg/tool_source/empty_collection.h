// A tool source without servers: offers no tools and answers every call with
// the value of an unroutable call.
#pragma once

#include "pkg/tool_source/tool_source.h"

namespace tolvar::tool_source {

class EmptyMCPCollection : public IMCPServer {
 public:
  Result<Json> ExecuteTool(const Context& ctx, const Json& call, const std::string& exchange_id) override;
  std::vector<tool_call::LLMToolDefinition> GetAllTools() override { return {}; }
  std::vector<tool_call::LLMToolDefinition> GetFilteredToolsList(const std::vector<std::string>&) override { return {}; }
  void RegisterExchangeContext(const std::string&, const std::string&, const std::string&) override {}
  void UnregisterExchangeContext(const std::string&) override {}
};

// A family without servers: the in-process slot until its servers exist.
class EmptyServerCollection : public MCPServerCollection {
 public:
  Result<tool_call::ToolResult> ExecuteTool(const Context& ctx, const tool_call::ToolCall& call, const std::string& exchange_id) override;
  std::vector<tool_call::ToolDefinition> GetAllTools() override { return {}; }
  Result<MCPServerDetailsMap> GetServers() override { return MCPServerDetailsMap{}; }
  Status Start() override { return Ok(); }
  Status StartServer(const std::string& server_id) override;
  void Stop() override {}
  Status StopServer(const std::string& server_id) override;
};

// The routed form of a client's call; "failed to unmarshal tool call: ..." when
// it does not fit.
Result<tool_call::ToolCall> DecodeToolCall(const Json& call);

}  // namespace tolvar::tool_source
