// tolvar_context: the memories and instructions of any project, named by id
// in every call. Every answer is one text; failures are error results.
// Holds no state of its own; calls run at the same time.
#pragma once

#include <memory>

#include "pkg/inhouse_mcp/framework/collection.h"
#include "pkg/project/container.h"

namespace tolvar::inhouse_mcp::servers {

inline constexpr const char* kContextServerID = "tolvar_context";

class ContextToolsServer : public std::enable_shared_from_this<ContextToolsServer> {
 public:
  ContextToolsServer(std::shared_ptr<framework::Server> server, std::shared_ptr<project::ContextContainer> container);
  void RegisterTools();

 private:
  Result<framework::ToolResult> handleAddMemory(const framework::ToolInput& in);
  Result<framework::ToolResult> handleListMemories(const framework::ToolInput& in);
  Result<framework::ToolResult> handleGetMemory(const framework::ToolInput& in);
  Result<framework::ToolResult> handleUpdateMemory(const framework::ToolInput& in);
  Result<framework::ToolResult> handleAddInstruction(const framework::ToolInput& in);
  Result<framework::ToolResult> handleListInstructions(const framework::ToolInput& in);
  Result<framework::ToolResult> handleGetInstruction(const framework::ToolInput& in);
  Result<framework::ToolResult> handleUpdateInstruction(const framework::ToolInput& in);

  std::shared_ptr<framework::Server> server_;
  std::shared_ptr<project::ContextContainer> contextContainer_;
};

// Creates the pair, registers the tools, starts the server and connects its client.
Result<std::shared_ptr<ContextToolsServer>> NewContextToolsServer(framework::InternalMCPServerCollection& collection,
                                                                  std::shared_ptr<project::ContextContainer> container);

}  // namespace tolvar::inhouse_mcp::servers
