// Exhaustive query time of the vector database over 100k 1024-d vectors
// (NORVEK_BENCH_DOCS changes the count) at 1 and at 8 threads, against the
// memory-bandwidth floor (one streaming read of the same bytes, laid out in
// one block; goal: <= 1.2x of it) and numpy's matrix-vector product with
// argpartition over the same shape on the machine's BLAS at the same thread
// count (goal: <= 1.0x of it). The collection keeps its vectors on 2 MiB
// pages where the system grants them; a read of the same bytes from such
// pages is printed beside the floor for reference.
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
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
#include "pkg/search/norvek_engine.h"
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
  std::vector<float> flat;  // the same vectors end to end in one allocation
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
      fx->flat.insert(fx->flat.end(), v.begin(), v.end());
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

// The bits of every word OR-ed together, 256 bits a load in four
// independent chains: one load per 32 bytes and nothing else, so the read
// alone sets the pace.
__attribute__((target("avx2"))) std::uint64_t OrWordsAvx2(const float* p, std::size_t n) {
  __m256i acc[4] = {};
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    for (int r = 0; r < 4; ++r) {
      acc[r] = _mm256_or_si256(acc[r], _mm256_load_si256(reinterpret_cast<const __m256i*>(p + k + 8 * r)));
    }
  }
  __m256i all = _mm256_or_si256(_mm256_or_si256(acc[0], acc[1]), _mm256_or_si256(acc[2], acc[3]));
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), all);
  std::uint64_t out = lanes[0] | lanes[1] | lanes[2] | lanes[3];
  for (; k < n; ++k) {
    std::uint32_t w;
    std::memcpy(&w, p + k, sizeof w);
    out |= w;
  }
  return out;
}

std::uint64_t OrWords(const float* p, std::size_t n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return OrWordsAvx2(p, n);
  std::uint64_t out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t w;
    std::memcpy(&w, p + k, sizeof w);
    out |= w;
  }
  return out;
}

