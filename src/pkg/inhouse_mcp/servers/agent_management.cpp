/*
 * Lets a model create, change, run, expose and inspect agents through tool calls.
 * NewAgentManagementServer creates the server in the collection, registers the tools and only then
 * starts and connects it. A handler checks its arguments, works on the shared agent container and
 * answers with a JSON text built by Document. Errors that stop the work come back as a failed
 * call, while a few side steps, such as storing a new agent's variables or counting its runs, only
 * log a warning and let the call succeed.
 */
#include "pkg/inhouse_mcp/servers/agent_management.h"

#include <fmt/format.h>

#include "pkg/agent/prompt_template/variables.h"
#include "pkg/inhouse_mcp/servers/agent_tools.h"
#include "pkg/inhouse_mcp/servers/tool_helpers.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/format_value.h"

namespace tolvar::inhouse_mcp::servers {

namespace {

using framework::ToolInput;
using framework::ToolResult;

const tool_source::MCPServerInfo kInfo{
    .id = kAgentManagementServerID,
    .name = "Tolvar Agent Management",
    .short_description = "Tools for creating and managing agents",
    .description = "Internal MCP server providing tools to create, update, and manage agents within conversations",
    .type = "internal",
};

// Collects what a run streamed when nothing is saved.
class managementToolResponseCollector : public aiwrapper::ResponseStreamer {
 public:
  void Emit(const aiwrapper::StreamingCallbackData& record) override {
    // Only chunk records add to the answer; records of other types are passed over.
    if (record.type == "chunk" && !record.content.empty()) fullText += record.content;
  }
  std::string fullText;
};

// The document of a success: the object's own keys sorted (the variable
// records inside keep their declared order), indented by two spaces.
ToolResult Document(Json object) { return Text(DumpJsonEscaped(SortKeys(std::move(object)), 2)); }

// Fails when StringArg yields nothing and puts the key into the message, for example
// "prompt_template must be a string".
Result<std::string> RequiredString(const ToolInput& in, const char* key) {
  auto v = StringArg(in, key);
  if (!v) return Failf("{} must be a string", key);
  return *v;
}

struct FoundAgent {
  std::string agent_id;
  agent::Agent agent;
  std::string prompt;
};

// The agent the input's "agent_id" names, with its prompt template.
Result<FoundAgent> AgentAndPrompt(agent::AgentContainer& agents, const ToolInput& in) {
  auto agent_id = RequiredString(in, "agent_id");
  if (!agent_id) return Fail(agent_id.error());
  auto a = agents.GetAgent(*agent_id);
  if (!a) return Fail(Wrap(a.error(), "failed to get agent"));
  auto prompt = agents.GetAgentPromptTemplate(*agent_id);
  if (!prompt) return Fail(Wrap(prompt.error(), "failed to get prompt template"));
  // The moves come last because agent_id is still read by the second lookup.
  return FoundAgent{std::move(*agent_id), std::move(*a), std::move(*prompt)};
}

Json Variables(const std::vector<agent::AgentVariable>& variables) {
  Json out = Json::array();
  for (const auto& v : variables) out.push_back(agent::ToJson(v));
  return out;
}

// Builds the record for a name that the template uses without a declaration: city becomes a
// required string described as "Variable city from template".
agent::AgentVariable FromTemplate(const std::string& name) {
  return agent::AgentVariable{.name = name,
                              .description = fmt::format("Variable {} from template", name),
                              .required = true,
                              .type = "string"};
}

// The template's root names in the order of extraction; none when it does not parse.
std::vector<std::string> TemplateNames(const std::string& text) {
  // A failure is logged and not returned, so callers cannot tell a template that does not parse
  // from one without variables.
  auto found = agent::prompt_template::ExtractTemplateVariables(text);
  if (!found) {
    TLOG("Warning: Failed to extract variables from template: {}", found.error());
    return {};
  }
  std::vector<std::string> names;
  for (const auto& v : *found) names.push_back(v.Name);
  return names;
}

// Numbers arrive as JSON numbers of any kind; their text is that of the
// double they stand for (1000000 gives 1e+06).
Json NumbersAsDoubles(Json value) {
  if (value.is_number()) return Json(value.get<double>());
  // Containers are walked to any depth, so a nested number is rewritten too: the integer 3 in
  // {"n":[3]} becomes a double, while strings, booleans and null come back unchanged.
  if (value.is_array() || value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) it.value() = NumbersAsDoubles(std::move(it.value()));
  }
  return value;
}

std::string TimeText(const Timestamp& t) { return FormatRFC3339(t); }

}  // namespace

