/*
 * Answers tools that create and list projects, show the context of the conversation's project, and
 * add memories or instructions either to that project or to one named by id. The current project
 * is never an argument: CurrentProject follows the call's exchange id to its exchange context and
 * takes the project id from there. The four add tools are thin entries into AddContextItem, whose
 * two flags choose the kind of item and the source of the project id. All project data is read and
 * written through the project container, and failures reach the client as error texts rather than
 * failed Results.
 */
#include "pkg/inhouse_mcp/servers/project_tools.h"

#include <fmt/format.h>

#include "pkg/inhouse_mcp/servers/tool_helpers.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/format_value.h"

namespace tolvar::inhouse_mcp::servers {

namespace {

using framework::ToolInput;
using framework::ToolResult;

const tool_source::MCPServerInfo kInfo{
    .id = kProjectServerID,
    .name = "Tolvar Project Tools",
    .short_description = "Project management tools",
    .description = "Internal MCP server providing tools for creating and managing Tolvar projects",
    .type = "internal",
};

constexpr const char* kMissingContent = "Missing or invalid 'content' parameter";

// "\nMemories (2):\n1. ...\n2. ...\n", or nothing for a failed or empty list.
template <typename Item>
std::string Section(const Result<std::vector<Item>>& items, const char* title) {
  // Drops the title along with the rows, so the caller can append the result without testing it.
  if (!items || items->empty()) return {};
  std::string out = fmt::format("\n{} ({}):\n", title, items->size());
  int n = 0;
  for (const auto& item : *items) out += fmt::format("{}. {}\n", ++n, Preview(item.content));
  return out;
}

}  // namespace

// The exchange manager may be null; CurrentProject tests for that, and the tools that don't depend
// on the current project never touch it.
ProjectToolsServer::ProjectToolsServer(std::shared_ptr<framework::Server> server,
                                       std::shared_ptr<project::ProjectContainerInterface> container,
                                       std::shared_ptr<exchange::ExchangeContextManager> exchange_manager)
    : server_(std::move(server)),
      projectsContainer_(std::move(container)),
      exchangeManager_(std::move(exchange_manager)) {}

Result<std::shared_ptr<ProjectToolsServer>> NewProjectToolsServer(
    framework::InternalMCPServerCollection& collection, std::shared_ptr<project::ProjectContainerInterface> container,
    std::shared_ptr<exchange::ExchangeContextManager> exchange_manager) {
  auto pair = collection.CreateServer(kInfo);
  if (!pair) return Fail(pair.error());
  // The object has to be owned by a shared_ptr before RegisterTools runs, since that calls
  // shared_from_this. Registering before StartAndConnect means the tools are in place when the
  // client connects.
  auto self = std::make_shared<ProjectToolsServer>(pair->first, std::move(container), std::move(exchange_manager));
  self->RegisterTools();
  if (auto s = StartAndConnect(collection, kInfo.id); !s) return Fail(s.error());
  return self;
}

void ProjectToolsServer::RegisterTools() {
  auto self = shared_from_this();
  auto reg = [&](const char* name, const char* description, std::vector<Param> params,
                 Result<ToolResult> (ProjectToolsServer::*method)(const ToolInput&)) {
    RegisterMethod(*server_, self, name, description, ObjectSchema(params), method);
  };
  const Param project{.name = "project_id", .description = "ID of the project"};
  // The current-project tools declare no project_id, because the handler finds it through the
  // exchange; their schema asks for the content at most.
  reg("add_to_current_project_memory",
      "Adds a memory to the current conversation's project. Only use when the user explicitly asks to save "
      "information to the project memory. Fails if no project context.",
      {{.name = "content", .description = "Content of the memory to add"}},
      &ProjectToolsServer::handleAddToCurrentProjectMemory);
  reg("add_to_current_project_instructions",
      "Adds an instruction to the current conversation's project. Only use when the user explicitly asks to add "
      "instructions to the project. Fails if no project context.",
      {{.name = "content", .description = "Content of the instruction to add"}},
      &ProjectToolsServer::handleAddToCurrentProjectInstructions);
  reg("get_current_project_context",
      "Gets the full context (memories, instructions, folders) of the current conversation's project. Use when the "
      "user asks about the current project's content or context.",
      {}, &ProjectToolsServer::handleGetCurrentProjectContext);
  reg("add_to_project_memory",
      "Adds a memory to a specific project by ID. Only use when the user explicitly asks to save information to a "
      "specific project's memory.",
      {project, {.name = "content", .description = "Content of the memory to add"}},
      &ProjectToolsServer::handleAddToProjectMemory);
  reg("add_to_project_instructions",
      "Adds an instruction to a specific project by ID. Only use when the user explicitly asks to add instructions "
      "to a specific project.",
      {project, {.name = "content", .description = "Content of the instruction to add"}},
      &ProjectToolsServer::handleAddToProjectInstructions);
  // The optional description matches handleCreateProject, which falls back to an empty string;
  // making it required here or dropping that fallback would put the two out of step.
  reg("create_project",
      "Creates a new project in Tolvar. Only use when the user explicitly asks to create a new project.",
      {{.name = "name", .description = "Name of the project"},
       {.name = "description", .description = "Description of the project", .required = false}},
      &ProjectToolsServer::handleCreateProject);
  reg("list_projects", "Lists all projects in Tolvar. Use when the user asks to see or list projects.", {},
      &ProjectToolsServer::handleListProjects);
}

// Yields the project id or a finished error result, so a caller can return the error as it stands.
// The checks run from the outside in, and each stage but the manager lookup has its own text: no
// exchange id, no context for it, no project in that context.
std::expected<std::string, ToolResult> ProjectToolsServer::CurrentProject(const ToolInput& in,
                                                                         const std::string& no_project_text) {
  if (in.exchange_id.empty()) return std::unexpected(ErrorText("No conversation context available"));
  // A null manager gives a null context and so the same "Exchange context not found" answer as an
  // exchange it doesn't know.
  auto ctx = exchangeManager_ ? exchangeManager_->GetContext(in.exchange_id) : nullptr;
  if (!ctx) return std::unexpected(ErrorText("Exchange context not found"));
  // The text comes from the caller because the advice differs: the add tools point to their
  // counterpart that takes an explicit project_id, while the context tool has none to offer.
  if (ctx->project_id.empty()) return std::unexpected(ErrorText(no_project_text));
  return ctx->project_id;
}

// The four tools that add a memory or an instruction differ only in these words.
Result<ToolResult> ProjectToolsServer::AddContextItem(const ToolInput& in, bool memory, bool current) {
  const char* kind = memory ? "memory" : "instruction";
  // Kept apart from kind because the tool names say "memory" but "instructions". With memory false
  // and current true, the log line reads add_to_current_project_instructions while the answer says
  // "Added instruction".
  const char* tool_kind = memory ? "memory" : "instructions";
  const char* where = current ? "current project" : "project";
  TLOG("Handling add_to_{}_{} tool call with ID: {}", current ? "current_project" : "project", tool_kind, in.call_id);
  std::string project_id;
  if (current) {
    auto found = CurrentProject(
        in, fmt::format("Current conversation has no project. Use add_to_project_{} with explicit project_id instead.",
                        tool_kind));
    // The error is already a ToolResult, so returning it makes a successful Result that holds an
    // error text.
    if (!found) return found.error();
    project_id = std::move(*found);
  } else {
    auto named = StringArg(in, "project_id");
    // An empty id is refused here just as CurrentProject refuses one, so the container is never
    // called with an empty project id.
    if (!named || named->empty()) return ErrorText("Missing required parameter: project_id");
    project_id = std::move(*named);
  }
  // Read only after the project is settled: a call lacking both a project and content is told
  // about the project first.
  auto content = StringArg(in, "content");
  if (!content) return ErrorText(kMissingContent);
  TLOG("Adding {} to {} {}", kind, where, project_id);
  auto id = memory ? projectsContainer_->AddMemory(project_id, *content)
                   : projectsContainer_->AddInstruction(project_id, *content);
  if (!id) {
    TLOG("Error adding {}: {}", kind, id.error());
    return ErrorText(fmt::format("Failed to add {}: {}", kind, id.error().message()));
  }
  TLOG("{} added successfully - ID: {}", memory ? "Memory" : "Instruction", *id);
  // The ID in this text is the project's, telling the user which project was current; the new
  // item's own ID goes only to the log.
  if (current) return Text(fmt::format("Added {} to current project (ID: {})", kind, project_id));
  return Text(fmt::format("Added {} to project {}", kind, project_id));
}

// The flags are memory, then current; this pair means a memory for the project found through the
// exchange.
Result<ToolResult> ProjectToolsServer::handleAddToCurrentProjectMemory(const ToolInput& in) {
  return AddContextItem(in, true, true);
}

Result<ToolResult> ProjectToolsServer::handleAddToCurrentProjectInstructions(const ToolInput& in) {
  return AddContextItem(in, false, true);
}

Result<ToolResult> ProjectToolsServer::handleAddToProjectMemory(const ToolInput& in) {
  return AddContextItem(in, true, false);
}

// Both flags false: an instruction for the project named in the project_id argument.
Result<ToolResult> ProjectToolsServer::handleAddToProjectInstructions(const ToolInput& in) {
  return AddContextItem(in, false, false);
}

// Builds one text from four container reads. Only a failure of LoadProject ends the call; a list
// that fails is left out like an empty one, so the answer can't tell the two apart.
Result<ToolResult> ProjectToolsServer::handleGetCurrentProjectContext(const ToolInput& in) {
  TLOG("Handling get_current_project_context tool call with ID: {}", in.call_id);
  auto project_id = CurrentProject(in, "Current conversation has no project context.");
  if (!project_id) return project_id.error();
  auto project = projectsContainer_->LoadProject(*project_id);
  if (!project) {
    TLOG("Error loading project: {}", project.error());
    return ErrorText(fmt::format("Failed to load project: {}", project.error().message()));
  }
  // A project "Tea" with no description and two memories gives "Project: Tea", a blank line,
  // "Memories (2):" and two numbered previews. The blank line comes from the newline that opens
  // each section.
  std::string text = fmt::format("Project: {}\n", project->name);
  if (!project->description.empty()) text += fmt::format("Description: {}\n", project->description);
  text += Section(projectsContainer_->ListMemories(*project_id), "Memories");
  text += Section(projectsContainer_->ListInstructions(*project_id), "Instructions");
  // Section can't serve here because it prints a preview of an item's content, while a folder is
  // shown by its path; the rule for failed and empty lists is the same.
  if (auto folders = projectsContainer_->ListContextFolders(*project_id); folders && !folders->empty()) {
    text += fmt::format("\nContext Folders ({}):\n", folders->size());
    int n = 0;
    for (const auto& f : *folders) text += fmt::format("{}. {}\n", ++n, f.path);
  }
  return Text(std::move(text));
}

Result<ToolResult> ProjectToolsServer::handleCreateProject(const ToolInput& in) {
  TLOG("Handling create_project tool call with ID: {}", in.call_id);
  // The input pointer may be null, so it is tested before being dereferenced and a default Json is
  // logged in its place.
  TLOG("Input parameters: {}", FormatValue(in.input ? *in.input : Json()));
  auto name = StringArg(in, "name");
  if (!name) {
    TLOG("Error: Missing or invalid 'name' parameter");
    return ErrorText("Missing or invalid 'name' parameter");
  }
  // A missing description is no error, unlike a missing name; it is passed to the container as an
  // empty string.
  const std::string description = StringArg(in, "description").value_or("");
  TLOG("Creating project - Name: {}, Description: {}", *name, description);
  auto p = projectsContainer_->CreateProject(*name, description);
  if (!p) {
    TLOG("Error creating project: {}", p.error());
    return ErrorText(fmt::format("Failed to create project: {}", p.error().message()));
  }
  TLOG("Project created successfully - ID: {}", p->id);
  // The values come from the project the container returned, not from the arguments, so the client
  // sees what the container reports and the ID later calls need.
  return Text(fmt::format("Project created successfully.\nID: {}\nName: {}\nDescription: {}", p->id, p->name,
                          p->description));
}

Result<ToolResult> ProjectToolsServer::handleListProjects(const ToolInput&) {
  auto projects = projectsContainer_->ListProjects();
  if (!projects) {
    TLOG("Error listing projects: {}", projects.error());
    return ErrorText(fmt::format("Failed to list projects: {}", projects.error().message()));
  }
  // Without this an empty store would answer "Found 0 projects:" and nothing more.
  if (projects->empty()) return Text("No projects found.");
  std::string text = fmt::format("Found {} projects:\n\n", projects->size());
  int n = 0;
  for (const auto& p : *projects) {
    // Each entry ends with a blank line, and the description line appears only if there is text
    // for it. A first project "Tea" with ID p1 and no description gives "1. Tea (ID: p1)" and the
    // blank line.
    text += fmt::format("{}. {} (ID: {})\n", ++n, p.name, p.id);
    if (!p.description.empty()) text += fmt::format("   Description: {}\n", p.description);
    text += "\n";
  }
  return Text(std::move(text));
}

}  // namespace tolvar::inhouse_mcp::servers
