// The whole chat turn at the speed of its stream: a Claude answer of 0.5, 2
// and 8 MB (x1, x4, x16) from a local server through the real turn (the conversation store's
// StreamingConversationWithOptions, the runner, the Claude client) into the
// real bridge FIFO, drained by a "main thread" that builds the delivery
// script as the window does, until the page's "end" record is handed over.
//
// The reference is the floor of any client of the same stream: bare
// libcurl (the library the turn reads with, as a user's own script would)
// reading the same answer from the same server over a kept connection with
// the same 64 KiB buffer, on the same CPU as the turn, only counting its
// lines. Nothing reads the stream with less work.
//
// The turn is timed to the page's end record; the call's answer, which
// waits for the saved conversation to be durable (two flushes of the disk),
// is shown beside it.
//
// Goal for the 8 MB answer: <= 4x the reference on every run, judged by the
// median over alternated rounds of each round's turn over the same round's
// reference: the two share whatever load the round met, which the ratio of
// the two medians does not (the reference's own median moved twofold from
// run to run while the turn's moved less).
// The parts are pinned (see Place); pin the whole program with taskset to
// choose the CPUs. TURN_BENCH_ROUNDS sets the rounds and TURN_BENCH_MB
// (0.5, 2 or 8) keeps one answer size, for a profiler's run.
#include <curl/curl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/claude_stream_body.h"
#include "bench/paired.h"
#include "pkg/aimaker/aimaker.h"
#include "pkg/claude_api/client.h"
#include "pkg/config/config_provider.h"
#include "pkg/config/production_config.h"
#include "pkg/convo/container.h"
#include "pkg/logger/logger.h"
#include "pkg/tool_source/empty_collection.h"
#include "pkg/rate_limiter/rate_limiter.h"
#include "pkg/utils/ksuid.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/shim.h"
#include "platform/desktop/fakes.h"
#include "tests/support/fake_http_server.h"

namespace {

using namespace tolvar;
namespace fs = std::filesystem;

constexpr char kModel[] = "claude-sonnet-4-20250514";

// Claude clients against the local server; no titles (the turn then takes
// its dated fallback title, as when the title request fails).
class BenchMaker final : public aimaker::AIMaker {
 public:
  explicit BenchMaker(std::string base_url) : base_url_(std::move(base_url)) {}
  Result<aimaker::ClientPtr> CreateAIClient(std::string_view, aimaker::LoggerPtr logger) override {
    // A fresh limiter per turn, so the turns do not fill each other's windows.
    auto& limiter = *limiters_.emplace_back(std::make_unique<rate_limiter::RateLimiter>());
    limiter.ConfigureSafetyFactors({.min_wait_time = 0});
    claude_api::ClientOptions options;
    options.base_url = base_url_;
    options.limiter = &limiter;
    auto client = claude_api::NewClient("bench-key", std::move(options));
    client->WithModel(kModel).WithMaxTokens(64000).WithLogger(std::move(logger));
    return aimaker::ClientPtr(std::move(client));
  }
  Result<aimaker::ClientPtr> CreateLightAIClient(aimaker::LoggerPtr) override { return Fail("no titles here"); }
  std::vector<aimaker::ModelInfo> GetModels() override { return {}; }

 private:
  std::string base_url_;
  std::vector<std::unique_ptr<rate_limiter::RateLimiter>> limiters_;
};

// The window's main thread: woken by the bridge, drains the FIFO in one
// hand-over and builds the script that would carry it to the page; notes
// when a batch holds the turn's "end" record.
class MainThread {
 public:
  explicit MainThread(bridge::Bridge*& bridge) : bridge_(bridge) {}

