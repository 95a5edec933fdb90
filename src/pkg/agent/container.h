// The agent store: the only owner of agents/ in the data folder, one
// sub-folder per agent (config.yaml, prompt.md, context/, files/). Nothing is
// cached; every operation reads its files anew and writes them back whole.
//
// Thread safety: every method may be called from any thread. One read/write
// lock orders every call: writers hold it exclusively for the whole operation,
// readers shared. Public operations take it once; the private *Locked steps
// run under that hold and never take it again. Events go out after the lock
// is let go. The references to the runner, the tools and the bus are fixed
// at construction (the first two filled later by composition, see RunTools).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/agent/agent.h"
#include "pkg/agent/agent_file.h"
#include "pkg/agent/execution.h"
#include "pkg/aiwrapper/aiwrapper.h"
#include "pkg/config/settings_source.h"
#include "pkg/context/context.h"
#include "platform/desktop/emitter.h"
#include "pkg/events/event_bus.h"
#include "pkg/tool_source/tool_source.h"
#include "pkg/utils/error.h"
#include "pkg/utils/late_ref.h"

namespace tolvar::agent {

inline constexpr const char* kEventSource = "agent.container";
// How deep agent runs may sit inside one another (an exposed agent whose
// model calls agents again); a run started outside any run is at depth 1.
inline constexpr int kMaxAgentRunDepth = 5;

// What a run needs besides the store: the maker of request runners and the
// tool source. Both are made over the tool collection, whose in-process
// servers hold the store, so composition hands this to the store first and
// fills it once they exist; held weakly, as the program keeps both.
struct RunTools {
  LateRef<aiwrapper::AIWrapperCreator> creator;
  LateRef<tool_source::IMCPServer> tools;
  // Where each run reads the user's prompts; none: the settings file. Set
  // before the store is made.
  std::shared_ptr<const config::SettingsSource> settings;
};

class AgentContainer {
 public:
  // Without run tools no agent runs; without a bus nothing is published.
  AgentContainer(std::filesystem::path base_dir, std::shared_ptr<const RunTools> run_tools,
                 std::shared_ptr<events::EventBus> bus = nullptr);

  const std::filesystem::path& base_dir() const { return base_dir_; }

  Result<Agent> CreateAgent(const std::string& name, const std::string& description);
  Result<Agent> GetAgent(const std::string& agent_id);
  Result<std::vector<Agent>> ListAgents();
  // An empty name or description keeps the old one.
  Result<Agent> UpdateAgentNameAndDescription(const std::string& agent_id, const std::string& name,
                                              const std::string& description);
  Result<Agent> UpdateAgentModel(const std::string& agent_id, const std::string& model_id);
  Result<Agent> UpdateAgentVariables(const std::string& agent_id, const std::vector<AgentVariable>& variables);
  Result<std::string> GetAgentPromptTemplate(const std::string& agent_id);
  Status UpdateAgentPromptTemplate(const std::string& agent_id, const std::string& text);
  Result<MCPToolSelection> GetAgentMCPToolSelection(const std::string& agent_id);
  Status UpdateAgentMCPToolSelection(const UpdateMCPToolSelectionRequest& request);
  Result<Agent> UpdateAgentMCPExposure(const std::string& agent_id, const UpdateAgentMCPExposureData& data);
  Status DeleteAgent(const std::string& agent_id);
  // A tool id from the agent's name that no other exposed agent uses; not stored.
  Result<std::string> GenerateDefaultToolID(const std::string& agent_id);
  Result<context::Context> GetAgentContext(const std::string& agent_id);

  // The agent's own context store in context/.
  Result<std::vector<context::MemoryItem>> ListMemories(const std::string& agent_id);
  Result<context::MemoryItem> GetMemory(const std::string& agent_id, const std::string& memory_id);
  Result<std::string> AddMemory(const std::string& agent_id, const std::string& content);
  Status UpdateMemory(const std::string& agent_id, const std::string& memory_id, const std::string& content);
  Status DeleteMemory(const std::string& agent_id, const std::string& memory_id);
  Result<std::vector<context::InstructionItem>> ListInstructions(const std::string& agent_id);
  Result<context::InstructionItem> GetInstruction(const std::string& agent_id, const std::string& instruction_id);
  Result<std::string> AddInstruction(const std::string& agent_id, const std::string& content);
  Status UpdateInstruction(const std::string& agent_id, const std::string& instruction_id, const std::string& content);
  Status DeleteInstruction(const std::string& agent_id, const std::string& instruction_id);
  Status AddContextFolder(const std::string& agent_id, const std::string& folder_path, int mode,
                          const context::PatternSettings& patterns);
  Status RemoveContextFolder(const std::string& agent_id, const std::string& folder_path);
  Status UpdateContextFolderSettings(const std::string& agent_id, const std::string& folder_path, int mode,
                                     const context::PatternSettings& patterns);
  Result<std::vector<context::ContextFolder>> ListContextFolders(const std::string& agent_id);
  // Estimated now and not stored.
  Result<std::int64_t> EstimateFolderTokens(const std::string& agent_id, const std::string& folder_path);
  // Every folder in order; the first failure stops the loop.
  Status RefreshFolderTokens(const std::string& agent_id);
  Result<std::int64_t> RefreshFolderTokensByIndex(const std::string& agent_id, int index);
  Result<bool> ToggleFolderVisibility(const std::string& agent_id, int index);
  Result<std::string> BuildAgentContext(const std::string& agent_id);

