#include "cmd/app/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <tuple>

#include <gtest/gtest.h>

#include "cmd/app/compose.h"
#include "pkg/aimaker/aimaker.h"
#include "pkg/config/config_provider.h"
#include "pkg/config/mcp_templates.h"
#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "pkg/logger/logger.h"
#include "pkg/secrets/keyring.h"
#include "pkg/secrets/secrets.h"
#include "platform/desktop/fakes.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"
#include "tests/support/fake_http_server.h"

namespace tolvar::cmd {
namespace {

namespace fs = std::filesystem;
using fake_http::FakeHttpServer;
using fake_http::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Testdata(const std::string& name) {
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  return ReadFile(fs::path(root ? root : ".") / "tests/support/testdata" / name).value_or("");
}

struct RecordingEvents : desktop::EventEmitter {
  void Emit(const std::string& name, const Json& value) override {
    std::lock_guard lock(mu);
    got.push_back({name, value});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> got;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("tolvar-app-" + NewKsuid());
    fs::create_directories(base_);
    config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
    config::testing::ResetSettingsCache();
    keyring_ = std::make_shared<secrets::MemoryKeyring>();
    secrets::SetDefaultKeyring(keyring_);
    aimaker::testing::SetAIMaker(std::make_shared<aimaker::ProductionAIMaker>());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Composes and binds with the live checks pointed at `server`.
  void Compose(const std::string& base_url = "") {
    AppOptions opts;
    opts.openai_base_url = opts.claude_base_url = opts.voyage_base_url = base_url;
    auto app = NewApp(std::move(opts));
    ASSERT_TRUE(app) << app.error().message();
    app_ = *app;
    BindServices(*app_, registry_);
  }

  Result<Json> Call(const std::string& method, Json args = Json::array()) {
    return registry_.Call(Context::Background(), method, args);
  }

  fs::path base_;
  std::shared_ptr<secrets::MemoryKeyring> keyring_;
  std::shared_ptr<App> app_;
  bridge::Registry registry_;
};

// The bound methods as the page's side of the boundary lists them, those the
// page calls and those it never calls; the wiring methods take no JSON and
// are not bound.
const std::map<std::string, std::vector<std::string>> kBoundMethods = {
    {"App",
     {"CompleteSetup", "CreateMCPServer", "DeleteMCPServer", "GetAgentExecutionLog", "GetAnthropicAPIKey",
      "GetClaudeSettings", "GetConfigFolderPath", "GetDataFolderPath", "GetMCPServersList", "GetModels",
      "GetOllamaSettings", "GetOpenAIAPIKey", "GetOpenAISettings", "GetVersion", "GetVoyageAPIKey",
      "HasAgentExecutionLog", "HasConversationLog", "InitializeBuiltInMCPServers", "IsFirstRun",
      "IsMCPEnvironmentVariableSecret", "LoadPrompts", "LoadTroubleshootingSettings", "OpenFinder",
      "RefreshOllamaModels", "RestartMCPServer", "SaveAnthropicAPIKey", "SaveClaudeSettings", "SaveOllamaSettings",
      "SaveOpenAIAPIKey", "SaveOpenAISettings", "SavePrompts", "SaveTroubleshootingSettings", "SaveVoyageAPIKey",
      "ShowCommandFileDialog", "ShowFileAttachmentDialog", "ShowMultipleFilesDialog", "ShowProjectFolderDialog",
      "ShowSelectFolderDialog", "TestOllamaConnection", "UpdateMCPServerConfig", "UpdateMCPServerEnvironmentVariable",
      "ValidateAPIKey", "ValidateFolderPath",
      // never called by the page
      "LoadSettings", "SaveSettings", "ReindexAllConversations", "ShowProjectFileDialog", "GetAllMCPTools",
      "ListMCPServers", "StopAllMCPServers"}},
    {"ProjectsService",
     {"AddContextFolder", "AddInstruction", "AddMemory", "CreateProject", "DeleteInstruction", "DeleteMemory",
      "DeleteProject", "EstimateFolderTokens", "GetFolderPreview", "GetProjectDefaultModel",
      "GetProjectMCPToolSelection", "ListContextFolders", "ListInstructions", "ListMemories", "ListProjects",
      "LoadProject", "RefreshProjectFolderTokens", "RemoveContextFolder", "SaveProjectContext",
      "SetProjectDefaultModel", "ToggleProjectFolderVisibility", "UpdateContextFolderSettings", "UpdateInstruction",
      "UpdateMemory", "UpdateProject", "UpdateProjectMCPToolSelection",
      // never called by the page
      "GetInstruction", "GetMemory"}},
    {"ConversationsService",
     {"CancelReindex", "ChangeEmbeddingModel", "ClearCompletedReindex", "CreateUniqueConversationID",
      "DeleteConversation", "GetAvailableEmbeddingModels", "GetConversationLog", "GetCurrentEmbeddingModel",
      "GetReindexState", "LoadConversation", "LoadMRU", "MoveConversationToProject", "PauseReindex",
      "SearchConversations", "SearchInProject", "StartOrResumeReindex", "StopConversationStream",
      "StreamingConversationWithOptions", "UpdateConversationTitle",
      // never called by the page
      "IndexConversation", "ReindexAllConversations", "StreamingConversation"}},
    {"CorpusService",
     {"AddCorpusFile", "AddCorpusFolder", "AddCorpusURL", "ClearCompletedCorpusIndex", "CreateCorpus", "DeleteCorpus",
      "GetCorpus", "GetCorpusIndexState", "ListCorpus", "PauseCorpusIndexing", "ReindexCorpus", "RemoveCorpusFile",
      "RemoveCorpusFolder", "RemoveCorpusURL", "SearchInCorpus", "StartCorpusIndexing", "UpdateCorpus",
      // never called by the page
      "CheckPDFSupport"}},
    {"AgentsService",
     {"AddAgentContextFolder", "AddAgentInstruction", "AddAgentMemory", "CreateAgent", "DeleteAgent",
      "DeleteAgentInstruction", "DeleteAgentMemory", "EstimateAgentFolderTokens", "ExecuteAgent",
      "ExtractTemplateVariables", "GenerateDefaultToolID", "GenerateUniqueExecutionID", "GetAgentMCPToolSelection",
      "GetAgentPromptTemplate", "ListAgentContextFolders", "ListAgentExecutions", "ListAgentInstructions",
      "ListAgentMemories", "ListAgents", "RefreshAgentFolderTokens", "RefreshAgentFolderTokensByIndex",
      "RemoveAgentContextFolder", "ToggleAgentFolderVisibility", "UpdateAgentContextFolder", "UpdateAgentInstruction",
      "UpdateAgentMCPExposure", "UpdateAgentMCPToolSelection", "UpdateAgentMemory", "UpdateAgentModel",
      "UpdateAgentNameAndDescription", "UpdateAgentPromptTemplate", "UpdateAgentVariables",
      // never called by the page
      "GetAgent"}},
};

// Bound beyond the list: the page names a settings file kept beside as
// damaged through it.
const std::set<std::string> kBoundBeyondTheList = {"cmd.App.GetStartupNotices"};

TEST_F(AppTest, TheBoundMethodsAreTheListedOnes) {
  Compose();
  std::set<std::string> listed;
  for (const auto& [service, methods] : kBoundMethods) {
    for (const auto& m : methods) EXPECT_TRUE(listed.insert(bridge::Registry::FullName(service, m)).second) << m;
  }
  const std::vector<std::string> names = registry_.Names();
  const std::set<std::string> bound(names.begin(), names.end());
  for (const auto& name : listed) EXPECT_TRUE(bound.contains(name)) << "not bound: " << name;
  for (const auto& name : bound) {
    EXPECT_TRUE(listed.contains(name) || kBoundBeyondTheList.contains(name)) << "bound but not listed: " << name;
  }
  for (const auto& name : kBoundBeyondTheList) EXPECT_TRUE(bound.contains(name)) << name;
}

TEST_F(AppTest, FirstRunUntilSetupCompletes) {
  Compose();
  EXPECT_EQ(*Call("cmd.App.IsFirstRun"), true);
  ASSERT_TRUE(Call("cmd.App.CompleteSetup"));
  EXPECT_EQ(*Call("cmd.App.IsFirstRun"), false);
  struct stat st{};
  ASSERT_EQ(::stat((base_ / "user-settings.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(AppTest, ValidateAPIKeyChecksTheFormBeforeAnyRequest) {
  FakeHttpServer server;
  Compose(server.base_url());
  struct Case {
    std::string provider, key, want;
  } cases[] = {
      {"openai", "sk-" + std::string(36, 'a'), "invalid OpenAI API key format"},  // 39 bytes
      {"openai", "xk-" + std::string(40, 'a'), "invalid OpenAI API key format"},
      {"anthropic", "sk-ant-" + std::string(22, 'a'), "invalid Anthropic API key format"},  // 29 bytes
      {"anthropic", "sk-" + std::string(40, 'a'), "invalid Anthropic API key format"},
      {"voyage", "pa-" + std::string(10, 'a'), "invalid Voyage API key format"},
      {"voyage", "xy-" + std::string(30, 'a'), "invalid Voyage API key format"},
      {"Anthropic", "sk-ant-" + std::string(40, 'a'), "unknown provider: Anthropic"},
      {"", "whatever", "unknown provider: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.key);
    auto r = Call("cmd.App.ValidateAPIKey", Json::array({c.provider, c.key}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(AppTest, ValidateAPIKeyLiveCheckKeepsTheKeyOutOfTheLog) {
  FakeHttpServer server;
  server.Enqueue("GET", "/v1/models", Reply::Text(401, R"({"error":{"message":"bad key"}})"));
  server.Enqueue("POST", "/v1/embeddings", Reply::Text(200, R"({"data":[]})"));
  Compose(server.base_url());
  ASSERT_TRUE(logger::InitializeLogging(config::GetApplicationLogFilePath()));
  const std::string anthropic = "sk-ant-SECRETSECRETSECRETSECRET42";
  const std::string voyage = "pa-SECRETVOYAGESECRET42";

  ASSERT_TRUE(Call("cmd.App.SaveAnthropicAPIKey", Json::array({anthropic})));
  auto bad = Call("cmd.App.ValidateAPIKey", Json::array({"anthropic", anthropic}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("API key validation failed: "));
  EXPECT_THAT(bad.error().message(), Not(HasSubstr("could not reach")));
  EXPECT_THAT(bad.error().message(), Not(HasSubstr(anthropic)));

  EXPECT_TRUE(Call("cmd.App.ValidateAPIKey", Json::array({"voyage", voyage})));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer " + voyage);
  EXPECT_EQ(ParseJson(reqs[1].body).value(), Json::parse(R"({"input":["test"],"model":"voyage-3"})"));

  // Saving the Voyage key sets search up, and corpus indexing with it.
  EXPECT_EQ(app_->search_container(), nullptr);
  EXPECT_FALSE(app_->corpus_service()->indexing_enabled());
  ASSERT_TRUE(Call("cmd.App.SaveVoyageAPIKey", Json::array({voyage})));
  EXPECT_EQ(*Call("cmd.App.GetVoyageAPIKey"), voyage);
  EXPECT_NE(app_->search_container(), nullptr);
  EXPECT_TRUE(app_->corpus_service()->indexing_enabled());

  logger::CloseLogging();
  auto log = ReadFile(base_ / "logs" / "application.log");
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, HasSubstr("Search container initialized successfully"));
  EXPECT_THAT(*log, Not(HasSubstr("SECRET")));
}

TEST_F(AppTest, ValidateAPIKeySaysWhenTheServiceCannotBeReached) {
  std::string gone;
  {
    FakeHttpServer server;
    gone = server.base_url();
  }
  Compose(gone);
  for (const auto& [provider, key] : {std::pair{"anthropic", "sk-ant-" + std::string(40, 'a')},
                                      std::pair{"openai", "sk-" + std::string(50, 'a')}}) {
    SCOPED_TRACE(provider);
    auto r = Call("cmd.App.ValidateAPIKey", Json::array({provider, key}));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("API key validation failed: could not reach the service: "));
    EXPECT_THAT(r.error().message(), HasSubstr("connection refused"));
  }
}

TEST_F(AppTest, KeysReadAsEmptyWhenTheStoreFails) {
  Compose();
  ASSERT_TRUE(Call("cmd.App.SaveOpenAIAPIKey", Json::array({"sk-x"})));
  EXPECT_EQ(*Call("cmd.App.GetOpenAIAPIKey"), "sk-x");
  keyring_->SetFailure(Error("locked"));
  EXPECT_EQ(*Call("cmd.App.GetOpenAIAPIKey"), "");
  auto save = Call("cmd.App.SaveAnthropicAPIKey", Json::array({"k"}));
  ASSERT_FALSE(save);
  EXPECT_THAT(save.error().message(), HasSubstr("locked"));
}

TEST_F(AppTest, OllamaConnectionAndModels) {
  FakeHttpServer server;
  Compose();
  // Every provider off: no models, and the rate-limiter table says why.
  auto none = Call("cmd.App.GetModels");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no models available");
  auto limits = app_->getModelLimitsForRateLimiter();
  ASSERT_FALSE(limits);
  EXPECT_EQ(limits.error().message(), "no models available");

  ASSERT_TRUE(Call("cmd.App.SaveOllamaSettings",
                   Json::parse(fmt::format(R"([{{"enabled":false,"base_url":"{}","models":null}}])", server.base_url()))));
  server.Enqueue("GET", "/api/tags", Reply::Text(200, R"({"models":[]})"));
  EXPECT_EQ(*Call("cmd.App.TestOllamaConnection"), true);  // no models is still a connection

  server.Enqueue("GET", "/api/tags", Reply::Text(500, "down"));
  auto down = Call("cmd.App.TestOllamaConnection");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), HasSubstr("500"));

  server.Enqueue("GET", "/api/tags", Reply::Text(200, Testdata("ollama/tags.json")));
  ASSERT_TRUE(config::UpdateOllamaSettings(true, server.base_url()));
  auto models = Call("cmd.App.GetModels");
  ASSERT_TRUE(models) << models.error().message();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0]["id"], "ollama/llama3.2:latest");
  EXPECT_EQ((*models)[0]["provider"], "ollama");

  auto settings = Call("cmd.App.GetOllamaSettings");
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["enabled"], true);
  EXPECT_EQ((*settings)["base_url"], server.base_url());
  EXPECT_EQ((*settings)["models"].size(), 2u);

  // The Claude catalogue is listed without a key.
  auto claude = Call("cmd.App.GetClaudeSettings");
  ASSERT_TRUE(claude);
  EXPECT_FALSE((*claude)["models"].empty());
  EXPECT_EQ((*claude)["models"][0]["provider"], "anthropic");

  auto bad = Call("cmd.App.SaveClaudeSettings", Json::parse(R"([{"enabled":"yes","base_url":""}])"));
  ASSERT_FALSE(bad);
}

TEST_F(AppTest, PromptsAndTroubleshootingSettings) {
  Compose();
  auto empty = Call("cmd.App.LoadPrompts");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, Json::parse(R"({"all_conversations":"","tool_use":"","all_agents":""})"));

  ASSERT_TRUE(config::UpdateSettings([](config::UserSettings& s) {
    s.conversation_archiver.format_json = true;
    s.agent_archiver.log_raw_response = true;
  }));
  ASSERT_TRUE(Call("cmd.App.SavePrompts", Json::parse(R"([{"all_conversations":"a","tool_use":"t","all_agents":"g"}])")));
  ASSERT_TRUE(Call("cmd.App.SaveTroubleshootingSettings",
                   Json::parse(R"([{"conversation_logging_enabled":true,"conversation_max_file_count":7,
                                    "agent_logging_enabled":false,"agent_max_file_count":3}])")));
  EXPECT_EQ(Call("cmd.App.LoadPrompts")->at("tool_use"), "t");
  EXPECT_EQ(*Call("cmd.App.LoadTroubleshootingSettings"),
            Json::parse(R"({"conversation_logging_enabled":true,"conversation_max_file_count":7,
                            "agent_logging_enabled":false,"agent_max_file_count":3})"));
  auto file = config::LoadSettings();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->conversation_archiver.format_json);
  EXPECT_TRUE(file->agent_archiver.log_raw_response);
  EXPECT_EQ(file->prompts.all_agents, "g");
}

TEST_F(AppTest, ValidateFolderPathMessagesInOrder) {
  Compose();
  fs::path file = base_ / "plain.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "x"));
  auto err = [&](const fs::path& p) {
    auto r = Call("cmd.App.ValidateFolderPath", Json::array({p.string()}));
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(err(base_ / "missing"), "folder does not exist: " + (base_ / "missing").string());
  EXPECT_EQ(err(file), file.string() + " is not a directory");
  EXPECT_THAT(err(file / "below"), HasSubstr("error accessing folder"));
  EXPECT_EQ(err(base_), "");
  if (::geteuid() != 0) {
    fs::path locked = base_ / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::none);
    EXPECT_THAT(err(locked), HasSubstr("cannot access directory " + locked.string() + ": "));
    fs::permissions(locked, fs::perms::owner_all);
  }
}

TEST_F(AppTest, DialogsAndFolders) {
  Compose();
  auto none = Call("cmd.App.ShowProjectFolderDialog");
  ASSERT_FALSE(none);  // no window yet
  EXPECT_THAT(none.error().message(), HasSubstr("failed to open directory dialog: "));

  RecordingEvents events;
  desktop::ScriptedDialogs dialogs;
  desktop::RecordingDesktop desk;
  desktop::Shell shell{&events, &dialogs, &desk};
  app_->SetMenuContext(&shell);

  dialogs.Queue(std::vector<std::string>{"/picked"});
  EXPECT_EQ(*Call("cmd.App.ShowProjectFolderDialog"), "/picked");
  EXPECT_EQ(*Call("cmd.App.ShowSelectFolderDialog", Json::array({"Pick one"})), "");
  EXPECT_EQ(*Call("cmd.App.ShowMultipleFilesDialog"), Json::array());
  EXPECT_TRUE(Call("cmd.App.ShowFileAttachmentDialog")->is_null());
  dialogs.Queue(std::unexpected(Error("no display")));
  auto failed = Call("cmd.App.ShowCommandFileDialog");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to open file dialog: no display");
  auto opened = dialogs.Opened();
  ASSERT_EQ(opened.size(), 5u);
  EXPECT_EQ(opened[0].title, "Add folder to project");
  EXPECT_EQ(opened[1].title, "Pick one");
  EXPECT_EQ(opened[3].title, "Attach files to message");
  ASSERT_EQ(opened[3].filters.size(), 2u);
  EXPECT_EQ(opened[3].filters[0].pattern, "*.jpg;*.jpeg;*.png;*.gif;*.pdf");
  EXPECT_EQ(opened[4].filters[0].display_name, "Executable Files");

  EXPECT_EQ(*Call("cmd.App.GetDataFolderPath"), base_.string());
  EXPECT_EQ(*Call("cmd.App.GetConfigFolderPath"), base_.string());

  // A file is shown through the folder that holds it.
  fs::path file = base_ / "note.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "x"));
  ASSERT_TRUE(Call("cmd.App.OpenFinder", Json::array({file.string()})));
  ASSERT_TRUE(Call("cmd.App.OpenFinder", Json::array({base_.string()})));
  EXPECT_THAT(desk.OpenedFolders(), ::testing::ElementsAre(base_.string(), base_.string()));
  auto missing = Call("cmd.App.OpenFinder", Json::array({(base_ / "nope").string()}));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("path does not exist: "));
}

TEST_F(AppTest, AgentsWorkOverTheComposedStoreAndRefuseBadIds) {
  Compose();
  auto id = Call("cmd.AgentsService.GenerateUniqueExecutionID");
  ASSERT_TRUE(id);
  EXPECT_THAT(id->get<std::string>(), ::testing::MatchesRegex("exec-[0-9A-Za-z]{27}"));
  auto created = Call("cmd.AgentsService.CreateAgent", Json::array({"Helper", "Helps"}));
  ASSERT_TRUE(created) << created.error().message();
  const std::string agent_id = (*created)["id"].get<std::string>();
  EXPECT_TRUE(fs::exists(base_ / "agents" / agent_id / "config.yaml"));
  auto listed = Call("cmd.AgentsService.ListAgents");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 1u);
  for (auto [method, args, want] : std::vector<std::tuple<std::string, Json, std::string>>{
           {"GetAgent", Json::array({"../" + agent_id}), "agent not found: ../" + agent_id},
           {"ExecuteAgent", Json::array({"../exec-1", agent_id, Json::object(), ""}), "failed to determine execution path: "},
           {"ToggleAgentFolderVisibility", Json::array({agent_id, 1}), "failed to toggle visibility for folder 1: "}}) {
    auto r = Call("cmd.AgentsService." + method, args);
    ASSERT_FALSE(r) << method;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(want));
  }
}

