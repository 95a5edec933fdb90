// The App service: the composed back end's own bound operations (providers,
// keys, models, prompts, logs, dialogs, folders, setup, tool servers) and
// the start and stop hooks of the window.
//
// Thread safety: the bound operations may run on any thread at once (the
// bridge gives each call a thread of its own). Composition sets the services
// and hooks before the window starts; after that only the window context and
// the search container change (both atomic, the container replaced whole),
// and the event bridge and the background start of tool servers have a lock each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/app/agents_service.h"
#include "cmd/services/conversations_service.h"
#include "cmd/services/corpus_service.h"
#include "cmd/services/projects_service.h"
#include "cmd/services/search_container.h"
#include "pkg/aimaker/model_info.h"
#include "pkg/config/user_settings.h"
#include "pkg/events/event_bus.h"
#include "pkg/events/frontend_bridge.h"
#include "pkg/mcp_collection/collection.h"
#include "pkg/rate_limiter/rate_limiter.h"
#include "pkg/version/version.h"
#include "platform/bridge/registry.h"
#include "platform/desktop/shell.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::cmd {

// The provider records of the settings screens; `models` is filled by the
// getters and ignored when saving.
struct ProviderSettingsRecord {
  bool enabled = false;
  std::string base_url;
  std::vector<aimaker::ModelInfo> models;
};
using OllamaSettings = ProviderSettingsRecord;
using OpenAISettings = ProviderSettingsRecord;
using ClaudeSettings = ProviderSettingsRecord;
void to_json(Json& j, const ProviderSettingsRecord& s);
void from_json(const Json& j, ProviderSettingsRecord& s);

struct PromptSettings {
  std::string all_conversations;
  std::string tool_use;
  std::string all_agents;
};
void to_json(Json& j, const PromptSettings& s);
void from_json(const Json& j, PromptSettings& s);

struct TroubleshootingSettings {
  bool conversation_logging_enabled = false;
  std::int64_t conversation_max_file_count = 0;
  bool agent_logging_enabled = false;
  std::int64_t agent_max_file_count = 0;
};
void to_json(Json& j, const TroubleshootingSettings& s);
void from_json(const Json& j, TroubleshootingSettings& s);

// Makes the search container over the model named in the settings; it is
// made while a Voyage key is stored or a local model is chosen.
using SearchContainerFactory = std::function<Result<std::shared_ptr<SearchContainer>>()>;

// Addresses and limits that tests replace; the program uses the defaults.
struct AppOptions {
  std::string openai_base_url;  // empty: the fixed address
  std::string claude_base_url;
  std::string voyage_base_url;
  std::chrono::milliseconds voyage_timeout{std::chrono::seconds(10)};
  // Makes the search container; absent: conversation search is not built in.
  SearchContainerFactory new_search_container;
};

using RateLimiterTable = std::map<std::string, rate_limiter::ModelLimits>;

class App {
 public:
  App(AppOptions options, std::shared_ptr<CorpusService> corpus, std::shared_ptr<AgentsService> agents,
      std::shared_ptr<mcp_collection::MCPCollection> mcp, std::shared_ptr<events::EventBus> bus);
  ~App();

  // Providers, keys and models.
  OllamaSettings GetOllamaSettings();
  OpenAISettings GetOpenAISettings();
  ClaudeSettings GetClaudeSettings();
  Status SaveOllamaSettings(OllamaSettings settings);
  Status SaveOpenAISettings(OpenAISettings settings);
  Status SaveClaudeSettings(ClaudeSettings settings);
  Result<bool> TestOllamaConnection();
  Result<std::vector<aimaker::ModelInfo>> RefreshOllamaModels();
  Status SaveAnthropicAPIKey(std::string key);
  Status SaveOpenAIAPIKey(std::string key);
  Status SaveVoyageAPIKey(std::string key);
  std::string GetAnthropicAPIKey();
  std::string GetOpenAIAPIKey();
  std::string GetVoyageAPIKey();
  Status ValidateAPIKey(std::string provider, std::string key);
  Result<std::vector<aimaker::ModelInfo>> GetModels();
  Result<RateLimiterTable> getModelLimitsForRateLimiter();

  // Prompts, logs, settings.
  Result<PromptSettings> LoadPrompts();
  Status SavePrompts(PromptSettings prompts);
  Result<TroubleshootingSettings> LoadTroubleshootingSettings();
  Status SaveTroubleshootingSettings(TroubleshootingSettings settings);
  Result<config::UserSettings> LoadSettings();
  Status SaveSettings(config::UserSettings settings);
  Result<bool> HasConversationLog(std::string conversation_id, std::string exchange_id);
  Result<bool> HasAgentExecutionLog(std::string agent_id, std::string execution_id);
  Result<std::string> GetAgentExecutionLog(std::string agent_id, std::string execution_id);

