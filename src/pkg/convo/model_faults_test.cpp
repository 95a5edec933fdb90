// A model server that fails in the middle of an answer, through the real
// clients against a fake server on 127.0.0.1: every fault ends the turn with
// a clear error, and the question with what streamed before it is saved,
// the answer ending in the failure.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/claude_api/client.h"
#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "pkg/convo/container.h"
#include "pkg/convo/test_fakes.h"
#include "pkg/convo/turn_test_support.h"
#include "pkg/ollama_api/client.h"
#include "pkg/openai_api/client.h"
#include "pkg/utils/ksuid.h"
#include "platform/http/client.h"
#include "tests/support/fake_http_server.h"

namespace tolvar::convo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Short for the cases that wait for it, long for the rest, which must never
// meet it however slow the machine.
constexpr auto kShortIdle = 1s;
constexpr auto kLongIdle = 120s;

// Clients of the provider under test, pointed at the fake server, with the
// given idle limit; titles fail (the dated fallback is used).
class FaultMaker : public aimaker::AIMaker {
 public:
  FaultMaker(std::string provider, std::string base_url, std::chrono::milliseconds idle)
      : provider_(std::move(provider)), url_(std::move(base_url)), idle_(idle) {}
  Result<aimaker::ClientPtr> CreateAIClient(std::string_view, aimaker::LoggerPtr) override {
    if (provider_ == "claude") {
      auto client = claude_api::NewClient(
          "sk-ant-test", claude_api::ClientOptions{.base_url = url_, .idle_timeout = idle_, .limiter = &limiter_});
      client->WithModel("claude-sonnet-4-20250514").WithMaxTokens(1024);
      return aimaker::ClientPtr(std::move(client));
    }
    if (provider_ == "openai") {
      return aimaker::ClientPtr(std::make_unique<openai_api::Client>(
          "sk-test", "gpt-4o", openai_api::ClientOptions{.base_url = url_, .timeout = idle_}));
    }
    return aimaker::ClientPtr(std::make_unique<ollama_api::Client>(
        ollama_api::ClientOptions{.base_url = url_, .model = "tiny", .timeout = idle_}));
  }
  Result<aimaker::ClientPtr> CreateLightAIClient(aimaker::LoggerPtr) override { return Fail("Claude is not enabled"); }
  std::vector<aimaker::ModelInfo> GetModels() override { return {}; }

 private:
  std::string provider_;
  std::string url_;
  std::chrono::milliseconds idle_;
  rate_limiter::RateLimiter limiter_;
};

fake_http::Reply Stream(std::string content_type, std::vector<std::string> segments, fake_http::Reply::End end) {
  fake_http::Reply r = fake_http::Reply::Text(200, "", std::move(content_type));
  r.body.clear();
  for (auto& s : segments) r.body.push_back({std::move(s)});
  r.chunked = true;
  r.end = end;
  return r;
}

const std::string kPartialNdjson = R"({"model":"tiny","message":{"role":"assistant","content":"partial "},"done":false})"
                                   "\n";
const std::string kPartialSse = "data: {\"model\":\"gpt-4o\",\"choices\":[{\"delta\":{\"content\":\"partial \"}}]}\n\n";
const std::string kPartialClaude =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":"
    "\"claude-sonnet-4-20250514\",\"usage\":{\"input_tokens\":9,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
    "{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
    "{\"type\":\"text_delta\",\"text\":\"partial \"}}\n\n";

// A data folder of its own for each test.
class ModelFaults : public ::testing::Test {
 protected:
  void SetUp() override { base_ = test_support::UseFreshDataFolder("tolvar-model-faults-"); }
  void TearDown() override { fs::remove_all(base_); }

  static TurnServices Services(std::string provider, std::string url, std::chrono::milliseconds idle) {
    return TurnServices{std::make_shared<FaultMaker>(std::move(provider), std::move(url), idle),
                        [](const std::string&) -> Result<TurnProject> { return TurnProject{}; }};
  }

  fs::path base_;
};