TEST_F(AppTest, ToolServerConfigurationsFromThePage) {
  Compose();
  fs::path servers = base_ / "mcp-servers";
  fs::create_directories(servers);
  ASSERT_TRUE(WriteFileAtomic(servers / "fs.yaml", "type: built-in\ncommand: \"/opt/tolvar/fs\"\n"));
  auto ghost = Call("cmd.App.UpdateMCPServerConfig", Json::parse(R"(["mine",{"name":"Mine","command":"run"}])"));
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(), "server mine not found in configuration");
  EXPECT_FALSE(fs::exists(servers / "mine.yaml"));
  ASSERT_TRUE(WriteFileAtomic(servers / "mine.yaml", "command: old\n"));
  ASSERT_TRUE(Call("cmd.App.UpdateMCPServerConfig",
                   Json::parse(R"(["mine",{"name":"Mine","command":"run","args":["-v"],"envVariables":{"A":"1"}}])")));
  const std::string secret = "sk-page-secret-0042";
  ASSERT_TRUE(logger::InitializeLogging(config::GetApplicationLogFilePath()));
  ASSERT_TRUE(Call("cmd.App.UpdateMCPServerEnvironmentVariable", Json::array({"mine", "KEY", secret, true})));
  auto listed = Call("cmd.App.ListMCPServers");
  logger::CloseLogging();
  std::string log = ReadFile(base_ / "logs" / "application.log").value_or("");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(DumpJson(*listed, -1),
            R"({"fs":{"command":"/opt/tolvar/fs","args":[],"env":{},"secret_keys":[],"type":"built-in"},)"
            R"("mine":{"name":"Mine","command":"run","args":["-v"],"env":{"A":"1"},"secret_keys":["KEY"]}})");
  EXPECT_THAT(log, HasSubstr("List MCP servers "));
  EXPECT_THAT(log, Not(HasSubstr(secret)));
  EXPECT_EQ(secrets::GetMCPSecret("mine", "KEY").value_or(""), secret);
  EXPECT_EQ(*Call("cmd.App.IsMCPEnvironmentVariableSecret", Json::array({"mine", "KEY"})), true);
  EXPECT_EQ(*Call("cmd.App.IsMCPEnvironmentVariableSecret", Json::array({"mine", "A"})), false);

  auto bad = Call("cmd.App.UpdateMCPServerConfig", Json::parse(R"(["mine",{"args":"-v"}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "server details: \"args\" must be a list of strings");
  auto outside = Call("cmd.App.UpdateMCPServerConfig", Json::parse(R"(["../x",{"command":"run"}])"));
  ASSERT_FALSE(outside);
  EXPECT_FALSE(fs::exists(base_ / "x.yaml"));
}

