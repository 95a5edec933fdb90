// Streaming an ~8 MB Claude answer from a local server: a bare libcurl handle
// with the buffer our client uses (64 KiB) doing the per-event work a chat
// turn needs, no more (the reference: lines split, the text delta's text
// decoded, kept and handed to a callback), against our client end to end
// (HTTP reader, event parsing, records to a callback that keeps the text),
// bare and with the logger a chat turn attaches. Goals: <= 1.5x the
// reference bare, <= 2x with the logger, in the median of 201 alternated
// rounds; archiving the raw text is measured on its own. The server runs on
// other CPUs than the client, as a remote service would. Also the time our
// code spends before the first byte is sent for a 60-message history
// (conversion, trimming, body, estimate, limiter), and the reader's own work
// on the answer served from memory.
#include <curl/curl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/claude_stream_body.h"
#include "bench/paired.h"
#include "pkg/claude_api/client.h"
#include "pkg/claude_api/stream_reader.h"
#include "pkg/convo_archiver/convo_archiver.h"
#include "pkg/rate_limiter/rate_limiter.h"
#include "tests/support/fake_http_server.h"

namespace {

using namespace tolvar;

using bench::StreamBody;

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

// The reference's reader: what a turn must do per event and nothing more.
// Lines are split (a line cut by the buffer is carried over), a text
// delta's text is decoded from its JSON string, appended to the answer and
// handed to a callback, as our reader hands each piece on.
struct ReferenceReader {
  std::string carry, text, piece;
  std::size_t lines = 0, pieces = 0;
  bool in_delta = false;
  std::function<void(const std::string&)> on_text = [this](const std::string& p) { pieces += !p.empty(); };

  void Reset() {
    carry.clear();
    text.clear();
    lines = pieces = 0;
    in_delta = false;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void Utf8(unsigned cp) {
    if (cp < 0x80) {
      piece += static_cast<char>(cp);
    } else if (cp < 0x800) {
      piece += static_cast<char>(0xC0 | (cp >> 6));
      piece += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      piece += static_cast<char>(0xE0 | (cp >> 12));
      piece += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      piece += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  void Data(std::string_view data) {
    static constexpr std::string_view kKey = R"(text_delta","text":")";
    const void* found = ::memmem(data.data(), data.size(), kKey.data(), kKey.size());
    if (found == nullptr) return;
    piece.clear();
    std::size_t i = static_cast<std::size_t>(static_cast<const char*>(found) - data.data()) + kKey.size();
    for (;;) {
      // A run up to the closing quote or the next escape, taken whole.
      std::size_t j = i;
      while (j < data.size() && data[j] != '"' && data[j] != '\\') ++j;
      piece.append(data.data() + i, j - i);
      if (j + 1 >= data.size() || data[j] == '"') break;
      i = j + 2;
      switch (data[j + 1]) {
        case 'n': piece += '\n'; break;
        case 't': piece += '\t'; break;
        case 'r': piece += '\r'; break;
        case 'b': piece += '\b'; break;
        case 'f': piece += '\f'; break;
        case 'u': {
          unsigned cp = 0;
          for (int k = 0; k < 4 && i < data.size(); ++k) cp = cp * 16 + static_cast<unsigned>(Hex(data[i++]));
          Utf8(cp);
          break;
        }
        default: piece += data[j + 1];
      }
    }
    text += piece;
    on_text(piece);
  }

  void Line(std::string_view line) {
    ++lines;
    if (line.starts_with("event: ")) {
      in_delta = line.substr(7) == "content_block_delta";
    } else if (in_delta && line.starts_with("data: ")) {
      Data(line.substr(6));
    }
  }

  static std::size_t Write(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto& self = *static_cast<ReferenceReader*>(self_ptr);
    std::string_view in(data, size * n);
    if (!self.carry.empty()) {
      const std::size_t nl = in.find('\n');
      if (nl == std::string_view::npos) {
        self.carry.append(in);
        return size * n;
      }
      self.carry.append(in.substr(0, nl));
      self.Line(self.carry);
      self.carry.clear();
      in.remove_prefix(nl + 1);
    }
    for (std::size_t nl; (nl = in.find('\n')) != std::string_view::npos; in.remove_prefix(nl + 1)) {
      self.Line(in.substr(0, nl));
    }
    self.carry.assign(in);
    return size * n;
  }
};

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
  std::vector<tool_call::LLMToolDefinition> tools;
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
  std::size_t records = 0;
  ReferenceReader ref;
  auto off = TurnLogger(false);
  auto raw = TurnLogger(true);
  const std::string title =
      fmt::format("{:.1f} MB Claude stream from a local server", static_cast<double>(f.body.size()) / (1 << 20));
  const tolvar::bench::Side reference{"bare libcurl 64 KiB, text decoded (reference)", [&] {
                                        ref.Reset();
                                        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
                                        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
                                        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
                                        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ReferenceReader::Write);
                                        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ref);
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
  std::printf("  %zu lines, %zu text pieces (%zu bytes) in the reference, %zu records in ours per answer\n", ref.lines,
              ref.pieces, ref.text.size(), records);
  curl_easy_cleanup(easy);
  return met ? 0 : 1;
}