TEST_F(ModelFaults, EachEndsInAClearErrorWithThePartialAnswerSaved) {
  using End = fake_http::Reply::End;
  struct Case {
    const char* name;
    std::string provider;
    std::string path;
    fake_http::Reply reply;
    bool hold_headers = false;
    std::string error;  // the start of the turn's error
    bool partial = true;
  };
  const std::string ndjson = "application/x-ndjson";
  std::vector<Case> cases;
  cases.push_back({"reset", "ollama", "/api/chat", Stream(ndjson, {kPartialNdjson}, End::kAbort), false,
                   "error reading stream: "});
  cases.push_back({"HTTP 500", "ollama", "/api/chat", fake_http::Reply::Text(500, R"({"error":"model crashed"})"),
                   false, "ollama error: model crashed", false});
  cases.push_back({"error line", "ollama", "/api/chat",
                   Stream(ndjson, {kPartialNdjson, "{\"error\":\"out of memory\"}\n"}, End::kComplete), false,
                   "ollama error: out of memory"});
  cases.push_back({"over-long line", "ollama", "/api/chat",
                   Stream(ndjson, {kPartialNdjson, std::string(http::kMaxLineBytes + 16, 'x') + "\n"}, End::kComplete),
                   false, "error reading stream: "});
  cases.push_back({"nested line", "ollama", "/api/chat",
                   Stream(ndjson, {kPartialNdjson, std::string(200000, '[') + "\n"}, End::kComplete), false,
                   "error reading stream: JSON nested deeper than 512 levels"});
  cases.push_back({"silence", "ollama", "/api/chat", Stream(ndjson, {kPartialNdjson}, End::kStall), false,
                   "error reading stream: no response from Ollama for 1 s"});
  cases.push_back({"no headers", "ollama", "/api/chat", {}, true, "failed to make request: no response from Ollama for 1 s",
                   false});
  cases.push_back({"silence", "openai", "/v1/chat/completions", Stream("text/event-stream", {kPartialSse}, End::kStall),
                   false, "error reading stream: no response from OpenAI for 1 s"});
  // A stream that closes cleanly before its provider's end mark: the answer is cut.
  const std::string cut = "error reading stream: the answer was cut off: ";
  cases.push_back({"cut before done", "ollama", "/api/chat", Stream(ndjson, {kPartialNdjson}, End::kComplete), false,
                   cut + "Ollama closed the stream before its \"done\" line"});
  cases.push_back({"cut inside the done line", "ollama", "/api/chat",
                   Stream(ndjson, {kPartialNdjson, R"({"model":"tiny","message":{"role":"assistant","content":""},)"},
                          End::kComplete),
                   false, cut + "Ollama closed the stream before its \"done\" line"});
  cases.push_back({"cut before [DONE]", "openai", "/v1/chat/completions",
                   Stream("text/event-stream", {kPartialSse}, End::kComplete), false,
                   cut + "OpenAI closed the stream before [DONE]"});
  cases.push_back({"cut after the finish reason", "openai", "/v1/chat/completions",
                   Stream("text/event-stream",
                          {kPartialSse, "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"},
                          End::kComplete),
                   false, cut + "OpenAI closed the stream before [DONE]"});
  cases.push_back({"cut before message_stop", "claude", "/v1/messages",
                   Stream("text/event-stream", {kPartialClaude}, End::kComplete), false,
                   cut + "Claude closed the stream before message_stop"});
  cases.push_back({"cut after message_delta", "claude", "/v1/messages",
                   Stream("text/event-stream",
                          {kPartialClaude,
                           "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
                           "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
                           "\"end_turn\"},\"usage\":{\"output_tokens\":2}}\n\n"},
                          End::kComplete),
                   false, cut + "Claude closed the stream before message_stop"});

  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.name);
    // Declared first: the server's worker reads it until the server is gone.
    std::atomic<bool> release{false};
    fake_http::FakeHttpServer server;
    if (c.hold_headers) {
      server.SetHandler("POST", c.path, [&](const fake_http::RecordedRequest&) {
        while (!release) std::this_thread::sleep_for(10ms);
        return fake_http::Reply::Text(200, "");
      });
    } else {
      server.Enqueue("POST", c.path, c.reply);
    }
    ConversationContainer store(
        nullptr, Services(c.provider, server.base_url(),
                          c.error.find("no response") != std::string::npos ? kShortIdle : kLongIdle));
    const std::string id = NewKsuid();
    fakes::Page page;
    auto result = store.StreamingConversationWithOptions(Context::Background(), &page, id, {.message = "Hello?"}, "");
    release = true;
    server.ReleaseStalls();
    ASSERT_FALSE(result);
    const std::string error = result.error().message();
    EXPECT_THAT(error, StartsWith(c.error));
    auto types = page.Types();
    EXPECT_EQ(types.back(), "error");
    EXPECT_THAT(types, ::testing::Not(::testing::Contains("stopped")));

    // Read back by a fresh store, as after a restart.
    ConversationContainer fresh(nullptr);
    auto saved = fresh.GetExistingConversation(id, "");
    ASSERT_TRUE(saved) << saved.error().message();
    auto data = (*saved)->Snapshot();
    ASSERT_EQ(data.message_history.size(), 2u);
    EXPECT_THAT(data.message_history[0].content.ToJSON(), HasSubstr("Hello?"));
    const std::string marker = "[Response failed: " + error + "]";
    const std::string want = c.partial ? "partial \n\n" + marker : marker;
    const Json answer = Json::parse(data.message_history[1].content.ToJSON());
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0]["text"], want);
  }
}

// A stop while the model server has not yet sent its headers: the turn ends
// as stopped, and the question alone is saved, with no empty answer.
TEST_F(ModelFaults, AStopBeforeTheHeadersSavesTheQuestionAlone) {
  const std::pair<std::string, std::string> providers[] = {
      {"ollama", "/api/chat"}, {"openai", "/v1/chat/completions"}, {"claude", "/v1/messages"}};
  for (const auto& [provider, path] : providers) {
    SCOPED_TRACE(provider);
    std::atomic<bool> release{false};
    fake_http::FakeHttpServer server;
    server.SetHandler("POST", path, [&](const fake_http::RecordedRequest&) {
      while (!release) std::this_thread::sleep_for(10ms);
      return fake_http::Reply::Text(200, "");
    });
    ConversationContainer store(nullptr, Services(provider, server.base_url(), kLongIdle));
    const std::string id = NewKsuid();
    fakes::Page page;
    std::jthread stopper([&] {
      if (server.WaitForRequests(1)) {
        EXPECT_TRUE(store.StopConversationStream(id));
      }
    });
    auto result = store.StreamingConversationWithOptions(Context::Background(), &page, id, {.message = "Hello?"}, "");
    stopper.join();
    release = true;
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_THAT(page.Types(), ElementsAre("title_update", "stopped", "end"));

    ConversationContainer fresh(nullptr);
    auto saved = fresh.GetExistingConversation(id, "");
    ASSERT_TRUE(saved) << saved.error().message();
    auto data = (*saved)->Snapshot();
    ASSERT_EQ(data.message_history.size(), 1u);
    EXPECT_EQ(data.message_history[0].role, "user");
    EXPECT_EQ(data.message_history[0].content.ToJSON(), R"([{"type":"text","text":"Hello?"}])");
  }
}

}  // namespace
}  // namespace tolvar::convo