// Live processes whose command line holds `marker`.
int CountProcesses(const std::string& marker) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadFile(e.path() / "cmdline").value_or("");
    std::string stat = ReadFile(e.path() / "stat").value_or("");
    auto close = stat.rfind(')');
    bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && cmd.find(marker) != std::string::npos) ++n;
  }
  return n;
}

// The count once it is `want`, or the last one seen when a long time has
// passed: a server replaced by a restart is still ending for a moment.
int SettledProcesses(const std::string& marker, int want) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int n = CountProcesses(marker);
  while (n != want && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = CountProcesses(marker);
  }
  return n;
}

TEST_F(AppTest, ToolServersThroughTheBoundMethods) {
  Compose();
  const std::string marker = (base_ / "wire").string();
  const Json fake_args = Json::array({"--record", marker});
  // Update changes only a stored definition: store an empty one first.
  fs::create_directories(base_ / "mcp-servers");
  ASSERT_TRUE(WriteFileAtomic(base_ / "mcp-servers" / "fake.yaml", "command: placeholder\n"));
  ASSERT_TRUE(Call("cmd.App.UpdateMCPServerConfig",
                   Json::array({"fake", {{"name", "fake"}, {"command", FAKE_MCP_SERVER}, {"args", fake_args}}})));
  std::promise<void> started;
  app_->StartMCPServersInBackground([&] { started.set_value(); });
  started.get_future().wait();

  auto listed = Call("cmd.App.GetMCPServersList");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ((*listed)["fake"]["status"], "running");
  EXPECT_EQ((*listed)["fake"]["info"]["name"], "fake-mcp");
  EXPECT_EQ((*listed)["fake"]["tools"].size(), 14u);
  auto tools = Call("cmd.App.GetAllMCPTools");
  ASSERT_TRUE(tools);
  EXPECT_EQ((*tools)[0]["name"], "fake_echo");

  ASSERT_TRUE(Call("cmd.App.CreateMCPServer",
                   Json::array({"Second Fake", {{"command", FAKE_MCP_SERVER}, {"args", fake_args}}})));
  listed = Call("cmd.App.GetMCPServersList");
  EXPECT_EQ((*listed)["second_fake"]["status"], "running");
  EXPECT_EQ((*listed)["second_fake"]["info"]["name"], "Second Fake");
  EXPECT_EQ(SettledProcesses(marker, 2), 2);

  // Bad input: a clear error, nothing else touched, no process left.
  const auto before = ReadFile(base_ / "mcp-servers" / "fake.yaml").value_or("");
  struct Case {
    const char* method;
    Json args;
    const char* error;  // its start
  };
  const Case cases[] = {
      {"DeleteMCPServer", Json::array({""}), "server ID cannot be empty"},
      {"DeleteMCPServer", Json::array({"../fake"}), "invalid server ID"},
      {"DeleteMCPServer", Json::array({"a/b"}), "invalid server ID"},
      {"DeleteMCPServer", Json::array({"nope"}), "server nope not found"},
      {"RestartMCPServer", Json::array({".."}), "invalid server ID"},
      {"RestartMCPServer", Json::array({"nope"}), "server nope not found"},
      {"CreateMCPServer", Json::array({std::string(10 * 1024, 'n'), {{"command", "x"}}}), "server name too long"},
      {"CreateMCPServer", Json::array({"  ", {{"command", "x"}}}), "server name cannot be empty"},
      {"CreateMCPServer", Json::array({"No Command", Json::object()}), "server command cannot be empty"},
      {"CreateMCPServer", Json::array({"Missing", {{"command", "tolvar-no-such-server"}}}),
       "server created but failed to start: executable file not found in $PATH: tolvar-no-such-server"},
      {"CreateMCPServer", Json::array({"Quits", {{"command", "sh"}, {"args", {"-c", "exit 0"}}}}),
       "server created but failed to start: ended before it answered initialize"},
      {"CreateMCPServer", Json::array({"Garbage", {{"command", "sh"}, {"args", {"-c", "echo garbage; exit 1"}}}}),
       "server created but failed to start: ended before it answered initialize"},
  };
  for (const auto& c : cases) {
    auto r = Call(std::string("cmd.App.") + c.method, c.args);
    ASSERT_FALSE(r) << c.method << " " << DumpJson(c.args).substr(0, 80);
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
  EXPECT_EQ(ReadFile(base_ / "mcp-servers" / "fake.yaml").value_or(""), before);
  EXPECT_FALSE(fs::exists(base_ / "fake.yaml"));
  EXPECT_EQ(SettledProcesses(marker, 2), 2);
  listed = Call("cmd.App.GetMCPServersList");
  EXPECT_EQ((*listed)["fake"]["status"], "running");

  // A project that chose tools of both servers keeps only those of the one left.
  auto project = Call("cmd.ProjectsService.CreateProject", Json::array({"Tool User", ""}));
  ASSERT_TRUE(project) << project.error().message();
  const std::string project_id = (*project)["id"];
  ASSERT_TRUE(Call("cmd.ProjectsService.UpdateProjectMCPToolSelection",
                   Json::array({{{"project_id", project_id},
                                 {"enable_all_tools", false},
                                 {"selected_tools", {"fake.fake_echo", "second_fake.fake_echo", "second_fake.fake_add"}}}})));

  ASSERT_TRUE(Call("cmd.App.DeleteMCPServer", Json::array({"second_fake"})));
  EXPECT_FALSE(fs::exists(base_ / "mcp-servers" / "second_fake.yaml"));
  auto selection = Call("cmd.ProjectsService.GetProjectMCPToolSelection", Json::array({project_id}));
  ASSERT_TRUE(selection) << selection.error().message();
  EXPECT_EQ((*selection)["selected_tools"], (Json{"fake.fake_echo"}));
  EXPECT_EQ(SettledProcesses(marker, 1), 1);
  app_->StopAllMCPServers();
  EXPECT_EQ(SettledProcesses(marker, 0), 0);
}

fake_http::Reply OllamaAnswer(const std::string& text) {
  auto r = Reply::Text(200,
                       R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":")" + text +
                           R"("},"done":false})" "\n"
                           R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":""},"done":true,"prompt_eval_count":2,"eval_count":1})"
                           "\n",
                       "application/x-ndjson");
  r.chunked = true;
  return r;
}

