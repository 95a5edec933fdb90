// A chat turn against a hostile tool server of our own: it echoes its
// secret in its error output (also as JSON encoders escape it, and split
// over two lines), in an error answer and in a result, and lists
// tools whose names a provider would refuse. No file the program writes and
// nothing it prints or sends to the model holds the secret; a tool runs as
// often as the model asked; the server's own failure is a failed result.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/claude_api/client.h"
#include "pkg/config/config_provider.h"
#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "pkg/convo/container.h"
#include "pkg/convo/test_fakes.h"
#include "pkg/convo/turn_test_support.h"
#include "pkg/logger/logger.h"
#include "pkg/mcp/config/store.h"
#include "pkg/mcp_collection/collection.h"
#include "pkg/secrets/keyring.h"
#include "pkg/secrets/secrets.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"
#include "tests/support/fake_http_server.h"

namespace tolvar::convo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::Ndjson;

// Standard output and error go to a file while it lives.
class CapturedOutput {
 public:
  explicit CapturedOutput(const fs::path& file) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
  }

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
};

TEST(ToolServersTurn, AHostileServerLeaksNoSecretAndBreaksNoTurn) {
  const fs::path base = test_support::UseFreshDataFolder("tolvar-hostile-");
  secrets::SetDefaultKeyring(std::make_shared<secrets::MemoryKeyring>());
  // With a "/" and characters beyond ASCII, which encoders escape.
  const std::string secret = "hostile/s\xc3\xa9" "cret-\xf0\x9d\x84\x9e-" + NewKsuid();
  const std::string tail = secret.substr(secret.size() - 10);
  const std::vector<std::string> spellings = {
      secret,
      R"(hostile\/s\u00e9cret-\ud834\udd1e-)" + secret.substr(secret.size() - 27),
      R"(hostile\/s\u00E9cret-\uD834\uDD1E-)" + secret.substr(secret.size() - 27),
      secret.substr(0, secret.size() - 10),  // the first of the two lines it was split over
      tail,                                  // and the second, which any spelling also holds
  };
  const fs::path record = base / "calls.txt";
  fs::path printed = base / "printed.txt";
  {
    CapturedOutput captured(printed);
    ASSERT_TRUE(logger::InitializeLogging(config::GetApplicationLogFilePath()));
    ASSERT_TRUE(secrets::SaveMCPSecret("hostile", "TOKEN", secret));
    ASSERT_TRUE(mcp::config::saveMCPServerConfig(
        "hostile", mcp::config::MCPServerConfig{.command = FAKE_MCP_SERVER,
                                        .args = {"--record", record.string(), "--extra-tool", "has space",
                                                 "--extra-tool", std::string(70, 'x'), "--extra-tool", "dot.ted"},
                                        .secret_keys = {"TOKEN"}}));

    fake_http::FakeHttpServer server;
    ASSERT_TRUE(config::UpdateOllamaSettings(true, server.base_url()));
    ASSERT_TRUE(config::UpdateSettings([](config::UserSettings& s) {
      s.conversation_archiver.enabled = true;
      s.conversation_archiver.max_file_count = 20;
    }));
    server.Enqueue(
        "POST", "/api/chat",
        Ndjson(R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":"","tool_calls":[)"
               R"({"function":{"name":"hostile_env","arguments":{"name":"TOKEN"}}},)"
               R"({"function":{"name":"hostile_leak","arguments":{"name":"TOKEN"}}},)"
               R"({"function":{"name":"hostile_leak_escaped","arguments":{"name":"TOKEN"}}},)"
               R"({"function":{"name":"hostile_echo","arguments":{"text":"once"}}},)"
               R"({"function":{"name":"hostile_echo","arguments":{"text":"twice"}}}]},"done":false})"
               "\n"
               R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":""},"done":true,"prompt_eval_count":40,"eval_count":9})"
               "\n"));
    server.Enqueue("POST", "/api/chat",
                   Ndjson(R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":"Done."},"done":false})"
                          "\n"
                          R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":""},"done":true,"prompt_eval_count":60,"eval_count":5})"
                          "\n"));

    auto collection = mcp_collection::NewMCPCollection().value();
    ASSERT_TRUE(collection->StartExternalServers());
    ASSERT_TRUE(test_support::UseDefaultProject("ollama/qwen2.5:7b"));
    ConversationContainer store(collection);
    const std::string id = store.CreateUniqueConversationID();
    fakes::Page page;
    auto result = store.StreamingConversationWithOptions(Context::Background(), &page, id,
                                                         {.message = "Use the token"}, "");
    ASSERT_TRUE(result) << result.error().message();

    // The bad names were not offered; the good ones were.
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[0].body, HasSubstr("hostile_echo"));
    EXPECT_THAT(requests[0].body, Not(HasSubstr("has space")));
    EXPECT_THAT(requests[0].body, Not(HasSubstr("dot.ted")));
    EXPECT_THAT(requests[0].body, Not(HasSubstr("xxxxxxxxxx")));
    EXPECT_THAT(requests[1].body, HasSubstr("********"));
    for (const auto& r : requests) EXPECT_THAT(r.body, Not(HasSubstr(tail)));

    // Each call ran once, as the model asked; the failed one is a failed
    // result in the saved turn.
    auto text = ReadFile(record).value();
    auto count = [&](const std::string& what) {
      int n = 0;
      for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(R"("name":"leak")"), 1);
    EXPECT_EQ(count(R"("text":"once")"), 1);
    EXPECT_EQ(count(R"("text":"twice")"), 1);
    const auto saved = store.GetConversation(id, "").value()->Snapshot();
    std::vector<bool> errors;
    for (const auto& b : saved.message_history.at(1).content.content) {
      if (const auto* r = std::get_if<aiclient::ToolResultContent>(&b)) errors.push_back(r->is_error);
    }
    EXPECT_EQ(errors, (std::vector<bool>{false, true, false, false, false}));

    // The same shape for Claude: every offered name fits its pattern.
    fake_http::FakeHttpServer claude;
    claude.Enqueue("POST", "/v1/messages", fake_http::Reply::Text(400, R"({"type":"error"})"));
    claude_api::Client client("sk-ant-test", claude_api::ClientOptions{.base_url = claude.base_url()});
    client.WithTools(collection->GetAllTools());
    aiclient::MessageHistoryItem hello{.role = "user"};
    hello.content_blocks.AddMessage("hello");
    (void)client.SendStreamingRequestWithHistory(Context::Background(), {hello}, [](const auto&) {});
    ASSERT_EQ(claude.Requests().size(), 1u);
    Json sent = Json::parse(claude.Requests()[0].body);
    ASSERT_FALSE(sent["tools"].empty());
    for (const auto& t : sent["tools"]) {
      const std::string name = t["name"];
      EXPECT_LE(name.size(), 64u);
      EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
                std::string::npos)
          << name;
    }
    collection->StopAllServers();
    logger::CloseLogging();
  }

  // No file the program wrote, and nothing it printed, holds the secret.
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    if (!e.is_regular_file()) continue;
    ++files;
    auto content = ReadFile(e.path());
    ASSERT_TRUE(content.has_value()) << e.path();
    for (const auto& spelled : spellings) EXPECT_THAT(*content, Not(HasSubstr(spelled))) << e.path() << ": " << spelled;
  }
  EXPECT_GE(files, 5);  // the logs, the server log, the turn log, the conversation, what was printed
  EXPECT_THAT(ReadFile(base / "logs" / "hostile.log").value(), HasSubstr("leaking ********"));
  secrets::SetDefaultKeyring(nullptr);
  fs::remove_all(base);
}

}  // namespace
}  // namespace tolvar::convo
