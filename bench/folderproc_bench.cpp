// Folder scanning against fd and ripgrep over the same generated tree of
// 100k files with the same ignore rules, every side on the same CPUs. The
// listing must read the head of every file for its binary test, so its
// reference is `rg -l ''`, which opens and reads every file too (goal:
// <= 1.0x); fd and `rg --files`, which only walk, are shown beside it. Also
// token estimation of source text (goal: >= 200 MB/s).
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/paired.h"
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

BENCHMARK(BM_EstimateTokens)->Unit(benchmark::kMillisecond);

// Keeps this process and what it starts to the first `cpus` CPUs.
bool UseCpus(std::size_t cpus) {
  cpu_set_t all, some;
  CPU_ZERO(&some);
  if (::sched_getaffinity(0, sizeof all, &all) != 0 || static_cast<std::size_t>(CPU_COUNT(&all)) < cpus) return false;
  std::size_t taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < cpus; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &some);
      ++taken;
    }
  }
  return ::sched_setaffinity(0, sizeof some, &some) == 0;
}

void Shell(const std::string& command) {
  std::string cmd = command + " '" + Tree().string() + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Every side on the same CPUs: the listing's helper threads, fd's and rg's
// threads (-j as many) all share them.
bool CompareAt(std::size_t cpus) {
  const std::string root = Tree().string();
  const std::string j = std::to_string(cpus);
  std::size_t listed = 0;
  tolvar::bench::Comparison listing{
      fmt::format("folder listing, 100k files with ignore rules, {} CPU(s) for every side", cpus),
      {{"rg -l '' (reference: walks, opens and reads every file)",
        [&] { Shell("rg -j" + j + " -l --hidden --no-ignore-vcs ''"); }},
       {"listing walk (walks, opens and reads 512 bytes of every file)",
        [&] {
          auto r = CollectCompactListingWithLimits(root, nullptr, 64, 1 << 30, 0);
          listed = r.folder ? r.folder->files.size() : 0;
        },
        1.0},
       {"fdfind -t f (walks only, opens no file)", [&] { Shell("fdfind -j" + j + " --hidden --no-ignore-vcs -t f ."); }},
       {"rg --files (walks only, opens no file)", [&] { Shell("rg -j" + j + " --files --hidden --no-ignore-vcs"); }},
       {"full scan (walks, reads every file whole, estimates)", [&] {
          benchmark::DoNotOptimize(CollectProjectFolderInfoWithLimits(root, nullptr, 1 << 30, std::int64_t{1} << 40));
        }}}};
  bool met = tolvar::bench::RunPaired(listing, 7);
  std::printf("  %zu files listed\n", listed);
  return met;
}

}  // namespace

// Without arguments: runs itself at 1 and at 4 CPUs (its threads pinned from
// the start), then the token estimate.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--cpus") == 0) {
    std::size_t cpus = static_cast<std::size_t>(std::atoi(argv[2]));
    if (!UseCpus(cpus)) {
      std::printf("\nfolder listing at %zu CPUs: not that many here, skipped\n", cpus);
      return 0;
    }
    Tree();
    bool met = CompareAt(cpus);
    fs::remove_all(Tree());
    return met ? 0 : 1;
  }
  int status = 0;
  for (int cpus : {1, 4}) {
    if (std::system(fmt::format("'{}' --cpus {}", argv[0], cpus).c_str()) != 0) status = 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return status;
}
