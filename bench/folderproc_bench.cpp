// Folder scanning against fd and ripgrep over the same generated tree of
// 100k files with the same ignore rules (goal: listing walk <= 1.0x
// `fdfind -j1`), and token estimation of source text (goal: >= 200 MB/s).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/folderproc/folderproc.h"
#include "pkg/folderproc/tokens.h"

namespace {

namespace fs = std::filesystem;
using tolvar::folderproc::CollectCompactListingWithLimits;
using tolvar::folderproc::CollectProjectFolderInfoWithLimits;

constexpr const char* kRules = "*.log\nbuild/\nnode_modules/\n";

// d*/s*/t* leaves of 100 files each, plus ignored logs and build folders.
const fs::path& Tree() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / fmt::format("folderproc_bench.{}", ::getpid());
    fs::create_directories(dir);
    std::ofstream(dir / ".tolvar_ignore") << kRules;
    std::ofstream(dir / ".ignore") << kRules;  // what fd and rg read
    const std::string body = "int main() {\n  return add(1, 2); // a small text file\n}\n";
    for (int d = 0; d < 10; ++d) {
      fs::path top = dir / fmt::format("d{}", d);
      fs::create_directories(top / "build");
      for (int f = 0; f < 100; ++f) std::ofstream(top / "build" / fmt::format("o{}.o", f)) << body;
      for (int s = 0; s < 10; ++s) {
        for (int t = 0; t < 10; ++t) {
          fs::path leaf = top / fmt::format("s{}", s) / fmt::format("t{}", t);
          fs::create_directories(leaf);
          std::ofstream(leaf / "run.log") << body;
          for (int f = 0; f < 100; ++f) std::ofstream(leaf / fmt::format("f{}.cpp", f)) << body;
        }
      }
    }
    return dir;
  }();
  return root;
}

std::map<std::string, double>& Best() {
  static auto* best = new std::map<std::string, double>();
  return *best;
}

void Record(const std::string& name, double seconds) {
  auto [it, fresh] = Best().emplace(name, seconds);
  if (!fresh) it->second = std::min(it->second, seconds);
}

template <typename F>
void Timed(benchmark::State& state, const std::string& name, F&& run) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    run();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    Record(name, s);
  }
}

void BM_ListingWalk(benchmark::State& state) {
  const std::string root = Tree().string();
  std::size_t files = 0;
  Timed(state, "listing", [&] {
    auto r = CollectCompactListingWithLimits(root, nullptr, 64, 1 << 30, 0);
    files = r.folder ? r.folder->files.size() : 0;
  });
  state.counters["files"] = static_cast<double>(files);
}

void BM_FullScan(benchmark::State& state) {
  const std::string root = Tree().string();
  std::size_t files = 0;
  Timed(state, "full scan", [&] {
    auto r = CollectProjectFolderInfoWithLimits(root, nullptr, 1 << 30, std::int64_t{1} << 40);
    files = r.folder ? r.folder->files.size() : 0;
  });
  state.counters["files"] = static_cast<double>(files);
}

void External(benchmark::State& state, const std::string& name, const std::string& command) {
  std::string cmd = command + " '" + Tree().string() + "' > /dev/null";
  Timed(state, name, [&] {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
  });
}

void BM_Fdfind(benchmark::State& state) {
  External(state, "fdfind -j1", "fdfind -j1 --hidden --no-ignore-vcs -t f .");
}
void BM_Ripgrep(benchmark::State& state) { External(state, "rg -j1", "rg -j1 --files --hidden --no-ignore-vcs"); }

std::string SourceText() {
  std::string text;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(TOLVAR_SOURCE_DIR) / "src")) {
    auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) {
      std::ifstream in(e.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), {});
    }
  }
  std::string out;
  while (out.size() < (16u << 20)) out += text;
  return out;
}

void BM_EstimateTokens(benchmark::State& state) {
  static const std::string text = SourceText();
  for (auto _ : state) benchmark::DoNotOptimize(tolvar::folderproc::estimateClaudeTokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(text.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Fdfind)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ripgrep)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingWalk)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScan)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateTokens)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Tree();
  benchmark::RunSpecifiedBenchmarks();
  auto& best = Best();
  if (best.count("listing") && best.count("fdfind -j1") && best.count("rg -j1")) {
    std::printf("\nbest of runs over %s:\n", Tree().c_str());
    for (const auto& [name, s] : best) std::printf("  %-12s %8.1f ms\n", name.c_str(), s * 1e3);
    std::printf("listing walk / fdfind -j1: %.2fx (goal <= 1.00x)\n", best["listing"] / best["fdfind -j1"]);
    std::printf("listing walk / rg -j1:     %.2fx\n", best["listing"] / best["rg -j1"]);
  }
  fs::remove_all(Tree());
  benchmark::Shutdown();
  return 0;
}