  void Wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      // As the window does: the same buffer for every hand-over.
      std::string script;
      for (;;) {
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return woken_ || stop.stop_requested(); });
          if (stop.stop_requested()) return;
          woken_ = false;
        }
        bridge::DrainDeliveryScript(*bridge_, script);
        if (script.empty()) continue;
        bytes_ += script.size();
        ++hand_overs_;
        // The end record is the last envelope of its turn; its text cannot
        // occur inside an escaped chunk.
        const std::string_view tail = std::string_view(script).substr(script.size() > 512 ? script.size() - 512 : 0);
        if (tail.find(R"("value":{"type":"end")") != std::string_view::npos ||
            tail.find(R"("value":{"type":"error")") != std::string_view::npos) {
          const auto at = std::chrono::steady_clock::now();
          std::lock_guard lock(mu_);
          ended_ = true;
          ended_at_ = at;
          ended_cv_.notify_all();
        }
      }
    });
  }

  void Stop() {
    thread_.request_stop();
    Wake();
    thread_.join();
  }

  // When the batch with the end record was handed to the page.
  std::chrono::steady_clock::time_point WaitForEnd() {
    std::unique_lock lock(mu_);
    ended_cv_.wait(lock, [&] { return ended_; });
    ended_ = false;
    return ended_at_;
  }

  std::size_t bytes_ = 0;
  std::size_t hand_overs_ = 0;

 private:
  bridge::Bridge*& bridge_;
  std::mutex mu_;
  std::condition_variable cv_, ended_cv_;
  bool woken_ = false;
  bool ended_ = false;
  std::chrono::steady_clock::time_point ended_at_;
  std::jthread thread_;
};

struct Fixture {
  Fixture() : body(bench::StreamBody()) {
    server.SetHandler("POST", "/v1/messages",
                      [this](const fake_http::RecordedRequest&) { return fake_http::Reply::SseBorrowed(body); });
  }
  std::string body;
  fake_http::FakeHttpServer server;
};

// Where each part runs, so that runs agree: the turn's thread and the
// reference on the first allowed CPU, the server (as a remote service
// would, on a machine of its own) on the second, the window's main thread
// on the third (shared with the server when only two are allowed). Left to
// the scheduler, the server and the page's thread moved between CPUs, at
// times onto the turn's own. Threads the turn starts for itself (the maker of a save's
// file) run off the turn's CPU, as in the program, where nothing holds
// them to the CPU of the thread that started them.
struct Placement {
  cpu_set_t turn, server, page, helpers;
  int turn_cpu = -1, server_cpu = -1, page_cpu = -1;
};

Placement Place() {
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  Placement p;
  p.turn_cpu = cpus[0];
  p.server_cpu = cpus[std::min<std::size_t>(1, cpus.size() - 1)];
  p.page_cpu = cpus[std::min<std::size_t>(2, cpus.size() - 1)];
  auto one = [](cpu_set_t& set, int cpu) {
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
  };
  one(p.turn, p.turn_cpu);
  one(p.server, p.server_cpu);
  one(p.page, p.page_cpu);
  p.helpers = all;
  if (cpus.size() > 1) CPU_CLR(p.turn_cpu, &p.helpers);
  return p;
}

