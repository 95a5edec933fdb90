/*
 * Exposes projects, with their memories, instructions, context folders, tool selection and default
 * model, to the page through the bridge registry. Most methods refuse if there is no container,
 * parse any JSON argument into a typed record, and leave the work to the container, whose result
 * goes back as JSON or as a plain value. Folder preview and token estimates work on a path alone
 * and use the context functions directly. Deleting a project does more than forward: it also drops
 * recently-used entries and tells a listener.
 */
#include "cmd/services/projects_service.h"

#include <utility>

#include "platform/bridge/bound.h"
#include "pkg/logger/logger.h"
#include "pkg/mru/mru.h"

namespace tolvar::cmd {

namespace {

// Shared by the registration and the argument errors, so a caller sees the same service name in
// both.
constexpr const char* kService = "ProjectsService";

Error Unavailable() { return Error(kProjectsUnavailable); }

// The index is the argument's place in the method's list counted from one; keep it in step when a
// signature changes. For example, patterns is 4 in AddContextFolder, after the project id, the
// path and the mode.
Error BadArgument(std::string_view method, int index, const Error& cause) {
  return bridge::BadArgument(kService, method, index, cause);
}

}  // namespace

// Makes the store apart from the service, so that a caller can have it with an event bus of its
// own. NewProjectsService goes through here too, without naming a bus.
Result<std::shared_ptr<project::ProjectContainer>> NewProjectStore(const config::ConfigProvider& config,
                                                                   project::ModelLister models,
                                                                   std::shared_ptr<events::EventBus> bus) {
  // The lister and the bus are moved on and must not be used after this line.
  auto container = project::NewProjectContainer(config, std::move(models), std::move(bus));
  if (!container) {
    // The trailing blank is part of the message the caller shows.
    return std::unexpected(Error(fmt::format("failed to initialize project container: {} ", container.error())));
  }
  return std::move(*container);
}

Result<std::shared_ptr<ProjectsService>> NewProjectsService(const config::ConfigProvider& config,
                                                            project::ModelLister models) {
  auto store = NewProjectStore(config, std::move(models));
  // The error already has its prefix from NewProjectStore, so it is passed on without a second
  // one.
  if (!store) return std::unexpected(std::move(store).error());
  return std::make_shared<ProjectsService>(std::move(*store));
}

// Turns the page's mode name into the numeric mode the context code takes. The match is exact:
// "always_include" is accepted, while "Always_Include" and an empty name give an invalid-argument
// error that quotes the input. A new mode needs a line here before preview and estimate can use
// it.
Result<int> InclusionModeFromName(const std::string& name) {
  if (name == "always_include") return context::kAlwaysInclude;
  if (name == "load_as_required") return context::kLoadAsRequired;
  if (name == "do_not_include") return context::kDoNotInclude;
  return std::unexpected(Error(fmt::format("invalid inclusion mode: {}", name), ErrorKind::kInvalidArgument));
}

Result<Json> ProjectsService::CreateProject(const std::string& name, const std::string& description) {
  if (!container_) return std::unexpected(Unavailable());
  // The container's whole result, error included, goes to the bridge helper, so there is no
  // separate error branch here. The other methods that return one record or a list do the same.
  return bridge::RecordJson(container_->CreateProject(name, description));
}

Result<Json> ProjectsService::LoadProject(const std::string& project_id) {
  if (!container_) return std::unexpected(Unavailable());
  return bridge::RecordJson(container_->LoadProject(project_id));
}

Result<Json> ProjectsService::ListProjects() {
  if (!container_) return std::unexpected(Unavailable());
  return bridge::ListJson(container_->ListProjects());
}

Result<Json> ProjectsService::UpdateProject(const std::string& project_id, const Json& data) {
  if (!container_) return std::unexpected(Unavailable());
  auto d = project::UpdateProjectDataFromJson(data);
  // Data that cannot be parsed stops here, before the container is asked to change anything.
  if (!d) return std::unexpected(BadArgument("UpdateProject", 2, d.error()));
  return bridge::RecordJson(container_->UpdateProject(project_id, *d));
}

// Deletes in a fixed order: the project first, then its recently-used entries, then the notice to
// the listener. Only a failure of the first step makes the call fail.
Status ProjectsService::DeleteProject(const std::string& project_id) {
  if (!container_) return Fail(Unavailable());
  // If the project could not be deleted it still exists, so its entries stay and the listener
  // hears nothing.
  if (auto st = container_->DeleteProject(project_id); !st) return st;
  // Its conversations went with its folder: none may be listed or opened.
  if (auto st = mru::DeleteProjectMRU(project_id); !st) {
    // Only logged, because the project is already gone: reporting a failure now would tell the
    // caller that the deletion had not happened.
    TLOG("Warning: failed to remove the recently-used entries of project {}: {}", project_id, st.error());
  }
  // The listener is optional, hence the test. It is called after the deletion, and also when the
  // cleanup of the entries failed, so it must not expect to load the project any more.
  if (on_deleted_) on_deleted_(project_id);
  return Ok();
}

Result<Json> ProjectsService::ListMemories(const std::string& project_id) {
  if (!container_) return std::unexpected(Unavailable());
  return bridge::ListJson(container_->ListMemories(project_id));
}

Result<Json> ProjectsService::GetMemory(const std::string& project_id, const std::string& memory_id) {
  if (!container_) return std::unexpected(Unavailable());
  return bridge::RecordJson(container_->GetMemory(project_id, memory_id));
}

// The container's string goes back as it is, without a JSON record around it. AddInstruction works
// the same way.
Result<std::string> ProjectsService::AddMemory(const std::string& project_id, const std::string& content) {
  if (!container_) return std::unexpected(Unavailable());
  return container_->AddMemory(project_id, content);
}

// Takes the memory id after the project id; both are strings, so swapping them compiles and shows
// only as an error from the container.
Status ProjectsService::UpdateMemory(const std::string& project_id, const std::string& memory_id,
                                     const std::string& content) {
  if (!container_) return Fail(Unavailable());
  return container_->UpdateMemory(project_id, memory_id, content);
}

Status ProjectsService::DeleteMemory(const std::string& project_id, const std::string& memory_id) {
  if (!container_) return Fail(Unavailable());
  return container_->DeleteMemory(project_id, memory_id);
}

Result<Json> ProjectsService::ListInstructions(const std::string& project_id) {
  if (!container_) return std::unexpected(Unavailable());
  return bridge::ListJson(container_->ListInstructions(project_id));
}

Result<Json> ProjectsService::GetInstruction(const std::string& project_id, const std::string& instruction_id) {
  if (!container_) return std::unexpected(Unavailable());
  return bridge::RecordJson(container_->GetInstruction(project_id, instruction_id));
}

Result<std::string> ProjectsService::AddInstruction(const std::string& project_id, const std::string& content) {
  if (!container_) return std::unexpected(Unavailable());
  return container_->AddInstruction(project_id, content);
}

Status ProjectsService::UpdateInstruction(const std::string& project_id, const std::string& instruction_id,
                                          const std::string& content) {
  if (!container_) return Fail(Unavailable());
  return container_->UpdateInstruction(project_id, instruction_id, content);
}

Status ProjectsService::DeleteInstruction(const std::string& project_id, const std::string& instruction_id) {
  if (!container_) return Fail(Unavailable());
  return container_->DeleteInstruction(project_id, instruction_id);
}

// Here the mode is already a number, unlike in GetFolderPreview, which takes a name. It is passed
// on without a check in this layer.
Status ProjectsService::AddContextFolder(const std::string& project_id, const std::string& folder_path, int mode,
                                         const Json& patterns) {
  if (!container_) return Fail(Unavailable());
  // The patterns are parsed before the container is called, so a malformed record adds no folder.
  auto p = context::PatternSettingsFromJson(patterns);
  if (!p) return Fail(BadArgument("AddContextFolder", 4, p.error()));
  return container_->AddContextFolder(project_id, folder_path, mode, *p);
}

Status ProjectsService::RemoveContextFolder(const std::string& project_id, const std::string& folder_path) {
  if (!container_) return Fail(Unavailable());
  return container_->RemoveContextFolder(project_id, folder_path);
}

// Takes the same arguments as AddContextFolder and parses them the same way, so a change to the
// pattern format touches both.
Status ProjectsService::UpdateContextFolderSettings(const std::string& project_id, const std::string& folder_path,
                                                    int mode, const Json& patterns) {
  if (!container_) return Fail(Unavailable());
  auto p = context::PatternSettingsFromJson(patterns);
  if (!p) return Fail(BadArgument("UpdateContextFolderSettings", 4, p.error()));
  return container_->UpdateContextFolderSettings(project_id, folder_path, mode, *p);
}

Result<Json> ProjectsService::ListContextFolders(const std::string& project_id) {
  if (!container_) return std::unexpected(Unavailable());
  return bridge::ListJson(container_->ListContextFolders(project_id));
}

// The folder is chosen by its index and not by its path, as in ToggleProjectFolderVisibility. No
// range check is made here; the container gets the index as given.
Result<std::int64_t> ProjectsService::RefreshProjectFolderTokens(const std::string& project_id, int index) {
  if (!container_) return std::unexpected(Unavailable());
  return container_->RefreshProjectFolderTokens(project_id, index);
}

Result<bool> ProjectsService::ToggleProjectFolderVisibility(const std::string& project_id, int index) {
  if (!container_) return std::unexpected(Unavailable());
  return container_->ToggleProjectFolderVisibility(project_id, index);
}

// Replaces nothing until the whole context has been parsed; an error in it is reported as argument
// 2, after the project id.
Status ProjectsService::SaveProjectContext(const std::string& project_id, const Json& project_context) {
  if (!container_) return Fail(Unavailable());
  auto c = context::ProjectContextFromJson(project_context);
  if (!c) return Fail(BadArgument("SaveProjectContext", 2, c.error()));
  return container_->SaveProjectContext(project_id, *c);
}

Result<Json> ProjectsService::GetProjectMCPToolSelection(const std::string& project_id) {
  if (!container_) return std::unexpected(Unavailable());
  return bridge::RecordJson(container_->GetMCPToolSelection(project_id));
}

// Takes a single record and no separate project id, so whatever the container needs to find the
// project must be in the request. That is also why a parse error names argument 1.
Status ProjectsService::UpdateProjectMCPToolSelection(const Json& request) {
  TLOG("ProjectsService -> UpdateProjectMCPToolSelection");
  if (!container_) return Fail(Unavailable());
  auto r = project::UpdateMCPToolSelectionRequestFromJson(request);
  if (!r) return Fail(BadArgument("UpdateProjectMCPToolSelection", 1, r.error()));
  return container_->UpdateMCPToolSelection(*r);
}

Result<std::string> ProjectsService::GetProjectDefaultModel(const std::string& project_id) {
  if (!container_) return std::unexpected(Unavailable());
  return container_->GetProjectDefaultModel(project_id);
}

Status ProjectsService::SetProjectDefaultModel(const std::string& project_id, const std::string& model_id) {
  if (!container_) return Fail(Unavailable());
  return container_->SetProjectDefaultModel(project_id, model_id);
}

// Does not touch the container, so it works for a folder that belongs to no project and even when
// projects are unavailable.
Result<Json> ProjectsService::GetFolderPreview(const std::string& folder_path, const std::string& mode,
                                               const std::vector<std::string>& include_patterns,
                                               const std::vector<std::string>& exclude_patterns) {
  // The name is checked before the folder is looked at, so a wrong mode costs no walk through the
  // files.
  auto m = InclusionModeFromName(mode);
  if (!m) return std::unexpected(std::move(m).error());
  // Only the two pattern lists are set; other fields of the settings, if there are any, keep their
  // defaults.
  context::PatternSettings patterns{.include_patterns = include_patterns, .exclude_patterns = exclude_patterns};
  return bridge::RecordJson(context::GetFolderPreview(folder_path, *m, patterns));
}

// Prepares the mode and the patterns exactly as GetFolderPreview does, so that both calls judge
// the same input alike. Keep the two in step. The count goes back as a 64-bit number, not as a
// record.
Result<std::int64_t> ProjectsService::EstimateFolderTokens(const std::string& folder_path, const std::string& mode,
                                                           const std::vector<std::string>& include_patterns,
                                                           const std::vector<std::string>& exclude_patterns) {
  auto m = InclusionModeFromName(mode);
  if (!m) return std::unexpected(std::move(m).error());
  context::PatternSettings patterns{.include_patterns = include_patterns, .exclude_patterns = exclude_patterns};
  return context::EstimateFolderTokens(folder_path, *m, patterns);
}

// The names given here are the ones a caller uses, so renaming a method in C++ alone leaves the
// page working while changing a string does not. Each binding holds a plain pointer to this
// service, which must stay alive as long as the registry can call it.
void ProjectsService::Register(bridge::Registry& r) {
  using S = ProjectsService;
  r.Bind(kService, "CreateProject", &S::CreateProject, this);
  r.Bind(kService, "LoadProject", &S::LoadProject, this);
  r.Bind(kService, "ListProjects", &S::ListProjects, this);
  r.Bind(kService, "UpdateProject", &S::UpdateProject, this);
  r.Bind(kService, "DeleteProject", &S::DeleteProject, this);
  r.Bind(kService, "ListMemories", &S::ListMemories, this);
  r.Bind(kService, "GetMemory", &S::GetMemory, this);
  r.Bind(kService, "AddMemory", &S::AddMemory, this);
  r.Bind(kService, "UpdateMemory", &S::UpdateMemory, this);
  r.Bind(kService, "DeleteMemory", &S::DeleteMemory, this);
  r.Bind(kService, "ListInstructions", &S::ListInstructions, this);
  r.Bind(kService, "GetInstruction", &S::GetInstruction, this);
  r.Bind(kService, "AddInstruction", &S::AddInstruction, this);
  r.Bind(kService, "UpdateInstruction", &S::UpdateInstruction, this);
  r.Bind(kService, "DeleteInstruction", &S::DeleteInstruction, this);
  r.Bind(kService, "AddContextFolder", &S::AddContextFolder, this);
  r.Bind(kService, "RemoveContextFolder", &S::RemoveContextFolder, this);
  r.Bind(kService, "UpdateContextFolderSettings", &S::UpdateContextFolderSettings, this);
  r.Bind(kService, "ListContextFolders", &S::ListContextFolders, this);
  r.Bind(kService, "RefreshProjectFolderTokens", &S::RefreshProjectFolderTokens, this);
  r.Bind(kService, "ToggleProjectFolderVisibility", &S::ToggleProjectFolderVisibility, this);
  r.Bind(kService, "SaveProjectContext", &S::SaveProjectContext, this);
  r.Bind(kService, "GetProjectMCPToolSelection", &S::GetProjectMCPToolSelection, this);
  r.Bind(kService, "UpdateProjectMCPToolSelection", &S::UpdateProjectMCPToolSelection, this);
  r.Bind(kService, "GetProjectDefaultModel", &S::GetProjectDefaultModel, this);
  r.Bind(kService, "SetProjectDefaultModel", &S::SetProjectDefaultModel, this);
  r.Bind(kService, "GetFolderPreview", &S::GetFolderPreview, this);
  r.Bind(kService, "EstimateFolderTokens", &S::EstimateFolderTokens, this);
}

}  // namespace tolvar::cmd
