#include "cmd/app/app.h"

#include <dirent.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "pkg/aimaker/aimaker.h"
#include "pkg/claude_api/catalogue.h"
#include "pkg/claude_api/client.h"
#include "pkg/config/config_provider.h"
#include "pkg/config/json_string.h"
#include "pkg/config/mcp_templates.h"
#include "pkg/config/settings_cache.h"
#include "pkg/convo/recovery.h"
#include "pkg/convo_archiver/convo_archiver.h"
#include "pkg/logger/logger.h"
#include "pkg/mcp/config/store.h"
#include "pkg/ollama_api/client.h"
#include "pkg/openai_api/client.h"
#include "pkg/search/embeddings/factory.h"
#include "pkg/search/embeddings/voyage_embedder.h"
#include "pkg/secrets/secrets.h"
#include "platform/http/client.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/time.h"
#include "platform/unicode/unicode.h"

namespace tolvar::cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToolServersUnavailable = "MCP server functionality not available";

template <typename T>
void Require(const Json& j, const char* key, T& out) {
  if (!j.is_object()) throw std::invalid_argument("expected an object");
  auto it = j.find(key);
  if (it == j.end()) throw std::invalid_argument(fmt::format("missing field {}", key));
  it->get_to(out);
}

Json ModelsJson(const std::vector<aimaker::ModelInfo>& models) {
  Json list = Json::array();
  for (const auto& m : models) list.push_back(aimaker::ToJson(m));
  return list;
}

std::string StoredKey(std::string_view account) {
  auto key = secrets::GetSecret(account);
  return key ? *key : std::string();
}

void ReloadSettings() {
  if (auto st = config::InitRuntimeConfig(); !st) TLOG("Warning: failed to initialize runtime config: {}", st.error());
}

}  // namespace

std::shared_ptr<SearchContainer> CloseOnLastRelease(std::shared_ptr<SearchContainer> c) {
  if (!c) return c;
  SearchContainer* raw = c.get();
  return std::shared_ptr<SearchContainer>(raw, [owner = std::move(c)](SearchContainer* p) mutable {
    (void)p->Close();
    owner.reset();
  });
}

namespace {

Status NoWindow() { return Fail("window not available"); }

}  // namespace

void to_json(Json& j, const ProviderSettingsRecord& s) {
  j = Json{{"enabled", s.enabled}, {"base_url", s.base_url}, {"models", ModelsJson(s.models)}};
}
void from_json(const Json& j, ProviderSettingsRecord& s) {
  Require(j, "enabled", s.enabled);
  Require(j, "base_url", s.base_url);
}

void to_json(Json& j, const PromptSettings& s) {
  j = Json{{"all_conversations", s.all_conversations}, {"tool_use", s.tool_use}, {"all_agents", s.all_agents}};
}
void from_json(const Json& j, PromptSettings& s) {
  Require(j, "all_conversations", s.all_conversations);
  Require(j, "tool_use", s.tool_use);
  Require(j, "all_agents", s.all_agents);
}

void to_json(Json& j, const TroubleshootingSettings& s) {
  j = Json{{"conversation_logging_enabled", s.conversation_logging_enabled},
           {"conversation_max_file_count", s.conversation_max_file_count},
           {"agent_logging_enabled", s.agent_logging_enabled},
           {"agent_max_file_count", s.agent_max_file_count}};
}
void from_json(const Json& j, TroubleshootingSettings& s) {
  Require(j, "conversation_logging_enabled", s.conversation_logging_enabled);
  Require(j, "conversation_max_file_count", s.conversation_max_file_count);
  Require(j, "agent_logging_enabled", s.agent_logging_enabled);
  Require(j, "agent_max_file_count", s.agent_max_file_count);
}

App::App(AppOptions options, std::shared_ptr<CorpusService> corpus, std::shared_ptr<AgentsService> agents,
         std::shared_ptr<mcp_collection::MCPCollection> mcp, std::shared_ptr<events::EventBus> bus)
    : options_(std::move(options)),
      corpus_(std::move(corpus)),
      agents_(std::move(agents)),
      mcp_(std::move(mcp)),
      bus_(std::move(bus)) {
  if (mcp_ && mcp_->container() && bus_) {
    // The screens read the listing again when a server starts, fails or stops.
    std::weak_ptr<events::EventBus> weak = bus_;
    mcp_->container()->SetOnChange([weak](const std::string& id) {
      if (auto bus = weak.lock()) {
        bus->Publish({.name = "mcp.server.changed", .source = "mcp.container", .data = Json{{"server_id", id}}});
      }
    });
  }
}

App::~App() {
  // A start still under way ends with its servers stopped, not orphaned.
  if (mcp_start_.joinable()) StopAllMCPServers();
}

