// Indexing a folder of plain text into a corpus with the offline hashing
// embedder (no network in the figure, no pause between batches): MB/s of
// reading, chunking, embedding and storing, against a floor in the same run
// that does the same work as plainly as a user's own script would (reads and
// cuts the same files the same way, embeds every chunk with the same
// embedder on as many threads, writes each chunk's text and vector with one
// fsync per batch of files; goal: <= 2x its time), and `cat` of the files.
// Then the peak resident memory of a process that indexes 50 MB and one that
// indexes 200 MB (CORPUS_BENCH_SIZES="50,200" in MB changes them, "0" leaves
// them out), and of one that indexes a single text file of 100 MiB, the
// largest a corpus takes (CORPUS_BENCH_LARGE=0 leaves it out). The goal there
// is memory bounded by the batch and the largest file's text, not by the
// corpus nor by the file's chunks. Beside the wall-clock ratio the CPU time
// of both sides is compared; CORPUS_BENCH_WORDS=n writes text of n words with
// the frequencies of prose instead of a vocabulary of 16. Last, many small
// files against the same text in one file (CORPUS_BENCH_SMALL="1000,10000"
// files; CORPUS_BENCH_EMBEDDER="hash,service" the embedders).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/corpus/document_processor.h"
#include "pkg/corpus/indexer.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/thread_pool.h"
#include "pkg/search/embeddings/ollama_embedder.h"
#include "pkg/search/embeddings/simple_embedder.h"
#include "tests/support/fake_embedder.h"
#include "tests/support/fake_http_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;

constexpr std::size_t kFileBytes = 1 << 20;

const search::embeddings::Model kModel{
    .id = "hash-embed", .name = "Hash", .dimension = 256, .type = "local", .api_provider = "bench"};

class HashFactory final : public search::embeddings::Factory {
 public:
  Result<std::shared_ptr<search::embeddings::Embedder>> CreateEmbedder(const search::embeddings::Model& m) const override {
    return search::embeddings::NewSimpleEmbedder(m);
  }
  Status DownloadModel(const Context&, std::string_view) const override { return Ok(); }
  std::vector<search::embeddings::Model> ListAvailableModels() const override { return {kModel}; }
};

// Words drawn from a small vocabulary, in lines, so chunks look like prose.
// CORPUS_BENCH_WORDS=n draws them instead from n made-up words with the
// frequencies of natural text (the k-th most common one k times rarer than
// the first), where the embedder's memo of word digests hits far less.
void WriteTree(const fs::path& dir, std::size_t megabytes) {
  fs::create_directories(dir);
  std::mt19937 rng(42);
  std::vector<std::string> words = {"field",   "river",  "engine", "harvest", "winter", "market",
                                    "letter",  "garden", "orchard", "ledger", "window", "bridge",
                                    "signal",  "meadow", "copper", "lantern"};
  std::discrete_distribution<std::size_t> natural;
  const char* n = std::getenv("CORPUS_BENCH_WORDS");
  if (n != nullptr) {
    words.clear();
    std::vector<double> weights;
    for (std::size_t k = 0, count = std::max(1ul, std::stoul(n)); k < count; ++k) {
      std::string w;
      for (std::size_t len = 2 + rng() % 9; w.size() < len;) w += static_cast<char>('a' + rng() % 26);
      words.push_back(std::move(w));
      weights.push_back(1.0 / static_cast<double>(k + 1));
    }
    natural = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  for (std::size_t f = 0; f < megabytes; ++f) {
    std::string text;
    text.reserve(kFileBytes + 64);
    while (text.size() < kFileBytes) {
      for (int w = 0; w < 12; ++w) {
        text += words[n != nullptr ? natural(rng) : rng() % 16];
        text += ' ';
      }
      text += '\n';
    }
    std::ofstream(dir / fmt::format("part-{:04}.txt", f), std::ios::binary) << text;
  }
}

// One file of `megabytes` MiB of the same prose.
void WriteLargeFile(const fs::path& dir, std::size_t megabytes) {
  fs::create_directories(dir);
  std::mt19937 rng(7);
  static const char* words[] = {"field", "river", "engine", "harvest", "winter", "market", "letter", "garden"};
  std::ofstream out(dir / "large.txt", std::ios::binary);
  const std::size_t bytes = megabytes << 20;
  std::string line;
  for (std::size_t written = 0; written < bytes;) {
    line.clear();
    for (int w = 0; w < 12; ++w) {
      line += words[rng() % 8];
      line += ' ';
    }
    line += '\n';
    line.resize(std::min(line.size(), bytes - written));
    out << line;
    written += line.size();
  }
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs in a child of its own, so that its peak memory is its own.
int IndexChild(const fs::path& data, const fs::path& tree,
               std::shared_ptr<const search::embeddings::Factory> factory = std::make_shared<HashFactory>(),
               corpus::IndexerOptions options = {.batch_pause = {}}) {
  auto managers = std::make_shared<LateRef<corpus::IndexManager>>();
  auto store = std::make_shared<corpus::CorpusContainer>(data, managers);
  const std::string model_id = factory->ListAvailableModels().front().id;
  auto manager = std::make_shared<corpus::CorpusIndexManager>(store, std::move(factory), options);
  managers->Fill(manager);
  auto c = store->CreateCorpus({"bench", ""});
  corpus::UpdateCorpusData update;
  update.embedding_model = model_id;
  if (!c || !store->UpdateCorpus(c->id, update) || !store->AddCorpusFolder(c->id, tree.string(), true)) return 2;
  auto started = store->StartIndexing(c->id);
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().message().c_str());
    return 3;
  }
  manager->WaitForRun(c->id);
  auto state = store->LoadIndexState(c->id);
  if (!state || !*state || (*state)->status != "completed" || (*state)->failed_count != 0) return 4;
  return 0;
}

