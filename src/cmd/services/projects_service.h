// The bound projects service: the page's way to projects and their context.
// It forwards to the project store; the two folder estimates need no project
// and go to the context store directly.
//
// Thread safety: bound calls run at once; the service keeps only the store
// and the deletion hook, both fixed at construction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/config/config_provider.h"
#include "pkg/events/event_bus.h"
#include "pkg/project/container.h"
#include "platform/bridge/registry.h"

namespace tolvar::cmd {

inline constexpr const char* kProjectsUnavailable = "project functionality not available";

class ProjectsService {
 public:
  // `on_deleted` is called with the id of each deleted project (composition
  // lets the conversation store forget that project's conversations); it
  // may be empty.
  explicit ProjectsService(std::shared_ptr<project::ProjectContainer> container,
                           std::function<void(const std::string&)> on_deleted = {})
      : container_(std::move(container)), on_deleted_(std::move(on_deleted)) {}

  const std::shared_ptr<project::ProjectContainer>& container() const { return container_; }

  Result<Json> CreateProject(const std::string& name, const std::string& description);
  Result<Json> LoadProject(const std::string& project_id);
  Result<Json> ListProjects();
  Result<Json> UpdateProject(const std::string& project_id, const Json& data);
  Status DeleteProject(const std::string& project_id);

  Result<Json> ListMemories(const std::string& project_id);
  Result<Json> GetMemory(const std::string& project_id, const std::string& memory_id);
  Result<std::string> AddMemory(const std::string& project_id, const std::string& content);
  Status UpdateMemory(const std::string& project_id, const std::string& memory_id, const std::string& content);
  Status DeleteMemory(const std::string& project_id, const std::string& memory_id);

  Result<Json> ListInstructions(const std::string& project_id);
  Result<Json> GetInstruction(const std::string& project_id, const std::string& instruction_id);
  Result<std::string> AddInstruction(const std::string& project_id, const std::string& content);
  Status UpdateInstruction(const std::string& project_id, const std::string& instruction_id,
                           const std::string& content);
  Status DeleteInstruction(const std::string& project_id, const std::string& instruction_id);

  Status AddContextFolder(const std::string& project_id, const std::string& folder_path, int mode,
                          const Json& patterns);
  Status RemoveContextFolder(const std::string& project_id, const std::string& folder_path);
  Status UpdateContextFolderSettings(const std::string& project_id, const std::string& folder_path, int mode,
                                     const Json& patterns);
  Result<Json> ListContextFolders(const std::string& project_id);
  Result<std::int64_t> RefreshProjectFolderTokens(const std::string& project_id, int index);
  Result<bool> ToggleProjectFolderVisibility(const std::string& project_id, int index);
  Status SaveProjectContext(const std::string& project_id, const Json& project_context);

  Result<Json> GetProjectMCPToolSelection(const std::string& project_id);
  Status UpdateProjectMCPToolSelection(const Json& request);
  Result<std::string> GetProjectDefaultModel(const std::string& project_id);
  Status SetProjectDefaultModel(const std::string& project_id, const std::string& model_id);

  // The mode by its exact name; neither needs a project.
  Result<Json> GetFolderPreview(const std::string& folder_path, const std::string& mode,
                                const std::vector<std::string>& include_patterns,
                                const std::vector<std::string>& exclude_patterns);
  Result<std::int64_t> EstimateFolderTokens(const std::string& folder_path, const std::string& mode,
                                            const std::vector<std::string>& include_patterns,
                                            const std::vector<std::string>& exclude_patterns);

  void Register(bridge::Registry& registry);

 private:
  const std::shared_ptr<project::ProjectContainer> container_;
  const std::function<void(const std::string&)> on_deleted_;
};

// The project store over the data folder's "projects", publishing on `bus`
// when one is given.
Result<std::shared_ptr<project::ProjectContainer>> NewProjectStore(const config::ConfigProvider& config,
                                                                   project::ModelLister models,
                                                                   std::shared_ptr<events::EventBus> bus = nullptr);
// The service over such a store.
Result<std::shared_ptr<ProjectsService>> NewProjectsService(const config::ConfigProvider& config,
                                                            project::ModelLister models);

// "always_include" 0, "load_as_required" 1, "do_not_include" 2.
Result<int> InclusionModeFromName(const std::string& name);

}  // namespace tolvar::cmd