// ---- providers -------------------------------------------------------------

OllamaSettings App::GetOllamaSettings() {
  ReloadSettings();
  auto cfg = config::GetGlobalConfig();
  OllamaSettings s{cfg.ollama_enabled, cfg.ollama_base_url, {}};
  if (cfg.ollama_enabled) s.models = aimaker::GetOllamaModels();
  return s;
}

OpenAISettings App::GetOpenAISettings() {
  ReloadSettings();
  auto cfg = config::GetGlobalConfig();
  return OpenAISettings{cfg.openai_enabled, cfg.openai_base_url, aimaker::GetOpenAIModels()};
}

ClaudeSettings App::GetClaudeSettings() {
  ReloadSettings();
  auto cfg = config::GetGlobalConfig();
  ClaudeSettings s{cfg.claude_enabled, cfg.claude_base_url, {}};
  s.models = aimaker::GetClaudeModels();
  return s;
}

Status App::SaveOllamaSettings(OllamaSettings settings) {
  if (auto st = config::UpdateOllamaSettings(settings.enabled, settings.base_url); !st) {
    return Fail(Wrap(st.error(), "failed to save Ollama settings"));
  }
  if (settings.enabled) {
    std::thread([] {
      if (auto r = aimaker::RefreshOllamaModels(); !r) TLOG("Warning: failed to refresh Ollama models: {}", r.error());
    }).detach();
  }
  return Ok();
}

Status App::SaveOpenAISettings(OpenAISettings settings) {
  if (auto st = config::UpdateOpenAISettings(settings.enabled, settings.base_url); !st) {
    return Fail(Wrap(st.error(), "failed to save OpenAI settings"));
  }
  return Ok();
}

Status App::SaveClaudeSettings(ClaudeSettings settings) {
  if (auto st = config::UpdateClaudeSettings(settings.enabled, settings.base_url); !st) {
    return Fail(Wrap(st.error(), "failed to save Claude settings"));
  }
  return Ok();
}

Result<bool> App::TestOllamaConnection() {
  ollama_api::ClientOptions opts;
  opts.base_url = config::GetGlobalConfig().ollama_base_url;  // empty: the local server
  opts.timeout = std::chrono::seconds(300);
  ollama_api::Client client(opts);
  auto models = client.ListModels(Context::Background());
  if (!models) return std::unexpected(models.error());
  return true;
}

Result<std::vector<aimaker::ModelInfo>> App::RefreshOllamaModels() { return aimaker::RefreshOllamaModels(); }

// ---- keys --------------------------------------------------------------------

Status App::SaveAnthropicAPIKey(std::string key) { return secrets::SaveSecret(secrets::kAnthropicAccount, key); }
Status App::SaveOpenAIAPIKey(std::string key) { return secrets::SaveSecret(secrets::kOpenAIAccount, key); }

Status App::SaveVoyageAPIKey(std::string key) {
  if (auto st = secrets::SaveSecret(secrets::kVoyageAccount, key); !st) return st;
  if (auto st = initializeSearchContainer(); !st) {
    TLOG("Warning: failed to initialize search container after setting API key: {}", st.error());
  }
  return Ok();
}

std::string App::GetAnthropicAPIKey() { return StoredKey(secrets::kAnthropicAccount); }
std::string App::GetOpenAIAPIKey() { return StoredKey(secrets::kOpenAIAccount); }
std::string App::GetVoyageAPIKey() { return StoredKey(secrets::kVoyageAccount); }

void App::set_search_container(std::shared_ptr<SearchContainer> c) {
  auto held = CloseOnLastRelease(std::move(c));
  search_.store(held);
  for (const auto& hand : on_search_container) hand(held);
  if (corpus_) corpus_->SetSearchContainer(held);
}

Status App::initializeSearchContainer() {
  auto key = secrets::GetSecret(secrets::kVoyageAccount);
  if (!key || key->empty()) return Fail("voyage API key not configured");
  return replaceSearchContainer();
}

Status App::replaceSearchContainer() {
  if (!options_.new_search_container) return Fail("failed to create search container: semantic search not available");
  auto c = options_.new_search_container();
  if (!c) return Fail(Wrap(c.error(), "failed to create search container"));
  // Both share the index folder's one database. The old one stops its
  // reindex and saves its progress now, and the new one reads that, so a
  // run goes on from where it was; searches still running on the old one
  // keep it until they let go.
  if (auto old = search_container()) {
    (void)old->StopReindexForReplacement();
    if (auto st = (*c)->ReloadReindexState(); !st) TLOG("Warning: failed to load reindex state: {}", st.error());
  }
  set_search_container(std::move(*c));
  TLOG("Search container initialized successfully");
  return Ok();
}