// The floor: the same result done the plainest way a user's own script
// would, which is the least any indexer must do: the files in the indexer's
// batches, each read and cut by the same processor, every chunk embedded by
// the same embedder on as many threads as a run embeds with, and each
// chunk's text and vector appended to one file per batch, made durable with
// one fsync. Nothing of the index, its metadata or its resume points.
int FloorChild(const fs::path& out_dir, const fs::path& tree) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(tree)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  const int batch = corpus::IndexerOptions{}.batch_size;
  const corpus::DocumentProcessor processor;
  const auto embedder = search::embeddings::NewSimpleEmbedder(kModel);
  const std::size_t threads = std::min<std::size_t>(CpuCount(), 4);
  fs::create_directories(out_dir);
  for (std::size_t first = 0; first < files.size(); first += batch) {
    std::vector<std::string> chunks;
    for (std::size_t i = first; i < std::min(files.size(), first + batch); ++i) {
      auto text = ReadFile(files[i]);
      if (!text) return 1;
      for (auto& chunk : processor.chunkContent(*text, "hash")) chunks.push_back(std::move(chunk.content));
    }
    std::vector<search::embeddings::Vector> vectors(chunks.size());
    std::atomic<bool> failed = false;
    ParallelFor(
        chunks.size(),
        [&](std::size_t k) {
          auto v = embedder->Embed(Context::Background(), chunks[k], search::embeddings::kDocument);
          if (v) vectors[k] = std::move(*v);
          if (!v) failed = true;
        },
        threads);
    if (failed) return 1;
    std::string bytes;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      bytes += chunks[k];
      bytes.append(reinterpret_cast<const char*>(vectors[k].data()), vectors[k].size() * sizeof(float));
    }
    int fd = ::open((out_dir / fmt::format("batch-{}", first)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 1;
    if (::fsync(fd) != 0 || ::close(fd) != 0) return 1;
  }
  return 0;
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the child
  long peak_kb = 0;
};

Run Measure(const std::function<int()>& body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  Run r{Seconds(start), cpu(usage.ru_utime) + cpu(usage.ru_stime), usage.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed (%d)\n", status);
    std::exit(1);
  }
  return r;
}

// One file of text `chars` long: lines of prose-like words, ending in a
// line feed, different for every `seed`.
std::string SmallText(std::size_t chars, unsigned seed) {
  static const char* words[] = {"field", "river", "engine", "harvest", "winter", "market", "letter", "garden",
                                "orchard", "ledger", "window", "bridge", "signal", "meadow", "copper", "lantern"};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < chars) {
    for (int w = 0; w < 12 && text.size() < chars; ++w) {
      text += words[rng() % 16];
      text += ' ';
    }
    text.back() = '\n';
  }
  text.resize(chars);
  text.back() = '\n';
  return text;
}