AgentManagementServer::AgentManagementServer(std::shared_ptr<framework::Server> server,
                                             std::shared_ptr<framework::Client> client,
                                             std::shared_ptr<agent::AgentContainer> agents,
                                             std::shared_ptr<exchange::ExchangeContextManager> exchanges,
                                             std::shared_ptr<events::EventBus> bus)
    : server_(std::move(server)),
      client_(std::move(client)),
      agentContainer_(std::move(agents)),
      exchangeManager_(std::move(exchanges)),
      eventBus_(std::move(bus)) {}

Result<std::shared_ptr<AgentManagementServer>> NewAgentManagementServer(
    framework::InternalMCPServerCollection& collection, std::shared_ptr<agent::AgentContainer> agents,
    std::shared_ptr<exchange::ExchangeContextManager> exchanges, std::shared_ptr<events::EventBus> bus) {
  auto pair = collection.CreateServer(kInfo);
  if (!pair) return Fail(pair.error());
  // The object must be owned by a shared_ptr before RegisterTools runs, because that calls
  // shared_from_this; registration therefore cannot move into the constructor.
  auto self = std::make_shared<AgentManagementServer>(pair->first, pair->second, std::move(agents),
                                                      std::move(exchanges), std::move(bus));
  self->RegisterTools();
  // Comes after RegisterTools, so the full tool list is in place when the client connects.
  if (auto s = StartAndConnect(collection, kInfo.id); !s) return Fail(s.error());
  TLOG("[AgentManagementServer] Initialized with all tools registered");
  return self;
}

void AgentManagementServer::RegisterTools() {
  auto self = shared_from_this();
  // Each tool below goes through this lambda: its parameter list becomes the input schema, and the
  // member pointer is bound to self. The handlers still check their required arguments themselves.
  auto reg = [&](const char* name, const char* description, std::vector<Param> params,
                 Result<ToolResult> (AgentManagementServer::*method)(const ToolInput&)) {
    RegisterMethod(*server_, self, name, description, ObjectSchema(params), method);
  };
  const Param agent_id{.name = "agent_id", .description = "ID of the agent"};
  reg("create_agent",
      "Create a new agent with a prompt template. Only use when the user explicitly asks to create an agent.",
      {{.name = "name", .description = "Name of the agent"},
       {.name = "description", .description = "Description of what the agent does"},
       {.name = "prompt_template",
        .description = "Handlebars template for the agent prompt; {{name}} marks a variable the run fills in"}},
      &AgentManagementServer::createAgentHandler);
  reg("update_agent_prompt",
      "Update an agent's prompt template and re-extract variables. Only use when the user explicitly asks to modify "
      "an existing agent.",
      {{.name = "agent_id", .description = "ID of the agent to update"},
       {.name = "prompt_template", .description = "New Handlebars template for the agent prompt"}},
      &AgentManagementServer::updateAgentPromptHandler);
  reg("add_agent_memory",
      "Add a memory item to an agent's context. Only use when the user explicitly asks to add memory to an agent.",
      {agent_id, {.name = "title", .description = "Title of the memory"},
       {.name = "content", .description = "Content of the memory"}},
      &AgentManagementServer::addAgentMemoryHandler);
  reg("add_agent_instruction",
      "Add an instruction to an agent's context. Only use when the user explicitly asks to add instructions to an "
      "agent.",
      {agent_id, {.name = "title", .description = "Title of the instruction"},
       {.name = "content", .description = "Content of the instruction"}},
      &AgentManagementServer::addAgentInstructionHandler);
  reg("run_agent",
      "Execute an agent with provided variables. Only use when the user explicitly asks to run or execute an agent.",
      {{.name = "agent_id", .description = "ID of the agent to run"},
       {.name = "variables", .type = "object", .description = "Variables to pass to the agent template"},
       {.name = "save_execution",
        .type = "boolean",
        .description = "Whether to save the execution history",
        .required = false,
        .default_value = false},
       {.name = "project_id", .description = "Project ID (required if save_execution is true)", .required = false}},
      &AgentManagementServer::runAgentHandler);
  reg("expose_agent_as_mcp",
      "Configure an agent to be exposed as an MCP tool. Only use when the user explicitly asks to expose an agent as "
      "a tool.",
      {{.name = "agent_id", .description = "ID of the agent to expose"},
       {.name = "tool_id",
        .description = "Custom tool ID (optional, will auto-generate if not provided)",
        .required = false},
       {.name = "tool_description", .description = "Description for the MCP tool (optional)", .required = false}},
      &AgentManagementServer::exposeAgentAsMCPHandler);
  reg("list_agents", "List all available agents. Use when the user asks to see or list agents.", {},
      &AgentManagementServer::listAgentsHandler);
  reg("get_agent_prompt",
      "Get the current prompt template and variables for an agent. Use when the user asks to see an agent's prompt "
      "or details.",
      {agent_id}, &AgentManagementServer::getAgentPromptHandler);
  reg("get_agent_details",
      "Get comprehensive details about an agent. Use when the user asks for detailed information about a specific "
      "agent.",
      {agent_id}, &AgentManagementServer::getAgentDetailsHandler);
}

