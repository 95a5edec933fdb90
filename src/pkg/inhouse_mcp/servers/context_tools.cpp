/*
 * Serves tools that add, list, get and update the memories and instructions kept for a project.
 * Each call lands in one of four handler templates, whose Kind parameter picks the container calls
 * and the words of the answer, so both kinds of item take the same path: read the arguments, call
 * the container, turn the outcome into text. The server object adds no state to that path beyond
 * its two shared pointers. Tools have to be registered on an object already held by a shared_ptr,
 * which is why NewContextToolsServer creates, registers and starts in that order.
 */
#include "pkg/inhouse_mcp/servers/context_tools.h"

#include <fmt/format.h>

#include "pkg/inhouse_mcp/servers/tool_helpers.h"
#include "pkg/logger/logger.h"

namespace tolvar::inhouse_mcp::servers {

namespace {

using framework::ToolInput;
using framework::ToolResult;

// The same id goes to CreateServer and then to StartAndConnect, so both steps mean one server.
const tool_source::MCPServerInfo kInfo{
    .id = kContextServerID,
    .name = "Tolvar Context Tools",
    .short_description = "Memory and instruction management tools",
    .description = "Internal MCP server providing tools for managing project memories and instructions",
    .type = "internal",
};

// Returns a plain ToolResult, so a handler's return wraps it as a value: the caller gets an error
// text, not a failed Result. For "memory_id" the text is "Missing or invalid 'memory_id'
// parameter".
ToolResult Missing(const char* param) { return ErrorText(fmt::format("Missing or invalid '{}' parameter", param)); }

// "Found 2 memories in project:\n\n1. Memory ID: ...\n   Content preview: ...\n\n"
template <typename Item>
std::string Listing(const std::vector<Item>& items, const std::string& project_id, const char* plural,
                    const char* singular) {
  // An empty list is a normal answer that names the project, e.g. "No memories found in project
  // with ID: p1", so it can't be mistaken for a failed call.
  if (items.empty()) return fmt::format("No {} found in project with ID: {}", plural, project_id);
  std::string out = fmt::format("Found {} {} in project:\n\n", items.size(), plural);
  int n = 0;
  for (const auto& item : items) {
    // The pre-increment makes numbering start at 1; the number is only a position in this answer,
    // and later calls need the ID printed beside it.
    out += fmt::format("{}. {} ID: {}\n", ++n, singular, item.id);
    out += fmt::format("   Content preview: {}\n", Preview(item.content));
    out += "\n";
  }
  return out;
}

}  // namespace

ContextToolsServer::ContextToolsServer(std::shared_ptr<framework::Server> server,
                                       std::shared_ptr<project::ContextContainer> container)
    : server_(std::move(server)), contextContainer_(std::move(container)) {}

Result<std::shared_ptr<ContextToolsServer>> NewContextToolsServer(framework::InternalMCPServerCollection& collection,
                                                                  std::shared_ptr<project::ContextContainer> container) {
  auto pair = collection.CreateServer(kInfo);
  if (!pair) return Fail(pair.error());
  // RegisterTools calls shared_from_this, which throws std::bad_weak_ptr unless a shared_ptr
  // already owns the object. Registration therefore can't move into the constructor.
  auto self = std::make_shared<ContextToolsServer>(pair->first, std::move(container));
  self->RegisterTools();
  if (auto s = StartAndConnect(collection, kInfo.id); !s) return Fail(s.error());
  return self;
}

// Memories and instructions are kept, and their tools answer, alike; the kind names the
// calls of the container and the words of the texts.
using Store = project::ContextContainer;

// Compile-time set of words and calls for the handler templates. kOne and kMany complete the tool
// names in log lines, kOne and kMany also fill the failure texts, and kTitle opens success texts
// and listing rows.
struct ContextToolsServer::MemoryKind {
  static constexpr const char* kOne = "memory";
  static constexpr const char* kTitle = "Memory";
  static constexpr const char* kMany = "memories";
  // Has to equal the parameter name given to the get and update tools in RegisterTools. If the two
  // differ, handleGet and handleUpdate look up an argument the schema never announced and answer
  // with Missing.
  static constexpr const char* kIdParam = "memory_id";
  static auto Add(Store& c, const std::string& p, const std::string& text) { return c.AddMemory(p, text); }
  static auto List(Store& c, const std::string& p) { return c.ListMemories(p); }
  static auto Get(Store& c, const std::string& p, const std::string& id) { return c.GetMemory(p, id); }
  static auto Update(Store& c, const std::string& p, const std::string& id, const std::string& text) {
    return c.UpdateMemory(p, id, text);
  }
};

// Needs the same member names and call shapes as MemoryKind, because each handler template is
// instantiated with both; a member missing here breaks the build, not a call.
struct ContextToolsServer::InstructionKind {
  static constexpr const char* kOne = "instruction";
  static constexpr const char* kTitle = "Instruction";
  static constexpr const char* kMany = "instructions";
  static constexpr const char* kIdParam = "instruction_id";
  static auto Add(Store& c, const std::string& p, const std::string& text) { return c.AddInstruction(p, text); }
  static auto List(Store& c, const std::string& p) { return c.ListInstructions(p); }
  static auto Get(Store& c, const std::string& p, const std::string& id) { return c.GetInstruction(p, id); }
  static auto Update(Store& c, const std::string& p, const std::string& id, const std::string& text) {
    return c.UpdateInstruction(p, id, text);
  }
};

// Arguments are checked in order and the first missing one ends the call, so a call lacking both
// project_id and content hears only about project_id. Nothing reaches the container until both are
// present.
template <typename Kind>
Result<ToolResult> ContextToolsServer::handleAdd(const ToolInput& in) {
  TLOG("Handling add_{} tool call with ID: {}", Kind::kOne, in.call_id);
  auto project_id = StringArg(in, "project_id");
  if (!project_id) return Missing("project_id");
  auto content = StringArg(in, "content");
  if (!content) return Missing("content");
  TLOG("Adding {} to project {}", Kind::kOne, *project_id);
  auto id = Kind::Add(*contextContainer_, *project_id, *content);
  if (!id) {
    // The log gets the whole error, while the client's text carries only its message.
    TLOG("Error adding {}: {}", Kind::kOne, id.error());
    return ErrorText(fmt::format("Failed to add {}: {}", Kind::kOne, id.error().message()));
  }
  TLOG("{} added successfully - ID: {}", Kind::kTitle, *id);
  return Text(fmt::format("{} added successfully.\nID: {}\nProject ID: {}", Kind::kTitle, *id, *project_id));
}

// Keeps failure and emptiness apart: a container error becomes an error text, while an empty list
// goes through Listing as an ordinary text.
template <typename Kind>
Result<ToolResult> ContextToolsServer::handleList(const ToolInput& in) {
  TLOG("Handling list_{} tool call with ID: {}", Kind::kMany, in.call_id);
  auto project_id = StringArg(in, "project_id");
  if (!project_id) return Missing("project_id");
  TLOG("Listing {} for project {}", Kind::kMany, *project_id);
  auto items = Kind::List(*contextContainer_, *project_id);
  if (!items) {
    TLOG("Error listing {}: {}", Kind::kMany, items.error());
    return ErrorText(fmt::format("Failed to list {}: {}", Kind::kMany, items.error().message()));
  }
  if (!items->empty()) TLOG("Successfully retrieved {} {}", items->size(), Kind::kMany);
  return Text(Listing(*items, *project_id, Kind::kMany, Kind::kTitle));
}

// Gives the full content of one item, where handleList shows only a preview; a client lists to
// find the ID, then calls this with it.
template <typename Kind>
Result<ToolResult> ContextToolsServer::handleGet(const ToolInput& in) {
  TLOG("Handling get_{} tool call with ID: {}", Kind::kOne, in.call_id);
  auto project_id = StringArg(in, "project_id");
  if (!project_id) return Missing("project_id");
  auto item_id = StringArg(in, Kind::kIdParam);
  if (!item_id) return Missing(Kind::kIdParam);
  TLOG("Getting {} {} from project {}", Kind::kOne, *item_id, *project_id);
  auto item = Kind::Get(*contextContainer_, *project_id, *item_id);
  if (!item) {
    TLOG("Error getting {}: {}", Kind::kOne, item.error());
    return ErrorText(fmt::format("Failed to get {}: {}", Kind::kOne, item.error().message()));
  }
  TLOG("Successfully retrieved {} {}", Kind::kOne, *item_id);
  // The ID comes from the item the container returned, not from the argument. Item m1 with content
  // "likes tea" gives "Memory ID: m1", a blank line, then "likes tea".
  return Text(fmt::format("{} ID: {}\n\n{}", Kind::kTitle, item->id, item->content));
}

// Update yields only success or an error, so the confirmation repeats the IDs from the call.
// Success is reported only after the container has accepted the change.
template <typename Kind>
Result<ToolResult> ContextToolsServer::handleUpdate(const ToolInput& in) {
  TLOG("Handling update_{} tool call with ID: {}", Kind::kOne, in.call_id);
  auto project_id = StringArg(in, "project_id");
  if (!project_id) return Missing("project_id");
  auto item_id = StringArg(in, Kind::kIdParam);
  if (!item_id) return Missing(Kind::kIdParam);
  auto content = StringArg(in, "content");
  if (!content) return Missing("content");
  TLOG("Updating {} {} in project {}", Kind::kOne, *item_id, *project_id);
  if (auto s = Kind::Update(*contextContainer_, *project_id, *item_id, *content); !s) {
    TLOG("Error updating {}: {}", Kind::kOne, s.error());
    return ErrorText(fmt::format("Failed to update {}: {}", Kind::kOne, s.error().message()));
  }
  TLOG("{} updated successfully", Kind::kTitle);
  return Text(fmt::format("{} updated successfully.\nID: {}\nProject ID: {}", Kind::kTitle, *item_id, *project_id));
}

void ContextToolsServer::RegisterTools() {
  auto self = shared_from_this();
  const Param project{.name = "project_id", .description = "ID of the project"};
  // Takes a pointer to member so that all tools share one registration path; naming
  // handleAdd<MemoryKind> and its siblings below is also what instantiates the templates.
  auto reg = [&](const char* name, const char* description, std::vector<Param> params,
                 Result<ToolResult> (ContextToolsServer::*method)(const ToolInput&)) {
    RegisterMethod(*server_, self, name, description, ObjectSchema(params), method);
  };
  reg("add_memory", "Adds a memory to a project context",
      {project, {.name = "content", .description = "Content of the memory"}}, &ContextToolsServer::handleAdd<MemoryKind>);
  reg("list_memories", "Lists all memories in a project context", {project},
      &ContextToolsServer::handleList<MemoryKind>);
  // This literal and MemoryKind::kIdParam have to change together, here and in update_memory.
  reg("get_memory", "Gets a specific memory from a project context",
      {project, {.name = "memory_id", .description = "ID of the memory"}}, &ContextToolsServer::handleGet<MemoryKind>);
  reg("update_memory", "Updates an existing memory in a project context",
      {project, {.name = "memory_id", .description = "ID of the memory to update"},
       {.name = "content", .description = "Updated content of the memory"}},
      &ContextToolsServer::handleUpdate<MemoryKind>);
  reg("add_instruction", "Adds an instruction to a project context",
      {project, {.name = "content", .description = "Content of the instruction"}},
      &ContextToolsServer::handleAdd<InstructionKind>);
  reg("list_instructions", "Lists all instructions in a project context", {project},
      &ContextToolsServer::handleList<InstructionKind>);
  // Tied in the same way to InstructionKind::kIdParam, as is update_instruction below.
  reg("get_instruction", "Gets a specific instruction from a project context",
      {project, {.name = "instruction_id", .description = "ID of the instruction"}},
      &ContextToolsServer::handleGet<InstructionKind>);
  reg("update_instruction", "Updates an existing instruction in a project context",
      {project, {.name = "instruction_id", .description = "ID of the instruction to update"},
       {.name = "content", .description = "Updated content of the instruction"}},
      &ContextToolsServer::handleUpdate<InstructionKind>);
}

}  // namespace tolvar::inhouse_mcp::servers