// The system messages of the last chat request that carried `asked`.
std::vector<std::string> SystemMessagesOf(const FakeHttpServer& server, const std::string& asked) {
  std::vector<std::string> out;
  for (const auto& req : server.Requests()) {
    if (req.path != "/api/chat" || req.body.find(asked) == std::string::npos) continue;
    out.clear();
    const Json body = Json::parse(req.body);
    for (const auto& m : body["messages"]) {
      if (m["role"] == "system") out.push_back(m["content"].get<std::string>());
    }
  }
  return out;
}

// A prompt edited in user-settings.yaml while the program runs reaches the
// next turn and the next agent run; a file that cannot be read gives the
// built-in prompts with a warning, and both go on.
TEST_F(AppTest, TurnsAndAgentRunsReadThePromptsFromTheFile) {
  FakeHttpServer server;
  Compose();
  ASSERT_TRUE(config::UpdateOllamaSettings(true, server.base_url()));
  auto agent = Call("cmd.AgentsService.CreateAgent", Json::array({"Pirate", ""}));
  ASSERT_TRUE(agent) << agent.error().message();
  const std::string agent_id = (*agent)["id"];
  ASSERT_TRUE(Call("cmd.AgentsService.UpdateAgentModel", Json::array({agent_id, "ollama/qwen2.5:7b"})));
  ASSERT_TRUE(Call("cmd.AgentsService.UpdateAgentPromptTemplate", Json::array({agent_id, "Say {{what}}"})));
  const std::string id = *Call("cmd.ConversationsService.CreateUniqueConversationID");
  int n = 0;
  auto turn = [&](const std::string& asked) {
    server.Enqueue("POST", "/api/chat", OllamaAnswer("Arr."));
    auto r = Call("cmd.ConversationsService.StreamingConversationWithOptions",
                  Json::array({id, {{"message", asked}, {"model_name", "ollama/qwen2.5:7b"}}, ""}));
    EXPECT_TRUE(r) << r.error().message();
    return SystemMessagesOf(server, asked);
  };
  auto run = [&](const std::string& what) {
    server.Enqueue("POST", "/api/chat", OllamaAnswer("Arr."));
    auto r = Call("cmd.AgentsService.ExecuteAgent",
                  Json::array({"exec-" + std::to_string(++n), agent_id, {{"what", what}}, ""}));
    EXPECT_TRUE(r) << r.error().message();
    auto system = SystemMessagesOf(server, "Say " + what);
    return system.empty() ? std::string("<none>") : system.front();
  };

  auto by_hand = config::LoadSettings().value();
  by_hand.prompts.all_conversations = "Answer in haiku.";
  by_hand.prompts.all_agents = "Answer as a pirate.";
  ASSERT_TRUE(config::SaveSettings(by_hand));  // the file only, as an editor would
  EXPECT_THAT(turn("first question"), ::testing::ElementsAre("Answer in haiku."));
  EXPECT_EQ(run("ahoy"), "Answer as a pirate.");

  ASSERT_TRUE(WriteFileAtomic(base_ / "user-settings.yaml", "prompts: [unclosed\n"));
  ASSERT_TRUE(logger::InitializeLogging(config::GetApplicationLogFilePath()));
  const auto system = turn("second question");
  const std::string agent_system = run("hello");
  logger::CloseLogging();
  const std::string log = ReadFile(base_ / "logs" / "application.log").value_or("");
  ASSERT_EQ(system.size(), 1u);
  EXPECT_THAT(system[0], ::testing::StartsWith("Format your responses using Markdown syntax"));
  EXPECT_EQ(agent_system, "Follow the instructions in the user message. Respond in plain text.");
  EXPECT_THAT(log, HasSubstr("Warning: Failed to load settings for prompts: invalid settings file "));
  EXPECT_THAT(log, HasSubstr("Warning: Failed to load settings for agent prompts: invalid settings file "));
  EXPECT_THAT(log, HasSubstr(". Using defaults."));
}

