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
  struct MemoryKind;
  struct InstructionKind;
  template <typename Kind>
  Result<framework::ToolResult> handleAdd(const framework::ToolInput& in);
  template <typename Kind>
  Result<framework::ToolResult> handleList(const framework::ToolInput& in);
  template <typename Kind>
  Result<framework::ToolResult> handleGet(const framework::ToolInput& in);
  template <typename Kind>
  Result<framework::ToolResult> handleUpdate(const framework::ToolInput& in);

  std::shared_ptr<framework::Server> server_;
  std::shared_ptr<project::ContextContainer> contextContainer_;
};

// Creates the pair, registers the tools, starts the server and connects its client.
Result<std::shared_ptr<ContextToolsServer>> NewContextToolsServer(framework::InternalMCPServerCollection& collection,
                                                                  std::shared_ptr<project::ContextContainer> container);

}  // namespace tolvar::inhouse_mcp::servers
