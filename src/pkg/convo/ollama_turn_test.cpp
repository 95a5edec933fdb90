// One chat turn end to end through the real client factory against a fake
// Ollama server, with a tool call, then read back by a fresh store.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "pkg/convo/container.h"
#include "pkg/convo/test_fakes.h"
#include "pkg/convo/turn_test_support.h"
#include "pkg/convo_archiver/convo_archiver.h"
#include "pkg/mru/mru.h"
#include "pkg/utils/ksuid.h"
#include "tests/support/fake_http_server.h"

namespace tolvar::convo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using test_support::Ndjson;

// The turn is driven by two queued replies: the first ends in a tool call, so the runner asks
// again and the second closes the answer. The rest checks the same turn from the caller, the page,
// the server, the disk and the archive.
TEST(OllamaTurn, ToolCallSavedAndReloaded) {
  const fs::path base = test_support::UseFreshDataFolder("tolvar-convo-ollama-");

  fake_http::FakeHttpServer server;
  ASSERT_TRUE(config::UpdateOllamaSettings(true, server.base_url()));
  ASSERT_TRUE(config::UpdateSettings([](config::UserSettings& s) {
    s.conversation_archiver.enabled = true;
    s.conversation_archiver.max_file_count = 20;
  }));
  // Three records make the first reply: text, the tool call, then the closing record with counts
  // of 40 in and 9 out. The text has no end of its own; the arriving tool call turns it into a
  // block.
  server.Enqueue("POST", "/api/chat",
                 Ndjson(R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":"Let me look."},"done":false})"
                        "\n"
                        R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"weather_lookup","arguments":{"city":"Oslo"}}}]},"done":false})"
                        "\n"
                        R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":""},"done":true,"prompt_eval_count":40,"eval_count":9})"
                        "\n"));
  server.Enqueue("POST", "/api/chat",
                 Ndjson(R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":"Snow in Oslo."},"done":false})"
                        "\n"
                        R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":""},"done":true,"prompt_eval_count":60,"eval_count":5})"
                        "\n"));

  auto tools = std::make_shared<fakes::FakeToolSource>();
  // A JSON string reaches the model as plain text, without the quotes a dump would add, which lets
  // the later check search for the bare words.
  tools->execute = [](const Context&, const Json&) -> Result<Json> { return Json("snow, -3 C"); };
  // The request below names no model, so the turn falls back to this project default.
  ASSERT_TRUE(test_support::UseDefaultProject("ollama/qwen2.5:7b"));
  ConversationContainer store(tools);
  const std::string id = store.CreateUniqueConversationID();
  fakes::Page page;

  auto result = store.StreamingConversationWithOptions(Context::Background(), &page, id,
                                                       {.message = "Weather in Oslo?"}, "");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->model, "qwen2.5:7b");
  // Counts add up over both requests: 40 + 60 in and 9 + 5 out.
  EXPECT_EQ(result->usage, (aiwrapper::Usage{100, 14}));
  // The tool runs while the first reply is still being read, so its two records come before that
  // reply's "complete". One "end" closes the whole turn, not each request.
  EXPECT_THAT(page.Types(), ::testing::ElementsAre("title_update", "start", "chunk", "tool_call", "tool_result",
                                                   "complete", "start", "chunk", "complete", "end"));

  // The second request carried the tool's result back to the model.
  auto requests = server.Requests();
  EXPECT_THAT(requests[0].body, HasSubstr("weather_lookup"));  // the tool was offered
  // Two also means that the title step sent nothing to this server; a third request would have
  // taken one of the queued replies.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].body, HasSubstr("snow, -3 C"));

  const auto sent = store.GetConversation(id, "").value()->Snapshot();
  // The tool round adds no messages: question and answer are the two, with the tool's blocks
  // inside the answer.
  ASSERT_EQ(sent.message_history.size(), 2u);
  EXPECT_EQ(sent.message_history[1].content.content.size(), 4u);  // text, tool use, tool result, text

  // A second container holds nothing from the first in memory, so equality here depends on what
  // was saved. It also shows that the empty project name above meant "default".
  ConversationContainer fresh(tools);
  EXPECT_EQ(fresh.GetConversation(id, "default").value()->Snapshot(), sent);
  auto mru = mru::LoadMRU("default").value();
  ASSERT_EQ(mru.size(), 1u);
  EXPECT_EQ(mru[0].id, id);
  // The log is looked up by the answer's exchange id, which the runner hands to the archiver at
  // the start of the turn.
  auto logged = convo_archiver::HasConversationLog(id, sent.message_history[1].exchange_id);
  ASSERT_TRUE(logged) << logged.error().message();
  EXPECT_TRUE(*logged);

  // A project that is not there fails the turn with the store's words.
  fakes::Page other;
  auto missing = store.StreamingConversationWithOptions(Context::Background(), &other, NewKsuid(), {.message = "x"},
                                                        "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("error loading project nosuch, "));
  EXPECT_EQ(other.Types().back(), "error");

  fs::remove_all(base);
}

}  // namespace
}  // namespace tolvar::convo