  // Dialogs of the window.
  Result<std::string> ShowProjectFolderDialog(const Context& ctx);
  Result<std::string> ShowSelectFolderDialog(const Context& ctx, std::string title);
  Result<std::string> ShowProjectFileDialog(const Context& ctx);
  Result<std::vector<std::string>> ShowMultipleFilesDialog(const Context& ctx);
  Result<std::optional<std::vector<std::string>>> ShowFileAttachmentDialog(const Context& ctx);
  Result<std::string> ShowCommandFileDialog(const Context& ctx);

  // Folders and setup.
  Status ValidateFolderPath(std::string path);
  Result<std::string> GetDataFolderPath();
  Result<std::string> GetConfigFolderPath();
  Status OpenFinder(std::string path);
  bool IsFirstRun();
  // What start-up had to mend that the user should be told of.
  Json GetStartupNotices();
  Status CompleteSetup();
  Status InitializeBuiltInMCPServers();
  version::VersionInfo GetVersion();
  Status ReindexAllConversations();

  // Tool servers.
  Result<Json> ListMCPServers();
  Result<Json> GetMCPServersList();
  Json GetAllMCPTools();
  Status CreateMCPServer(std::string name, Json details);
  Status UpdateMCPServerConfig(std::string server_id, Json details);
  Status UpdateMCPServerEnvironmentVariable(std::string server_id, std::string name, std::string value, bool secret);
  bool IsMCPEnvironmentVariableSecret(std::string server_id, std::string name);
  Status DeleteMCPServer(std::string server_id);
  Status RestartMCPServer(std::string server_id);
  void StopAllMCPServers();
  // Starts every stored tool server on a task of its own; `done` (for
  // tests) runs when the start has ended.
  void StartMCPServersInBackground(std::function<void()> done = nullptr);
  std::shared_ptr<mcp_collection::MCPCollection> tool_collection() const { return mcp_; }

  // Window hooks.
  void SetMenuContext(const desktop::Shell* shell) { shell_.store(shell); }
  const desktop::Shell* window_context() const { return shell_.load(); }
  void startup(const desktop::Shell& shell);
  void configureRateLimiter(rate_limiter::RateLimiter& limiter);
  // The limiter's callback: the page's "rate_limit_events" record, a log
  // line, and a back-off after a 429 answer.
  void OnRateLimitEvent(rate_limiter::RateLimiter& limiter, std::string_view event, const std::string& model,
                        rate_limiter::Duration wait);
  Status migrateConversationsToDefaultProject();

  // Binds every page-facing operation.
  void Register(bridge::Registry& registry);

  // The search container, replaced whole: a task holding the old one keeps
  // it alive until it lets go. Setting it also hands it to the services.
  std::shared_ptr<SearchContainer> search_container() const { return search_.load(); }
  void set_search_container(std::shared_ptr<SearchContainer> c);
  Status initializeSearchContainer();
  // Sets search up with a chosen model when there is no container yet.
  Status setUpSearchWithModel(const std::string& model_id);

  // Composition wiring.
  std::shared_ptr<CorpusService> corpus_service() const { return corpus_; }
  std::shared_ptr<AgentsService> agents_service() const { return agents_; }
  std::shared_ptr<events::EventBus> event_bus() const { return bus_; }
  bool has_frontend_bridge() const;
  // Set by composition; absent when it could not make them.
  std::shared_ptr<ProjectsService> projects_svc;
  std::shared_ptr<ConversationsService> conversations_svc;
  // Set when a project store exists: makes the project "default".
  std::function<Status()> ensure_default_project;
  // Called with each new search container (the conversations service's).
  std::vector<std::function<void(std::shared_ptr<SearchContainer>)>> on_search_container;
  // Called with the window context by the start hook (the services' `ctx`).
  std::vector<std::function<void(const desktop::Shell*)>> on_window_context;

 private:
  Result<std::string> RunDirectoryDialog(const Context& ctx, std::string title);
  Status replaceSearchContainer();

  AppOptions options_;
  std::atomic<const desktop::Shell*> shell_{nullptr};
  std::shared_ptr<CorpusService> corpus_;
  std::shared_ptr<AgentsService> agents_;
  std::shared_ptr<mcp_collection::MCPCollection> mcp_;
  std::mutex mcp_start_mu_;
  std::jthread mcp_start_{};
  std::atomic<bool> mcp_start_done_{false};
  std::shared_ptr<events::EventBus> bus_;
  mutable std::mutex bridge_mu_;
  std::unique_ptr<events::FrontendBridge> bridge_;
  std::atomic<std::shared_ptr<SearchContainer>> search_;
};

// The program's search container factory: the data folder's index, the
// Voyage service at `voyage_base_url` when one is given.
SearchContainerFactory DefaultSearchContainerFactory(std::string voyage_base_url);
// True when the settings choose a local embedding model, which needs no key.
bool LocalSearchModelChosen();

// Wraps a new container so that it is closed when its last holder drops it.
std::shared_ptr<SearchContainer> CloseOnLastRelease(std::shared_ptr<SearchContainer> c);

// The form rules of the keys, checked before any request is sent.
Status CheckAPIKeyFormat(std::string_view provider, std::string_view key);

}  // namespace tolvar::cmd
