// Conversation search through the container: 10,000 messages (SEARCH_BENCH_MESSAGES
// changes the count) indexed with the offline hashing embedder, so no service is in the
// figure, then searched. Prints messages per second and the query's p50/p99, against
// numpy over the same vectors (same thread count, its BLAS named) and against the
// memory-bandwidth floor of reading the vectors once, both measured in the same run.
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

#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "pkg/search/container.h"
#include "pkg/search/embeddings/simple_embedder.h"
#include "pkg/utils/thread_pool.h"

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

// Reading `bytes` once with `threads` threads, best of several rounds.
double FloorMs(const std::vector<float>& data, std::size_t threads) {
  double best = 1e30;
  for (int round = 0; round < 20; ++round) {
    std::vector<double> sums(threads);
    auto start = Clock::now();
    std::vector<std::jthread> workers;
    const std::size_t part = data.size() / threads;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const float* p = data.data() + t * part;
        const std::size_t n = t + 1 == threads ? data.size() - t * part : part;
        float acc[8] = {};
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
          for (int k = 0; k < 8; ++k) acc[k] += p[i + k];
        }
        sums[t] = std::accumulate(std::begin(acc), std::end(acc), 0.0);
      });
    }
    workers.clear();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (std::accumulate(sums.begin(), sums.end(), 0.0) == 42.4242) std::puts("");
  }
  return best;
}

struct NumpyFigures {
  double p50 = -1, p99 = -1;
  std::string blas;
};

NumpyFigures Numpy(const fs::path& vectors, const fs::path& queries, int n, std::size_t threads) {
  const char* script = R"PY(
import sys, time, os
import numpy as np
vec, qf, n, d, k = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
m = np.fromfile(vec, dtype=np.float32).reshape(n, d)
qs = np.fromfile(qf, dtype=np.float32).reshape(-1, d)
times = []
for q in qs:
    t = time.perf_counter()
    s = m @ q
    top = np.argpartition(-s, k)[:k]
    top = top[np.argsort(-s[top])]
    times.append((time.perf_counter() - t) * 1000)
times.sort()
blas = os.path.realpath('/usr/lib/x86_64-linux-gnu/libblas.so.3')
print(times[len(times) // 2], times[min(len(times) - 1, int(0.99 * len(times)))], blas)
)PY";
  auto path = fs::temp_directory_path() / fmt::format("search_bench_{}.py", ::getpid());
  std::ofstream(path) << script;
  std::string cmd = fmt::format(
      "OMP_NUM_THREADS={0} OPENBLAS_NUM_THREADS={0} MKL_NUM_THREADS={0} /usr/bin/python3 {1} {2} {3} {4} {5} {6} 2>/dev/null",
      threads, path.string(), vectors.string(), queries.string(), n, kDim, kResults);
  NumpyFigures out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char blas[512] = {};
    if (std::fscanf(p, "%lf %lf %511s", &out.p50, &out.p99, blas) == 3) out.blas = blas;
    ::pclose(p);
  }
  fs::remove(path);
  return out;
}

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

  // Query through the container (hashing the query included, a few microseconds).
  std::vector<std::string> queries;
  for (int i = 0; i < kQueries; ++i) queries.push_back(Sentence(static_cast<unsigned>(900000 + i)));
  std::vector<double> ms;
  for (int round = 0; round < 2; ++round) {  // the first round warms up
    ms.clear();
    for (const auto& q : queries) {
      auto t = Clock::now();
      auto r = c.Search(Context::Background(), q, {.limit = kResults});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (!r || r->empty()) {
        std::fprintf(stderr, "search failed\n");
        return 1;
      }
    }
  }
  const double p50 = Percentile(ms, 0.5), p99 = Percentile(ms, 0.99);

  // The same vectors for numpy and the floor.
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
  const double floor = FloorMs(flat, threads);
  const NumpyFigures np = Numpy(base / "vectors.f32", base / "queries.f32", n, threads);

  std::printf("indexed %d messages (%d-d, hashing embedder, one file each) in %.2f s: %.0f messages/s\n", n, kDim,
              index_s, n / index_s);
  std::printf("container query, top %d: p50 %.3f ms, p99 %.3f ms (%zu threads)\n", kResults, p50, p99, threads);
  std::printf("memory-bandwidth floor, reading %.1f MB once with %zu threads: %.3f ms\n",
              static_cast<double>(flat.size() * sizeof(float)) / 1e6, threads, floor);
  std::printf("ratio query p50/floor: %.2f (goal <= 1.2)\n", p50 / floor);
  if (np.p50 > 0) {
    std::printf("numpy (BLAS %s, %zu threads): p50 %.3f ms, p99 %.3f ms\n", np.blas.c_str(), threads, np.p50, np.p99);
    std::printf("ratio container/numpy p50: %.2f, p99: %.2f\n", p50 / np.p50, p99 / np.p99);
  } else {
    std::printf("numpy reference: not available (python3-numpy missing)\n");
  }
  container->reset();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
