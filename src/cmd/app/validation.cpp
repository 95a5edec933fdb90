/*
 * Sends one short prompt to each configured model in turn and prints a report of which ones
 * answer. runModelValidation loops over the models, testModel makes up to two attempts through the
 * replaceable run_turn, and a ValidationStreamer gathers what each turn streams back. Error texts
 * are sorted into types by categorizeError; the type decides whether an attempt is repeated and
 * which hint the summary prints.
 */
#include "cmd/app/validation.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <string_view>
#include <thread>

#include "pkg/aimaker/aimaker.h"
#include "pkg/config/config_provider.h"
#include "pkg/config/settings_cache.h"
#include "pkg/project/container.h"
#include "pkg/convo/conversation.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/ksuid.h"

namespace tolvar::cmd {

namespace {

constexpr const char* kPrompt = "Say hello in 5 words or less";
constexpr int kMaxAttempts = 2;

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm, where localtime would share one static buffer between
  // threads. The formatted text takes 19 characters plus the terminator, well inside the 32.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool Has(const std::string& s, const char* piece) { return s.find(piece) != std::string::npos; }

// A status code as a number of its own: a port such as 42917 or "1429 ms" is no 429.
bool HasNumber(const std::string& s, std::string_view number) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // In "1429 ms, status 429" the first hit is refused for the digit before it, and the search goes
  // on one character later to find the second, which stands alone.
  for (size_t at = s.find(number); at != std::string::npos; at = s.find(number, at + 1)) {
    const size_t end = at + number.size();
    if ((at == 0 || !digit(s[at - 1])) && (end == s.size() || !digit(s[end]))) return true;
  }
  return false;
}

void Print(std::FILE* out, const std::string& text) { std::fputs(text.c_str(), out); }

}  // namespace

// Gathers a turn's events for testModel. The duration counts from the "start" event, so that one
// has to come first. Event types not listed here are ignored.
void ValidationStreamer::Emit(const aiwrapper::StreamingCallbackData& r) {
  auto since = [this] { return std::chrono::steady_clock::now() - startTime; };
  if (r.type == "chunk") {
    chunks.push_back(r.content);
  } else if (r.type == "start") {
    startTime = std::chrono::steady_clock::now();
  } else if (r.type == "complete") {
    complete = true;
    duration = since();
  } else if (r.type == "error") {
    hasError = true;
    errorMsg = r.content;
    duration = since();
  } else if (r.type == "tool_call") {
    ++toolCalls;
  } else if (r.type == "tool_result") {
    ++toolResults;
  }
}

// Sorts by the first test that matches, so the order matters: "Unauthorized: connection closed"
// gives API_KEY_MISSING and isn't retried, though it also mentions a connection.
std::string categorizeError(const std::string& text) {
  std::string s = text;
  // The pieces searched for below must be lower case. The unsigned char parameter matters because
  // tolower is undefined for negative values, which bytes beyond ASCII can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (Has(s, "api key") || Has(s, "unauthorized") || Has(s, "authentication")) return "API_KEY_MISSING";
  if (Has(s, "max_tokens") || Has(s, "token limit") || Has(s, "exceeds")) return "TOKEN_LIMIT_EXCEEDED";
  if (Has(s, "rate limit") || Has(s, "too many requests") || HasNumber(s, "429")) return "RATE_LIMITED";
  // Both parts are needed: "Model x not found" matches, while "file not found" falls through to
  // UNKNOWN_ERROR.
  if (Has(s, "model") && (Has(s, "not found") || Has(s, "unavailable") || Has(s, "does not exist"))) {
    return "MODEL_UNAVAILABLE";
  }
  if (Has(s, "does not support 'system'") || (Has(s, "system") && Has(s, "unsupported"))) {
    return "SYSTEM_MESSAGES_UNSUPPORTED";
  }
  if (Has(s, "network") || Has(s, "connection") || Has(s, "timeout")) return "NETWORK_ERROR";
  if (Has(s, "ollama") && (Has(s, "not running") || Has(s, "connection refused"))) return "OLLAMA_NOT_RUNNING";
  if (Has(s, "context deadline exceeded") || Has(s, "timed out") || Has(s, "timeout")) return "TIMEOUT";
  if (Has(s, "cache_control") || Has(s, "cache control")) return "CACHE_CONTROL_UNSUPPORTED";
  return "UNKNOWN_ERROR";
}

