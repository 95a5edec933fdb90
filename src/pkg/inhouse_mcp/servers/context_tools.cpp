#include "pkg/inhouse_mcp/servers/context_tools.h"

#include <fmt/format.h>

#include "pkg/inhouse_mcp/servers/tool_helpers.h"
#include "pkg/logger/logger.h"

namespace tolvar::inhouse_mcp::servers {

namespace {

using framework::ToolInput;
using framework::ToolResult;

const mcp_collection::MCPServerInfo kInfo{
    .id = kContextServerID,
    .name = "Tolvar Context Tools",
    .short_description = "Memory and instruction management tools",
    .description = "Internal MCP server providing tools for managing project memories and instructions",
    .type = "internal",
};

ToolResult Missing(const char* param) { return ErrorText(fmt::format("Missing or invalid '{}' parameter", param)); }

// "Found 2 memories in project:\n\n1. Memory ID: ...\n   Content preview: ...\n\n"
template <typename Item>
std::string Listing(const std::vector<Item>& items, const std::string& project_id, const char* plural,
                    const char* singular) {
  if (items.empty()) return fmt::format("No {} found in project with ID: {}", plural, project_id);
  std::string out = fmt::format("Found {} {} in project:\n\n", items.size(), plural);
  int n = 0;
  for (const auto& item : items) {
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
  auto self = std::make_shared<ContextToolsServer>(pair->first, std::move(container));
  self->RegisterTools();
  if (auto s = StartAndConnect(collection, kInfo.id); !s) return Fail(s.error());
  return self;
}

void ContextToolsServer::RegisterTools() {
  auto self = shared_from_this();
  const Param project{.name = "project_id", .description = "ID of the project"};
  auto reg = [&](const char* name, const char* description, std::vector<Param> params,
                 Result<ToolResult> (ContextToolsServer::*method)(const ToolInput&)) {
    RegisterMethod(*server_, self, name, description, ObjectSchema(params), method);
  };
  reg("add_memory", "Adds a memory to a project context",
      {project, {.name = "content", .description = "Content of the memory"}}, &ContextToolsServer::handleAddMemory);
  reg("list_memories", "Lists all memories in a project context", {project},
      &ContextToolsServer::handleListMemories);
  reg("get_memory", "Gets a specific memory from a project context",
      {project, {.name = "memory_id", .description = "ID of the memory"}}, &ContextToolsServer::handleGetMemory);
  reg("update_memory", "Updates an existing memory in a project context",
      {project, {.name = "memory_id", .description = "ID of the memory to update"},
       {.name = "content", .description = "Updated content of the memory"}},
      &ContextToolsServer::handleUpdateMemory);
  reg("add_instruction", "Adds an instruction to a project context",
      {project, {.name = "content", .description = "Content of the instruction"}},
      &ContextToolsServer::handleAddInstruction);
  reg("list_instructions", "Lists all instructions in a project context", {project},
      &ContextToolsServer::handleListInstructions);
  reg("get_instruction", "Gets a specific instruction from a project context",
      {project, {.name = "instruction_id", .description = "ID of the instruction"}},
      &ContextToolsServer::handleGetInstruction);
  reg("update_instruction", "Updates an existing instruction in a project context",
      {project, {.name = "instruction_id", .description = "ID of the instruction to update"},
       {.name = "content", .description = "Updated content of the instruction"}},
      &ContextToolsServer::handleUpdateInstruction);
}

Result<ToolResult> ContextToolsServer::handleAddMemory(const ToolInput& in) {
  TLOG("Handling add_memory tool call with ID: {}", in.call_id);
  auto project_id = StringArg(in, "project_id");
  if (!project_id) return Missing("project_id");
  auto content = StringArg(in, "content");
  if (!content) return Missing("content");
  TLOG("Adding memory to project {}", *project_id);
  auto id = contextContainer_->AddMemory(*project_id, *content);
  if (!id) {
    TLOG("Error adding memory: {}", id.error());
    return ErrorText(fmt::format("Failed to add memory: {}", id.error().message()));
  }
  TLOG("Memory added successfully - ID: {}", *id);
  return Text(fmt::format("Memory added successfully.\nID: {}\nProject ID: {}", *id, *project_id));
}

Result<ToolResult> ContextToolsServer::handleListMemories(const ToolInput& in) {
  TLOG("Handling list_memories tool call with ID: {}", in.call_id);
  auto project_id = StringArg(in, "project_id");
  if (!project_id) return Missing("project_id");
  TLOG("Listing memories for project {}", *project_id);
  auto items = contextContainer_->ListMemories(*project_id);
  if (!items) {
    TLOG("Error listing memories: {}", items.error());
    return ErrorText(fmt::format("Failed to list memories: {}", items.error().message()));
  }
  if (!items->empty()) TLOG("Successfully retrieved {} memories", items->size());
  return Text(Listing(*items, *project_id, "memories", "Memory"));
}

Result<ToolResult> ContextToolsServer::handleGetMemory(const ToolInput& in) {
  TLOG("Handling get_memory tool call with ID: {}", in.call_id);
  auto project_id = StringArg(in, "project_id");
  if (!project_id) return Missing("project_id");
  auto memory_id = StringArg(in, "memory_id");
  if (!memory_id) return Missing("memory_id");
  TLOG("Getting memory {} from project {}", *memory_id, *project_id);
  auto item = contextContainer_->GetMemory(*project_id, *memory_id);
  if (!item) {
    TLOG("Error getting memory: {}", item.error());
    return ErrorText(fmt::format("Failed to get memory: {}", item.error().message()));
  }
  TLOG("Successfully retrieved memory {}", *memory_id);
  return Text(fmt::format("Memory ID: {}\n\n{}", item->id, item->content));
}

Result<ToolResult> ContextToolsServer::handleUpdateMemory(const ToolInput& in) {
  TLOG("Handling update_memory tool call with ID: {}", in.call_id);
  auto project_id = StringArg(in, "project_id");
  if (!project_id) return Missing("project_id");
  auto memory_id = StringArg(in, "memory_id");
  if (!memory_id) return Missing("memory_id");
  auto content = StringArg(in, "content");
  if (!content) return Missing("content");
  TLOG("Updating memory {} in project {}", *memory_id, *project_id);
  if (auto s = contextContainer_->UpdateMemory(*project_id, *memory_id, *content); !s) {
    TLOG("Error updating memory: {}", s.error());
    return ErrorText(fmt::format("Failed to update memory: {}", s.error().message()));
  }
  TLOG("Memory updated successfully");
  return Text(fmt::format("Memory updated successfully.\nID: {}\nProject ID: {}", *memory_id, *project_id));
}

Result<ToolResult> ContextToolsServer::handleAddInstruction(const ToolInput& in) {
  TLOG("Handling add_instruction tool call with ID: {}", in.call_id);
  auto project_id = StringArg(in, "project_id");
  if (!project_id) return Missing("project_id");
  auto content = StringArg(in, "content");
  if (!content) return Missing("content");
  TLOG("Adding instruction to project {}", *project_id);
  auto id = contextContainer_->AddInstruction(*project_id, *content);
  if (!id) {
    TLOG("Error adding instruction: {}", id.error());
    return ErrorText(fmt::format("Failed to add instruction: {}", id.error().message()));
  }
  TLOG("Instruction added successfully - ID: {}", *id);
  return Text(fmt::format("Instruction added successfully.\nID: {}\nProject ID: {}", *id, *project_id));
}

Result<ToolResult> ContextToolsServer::handleListInstructions(const ToolInput& in) {
  TLOG("Handling list_instructions tool call with ID: {}", in.call_id);
  auto project_id = StringArg(in, "project_id");
  if (!project_id) return Missing("project_id");
  TLOG("Listing instructions for project {}", *project_id);
  auto items = contextContainer_->ListInstructions(*project_id);
  if (!items) {
    TLOG("Error listing instructions: {}", items.error());
    return ErrorText(fmt::format("Failed to list instructions: {}", items.error().message()));
  }
  if (!items->empty()) TLOG("Successfully retrieved {} instructions", items->size());
  return Text(Listing(*items, *project_id, "instructions", "Instruction"));
}

Result<ToolResult> ContextToolsServer::handleGetInstruction(const ToolInput& in) {
  TLOG("Handling get_instruction tool call with ID: {}", in.call_id);
  auto project_id = StringArg(in, "project_id");
  if (!project_id) return Missing("project_id");
  auto instruction_id = StringArg(in, "instruction_id");
  if (!instruction_id) return Missing("instruction_id");
  TLOG("Getting instruction {} from project {}", *instruction_id, *project_id);
  auto item = contextContainer_->GetInstruction(*project_id, *instruction_id);
  if (!item) {
    TLOG("Error getting instruction: {}", item.error());
    return ErrorText(fmt::format("Failed to get instruction: {}", item.error().message()));
  }
  TLOG("Successfully retrieved instruction {}", *instruction_id);
  return Text(fmt::format("Instruction ID: {}\n\n{}", item->id, item->content));
}

Result<ToolResult> ContextToolsServer::handleUpdateInstruction(const ToolInput& in) {
  TLOG("Handling update_instruction tool call with ID: {}", in.call_id);
  auto project_id = StringArg(in, "project_id");
  if (!project_id) return Missing("project_id");
  auto instruction_id = StringArg(in, "instruction_id");
  if (!instruction_id) return Missing("instruction_id");
  auto content = StringArg(in, "content");
  if (!content) return Missing("content");
  TLOG("Updating instruction {} in project {}", *instruction_id, *project_id);
  if (auto s = contextContainer_->UpdateInstruction(*project_id, *instruction_id, *content); !s) {
    TLOG("Error updating instruction: {}", s.error());
    return ErrorText(fmt::format("Failed to update instruction: {}", s.error().message()));
  }
  TLOG("Instruction updated successfully");
  return Text(fmt::format("Instruction updated successfully.\nID: {}\nProject ID: {}", *instruction_id, *project_id));
}

}  // namespace tolvar::inhouse_mcp::servers