Status App::setUpSearchWithModel(const std::string& model_id) {
  if (!search::embeddings::GetModelByID(model_id)) return Failf("model not found: {}", model_id);
  if (auto st = config::UpdateSearchEmbeddingModel(model_id); !st) {
    TLOG("Warning: failed to save embedding model preference: {}", st.error());
  }
  return replaceSearchContainer();
}

SearchContainerFactory DefaultSearchContainerFactory(std::string voyage_base_url) {
  return [voyage_base_url]() -> Result<std::shared_ptr<SearchContainer>> {
    const config::ConfigProvider& provider = config::GetConfigProvider();
    search::embeddings::Endpoints endpoints;
    if (!voyage_base_url.empty()) endpoints.voyage_base_url = voyage_base_url;
    return NewSearchContainer(provider, search::ContainerOptions{.factory = search::embeddings::NewFactory(provider, endpoints)});
  };
}

bool LocalSearchModelChosen() {
  auto model = search::embeddings::GetModelByID(config::GetSearchEmbeddingModel());
  return model && model->type == "local";
}

Status CheckAPIKeyFormat(std::string_view provider, std::string_view key) {
  if (provider == "openai") {
    if (key.size() < 40 || !key.starts_with("sk-")) return Fail("invalid OpenAI API key format");
  } else if (provider == "voyage") {
    if (key.size() < 20 || !(key.starts_with("pat-") || key.starts_with("pa-"))) {
      return Fail("invalid Voyage API key format");
    }
  } else if (provider == "anthropic") {
    if (key.size() < 30 || !key.starts_with("sk-ant-")) return Fail("invalid Anthropic API key format");
  } else {
    return Failf("unknown provider: {}", provider);
  }
  return Ok();
}

namespace {
constexpr std::string_view kServiceUnreachable = "could not reach the service";
}  // namespace

Status App::ValidateAPIKey(std::string provider, std::string key) {
  if (auto st = CheckAPIKeyFormat(provider, key); !st) return st;
  Status live = Ok();
  if (provider == "openai") {
    openai_api::ClientOptions opts;
    if (!options_.openai_base_url.empty()) opts.base_url = options_.openai_base_url;
    opts.timeout = std::chrono::seconds(300);
    openai_api::Client client(key, "gpt-4o-mini", opts);
    if (auto r = client.FetchModelsFromAPI(); !r) live = std::unexpected(r.error());
  } else if (provider == "voyage") {
    search::embeddings::KeyTestOptions test{.timeout = options_.voyage_timeout};
    if (!options_.voyage_base_url.empty()) test.base_url = options_.voyage_base_url;
    live = search::embeddings::TestVoyageAPIKey(key, test);
  } else {
    claude_api::ClientOptions opts;
    if (!options_.claude_base_url.empty()) opts.base_url = options_.claude_base_url;
    auto client = claude_api::NewClient(key, opts);
    client->WithModel(std::string(claude_api::kDefaultModel)).WithMaxTokens(claude_api::kDefaultMaxTokens);
    if (auto r = client->FetchModelsFromAPI(Context::Background()); !r) live = std::unexpected(r.error());
  }
  if (!live) {
    // No answer at all is a fault of the way there, not of the key.
    const auto* phase = live.error().Payload<http::Phase>();
    if (phase != nullptr && *phase == http::Phase::kBeforeHeaders && !live.error().Is(ErrorKind::kCancelled)) {
      return Fail(Wrap(Wrap(live.error(), kServiceUnreachable), "API key validation failed"));
    }
    return Fail(Wrap(live.error(), "API key validation failed"));
  }
  return Ok();
}

// ---- models ------------------------------------------------------------------

Result<std::vector<aimaker::ModelInfo>> App::GetModels() {
  auto models = aimaker::GetModels();
  if (models.empty()) return Fail("no models available");
  return models;
}

Result<RateLimiterTable> App::getModelLimitsForRateLimiter() {
  auto models = GetModels();
  if (!models) {
    TLOG("Error loading model info for rate limiter: {}. Using default limits.", models.error());
    return std::unexpected(models.error());
  }
  RateLimiterTable table;
  for (const auto& m : *models) {
    if (m.input_tpm > 0 && m.output_tpm > 0) {
      table[m.id] = rate_limiter::ModelLimits{static_cast<int>(m.input_tpm), static_cast<int>(m.output_tpm)};
      TLOG("Rate limiter: configured limits for model {} ({}): Input TPM={}, Output TPM={}", m.id, m.provider,
           m.input_tpm, m.output_tpm);
    }
  }
  return table;
}

// ---- prompts, logs, settings -------------------------------------------------