  // One run of the agent's template with the variables (the defaults of
  // missing required ones are filled into `input`), through a request
  // runner over an unsaved conversation. No turn log, nothing saved; the
  // streamer gets every record. The lock is never held over the request.
  Result<aiwrapper::MessageResponse> ExecuteAgent(const std::string& agent_id, AgentInput& input,
                                                  aiwrapper::ResponseStreamer& streamer, int depth = 1);
  // A run with a turn log, saved as an execution. Its records go to the page
  // as "<execution id>stream" only when a window is given.
  Result<AgentExecution> ExecuteAndSaveAgent(desktop::EventEmitter* window, const std::string& execution_id,
                                             const std::string& agent_id, AgentInput input,
                                             const std::string& project_id, int depth = 1);
  std::string GenerateUniqueExecutionID() const { return generateExecutionID(); }
  Status SaveAgentExecution(const AgentExecution& execution);
  Result<AgentExecution> GetAgentExecution(const std::string& execution_id, const std::string& agent_id);
  // Oldest first; a file that cannot be read or parsed is logged and skipped.
  Result<std::vector<AgentExecution>> ListAgentExecutions(const std::string& agent_id);
  Result<std::vector<AgentExecution>> ListAllAgentExecutions();
  Result<int> CountAgentExecutions(const std::string& agent_id);
  Status DeleteAgentExecution(const std::string& execution_id, const std::string& agent_id);
  std::filesystem::path GetAgentExecutionsDir(const std::string& agent_id) const {
    return AgentDir(agent_id) / "executions";
  }

  // Files in files/, each named by one path component.
  std::filesystem::path GetAgentFilesDir(const std::string& agent_id) const;
  Result<std::vector<AgentFile>> ListAgentFiles(const std::string& agent_id);
  // An empty file name takes the last element of the source path.
  Result<AgentFile> AddAgentFile(const std::string& agent_id, const std::string& source_path,
                                 const std::string& file_name);
  Result<std::string> GetAgentFile(const std::string& agent_id, const std::string& file_name);
  Status RemoveAgentFile(const std::string& agent_id, const std::string& file_name);

 private:
  std::filesystem::path AgentDir(const std::string& agent_id) const { return base_dir_ / agent_id; }
  Result<Agent> LoadAgentLocked(const std::string& agent_id);
  Result<std::vector<Agent>> ListAgentsLocked();
  Status SaveAgentLocked(const Agent& a);
  // Load, change, stamp and save one record under the config file's lock.
  // A null context returns that step's error unchanged.
  template <typename F>
  Result<Agent> ChangeAgentLocked(const std::string& agent_id, const char* load_failure, const char* save_failure,
                                  F&& change);
  // Loads the agent and its context store and runs `op` on the store.
  template <typename F>
  auto WithContextLocked(const std::string& agent_id, F&& op);
  void Publish(std::string name, Json data);
  Result<aiwrapper::MessageResponse> Run(const std::string& agent_id, AgentInput& input,
                                         aiwrapper::ResponseStreamer& streamer,
                                         std::shared_ptr<aiclient::MessageLogger> logger, int depth);
  // The file of one execution, or "failed to determine execution path: ...".
  Result<std::filesystem::path> ExecutionPath(const std::string& execution_id, const std::string& agent_id) const;
  // Reads the executions/ folder of one agent (made when missing).
  Result<std::vector<AgentExecution>> ReadExecutionsLocked(const std::string& agent_id, bool only_this_agent);
  // Refuses a tool id that is malformed, too long or used by another exposed agent.
  Status CheckToolIDLocked(const Agent& a);

  const std::filesystem::path base_dir_;
  std::shared_mutex mu_;

  const std::shared_ptr<const RunTools> run_tools_;
  const std::shared_ptr<events::EventBus> bus_;
};

// Makes the base folder (0755) when missing.
Result<std::shared_ptr<AgentContainer>> NewAgentContainer(const std::filesystem::path& base_dir,
                                                          std::shared_ptr<const RunTools> run_tools,
                                                          std::shared_ptr<events::EventBus> bus = nullptr);

// agents/ in the data folder of the process-wide configuration.
Result<std::filesystem::path> GetAgentsDirectory();
// agents/<agent id>/executions/<execution id>.yaml there.
Result<std::filesystem::path> GetExecutionPath(const std::string& execution_id, const std::string& agent_id);

}  // namespace tolvar::agent
