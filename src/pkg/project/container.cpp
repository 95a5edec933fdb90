/*
 * Keeps projects on disk, one folder per project under a common projects folder, with a YAML
 * record and a "context" subfolder in each. An operation checks the id, since it becomes a path
 * component, then reads the record or context from disk, changes the copy and writes it back.
 * Changes to an existing record hold the lock of that record's path from read to write, because
 * the write helpers take no lock of their own. Memory, instruction and folder operations load the
 * context and act on it without rewriting the record. A folder with no record counts as no
 * project, so creation writes the record last.
 */
#include "pkg/project/container.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "pkg/logger/logger.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/sys_error.h"

namespace tolvar::project {
namespace {

namespace fs = std::filesystem;

// Owner may write; others may list and enter. The process umask can narrow this further when mkdir
// applies it.
constexpr mode_t kDirMode = 0755;

// Also returned for ids that fail the path component check, so a malformed id looks to callers
// like a project that does not exist. The opening words of the message are what IsProjectNotFound
// matches; change both together.
Error ProjectNotFound(std::string_view id) {
  return Error(fmt::format("project not found: {}", id), ErrorKind::kNotFound);
}

// Matches the start of the message, not the error kind, so other not-found errors do not count. It
// needs the error as ProjectNotFound made it, which is why LoadProject passes that one on without
// adding text.
bool IsProjectNotFound(const Error& e) { return e.message().starts_with("project not found: "); }


// Makes a new project folder under a fresh id; an id that another project
// took in the same second is drawn again instead of shared.
Result<std::string> ClaimProjectDir(const fs::path& projects_dir, const std::string& name) {
  // mkdir both tests and takes the name in one step, so two callers that draw the same id cannot
  // both succeed. On a clash the loop draws again: attempts 0 to 99 may retry, and a clash on
  // attempt 100 is returned as the error.
  for (int attempt = 0;; ++attempt) {
    std::string id = generateProjectID(name);
    fs::path dir = projects_dir / id;
    if (::mkdir(dir.c_str(), kDirMode) == 0) return id;
    // Copied at once, because later calls may overwrite errno.
    int e = errno;
    // ENOENT here means the parent is missing, for example when the projects folder was removed
    // while the program ran. It is made again and the next round tries with a new id.
    if (e == ENOENT) {
      if (auto st = CreateDirectories(projects_dir, kDirMode); !st) return Fail(st.error());
      continue;
    }
    if (e != EEXIST || attempt >= 100) {
      return Fail(ErrnoError("mkdir", dir, e));
    }
  }
}

}  // namespace

// Stores its arguments without touching the disk; NewProjectContainer is the way to get a
// container whose folder has been created first.
ProjectContainer::ProjectContainer(fs::path projects_dir, ModelLister models, std::shared_ptr<events::EventBus> bus)
    : projects_dir_(std::move(projects_dir)), models_(std::move(models)), bus_(std::move(bus)) {}

Result<std::shared_ptr<ProjectContainer>> NewProjectContainer(const config::ConfigProvider& config,
                                                              ModelLister models,
                                                              std::shared_ptr<events::EventBus> bus) {
  auto dir = config.GetUserDataFilePath("projects");
  if (!dir) return Fail(Wrap(dir.error(), "failed to get projects directory"));
  if (auto st = CreateDirectories(*dir, kDirMode); !st) return Fail(Wrap(st.error(), "failed to create projects directory"));
  return std::make_shared<ProjectContainer>(*dir, std::move(models), std::move(bus));
}

// Both callers run this after saveProject has succeeded, so a subscriber that reacts by loading
// the project finds its record on disk.
void ProjectContainer::PublishCreated(const Project& p) {
  if (!bus_) return;
  bus_->Publish(events::Event{
      .name = "project.created",
      .source = "project.container",
      .timestamp = std::chrono::system_clock::now(),
      .data = Json{{"projectId", p.id}, {"projectName", p.name}, {"description", p.description}},
  });
}

Result<Project> ProjectContainer::ReadProjectFile(const std::string& project_id) {
  auto text = ReadFile(projects_dir_ / project_id / kProjectFileName);
  if (!text) {
    // A missing file becomes the bare not-found error, which EnsureDefaultProject, DeleteProject
    // and ListProjects treat differently from a record that exists but cannot be read or parsed.
    if (text.error().Is(ErrorKind::kNotFound)) return Fail(ProjectNotFound(project_id));
    return Fail(Wrap(text.error(), "failed to read project file"));
  }
  auto p = ProjectFromYaml(*text);
  if (!p) return Fail(Wrap(p.error(), "failed to parse project file"));
  return p;
}

// Rewrites the whole record from p, so p must come from a read made under the same path lock, or
// be new; otherwise a change saved in between is lost.
Status ProjectContainer::WriteProjectFile(const Project& p) {
  // The record's own id names the folder written to, so it is checked too.
  if (!IsSinglePathComponent(p.id)) return Fail(ProjectNotFound(p.id));
  auto st = WriteFileAtomic(projects_dir_ / p.id / kProjectFileName, ProjectToYaml(p), 0644);
  if (!st) return Fail(Wrap(st.error(), "failed to write project file"));
  return Ok();
}

// Writes the context before the record. If the context of a new project cannot be saved, no record
// appears and the folder is still not taken for a project. Pass false for with_context to leave
// the context on disk alone.
Status ProjectContainer::saveProject(const Project& p, bool with_context) {
  if (!IsSinglePathComponent(p.id)) return Fail(ProjectNotFound(p.id));
  // CreateProject has already claimed its folder by now; for the default project this may be the
  // step that makes it.
  if (auto st = CreateDirectories(projects_dir_ / p.id, kDirMode); !st) {
    return Fail(Wrap(st.error(), "failed to create project directory"));
  }
  if (with_context && p.context) {
    if (auto st = p.context->Save(); !st) return Fail(Wrap(st.error(), "failed to save context"));
  }
  return WriteProjectFile(p);
}

// Reads the record first and the context second, so a missing record is reported as not found
// whatever state the context is in. Each successful return has the context set, which
// LoadProjectContext relies on.
Result<Project> ProjectContainer::LoadProject(const std::string& project_id) {
  if (!IsSinglePathComponent(project_id)) return Fail(ProjectNotFound(project_id));
  auto p = ReadProjectFile(project_id);
  if (!p) return Fail(p.error());
  const fs::path dir = projects_dir_ / project_id / "context";
  std::error_code ec;
  // A new context is made just when the folder is known to be absent. If the test itself fails,
  // for example for lack of permission, ec is set and LoadContext below gets to report the problem
  // instead of an empty context hiding it.
  if (!fs::exists(dir, ec) && !ec) {
    TLOG("Context directory not found for project {}, creating new context", project_id);
    auto made = context::NewContext(dir.string());
    if (!made) return Fail(Wrap(made.error(), "failed to load context"));
    p->context = std::move(*made);
    return p;
  }
  auto ctx = context::LoadContext(dir.string());
  if (!ctx) return Fail(Wrap(ctx.error(), "failed to load context"));
  p->context = std::move(*ctx);
  return p;
}

// Checks the name before anything is created, claims a folder to fix the id, then builds the
// context inside that folder and saves both. The event goes out last, once the project can be
// loaded.
Result<Project> ProjectContainer::CreateProject(const std::string& name, const std::string& description) {
  if (auto st = validateProjectName(name); !st) return Fail(st.error());
  auto id = ClaimProjectDir(projects_dir_, name);
  if (!id) return Fail(Wrap(id.error(), "failed to save project: failed to create project directory"));
  Project p;
  p.id = *id;
  p.name = name;
  p.description = description;
  // One clock reading serves both fields, so a project that was never changed has equal times.
  p.created_at = p.updated_at = Now();
  auto ctx = context::NewContext((projects_dir_ / p.id / "context").string());
  if (!ctx) return Fail(WrapText(ctx.error(), fmt::format("error creating context {} ", ctx.error())));
  p.context = std::move(*ctx);
  if (auto st = saveProject(p, true); !st) return Fail(Wrap(st.error(), "failed to save project"));
  PublishCreated(p);
  return p;
}

Status ProjectContainer::EnsureDefaultProject() {
  // Start-up and chat turns may both find it missing; one of them makes it.
  std::lock_guard lock(PathLock(projects_dir_ / kDefaultProjectID / kProjectFileName));
  // Loaded under the lock: a second caller waits, then finds the record the first one wrote and
  // returns without creating or publishing anything.
  auto existing = LoadProject(kDefaultProjectID);
  if (existing) return Ok();
  // Any other failure means that a record or context exists but could not be loaded. Going on
  // would replace the user's record with a blank one.
  if (!IsProjectNotFound(existing.error())) return Fail(existing.error());
  Project p;
  p.id = p.name = kDefaultProjectID;
  p.description = kDefaultProjectDescription;
  p.created_at = p.updated_at = Now();
  p.mcp_tool_selection = MCPToolSelection{};
  const fs::path context_dir = projects_dir_ / p.id / "context";
  // Only the record is missing: the folders, instructions and memories the
  // user set up stay as they are, and an unreadable context file is never
  // written over.
  std::error_code ec;
  const bool has_context = fs::exists(context_dir / context::kContextFileName, ec);
  if (!has_context) {
    auto ctx = context::NewContext(context_dir.string());
    if (!ctx) {
      return Fail(WrapText(ctx.error(), fmt::format("error creating context for default project: {}", ctx.error())));
    }
    p.context = std::move(*ctx);
  } else {
    TLOG("Recreating the record of the default project; keeping its context {}", context_dir.string());
  }
  // With an existing context file p.context was left unset and the flag is false, so just the
  // record is written.
  if (auto st = saveProject(p, !has_context); !st) return Fail(Wrap(st.error(), "failed to save default project"));
  PublishCreated(p);
  return Ok();
}

// Empty fields in data mean "leave as it is", so this call cannot clear a description. The id and
// the folder stay the same when the name changes.
Result<Project> ProjectContainer::UpdateProject(const std::string& project_id, const UpdateProjectData& data) {
  if (!IsSinglePathComponent(project_id)) return Fail(Wrap(ProjectNotFound(project_id), "failed to load project"));
  // Held from the load to the save, so a tool selection or default model set at the same time on
  // this project is not overwritten with the older value. The id is checked above, before it goes
  // into the lock's path.
  std::lock_guard lock(PathLock(projects_dir_ / project_id / kProjectFileName));
  auto p = LoadProject(project_id);
  if (!p) return Fail(Wrap(p.error(), "failed to load project"));
  if (!data.name.empty()) {
    if (auto st = validateProjectName(data.name); !st) return Fail(st.error());
    p->name = data.name;
  }
  if (!data.description.empty()) p->description = data.description;
  p->updated_at = Now();
  // The context is unchanged; writing the copy loaded above could undo a
  // folder change made meanwhile.
  if (auto st = saveProject(*p, false); !st) return Fail(Wrap(st.error(), "failed to save updated project"));
  return p;
}

// The id is joined to the projects folder and the result removed with all its contents, so both
// checks must come before any path is built.
Status ProjectContainer::DeleteProject(const std::string& project_id) {
  if (project_id == kDefaultProjectID) return Fail("cannot delete the default project", ErrorKind::kInvalidArgument);
  if (!IsSinglePathComponent(project_id)) return Fail(Wrap(ProjectNotFound(project_id), "failed to find project"));
  auto p = LoadProject(project_id);
  // A project whose files cannot be read is listed as damaged, and removing
  // it is the one thing the user can still do with it.
  std::error_code ec;
  // Gives up if there is no record, or if the load failed and there is no folder to remove. A
  // folder whose record does not parse gets past this test and is deleted.
  if (!p && (IsProjectNotFound(p.error()) || !fs::is_directory(projects_dir_ / project_id, ec))) {
    return Fail(Wrap(p.error(), "failed to find project"));
  }
  if (!p) TLOG("Deleting damaged project {}: {}", project_id, p.error());
  // ec may still hold the outcome of is_directory; remove_all clears it when it succeeds, so the
  // test below sees this call's result alone.
  fs::remove_all(projects_dir_ / project_id, ec);
  if (ec) return Failf("failed to delete project directory: {}", ec.message());
  return Ok();
}

// Gathers the folder names first, then loads each one. One bad project does not fail the list: it
// becomes an entry with damaged_error set, while a folder without a record is left out.
Result<std::vector<ProjectSummary>> ProjectContainer::ListProjects() {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(projects_dir_, ec);
  if (ec) return Failf("failed to read projects directory: open {}: {}", projects_dir_.string(), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A separate code, so that an entry whose type cannot be read is skipped and not mistaken
    // below for a failure to read the projects folder.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // done. Without this test a partial list would pass for a full one.
  if (ec) return Failf("failed to read projects directory: {}", ec.message());
  // Directory order is unspecified; sorting by folder name keeps the list the same from call to
  // call.
  std::sort(names.begin(), names.end());
  std::vector<ProjectSummary> out;
  for (const auto& name : names) {
    auto p = LoadProject(name);
    if (!p && IsProjectNotFound(p.error())) {
      // A folder without a record is not a project (yet); nothing to show.
      std::fputs(fmt::format("Error loading project {}: {}\n", name, p.error()).c_str(), stdout);
      continue;
    }
    std::string damage;
    if (!p) {
      damage = p.error().message();
    } else if (p->id.empty()) {
      damage = "project file has no id";
    } else if (p->id != name) {
      // Opening it would follow the id in the file to another folder.
      damage = fmt::format("project file names id {:?}, but its folder is {:?}", p->id, name);
    }
    if (!damage.empty()) {
      std::fputs(fmt::format("Error loading project {}: {}\n", name, damage).c_str(), stdout);
      ProjectSummary s;
      // The folder name stands in for both fields, since the record cannot be relied on. It is
      // also the id DeleteProject needs to remove this folder.
      s.id = s.name = name;
      s.damaged_error = std::move(damage);
      s.damaged_path = (projects_dir_ / name).string();
      out.push_back(std::move(s));
      continue;
    }
    ProjectSummary s;
    s.id = p->id;
    s.name = p->name;
    s.description = p->description;
    s.created_at = p->created_at;
    out.push_back(std::move(s));
  }
  return out;
}

// Reads the record alone, so the selection is available even when the project's context cannot be
// loaded.
Result<MCPToolSelection> ProjectContainer::GetMCPToolSelection(const std::string& project_id) {
  if (!IsSinglePathComponent(project_id)) return Fail(ProjectNotFound(project_id));
  auto text = ReadFile(projects_dir_ / project_id / kProjectFileName);
  if (!text) return Fail(Wrap(text.error(), "failed to read project file"));
  auto p = ProjectFromYaml(*text);
  if (!p) return Fail(Wrap(p.error(), "failed to parse project file"));
  // A record without a selection yields "not all tools" with a list that is present but empty, so
  // no tool is selected.
  if (!p->mcp_tool_selection) return MCPToolSelection{false, std::vector<std::string>{}};
  return *p->mcp_tool_selection;
}

Status ProjectContainer::UpdateMCPToolSelection(const UpdateMCPToolSelectionRequest& request) {
  if (request.project_id.empty()) return Fail("project ID is required", ErrorKind::kInvalidArgument);
  if (!IsSinglePathComponent(request.project_id)) return Fail(ProjectNotFound(request.project_id));
  TLOG("ProjectContainer -> UpdateMCPToolSelection: request.ProjectID {}", request.project_id);
  fs::path file = projects_dir_ / request.project_id / kProjectFileName;
  // Taken before the read, so that the record changed below is the latest one and fields set by
  // other calls survive the rewrite.
  std::lock_guard lock(PathLock(file));
  auto text = ReadFile(file);
  if (!text) return Fail(Wrap(text.error(), "failed to read project file"));
  auto p = ProjectFromYaml(*text);
  if (!p) return Fail(Wrap(p.error(), "failed to parse project file"));
  // Replaces the selection as a whole; tools picked earlier and not named in the request are
  // dropped.
  p->mcp_tool_selection = MCPToolSelection{request.enable_all_tools, request.selected_tools};
  p->updated_at = Now();
  if (auto st = WriteProjectFile(*p); !st) return st;
  TLOG("ProjectContainer -> UpdateMCPToolSelection: saved MCP tool selection successfully");
  return Ok();
}

Status ProjectContainer::ForgetServerTools(const std::string& server_id) {
  if (server_id.empty()) return Ok();
  // The dot ends the server id, so ids that share a beginning stay apart: for server "git" the
  // prefix "git." matches "git.status" but not "github.search".
  const std::string prefix = server_id + ".";
  std::error_code ec;
  fs::directory_iterator it(projects_dir_, ec);
  if (ec) return Failf("failed to read projects directory: open {}: {}", projects_dir_.string(), ec.message());
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) files.push_back(it->path() / kProjectFileName);
  }
  if (ec) return Failf("failed to read projects directory: {}", ec.message());
  Status result = Ok();
  for (const auto& file : files) {
    // Locks one record at a time and releases it before the next, so other projects stay usable
    // during the sweep.
    std::lock_guard lock(PathLock(file));
    auto text = ReadFile(file);
    if (!text) continue;
    auto p = ProjectFromYaml(*text);
    if (!p || !p->mcp_tool_selection || !p->mcp_tool_selection->selected_tools) continue;
    auto& tools = *p->mcp_tool_selection->selected_tools;
    // Moves the kept tools to the front in their old order and returns where the leftovers start;
    // the erase below cuts those off.
    const auto gone = std::remove_if(tools.begin(), tools.end(), [&](const std::string& t) { return t.starts_with(prefix); });
    // Nothing matched, so the file is not rewritten and updated_at keeps its value.
    if (gone == tools.end()) continue;
    tools.erase(gone, tools.end());
    p->updated_at = Now();
    if (auto st = WriteProjectFile(*p); !st) {
      TLOG("Warning: failed to drop the tools of server {} from project {}: {}", server_id, p->id, st.error());
      // Keeps the first failure and goes on, so that one record that cannot be written does not
      // stop the others from being updated.
      if (result) result = st;
    }
  }
  return result;
}

