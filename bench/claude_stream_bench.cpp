// Streaming an ~8 MB Claude answer from a local server: a bare libcurl handle
// with the buffer our client uses (64 KiB) and a plain fast reader doing the
// per-event work a chat turn needs, no more (the reference, see
// ReferenceReader: lines split, the text delta's text decoded, kept and
// handed to a callback), against our client end to end
// (HTTP reader, event parsing, records to a callback that keeps the text),
// bare and with the logger a chat turn attaches. Goals: <= 1.5x the
// reference bare, <= 2x with the logger, in the median of 201 alternated
// rounds; answers of 0.5 and 2 MB show how the cost grows; archiving the
// raw text is measured on its own. The server runs on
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
#include <utility>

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

// The reference's reader, the floor: a plain fast reader as a user's own
// client would be written, doing what a turn must do per event and nothing
// more. Lines are split with memchr (a line cut by the buffer is carried
// over, the blank line between events skipped at sight); a text delta is
// known by its usual form, compared byte for byte
// (memmem finds the text of any other form), and its JSON string is decoded
// straight into the answer, runs between escapes appended whole, and handed
// to a callback, as our reader hands each piece on. It builds no records,
// keeps no raw lines and parses no other event: nothing a client could leave
// out, so our client can come near it but not below it by right.
struct ReferenceReader {
  std::string carry, text;
  std::size_t lines = 0, pieces = 0;
  bool in_delta = false;
  std::function<void(std::string_view)> on_text = [this](std::string_view p) { pieces += !p.empty(); };

  void Reset() {
    carry.clear();
    text.clear();
    lines = pieces = 0;
    in_delta = false;
  }

  static unsigned Hex(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>((c | 0x20) - 'a' + 10);
  }

  void Utf8(unsigned cp) {
    if (cp < 0x80) {
      text += static_cast<char>(cp);
    } else if (cp < 0x800) {
      const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
      text.append(b, 2);
    } else {
      const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (cp & 0x3F))};
      text.append(b, 3);
    }
  }

  // Where the text of a text delta starts, or npos.
  static std::size_t TextStart(std::string_view data) {
    static constexpr std::string_view kHead = R"({"type":"content_block_delta","index":)";
    static constexpr std::string_view kTail = R"(,"delta":{"type":"text_delta","text":")";
    if (data.starts_with(kHead)) {
      std::size_t i = kHead.size();
      while (i < data.size() && data[i] >= '0' && data[i] <= '9') ++i;
      if (data.substr(i).starts_with(kTail)) return i + kTail.size();
    }
    static constexpr std::string_view kKey = R"("text_delta","text":")";
    const void* found = ::memmem(data.data(), data.size(), kKey.data(), kKey.size());
    if (found == nullptr) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(found) - data.data()) + kKey.size();
  }

  void Data(std::string_view data) {
    std::size_t i = TextStart(data);
    if (i == std::string_view::npos) return;
    const std::size_t from = text.size();
    const char* p = data.data();
    const std::size_t n = data.size();
    while (i < n) {
      std::size_t j = i;
      while (j < n && p[j] != '"' && p[j] != '\\') ++j;
      text.append(p + i, j - i);
      if (j + 1 >= n || p[j] == '"') break;
      i = j + 2;
      switch (p[j + 1]) {
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'u': {
          unsigned cp = 0;
          for (int k = 0; k < 4 && i < n; ++k) cp = cp * 16 + Hex(p[i++]);
          Utf8(cp);
          break;
        }
        default: text += p[j + 1];
      }
    }
    on_text(std::string_view(text).substr(from));
  }

  [[gnu::always_inline]] void Line(std::string_view line) {
    ++lines;
    if (line.starts_with("event: ")) {
      in_delta = line.substr(7) == "content_block_delta";
    } else if (in_delta && line.starts_with("data: ")) {
      Data(line.substr(6));
    }
  }

  static std::size_t Write(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto& self = *static_cast<ReferenceReader*>(self_ptr);
    const char* p = data;
    const char* const end = data + size * n;
    if (!self.carry.empty()) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (nl == nullptr) {
        self.carry.append(p, static_cast<std::size_t>(end - p));
        return size * n;
      }
      self.carry.append(p, static_cast<std::size_t>(static_cast<const char*>(nl) - p));
      self.Line(self.carry);
      self.carry.clear();
      p = static_cast<const char*>(nl) + 1;
    }
    while (p < end) {
      // The blank line that ends each event needs no search.
      if (*p == '\n') {
        ++self.lines;
        ++p;
        continue;
      }
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (nl == nullptr) break;
      self.Line(std::string_view(p, static_cast<std::size_t>(static_cast<const char*>(nl) - p)));
      p = static_cast<const char*>(nl) + 1;
    }
    self.carry.assign(p, static_cast<std::size_t>(end - p));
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
  const tolvar::bench::Side reference{"libcurl 64 KiB + plain fast reader (reference)", [&] {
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
  // Answers of a sixteenth and a quarter of the size beside it: how the cost grows.
  for (std::size_t bytes : {std::size_t{512} << 10, std::size_t{2} << 20}) {
    std::string whole = std::exchange(f.body, StreamBody(bytes));
    tolvar::bench::Comparison smaller{
        fmt::format("{:.1f} MB Claude stream from a local server", static_cast<double>(f.body.size()) / (1 << 20)),
        {reference, {"our client, no logger", [&] { OurClient(nullptr, records); }}}};
    tolvar::bench::RunPaired(smaller, 201);
    f.body = std::move(whole);
  }
  bool met = tolvar::bench::RunPaired(c, 201);
  tolvar::bench::RunPaired(archiving, 15);
  std::printf("  %zu lines, %zu text pieces (%zu bytes) in the reference, %zu records in ours per answer\n", ref.lines,
              ref.pieces, ref.text.size(), records);
  curl_easy_cleanup(easy);
  return met ? 0 : 1;
}
