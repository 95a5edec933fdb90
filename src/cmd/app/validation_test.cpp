/*
 * Checks the sorting of error texts, the retry and report logic, and a whole validation run over
 * HTTP. Scripted turns go through Validate, which sends each model through testModel and prints
 * the summary into a memory buffer. The last test replaces the process-wide config provider,
 * settings cache, keyring and AI maker before it runs the real dependencies against a fake Ollama
 * server. The pause is a lambda in both, so a retry costs no waiting time.
 */
#include "cmd/app/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "pkg/aimaker/aimaker.h"
#include "pkg/config/config_provider.h"
#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "pkg/secrets/keyring.h"
#include "pkg/utils/ksuid.h"
#include "tests/support/fake_http_server.h"

namespace tolvar::cmd {
namespace {

using ::testing::HasSubstr;

TEST(ValidationTest, Categories) {
  // Several texts could fit two categories, so the rows also pin which one wins. Port 42917
  // contains the digits 429 but must not count as a rate limit, and a refused connection stays a
  // network error even when the text names ollama.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"401 UNAUTHORIZED", "API_KEY_MISSING"},
      {"prompt exceeds the window", "TOKEN_LIMIT_EXCEEDED"},
      {"status 429", "RATE_LIMITED"},
      {"429: slow down", "RATE_LIMITED"},
      {"POST http://127.0.0.1:42917/api/chat: connection refused", "NETWORK_ERROR"},
      {"model llama9 not found", "MODEL_UNAVAILABLE"},
      {"system role unsupported", "SYSTEM_MESSAGES_UNSUPPORTED"},
      {"ollama: connection refused", "NETWORK_ERROR"},
      {"ollama is not running", "OLLAMA_NOT_RUNNING"},
      {"context deadline exceeded", "TIMEOUT"},
      {"cache_control rejected", "CACHE_CONTROL_UNSUPPORTED"},
      {"odd 50% failure", "UNKNOWN_ERROR"},
  };
  for (const auto& c : cases) EXPECT_EQ(categorizeError(c.text), c.want) << c.text;
}

// Takes deps by value, so setting the output stream leaves the caller's copy alone. The progress
// lines of testModel and the summary land in the same buffer, in the order they were printed.
std::string Validate(const std::vector<aimaker::ModelInfo>& models, ValidationDeps deps) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  deps.out = out;
  std::vector<ValidationResult> results;
  for (const auto& m : models) results.push_back(testModel(m, deps));
  printValidationSummary(results, out);
  // open_memstream brings buf and len up to date only on a flush or close, so the stream is closed
  // before they are read. The buffer then belongs to the caller and needs free.
  std::fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}

TEST(ValidationTest, RetriesTransientFailuresAndReportsEachByCategory) {
  std::map<std::string, int> attempts;
  int pauses = 0;
  ValidationDeps deps;
  deps.pause = [&](std::chrono::seconds s) {
    EXPECT_EQ(s, std::chrono::seconds(10));
    ++pauses;
  };
  // Each model id plays one outcome: "ok" streams a chunk and completes, "key" fails through the
  // returned status, and "stream" returns Ok but reports its error through the streamer.
  deps.run_turn = [&](const Context&, ValidationStreamer& s, const std::string& msg, const std::string& id) -> Status {
    EXPECT_EQ(msg, "Say hello in 5 words or less");
    ++attempts[id];
    aiwrapper::StreamingCallbackData r;
    if (id == "ok") {
      r.type = "chunk", r.content = "Hello!";
      s.Emit(r);
      r.type = "complete";
      s.Emit(r);
    } else if (id == "key") {
      return Fail("OpenAI API error: Unauthorized");
    } else if (id == "stream") {
      r.type = "error", r.content = "100% broken";
      s.Emit(r);
    }
    return Ok();  // "silent": neither complete nor error
  };
  std::string out = Validate({{.id = "ok", .provider = "ollama"},
                         {.id = "key", .provider = "openai"},
                         {.id = "silent", .provider = "ollama"},
                         {.id = "stream", .provider = "anthropic"}},
                        deps);
  EXPECT_EQ(attempts["ok"], 1);
  EXPECT_EQ(attempts["key"], 1);
  // A turn that ends without a complete or error record counts as a timeout, which is transient.
  // It alone is tried twice, which gives the single pause; the missing key and the unknown error
  // are not retried.
  EXPECT_EQ(attempts["silent"], 2);
  EXPECT_EQ(attempts["stream"], 1);
  EXPECT_EQ(pauses, 1);
  EXPECT_THAT(out, HasSubstr("  Retrying in 10s... attempt 2/2\n"));
  EXPECT_THAT(out, HasSubstr("Total models tested: 4\nPassed: 1\nFailed: 3\n"));
  // "ok" and "silent" share the provider ollama and only the first passes, hence 1/2 and 50%.
  EXPECT_THAT(out, HasSubstr("- ollama: 1/2 passed (50%)\n"));
  EXPECT_THAT(out, HasSubstr("1. key (API_KEY_MISSING)\n   - Error: OpenAI API error: Unauthorized\n"
                             "   - Fix: Set the API key for openai provider\n\n"));
  EXPECT_THAT(out, HasSubstr("2. silent (TIMEOUT)\n   - Error: request timed out or incomplete\n"
                             "   - Fix: Check network connection or increase timeout (tried 2 retries)\n"));
  // The percent sign must reach the report unchanged, so error text has to be printed as data and
  // not as a format string. The blank line right after it shows that this category gets no fix
  // line.
  EXPECT_THAT(out, HasSubstr("3. stream (UNKNOWN_ERROR)\n   - Error: 100% broken\n\n"));
}

