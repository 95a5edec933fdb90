// Saving and loading conversation files: one with a 5 MB Base64 attachment
// and one with 500 messages. Budget: 100 ms per save or load.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/utils/fs.h"
#include "pkg/utils/json.h"
#include "platform/yaml/yaml.h"

namespace {

// Compared directly with the figures BudgetReporter collects, so those must be in milliseconds
// too.
constexpr double kBudgetMs = 100.0;

std::filesystem::path Scratch() {
  // The lambda runs on the first call only, so the benchmarks and the clean-up in main share one
  // folder for the whole process.
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "yaml_bench.XXXXXX").string();
    // mkdtemp replaces the X marks in place, which is why the template sits in a writable string
    // that is then returned as the path.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

// Nothing is encoded here: the result is `size` random letters of the Base64 alphabet, without
// padding. `size` therefore counts characters, not decoded bytes.
std::string Base64(size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(size, 'A');
  // A fixed seed gives the same text in every run, so figures can be compared. It must not be
  // zero, because the shifts and xors below would then yield zero forever.
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The remainder is 0 to 63, which covers the 64 letters and never reaches the array's closing
    // NUL at index 64.
    c = kAlphabet[x % 64];
  }
  return out;
}

// Even positions are the user's and odd ones the assistant's. The content is a list of blocks,
// which lets Conversation append an image to it.
tolvar::Json Message(int i, const std::string& text) {
  return {{"role", i % 2 == 0 ? "user" : "assistant"},
          {"content", tolvar::Json::array({{{"type", "text"}, {"text", text}}})},
          {"timestamp", "2026-01-02T10:00:00.123456789Z"},
          {"model", "claude-sonnet-4-5"}};
}

tolvar::Json Conversation(int messages, const std::string& attachment) {
  tolvar::Json history = tolvar::Json::array();
  for (int i = 0; i < messages; ++i) {
    // Line breaks, quotes, colons and # marks all have a meaning in YAML, so the emitter and
    // parser have to deal with them in each message.
    history.push_back(Message(i, "Message " + std::to_string(i) +
                                     ": some text of a usual length,\nwith a second line: "
                                     "and \"quotes\", # marks and numbers 123.\n"));
  }
  if (!attachment.empty()) {
    // The image joins the text block of the first message, so a call with an attachment needs
    // `messages` to be at least 1.
    history[0]["content"].push_back({{"type", "image"},
                                     {"source",
                                      {{"type", "base64"},
                                       {"media_type", "image/png"},
                                       {"data", attachment}}}});
  }
  return {{"id", "2NxVq3kD0kVbB6pQmWv4UuJd9aS"},
          {"title", "Benchmark conversation"},
          {"project_id", "default"},
          {"history", history}};
}

const tolvar::Json& Attachment() {
  // Built once, when a benchmark first asks for it. That happens while the arguments of Save or
  // Load are evaluated, before the timed loop.
  static const tolvar::Json doc = Conversation(4, Base64(5 * 1024 * 1024));
  return doc;
}
const tolvar::Json& Long() {
  static const tolvar::Json doc = Conversation(500, "");
  return doc;
}

void Save(benchmark::State& state, const tolvar::Json& doc, const char* name) {
  auto path = Scratch() / name;
  for (auto _ : state) {
    // Emitting the YAML and writing the file are timed together as one save.
    std::string text = tolvar::yaml::Emit(doc);
    if (!tolvar::WriteFileAtomic(path, text)) state.SkipWithError("write failed");
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(text.size()));
  }
}

void Load(benchmark::State& state, const tolvar::Json& doc, const char* name) {
  auto path = Scratch() / name;
  // Load writes its own file before the timed loop, so it does not depend on a Save benchmark
  // having run. After a skip at this point the loop runs no iterations.
  if (!tolvar::WriteFileAtomic(path, tolvar::yaml::Emit(doc))) state.SkipWithError("write failed");
  for (auto _ : state) {
    auto text = tolvar::ReadFile(path);
    if (!text) {
      state.SkipWithError("read failed");
      // SkipWithError does not leave a range-based loop by itself, and there is no text to parse.
      break;
    }
    auto node = tolvar::yaml::Parse(*text);
    if (!node) {
      state.SkipWithError(node.error().what());
      break;
    }
    // A load counts as read, parse and conversion to JSON. DoNotOptimize keeps the otherwise
    // unused result from being dropped by the compiler.
    benchmark::DoNotOptimize(tolvar::yaml::ToJson(*node));
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(text->size()));
  }
}

void BM_SaveAttachment(benchmark::State& s) { Save(s, Attachment(), "attachment.yaml"); }
void BM_LoadAttachment(benchmark::State& s) { Load(s, Attachment(), "attachment.yaml"); }
void BM_Save500Messages(benchmark::State& s) { Save(s, Long(), "long.yaml"); }
void BM_Load500Messages(benchmark::State& s) { Load(s, Long(), "long.yaml"); }

// The millisecond unit is more than display: BudgetReporter takes each figure in the run's own
// unit and compares it with kBudgetMs.
BENCHMARK(BM_SaveAttachment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAttachment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save500Messages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load500Messages)->Unit(benchmark::kMillisecond);

// The console table, then each figure against the budget.
class BudgetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      double ms = run.GetAdjustedRealTime();  // in the run's unit: ms
      // Keyed by name, so a later run of the same name replaces the earlier figure, and the budget
      // table comes out in name order.
      figures_[run.benchmark_name()] = ms;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nbudget %.0f ms per save or load:\n", kBudgetMs);
    for (const auto& [name, ms] : figures_) {
      // For example, 25 ms prints as 0.25x and "ok", 150 ms as 1.50x and "OVER". The verdict is
      // only printed; main returns 0 either way.
      std::printf("  %-22s %8.2f ms  %5.2fx of budget  %s\n", name.c_str(), ms, ms / kBudgetMs,
                  ms <= kBudgetMs ? "ok" : "OVER");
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
  // If no benchmark has asked for the folder, this call creates it first and then removes it.
  std::filesystem::remove_all(Scratch());
  return 0;
}