ValidationDeps DefaultValidationDeps() {
  ValidationDeps d;
  d.run_turn = [](const Context& ctx, ValidationStreamer& streamer, const std::string& message,
                  const std::string& model_id) -> Status {
    // The turn reads the project "default"; a first run has none yet.
    if (auto projects = project::NewProjectContainer(config::GetConfigProvider(), [] { return std::vector<std::string>{}; })) {
      // A failure here is only logged; the turn is still tried and reports its own error.
      if (auto st = (*projects)->EnsureDefaultProject(); !st) TLOG("Warning: failed to ensure default project: {}", st.error());
    }
    // A fresh, never saved conversation of the project "default", no tools.
    auto conv = std::make_shared<convo::Conversation>(NewKsuid(), "default", nullptr, false);
    convo::ConversationRequest req{.message = message, .file_paths = {}, .model_name = model_id};
    auto r = conv->SendStreamingRequestWithOptions2(ctx, req, streamer);
    if (!r) return std::unexpected(r.error());
    return Ok();
  };
  // The wait is a dependency like the turn itself, so a caller can run the retry path without
  // sleeping.
  d.pause = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  return d;
}

// Returns at the first success; otherwise the result carries the error of the last attempt made.
ValidationResult testModel(const aimaker::ModelInfo& model, const ValidationDeps& deps) {
  ValidationResult res;
  res.ModelID = model.id;
  res.DisplayName = model.display_name;
  res.Provider = model.provider;
  // The limit holds for each attempt, not for the model as a whole: one that runs into 30 seconds
  // twice takes about 30 + 10 + 30 = 70 seconds.
  auto limit = model.provider == "ollama" ? std::chrono::seconds(60) : std::chrono::seconds(30);
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1) {
      Print(deps.out, "  Retrying in 10s... ");
      // The text has no line end yet, so without the flush it could stay in the buffer throughout
      // the pause.
      std::fflush(deps.out);
      deps.pause(std::chrono::seconds(10));
      Print(deps.out, fmt::format("attempt {}/{}\n", attempt, kMaxAttempts));
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    // Made anew for each attempt, so chunks or an error from the first can't mix with the second.
    ValidationStreamer streamer;
    auto began = std::chrono::steady_clock::now();
    Status st = deps.run_turn(ctx, streamer, kPrompt, model.id);
    // Overwritten on each attempt, so the report shows the last one's time without the pause.
    res.Duration = std::chrono::steady_clock::now() - began;
    cancel();
    bool retry;
    // A returned failure counts first, then a streamed error, and only then completion, so a turn
    // that streamed an error and still completed counts as failed.
    if (!st) {
      res.ErrorMsg = st.error().message();
      res.ErrorType = categorizeError(res.ErrorMsg);
      retry = res.ErrorType == "TIMEOUT" || res.ErrorType == "NETWORK_ERROR";
    } else if (streamer.hasError) {
      res.ErrorMsg = streamer.errorMsg;
      res.ErrorType = categorizeError(res.ErrorMsg);
      retry = res.ErrorType == "TIMEOUT" || res.ErrorType == "NETWORK_ERROR";
    } else if (streamer.complete) {
      // The error fields may still hold the first attempt's failure, so they mean something only
      // when Success is false.
      res.Success = true;
      for (const auto& c : streamer.chunks) res.ResponseText += c;
      res.ToolCalls = streamer.toolCalls;
      res.ToolResults = streamer.toolResults;
      return res;
    } else {
      // The turn returned without failure, yet neither an error nor a completion was streamed; it
      // is treated as a time-out and tried again.
      res.ErrorMsg = "request timed out or incomplete";
      res.ErrorType = "TIMEOUT";
      retry = true;
    }
    if (!retry) break;
  }
  res.Success = false;
  return res;
}