namespace {
std::string PromptsText(const PromptSettings& p) {
  return fmt::format("{{AllConversations:{} ToolUse:{} AllAgents:{}}}", p.all_conversations, p.tool_use,
                     p.all_agents);
}
}  // namespace

Result<PromptSettings> App::LoadPrompts() {
  TLOG("=== LoadPrompts: start ===");
  auto s = config::LoadSettings();
  if (!s) {
    TLOG("Error loading settings: {}", s.error());
    return std::unexpected(s.error());
  }
  PromptSettings p{s->prompts.all_conversations, s->prompts.tool_use, s->prompts.all_agents};
  TLOG("Loaded prompts: {}", PromptsText(p));
  TLOG("=== LoadPrompts: end ===");
  return p;
}

Status App::SavePrompts(PromptSettings p) {
  TLOG("=== SavePrompts: start ===");
  TLOG("Saving prompts: {}", PromptsText(p));
  auto st = config::UpdateSettings([&](config::UserSettings& s) {
    s.prompts.all_conversations = p.all_conversations;
    s.prompts.tool_use = p.tool_use;
    s.prompts.all_agents = p.all_agents;
  });
  if (!st) {
    TLOG("Error saving prompts: {}", st.error());
  } else {
    TLOG("Prompts saved successfully");
  }
  TLOG("=== SavePrompts: end ===");
  return st;
}

Result<TroubleshootingSettings> App::LoadTroubleshootingSettings() {
  auto s = config::LoadSettings();
  if (!s) return std::unexpected(s.error());
  return TroubleshootingSettings{s->conversation_archiver.enabled, s->conversation_archiver.max_file_count,
                                 s->agent_archiver.enabled, s->agent_archiver.max_file_count};
}

Status App::SaveTroubleshootingSettings(TroubleshootingSettings t) {
  return config::UpdateSettings([&](config::UserSettings& s) {
    s.conversation_archiver.enabled = t.conversation_logging_enabled;
    s.conversation_archiver.max_file_count = t.conversation_max_file_count;
    s.agent_archiver.enabled = t.agent_logging_enabled;
    s.agent_archiver.max_file_count = t.agent_max_file_count;
  });
}

Result<config::UserSettings> App::LoadSettings() { return config::LoadSettings(); }

Status App::SaveSettings(config::UserSettings settings) {
  return config::UpdateSettings([&](config::UserSettings& s) { s = settings; });
}

Result<bool> App::HasConversationLog(std::string conversation_id, std::string exchange_id) {
  return convo_archiver::HasConversationLog(conversation_id, exchange_id);
}
Result<bool> App::HasAgentExecutionLog(std::string agent_id, std::string execution_id) {
  return convo_archiver::HasAgentExecutionLog(agent_id, execution_id);
}
Result<std::string> App::GetAgentExecutionLog(std::string agent_id, std::string execution_id) {
  return convo_archiver::GetAgentExecutionLog(agent_id, execution_id);
}

// ---- dialogs -----------------------------------------------------------------

Result<std::string> App::RunDirectoryDialog(const Context& ctx, std::string title) {
  const desktop::Shell* shell = shell_.load();
  if (!shell || !shell->dialogs) return Fail(Wrap(NoWindow().error(), "failed to open directory dialog"));
  auto r = shell->dialogs->OpenDirectory(ctx, {.title = std::move(title), .filters = {}});
  if (!r) return Fail(Wrap(r.error(), "failed to open directory dialog"));
  return r;
}

Result<std::string> App::ShowProjectFolderDialog(const Context& ctx) {
  return RunDirectoryDialog(ctx, "Add folder to project");
}
Result<std::string> App::ShowSelectFolderDialog(const Context& ctx, std::string title) {
  return RunDirectoryDialog(ctx, std::move(title));
}

Result<std::string> App::ShowProjectFileDialog(const Context& ctx) {
  const desktop::Shell* shell = shell_.load();
  if (!shell || !shell->dialogs) return Fail(Wrap(NoWindow().error(), "failed to open file dialog"));
  auto r = shell->dialogs->OpenFile(ctx, {.title = "Add file to project", .filters = {}});
  if (!r) return Fail(Wrap(r.error(), "failed to open file dialog"));
  return r;
}

Result<std::vector<std::string>> App::ShowMultipleFilesDialog(const Context& ctx) {
  const desktop::Shell* shell = shell_.load();
  if (!shell || !shell->dialogs) return Fail(Wrap(NoWindow().error(), "failed to open multiple files dialog"));
  auto r = shell->dialogs->OpenMultipleFiles(ctx, {.title = "Add multiple files to project", .filters = {}});
  if (!r) return Fail(Wrap(r.error(), "failed to open multiple files dialog"));
  return r;
}