TEST(ValidationTest, RunsAgainstAnOllamaServer) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("tolvar-vm-" + NewKsuid());
  fs::create_directories(base);
  config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(base.string(), config::FolderCandidates{}));
  // Settings cached by an earlier test would otherwise hide those of the new folder.
  config::testing::ResetSettingsCache();
  secrets::SetDefaultKeyring(std::make_shared<secrets::MemoryKeyring>());
  aimaker::testing::SetAIMaker(std::make_shared<aimaker::ProductionAIMaker>());
  fake_http::FakeHttpServer server;
  ASSERT_TRUE(config::UpdateOllamaSettings(true, server.base_url()));
  // The replies cover the two requests of the run: the model list, then the chat turn. The 404
  // text says "not found", which leads to MODEL_UNAVAILABLE.
  server.Enqueue("GET", "/api/tags", fake_http::Reply::Text(200, R"({"models":[{"name":"tiny","model":"tiny"}]})"));
  server.Enqueue("POST", "/api/chat", fake_http::Reply::Text(404, R"({"error":"model \"tiny\" not found"})"));

  char* buf = nullptr;
  size_t len = 0;
  ValidationDeps deps = DefaultValidationDeps();
  deps.pause = [](std::chrono::seconds) {};
  deps.out = open_memstream(&buf, &len);
  runModelValidation(deps);
  std::fclose(deps.out);
  std::string out(buf, len);
  free(buf);
  EXPECT_THAT(out, ::testing::StartsWith("=== Model Validation Report ===\nStarted: "));
  EXPECT_THAT(out, HasSubstr("FAILED"));
  EXPECT_THAT(out, HasSubstr("Total models tested: 1\nPassed: 0\nFailed: 1\n"));
  // The server lists the model as "tiny"; the report names it with its provider in front.
  EXPECT_THAT(out, HasSubstr("1. ollama/tiny (MODEL_UNAVAILABLE)"));

  // A stopped server refuses the connection: a network error, tried again
  // after the pause, and the line of each model starts on a line of its own.
  std::string stopped;
  {
    // Lives just long enough to yield an address. Once the block ends nothing listens there, so
    // the next connection is refused.
    fake_http::FakeHttpServer gone;
    stopped = gone.base_url();
  }
  ASSERT_TRUE(config::UpdateOllamaSettings(true, stopped));
  int pauses = 0;
  deps.pause = [&](std::chrono::seconds) { ++pauses; };
  buf = nullptr, len = 0;
  deps.out = open_memstream(&buf, &len);
  ValidationResult r = testModel({.id = "ollama/tiny", .display_name = "tiny", .provider = "ollama"}, deps);
  std::fclose(deps.out);
  out.assign(buf, len);
  free(buf);
  EXPECT_EQ(r.ErrorType, "NETWORK_ERROR") << r.ErrorMsg;
  EXPECT_THAT(r.ErrorMsg, HasSubstr("connection refused"));
  EXPECT_EQ(pauses, 1);
  // The comparison is exact: testModel itself prints nothing but the retry line, and the first
  // failed attempt leads to one more.
  EXPECT_EQ(out, "  Retrying in 10s... attempt 2/2\n");
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace tolvar::cmd
