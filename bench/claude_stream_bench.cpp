// Streaming an ~8 MB Claude answer from a local server: a bare libcurl handle
// that only counts lines (the reference) against our client end to end
// (HTTP reader, event parsing, records to a callback). Goal: ours <= 2x the
// reference. Also the time our code spends before the first byte is sent for
// a 60-message history (conversion, trimming, body, estimate, limiter).
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/claude_api/client.h"
#include "pkg/rate_limiter/rate_limiter.h"
#include "tests/support/fake_http_server.h"

namespace {

using namespace tolvar;

std::string Event(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// About 8 MB of text deltas of usual size, some with multi-byte text.
std::string StreamBody() {
  std::string body = Event("message_start",
                           R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant",)"
                           R"("model":"claude-sonnet-4-20250514","content":[],"stop_reason":null,"stop_sequence":null,)"
                           R"("usage":{"input_tokens":1200,"output_tokens":1}}})");
  body += Event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  const char* pieces[] = {" the quick brown fox", " jumps over", " the lazy dog,\\n", " Grüße aus Zürich —", " \\\"quoted\\\" text"};
  for (int i = 0; body.size() < (8u << 20); ++i) {
    body += Event("content_block_delta",
                  fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})",
                              pieces[i % 5]));
    if (i % 500 == 0) body += Event("ping", R"({"type": "ping"})");
  }
  body += Event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  body += Event("message_delta",
                R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":60000}})");
  body += Event("message_stop", R"({"type":"message_stop"})");
  return body;
}

struct Fixture {
  Fixture() : body(StreamBody()) {
    server.SetHandler("POST", "/v1/messages", [this](const fake_http::RecordedRequest&) { return fake_http::Reply::Sse(body); });
  }
  std::string body;
  fake_http::FakeHttpServer server;
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

// A fresh limiter per run, so the runs do not fill each other's windows.
std::unique_ptr<rate_limiter::RateLimiter> BenchLimiter() {
  auto limiter = std::make_unique<rate_limiter::RateLimiter>();
  limiter->ConfigureSafetyFactors({.min_wait_time = 0});
  return limiter;
}

std::size_t CountLines(char* data, std::size_t size, std::size_t n, void* count) {
  const char* p = data;
  const char* end = data + size * n;
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
    ++*static_cast<std::size_t*>(count);
    ++p;
  }
  return size * n;
}

void BM_BareLibcurl(benchmark::State& state) {
  Fixture& f = Shared();
  CURL* easy = curl_easy_init();
  std::string url = f.server.base_url() + "/v1/messages";
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CountLines);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &lines);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("transfer failed");
    benchmark::DoNotOptimize(lines);
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
  state.counters["lines"] = static_cast<double>(lines);
}

std::vector<aiclient::MessageHistoryItem> History(int messages) {
  std::vector<aiclient::MessageHistoryItem> h;
  for (int i = 0; i < messages; ++i) {
    aiclient::ContentBlocks b;
    if (i % 2 == 0) {
      b.AddMessage(fmt::format("Question {}: could you look at the file and explain what the function does, "
                               "step by step, with an example?", i));
      h.push_back({"user", b});
    } else {
      b.AddMessage(std::string(1200, 'a'));
      b.AddToolUse(fmt::format("toolu_{}", i), "files_read", Json{{"path", "src/main.cpp"}});
      b.AddToolResult(fmt::format("toolu_{}", i), std::string(4000, 'r'), false);
      b.AddMessage("Here is what it does: " + std::string(800, 'b'));
      h.push_back({"assistant", b});
    }
  }
  return h;
}

void BM_OurClient(benchmark::State& state) {
  Fixture& f = Shared();
  auto history = History(2);
  std::size_t chunks = 0, bytes = 0;
  for (auto _ : state) {
    auto limiter = BenchLimiter();
    claude_api::ClientOptions options;
    options.base_url = f.server.base_url();
    options.limiter = limiter.get();
    claude_api::Client client("bench-key", options);
    client.WithModel("claude-sonnet-4-20250514").WithMaxTokens(64000);
    chunks = bytes = 0;
    auto resp = client.SendStreamingRequestWithHistory(Context::Background(), history,
                                                       [&](aiclient::StreamingCallbackData d) {
                                                         ++chunks;
                                                         bytes += d.content.size();
                                                       });
    if (!resp) state.SkipWithError(resp.error().what());
    benchmark::DoNotOptimize(resp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
  state.counters["records"] = static_cast<double>(chunks);
}

void BM_BeforeFirstByte60Messages(benchmark::State& state) {
  auto limiter = BenchLimiter();
  limiter->UpdateModelLimits({{"claude-sonnet-4-20250514", {100000000, 100000000}}});
  claude_api::ClientOptions options;
  options.limiter = limiter.get();
  claude_api::Client client("bench-key", options);
  client.WithModel("claude-sonnet-4-20250514").WithMaxTokens(64000);
  client.AddSystemMessage(std::string(20000, 'c'));
  client.AddSystemMessage("Use the tools when they help.");
  std::vector<mcp_collection::LLMToolDefinition> tools;
  for (int i = 0; i < 20; ++i) {
    tools.push_back({fmt::format("srv_tool{}", i), "A tool", Json{{"type", "object"}, {"properties", Json::object()}}});
  }
  client.WithTools(tools);
  auto history = History(60);
  for (auto _ : state) {
    auto messages = claude_api::MessageHistoryToClaudeMessages(history);
    std::string body = client.PrepareRequest(messages, true);
    int estimate = claude_api::EstimateMessageTokens(messages);
    auto st = limiter->PreemptRateLimitsWithDepth("claude-sonnet-4-20250514",
                                                  limiter->AddSafetyBufferToTokens(estimate), 0);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(body);
  }
}

BENCHMARK(BM_BareLibcurl)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OurClient)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BeforeFirstByte60Messages)->Unit(benchmark::kMicrosecond);

// Keeps the mean time per run of each benchmark for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  double bare = recorder.seconds["BM_BareLibcurl/min_time:2.000"];
  double ours = recorder.seconds["BM_OurClient/min_time:2.000"];
  double first = recorder.seconds["BM_BeforeFirstByte60Messages"];
  if (bare > 0 && ours > 0) {
    std::printf("\n8 MB Claude stream: bare libcurl %.2f ms, our client %.2f ms, ratio %.2fx (goal <= 2x)\n",
                bare * 1e3, ours * 1e3, ours / bare);
  }
  if (first > 0) std::printf("Before the first byte, 60-message history: %.1f us\n", first * 1e6);
  benchmark::Shutdown();
  return 0;
}