Result<std::string> ProjectContainer::GetProjectDefaultModel(const std::string& project_id) {
  // An empty id means the default project here, whereas SetProjectDefaultModel refuses an empty
  // id.
  const std::string id = project_id.empty() ? kDefaultProjectID : project_id;
  if (!IsSinglePathComponent(id)) return Fail(ProjectNotFound(id));
  auto text = ReadFile(projects_dir_ / id / kProjectFileName);
  if (!text) return Fail(Wrap(text.error(), "failed to read project file"));
  auto p = ProjectFromYaml(*text);
  if (!p) return Fail(Wrap(p.error(), "failed to parse project file"));
  return p->default_model;
}

Status ProjectContainer::SetProjectDefaultModel(const std::string& project_id, const std::string& model_id) {
  if (project_id.empty()) return Fail("project ID is required", ErrorKind::kInvalidArgument);
  if (!IsSinglePathComponent(project_id)) return Fail(ProjectNotFound(project_id));
  // An empty model id skips the lookup and clears the project's choice. Any other id must be in
  // the current list; with no lister the list is empty, so each one is refused.
  if (!model_id.empty()) {
    std::vector<std::string> ids = models_ ? models_() : std::vector<std::string>{};
    if (std::find(ids.begin(), ids.end(), model_id) == ids.end()) {
      return Fail(Error(fmt::format("invalid model ID: {}", model_id), ErrorKind::kInvalidArgument));
    }
  }
  TLOG("ProjectContainer -> SetProjectDefaultModel: projectID {}, modelID {}", project_id, model_id);
  fs::path file = projects_dir_ / project_id / kProjectFileName;
  // Taken after the lister has run, so the record is not locked while outside code works.
  std::lock_guard lock(PathLock(file));
  auto text = ReadFile(file);
  if (!text) return Fail(Wrap(text.error(), "failed to read project file"));
  auto p = ProjectFromYaml(*text);
  if (!p) return Fail(Wrap(p.error(), "failed to parse project file"));
  p->default_model = model_id;
  p->updated_at = Now();
  if (auto st = WriteProjectFile(*p); !st) return st;
  TLOG("ProjectContainer -> SetProjectDefaultModel: saved default model successfully");
  return Ok();
}