// A settings file that cannot be read does not keep the program from
// starting: it is kept beside, untouched, and the defaults are used.
TEST_F(AppTest, NewAppStartsOverABrokenSettingsFile) {
  ASSERT_TRUE(WriteFileAtomic(base_ / "user-settings.yaml", "setup_completed: [unclosed", 0600));
  Compose();
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(base_)) {
    if (e.path().filename().string().starts_with("user-settings.yaml.damaged-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(kept[0]).value(), "setup_completed: [unclosed");
  EXPECT_FALSE(config::GetGlobalConfig().ollama_enabled);
  // The page is told what happened and where the old file is.
  auto notices = Call("cmd.App.GetStartupNotices");
  ASSERT_TRUE(notices) << notices.error().message();
  ASSERT_EQ(notices->size(), 1u);
  const std::string text = (*notices)[0].get<std::string>();
  EXPECT_THAT(text, HasSubstr((base_ / "user-settings.yaml").string() + " could not be read"));
  EXPECT_THAT(text, HasSubstr("kept as " + kept[0].string()));
}

TEST_F(AppTest, DamagedRecordsAreListedForThePageAndCanBeRemoved) {
  Compose();
  fs::create_directories(base_ / "projects" / "hand-made");
  ASSERT_TRUE(WriteFileAtomic(base_ / "projects" / "hand-made" / "project.yaml", "name: [broken\n"));
  fs::create_directories(base_ / "mcp-servers");
  ASSERT_TRUE(WriteFileAtomic(base_ / "mcp-servers" / "typo.yaml", "command: [broken\n"));

  auto projects = Call("cmd.ProjectsService.ListProjects");
  ASSERT_TRUE(projects);
  Json damaged;
  for (const auto& p : *projects) {
    if (p["id"] == "hand-made") damaged = p;
  }
  ASSERT_TRUE(damaged.contains("damaged")) << projects->dump();
  EXPECT_EQ(damaged["damaged"]["path"], (base_ / "projects" / "hand-made").string());
  EXPECT_THAT(damaged["damaged"]["error"].get<std::string>(), ::testing::StartsWith("failed to parse project file: "));

  auto servers = Call("cmd.App.GetMCPServersList");
  ASSERT_TRUE(servers);
  ASSERT_TRUE(servers->contains("typo")) << servers->dump();
  EXPECT_EQ((*servers)["typo"]["status"], "damaged");
  EXPECT_EQ((*servers)["typo"]["damaged"]["path"], (base_ / "mcp-servers" / "typo.yaml").string());

  EXPECT_EQ(ReadFile(base_ / "projects" / "hand-made" / "project.yaml").value(), "name: [broken\n");
  ASSERT_TRUE(Call("cmd.ProjectsService.DeleteProject", Json::array({"hand-made"})));
  ASSERT_TRUE(Call("cmd.App.DeleteMCPServer", Json::array({"typo"})));
  EXPECT_FALSE(fs::exists(base_ / "projects" / "hand-made"));
  EXPECT_FALSE(fs::exists(base_ / "mcp-servers" / "typo.yaml"));
  EXPECT_FALSE(Call("cmd.App.GetMCPServersList")->contains("typo"));
  app_->StopAllMCPServers();
}

TEST_F(AppTest, NewAppFatalSteps) {
  ASSERT_TRUE(WriteFileAtomic(base_ / "projects", "a file where the folder belongs"));
  ASSERT_TRUE(WriteFileAtomic(base_ / "corpus", "a file where the folder belongs"));
  auto app = NewApp();
  ASSERT_FALSE(app);
  EXPECT_THAT(app.error().message(), ::testing::StartsWith("failed to initialize project service: "));
  EXPECT_THAT(app.error().message(), ::testing::EndsWith(" "));
  EXPECT_FALSE(fs::is_directory(base_ / "corpus"));  // later steps did not run

  fs::remove(base_ / "projects");
  app = NewApp();
  ASSERT_FALSE(app);
  EXPECT_THAT(app.error().message(), ::testing::StartsWith("failed to initialize corpus service: failed to initialize corpus container: "));
  EXPECT_THAT(app.error().message(), ::testing::EndsWith(" "));

  // The tool collection, with what its in-process servers said, and the log
  // line of each step up to it.
  fs::remove(base_ / "corpus");
  AppOptions opts;
  opts.in_process_servers = [](std::shared_ptr<exchange::ExchangeContextManager>)
      -> Result<std::shared_ptr<tool_source::MCPServerCollection>> { return Fail("no project store"); };
  ASSERT_TRUE(logger::InitializeLogging(config::GetApplicationLogFilePath()));
  app = NewApp(opts);
  logger::CloseLogging();
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(),
            "failed to initialize mcp collection: error: Failed to initialize internal MCP servers: no project store ");
  const std::string log = ReadFile(base_ / "logs" / "application.log").value_or("");
  EXPECT_THAT(log, HasSubstr("NewApp: Event bus initialized successfully"));
  EXPECT_THAT(log, HasSubstr("NewApp: Setting event bus for services"));
  EXPECT_THAT(log, HasSubstr("NewApp: failed to initialize mcp collection: error: Failed to initialize internal MCP "
                             "servers: no project store"));
}

// Counts closes; checks that nobody is using it when it is closed.
struct FakeContainer : SearchContainer {
  explicit FakeContainer(std::atomic<int>* closes) : closes(closes) {}
  Result<std::vector<SearchResult>> Search(const Context&, const std::string&, const SearchOptions&) override { return {}; }
  Result<std::vector<SearchResult>> SearchInProject(const Context&, const std::string&, const std::string&, int) override {
    return {};
  }
  Status IndexConversation(const Context&, const IndexedConversation&) override { return Ok(); }
  Status RemoveConversation(const Context&, const std::string&) override { return Ok(); }
  Status IndexAllConversations(const Context&) override { return Ok(); }
  Result<ReindexState> StartOrResumeReindex() override { return ReindexState{}; }
  Status PauseReindex() override { return Ok(); }
  Status CancelReindex() override { return Ok(); }
  std::optional<ReindexState> GetReindexState() override { return std::nullopt; }
  Status ClearCompletedReindex() override { return Ok(); }
  Model GetCurrentModel() override { return {}; }
  Status ChangeEmbeddingModel(const Context&, const std::string&) override { return Ok(); }
  std::vector<Model> ListAvailableModels() override { return {}; }
  std::shared_ptr<search::embeddings::Factory> GetEmbedderFactory() override {
    return search::embeddings::NewFactory(config::GetConfigProvider());
  }
  Status Close() override {
    ++*closes;
    return Ok();
  }
  Status StopReindexForReplacement() override {
    ++handed_over;
    return Ok();
  }
  std::atomic<int>* closes;
  int handed_over = 0;
};

TEST_F(AppTest, SearchContainerFollowsTheVoyageKey) {
  std::atomic<int> closes{0};
  AppOptions opts;
  opts.new_search_container = [&]() -> Result<std::shared_ptr<SearchContainer>> {
    return std::make_shared<FakeContainer>(&closes);
  };
  ASSERT_TRUE(secrets::SaveSecret(secrets::kVoyageAccount, "pa-stored-key-000000000"));
  auto app = NewApp(opts);
  ASSERT_TRUE(app);
  auto first = (*app)->search_container();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE((*app)->corpus_service()->indexing_enabled());

  // A search still running on the first container keeps it open; its
  // reindex stops before the new container reads the state.
  ASSERT_TRUE((*app)->services().providers->SaveVoyageAPIKey("pa-new-key-00000000000"));
  EXPECT_NE((*app)->search_container(), first);
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(static_cast<FakeContainer*>(first.get())->handed_over, 1);
  first.reset();
  EXPECT_EQ(closes, 1);
}

// Without a Voyage key there is no container: choosing a model that needs
// one fails as search not available and writes nothing; a local model sets
// search up, and when that fails the settings stay as they were.
TEST_F(AppTest, ChangeEmbeddingModelWithoutAContainer) {
  std::atomic<int> closes{0};
  std::optional<Error> make_error = Error("index in use");
  AppOptions opts;
  opts.new_search_container = [&]() -> Result<std::shared_ptr<SearchContainer>> {
    if (make_error) return Fail(*make_error);
    return std::make_shared<FakeContainer>(&closes);
  };
  auto app = NewApp(opts);
  ASSERT_TRUE(app) << app.error().message();
  BindServices(**app, registry_);
  const fs::path settings = base_ / "user-settings.yaml";
  for (const std::string model : {"voyage-3.5-lite", "voyage-3", "no-such-model"}) {
    auto r = Call("cmd.ConversationsService.ChangeEmbeddingModel", Json::array({model}));
    ASSERT_FALSE(r) << model;
    EXPECT_EQ(r.error().message(), "search functionality not available") << model;
  }
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_EQ(config::GetSearchEmbeddingModel(), "");
  EXPECT_EQ((*app)->search_container(), nullptr);

  auto failed = Call("cmd.ConversationsService.ChangeEmbeddingModel", Json::array({"nomic-embed-text"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to create search container: index in use");
  EXPECT_EQ(config::GetSearchEmbeddingModel(), "");
  EXPECT_THAT(ReadFile(settings).value_or(""), Not(HasSubstr("nomic-embed-text")));
  EXPECT_EQ((*app)->search_container(), nullptr);

  make_error.reset();
  ASSERT_TRUE(Call("cmd.ConversationsService.ChangeEmbeddingModel", Json::array({"nomic-embed-text"})));
  EXPECT_EQ(config::GetSearchEmbeddingModel(), "nomic-embed-text");
  EXPECT_THAT(ReadFile(settings).value_or(""), HasSubstr("embedding_model: nomic-embed-text"));
  EXPECT_NE((*app)->search_container(), nullptr);
}

TEST_F(AppTest, StartupMigratesLooseConversations) {
  Compose();
  ASSERT_TRUE(WriteFileAtomic(base_ / "c1.yaml", "id: c1\nmessage_history: []\n"));
  ASSERT_TRUE(WriteFileAtomic(base_ / "notes.yaml", "just: notes\n"));
  ASSERT_TRUE(WriteFileAtomic(base_ / "mru.yaml", "message_history: odd\n"));
  fs::create_directories(base_ / "projects/default/conversations");
  ASSERT_TRUE(WriteFileAtomic(base_ / "projects/default/conversations/c2.yaml", "kept\n"));
  ASSERT_TRUE(WriteFileAtomic(base_ / "c2.yaml", "id: c2\nmessage_history: []\n"));
  ASSERT_FALSE(fs::exists(base_ / "projects/default/project.yaml"));
  RecordingEvents events;
  desktop::ScriptedDialogs dialogs;
  desktop::RecordingDesktop desk;
  desktop::Shell shell{&events, &dialogs, &desk};
  app_->startup(shell);

  EXPECT_TRUE(fs::exists(base_ / "projects/default/project.yaml"));  // the default project was made
  EXPECT_TRUE(app_->has_frontend_bridge());
  EXPECT_EQ(app_->window_context(), &shell);
  EXPECT_FALSE(fs::exists(base_ / "c1.yaml"));
  EXPECT_TRUE(fs::exists(base_ / "projects/default/conversations/c1.yaml"));
  EXPECT_TRUE(fs::exists(base_ / "notes.yaml"));
  EXPECT_TRUE(fs::exists(base_ / "mru.yaml"));
  EXPECT_TRUE(fs::exists(base_ / "c2.yaml"));
  EXPECT_EQ(ReadFile(base_ / "projects/default/conversations/c2.yaml").value_or(""), "kept\n");
  // The window's objects go with this test: the bus hands on what it holds
  // (the new project's record) before they do.
  ASSERT_TRUE(app_->event_bus()->Shutdown(Context::Background()));
}

TEST_F(AppTest, RateLimiterEventsReachThePage) {
  Compose();
  RecordingEvents events;
  desktop::Shell shell{&events, nullptr, nullptr};
  app_->SetMenuContext(&shell);
  auto limiter = rate_limiter::NewRateLimiter();
  app_->OnRateLimitEvent(*limiter, "received_429", "m", std::chrono::milliseconds(1500));
  ASSERT_EQ(events.got.size(), 1u);
  EXPECT_EQ(events.got[0].first, "rate_limit_events");
  EXPECT_EQ(events.got[0].second, Json::parse(R"({"event":"received_429","model":"m","wait_time":1.5})"));
}

// Tool-server templates.

class TemplatesTest : public AppTest {
 protected:
  config::TemplateValues values_{"/opt/tolvar", "", "/home/u/Documents", "/home/u", "/home/u/.config/Tolvar"};
};

TEST_F(TemplatesTest, FillsInThePlaceholders) {
  auto out = config::ProcessMCPTemplateWith(
      "command: \"{{INSTALL_PATH}}/fs{{EXECUTABLE_EXT}}\"\nargs: [\"{{DOCUMENTS_PATH}}\", \"{{HOME_PATH}}\", "
      "\"{{CONFIG_PATH}}\", \"{{HOME_PATH}}\"]\n",
      values_);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "command: \"/opt/tolvar/fs\"\nargs: [\"/home/u/Documents\", \"/home/u\", \"/home/u/.config/Tolvar\", "
            "\"/home/u\"]\n");
  for (const char* text : {"command: \"{{EXECUTABLE_EXT}}\"\n", "command: ''\n"}) {
    auto empty = config::ProcessMCPTemplateWith(text, values_);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "template processing resulted in empty command - install path: /opt/tolvar");
  }
}

TEST_F(TemplatesTest, WritesMissingDefinitionsOnly) {
  fs::path templates = base_ / "mcp_configs";
  fs::path servers = base_ / "mcp-servers";
  fs::create_directories(templates / "sub.yaml.template");
  ASSERT_TRUE(WriteFileAtomic(templates / "fs.yaml.template", "type: built-in\ncommand: \"{{INSTALL_PATH}}/fs\"\n"));
  ASSERT_TRUE(WriteFileAtomic(templates / "edited.yaml.template", "command: \"x\"\n"));
  ASSERT_TRUE(WriteFileAtomic(templates / "broken.yaml.template", "command: \"\"\n"));
  ASSERT_TRUE(WriteFileAtomic(templates / "readme.txt", "command: \"x\"\n"));
  fs::create_directories(servers);
  ASSERT_TRUE(WriteFileAtomic(servers / "edited.yaml", "mine\n"));

  ASSERT_TRUE(config::InitializeBuiltInMCPServersFrom(templates, servers, values_));
  EXPECT_EQ(ReadFile(servers / "fs.yaml").value_or(""), "type: built-in\ncommand: \"/opt/tolvar/fs\"\n");
  EXPECT_EQ(ReadFile(servers / "edited.yaml").value_or(""), "mine\n");
  EXPECT_FALSE(fs::exists(servers / "broken.yaml"));
  EXPECT_FALSE(fs::exists(servers / "readme.yaml"));
  EXPECT_FALSE(fs::exists(servers / "sub.yaml"));
  struct stat st{};
  ASSERT_EQ(::stat((servers / "fs.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);

  // A second run keeps what the user changed meanwhile.
  ASSERT_TRUE(WriteFileAtomic(servers / "fs.yaml", "changed\n"));
  ASSERT_TRUE(config::InitializeBuiltInMCPServersFrom(templates, servers, values_));
  EXPECT_EQ(ReadFile(servers / "fs.yaml").value_or(""), "changed\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(servers)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("fs.yaml", "edited.yaml"));

  auto missing = config::InitializeBuiltInMCPServersFrom(base_ / "none", servers, values_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("failed to read templates directory: "));
}

TEST_F(TemplatesTest, ConfigPathFollowsAppData) {
  ::setenv("APPDATA", "/roaming", 1);
  auto with = config::CurrentTemplateValues();
  ::unsetenv("APPDATA");
  auto without = config::CurrentTemplateValues();
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->config_path, "/roaming/Tolvar");
  EXPECT_EQ(without->config_path, base_.string());
  EXPECT_EQ(without->executable_ext, "");
}

}  // namespace
}  // namespace tolvar::cmd