void printValidationSummary(const std::vector<ValidationResult>& results, std::FILE* out) {
  int passed = 0;
  std::map<std::string, std::pair<int, int>> by_provider;  // passed, tested
  for (const auto& r : results) {
    passed += r.Success;
    // The entry is created as 0/0 on first sight and its tested count raised at once, so the
    // percentage below never divides by zero. Two passed of three prints as 2/3 and 67%.
    auto& p = by_provider[r.Provider];
    p.first += r.Success;
    ++p.second;
  }
  int failed = static_cast<int>(results.size()) - passed;
  Print(out, fmt::format("\n=== Summary ===\nTotal models tested: {}\nPassed: {}\nFailed: {}\n\nBy Provider:\n",
                         results.size(), passed, failed));
  for (const auto& [provider, p] : by_provider) {
    Print(out, fmt::format("- {}: {}/{} passed ({:.0f}%)\n", provider, p.first, p.second, 100.0 * p.first / p.second));
  }
  if (failed > 0) {
    Print(out, "\nFailed Models:\n");
    int n = 0;
    for (const auto& r : results) {
      if (r.Success) continue;
      Print(out, fmt::format("{}. {} ({})\n   - Error: {}\n", ++n, r.ModelID, r.ErrorType, r.ErrorMsg));
      // Built once, on the first failed model. Types with neither an entry nor a branch below,
      // such as UNKNOWN_ERROR, print no Fix line.
      static const std::map<std::string, std::string> hints = {
          {"RATE_LIMITED", "Wait and retry, or check rate limit settings"},
          {"NETWORK_ERROR", "Check network connectivity and service availability"},
          {"MODEL_UNAVAILABLE",
           "Check if model is still available or needs to be pulled ('ollama pull <model>' for Ollama)"},
          {"OLLAMA_NOT_RUNNING", "Start Ollama server ('ollama serve') or check if model is installed ('ollama list')"},
          {"TOKEN_LIMIT_EXCEEDED", "Update model configuration to use lower max_tokens"},
          {"CACHE_CONTROL_UNSUPPORTED", "Model doesn't support cache control - configuration updated"},
      };
      if (r.ErrorType == "TIMEOUT") {
        Print(out, fmt::format("   - Fix: Check network connection or increase timeout (tried {} retries)\n", kMaxAttempts));
      } else if (r.ErrorType == "API_KEY_MISSING") {
        // Kept out of the table because the text needs the provider's name.
        Print(out, fmt::format("   - Fix: Set the API key for {} provider\n", r.Provider));
      } else if (auto it = hints.find(r.ErrorType); it != hints.end()) {
        Print(out, "   - Fix: " + it->second + "\n");
      }
      Print(out, "\n");
    }
  }
  Print(out, "Completed: " + Now() + "\n");
}

void runModelValidation(const ValidationDeps& deps) {
  std::FILE* out = deps.out;
  // A failure is logged and the run goes on with whatever models GetModels returns.
  if (auto st = config::InitRuntimeConfig(); !st) TLOG("Warning: failed to initialize runtime config: {}", st.error());
  Print(out, fmt::format("=== Model Validation Report ===\nStarted: {}\nTest prompt: \"{}\"\n\nTesting models...\n\n",
                         Now(), kPrompt));
  auto models = aimaker::GetModels();
  if (models.empty()) {
    Print(out, "No models found!\n");
    // Ends the report without a summary or a completion line.
    return;
  }
  std::vector<ValidationResult> results;
  for (const auto& m : models) {
    auto r = testModel(m, deps);
    std::string name = m.display_name.empty() ? m.id : m.display_name;
    // A name of 40 bytes is cut to 32 plus three dots, 35 in all, while one of exactly 35 stays
    // whole. The closing dot is added afterwards, so "abc" becomes "abc." and is padded with 31
    // spaces.
    if (name.size() > 35) name = name.substr(0, 32) + "...";
    name += ".";
    Print(out, fmt::format("{} {:<35} {} ({:.1f}s)\n", r.Success ? "\u2713" : "\u2717", name, r.Success ? "OK" : "FAILED",
                           r.Duration.count()));
    if (!r.Success && !r.ErrorMsg.empty()) Print(out, "  Error: " + r.ErrorMsg + "\n");
    // Moves the result away, so it must stay the last use of r in the loop.
    results.push_back(std::move(r));
  }
  printValidationSummary(results, out);
}

}  // namespace tolvar::cmd