// The agent is created first because the template and the variables are stored under its new id.
// All three arguments are checked before that, so bad input leaves nothing behind.
Result<ToolResult> AgentManagementServer::createAgentHandler(const ToolInput& in) {
  auto name = RequiredString(in, "name");
  if (!name) return Fail(name.error());
  auto description = RequiredString(in, "description");
  if (!description) return Fail(description.error());
  auto prompt = RequiredString(in, "prompt_template");
  if (!prompt) return Fail(prompt.error());

  auto a = agentContainer_->CreateAgent(*name, *description);
  if (!a) return Fail(Wrap(a.error(), "failed to create agent"));
  // Without its template the new agent would be a half-made leftover, so it is deleted again. The
  // result of the deletion is ignored, and the caller gets the template's error.
  if (auto s = agentContainer_->UpdateAgentPromptTemplate(a->id, *prompt); !s) {
    (void)agentContainer_->DeleteAgent(a->id);
    return Fail(Wrap(s.error(), "failed to update prompt template"));
  }
  std::vector<agent::AgentVariable> variables;
  for (const auto& n : TemplateNames(*prompt)) variables.push_back(FromTemplate(n));
  // Nothing is stored for a template that yields no names. A failed store is only logged, and the
  // agent stays with its template.
  if (!variables.empty()) {
    if (auto s = agentContainer_->UpdateAgentVariables(a->id, variables); !s) {
      TLOG("Warning: Failed to update agent variables: {}", s.error());
    }
  }
  return Document(Json{{"agent_id", a->id}, {"name", a->name}, {"variables", Variables(variables)}});
}

Result<ToolResult> AgentManagementServer::updateAgentPromptHandler(const ToolInput& in) {
  auto agent_id = RequiredString(in, "agent_id");
  if (!agent_id) return Fail(agent_id.error());
  auto prompt = RequiredString(in, "prompt_template");
  if (!prompt) return Fail(prompt.error());
  // The agent is fetched for its declared variables; a failed lookup also ends the call before the
  // template is touched.
  auto a = agentContainer_->GetAgent(*agent_id);
  if (!a) return Fail(Wrap(a.error(), "failed to get agent"));
  if (auto s = agentContainer_->UpdateAgentPromptTemplate(*agent_id, *prompt); !s) {
    return Fail(Wrap(s.error(), "failed to update prompt template"));
  }
  // Declarations are keyed by name so that a name which survives in the new template keeps its
  // whole record. With city declared as an int and a template that names city and day, city stays
  // an int and day gets a fresh string record from FromTemplate; a declared name that the template
  // no longer uses is left out.
  std::map<std::string, agent::AgentVariable> declared;
  for (const auto& v : a->variables) declared[v.name] = v;  // a later declaration counts
  std::vector<agent::AgentVariable> variables;
  for (const auto& n : TemplateNames(*prompt)) {
    auto it = declared.find(n);
    variables.push_back(it != declared.end() ? it->second : FromTemplate(n));
  }
  // Stored even when empty, unlike in createAgentHandler, so that a template without variables
  // clears the old list.
  if (auto s = agentContainer_->UpdateAgentVariables(*agent_id, variables); !s) {
    TLOG("Warning: Failed to update agent variables: {}", s.error());
  }
  return Document(Json{{"agent_id", *agent_id}, {"variables", Variables(variables)}});
}