// Runs `start` on the CPU set given, so the threads it starts stay there.
template <class F>
void StartOn(const cpu_set_t& set, F&& start) {
  cpu_set_t mine;
  sched_getaffinity(0, sizeof mine, &mine);
  sched_setaffinity(0, sizeof set, &set);
  start();
  sched_setaffinity(0, sizeof mine, &mine);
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

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const Placement place = Place();
  Fixture* fixture = nullptr;
  StartOn(place.server, [&] { fixture = new Fixture(); });
  Fixture& f = *fixture;
  sched_setaffinity(0, sizeof place.turn, &place.turn);
  std::printf("turn and reference on CPU %d, server on CPU %d, the page's thread on CPU %d\n", place.turn_cpu,
              place.server_cpu, place.page_cpu);

  std::string tmpl = (fs::temp_directory_path() / "turn_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path data = tmpl;
  config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(data.string(), config::FolderCandidates{}));
  // The log goes where the program's goes: a file in the data folder.
  if (auto st = logger::InitializeLogging(config::GetApplicationLogFilePath()); !st) return 1;
  std::printf("conversations saved under %s\n", data.c_str());

  convo::ConversationContainer store(
      std::make_shared<tool_source::EmptyMCPCollection>(),
      convo::TurnServices{.clients = std::make_shared<BenchMaker>(f.server.base_url()), .load_project = nullptr});
  bridge::Registry registry;
  desktop::RecordingDesktop desktop;
  bridge::Bridge* bridge_ptr = nullptr;
  MainThread main_thread(bridge_ptr);
  bridge::Bridge bridge(registry, desktop, [&] { main_thread.Wake(); });
  bridge_ptr = &bridge;
  // The page's thread is the window's, not the turn's.
  StartOn(place.page, [&] { main_thread.Start(); });

  // CPU time of the turn's own thread, which load elsewhere on the
  // machine changes less than the time on the clock.
  std::vector<double> turn_cpu_ms, reference_cpu_ms;
  auto thread_cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  std::vector<std::string> ids;
  // The turn is timed to the page's end record; the call, which answers
  // once the saved conversation is durable, beside it.
  double to_end_ms = 0;
  std::vector<double> call_ms;
  auto turn = [&] {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    // A new conversation each time, so the history sent stays the same.
    const std::string id = NewKsuid();
    ids.push_back(id);
    auto result = store.StreamingConversationWithOptions(Context::Background(), &bridge, id,
                                                         convo::ConversationRequest{.message = "Tell me a long story"},
                                                         "");
    turn_cpu_ms.push_back(thread_cpu_ms() - cpu_start);
    call_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    to_end_ms = std::chrono::duration<double, std::milli>(main_thread.WaitForEnd() - start).count();
    if (!result) {
      std::fprintf(stderr, "turn failed: %s\n", result.error().what());
      std::exit(1);
    }
  };

  // A first turn off the turn's CPU: the threads it starts for later turns
  // take their CPUs from it.
  StartOn(place.helpers, [&] {
    f.body = bench::StreamBody(1 << 20);
    turn();
  });

  CURL* easy = curl_easy_init();
  const std::string url = f.server.base_url() + "/v1/messages";
  std::size_t lines = 0;
  bool met = true;
  // x1, x4, x16: the goal is the 8 MB answer's; the others show how the cost grows.
  const char* only_env = std::getenv("TURN_BENCH_MB");
  const std::size_t only = only_env != nullptr ? static_cast<std::size_t>(std::atof(only_env) * 8) : 0;
  for (std::size_t mib_eighths : {4, 16, 64}) {
    if (only != 0 && only != mib_eighths) continue;
    f.body = bench::StreamBody(mib_eighths << 17);
    turn_cpu_ms.clear();
    reference_cpu_ms.clear();
    call_ms.clear();
    main_thread.bytes_ = main_thread.hand_overs_ = 0;
    tolvar::bench::Comparison c{
        fmt::format("{:.1f} MB Claude answer, whole turn to the page's end record", f.body.size() / double(1 << 20)),
        {{"bare libcurl 64 KiB, counting lines (reference)",
          [&] {
            const double cpu_start = thread_cpu_ms();
            lines = 0;
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
            curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CountLines);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &lines);
            if (curl_easy_perform(easy) != CURLE_OK) std::exit(1);
            reference_cpu_ms.push_back(thread_cpu_ms() - cpu_start);
          }},
         {"whole turn through the bridge", turn, mib_eighths == 64 ? 4.0 : 0, {}, [&] { return to_end_ms; }}}};
    c.by_rounds = true;
    // TURN_BENCH_ROUNDS: fewer rounds, for a profiler's run.
    const char* rounds_env = std::getenv("TURN_BENCH_ROUNDS");
    const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 51;
    met = tolvar::bench::RunPaired(c, rounds) && met;
    {
      // The call's own answer, round by round against the reference (the
      // first call was the untimed one).
      tolvar::bench::Side call{"call answered (saved)", nullptr};
      call.ms.assign(call_ms.begin() + 1, call_ms.end());
      const std::vector<double> r = tolvar::bench::RoundRatios(call, c.sides[0]);
      std::printf("  the call answered, its save durable: median %.2f ms, %.2fx the reference in the median round\n",
                  call.Median(), r.empty() ? 0 : r[r.size() / 2]);
    }
    std::printf("  %zu lines per answer; %.1f MB handed to the page per turn in %.0f hand-overs on average\n", lines,
                main_thread.bytes_ / double(rounds + 1) / (1 << 20),
                static_cast<double>(main_thread.hand_overs_) / (rounds + 1));
    std::sort(turn_cpu_ms.begin(), turn_cpu_ms.end());
    std::sort(reference_cpu_ms.begin(), reference_cpu_ms.end());
    const double turn_cpu = turn_cpu_ms[turn_cpu_ms.size() / 2];
    const double reference_cpu = reference_cpu_ms[reference_cpu_ms.size() / 2];
    // CPU time on the shared CPU, which other programs' load changes far
    // less than the time on the clock.
    std::printf("  CPU on that CPU (median): the turn's thread %.2f ms, the reference's %.2f ms, %.2fx\n", turn_cpu,
                reference_cpu, reference_cpu > 0 ? turn_cpu / reference_cpu : 0);
  }
  main_thread.Stop();
  curl_easy_cleanup(easy);
  std::error_code ec;
  fs::remove_all(data, ec);
  return met ? 0 : 1;
}
