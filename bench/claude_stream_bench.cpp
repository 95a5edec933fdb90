// Streaming an ~8 MB Claude answer from a local server: a bare libcurl handle
// that only counts lines (the reference) against our client end to end
// (HTTP reader, event parsing, records to a callback that keeps the text),
// bare and with the logger a chat turn attaches. Goals: <= 1.5x the
// reference bare, <= 2x with the logger; archiving the raw text is measured
// on its own. The server runs on other CPUs than the client, as a remote
// service would. Also the time our code spends before the first byte is
// sent for a 60-message history (conversion, trimming, body, estimate,
// limiter), and the reader's own work on the answer served from memory.
#include <curl/curl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/paired.h"
#include "pkg/claude_api/client.h"
#include "pkg/claude_api/stream_reader.h"
#include "pkg/convo_archiver/convo_archiver.h"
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
    // The body is lent, not copied per request: a copy would delay every
    // answer alike and hide part of the difference.
    server.SetHandler("POST", "/v1/messages",
                      [this](const fake_http::RecordedRequest&) { return fake_http::Reply::SseBorrowed(body); });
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

// One streamed answer through our client, as a chat turn reads it: records
// to a callback that keeps the text, with the turn's logger when given.
void OurClient(const std::shared_ptr<aiclient::MessageLogger>& logger, std::size_t& records) {
  Fixture& f = Shared();
  static const auto history = History(2);
  auto limiter = BenchLimiter();
  claude_api::ClientOptions options;
  options.base_url = f.server.base_url();
  options.limiter = limiter.get();
  claude_api::Client client("bench-key", options);
  client.WithModel("claude-sonnet-4-20250514").WithMaxTokens(64000);
  if (logger) client.WithLogger(logger);
  std::string text;
  records = 0;
  auto resp = client.SendStreamingRequestWithHistory(Context::Background(), history,
                                                     [&](const aiclient::StreamingCallbackData& d) {
                                                       ++records;
                                                       if (d.type == "chunk") text += d.content;
                                                     });
  if (!resp) {
    std::fprintf(stderr, "stream failed: %s\n", resp.error().what());
    std::exit(1);
  }
  benchmark::DoNotOptimize(text);
}

std::shared_ptr<aiclient::MessageLogger> TurnLogger(bool archive_raw) {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "claude_stream_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  auto archiver = convo_archiver::NewFileArchiver(dir, 20, archive_raw, false, archive_raw);
  if (!archiver) std::abort();
  archiver->SetConversationID("2NxVq3kD0kVbB6pQmWv4UuJd9aS");
  archiver->SetConvoID(archive_raw ? "raw" : "off");
  return std::make_shared<convo_archiver::FileArchiver>(std::move(*archiver));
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

BENCHMARK(BM_BeforeFirstByte60Messages)->Unit(benchmark::kMicrosecond);

// The answer served from memory in runs of up to 64 KiB of whole lines, as
// the HTTP reader hands them out: the reader's own work, without the network.
class MemoryBody final : public http::Response {
 public:
  explicit MemoryBody(std::string_view body) : body_(body) {}
  int status() const override { return 200; }
  const http::Headers& headers() const override { return headers_; }
  Result<std::optional<std::string_view>> ReadLine() override { return Fail("not used"); }
  Result<std::optional<std::string_view>> ReadLines() override {
    if (at_ == body_.size()) return std::optional<std::string_view>();
    std::size_t end = std::min(body_.size(), at_ + (64u << 10));
    if (end < body_.size()) end = body_.rfind('\n', end - 1) + 1;
    // Copied first, as the socket's bytes are, so the reader finds them in the cache.
    run_.assign(body_.substr(at_, end - at_));
    at_ = end;
    return std::optional<std::string_view>(run_);
  }
  Status ReadAll(std::string&, std::size_t) override { return Fail("not used"); }

 private:
  std::string_view body_;
  std::size_t at_ = 0;
  std::string run_;
  http::Headers headers_;
};

void BM_ReadAnswerFromMemory(benchmark::State& state) {
  const std::string& body = Shared().body;
  std::size_t records = 0;
  for (auto _ : state) {
    MemoryBody in(body);
    aiclient::MessageResponse response;
    std::string text;
    auto st = claude_api::ProcessStreamingResponse(
        Context::Background(), in, response,
        [&](const aiclient::StreamingCallbackData& d) {
          ++records;
          if (d.type == "chunk") text += d.content;
        },
        nullptr);
    if (!st) std::abort();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_ReadAnswerFromMemory)->Unit(benchmark::kMillisecond);

}  // namespace

// In real use the service is far away; its stand-in here must not take the
// client's CPU either. So the server (and the threads it starts) runs on
// every allowed CPU but one, and the client, this thread, on that one.
void KeepServerOffTheClientsCPU() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
    Shared();
    return;
  }
  int client = 0;
  while (!CPU_ISSET(client, &allowed)) ++client;
  cpu_set_t others = allowed;
  CPU_CLR(client, &others);
  sched_setaffinity(0, sizeof others, &others);
  Shared();
  cpu_set_t mine;
  CPU_ZERO(&mine);
  CPU_SET(client, &mine);
  sched_setaffinity(0, sizeof mine, &mine);
  std::printf("client on CPU %d, server on the %d others allowed\n", client, CPU_COUNT(&others));
}

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  KeepServerOffTheClientsCPU();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Fixture& f = Shared();
  CURL* easy = curl_easy_init();
  const std::string url = f.server.base_url() + "/v1/messages";
  std::size_t lines = 0, records = 0;
  auto off = TurnLogger(false);
  auto raw = TurnLogger(true);
  const std::string title =
      fmt::format("{:.1f} MB Claude stream from a local server", static_cast<double>(f.body.size()) / (1 << 20));
  const tolvar::bench::Side reference{"bare libcurl, counting lines (reference)", [&] {
                                        lines = 0;
                                        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
                                        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
                                        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CountLines);
                                        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &lines);
                                        if (curl_easy_perform(easy) != CURLE_OK) std::exit(1);
                                      }};
  tolvar::bench::Comparison c{title,
                              {reference,
                               {"our client, no logger", [&] { OurClient(nullptr, records); }, 1.5},
                               {"our client, chat turn's logger (archive off)", [&] { OurClient(off, records); }, 2.0}}};
  // Archiving writes megabytes to files whose write-back goes on after it:
  // measured apart, so that it does not slow whichever side runs next.
  tolvar::bench::Comparison archiving{
      title + ", archiving raw",
      {reference, {"our client, chat turn's logger archiving raw", [&] { OurClient(raw, records); }}}};
  bool met = tolvar::bench::RunPaired(c, 201);
  tolvar::bench::RunPaired(archiving, 15);
  std::printf("  %zu lines, %zu records per answer\n", lines, records);
  curl_easy_cleanup(easy);
  return met ? 0 : 1;
}
