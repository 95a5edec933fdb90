// tolvar_project: projects as a model works on them. Three tools act on the
// project of the chat turn that calls them, found through the turn's
// exchange id; the rest name their project or none. Every answer is one
// text; failures are error results. Holds no state of its own.
#pragma once

#include <expected>
#include <memory>

#include "pkg/exchange/exchange_context.h"
#include "pkg/inhouse_mcp/framework/collection.h"
#include "pkg/project/container.h"

namespace tolvar::inhouse_mcp::servers {

inline constexpr const char* kProjectServerID = "tolvar_project";

class ProjectToolsServer : public std::enable_shared_from_this<ProjectToolsServer> {
 public:
  ProjectToolsServer(std::shared_ptr<framework::Server> server,
                     std::shared_ptr<project::ProjectContainerInterface> container,
                     std::shared_ptr<exchange::ExchangeContextManager> exchange_manager);
  void RegisterTools();

 private:
  Result<framework::ToolResult> handleAddToCurrentProjectMemory(const framework::ToolInput& in);
  Result<framework::ToolResult> handleAddToCurrentProjectInstructions(const framework::ToolInput& in);
  Result<framework::ToolResult> handleGetCurrentProjectContext(const framework::ToolInput& in);
  Result<framework::ToolResult> handleAddToProjectMemory(const framework::ToolInput& in);
  Result<framework::ToolResult> handleAddToProjectInstructions(const framework::ToolInput& in);
  Result<framework::ToolResult> handleCreateProject(const framework::ToolInput& in);
  Result<framework::ToolResult> handleListProjects(const framework::ToolInput& in);
  // The turn's project id, or the error result that ends the call.
  std::expected<std::string, framework::ToolResult> CurrentProject(const framework::ToolInput& in,
                                                            const std::string& no_project_text);
  // Adds the input's content as a memory or an instruction of the turn's project (`current`)
  // or of the one the input names.
  Result<framework::ToolResult> AddContextItem(const framework::ToolInput& in, bool memory, bool current);

  std::shared_ptr<framework::Server> server_;
  std::shared_ptr<project::ProjectContainerInterface> projectsContainer_;
  std::shared_ptr<exchange::ExchangeContextManager> exchangeManager_;
};

Result<std::shared_ptr<ProjectToolsServer>> NewProjectToolsServer(
    framework::InternalMCPServerCollection& collection, std::shared_ptr<project::ProjectContainerInterface> container,
    std::shared_ptr<exchange::ExchangeContextManager> exchange_manager);

}  // namespace tolvar::inhouse_mcp::servers