Result<context::Context> ProjectContainer::LoadProjectContext(const std::string& project_id) {
  auto p = LoadProject(project_id);
  if (!p) return Fail(Wrap(p.error(), "failed to load project"));
  return std::move(*p->context);
}

// The context operations by project id: load, then the store's operation.
template <typename F>
auto ProjectContainer::WithContext(const std::string& project_id, F&& op) {
  using R = decltype(op(std::declval<context::Context&>()));
  auto ctx = LoadProjectContext(project_id);
  if (!ctx) return R(Fail(ctx.error()));
  return op(*ctx);
}

Result<std::vector<context::MemoryItem>> ProjectContainer::ListMemories(const std::string& project_id) {
  return WithContext(project_id, [&](context::Context& c) { return c.ListMemories(); });
}
Result<context::MemoryItem> ProjectContainer::GetMemory(const std::string& project_id, const std::string& id) {
  return WithContext(project_id, [&](context::Context& c) { return c.GetMemory(id); });
}
Result<std::string> ProjectContainer::AddMemory(const std::string& project_id, const std::string& content) {
  return WithContext(project_id, [&](context::Context& c) { return c.AddMemory(content); });
}
Status ProjectContainer::UpdateMemory(const std::string& project_id, const std::string& id, const std::string& content) {
  return WithContext(project_id, [&](context::Context& c) { return c.UpdateMemory(id, content); });
}
Status ProjectContainer::DeleteMemory(const std::string& project_id, const std::string& id) {
  return WithContext(project_id, [&](context::Context& c) { return c.DeleteMemory(id); });
}
Result<std::vector<context::InstructionItem>> ProjectContainer::ListInstructions(const std::string& project_id) {
  return WithContext(project_id, [&](context::Context& c) { return c.ListInstructions(); });
}
Result<context::InstructionItem> ProjectContainer::GetInstruction(const std::string& project_id, const std::string& id) {
  return WithContext(project_id, [&](context::Context& c) { return c.GetInstruction(id); });
}
Result<std::string> ProjectContainer::AddInstruction(const std::string& project_id, const std::string& content) {
  return WithContext(project_id, [&](context::Context& c) { return c.AddInstruction(content); });
}
Status ProjectContainer::UpdateInstruction(const std::string& project_id, const std::string& id,
                                           const std::string& content) {
  return WithContext(project_id, [&](context::Context& c) { return c.UpdateInstruction(id, content); });
}
Status ProjectContainer::DeleteInstruction(const std::string& project_id, const std::string& id) {
  return WithContext(project_id, [&](context::Context& c) { return c.DeleteInstruction(id); });
}
Status ProjectContainer::AddContextFolder(const std::string& project_id, const std::string& folder_path, int mode,
                                          const context::PatternSettings& patterns) {
  return WithContext(project_id, [&](context::Context& c) { return c.AddFolder(folder_path, mode, patterns); });
}
Status ProjectContainer::RemoveContextFolder(const std::string& project_id, const std::string& folder_path) {
  return WithContext(project_id, [&](context::Context& c) { return c.RemoveFolder(folder_path); });
}
Status ProjectContainer::UpdateContextFolderSettings(const std::string& project_id, const std::string& folder_path,
                                                     int mode, const context::PatternSettings& patterns) {
  return WithContext(project_id, [&](context::Context& c) { return c.UpdateFolderSettings(folder_path, mode, patterns); });
}
Result<std::int64_t> ProjectContainer::RefreshProjectFolderTokens(const std::string& project_id, int index) {
  return WithContext(project_id, [&](context::Context& c) { return c.RefreshFolderTokens(index); });
}
Result<bool> ProjectContainer::ToggleProjectFolderVisibility(const std::string& project_id, int index) {
  // The text passed in is the wording SaveProjectContext uses for a failed save.
  return WithContext(project_id, [&](context::Context& c) { return c.ToggleFolderVisibility(index, "failed to save context"); });
}


Result<std::vector<context::ContextFolder>> ProjectContainer::ListContextFolders(const std::string& project_id) {
  auto ctx = LoadProjectContext(project_id);
  if (!ctx) return Fail(ctx.error());
  // The context is a private copy loaded for this call, so its folders can be moved out instead of
  // copied.
  return std::move(ctx->folders);
}

// Takes over the folders alone from project_context. The rest comes from the context just loaded,
// and the project record, with its updated_at, is not rewritten.
Status ProjectContainer::SaveProjectContext(const std::string& project_id,
                                            const context::ProjectContext& project_context) {
  auto ctx = LoadProjectContext(project_id);
  if (!ctx) return Fail(ctx.error());
  ctx->folders = project_context.folders;
  if (auto st = ctx->Save(); !st) return Fail(Wrap(st.error(), "failed to save context"));
  return Ok();
}

}  // namespace tolvar::project
