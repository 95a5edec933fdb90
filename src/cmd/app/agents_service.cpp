/*
 * Carries the page's agent calls over the bridge to the agent container and turns the answers into
 * JSON, strings, numbers or a bare status. NewAgentsService builds the service around a container,
 * or around none when the container cannot be set up; Register then binds each method by name.
 * Calls that need the container first check that it is there and answer one fixed error if not.
 * JSON arguments are parsed next, and a parse failure is reported with the method and argument
 * position before the container is touched. Apart from that the methods keep no state of their
 * own: data and rules lie with the container.
 */
#include "cmd/app/agents_service.h"

#include "pkg/agent/prompt_template/variables.h"
#include "platform/bridge/bound.h"
#include "pkg/logger/logger.h"

namespace tolvar::cmd {

namespace {

// Used both for the bindings in Register and in bad-argument errors, so the two name the service
// alike.
constexpr const char* kService = "AgentsService";

// The single answer of every call made without a container, so callers see the same error
// whichever method they used.
Error Unavailable() { return Error(std::string(kAgentsUnavailable)); }

// Adds the service name to a parse error. `index` counts the method's arguments from 1: in
// UpdateAgentContextFolder(agent_id, folder_path, folder) the record `folder` is 3.
Error BadArgument(std::string_view method, int index, const Error& cause) {
  return bridge::BadArgument(kService, method, index, cause);
}

}  // namespace

// Never returns null. If the folder or the container fails, the cause is logged and the service is
// made with a null container, so its methods can still be bound and answer with the unavailable
// error instead of the program failing at start.
std::shared_ptr<AgentsService> NewAgentsService(std::shared_ptr<const WindowContext> window,
                                                std::shared_ptr<const agent::RunTools> run_tools,
                                                std::shared_ptr<events::EventBus> bus) {
  auto dir = agent::GetAgentsDirectory();
  if (!dir) {
    TLOG("Warning: Failed to get agent directory: {}", dir.error());
    return std::make_shared<AgentsService>(nullptr, window);
  }
  // Noted before `bus` is moved into the container below; afterwards the pointer can no longer
  // tell whether a bus was given.
  const bool with_bus = bus != nullptr;
  auto container = agent::NewAgentContainer(*dir, std::move(run_tools), std::move(bus));
  if (!container) {
    TLOG("Warning: Failed to initialize agent container: {}", container.error());
    return std::make_shared<AgentsService>(nullptr, window);
  }
  // Logged only once the container exists, since a failure above has already returned.
  if (with_bus) TLOG("[AgentsService] Event bus set for agent container");
  return std::make_shared<AgentsService>(std::move(*container), std::move(window));
}

// Needs no container, so it has no check and works even when agents are unavailable. The id can be
// handed to ExecuteAgent, which takes its execution id from the caller.
std::string AgentsService::GenerateUniqueExecutionID() const { return agent::generateExecutionID(); }

Result<Json> AgentsService::ListAgents() {
  if (!agents_) return std::unexpected(Unavailable());
  // Answers that are lists go through ListJson and single records through RecordJson; the methods
  // below follow the same split.
  return bridge::ListJson(agents_->ListAgents());
}

Result<Json> AgentsService::GetAgent(const std::string& agent_id) {
  if (!agents_) return std::unexpected(Unavailable());
  return bridge::RecordJson(agents_->GetAgent(agent_id));
}

Result<Json> AgentsService::CreateAgent(const std::string& name, const std::string& description) {
  if (!agents_) return std::unexpected(Unavailable());
  return bridge::RecordJson(agents_->CreateAgent(name, description));
}

// The record is parsed in full before the container is called, so a malformed one changes nothing
// on the agent.
Result<Json> AgentsService::UpdateAgentMCPExposure(const std::string& agent_id, const Json& data) {
  if (!agents_) return std::unexpected(Unavailable());
  auto d = agent::UpdateAgentMCPExposureDataFromJson(data);
  if (!d) return std::unexpected(BadArgument("UpdateAgentMCPExposure", 2, d.error()));
  return bridge::RecordJson(agents_->UpdateAgentMCPExposure(agent_id, *d));
}

Result<Json> AgentsService::UpdateAgentNameAndDescription(const std::string& agent_id, const std::string& name,
                                                          const std::string& description) {
  if (!agents_) return std::unexpected(Unavailable());
  return bridge::RecordJson(agents_->UpdateAgentNameAndDescription(agent_id, name, description));
}

Result<Json> AgentsService::UpdateAgentModel(const std::string& agent_id, const std::string& model_id) {
  if (!agents_) return std::unexpected(Unavailable());
  return bridge::RecordJson(agents_->UpdateAgentModel(agent_id, model_id));
}

Status AgentsService::DeleteAgent(const std::string& agent_id) {
  // Methods that return a Status report errors through Fail, those that return a Result through
  // std::unexpected; the error itself is the same.
  if (!agents_) return Fail(Unavailable());
  return agents_->DeleteAgent(agent_id);
}

// The template is plain text, so the container's result is returned as it is, without a JSON
// wrapper.
Result<std::string> AgentsService::GetAgentPromptTemplate(const std::string& agent_id) {
  if (!agents_) return std::unexpected(Unavailable());
  return agents_->GetAgentPromptTemplate(agent_id);
}

// Takes the agent's variables as JSON and parses them into the container's type. The values for a
// single run come separately, as the string map of ExecuteAgent.
Result<Json> AgentsService::UpdateAgentVariables(const std::string& agent_id, const Json& variables) {
  if (!agents_) return std::unexpected(Unavailable());
  auto v = agent::AgentVariablesFromJson(variables);
  if (!v) return std::unexpected(BadArgument("UpdateAgentVariables", 2, v.error()));
  return bridge::RecordJson(agents_->UpdateAgentVariables(agent_id, *v));
}

Status AgentsService::UpdateAgentPromptTemplate(const std::string& agent_id, const std::string& text) {
  if (!agents_) return Fail(Unavailable());
  return agents_->UpdateAgentPromptTemplate(agent_id, text);
}

// Works on the given text alone and reads no stored agent. The container check still applies, so
// without a container this call fails like its neighbours.
Result<Json> AgentsService::ExtractTemplateVariables(const std::string& text) {
  if (!agents_) return std::unexpected(Unavailable());
  auto found = agent::prompt_template::ExtractTemplateVariables(text);
  if (!found) return std::unexpected(std::move(found).error());
  // Starting from an explicit array means a text without variables answers [] rather than null.
  Json out = Json::array();
  for (const auto& v : *found) out.push_back(agent::prompt_template::ToJson(v));
  return out;
}

// Runs the agent under the caller's execution id, so the caller knows the id before the run
// starts. The string map is wrapped in an AgentInput, and the record that the container returns
// for the run becomes the answer.
Result<Json> AgentsService::ExecuteAgent(const std::string& execution_id, const std::string& agent_id,
                                         const std::map<std::string, std::string>& variables,
                                         const std::string& project_id) {
  if (!agents_) return std::unexpected(Unavailable());
  // Asked for on each call rather than kept from construction, so a window that appears after the
  // service was made is used by the next run. `window_` itself must not be null; only the shell it
  // returns may be.
  const desktop::Shell* shell = window_->Get();
  // Records reach the page only through the window; before it exists the
  // run goes on unseen.
  desktop::EventEmitter* window = shell != nullptr ? shell->events : nullptr;
  return bridge::RecordJson(agents_->ExecuteAndSaveAgent(window, execution_id, agent_id, agent::AgentInput{variables},
                                                 project_id));
}

Result<Json> AgentsService::ListAgentExecutions(const std::string& agent_id) {
  if (!agents_) return std::unexpected(Unavailable());
  return bridge::ListJson(agents_->ListAgentExecutions(agent_id));
}

Result<Json> AgentsService::GetAgentMCPToolSelection(const std::string& agent_id) {
  if (!agents_) return std::unexpected(Unavailable());
  return bridge::RecordJson(agents_->GetAgentMCPToolSelection(agent_id));
}

// The request is the sole argument, hence position 1 in the error; there is no separate agent id
// to pass on.
Status AgentsService::UpdateAgentMCPToolSelection(const Json& request) {
  if (!agents_) return Fail(Unavailable());
  auto r = agent::UpdateMCPToolSelectionRequestFromJson(request);
  if (!r) return Fail(BadArgument("UpdateAgentMCPToolSelection", 1, r.error()));
  return agents_->UpdateAgentMCPToolSelection(*r);
}

Result<Json> AgentsService::ListAgentMemories(const std::string& agent_id) {
  if (!agents_) return std::unexpected(Unavailable());
  return bridge::ListJson(agents_->ListMemories(agent_id));
}

// On success the container's string is handed to the caller unchanged. AddAgentInstruction does
// the same.
Result<std::string> AgentsService::AddAgentMemory(const std::string& agent_id, const std::string& content) {
  if (!agents_) return std::unexpected(Unavailable());
  return agents_->AddMemory(agent_id, content);
}

// A memory is addressed by agent id and memory id together, as in DeleteAgentMemory; the
// instruction methods below follow the same pattern.
Status AgentsService::UpdateAgentMemory(const std::string& agent_id, const std::string& memory_id,
                                        const std::string& content) {
  if (!agents_) return Fail(Unavailable());
  return agents_->UpdateMemory(agent_id, memory_id, content);
}

Status AgentsService::DeleteAgentMemory(const std::string& agent_id, const std::string& memory_id) {
  if (!agents_) return Fail(Unavailable());
  return agents_->DeleteMemory(agent_id, memory_id);
}

Result<Json> AgentsService::ListAgentInstructions(const std::string& agent_id) {
  if (!agents_) return std::unexpected(Unavailable());
  return bridge::ListJson(agents_->ListInstructions(agent_id));
}

Result<std::string> AgentsService::AddAgentInstruction(const std::string& agent_id, const std::string& content) {
  if (!agents_) return std::unexpected(Unavailable());
  return agents_->AddInstruction(agent_id, content);
}

Status AgentsService::UpdateAgentInstruction(const std::string& agent_id, const std::string& instruction_id,
                                             const std::string& content) {
  if (!agents_) return Fail(Unavailable());
  return agents_->UpdateInstruction(agent_id, instruction_id, content);
}

Status AgentsService::DeleteAgentInstruction(const std::string& agent_id, const std::string& instruction_id) {
  if (!agents_) return Fail(Unavailable());
  return agents_->DeleteInstruction(agent_id, instruction_id);
}

Result<Json> AgentsService::ListAgentContextFolders(const std::string& agent_id) {
  if (!agents_) return std::unexpected(Unavailable());
  return bridge::ListJson(agents_->ListContextFolders(agent_id));
}

// Only the path, inclusion mode and pattern settings of the record are passed on. Other fields it
// may carry have no effect here.
Status AgentsService::AddAgentContextFolder(const std::string& agent_id, const Json& folder) {
  if (!agents_) return Fail(Unavailable());
  auto f = context::ContextFolderFromJson(folder);
  if (!f) return Fail(BadArgument("AddAgentContextFolder", 2, f.error()));
  return agents_->AddContextFolder(agent_id, f->path, f->inclusion_mode, f->pattern_settings);
}

// Parsed like the record in AddAgentContextFolder, but here it is the third argument, so the error
// says 3.
Status AgentsService::UpdateAgentContextFolder(const std::string& agent_id, const std::string& folder_path,
                                               const Json& folder) {
  if (!agents_) return Fail(Unavailable());
  auto f = context::ContextFolderFromJson(folder);
  if (!f) return Fail(BadArgument("UpdateAgentContextFolder", 3, f.error()));
  // The folder named by the argument, whatever path the record holds.
  return agents_->UpdateContextFolderSettings(agent_id, folder_path, f->inclusion_mode, f->pattern_settings);
}

Status AgentsService::RemoveAgentContextFolder(const std::string& agent_id, const std::string& folder_path) {
  if (!agents_) return Fail(Unavailable());
  return agents_->RemoveContextFolder(agent_id, folder_path);
}

Result<std::int64_t> AgentsService::EstimateAgentFolderTokens(const std::string& agent_id,
                                                              const std::string& folder_path) {
  if (!agents_) return std::unexpected(Unavailable());
  return agents_->EstimateFolderTokens(agent_id, folder_path);
}

// Covers the agent as a whole and reports only success or failure; the variant by index below
// answers with a number.
Status AgentsService::RefreshAgentFolderTokens(const std::string& agent_id) {
  if (!agents_) return Fail(Unavailable());
  return agents_->RefreshFolderTokens(agent_id);
}

// Names the folder by position, where the estimate and removal calls use its path. The index is
// passed on as received, with no range check at this level.
Result<std::int64_t> AgentsService::RefreshAgentFolderTokensByIndex(const std::string& agent_id, int index) {
  if (!agents_) return std::unexpected(Unavailable());
  return agents_->RefreshFolderTokensByIndex(agent_id, index);
}

Result<bool> AgentsService::ToggleAgentFolderVisibility(const std::string& agent_id, int index) {
  if (!agents_) return std::unexpected(Unavailable());
  return agents_->ToggleFolderVisibility(agent_id, index);
}

Result<std::string> AgentsService::GenerateDefaultToolID(const std::string& agent_id) {
  if (!agents_) return std::unexpected(Unavailable());
  return agents_->GenerateDefaultToolID(agent_id);
}

// Each binding holds a plain `this`, so the service must stay alive as long as the registry can
// still call it. The strings are the names callers use: renaming a method means changing its
// string here and, where it parses JSON, the one given to BadArgument. A new method cannot be
// called through the registry until it has a line here.
void AgentsService::Register(bridge::Registry& r) {
  using S = AgentsService;
  r.Bind(kService, "AddAgentContextFolder", &S::AddAgentContextFolder, this);
  r.Bind(kService, "AddAgentInstruction", &S::AddAgentInstruction, this);
  r.Bind(kService, "AddAgentMemory", &S::AddAgentMemory, this);
  r.Bind(kService, "CreateAgent", &S::CreateAgent, this);
  r.Bind(kService, "DeleteAgent", &S::DeleteAgent, this);
  r.Bind(kService, "DeleteAgentInstruction", &S::DeleteAgentInstruction, this);
  r.Bind(kService, "DeleteAgentMemory", &S::DeleteAgentMemory, this);
  r.Bind(kService, "EstimateAgentFolderTokens", &S::EstimateAgentFolderTokens, this);
  r.Bind(kService, "ExecuteAgent", &S::ExecuteAgent, this);
  r.Bind(kService, "ExtractTemplateVariables", &S::ExtractTemplateVariables, this);
  r.Bind(kService, "GenerateDefaultToolID", &S::GenerateDefaultToolID, this);
  // Unlike the other bindings, this one is a const method returning a bare string, with no Result
  // or Status around it.
  r.Bind(kService, "GenerateUniqueExecutionID", &S::GenerateUniqueExecutionID, this);
  r.Bind(kService, "GetAgent", &S::GetAgent, this);
  r.Bind(kService, "GetAgentMCPToolSelection", &S::GetAgentMCPToolSelection, this);
  r.Bind(kService, "GetAgentPromptTemplate", &S::GetAgentPromptTemplate, this);
  r.Bind(kService, "ListAgentContextFolders", &S::ListAgentContextFolders, this);
  r.Bind(kService, "ListAgentExecutions", &S::ListAgentExecutions, this);
  r.Bind(kService, "ListAgentInstructions", &S::ListAgentInstructions, this);
  r.Bind(kService, "ListAgentMemories", &S::ListAgentMemories, this);
  r.Bind(kService, "ListAgents", &S::ListAgents, this);
  r.Bind(kService, "RefreshAgentFolderTokens", &S::RefreshAgentFolderTokens, this);
  r.Bind(kService, "RefreshAgentFolderTokensByIndex", &S::RefreshAgentFolderTokensByIndex, this);
  r.Bind(kService, "RemoveAgentContextFolder", &S::RemoveAgentContextFolder, this);
  r.Bind(kService, "ToggleAgentFolderVisibility", &S::ToggleAgentFolderVisibility, this);
  r.Bind(kService, "UpdateAgentContextFolder", &S::UpdateAgentContextFolder, this);
  r.Bind(kService, "UpdateAgentInstruction", &S::UpdateAgentInstruction, this);
  r.Bind(kService, "UpdateAgentMCPExposure", &S::UpdateAgentMCPExposure, this);
  r.Bind(kService, "UpdateAgentMCPToolSelection", &S::UpdateAgentMCPToolSelection, this);
  r.Bind(kService, "UpdateAgentMemory", &S::UpdateAgentMemory, this);
  r.Bind(kService, "UpdateAgentModel", &S::UpdateAgentModel, this);
  r.Bind(kService, "UpdateAgentNameAndDescription", &S::UpdateAgentNameAndDescription, this);
  r.Bind(kService, "UpdateAgentPromptTemplate", &S::UpdateAgentPromptTemplate, this);
  r.Bind(kService, "UpdateAgentVariables", &S::UpdateAgentVariables, this);
}

}  // namespace tolvar::cmd