Result<std::optional<std::vector<std::string>>> App::ShowFileAttachmentDialog(const Context& ctx) {
  const desktop::Shell* shell = shell_.load();
  if (!shell || !shell->dialogs) return Fail(Wrap(NoWindow().error(), "failed to open attachment dialog"));
  desktop::DialogOptions opts{.title = "Attach files to message",
                              .filters = {{"Images & Documents (*.jpg, *.jpeg, *.png, *.gif, *.pdf)",
                                           "*.jpg;*.jpeg;*.png;*.gif;*.pdf"},
                                          {"All Files (*.*)", "*.*"}}};
  auto r = shell->dialogs->OpenMultipleFiles(ctx, opts);
  if (!r) return Fail(Wrap(r.error(), "failed to open attachment dialog"));
  if (r->empty()) return std::optional<std::vector<std::string>>();  // cancelled: the page gets null
  return std::optional<std::vector<std::string>>(std::move(*r));
}

Result<std::string> App::ShowCommandFileDialog(const Context& ctx) {
  const desktop::Shell* shell = shell_.load();
  if (!shell || !shell->dialogs) return Fail(Wrap(NoWindow().error(), "failed to open file dialog"));
  auto r = shell->dialogs->OpenFile(ctx, {.title = "Select MCP Server Executable",
                                          .filters = {{"Executable Files", "*"}}});
  if (!r) return Fail(Wrap(r.error(), "failed to open file dialog"));
  return r;
}

// ---- folders and setup -------------------------------------------------------

Status App::ValidateFolderPath(std::string path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Failf("folder does not exist: {}", path);
    return Fail(Wrap(Error(ec.message()), fmt::format("error accessing folder {}", path)));
  }
  if (st.type() == fs::file_type::not_found) return Failf("folder does not exist: {}", path);
  if (st.type() != fs::file_type::directory) return Failf("{} is not a directory", path);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Fail(Wrap(Error(std::strerror(errno)), fmt::format("cannot access directory {}", path)));
  ::closedir(dir);
  return Ok();
}

Result<std::string> App::GetDataFolderPath() {
  auto p = config::GetUserDataFilePath("dummyfile");
  if (!p) return Fail(Wrap(p.error(), "failed to get data folder path"));
  return p->parent_path().string();
}

Result<std::string> App::GetConfigFolderPath() {
  auto p = config::GetConfigProvider().GetUserConfigFilePath();
  if (!p) return Fail(Wrap(p.error(), "failed to get config folder path"));
  return p->parent_path().string();
}

Status App::OpenFinder(std::string path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    return Fail(Wrap(Error(ec ? ec.message() : "no such file or directory"), "path does not exist"));
  }
  // A file is shown by opening the folder that holds it, never by its handler.
  fs::path folder = st.type() == fs::file_type::directory ? fs::path(path) : fs::path(path).parent_path();
  const desktop::Shell* shell = shell_.load();
  if (!shell || !shell->desktop) return Fail(Wrap(NoWindow().error(), "failed to open folder with OS-specific command"));
  if (auto r = shell->desktop->OpenFolder(folder.string()); !r) {
    return Fail(Wrap(r.error(), "failed to open folder with OS-specific command"));
  }
  return Ok();
}

bool App::IsFirstRun() { return config::IsFirstRun(); }
Json App::GetStartupNotices() { return config::SettingsNotices(); }
Status App::CompleteSetup() { return config::CompleteSetup(); }
Status App::InitializeBuiltInMCPServers() {
  std::set<std::string> before;
  if (auto configs = mcp::LoadMCPServersConfig()) {
    for (const auto& [id, c] : configs->servers) before.insert(id);
  }
  Status st = config::InitializeBuiltInMCPServers();
  // The definitions written now start at once, as if they had been there
  // at start-up; a part written before a failure starts as well.
  if (auto configs = mcp::LoadMCPServersConfig(); configs && mcp_) {
    for (const auto& [id, c] : configs->servers) {
      if (!before.contains(id)) mcp_->DefinitionChanged(id);
    }
  }
  return st;
}
version::VersionInfo App::GetVersion() { return version::GetVersionInfo(); }

Status App::ReindexAllConversations() {
  if (!conversations_svc) return Fail("conversations service not available");
  return conversations_svc->ReindexAllConversations();
}

// ---- tool servers --------------------------------------------------------------

Result<Json> App::ListMCPServers() {
  auto config = mcp::LoadMCPServersConfig();
  if (!config) return Fail(config.error());
  // Stored configurations hold the names of secret variables, never their values.
  Json servers = mcp::ToJson(*config)["mcpServers"];
  TLOG("List MCP servers {}", config::ToJSONString(servers));
  return servers;
}

