// Saving and loading conversations through the store: one with a 5 MB
// image attachment (budget: 100 ms per save) and one of 500 turns.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/config/production_config.h"
#include "pkg/convo/attachments.h"
#include "pkg/convo/container.h"
#include "pkg/convo/conversation.h"
#include "pkg/utils/fs.h"

namespace {

namespace fs = std::filesystem;
using tolvar::convo::Conversation;
using tolvar::convo::ConversationContainer;

constexpr double kSaveBudgetMs = 100.0;

const fs::path& Scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "convo_bench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    tolvar::config::testing::SetConfigProvider(
        std::make_unique<tolvar::config::ProductionConfig>(tmpl, tolvar::config::FolderCandidates{}));
    return fs::path(tmpl);
  }();
  return dir;
}

std::string RandomBytes(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  out.replace(0, 8, "\x89PNG\r\n\x1A\n");
  return out;
}

std::shared_ptr<Conversation> Attachment() {
  static auto convo = [] {
    Scratch();
    auto c = std::make_shared<Conversation>("2NxVq3kD0kVbB6pQmWv4UuJd9aS", "", nullptr, true);
    const fs::path image = Scratch() / "picture.png";
    if (!tolvar::WriteFileAtomic(image, RandomBytes(5 * 1024 * 1024))) std::abort();
    if (!c->AddUserMessageWithFiles("What is on this picture?", {image.string()})) std::abort();
    c->SetTitle("Benchmark attachment");
    return c;
  }();
  return convo;
}

std::shared_ptr<Conversation> Long() {
  static auto convo = [] {
    Scratch();
    auto c = std::make_shared<Conversation>("2NxVq3kD0kVbB6pQmWv4UuJd9aT", "", nullptr, true);
    c->SetTitle("Benchmark long");
    for (int i = 0; i < 500; ++i) {
      c->AddUserMessage("Question " + std::to_string(i) + ": some text of a usual length,\nwith \"quotes\" and # marks.");
      c->AddAssistantMessage();
    }
    return c;
  }();
  return convo;
}

void Save(benchmark::State& state, const std::shared_ptr<Conversation>& convo) {
  for (auto _ : state) {
    if (!convo->Save()) state.SkipWithError("save failed");
  }
}

void Load(benchmark::State& state, const std::shared_ptr<Conversation>& convo) {
  if (!convo->Save()) state.SkipWithError("save failed");
  ConversationContainer store(nullptr, {});
  const std::string id = convo->ID();
  for (auto _ : state) {
    auto loaded = store.LoadConversation(id, "default");
    if (!loaded) {
      state.SkipWithError(loaded.error().what());
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
}

void BM_SaveAttachment(benchmark::State& s) { Save(s, Attachment()); }
void BM_LoadAttachment(benchmark::State& s) { Load(s, Attachment()); }
void BM_Save500Turns(benchmark::State& s) { Save(s, Long()); }
void BM_Load500Turns(benchmark::State& s) { Load(s, Long()); }

BENCHMARK(BM_SaveAttachment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAttachment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save500Turns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load500Turns)->Unit(benchmark::kMillisecond);

class BudgetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) figures_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nbudget %.0f ms per save of the attachment conversation:\n", kSaveBudgetMs);
    for (const auto& [name, ms] : figures_) {
      const bool budgeted = name == "BM_SaveAttachment";
      std::printf("  %-20s %8.2f ms  %s\n", name.c_str(), ms,
                  !budgeted ? "" : ms <= kSaveBudgetMs ? "ok" : "OVER");
    }
  }

 private:
  std::map<std::string, double> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BudgetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(Scratch());
  return 0;
}
