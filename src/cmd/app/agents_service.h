// The bound agents service: the page's way to agents. Each operation
// forwards to the agent store and returns its result or error unchanged;
// without a store every one but GenerateUniqueExecutionID fails with
// "agent functionality not available". A run started here carries the
// window context, so its records reach the page.
//
// Thread safety: bound calls run at the same time; the service keeps only
// the store and the window context, both fixed at creation (the context's
// window pointer is atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cmd/app/window_context.h"
#include "pkg/agent/container.h"
#include "pkg/events/event_bus.h"
#include "platform/bridge/registry.h"
#include "platform/desktop/shell.h"
#include "pkg/utils/error.h"

namespace tolvar::cmd {

inline constexpr std::string_view kAgentsUnavailable = "agent functionality not available";

class AgentsService {
 public:
  AgentsService(std::shared_ptr<agent::AgentContainer> agents, std::shared_ptr<const WindowContext> window)
      : agents_(std::move(agents)), window_(std::move(window)) {}

  bool has_agent_store() const { return agents_ != nullptr; }
  const std::shared_ptr<agent::AgentContainer>& agents() const { return agents_; }

  Result<Json> ListAgents();
  Result<Json> GetAgent(const std::string& agent_id);
  Result<Json> CreateAgent(const std::string& name, const std::string& description);
  Result<Json> UpdateAgentMCPExposure(const std::string& agent_id, const Json& data);
  Result<Json> UpdateAgentNameAndDescription(const std::string& agent_id, const std::string& name,
                                             const std::string& description);
  Result<Json> UpdateAgentModel(const std::string& agent_id, const std::string& model_id);
  Status DeleteAgent(const std::string& agent_id);
  Result<std::string> GetAgentPromptTemplate(const std::string& agent_id);
  Result<Json> UpdateAgentVariables(const std::string& agent_id, const Json& variables);
  Status UpdateAgentPromptTemplate(const std::string& agent_id, const std::string& text);
  Result<Json> ExtractTemplateVariables(const std::string& text);
  // "exec-" and a KSUID.
  std::string GenerateUniqueExecutionID() const;
  Result<Json> ExecuteAgent(const std::string& execution_id, const std::string& agent_id,
                            const std::map<std::string, std::string>& variables, const std::string& project_id);
  Result<Json> ListAgentExecutions(const std::string& agent_id);
  Result<Json> GetAgentMCPToolSelection(const std::string& agent_id);
  Status UpdateAgentMCPToolSelection(const Json& request);
  Result<Json> ListAgentMemories(const std::string& agent_id);
  Result<std::string> AddAgentMemory(const std::string& agent_id, const std::string& content);
  Status UpdateAgentMemory(const std::string& agent_id, const std::string& memory_id, const std::string& content);
  Status DeleteAgentMemory(const std::string& agent_id, const std::string& memory_id);
  Result<Json> ListAgentInstructions(const std::string& agent_id);
  Result<std::string> AddAgentInstruction(const std::string& agent_id, const std::string& content);
  Status UpdateAgentInstruction(const std::string& agent_id, const std::string& instruction_id,
                                const std::string& content);
  Status DeleteAgentInstruction(const std::string& agent_id, const std::string& instruction_id);
  Result<Json> ListAgentContextFolders(const std::string& agent_id);
  Status AddAgentContextFolder(const std::string& agent_id, const Json& folder);
  Status UpdateAgentContextFolder(const std::string& agent_id, const std::string& folder_path, const Json& folder);
  Status RemoveAgentContextFolder(const std::string& agent_id, const std::string& folder_path);
  Result<std::int64_t> EstimateAgentFolderTokens(const std::string& agent_id, const std::string& folder_path);
  Status RefreshAgentFolderTokens(const std::string& agent_id);
  Result<std::int64_t> RefreshAgentFolderTokensByIndex(const std::string& agent_id, int index);
  Result<bool> ToggleAgentFolderVisibility(const std::string& agent_id, int index);
  Result<std::string> GenerateDefaultToolID(const std::string& agent_id);

  // Binds the operations the page calls.
  void Register(bridge::Registry& registry);

 private:
  const std::shared_ptr<agent::AgentContainer> agents_;
  const std::shared_ptr<const WindowContext> window_;
};

// Makes the store over agents/ in the data folder, running agents with
// `run_tools` and publishing on `bus`; a store that cannot be made is logged
// and the service answers without one.
std::shared_ptr<AgentsService> NewAgentsService(std::shared_ptr<const WindowContext> window,
                                                std::shared_ptr<const agent::RunTools> run_tools,
                                                std::shared_ptr<events::EventBus> bus);

}  // namespace tolvar::cmd