namespace {

// Server ids name configuration files: one path component, never empty.
Status CheckServerID(const std::string& id) {
  if (id.empty()) return Fail("server ID cannot be empty", ErrorKind::kInvalidArgument);
  return CheckPathComponent("server ID", id);
}

constexpr std::size_t kMaxServerNameLength = 200;

}  // namespace

Result<Json> App::GetMCPServersList() {
  if (!mcp_) return Json::object();
  auto servers = mcp_->ListAllServers();
  TLOG("servers with tools\n{}", config::ToJSONString(mcp_collection::ToLogJson(servers)));
  return mcp_collection::PageServerListing(servers);
}

Json App::GetAllMCPTools() {
  Json list = Json::array();
  if (!mcp_) return list;
  for (const auto& t : mcp_->GetAllTools()) list.push_back(mcp_collection::ToJson(t));
  return list;
}

Status App::CreateMCPServer(std::string name, Json details) {
  if (!mcp_) return Fail(std::string(kToolServersUnavailable));
  mcp::MCPServerConfigDetails d;
  if (auto st = mcp::FromJson(details, d); !st) return st;
  std::string_view trimmed = unicode::TrimAsciiSpace(name);
  if (trimmed.empty()) return Fail("server name cannot be empty", ErrorKind::kInvalidArgument);
  if (name.size() > kMaxServerNameLength) {
    return Fail(fmt::format("server name too long (maximum {} characters)", kMaxServerNameLength),
                ErrorKind::kInvalidArgument);
  }
  if (unicode::TrimAsciiSpace(d.command).empty()) return Fail("server command cannot be empty", ErrorKind::kInvalidArgument);
  auto id = mcp::GenerateUniqueServerID(name);
  if (!id) return Fail(Wrap(id.error(), "failed to generate unique server ID"));
  mcp::MCPServerConfigDetails stored{.name = name, .command = d.command, .args = d.args,
                                     .env_variables = d.env_variables};
  return mcp_->CreateAndStartExternalServer(*id, stored);
}

Status App::UpdateMCPServerConfig(std::string server_id, Json details) {
  mcp::MCPServerConfigDetails d;
  if (auto st = mcp::FromJson(details, d); !st) return st;
  if (auto st = mcp::UpdateMCPServerConfig(server_id, d); !st) return st;
  // The running server follows its definition without a restart of the program.
  if (mcp_) mcp_->DefinitionChanged(server_id);
  return Ok();
}
Status App::UpdateMCPServerEnvironmentVariable(std::string server_id, std::string name, std::string value,
                                               bool secret) {
  if (auto st = mcp::UpdateMCPServerEnvironmentVariable(server_id, name, value, secret); !st) return st;
  if (mcp_) mcp_->DefinitionChanged(server_id);
  return Ok();
}
bool App::IsMCPEnvironmentVariableSecret(std::string server_id, std::string name) {
  return mcp::IsMCPEnvironmentVariableSecret(server_id, name);
}

Status App::DeleteMCPServer(std::string server_id) {
  if (!mcp_) return Fail(std::string(kToolServersUnavailable));
  if (auto st = CheckServerID(server_id); !st) return st;
  return mcp_->DeleteAndStopExternalServer(server_id);
}

Status App::RestartMCPServer(std::string server_id) {
  if (!mcp_) return Fail(std::string(kToolServersUnavailable));
  if (auto st = CheckServerID(server_id); !st) return st;
  return mcp_->RestartServer(server_id);
}

void App::StopAllMCPServers() {
  TLOG("[SHUTDOWN] App.StopAllMCPServers called");
  if (mcp_) {
    // Stopping cuts the starts under way short; servers that came up
    // before the start task ended are stopped by the second pass.
    const bool start_was_done = mcp_start_done_;
    mcp_->StopAllServers();
    std::jthread start;
    {
      std::lock_guard lock(mcp_start_mu_);
      start = std::move(mcp_start_);
    }
    if (start.joinable()) {
      start.join();
      if (!start_was_done) mcp_->StopAllServers();
    }
  }
  TLOG("[SHUTDOWN] App.StopAllMCPServers completed");
}

void App::StartMCPServersInBackground(std::function<void()> done) {
  std::lock_guard lock(mcp_start_mu_);
  if (!mcp_ || mcp_start_.joinable()) return;
  // Off the window's thread: a server that hangs in its handshake costs its
  // own time-out, and the window stays usable meanwhile.
  mcp_start_ = std::jthread([this, mcp = mcp_, done = std::move(done)] {
    TLOG("App.startup: Starting external MCP servers");
    if (auto st = mcp->StartExternalServers(); !st) {
      TLOG("App.startup: Error starting external MCP servers: {}", st.error());
    } else {
      TLOG("App.startup: External MCP servers started successfully");
    }
    mcp_start_done_ = true;
    if (done) done();
  });
}