// One streaming read of every stored byte: what no exhaustive query can
// beat. Split at 4 KiB boundaries so each part's loads stay aligned.
std::uint64_t ReadAll(const float* data, std::size_t n, std::size_t threads) {
  constexpr std::size_t kParts = 256;
  constexpr std::size_t kPage = 1024;  // floats
  std::vector<std::uint64_t> parts(kParts);
  tolvar::ParallelFor(
      kParts,
      [&](std::size_t part) {
        std::size_t begin = n / kPage * part / kParts * kPage;
        std::size_t end = part + 1 == kParts ? n : n / kPage * (part + 1) / kParts * kPage;
        parts[part] = OrWords(data + begin, end - begin);
      },
      threads);
  std::uint64_t total = 0;
  for (auto v : parts) total |= v;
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
      // The machine's own tuning of OpenBLAS, not this environment's.
      ::unsetenv("OPENBLAS_CORETYPE");
      ::unsetenv("OPENBLAS_L2_SIZE");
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

// The query texts "0".."15" stand for the fixture's query vectors.
class QueryTable final : public tolvar::search::Embedder {
 public:
  explicit QueryTable(const std::vector<Embedding>& queries) : queries_(queries) {}
  std::int64_t Dimension() const override { return kDim; }
  tolvar::Result<tolvar::search::embeddings::Vector> Embed(const Context&, std::string_view text,
                                                          tolvar::search::embeddings::EmbeddingType) const override {
    return queries_[static_cast<std::size_t>(std::atoi(std::string(text).c_str())) % queries_.size()];
  }
  tolvar::Result<std::vector<tolvar::search::embeddings::Vector>> EmbedBatch(
      const Context&, const std::vector<std::string>&, tolvar::search::embeddings::EmbeddingType) const override {
    return tolvar::Fail("not used");
  }
  tolvar::search::embeddings::Model ModelInfo() const override { return {}; }

 private:
  std::vector<Embedding> queries_;
};

// The same vectors stored in an index folder, as a corpus's are, when
// NORVEK_BENCH_FOLDER names a folder to hold them (about 450 MB at 100k).
std::string StoredIndex() {
  const char* env = std::getenv("NORVEK_BENCH_FOLDER");
  if (env == nullptr) return "";
  std::filesystem::path dir = std::filesystem::path(env) / fmt::format("norvek-bench-{}", DocCount());
  if (std::filesystem::exists(dir / "done")) return dir.string();
  std::filesystem::remove_all(dir);
  Fixture& f = Shared();
  auto engine = tolvar::search::NewNorvekEngineForIndexing(dir.string(), std::make_shared<QueryTable>(f.queries));
  if (!engine) return "";
  std::vector<tolvar::search::Document> batch;
  for (int i = 0; i < DocCount(); ++i) {
    const float* v = f.flat.data() + static_cast<std::size_t>(i) * kDim;
    batch.push_back({fmt::format("doc-{}", i), "", tolvar::Json::object(), std::vector<float>(v, v + kDim)});
    if (batch.size() == 1000 || i + 1 == DocCount()) {
      if (!(*engine)->BatchIndex(Context::Background(), batch)) return "";
      batch.clear();
    }
  }
  std::ofstream(dir / "done") << "";
  return dir.string();
}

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
  // The floor reads the same bytes from one aligned block.
  const std::size_t words = f.flat.size();
  std::unique_ptr<float[], void (*)(float*)> aligned(
      static_cast<float*>(::operator new[](words * sizeof(float), std::align_val_t(64))),
      [](float* p) { ::operator delete[](p, std::align_val_t(64)); });
  std::memcpy(aligned.get(), f.flat.data(), words * sizeof(float));
  Numpy numpy(threads);
  std::size_t i = 0;
  std::uint64_t sink = 0;
  tolvar::bench::Comparison c{
      fmt::format("vector query, {} x {}, top {}, {} thread(s)", DocCount(), kDim, kResults, threads),
      {{"one streaming read of the same bytes (floor)", [&] { sink |= ReadAll(aligned.get(), words, threads); }},
       {"norvek QueryEmbedding",
        [&] {
          auto r = f.collection->QueryEmbedding(Context::Background(), f.queries[i++ % f.queries.size()], kResults,
                                                {}, {});
          if (!r) std::exit(1);
          benchmark::DoNotOptimize(r);
        },
        1.2}}};
  if (numpy.ok()) c.sides.push_back({"numpy matrix-vector + argpartition", [&] { numpy.Query(); }});
  // A corpus search opens its index's engine for each search.
  const std::string folder = StoredIndex();
  auto embedder = std::make_shared<QueryTable>(f.queries);
  if (!folder.empty()) {
    c.sides.push_back({"engine opened on the index folder + Search", [&] {
                         auto e = tolvar::search::NewNorvekEngine(folder, embedder);
                         if (!e) std::exit(1);
                         auto r = (*e)->Search(Context::Background(), std::to_string(i++), {.limit = kResults});
                         if (!r || r->size() != kResults) std::exit(1);
                       }});
  }
  // The same read from memory on 2 MiB pages, as the collection keeps its
  // vectors: shows how much of a lead over the floor the pages alone give.
  // Printed for reference; the goal stays against the floor above.
  const std::size_t huge_bytes = (words * sizeof(float) + (std::size_t{2} << 20) - 1) & ~((std::size_t{2} << 20) - 1);
  void* huge = ::aligned_alloc(std::size_t{2} << 20, huge_bytes);
  if (huge != nullptr) {
    (void)::madvise(huge, huge_bytes, MADV_HUGEPAGE);
    std::memcpy(huge, f.flat.data(), words * sizeof(float));
    c.sides.push_back({"the same read from 2 MiB pages (reference)",
                       [&] { sink |= ReadAll(static_cast<const float*>(huge), words, threads); }});
  }
  bool met = tolvar::bench::RunPaired(c, 20);
  if (huge != nullptr) {
    const double ratio = c.sides[1].Median() / c.sides.back().Median();
    std::printf("  norvek / the read from 2 MiB pages, medians: %.2fx (no goal)\n", ratio);
    std::free(huge);
  }
  if (!folder.empty() && numpy.ok()) {
    const double ratio = c.sides[3].Median() / c.sides[2].Median();
    std::printf("  engine search / numpy, medians: %.2fx  goal <= 1.20x: %s\n", ratio, ratio <= 1.2 ? "met" : "MISSED");
    met = met && ratio <= 1.2;
  } else if (folder.empty()) {
    std::printf("  engine search on a folder: set NORVEK_BENCH_FOLDER to a folder for the index\n");
  }
  if (numpy.ok()) {
    const double ratio = c.sides[1].Median() / c.sides[2].Median();
    const bool beat = ratio <= 1.0;
    std::printf("  norvek / numpy, medians: %.2fx  goal <= 1.00x: %s\n", ratio, beat ? "met" : "MISSED");
    met = met && beat;
  }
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