// Shared body of the two add tools: memory picks where the text goes, the key of the returned id
// and the wording of the error. Title and content become one Markdown text, so "Tone" and "Be
// brief" give the heading "# Tone", a blank line and then "Be brief".
Result<ToolResult> AgentManagementServer::AddContextItem(const ToolInput& in, bool memory) {
  auto agent_id = RequiredString(in, "agent_id");
  if (!agent_id) return Fail(agent_id.error());
  auto title = RequiredString(in, "title");
  if (!title) return Fail(title.error());
  auto content = RequiredString(in, "content");
  if (!content) return Fail(content.error());
  auto ctx = agentContainer_->GetAgentContext(*agent_id);
  if (!ctx) return Fail(Wrap(ctx.error(), "failed to get agent context"));
  const std::string text = fmt::format("# {}\n\n{}", *title, *content);
  auto id = memory ? ctx->AddMemory(text) : ctx->AddInstruction(text);
  if (!id) return Fail(Wrap(id.error(), memory ? "failed to add memory" : "failed to add instruction"));
  return Document(Json{{"success", true}, {memory ? "memory_id" : "instruction_id", *id}});
}

Result<ToolResult> AgentManagementServer::addAgentMemoryHandler(const ToolInput& in) { return AddContextItem(in, true); }

Result<ToolResult> AgentManagementServer::addAgentInstructionHandler(const ToolInput& in) {
  return AddContextItem(in, false);
}

// Runs the agent in one of two ways. Without saving, the streamed chunks are collected into the
// answer; with saving, the answer is put together from the text blocks of the response that
// ExecuteAndSaveAgent returns.
Result<ToolResult> AgentManagementServer::runAgentHandler(const ToolInput& in) {
  auto agent_id = RequiredString(in, "agent_id");
  if (!agent_id) return Fail(agent_id.error());
  const Json* variables = Arg(in, "variables");
  if (variables == nullptr || !variables->is_object()) return Fail("variables must be an object");
  const Json* save = Arg(in, "save_execution");
  // Only a real boolean true turns saving on; the string "true" counts as false.
  const bool save_execution = save != nullptr && save->is_boolean() && save->get<bool>();
  std::string project_id;
  if (save_execution) {
    // project_id matters only for a saved run; otherwise it is not looked at.
    auto p = StringArg(in, "project_id");
    if (!p) return Fail("project_id is required when save_execution is true");
    project_id = *p;
  }
  agent::AgentInput input;
  for (auto it = variables->begin(); it != variables->end(); ++it) {
    // Variables reach the agent as text. Turning numbers into doubles first makes 5 and 5.0 the
    // same value and so gives them the same text.
    input.variables[it.key()] = FormatValue(NumbersAsDoubles(it.value()));
  }
  // The new run sits one level below its caller: a call with no known exchange counts as depth 0
  // and starts a run at 1, while a call made at depth 2 starts one at 3.
  const int depth = CallerAgentDepth(exchangeManager_.get(), in.exchange_id) + 1;

  if (!save_execution) {
    managementToolResponseCollector collector;
    if (auto r = agentContainer_->ExecuteAgent(*agent_id, input, collector, depth); !r) {
      return Fail(Wrap(r.error(), "failed to execute agent"));
    }
    return Document(Json{{"response", collector.fullText}});
  }
  // The id is made here, before the run, so that the same value is handed to the container and
  // returned to the caller.
  const std::string execution_id = agent::generateExecutionID();
  // No window: a run started by a tool sends nothing to the page.
  auto e = agentContainer_->ExecuteAndSaveAgent(nullptr, execution_id, *agent_id, std::move(input), project_id,
                                                depth);
  if (!e) return Fail(Wrap(e.error(), "failed to execute and save agent"));
  std::string text;
  // A run may come back without a response; the reply then carries an empty text. Blocks of types
  // other than text are left out.
  if (e->response) {
    for (const auto& block : e->response->content) {
      if (block.type == "text") text += block.text;
    }
  }
  return Document(Json{{"execution_id", execution_id}, {"response", text}});
}

