// Exhaustive query time of the vector database over 100k 1024-d vectors
// (NORVEK_BENCH_DOCS changes the count), against numpy's matrix-vector
// product with argpartition over the same shape, measured in the same run.
// Prints "ratio norvek/numpy"; below 1.0 means faster than numpy.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "norvek/db.h"
#include "norvek/vector.h"

namespace {

using tolvar::Context;
using tolvar::norvek::Collection;
using tolvar::norvek::Document;
using tolvar::norvek::Embedding;

constexpr int kDim = 1024;
constexpr int kResults = 10;

int DocCount() {
  const char* env = std::getenv("NORVEK_BENCH_DOCS");
  return env ? std::max(kResults, std::atoi(env)) : 100000;
}

Embedding RandomUnit(std::mt19937& rng) {
  std::normal_distribution<float> dist;
  Embedding v(kDim);
  for (auto& x : v) x = dist(rng);
  return tolvar::norvek::normalizeVector(v);
}

struct Fixture {
  std::shared_ptr<Collection> collection;
  std::vector<Embedding> queries;
};

Fixture& Shared() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    std::mt19937 rng(42);
    auto c = tolvar::norvek::NewDB()->CreateCollection("bench", {}, [](const Context&, const std::string&) {
      return tolvar::Result<Embedding>(Embedding{});
    });
    const int n = DocCount();
    std::vector<Document> batch;
    for (int i = 0; i < n; ++i) {
      batch.push_back({fmt::format("doc-{}", i), {{"kind", i % 2 ? "odd" : "even"}}, RandomUnit(rng), ""});
      if (batch.size() == 10000 || i + 1 == n) {
        (void)(*c)->AddDocuments(Context::Background(), batch, 1);
        batch.clear();
      }
    }
    fx->collection = *c;
    for (int i = 0; i < 16; ++i) fx->queries.push_back(RandomUnit(rng));
    return fx;
  }();
  return *f;
}

void BM_Query(benchmark::State& state) {
  Fixture& f = Shared();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = f.collection->QueryEmbedding(Context::Background(), f.queries[i++ % f.queries.size()], kResults, {}, {});
    benchmark::DoNotOptimize(r);
  }
}

void BM_QueryWithMetadataFilter(benchmark::State& state) {
  Fixture& f = Shared();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = f.collection->QueryEmbedding(Context::Background(), f.queries[i++ % f.queries.size()], kResults,
                                          {{"kind", "even"}}, {});
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryWithMetadataFilter)->Unit(benchmark::kMillisecond);

double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double NorvekMedianMs(int rounds) {
  Fixture& f = Shared();
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = f.collection->QueryEmbedding(Context::Background(), f.queries[i % f.queries.size()], kResults, {}, {});
    benchmark::DoNotOptimize(r);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return MedianMs(ms);
}

// Same shape in numpy: one float32 matrix-vector product and a top-10 pick.
double NumpyMedianMs(int rounds) {
  const char* script = R"PY(
import sys, time
import numpy as np
n, d, k, rounds = map(int, sys.argv[1:5])
rng = np.random.default_rng(42)
m = rng.standard_normal((n, d), dtype=np.float32)
m /= np.linalg.norm(m, axis=1, keepdims=True)
qs = rng.standard_normal((16, d), dtype=np.float32)
qs /= np.linalg.norm(qs, axis=1, keepdims=True)
times = []
for i in range(rounds):
    q = qs[i % 16]
    t = time.perf_counter()
    s = m @ q
    top = np.argpartition(-s, k)[:k]
    top = top[np.argsort(-s[top])]
    times.append((time.perf_counter() - t) * 1000)
times.sort()
print(times[len(times) // 2])
)PY";
  auto path = std::filesystem::temp_directory_path() / fmt::format("norvek_bench_{}.py", ::getpid());
  std::ofstream(path) << script;
  std::string cmd = fmt::format("/usr/bin/python3 {} {} {} {} {} 2>/dev/null", path.string(), DocCount(), kDim,
                                kResults, rounds);
  double ms = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
    ::pclose(p);
  }
  std::filesystem::remove(path);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  constexpr int kRounds = 30;
  double ours = NorvekMedianMs(kRounds);
  double numpy = NumpyMedianMs(kRounds);
  std::printf("norvek query, %d x %d, top %d: median %.2f ms\n", DocCount(), kDim, kResults, ours);
  if (numpy > 0) {
    std::printf("numpy reference (same shape):  median %.2f ms\n", numpy);
    std::printf("ratio norvek/numpy: %.2f\n", ours / numpy);
  } else {
    std::printf("numpy reference: not available (python3-numpy missing)\n");
  }
  return 0;
}
