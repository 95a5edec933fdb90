#include "cmd/app/agents_service.h"

#include <cstdint>
#include <map>

#include "pkg/logger/logger.h"
#include "pkg/utils/ksuid.h"

namespace tolvar::cmd {

namespace {

Error Unavailable() { return Error(std::string(kAgentsUnavailable)); }

using Text = std::string;
using Int = std::int64_t;
using TextMap = std::map<std::string, std::string>;

// Binds `method` with the page's argument types; it answers the
// unavailability error whatever it is given.
template <typename... Args>
void BindUnavailable(bridge::Registry& r, std::string_view method) {
  r.BindFunction("AgentsService", method, [](Args...) -> Result<Json> { return std::unexpected(Unavailable()); });
}

}  // namespace

std::shared_ptr<AgentsService> NewAgentsService() { return std::make_shared<AgentsService>(); }

void AgentsService::SetEventBus(std::shared_ptr<events::EventBus>) {
  // Without an agent store there is nobody to hand the bus to.
}

std::string AgentsService::GenerateUniqueExecutionID() const { return "exec-" + NewKsuid(); }

void AgentsService::Register(bridge::Registry& r) {
  r.Bind("AgentsService", "GenerateUniqueExecutionID", &AgentsService::GenerateUniqueExecutionID, this);
  // Records (ContextFolder, AgentVariable, ...) travel as plain JSON: nothing
  // reads them while there is no agent store.
  BindUnavailable<Text, Json>(r, "AddAgentContextFolder");
  BindUnavailable<Text, Text>(r, "AddAgentInstruction");
  BindUnavailable<Text, Text>(r, "AddAgentMemory");
  BindUnavailable<Text, Text>(r, "CreateAgent");
  BindUnavailable<Text>(r, "DeleteAgent");
  BindUnavailable<Text, Text>(r, "DeleteAgentInstruction");
  BindUnavailable<Text, Text>(r, "DeleteAgentMemory");
  BindUnavailable<Text, Text>(r, "EstimateAgentFolderTokens");
  BindUnavailable<Text, Text, TextMap, Text>(r, "ExecuteAgent");
  BindUnavailable<Text>(r, "ExtractTemplateVariables");
  BindUnavailable<Text>(r, "GenerateDefaultToolID");
  BindUnavailable<Text>(r, "GetAgent");
  BindUnavailable<Text>(r, "GetAgentMCPToolSelection");
  BindUnavailable<Text>(r, "GetAgentPromptTemplate");
  BindUnavailable<Text>(r, "ListAgentContextFolders");
  BindUnavailable<Text>(r, "ListAgentExecutions");
  BindUnavailable<Text>(r, "ListAgentInstructions");
  BindUnavailable<Text>(r, "ListAgentMemories");
  BindUnavailable<>(r, "ListAgents");
  BindUnavailable<Text>(r, "RefreshAgentFolderTokens");
  BindUnavailable<Text, Int>(r, "RefreshAgentFolderTokensByIndex");
  BindUnavailable<Text, Text>(r, "RemoveAgentContextFolder");
  BindUnavailable<Text, Int>(r, "ToggleAgentFolderVisibility");
  BindUnavailable<Text, Text, Json>(r, "UpdateAgentContextFolder");
  BindUnavailable<Text, Text, Text>(r, "UpdateAgentInstruction");
  BindUnavailable<Text, Json>(r, "UpdateAgentMCPExposure");
  BindUnavailable<Json>(r, "UpdateAgentMCPToolSelection");
  BindUnavailable<Text, Text, Text>(r, "UpdateAgentMemory");
  BindUnavailable<Text, Text>(r, "UpdateAgentModel");
  BindUnavailable<Text, Text, Text>(r, "UpdateAgentNameAndDescription");
  BindUnavailable<Text, Text>(r, "UpdateAgentPromptTemplate");
  BindUnavailable<Text, Json>(r, "UpdateAgentVariables");
}

}  // namespace tolvar::cmd
