#include "pkg/aimaker/aimaker.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/claude_api/catalogue.h"
#include "pkg/claude_api/client.h"
#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "pkg/ollama_api/client.h"
#include "pkg/ollama_api/model_cache.h"
#include "pkg/openai_api/client.h"
#include "pkg/secrets/keyring.h"
#include "pkg/secrets/secrets.h"
#include "tests/support/fake_http_server.h"

namespace tolvar::aimaker {
namespace {

namespace fs = std::filesystem;
using fake_http::FakeHttpServer;
using fake_http::Reply;

std::string Testdata(const std::string& name) {
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/support/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Switches {
  bool ollama = true;
  bool openai = true;
  bool claude = true;
};

// Settings in a temporary folder, keys in memory, a fake server for every
// provider and a clock the test moves.
class AIMakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "aimaker_test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(dir_.string(), config::FolderCandidates{}));
    config::testing::ResetSettingsCache();
    keyring_ = std::make_shared<secrets::MemoryKeyring>();
    secrets::SetDefaultKeyring(keyring_);
    Configure({});
    SetKeys("sk-ant-test", "sk-openai-test");
    maker_ = std::make_shared<ProductionAIMaker>(MakerOptions{.claude_base_url = server_.base_url(),
                                                              .openai_base_url = server_.base_url(),
                                                              .now = [this] { return now_; }});
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Configure(Switches s) {
    ASSERT_TRUE(config::UpdateOllamaSettings(s.ollama, server_.base_url()));
    ASSERT_TRUE(config::UpdateOpenAISettings(s.openai, ""));
    ASSERT_TRUE(config::UpdateClaudeSettings(s.claude, ""));
  }
  void SetKeys(std::optional<std::string> anthropic, std::optional<std::string> openai) {
    for (auto [account, key] : {std::pair{secrets::kAnthropicAccount, anthropic}, {secrets::kOpenAIAccount, openai}}) {
      if (key) ASSERT_TRUE(secrets::SaveSecret(account, *key));
      else (void)keyring_->Delete(secrets::kService, account);
    }
  }
  int TagRequests() const {
    int n = 0;
    for (const auto& r : server_.Requests()) n += r.path == "/api/tags";
    return n;
  }

  FakeHttpServer server_;
  fs::path dir_;
  std::shared_ptr<secrets::MemoryKeyring> keyring_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::shared_ptr<ProductionAIMaker> maker_;
};

// What the factory made: provider, model and, for Ollama, its address.
std::string Describe(aiclient::AIClient& client) {
  if (auto* c = dynamic_cast<claude_api::Client*>(&client)) {
    return fmt::format("claude {} max {}", c->model(), c->max_tokens());
  }
  if (auto* c = dynamic_cast<openai_api::Client*>(&client)) return "openai " + c->GetModel();
  if (auto* c = dynamic_cast<ollama_api::Client*>(&client)) return fmt::format("ollama '{}' at {}", c->model(), c->base_url());
  return "unknown";
}

TEST_F(AIMakerTest, RoutingRules) {
  struct Case {
    std::string id;
    Switches switches;
    std::optional<std::string> anthropic = "sk-ant";
    std::optional<std::string> openai = "sk-oa";
    std::string want;
  };
  const std::string ollama_at = " at " + server_.base_url();
  std::vector<Case> cases = {
      {"", {}, "sk-ant", "sk-oa", "claude claude-3-7-sonnet-20250219 max 64000"},
      {"claude-3-5-haiku-20241022", {}, "sk-ant", "sk-oa", "claude claude-3-5-haiku-20241022 max 8192"},
      {"ollama/llama3.2:latest", {}, std::nullopt, std::nullopt, "ollama 'llama3.2:latest'" + ollama_at},
      {"ollama/", {}, "sk-ant", "sk-oa", "ollama ''" + ollama_at},
      {"ollama/llama3.2", {.ollama = false}, "sk-ant", "sk-oa", "error: Ollama is not enabled"},
      {"gpt-4o", {}, "sk-ant", "sk-oa", "openai gpt-4o"},
      {"openai/gpt-4o", {}, "sk-ant", "sk-oa", "openai gpt-4o"},
      {"openai/gpt-9-preview", {}, "sk-ant", "sk-oa", "openai gpt-9-preview"},
      {"o3-mini", {.openai = false}, "sk-ant", "sk-oa", "error: OpenAI is not enabled"},
      {"gpt-4o", {}, "sk-ant", std::nullopt, "error: OpenAI API key not found"},
      {"gpt-4o", {}, "sk-ant", "", "error: OpenAI API key not found"},
      {"mystery-1", {}, "sk-ant", "sk-oa", "error: unknown model: mystery-1"},
      {"mystery-1", {.claude = false}, "sk-ant", "sk-oa", "error: Claude is not enabled"},
      {"", {}, "", "sk-oa", "error: Anthropic API key not found"},
      {"claude-3-7-sonnet-20250219", {}, std::nullopt, "sk-oa", "error: Anthropic API key not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.want);
    Configure(c.switches);
    SetKeys(c.anthropic, c.openai);
    auto client = maker_->CreateAIClient(c.id, nullptr);
    EXPECT_EQ(client ? Describe(**client) : "error: " + client.error().message(), c.want);
  }

  // A store that fails counts as no key, and its words stay out of the error.
  Configure({});
  keyring_->SetFailure(Error("secret service down"));
  auto failed = maker_->CreateAIClient("", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Anthropic API key not found");
  keyring_->SetFailure(std::nullopt);
}

TEST_F(AIMakerTest, LightClient) {
  auto light = maker_->CreateLightAIClient(nullptr);
  ASSERT_TRUE(light) << light.error().message();
  EXPECT_EQ(Describe(**light), "claude claude-3-5-haiku-20241022 max 8192");

  SetKeys("", "sk-oa");
  EXPECT_EQ(maker_->CreateLightAIClient(nullptr).error().message(), "Anthropic API key not found");
  Configure({.claude = false});
  EXPECT_EQ(maker_->CreateLightAIClient(nullptr).error().message(), "Claude is not enabled");
}

TEST_F(AIMakerTest, ModelListFollowsSwitchesAndKeys) {
  server_.Enqueue("GET", "/api/tags", Reply::Text(200, Testdata("ollama/tags.json")));
  const std::size_t claude_count = claude_api::GetAllClaudeModels().size();

  Configure({.ollama = false, .openai = false, .claude = false});
  EXPECT_TRUE(maker_->GetModels().empty());

  Configure({});
  auto all = maker_->GetModels();
  ASSERT_EQ(all.size(), claude_count + 2 + 9);
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string want = i < claude_count ? "anthropic" : i < claude_count + 2 ? "ollama" : "openai";
    EXPECT_EQ(all[i].provider, want) << i;
  }
  EXPECT_EQ(all[claude_count + 2].id, "openai/gpt-4o");
  EXPECT_EQ(all.back().id, "openai/o3-mini");
  EXPECT_EQ(all.back().type, "reasoning");

  // The page's form of one entry of each kind.
  EXPECT_EQ(DumpJson(ToJson(all[2])),
            R"({"type":"chat","id":"claude-3-7-sonnet-20250219","display_name":"Claude 3.7 Sonnet",)"
            R"("provider":"anthropic","created_at":"2025-02-24T00:00:00Z","max_output_tokens":64000,)"
            R"("max_context_size":200000,"pricing_input_tokens":3.0,"pricing_output_tokens":15.0,)"
            R"("input_tpm":40000,"output_tpm":8000})");
  EXPECT_EQ(DumpJson(ToJson(all[claude_count])),
            R"({"type":"chat","id":"ollama/llama3.2:latest","display_name":"Ollama Llama3.2 (latest) - 3.2B",)"
            R"("provider":"ollama","created_at":"2024-10-01T14:38:31.837534823-07:00","max_output_tokens":4096,)"
            R"("max_context_size":8192,"pricing_input_tokens":0.0,"pricing_output_tokens":0.0,"input_tpm":0,)"
            R"("output_tpm":0})");
  EXPECT_EQ(DumpJson(ToJson(all[claude_count + 3])),
            R"({"type":"multimodal","id":"openai/gpt-4o-mini","display_name":"GPT-4o Mini","provider":"openai",)"
            R"("created_at":"2024-07-18T00:00:00Z","max_output_tokens":16384,"max_context_size":128000,)"
            R"("pricing_input_tokens":0.15,"pricing_output_tokens":0.6,"input_tpm":150000000,)"
            R"("output_tpm":150000000})");

  // Without keys only Ollama is left.
  SetKeys(std::nullopt, "");
  auto keyless = maker_->GetModels();
  ASSERT_EQ(keyless.size(), 2u);
  EXPECT_EQ(keyless[0].provider, "ollama");
}

TEST_F(AIMakerTest, OllamaListIsKeptForTheCacheAge) {
  server_.Enqueue("GET", "/api/tags", Reply::Text(200, Testdata("ollama/tags.json")));
  auto first = maker_->GetOllamaModels();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(TagRequests(), 1);

  now_ += std::chrono::minutes(5);  // not more than the age yet
  EXPECT_EQ(maker_->GetOllamaModels(), first);
  EXPECT_EQ(TagRequests(), 1);

  now_ += std::chrono::seconds(1);
  server_.SetHandler("GET", "/api/tags", [](const auto&) { return Reply::Text(500, "down"); });
  EXPECT_EQ(maker_->GetOllamaModels(), first);  // the failed refresh leaves the older list
  EXPECT_EQ(TagRequests(), 2);

  auto refreshed = maker_->RefreshOllamaModels();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "failed to list models: status 500");

  Configure({.ollama = false});
  EXPECT_TRUE(maker_->GetOllamaModels().empty());
  EXPECT_EQ(TagRequests(), 3);
}

TEST_F(AIMakerTest, OllamaFallsBackToTheCacheFile) {
  server_.SetHandler("GET", "/api/tags", [](const auto&) { return Reply::Text(503, "starting"); });

  // No file: nothing, and the next call asks the server again.
  EXPECT_TRUE(maker_->GetOllamaModels().empty());
  EXPECT_TRUE(maker_->GetOllamaModels().empty());
  EXPECT_EQ(TagRequests(), 2);

  ollama_api::OllamaModelInfo entry{.id = "ollama/phi3:mini",
                                    .display_name = "Ollama Phi3 (mini)",
                                    .provider = "ollama",
                                    .type = "chat",
                                    .created_at = ParseRFC3339("2024-04-23T10:00:00.25+02:00").value()};
  ASSERT_TRUE(ollama_api::SaveModelsToCache(dir_, {entry}));
  auto from_file = maker_->GetOllamaModels();
  ASSERT_EQ(from_file.size(), 1u);
  EXPECT_EQ(from_file[0], (ModelInfo{.type = "chat",
                                     .id = "ollama/phi3:mini",
                                     .display_name = "Ollama Phi3 (mini)",
                                     .provider = "ollama",
                                     .created_at = entry.created_at,
                                     .max_output_tokens = 4096,
                                     .max_context_size = 8192}));
  EXPECT_EQ(TagRequests(), 3);
  // Kept in memory from the file, as if the server had answered.
  EXPECT_EQ(maker_->GetOllamaModels(), from_file);
  EXPECT_EQ(TagRequests(), 3);
}

TEST_F(AIMakerTest, EveryProviderAnswersThroughTheOneInterface) {
  server_.Enqueue("POST", "/v1/messages", Reply::Sse(Testdata("anthropic/tool_use.sse")));
  server_.Enqueue("POST", "/v1/chat/completions", Reply::Sse(Testdata("openai/parallel_tools.sse")));
  Reply ndjson = Reply::Text(200, Testdata("ollama/tool_calls.ndjson"), "application/x-ndjson");
  server_.Enqueue("POST", "/api/chat", ndjson);

  struct CountingLogger : aiclient::MessageLogger {
    Status LogRequest(const std::string&, const std::string&, const std::string&) override {
      ++requests;
      return Ok();
    }
    Status LogResponse(const std::string&, const aiclient::MessageResponse&, const std::string&) override {
      return Ok();
    }
    int requests = 0;
  };
  auto logger = std::make_shared<CountingLogger>();
  int want_requests = 0;
  for (std::string id : {"claude-sonnet-4-20250514", "openai/gpt-4o-mini", "ollama/qwen2.5:7b"}) {
    SCOPED_TRACE(id);
    auto client = maker_->CreateAIClient(id, logger);
    ASSERT_TRUE(client) << client.error().message();
    (*client)->AddSystemMessage("You are terse.");
    (*client)->WithTools({{.name = "weather_get_forecast", .description = "Forecast",
                           .input_schema = Json{{"type", "object"}}}});
    aiclient::ContentBlocks blocks;
    blocks.AddMessage("Weather?");
    std::vector<std::string> types;
    std::size_t calls = 0;
    auto r = (*client)->SendStreamingRequestWithHistory(
        Context::Background(), {{.role = "user", .content_blocks = blocks}}, [&](aiclient::StreamingCallbackData d) {
          if (types.empty() || types.back() != d.type) types.push_back(d.type);
          calls += d.tool_calls.size();
        });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(types.front(), "start");
    EXPECT_EQ(types.back(), "complete");
    EXPECT_GT(calls, 0u);
    EXPECT_GT(r->usage.input_tokens, 0);
    EXPECT_GT(r->usage.output_tokens, 0);
    EXPECT_EQ(logger->requests, ++want_requests);  // the logger reached the client
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer sk-openai-test");
}

TEST_F(AIMakerTest, ProcessWideFactoryCanBeReplacedInTests) {
  testing::SetAIMaker(maker_);
  EXPECT_EQ(&GetAIMaker(), maker_.get());
  server_.Enqueue("GET", "/api/tags", Reply::Text(200, Testdata("ollama/tags.json")));
  EXPECT_EQ(GetOllamaModels().size(), 2u);
  auto client = CreateAIClient("ollama/mistral", nullptr);
  ASSERT_TRUE(client);
  EXPECT_EQ(Describe(**client), "ollama 'mistral' at " + server_.base_url());
}

}  // namespace
}  // namespace tolvar::aimaker
