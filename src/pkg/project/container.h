// The project store over the "projects" folder. It keeps nothing in memory
// but that folder and an optional event bus: every operation reads its
// files anew and writes them back whole.
//
// Thread safety: every operation may be called from any thread; the
// read-modify-write of a project file holds that path's lock (PathLock). The
// folder, the model lister and the bus are fixed at construction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/config/config_provider.h"
#include "pkg/context/context.h"
#include "pkg/events/event_bus.h"
#include "pkg/project/project.h"

namespace tolvar::project {

// What the context tools server needs of the store.
class ContextContainer {
 public:
  virtual ~ContextContainer() = default;
  virtual Result<std::string> AddInstruction(const std::string& project_id, const std::string& content) = 0;
  virtual Result<std::string> AddMemory(const std::string& project_id, const std::string& content) = 0;
  virtual Result<context::InstructionItem> GetInstruction(const std::string& project_id, const std::string& id) = 0;
  virtual Result<context::MemoryItem> GetMemory(const std::string& project_id, const std::string& id) = 0;
  virtual Result<std::vector<context::InstructionItem>> ListInstructions(const std::string& project_id) = 0;
  virtual Result<std::vector<context::MemoryItem>> ListMemories(const std::string& project_id) = 0;
  virtual Status UpdateInstruction(const std::string& project_id, const std::string& id,
                                   const std::string& content) = 0;
  virtual Status UpdateMemory(const std::string& project_id, const std::string& id, const std::string& content) = 0;
};

// What the project tools server needs of the store.
class ProjectContainerInterface {
 public:
  virtual ~ProjectContainerInterface() = default;
  virtual Result<std::string> AddInstruction(const std::string& project_id, const std::string& content) = 0;
  virtual Result<std::string> AddMemory(const std::string& project_id, const std::string& content) = 0;
  virtual Result<Project> CreateProject(const std::string& name, const std::string& description) = 0;
  virtual Result<std::vector<context::ContextFolder>> ListContextFolders(const std::string& project_id) = 0;
  virtual Result<std::vector<context::InstructionItem>> ListInstructions(const std::string& project_id) = 0;
  virtual Result<std::vector<context::MemoryItem>> ListMemories(const std::string& project_id) = 0;
  virtual Result<std::vector<ProjectSummary>> ListProjects() = 0;
  virtual Result<Project> LoadProject(const std::string& project_id) = 0;
};

// The ids of the models the user can pick now.
using ModelLister = std::function<std::vector<std::string>()>;

class ProjectContainer final : public ContextContainer, public ProjectContainerInterface {
 public:
  // Without a bus nothing is published.
  ProjectContainer(std::filesystem::path projects_dir, ModelLister models,
                   std::shared_ptr<events::EventBus> bus = nullptr);

  const std::filesystem::path& projects_dir() const { return projects_dir_; }

  Status EnsureDefaultProject();
  Result<Project> CreateProject(const std::string& name, const std::string& description) override;
  Result<Project> LoadProject(const std::string& project_id) override;
  Result<Project> UpdateProject(const std::string& project_id, const UpdateProjectData& data);
  Status DeleteProject(const std::string& project_id);
  Result<std::vector<ProjectSummary>> ListProjects() override;

  Result<MCPToolSelection> GetMCPToolSelection(const std::string& project_id);
  Status UpdateMCPToolSelection(const UpdateMCPToolSelectionRequest& request);
  // Drops the tools of a tool server that is gone from every project's selection
  // (a server made again under its id must not come back selected). Projects
  // that cannot be read are left as they are.
  Status ForgetServerTools(const std::string& server_id);
  Result<std::string> GetProjectDefaultModel(const std::string& project_id);
  Status SetProjectDefaultModel(const std::string& project_id, const std::string& model_id);

  Result<std::vector<context::MemoryItem>> ListMemories(const std::string& project_id) override;
  Result<context::MemoryItem> GetMemory(const std::string& project_id, const std::string& id) override;
  Result<std::string> AddMemory(const std::string& project_id, const std::string& content) override;
  Status UpdateMemory(const std::string& project_id, const std::string& id, const std::string& content) override;
  Status DeleteMemory(const std::string& project_id, const std::string& id);
  Result<std::vector<context::InstructionItem>> ListInstructions(const std::string& project_id) override;
  Result<context::InstructionItem> GetInstruction(const std::string& project_id, const std::string& id) override;
  Result<std::string> AddInstruction(const std::string& project_id, const std::string& content) override;
  Status UpdateInstruction(const std::string& project_id, const std::string& id, const std::string& content) override;
  Status DeleteInstruction(const std::string& project_id, const std::string& id);

  Status AddContextFolder(const std::string& project_id, const std::string& folder_path, int mode,
                          const context::PatternSettings& patterns);
  Status RemoveContextFolder(const std::string& project_id, const std::string& folder_path);
  Status UpdateContextFolderSettings(const std::string& project_id, const std::string& folder_path, int mode,
                                     const context::PatternSettings& patterns);
  Result<std::vector<context::ContextFolder>> ListContextFolders(const std::string& project_id) override;
  Result<std::int64_t> RefreshProjectFolderTokens(const std::string& project_id, int index);
  // A failed save carries the new value as the error's payload (bool).
  Result<bool> ToggleProjectFolderVisibility(const std::string& project_id, int index);
  Status SaveProjectContext(const std::string& project_id, const context::ProjectContext& project_context);

 private:
  Result<context::Context> LoadProjectContext(const std::string& project_id);
  // Loads the project's context and runs `op` on it.
  template <typename F>
  auto WithContext(const std::string& project_id, F&& op);
  Status saveProject(const Project& p, bool with_context);
  Result<Project> ReadProjectFile(const std::string& project_id);
  Status WriteProjectFile(const Project& p);
  void PublishCreated(const Project& p);

  const std::filesystem::path projects_dir_;
  const ModelLister models_;
  const std::shared_ptr<events::EventBus> bus_;
};

// Finds the projects folder in the data folder and creates it.
Result<std::shared_ptr<ProjectContainer>> NewProjectContainer(const config::ConfigProvider& config,
                                                              ModelLister models,
                                                              std::shared_ptr<events::EventBus> bus = nullptr);

}  // namespace tolvar::project