Result<ToolResult> AgentManagementServer::exposeAgentAsMCPHandler(const ToolInput& in) {
  auto agent_id = RequiredString(in, "agent_id");
  if (!agent_id) return Fail(agent_id.error());
  std::string tool_id = StringArg(in, "tool_id").value_or("");
  const std::string tool_description = StringArg(in, "tool_description").value_or("");
  // A failed proposal is not an error: the id stays empty and the update goes ahead.
  if (tool_id.empty()) {
    if (auto proposed = agentContainer_->GenerateDefaultToolID(*agent_id); proposed) tool_id = *proposed;
  }
  auto a = agentContainer_->UpdateAgentMCPExposure(
      *agent_id, agent::UpdateAgentMCPExposureData{.expose_as_mcp_tool = true,
                                                   .mcp_tool_settings = agent::MCPToolSettings{tool_id, tool_description}});
  if (!a) return Fail(Wrap(a.error(), "failed to expose agent as MCP tool"));
  // The reported id is derived from the updated agent and not from the request. AgentToolsServer
  // registers tools under the result of the same function, so the two names agree.
  const std::string effective = agent::EffectiveToolID(*a);
  return Document(Json{{"success", true},
                       {"tool_id", effective},
                       {"message", fmt::format("Agent '{}' is now exposed as MCP tool '{}'", a->name, effective)}});
}

Result<ToolResult> AgentManagementServer::listAgentsHandler(const ToolInput&) {
  auto agents = agentContainer_->ListAgents();
  if (!agents) return Fail(Wrap(agents.error(), "failed to list agents"));
  Json list = Json::array();
  for (const auto& a : *agents) {
    Json item{{"id", a.id},
              {"name", a.name},
              {"description", a.description},
              {"created_at", TimeText(a.created_at)},
              {"exposed_as_mcp", a.expose_as_mcp_tool}};
    // The id is listed only when the settings hold one; an exposed agent without it still shows
    // exposed_as_mcp as true.
    if (a.expose_as_mcp_tool && a.mcp_tool_settings && !a.mcp_tool_settings->tool_id.empty()) {
      item["mcp_tool_id"] = a.mcp_tool_settings->tool_id;
    }
    // An agent whose config cannot be read is named, not hidden.
    if (!a.damaged_error.empty()) item["damaged"] = Json{{"error", a.damaged_error}, {"path", a.damaged_path}};
    list.push_back(SortKeys(std::move(item)));
  }
  return Document(Json{{"agents", std::move(list)}});
}

Result<ToolResult> AgentManagementServer::getAgentPromptHandler(const ToolInput& in) {
  auto found = AgentAndPrompt(*agentContainer_, in);
  if (!found) return Fail(found.error());
  return Document(Json{{"agent_id", found->agent_id},
                       {"prompt_template", found->prompt},
                       {"variables", Variables(found->agent.variables)}});
}

Result<ToolResult> AgentManagementServer::getAgentDetailsHandler(const ToolInput& in) {
  auto found = AgentAndPrompt(*agentContainer_, in);
  if (!found) return Fail(found.error());
  // These names refer into found, which must outlive them.
  const auto& [agent_id, a, prompt] = *found;
  // The count is an extra: when the executions cannot be listed it stays 0 and the details are
  // still returned, so 0 can mean either no runs or an unknown number.
  int count = 0;
  if (auto runs = agentContainer_->ListAgentExecutions(agent_id); runs) {
    count = static_cast<int>(runs->size());
  } else {
    TLOG("Warning: Failed to get agent executions: {}", runs.error());
  }
  Json doc{{"id", a.id},
           {"name", a.name},
           {"description", a.description},
           {"prompt_template", prompt},
           {"variables", Variables(a.variables)},
           {"execution_count", count},
           {"exposed_as_mcp", a.expose_as_mcp_tool},
           {"default_model", a.model},
           {"created_at", TimeText(a.created_at)},
           {"updated_at", TimeText(a.updated_at)},
           {"enable_all_mcp_tools", a.enable_all_mcp_tools}};
  // Settings that are present on an agent which is not exposed are left out of the document.
  if (a.expose_as_mcp_tool && a.mcp_tool_settings) {
    doc["mcp_tool_settings"] =
        SortKeys(Json{{"tool_id", a.mcp_tool_settings->tool_id}, {"description", a.mcp_tool_settings->description}});
  }
  // The selection is shown only while not all tools are enabled. If enable_all_mcp_tools is false
  // and this key is absent, the selection is empty.
  if (!a.enable_all_mcp_tools && !a.selected_mcp_tools.empty()) doc["selected_mcp_tools"] = a.selected_mcp_tools;
  return Document(std::move(doc));
}

}  // namespace tolvar::inhouse_mcp::servers