// ---- window hooks --------------------------------------------------------------

bool App::has_frontend_bridge() const {
  std::lock_guard lock(bridge_mu_);
  return bridge_ != nullptr;
}

void App::configureRateLimiter(rate_limiter::RateLimiter& limiter) {
  limiter.Configure(true, std::chrono::seconds(120));
  limiter.ConfigureSafetyFactors(rate_limiter::SafetyFactors{.input_token_rate = 0.7,
                                                             .output_token_rate = 0.7,
                                                             .request_rate = 0.8,
                                                             .token_buffer = 500,
                                                             .min_wait_time = 0.5});
  limiter.AddCallback([this, &limiter](std::string_view event, const std::string& model, rate_limiter::Duration wait) {
    OnRateLimitEvent(limiter, event, model, wait);
  });
}

void App::OnRateLimitEvent(rate_limiter::RateLimiter& limiter, std::string_view event, const std::string& model,
                           rate_limiter::Duration wait) {
  double seconds = std::chrono::duration<double>(wait).count();
  Json record = {{"event", std::string(event)}, {"model", model}, {"wait_time", seconds}};
  if (const desktop::Shell* shell = shell_.load(); shell && shell->events) {
    shell->events->Emit("rate_limit_events", record);
  }
  TLOG("Rate limit event: {} for model {}, wait time: {:.2f}s", event, model, seconds);
  if (event == "received_429") limiter.ApplyBackoff(model, 2.0);
}

Status App::migrateConversationsToDefaultProject() { return convo::MigrateConversationsToDefaultProject(); }

void App::startup(const desktop::Shell& shell) {
  TLOG("App.startup: Starting application startup sequence");
  shell_.store(&shell);

  TLOG("App.startup: Setting context for services");
  if (agents_) agents_->SetAppCtx(&shell);
  for (const auto& set : on_window_context) set(&shell);

  TLOG("App.startup: Initializing default project and migrations");
  if (ensure_default_project) {
    if (auto st = ensure_default_project(); !st) {
      TLOG("App.startup: Warning: failed to ensure default project: {}", st.error());
    } else {
      TLOG("App.startup: Default project initialized successfully");
    }
    if (auto st = migrateConversationsToDefaultProject(); !st) {
      TLOG("App.startup: Warning: failed to migrate conversations: {}", st.error());
    } else {
      TLOG("App.startup: Conversation migration completed successfully");
    }
  }

  TLOG("App.startup: Initializing frontend event bridge");
  if (bus_ && shell.events) {
    // The window outlives every subscriber: the bridge does not own it.
    std::shared_ptr<events::EventEmitter> emitter(std::shared_ptr<void>(), shell.events);
    auto bridge = events::NewFrontendBridge(bus_, emitter);
    {
      std::lock_guard lock(bridge_mu_);
      bridge_ = std::move(bridge);
    }
    TLOG("App.startup: Frontend event bridge initialized successfully");
  }

  TLOG("App.startup: Initializing rate limiter");
  auto limits = getModelLimitsForRateLimiter();
  if (!limits) {
    TLOG("App.startup: Warning: Rate limiter initialization with model info failed: {}", limits.error());
    TLOG("App.startup: Rate limiter will use default limits");
  } else {
    rate_limiter::UpdateModelLimits(*limits);
    TLOG("App.startup: Rate limiter initialized with model-specific limits");
  }

  TLOG("App.startup: Setting up rate limiter callbacks");
  configureRateLimiter(rate_limiter::GetLimiter());

  StartMCPServersInBackground();
  TLOG("App.startup: Application startup sequence completed");
}

// ---- binding -------------------------------------------------------------------