// An embedding service on 127.0.0.1 that answers at once (the Ollama form).
class ServiceFactory final : public search::embeddings::Factory {
 public:
  explicit ServiceFactory(std::string base_url) : base_url_(std::move(base_url)) {}
  Result<std::shared_ptr<search::embeddings::Embedder>> CreateEmbedder(const search::embeddings::Model& m) const override {
    return std::shared_ptr<search::embeddings::Embedder>(search::embeddings::NewOllamaEmbedder(base_url_, m));
  }
  Status DownloadModel(const Context&, std::string_view) const override { return Ok(); }
  std::vector<search::embeddings::Model> ListAvailableModels() const override {
    return {{.id = "stand-in", .name = "Stand-in", .dimension = 64, .type = "ollama", .api_provider = "ollama"}};
  }

 private:
  std::string base_url_;
};

std::vector<std::size_t> Counts(const char* env, std::vector<std::size_t> fallback) {
  if (env == nullptr) return fallback;
  std::vector<std::size_t> out;
  std::stringstream in(env);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty() && std::stoul(part) > 0) out.push_back(std::stoul(part));
  }
  return out;
}

// Many small files against the same text in one file, indexed the same way
// with the same embedder: the reference is the one file, as its text, its
// chunks and their embeddings are the same work; what the many files cost
// beyond it is what each file costs the run (goal: <= 2x). Every file is
// 1,700 characters, one chunk.
void SmallFiles(const fs::path& root) {
  const auto counts = Counts(std::getenv("CORPUS_BENCH_SMALL"), {1000, 10000});
  if (counts.empty()) return;
  fake_http::FakeHttpServer service;
  fake_http::ServeEmbeddings(service);
  struct Embedding {
    std::string name;
    std::shared_ptr<const search::embeddings::Factory> factory;
  };
  std::vector<Embedding> embedders;
  const char* which = std::getenv("CORPUS_BENCH_EMBEDDER");
  const std::string chosen = which ? which : "hash,service";
  if (chosen.find("hash") != std::string::npos) embedders.push_back({"hashing", std::make_shared<HashFactory>()});
  if (chosen.find("service") != std::string::npos) {
    embedders.push_back({"service", std::make_shared<ServiceFactory>(service.base_url())});
  }
  const char* rounds_env = std::getenv("CORPUS_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
  constexpr std::size_t kChars = 1700;
  std::printf("\nmany files of %zu characters (one chunk each) against the same text in one file\n", kChars);
  std::printf("%8s %10s %12s %12s %10s %12s %12s\n", "files", "embedder", "one file s", "files s", "x one", "ms a file",
              "x one CPU");
  for (std::size_t n : counts) {
    const fs::path many = root / fmt::format("small-{}", n);
    const fs::path one = root / fmt::format("one-{}", n);
    fs::create_directories(many);
    fs::create_directories(one);
    {
      std::ofstream whole(one / "all.txt", std::ios::binary);
      for (std::size_t i = 0; i < n; ++i) {
        const std::string text = SmallText(kChars, static_cast<unsigned>(i));
        std::ofstream(many / fmt::format("f{:06}.txt", i), std::ios::binary) << text;
        whole << text;
      }
    }
    for (const auto& e : embedders) {
      std::vector<double> one_s, many_s, one_cpu, many_cpu;
      const fs::path data = root / "data-small";
      for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
          // The sides take turns, the first one changing each round.
          const bool many_side = (side + round) % 2 == 1;
          fs::create_directories(data);
          Run r = Measure([&] { return IndexChild(data, many_side ? many : one, e.factory); });
          fs::remove_all(data);
          (many_side ? many_s : one_s).push_back(r.seconds);
          (many_side ? many_cpu : one_cpu).push_back(r.cpu_seconds);
          if (std::getenv("CORPUS_BENCH_TRACE") != nullptr) {
            std::fprintf(stderr, "%zu %s %s: %.3f s (CPU %.3f s)\n", n, e.name.c_str(), many_side ? "files" : "one",
                         r.seconds, r.cpu_seconds);
          }
        }
      }
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      const double x = median(many_s) / median(one_s);
      std::printf("%8zu %10s %12.3f %12.3f %7.2fx %-5s %9.3f %11.2fx\n", n, e.name.c_str(), median(one_s),
                  median(many_s), x, x <= 2.0 ? "met" : "MISS",
                  (median(many_s) - median(one_s)) * 1000.0 / static_cast<double>(n),
                  median(many_cpu) / median(one_cpu));
      std::fflush(stdout);
    }
    fs::remove_all(many);
    fs::remove_all(one);
  }
  std::printf("x one = time of the many files / time of the one file (median of alternating runs, goal <= 2x);\n"
              "ms a file = what each file adds; the service embedder is a stand-in on 127.0.0.1 that answers at once\n");
}

}  // namespace

