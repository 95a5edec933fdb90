// Exhaustive query time of the vector database over 100k 1024-d vectors
// (NORVEK_BENCH_DOCS changes the count) at 1 and at 8 threads, against the
// memory-bandwidth floor (one streaming read of the same vectors; goal:
// <= 1.2x of it) and numpy's matrix-vector product with argpartition over
// the same shape on the machine's BLAS at the same thread count.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <immintrin.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/paired.h"
#include "norvek/db.h"
#include "norvek/vector.h"
#include "pkg/utils/thread_pool.h"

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
  std::vector<Embedding> vectors;  // the same vectors, one allocation each as stored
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
      Embedding v = RandomUnit(rng);
      fx->vectors.push_back(v);
      batch.push_back({fmt::format("doc-{}", i), {{"kind", i % 2 ? "odd" : "even"}}, std::move(v), ""});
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

// Integer sum of the words of one vector, 256 bits at a time where the CPU
// can, so that the read and not the adding sets the pace (n a multiple of 32).
__attribute__((target("avx2"))) std::uint64_t SumWordsAvx2(const float* p, std::size_t n) {
  __m256i acc[4] = {};
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    for (int r = 0; r < 4; ++r) {
      acc[r] = _mm256_add_epi32(acc[r], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 8 * r)));
    }
  }
  __m256i all = _mm256_add_epi32(_mm256_add_epi32(acc[0], acc[1]), _mm256_add_epi32(acc[2], acc[3]));
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), all);
  std::uint64_t sum = 0;
  for (auto l : lanes) sum += l;
  return sum;
}

std::uint64_t SumWords(const float* p, std::size_t n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return SumWordsAvx2(p, n);
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t w;
    std::memcpy(&w, p + k, sizeof w);
    sum += w;
  }
  return sum;
}

// One streaming read of every stored vector: what no exhaustive query can
// beat. Summed as integers so the loop vectorises without reordering floats.
std::uint64_t ReadAll(const std::vector<Embedding>& vectors, std::size_t threads) {
  constexpr std::size_t kParts = 256;
  std::vector<std::uint64_t> sums(kParts);
  tolvar::ParallelFor(
      kParts,
      [&](std::size_t part) {
        std::size_t begin = vectors.size() * part / kParts, end = vectors.size() * (part + 1) / kParts;
        std::uint64_t sum = 0;
        for (std::size_t i = begin; i < end; ++i) sum += SumWords(vectors[i].data(), vectors[i].size());
        sums[part] = sum;
      },
      threads);
  std::uint64_t total = 0;
  for (auto v : sums) total += v;
  return total;
}

// numpy in a process of its own, one query per line asked on its input, at
// the same thread count; says which BLAS it runs on.
class Numpy {
 public:
  explicit Numpy(std::size_t threads) {
    static const char* script = R"PY(
import sys, time
import numpy as np
n, d, k = map(int, sys.argv[1:4])
blas = sorted({l.split()[-1] for l in open('/proc/self/maps') if 'blas' in l.lower() and l.split()[-1].startswith('/')})
rng = np.random.default_rng(42)
m = rng.standard_normal((n, d), dtype=np.float32)
m /= np.linalg.norm(m, axis=1, keepdims=True)
qs = rng.standard_normal((16, d), dtype=np.float32)
qs /= np.linalg.norm(qs, axis=1, keepdims=True)
print("ready " + (",".join(blas) or "numpy's own BLAS"), flush=True)
i = 0
for line in sys.stdin:
    q = qs[i % 16]
    i += 1
    s = m @ q
    top = np.argpartition(-s, k)[:k]
    top = top[np.argsort(-s[top])]
    print(len(top), flush=True)
)PY";
    path_ = std::filesystem::temp_directory_path() / fmt::format("norvek_bench_{}.py", ::getpid());
    std::ofstream(path_) << script;
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string t = std::to_string(threads);
      ::setenv("OPENBLAS_NUM_THREADS", t.c_str(), 1);
      ::setenv("OMP_NUM_THREADS", t.c_str(), 1);
      std::string n = std::to_string(DocCount()), d = std::to_string(kDim), k = std::to_string(kResults);
      ::execl("/usr/bin/python3", "python3", path_.c_str(), n.c_str(), d.c_str(), k.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    char line[4096];
    if (std::fgets(line, sizeof line, from_) != nullptr && std::strncmp(line, "ready ", 6) == 0) {
      blas_ = std::string(line + 6);
      if (!blas_.empty() && blas_.back() == '\n') blas_.pop_back();
      ok_ = true;
    }
  }
  ~Numpy() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove(path_);
  }
  bool ok() const { return ok_; }
  const std::string& blas() const { return blas_; }
  void Query() {
    char line[64];
    if (std::fputs("q\n", to_) < 0 || std::fflush(to_) != 0 || std::fgets(line, sizeof line, from_) == nullptr) {
      std::fprintf(stderr, "numpy stopped\n");
      std::exit(1);
    }
  }

 private:
  std::filesystem::path path_;
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool ok_ = false;
  std::string blas_;
};

// Keeps the process, and so the pool and numpy, to the first `threads` CPUs.
void UseCpus(std::size_t threads) {
  cpu_set_t all, some;
  CPU_ZERO(&some);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
  std::size_t taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < threads; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &some);
      ++taken;
    }
  }
  ::sched_setaffinity(0, sizeof some, &some);
}

bool Run(std::size_t threads) {
  UseCpus(threads);
  if (tolvar::CpuCount() != threads) {
    std::printf("\nvector query at %zu threads: only %zu CPUs here, skipped\n", threads, tolvar::CpuCount());
    return true;
  }
  Fixture& f = Shared();
  Numpy numpy(threads);
  std::size_t i = 0;
  std::uint64_t sink = 0;
  tolvar::bench::Comparison c{
      fmt::format("vector query, {} x {}, top {}, {} thread(s)", DocCount(), kDim, kResults, threads),
      {{"one streaming read of the stored vectors (floor)", [&] { sink += ReadAll(f.vectors, threads); }},
       {"norvek QueryEmbedding",
        [&] {
          auto r = f.collection->QueryEmbedding(Context::Background(), f.queries[i++ % f.queries.size()], kResults,
                                                {}, {});
          if (!r) std::exit(1);
          benchmark::DoNotOptimize(r);
        },
        1.2}}};
  if (numpy.ok()) c.sides.push_back({"numpy matrix-vector + argpartition", [&] { numpy.Query(); }});
  bool met = tolvar::bench::RunPaired(c, 20);
  std::printf("  dot-product kernels on this CPU:");
  for (auto k : tolvar::norvek::internal::DotProductKernels()) std::printf(" %.*s", static_cast<int>(k.size()), k.data());
  std::printf(" (the last one runs)\n");
  if (numpy.ok()) {
    std::printf("  numpy on %s, %zu BLAS thread(s), its matrix in one block\n", numpy.blas().c_str(), threads);
  } else {
    std::printf("  numpy reference: not available (python3-numpy missing)\n");
  }
  benchmark::DoNotOptimize(sink);
  return met;
}

}  // namespace

// Without arguments, runs itself once per thread count, so that each run
// starts its pool on its own CPUs.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--threads") == 0) {
    return Run(static_cast<std::size_t>(std::atoi(argv[2]))) ? 0 : 1;
  }
  int status = 0;
  for (int threads : {1, 8}) {
    std::string cmd = fmt::format("'{}' --threads {}", argv[0], threads);
    if (std::system(cmd.c_str()) != 0) status = 1;
  }
  return status;
}
