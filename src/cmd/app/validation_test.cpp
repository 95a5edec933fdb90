#include "cmd/app/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace tolvar::cmd {
namespace {

using ::testing::HasSubstr;

TEST(ValidationTest, Categories) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"401 UNAUTHORIZED", "API_KEY_MISSING"},
      {"prompt exceeds the window", "TOKEN_LIMIT_EXCEEDED"},
      {"status 429", "RATE_LIMITED"},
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

std::string Validate(const std::vector<aimaker::ModelInfo>& models, ValidationDeps deps) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  deps.out = out;
  std::vector<ValidationResult> results;
  for (const auto& m : models) results.push_back(testModel(m, deps));
  printValidationSummary(results, out);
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
  EXPECT_EQ(attempts["silent"], 2);
  EXPECT_EQ(attempts["stream"], 1);
  EXPECT_EQ(pauses, 1);
  EXPECT_THAT(out, HasSubstr("  Retrying in 10s... attempt 2/2"));
  EXPECT_THAT(out, HasSubstr("Total models tested: 4\nPassed: 1\nFailed: 3\n"));
  EXPECT_THAT(out, HasSubstr("- ollama: 1/2 passed (50%)\n"));
  EXPECT_THAT(out, HasSubstr("1. key (API_KEY_MISSING)\n   - Error: OpenAI API error: Unauthorized\n"
                             "   - Fix: Set the API key for openai provider\n\n"));
  EXPECT_THAT(out, HasSubstr("2. silent (TIMEOUT)\n   - Error: request timed out or incomplete\n"
                             "   - Fix: Check network connection or increase timeout (tried 2 retries)\n"));
  EXPECT_THAT(out, HasSubstr("3. stream (UNKNOWN_ERROR)\n   - Error: 100% broken\n\n"));
}

}  // namespace
}  // namespace tolvar::cmd