int main() {
  const std::vector<std::size_t> sizes = Counts(std::getenv("CORPUS_BENCH_SIZES"), {50, 200});
  fs::path root = fs::temp_directory_path() / fmt::format("corpus-bench-{}", ::getpid());
  std::printf("%8s %12s %12s %14s %12s %10s %14s %12s\n", "MB", "index MB/s", "floor MB/s", "x floor", "cat MB/s",
              "x cat", "peak RSS MB", "x floor CPU");
  for (std::size_t mb : sizes) {
    fs::path tree = root / fmt::format("tree-{}", mb);
    WriteTree(tree, mb);
    std::string cat = fmt::format("cat '{}'/*.txt > /dev/null", tree.string());
    Run reference = Measure([&] { return std::system(cat.c_str()) == 0 ? 0 : 1; });
    fs::path data = root / fmt::format("data-{}", mb);
    fs::create_directories(data);
    // Floor and index take turns, three rounds each (CORPUS_BENCH_ROUNDS
    // changes it); medians are compared.
    std::vector<double> floor_s, index_s, floor_cpu, index_cpu;
    long peak_kb = 0;
    const char* rounds_env = std::getenv("CORPUS_BENCH_ROUNDS");
    const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
    for (int round = 0; round < rounds; ++round) {
      fs::path out = root / fmt::format("floor-{}", mb);
      Run floored = Measure([&] { return FloorChild(out, tree); });
      floor_s.push_back(floored.seconds);
      floor_cpu.push_back(floored.cpu_seconds);
      fs::remove_all(out);
      Run indexed = Measure([&] { return IndexChild(data, tree); });
      index_s.push_back(indexed.seconds);
      index_cpu.push_back(indexed.cpu_seconds);
      // CORPUS_BENCH_TRACE=1 shows each round's times and CPU (how busy the
      // index kept the processors it had).
      if (std::getenv("CORPUS_BENCH_TRACE") != nullptr) {
        std::fprintf(stderr, "round %d: floor %.3f s (CPU %.3f s), index %.3f s (CPU %.3f s)\n", round,
                     floored.seconds, floored.cpu_seconds, indexed.seconds, indexed.cpu_seconds);
      }
      peak_kb = std::max(peak_kb, indexed.peak_kb);
      fs::remove_all(data);
      fs::create_directories(data);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    double index_rate = static_cast<double>(mb) / median(index_s);
    double floor_rate = static_cast<double>(mb) / median(floor_s);
    double cat_rate = static_cast<double>(mb) / reference.seconds;
    double x_floor = floor_rate / index_rate;
    std::printf("%8zu %12.2f %12.2f %8.2fx %-5s %12.1f %9.1fx %14.1f %11.2fx\n", mb, index_rate, floor_rate, x_floor,
                x_floor <= 2.0 ? "met" : "MISS", cat_rate, cat_rate / index_rate, static_cast<double>(peak_kb) / 1024.0,
                median(index_cpu) / median(floor_cpu));
    std::fflush(stdout);
    fs::remove_all(tree);
    fs::remove_all(data);
  }
  const char* large = std::getenv("CORPUS_BENCH_LARGE");
  if (!large || std::string(large) != "0") {
    fs::path tree = root / "large";
    WriteLargeFile(tree, 100);
    std::string cat = fmt::format("cat '{}'/large.txt > /dev/null", tree.string());
    Run reference = Measure([&] { return std::system(cat.c_str()) == 0 ? 0 : 1; });
    fs::path data = root / "data-large";
    fs::create_directories(data);
    Run indexed = Measure([&] { return IndexChild(data, tree); });
    std::printf("%8s %12.2f %12s %14s %12.1f %9.1fx %14.1f  (one file; peak RSS / file size %.2f)\n", "1x100",
                100 / indexed.seconds, "-", "-", 100 / reference.seconds, indexed.seconds / reference.seconds,
                static_cast<double>(indexed.peak_kb) / 1024.0, static_cast<double>(indexed.peak_kb) / 1024.0 / 100.0);
    fs::remove_all(tree);
    fs::remove_all(data);
  }
  SmallFiles(root);
  std::printf("x floor = index time / floor time (median of alternating runs; goal <= 2x); x floor CPU = the\n"
              "same for the CPU time the two used (steadier on a busy machine); x cat = index time /\n"
              "cat time of the same files; peak RSS should stay flat as the corpus grows, and for one large\n"
              "file stay near its text, not grow with its chunks\n");
  fs::remove_all(root);
  return 0;
}
