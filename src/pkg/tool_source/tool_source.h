// The tool source as conversations and agents see it, and one family of
// tool servers as the collection sees it.
#pragma once

#include <string>
#include <vector>

#include "pkg/exchange/exchange_context.h"
#include "pkg/tool_source/server_details.h"
#include "pkg/tool_call/tool_call.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::tool_source {

class IMCPServer {
 public:
  virtual ~IMCPServer() = default;

  // `call` is the client's tool call in its JSON form. The value goes back to
  // the model: a text, a list of content maps, or {call_id, error} when the
  // call could not be routed or failed on its server.
  virtual Result<Json> ExecuteTool(const Context& ctx, const Json& call, const std::string& exchange_id) = 0;
  virtual std::vector<tool_call::LLMToolDefinition> GetAllTools() = 0;
  // Entries are "<server id>.<tool name>".
  virtual std::vector<tool_call::LLMToolDefinition> GetFilteredToolsList(const std::vector<std::string>& entries) = 0;
  virtual void RegisterExchangeContext(const std::string& exchange_id, const std::string& conversation_id,
                                       const std::string& project_id) = 0;
  virtual void UnregisterExchangeContext(const std::string& exchange_id) = 0;
  // The whole record, as agent runs register theirs with their depth; a
  // source that keeps no depth takes the three fields above.
  virtual void RegisterExchange(const exchange::ExchangeContext& context) {
    RegisterExchangeContext(context.exchange_id, context.conversation_id, context.project_id);
  }
};

class MCPServerCollection {
 public:
  virtual ~MCPServerCollection() = default;

  virtual Result<tool_call::ToolResult> ExecuteTool(const Context& ctx, const tool_call::ToolCall& call, const std::string& exchange_id) = 0;
  virtual std::vector<tool_call::ToolDefinition> GetAllTools() = 0;
  virtual Result<MCPServerDetailsMap> GetServers() = 0;
  virtual Status Start() = 0;
  virtual Status StartServer(const std::string& server_id) = 0;
  virtual void Stop() = 0;
  virtual Status StopServer(const std::string& server_id) = 0;
};

}  // namespace tolvar::tool_source
