// Conversation search through the container: 10,000 messages (SEARCH_BENCH_MESSAGES
// changes the count) indexed with the offline hashing embedder, so no service is in the
// figure, then searched. Prints messages per second and the query's p50/p99, against
// numpy over the same vectors (same thread count, its BLAS named: what a user would
// reach for to search vectors) and against the memory-bandwidth floor of reading the
// vectors once (no exact search can read less), the three taking turns query by query.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/child_lines.h"
#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "pkg/search/container.h"
#include "pkg/search/embeddings/simple_embedder.h"
#include "pkg/utils/thread_pool.h"
#include "platform/process/process.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
namespace embeddings = tolvar::search::embeddings;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 1024;
constexpr int kPerConversation = 20;
constexpr int kQueries = 200;
constexpr int kResults = 10;

const char* kWords[] = {"project", "search", "index", "vector", "memory", "thread", "query", "folder", "model",
                        "answer", "stream", "token", "agent", "server", "context", "python", "linux", "window",
                        "bread", "ocean", "violin", "garden", "winter", "coffee", "travel", "budget", "music"};

std::string Sentence(unsigned seed) {
  std::string s;
  for (int i = 0; i < 12; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (!s.empty()) s += ' ';
    s += kWords[(seed >> 8) % std::size(kWords)];
  }
  return s + fmt::format(" n{}", seed % 9973);
}

embeddings::Model HashModel() {
  return {.id = "hashing-bench", .name = "Hashing", .dimension = kDim, .type = "local", .api_provider = "hash"};
}

class HashFactory final : public embeddings::Factory {
 public:
  Result<std::shared_ptr<embeddings::Embedder>> CreateEmbedder(const embeddings::Model& m) const override {
    return std::shared_ptr<embeddings::Embedder>(embeddings::NewSimpleEmbedder(m));
  }
  Status DownloadModel(const Context&, std::string_view) const override { return Ok(); }
  std::vector<embeddings::Model> ListAvailableModels() const override { return {HashModel()}; }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One read of every vector, shared among `threads` threads of the pool the
// container queries with: the least a query that looks at every vector costs.
double FloorPass(const std::vector<float>& data, std::size_t threads) {
  std::vector<double> sums(threads);
  const std::size_t part = data.size() / threads;
  auto start = Clock::now();
  ParallelFor(
      threads,
      [&](std::size_t t) {
        const float* p = data.data() + t * part;
        const std::size_t n = t + 1 == threads ? data.size() - t * part : part;
        float acc[8] = {};
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
          for (int k = 0; k < 8; ++k) acc[k] += p[i + k];
        }
        sums[t] = std::accumulate(std::begin(acc), std::end(acc), 0.0);
      },
      threads);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (std::accumulate(sums.begin(), sums.end(), 0.0) == 42.4242) std::puts("");
  return ms;
}

// numpy over the same vectors (same thread count), kept running beside the
// container: it takes the number of a query on each line and answers with
// the milliseconds that query took.
class Numpy {
 public:
  Numpy(const fs::path& vectors, const fs::path& queries, int n, std::size_t threads) {
    const char* script = R"PY(
import sys, time, os
import numpy as np
vec, qf, n, d, k = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
m = np.fromfile(vec, dtype=np.float32).reshape(n, d)
qs = np.fromfile(qf, dtype=np.float32).reshape(-1, d)
print(os.path.realpath('/usr/lib/x86_64-linux-gnu/libblas.so.3'), flush=True)
for line in sys.stdin:
    q = qs[int(line)]
    t = time.perf_counter()
    s = m @ q
    top = np.argpartition(-s, k)[:k]
    top = top[np.argsort(-s[top])]
    print((time.perf_counter() - t) * 1000, flush=True)
)PY";
    script_ = fs::temp_directory_path() / fmt::format("search_bench_{}.py", ::getpid());
    std::ofstream(script_) << script;
    const std::string t = std::to_string(threads);
    auto p = process::Process::Spawn(
        {.program = "/usr/bin/python3",
         .args = {script_.string(), vectors.string(), queries.string(), std::to_string(n), std::to_string(kDim),
                  std::to_string(kResults)},
         .env = {"OMP_NUM_THREADS=" + t, "OPENBLAS_NUM_THREADS=" + t, "MKL_NUM_THREADS=" + t,
                 std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")}});
    if (!p) return;
    proc_ = std::move(*p);
    blas_ = ReadLine();
  }
  ~Numpy() {
    if (proc_) {
      proc_->CloseStdin();
      (void)proc_->Wait(Context::Background());
    }
    std::error_code ec;
    fs::remove(script_, ec);
  }
  bool ok() const { return proc_ != nullptr && !blas_.empty(); }
  const std::string& blas() const { return blas_; }

  // The milliseconds numpy took for query `i`; negative when it is gone.
  double Query(int i) {
    if (!ok() || !proc_->Write(Context::Background(), std::to_string(i) + "\n")) return -1;
    const std::string line = ReadLine();
    return line.empty() ? -1 : std::stod(line);
  }

 private:
  std::string ReadLine() { return bench::NextLine(*proc_, buf_).value_or(""); }

  fs::path script_;
  std::unique_ptr<process::Process> proc_;
  std::string blas_;
  std::string buf_;
};

void WriteFloats(const fs::path& path, const std::vector<std::vector<float>>& rows) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& r : rows) out.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size() * sizeof(float)));
}

}  // namespace