void App::Register(bridge::Registry& r) {
  const char* s = "App";
  r.Bind(s, "GetOllamaSettings", &App::GetOllamaSettings, this);
  r.Bind(s, "GetOpenAISettings", &App::GetOpenAISettings, this);
  r.Bind(s, "GetClaudeSettings", &App::GetClaudeSettings, this);
  r.Bind(s, "SaveOllamaSettings", &App::SaveOllamaSettings, this);
  r.Bind(s, "SaveOpenAISettings", &App::SaveOpenAISettings, this);
  r.Bind(s, "SaveClaudeSettings", &App::SaveClaudeSettings, this);
  r.Bind(s, "TestOllamaConnection", &App::TestOllamaConnection, this);
  r.BindFunction(s, "RefreshOllamaModels", [this]() -> Result<Json> {
    auto m = RefreshOllamaModels();
    if (!m) return std::unexpected(m.error());
    return ModelsJson(*m);
  });
  r.Bind(s, "SaveAnthropicAPIKey", &App::SaveAnthropicAPIKey, this);
  r.Bind(s, "SaveOpenAIAPIKey", &App::SaveOpenAIAPIKey, this);
  r.Bind(s, "SaveVoyageAPIKey", &App::SaveVoyageAPIKey, this);
  r.Bind(s, "GetAnthropicAPIKey", &App::GetAnthropicAPIKey, this);
  r.Bind(s, "GetOpenAIAPIKey", &App::GetOpenAIAPIKey, this);
  r.Bind(s, "GetVoyageAPIKey", &App::GetVoyageAPIKey, this);
  r.Bind(s, "ValidateAPIKey", &App::ValidateAPIKey, this);
  r.BindFunction(s, "GetModels", [this]() -> Result<Json> {
    auto m = GetModels();
    if (!m) return std::unexpected(m.error());
    return ModelsJson(*m);
  });
  r.Bind(s, "LoadPrompts", &App::LoadPrompts, this);
  r.Bind(s, "SavePrompts", &App::SavePrompts, this);
  r.Bind(s, "LoadTroubleshootingSettings", &App::LoadTroubleshootingSettings, this);
  r.Bind(s, "SaveTroubleshootingSettings", &App::SaveTroubleshootingSettings, this);
  r.BindFunction(s, "LoadSettings", [this]() -> Result<Json> {
    auto st = LoadSettings();
    if (!st) return std::unexpected(st.error());
    return config::UserSettingsToJson(*st);
  });
  r.BindFunction(s, "SaveSettings", [this](Json j) -> Status {
    auto st = config::UserSettingsFromJson(j);
    if (!st) return std::unexpected(st.error());
    return SaveSettings(std::move(*st));
  });
  r.Bind(s, "HasConversationLog", &App::HasConversationLog, this);
  r.Bind(s, "HasAgentExecutionLog", &App::HasAgentExecutionLog, this);
  r.Bind(s, "GetAgentExecutionLog", &App::GetAgentExecutionLog, this);
  r.Bind(s, "ShowProjectFolderDialog", &App::ShowProjectFolderDialog, this);
  r.Bind(s, "ShowSelectFolderDialog", &App::ShowSelectFolderDialog, this);
  r.Bind(s, "ShowProjectFileDialog", &App::ShowProjectFileDialog, this);
  r.Bind(s, "ShowMultipleFilesDialog", &App::ShowMultipleFilesDialog, this);
  r.Bind(s, "ShowFileAttachmentDialog", &App::ShowFileAttachmentDialog, this);
  r.Bind(s, "ShowCommandFileDialog", &App::ShowCommandFileDialog, this);
  r.Bind(s, "ValidateFolderPath", &App::ValidateFolderPath, this);
  r.Bind(s, "GetDataFolderPath", &App::GetDataFolderPath, this);
  r.Bind(s, "GetConfigFolderPath", &App::GetConfigFolderPath, this);
  r.Bind(s, "OpenFinder", &App::OpenFinder, this);
  r.Bind(s, "IsFirstRun", &App::IsFirstRun, this);
  r.Bind(s, "GetStartupNotices", &App::GetStartupNotices, this);
  r.Bind(s, "CompleteSetup", &App::CompleteSetup, this);
  r.Bind(s, "InitializeBuiltInMCPServers", &App::InitializeBuiltInMCPServers, this);
  r.Bind(s, "GetVersion", &App::GetVersion, this);
  r.Bind(s, "ReindexAllConversations", &App::ReindexAllConversations, this);
  r.Bind(s, "ListMCPServers", &App::ListMCPServers, this);
  r.Bind(s, "GetMCPServersList", &App::GetMCPServersList, this);
  r.Bind(s, "GetAllMCPTools", &App::GetAllMCPTools, this);
  r.Bind(s, "CreateMCPServer", &App::CreateMCPServer, this);
  r.Bind(s, "UpdateMCPServerConfig", &App::UpdateMCPServerConfig, this);
  r.Bind(s, "UpdateMCPServerEnvironmentVariable", &App::UpdateMCPServerEnvironmentVariable, this);
  r.Bind(s, "IsMCPEnvironmentVariableSecret", &App::IsMCPEnvironmentVariableSecret, this);
  r.Bind(s, "DeleteMCPServer", &App::DeleteMCPServer, this);
  r.Bind(s, "RestartMCPServer", &App::RestartMCPServer, this);
  r.Bind(s, "StopAllMCPServers", &App::StopAllMCPServers, this);
}

}  // namespace tolvar::cmd