int main() {
  const char* env = std::getenv("SEARCH_BENCH_MESSAGES");
  const int messages = env ? std::max(kPerConversation, std::atoi(env)) : 10000;
  const fs::path base = fs::temp_directory_path() / fmt::format("search_bench_{}", ::getpid());
  fs::create_directories(base);
  config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(base.string(), config::FolderCandidates{}));
  config::testing::ResetSettingsCache();

  auto container = search::Container::New(config::GetConfigProvider(), {.factory = std::make_shared<HashFactory>()});
  if (!container) {
    std::fprintf(stderr, "container: %s\n", container.error().message().c_str());
    return 1;
  }
  auto& c = **container;

  // Index: one conversation of 20 messages at a time, as after a turn.
  std::vector<std::string> texts;
  auto start = Clock::now();
  for (int conv = 0; conv * kPerConversation < messages; ++conv) {
    search::Conversation record{.id = fmt::format("conv-{:05}", conv)};
    for (int i = 0; i < kPerConversation; ++i) {
      convo::Message m{.role = i % 2 ? "assistant" : "user"};
      std::string text = Sentence(static_cast<unsigned>(conv * kPerConversation + i));
      m.content.content.push_back(aiclient::TextContent{text});
      texts.push_back(std::move(text));
      record.message_history.push_back(std::move(m));
    }
    if (auto s = c.IndexConversation(Context::Background(), &record); !s) {
      std::fprintf(stderr, "index: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  const double index_s = std::chrono::duration<double>(Clock::now() - start).count();
  const int n = static_cast<int>(texts.size());

  // The same vectors for numpy and the floor.
  std::vector<std::string> queries;
  for (int i = 0; i < kQueries; ++i) queries.push_back(Sentence(static_cast<unsigned>(900000 + i)));
  embeddings::SimpleEmbedder hash(HashModel());
  std::vector<std::vector<float>> rows, qrows;
  std::vector<float> flat;
  flat.reserve(static_cast<std::size_t>(n) * kDim);
  for (const auto& t : texts) {
    rows.push_back(*hash.Embed(Context::Background(), t, embeddings::kDocument));
    flat.insert(flat.end(), rows.back().begin(), rows.back().end());
  }
  for (const auto& q : queries) qrows.push_back(*hash.Embed(Context::Background(), q, embeddings::kQuery));
  WriteFloats(base / "vectors.f32", rows);
  WriteFloats(base / "queries.f32", qrows);
  const std::size_t threads = CpuCount();
  Numpy numpy(base / "vectors.f32", base / "queries.f32", n, threads);

  // The sides take turns query by query, in an order that changes from one
  // query to the next, so load that comes and goes falls on all of them
  // alike: the container (hashing the query included, a few microseconds),
  // numpy on the same query, and one floor pass. The first round warms up.
  std::vector<double> ms, np_ms, floor_ms;
  bool failed = false;
  for (int round = 0; round < 2; ++round) {
    ms.clear();
    np_ms.clear();
    floor_ms.clear();
    for (int i = 0; i < kQueries; ++i) {
      for (int k = 0; k < 3; ++k) {
        switch ((i + k) % 3) {
          case 0: {
            auto t = Clock::now();
            auto r = c.Search(Context::Background(), queries[static_cast<std::size_t>(i)], {.limit = kResults});
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            failed = failed || !r || r->empty();
            break;
          }
          case 1:
            if (numpy.ok()) np_ms.push_back(numpy.Query(i));
            break;
          default:
            floor_ms.push_back(FloorPass(flat, threads));
        }
      }
    }
  }
  if (failed) {
    std::fprintf(stderr, "search failed\n");
    return 1;
  }
  const double p50 = Percentile(ms, 0.5), p99 = Percentile(ms, 0.99);
  const double floor = Percentile(floor_ms, 0.5);

  std::printf("indexed %d messages (%d-d, hashing embedder, one file each) in %.2f s: %.0f messages/s\n", n, kDim,
              index_s, n / index_s);
  std::printf("container query, top %d: p50 %.3f ms, p99 %.3f ms (%zu threads)\n", kResults, p50, p99, threads);
  std::printf("memory-bandwidth floor, reading %.1f MB once with %zu threads: p50 %.3f ms, min %.3f ms\n",
              static_cast<double>(flat.size() * sizeof(float)) / 1e6, threads, floor,
              *std::min_element(floor_ms.begin(), floor_ms.end()));
  std::printf("ratio query p50/floor p50: %.2f (goal <= 1.2); query p50/floor's best: %.2f\n", p50 / floor,
              p50 / *std::min_element(floor_ms.begin(), floor_ms.end()));
  if (numpy.ok() && !np_ms.empty() && *std::min_element(np_ms.begin(), np_ms.end()) >= 0) {
    const double np50 = Percentile(np_ms, 0.5), np99 = Percentile(np_ms, 0.99);
    std::printf("numpy (BLAS %s, %zu threads): p50 %.3f ms, p99 %.3f ms\n", numpy.blas().c_str(), threads, np50, np99);
    std::printf("ratio container/numpy p50: %.2f, p99: %.2f\n", p50 / np50, p99 / np99);
  } else {
    std::printf("numpy reference: not available (python3-numpy missing)\n");
  }
  std::printf("the sides took turns query by query (%d queries each after a round to warm up)\n", kQueries);
  container->reset();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
