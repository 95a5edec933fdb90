#include "pkg/corpus/indexer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "norvek/db.h"
#include "norvek/test_support.h"
#include "pkg/corpus/pdf_extractor.h"
#include "pkg/corpus/test_support.h"
#include "pkg/search/embeddings/simple_embedder.h"
#include "pkg/search/norvek_engine.h"
#include "pkg/utils/fs.h"

namespace tolvar::corpus {
namespace {

namespace fs = std::filesystem;
using search::embeddings::Embedder;
using search::embeddings::EmbeddingType;
using search::embeddings::Model;
using search::embeddings::Vector;

const Model kTestModel{.id = "test-embed", .name = "Test", .dimension = 256, .type = "local", .api_provider = "test"};

// Segment files in an index folder; a folder not there yet has none.
int SegmentFiles(const fs::path& index) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(index, ec)) {
    if (e.path().filename().string().starts_with("seg-") && e.is_regular_file(ec)) ++n;
  }
  return n;
}

// A bag of words: each lower-case word adds to one of 256 places.
Vector BagOfWords(std::string_view text) {
  Vector v(256, 0.0f);
  for (const auto& w : search::embeddings::Tokenize(text)) {
    std::string lower;
    for (char ch : w) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    v[std::hash<std::string>{}(lower) % v.size()] += 1.0f;
  }
  return v;
}

// Bag-of-words vectors, with a hook before every document embedding (the call's
// number counted from 1) that may fail it or hold it.
class HookedEmbedder final : public Embedder {
 public:
  using Hook = std::function<Status(const Context&, int call)>;
  explicit HookedEmbedder(Hook hook) : hook_(std::move(hook)) {}
  std::int64_t Dimension() const override { return kTestModel.dimension; }
  Result<Vector> Embed(const Context& ctx, std::string_view text, EmbeddingType type) const override {
    if (type == search::embeddings::kDocument) {
      int call = ++calls_;
      if (hook_) {
        if (auto ok = hook_(ctx, call); !ok) return Fail(ok.error());
      }
    }
    return BagOfWords(text);
  }
  Result<std::vector<Vector>> EmbedBatch(const Context&, const std::vector<std::string>& texts,
                                         EmbeddingType) const override {
    std::vector<Vector> out;
    for (const auto& t : texts) out.push_back(BagOfWords(t));
    return out;
  }
  Model ModelInfo() const override { return kTestModel; }
  int calls() const { return calls_; }

 private:
  Hook hook_;
  mutable std::atomic<int> calls_ = 0;
};

class TestFactory final : public search::embeddings::Factory {
 public:
  explicit TestFactory(HookedEmbedder::Hook hook = {}) : embedder_(std::make_shared<HookedEmbedder>(std::move(hook))) {}
  Result<std::shared_ptr<Embedder>> CreateEmbedder(const Model&) const override { return embedder_; }
  Status DownloadModel(const Context&, std::string_view) const override { return Ok(); }
  std::vector<Model> ListAvailableModels() const override { return {kTestModel}; }
  const HookedEmbedder& embedder() const { return *embedder_; }

 private:
  std::shared_ptr<HookedEmbedder> embedder_;
};

// Holds the embedding of call `at` until released or cancelled.
class Gate {
 public:
  explicit Gate(int at) : at_(at) {}
  HookedEmbedder::Hook Hook() {
    return [this](const Context& ctx, int call) -> Status {
      if (call != at_) return Ok();
      // Registered before the lock is taken: it may run at once.
      auto wake = ScopedOnCancel(ctx, [this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || ctx.Done(); });
      return ctx.Err();
    };
  }
  void WaitReached() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reached_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  int at_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false, released_ = false;
};

// A PDF of two pages with one line of known text each, offsets exact.
std::string TwoPagePDF(const std::string& first, const std::string& second) {
  auto content = [](const std::string& text) { return "BT /F1 12 Tf 20 50 Td (" + text + ") Tj ET"; };
  std::string s1 = content(first), s2 = content(second);
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 100] /Contents 4 0 R /Resources << /Font << /F1 7 0 R >> >> >>",
      "<< /Length " + std::to_string(s1.size()) + " >>\nstream\n" + s1 + "\nendstream",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 100] /Contents 6 0 R /Resources << /Font << /F1 7 0 R >> >> >>",
      "<< /Length " + std::to_string(s2.size()) + " >>\nstream\n" + s2 + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  return testing::PDFOfObjects(objects);
}

// Polls until `done`, for at most `limit`: a file's end is written on a
// thread of the run's own, after the run has gone on to the next file.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

UpdateCorpusData ModelOnly(const std::string& model) {
  UpdateCorpusData d;
  d.embedding_model = model;
  return d;
}

// Runs `filter` of this test program in a child with `env` set; its wait
// status, or -1 when it could not be run.
int RunChild(std::initializer_list<std::pair<const char*, std::string>> env, const std::string& filter) {
  const std::string arg = "--gtest_filter=" + filter;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
    ::execl("/proc/self/exe", "indexer_test", arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

class IndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root_ = fs::temp_directory_path() / ("indexer-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "corpus");
    fs::create_directories(root_ / "src");
    managers_ = std::make_shared<LateRef<IndexManager>>();
    store_ = std::make_shared<CorpusContainer>(root_ / "corpus", managers_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::shared_ptr<CorpusIndexManager> Manager(HookedEmbedder::Hook hook = {}, IndexerOptions options = {}) {
    factory_ = std::make_shared<TestFactory>(std::move(hook));
    options.batch_pause = std::chrono::milliseconds(0);
    auto m = std::make_shared<CorpusIndexManager>(store_, factory_, options);
    managers_->Fill(m);
    return m;
  }
  // Starts a run and pauses it once `gate` is reached; the run has ended on
  // return, and its stored state is given.
  IndexState PausedAt(CorpusIndexManager& m, Gate& gate, const std::string& id) {
    EXPECT_TRUE(m.StartIndexing(id));
    gate.WaitReached();
    EXPECT_TRUE(m.PauseIndexing(id));
    m.WaitForRun(id);
    return Stored(id);
  }
  std::string Write(const std::string& rel, const std::string& text) {
    fs::path p = root_ / "src" / rel;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(WriteFileAtomic(p, text).has_value());
    return p.string();
  }
  Corpus NewCorpus(const std::string& model = kTestModel.id) {
    auto c = store_->CreateCorpus({"Docs", "test corpus"});
    EXPECT_TRUE(c.has_value());
    if (!model.empty()) {
      EXPECT_TRUE(store_->UpdateCorpus(c->id, ModelOnly(model)));
    }
    return *c;
  }
  IndexState Stored(const std::string& id) {
    auto s = store_->LoadIndexState(id);
    EXPECT_TRUE(s.has_value() && s->has_value());
    return s && *s ? **s : IndexState{};
  }
  IndexState RunToEnd(CorpusIndexManager& m, const std::string& id) {
    auto started = m.StartIndexing(id);
    EXPECT_TRUE(started.has_value()) << started.error().message();
    m.WaitForRun(id);
    return Stored(id);
  }
  std::map<std::string, std::string> ErrorsByPath(const IndexState& s) {
    std::map<std::string, std::string> out;
    for (const auto& e : s.errors) out[e.file_path] = e.error;
    return out;
  }
  int StoredChunks(const std::string& id) {
    auto engine = search::NewNorvekEngine((root_ / "corpus" / id / "search_index_test-embed").string(),
                                          std::make_shared<search::embeddings::SimpleEmbedder>(kTestModel));
    EXPECT_TRUE(engine.has_value()) << engine.error().message();
    if (!engine) return -1;
    auto stats = (*engine)->GetStats(Context::Background());
    return stats ? stats->document_count : -1;
  }

  fs::path root_;
  // Where the store finds the manager a test made last.
  std::shared_ptr<LateRef<IndexManager>> managers_;
  std::shared_ptr<CorpusContainer> store_;
  std::shared_ptr<TestFactory> factory_;
};

TEST_F(IndexerTest, TextMarkdownHtmlAndPdfAreIndexedAndFoundByTheirWords) {
  ASSERT_TRUE(CheckPDFSupport()) << "pdftotext (poppler-utils) is needed";
  Write("notes/plan.md", "# Plan\n\nThe orchard needs pruning before the frost arrives.\n");
  Write("notes/log.txt", "Mechanics replaced the gearbox of the old tractor on Monday.\n");
  Write("notes/deep/page.html", "<html><body><p>Beekeepers harvest honey from the hives in August.</p></body></html>");
  Write("notes/skip.csv", "a,b\n");
  std::string pdf = Write("manual.pdf", TwoPagePDF("Lighthouse keepers log every passing ship", "Page two describes the foghorn"));
  std::string locked = (root_ / "src" / "locked.pdf").string();
  ASSERT_EQ(std::system(fmt::format("qpdf --encrypt secret owner 256 -- '{}' '{}'", pdf, locked).c_str()), 0)
      << "qpdf is needed";

  auto m = Manager();
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "notes").string(), true));
  ASSERT_TRUE(store_->AddCorpusFile(c.id, pdf));
  ASSERT_TRUE(store_->AddCorpusFile(c.id, locked));
  ASSERT_TRUE(store_->AddCorpusURL(c.id, "https://example.invalid/page"));

  IndexState s = RunToEnd(*m, c.id);
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.processed_count, 4);
  EXPECT_EQ(s.failed_count, 1);
  EXPECT_EQ(s.total_documents, 6) << "five files and one address";
  EXPECT_TRUE(s.current_file.empty());
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].file_path, locked);
  EXPECT_EQ(s.errors[0].error, "failed to process document: failed to extract content: PDF is password protected or encrypted");
  EXPECT_EQ(s.session_id.size(), 36u);

  struct Case {
    std::string query, file;
  };
  for (const Case& k : std::vector<Case>{{"orchard pruning before the frost", "notes/plan.md"},
                                         {"gearbox of the old tractor", "notes/log.txt"},
                                         {"beekeepers harvest honey", "notes/deep/page.html"},
                                         {"lighthouse keepers passing ship", "manual.pdf"},
                                         {"foghorn", "manual.pdf"}}) {
    auto found = store_->SearchInCorpus(Context::Background(), c.id, k.query, 3);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    ASSERT_FALSE(found->empty()) << k.query;
    EXPECT_LE(found->size(), 3u);
    const auto& best = found->front();
    EXPECT_EQ(best.metadata.at("file_path"), (root_ / "src" / k.file).string()) << k.query;
    EXPECT_EQ(best.metadata.at("source"), "corpus");
    EXPECT_EQ(best.metadata.at("corpus_id"), c.id);
    EXPECT_EQ(best.metadata.at("chunk_index"), "0");
    EXPECT_GT(best.score, 0);
  }
  auto md = store_->SearchInCorpus(Context::Background(), c.id, "orchard", 1);
  ASSERT_TRUE(md && !md->empty());
  EXPECT_EQ(md->front().metadata.at("title"), "Plan");
  EXPECT_EQ(md->front().metadata.at("file_type"), "md");
}

TEST_F(IndexerTest, BadSourcesFailAloneAndTheRestIsIndexed) {
  std::string good = Write("good.txt", "A perfectly ordinary text about gardens.");
  std::string missing = (root_ / "src" / "missing.txt").string();
  std::string device = (root_ / "src" / "zero.txt").string();
  fs::create_symlink("/dev/zero", device);
  std::string loop = (root_ / "src" / "loop.txt").string();
  fs::create_symlink(loop, loop);
  std::string big = (root_ / "src" / "big.txt").string();
  { std::ofstream(big).close(); }
  fs::resize_file(big, 2ull << 30);  // sparse: nothing is written
  std::string junk = Write("junk.pdf", "%PDF-1.4\nthis is not a PDF at all\n");
  std::string no_folder = (root_ / "src" / "no-such-folder").string();
  fs::create_directories(root_ / "src" / "loopdir");
  fs::create_directory_symlink(root_ / "src" / "loopdir", root_ / "src" / "loopdir" / "again");
  Write("loopdir/inside.md", "Inside the looping folder.");

  auto m = Manager();
  Corpus c = NewCorpus();
  for (const auto& f : {good, missing, device, loop, big, junk}) ASSERT_TRUE(store_->AddCorpusFile(c.id, f));
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, no_folder, true));
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "loopdir").string(), true));

  IndexState s = RunToEnd(*m, c.id);
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.processed_count, 2) << "good.txt and the file in the looping folder";
  EXPECT_EQ(s.failed_count, 5);
  auto errors = ErrorsByPath(s);
  struct Case {
    std::string path, starts;
  };
  for (const Case& k : std::vector<Case>{
           {missing, "failed to process document: failed to stat file: "},
           {device, "failed to process document: failed to stat file: " + device + " is a symbolic link"},
           {loop, "failed to process document: failed to stat file: "},
           {big, "failed to process document: file size 2147483648 exceeds maximum allowed size of 104857600 bytes"},
           {junk, "failed to process document: failed to extract content: pdftotext failed: "},
           {no_folder, "cannot access folder " + no_folder + ": "},
       }) {
    ASSERT_TRUE(errors.contains(k.path)) << k.path;
    EXPECT_TRUE(errors[k.path].starts_with(k.starts)) << errors[k.path];
  }
  EXPECT_EQ(StoredChunks(c.id), 2);
}

TEST_F(IndexerTest, StartRefusalsAndTheStateFileRules) {
  auto m = Manager();
  Corpus none = NewCorpus("");
  EXPECT_EQ(m->StartIndexing(none.id).error().message(), "embedding model not configured for corpus");
  EXPECT_FALSE(fs::exists(root_ / "corpus" / none.id / kIndexStateFileName));

  Corpus old = NewCorpus("voyage-3");
  EXPECT_EQ(m->StartIndexing(old.id).error().message(), "embedding model not found: voyage-3");
  EXPECT_EQ(m->StartIndexing("no-such").error().message(), "failed to get corpus: corpus not found: no-such");
  EXPECT_EQ(m->PauseIndexing(old.id).error().message(), "no indexing operation is running for corpus " + old.id);

  // The model names a folder inside the corpus: one path component or none.
  for (const std::string bad : {"../../outside", "a/b", "..", "."}) {
    auto r = store_->UpdateCorpus(old.id, ModelOnly(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().message().find("single path component"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(store_->GetCorpus(old.id)->embedding_model, "voyage-3");
  EXPECT_TRUE(store_->UpdateCorpus(old.id, ModelOnly("")).has_value());

  // Never indexed: no state, no failure; a search refuses.
  auto never = m->GetIndexState(old.id);
  ASSERT_TRUE(never.has_value());
  EXPECT_FALSE(never->has_value());
  Corpus fresh = NewCorpus();
  EXPECT_EQ(store_->SearchInCorpus(Context::Background(), fresh.id, "x", 3).error().message(),
            "corpus is not indexed or indexing is not complete");

  // "running" left behind by a process that ended waits to be resumed, and
  // its errors are only those of its files, however often that happens.
  IndexState left;
  left.session_id = "s-1";
  left.status = "running";
  left.embedding_model = kTestModel.id;
  left.total_documents = 4;
  left.processed_count = 3;
  left.current_file = "/somewhere/c.txt";
  for (int kill = 0; kill < 2; ++kill) {
    ASSERT_TRUE(store_->SaveIndexState(fresh.id, left));
    auto polled = store_->GetCurrentIndexStateForPolling(fresh.id);
    ASSERT_TRUE(polled.has_value() && polled->has_value());
    EXPECT_EQ((*polled)->status, "paused");
    EXPECT_EQ((*polled)->processed_count, 3);
    EXPECT_EQ((*polled)->current_file, "");
    EXPECT_TRUE((*polled)->errors.empty()) << (*polled)->errors[0].error;
    EXPECT_EQ(Stored(fresh.id).status, "paused");
    EXPECT_EQ(store_->SearchInCorpus(Context::Background(), fresh.id, "x", 3).error().message(),
              "corpus is not indexed or indexing is not complete");
  }

  // A restart keeps the session; the counts never pass the total of what
  // is there now (nothing), not even in the answer the screen shows at once.
  auto restarted = m->StartIndexing(fresh.id);
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(restarted->total_documents, 0);
  EXPECT_EQ(restarted->processed_count, 0) << "3 done of 0";
  m->WaitForRun(fresh.id);
  IndexState resumed = Stored(fresh.id);
  EXPECT_EQ(resumed.session_id, "s-1");
  EXPECT_EQ(resumed.total_documents, 0);
  EXPECT_EQ(resumed.processed_count, 0);
  EXPECT_EQ(resumed.status, "completed");
  auto empty = store_->SearchInCorpus(Context::Background(), fresh.id, "anything", 0);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  {
    // A run that began after the search read the state holds the index for
    // adding: the search says so in the user's words.
    auto adding = search::NewNorvekEngineForIndexing(m->IndexPath(fresh.id, kTestModel.id).string(),
                                                     std::make_shared<search::embeddings::SimpleEmbedder>(kTestModel));
    ASSERT_TRUE(adding.has_value()) << adding.error().message();
    EXPECT_EQ(store_->SearchInCorpus(Context::Background(), fresh.id, "anything", 0).error().message(),
              "corpus is not indexed or indexing is not complete");
  }

  // Clearing removes the index folder of the current model and the state.
  ASSERT_TRUE(fs::exists(m->IndexPath(fresh.id, kTestModel.id)));
  ASSERT_TRUE(m->ClearCompletedIndex(fresh.id));
  EXPECT_FALSE(fs::exists(m->IndexPath(fresh.id, kTestModel.id)));
  EXPECT_FALSE(fs::exists(root_ / "corpus" / fresh.id / kIndexStateFileName));
  EXPECT_TRUE(m->ClearCompletedIndex(old.id)) << "no model, never indexed";
}

TEST_F(IndexerTest, PauseHoldsTheRunAndResumeFinishesWithoutRepeats) {
  for (int i = 0; i < 25; ++i) Write(fmt::format("many/f{:02}.txt", i), fmt::format("file number {} of the set", i));
  Gate gate(13);
  auto m = Manager(gate.Hook());
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "many").string(), false));
  auto first = m->StartIndexing(c.id);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->total_documents, 25);
  gate.WaitReached();

  // The run is inside an embedding: polls, a second start and a pause all
  // answer, and the state names the file once the one before is counted.
  std::optional<IndexState> polled;
  EXPECT_TRUE(Eventually([&] {
    auto s = m->GetIndexState(c.id);
    if (s && *s) polled = **s;
    return polled && polled->current_file == (root_ / "src" / "many" / "f12.txt").string();
  })) << (polled ? polled->current_file : "no state");
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, "running");
  auto again = m->StartIndexing(c.id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->session_id, first->session_id);
  ASSERT_TRUE(m->PauseIndexing(c.id));
  m->WaitForRun(c.id);

  IndexState paused = Stored(c.id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.processed_count, 12);
  EXPECT_EQ(paused.failed_count, 0) << "the interrupted file is neither done nor failed";
  EXPECT_TRUE(paused.errors.empty());
  EXPECT_EQ(StoredChunks(c.id), 12);
  auto refused = store_->SearchInCorpus(Context::Background(), c.id, "file", 3);
  EXPECT_EQ(refused.error().message(), "corpus is not indexed or indexing is not complete");

  gate.Release();
  IndexState done = RunToEnd(*m, c.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.session_id, first->session_id);
  EXPECT_EQ(done.processed_count, 25);
  EXPECT_EQ(StoredChunks(c.id), 25);
  EXPECT_EQ(factory_->embedder().calls(), 26) << "only the interrupted file is embedded twice";
}

// A stop seen between batches and before the web addresses is logged with
// where the run stood; a pause and a cancel each say which it was.
TEST_F(IndexerTest, StopsBetweenBatchesAreLoggedWithWhereTheRunStood) {
  for (int i = 0; i < 3; ++i) Write(fmt::format("b/f{}.txt", i), fmt::format("batch text {}", i));
  std::shared_ptr<CorpusIndexManager> m;
  std::string corpus_id;
  // The first file's embedding pauses the run and then succeeds: the stop is
  // seen before the next batch.
  m = Manager(
      [&](const Context& ctx, int call) -> Status {
        if (call != 1) return Ok();
        std::jthread pause([&] { EXPECT_TRUE(m->PauseIndexing(corpus_id)); });
        pause.join();
        EXPECT_TRUE(ctx.Done());
        return Ok();
      },
      IndexerOptions{.batch_size = 1});
  Corpus c = NewCorpus();
  corpus_id = c.id;
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "b").string(), false));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(m->StartIndexing(c.id));
  m->WaitForRun(c.id);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[INDEXER] Indexing paused for corpus " + c.id + " at file 2/3"), std::string::npos) << log;
}

// The state a start could not save is logged, and the run goes on.
TEST_F(IndexerTest, AStateTheStartCannotSaveIsLoggedAndTheRunGoesOn) {
  Write("s/one.txt", "one text");
  auto m = Manager();
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "s").string(), false));
  std::atomic<int> writes = 0;
  tolvar::testing::SetAtomicWriteHook([&](std::string_view stage) { return !(stage == "write" && ++writes == 1); });
  ::testing::internal::CaptureStderr();
  auto started = m->StartIndexing(c.id);
  tolvar::testing::SetAtomicWriteHook(nullptr);
  m->WaitForRun(c.id);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->status, "running");
  EXPECT_NE(log.find("Warning: failed to save index state: "), std::string::npos) << log;
  EXPECT_EQ(Stored(c.id).status, "completed");
}

TEST_F(IndexerTest, ResumeRightAfterPauseStartsOnceThePausedRunHasStopped) {
  for (int i = 0; i < 4; ++i) Write(fmt::format("r/f{}.txt", i), fmt::format("resume text {}", i));
  Gate gate(2);
  auto m = Manager(gate.Hook(), IndexerOptions{.batch_size = 10, .batch_pause = std::chrono::milliseconds(50)});
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "r").string(), true));
  auto first = m->StartIndexing(c.id);
  ASSERT_TRUE(first.has_value());
  gate.WaitReached();
  ASSERT_TRUE(m->PauseIndexing(c.id));
  auto resumed = m->StartIndexing(c.id);  // the paused run may still be on its way out
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  EXPECT_EQ(resumed->status, "running");
  EXPECT_EQ(resumed->session_id, first->session_id);
  m->WaitForRun(c.id);
  IndexState done = Stored(c.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.processed_count, 4);
}

TEST_F(IndexerTest, DeletingACorpusDuringItsRunEndsTheRunFirst) {
  for (int i = 0; i < 5; ++i) Write(fmt::format("d/f{}.txt", i), fmt::format("text {}", i));
  Gate gate(3);
  auto m = Manager(gate.Hook());
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "d").string(), true));
  ASSERT_TRUE(m->StartIndexing(c.id));
  gate.WaitReached();
  ASSERT_TRUE(store_->DeleteCorpus(c.id));
  EXPECT_FALSE(fs::exists(root_ / "corpus" / c.id));
  m->WaitForRun(c.id);
  EXPECT_FALSE(fs::exists(root_ / "corpus" / c.id)) << "nothing is written into a deleted corpus";
  EXPECT_EQ(m->PauseIndexing(c.id).error().message(), "no indexing operation is running for corpus " + c.id);

  // Clearing during a run ends it the same way and leaves no state behind.
  Gate second(2);
  auto m2 = Manager(second.Hook());
  Corpus d = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(d.id, (root_ / "src" / "d").string(), true));
  ASSERT_TRUE(m2->StartIndexing(d.id));
  second.WaitReached();
  ASSERT_TRUE(m2->ClearCompletedIndex(d.id));
  m2->WaitForRun(d.id);
  EXPECT_FALSE(fs::exists(root_ / "corpus" / d.id / kIndexStateFileName));
  EXPECT_FALSE(fs::exists(m2->IndexPath(d.id, kTestModel.id)));
  EXPECT_TRUE(fs::exists(root_ / "corpus" / d.id / kCorpusFileName));
}

// The child half of the next test: indexes the corpus named in the
// environment and kills itself with SIGKILL inside the given embedding.
TEST(IndexerKillChild, RunUntilKilled) {
  const char* dir = std::getenv("TOLVAR_KILL_CORPUS_DIR");
  if (!dir) GTEST_SKIP() << "run by IndexerTest.KilledRunResumesFromWhatWasStored";
  int at = std::atoi(std::getenv("TOLVAR_KILL_AT"));
  auto managers = std::make_shared<LateRef<IndexManager>>();
  auto store = std::make_shared<CorpusContainer>(dir, managers);
  const std::string id = std::getenv("TOLVAR_KILL_CORPUS_ID");
  auto factory = std::make_shared<TestFactory>([&](const Context&, int call) -> Status {
    if (call == at) {
      // Files of one chunk: the files before are counted once the last
      // one's end, written behind the run, is.
      EXPECT_TRUE(Eventually([&] {
        auto s = store->LoadIndexState(id);
        return s && *s && (*s)->processed_count == at - 1;
      }));
      ::raise(SIGKILL);
    }
    return Ok();
  });
  auto m = std::make_shared<CorpusIndexManager>(store, factory, IndexerOptions{.batch_size = 4, .batch_pause = {}});
  managers->Fill(m);
  ASSERT_TRUE(m->StartIndexing(std::getenv("TOLVAR_KILL_CORPUS_ID")));
  m->WaitForRun(std::getenv("TOLVAR_KILL_CORPUS_ID"));
  FAIL() << "the run should have been killed";
}

TEST_F(IndexerTest, KilledRunResumesFromWhatWasStored) {
  // Identical files in two places, and one file both listed and in a folder.
  for (int i = 0; i < 7; ++i) Write(fmt::format("k/a/f{}.txt", i), fmt::format("alpha text {}", i));
  Write("k/b/f0.txt", "alpha text 0");
  Write("k/b/f1.txt", "alpha text 1");
  std::string listed = (root_ / "src" / "k" / "a" / "f2.txt").string();
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFile(c.id, listed));
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "k").string(), true));
  const int kFiles = 10;

  const int status = RunChild(
      {{"TOLVAR_KILL_CORPUS_DIR", (root_ / "corpus").string()}, {"TOLVAR_KILL_CORPUS_ID", c.id}, {"TOLVAR_KILL_AT", "7"}},
      "IndexerKillChild.*");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  IndexState left = Stored(c.id);
  EXPECT_EQ(left.status, "running");
  EXPECT_EQ(left.processed_count, 6);
  EXPECT_EQ(left.current_file, left.next_file);

  // The next start of the program finds the run paused, to be resumed.
  auto m = Manager();
  auto shown = m->GetIndexState(c.id);
  ASSERT_TRUE(shown.has_value() && shown->has_value());
  EXPECT_EQ((*shown)->status, "paused");
  EXPECT_EQ((*shown)->processed_count, 6);
  EXPECT_TRUE((*shown)->errors.empty());
  IndexState done = RunToEnd(*m, c.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.session_id, left.session_id);
  EXPECT_EQ(done.processed_count, kFiles) << "every listed place counted once";
  EXPECT_EQ(done.failed_count, 0);
  EXPECT_TRUE(done.errors.empty()) << done.errors[0].error;
  EXPECT_EQ(factory_->embedder().calls(), kFiles - 6) << "files finished before the kill are not done again";
  EXPECT_EQ(StoredChunks(c.id), 7) << "same content, same chunk";
}

// The child half of the next test: indexes the corpus named in the
// environment, six files of one chunk, and kills itself while file 3 is
// being embedded: before file 2's state is written but after its sync
// (TOLVAR_KILL_BEFORE_STATE=1), or once that state is written.
TEST(IndexerKillChild, RunUntilKilledAtAFileEnd) {
  const char* dir = std::getenv("TOLVAR_KILL_END_DIR");
  if (!dir) GTEST_SKIP() << "run by IndexerTest.AFileIsCountedOnceDurableWhileTheNextIsEmbedded";
  const bool before_state = std::string(std::getenv("TOLVAR_KILL_BEFORE_STATE")) == "1";
  const std::string id = std::getenv("TOLVAR_KILL_CORPUS_ID");
  auto managers = std::make_shared<LateRef<IndexManager>>();
  auto store = std::make_shared<CorpusContainer>(dir, managers);
  auto counted = [&](int n) {
    auto s = store->LoadIndexState(id);
    return s && *s && (*s)->processed_count == n;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool file_2 = false, synced = false, file_3 = false;
  auto factory = std::make_shared<TestFactory>([&](const Context&, int call) -> Status {
    if (call == 3) {
      // Files 0 and 1 are counted: the index's next sync is file 2's.
      EXPECT_TRUE(Eventually([&] { return counted(2); }));
      std::lock_guard lock(mu);
      file_2 = true;
    }
    if (call == 4) {
      if (!before_state) {
        EXPECT_TRUE(Eventually([&] { return counted(3); }));
        ::raise(SIGKILL);
      }
      std::unique_lock lock(mu);
      file_3 = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(30), [] { return false; });  // killed meanwhile
    }
    return Ok();
  });
  if (before_state) tolvar::testing::SetAtomicWriteHook([&](std::string_view stage) {
    std::unique_lock lock(mu);
    if (stage == "sync" && file_2 && !synced) {
      // File 2's sync goes on once file 3 is being embedded.
      synced = true;
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return file_3; }));
    } else if (stage == "write" && synced) {
      // File 2's state, the first write after its sync: its chunk was
      // written before the sync, file 3's comes after the state.
      ::raise(SIGKILL);
    }
    return true;
  });
  auto m = std::make_shared<CorpusIndexManager>(store, factory, IndexerOptions{.batch_pause = {}});
  managers->Fill(m);
  ASSERT_TRUE(m->StartIndexing(id));
  m->WaitForRun(id);
  FAIL() << "the run should have been killed";
}

// A file is counted only once its chunks are durable, and the run embeds
// the next file meanwhile: a kill before the count does that file again,
// one after it does not, and neither loses or repeats a chunk.
TEST_F(IndexerTest, AFileIsCountedOnceDurableWhileTheNextIsEmbedded) {
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) files.push_back(Write(fmt::format("end/f{}.txt", i), fmt::format("gamma text {}", i)));
  struct Case {
    bool before_state;
    int counted;
  };
  for (const Case tc : {Case{true, 2}, Case{false, 3}}) {
    SCOPED_TRACE(tc.before_state ? "killed before file 2's state" : "killed after file 2's state");
    Corpus c = NewCorpus();
    ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "end").string(), false));
    const int status = RunChild({{"TOLVAR_KILL_END_DIR", (root_ / "corpus").string()},
                                 {"TOLVAR_KILL_CORPUS_ID", c.id},
                                 {"TOLVAR_KILL_BEFORE_STATE", tc.before_state ? "1" : "0"}},
                                "IndexerKillChild.RunUntilKilledAtAFileEnd");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    IndexState left = Stored(c.id);
    EXPECT_EQ(left.status, "running");
    EXPECT_EQ(left.processed_count, tc.counted);
    EXPECT_EQ(left.failed_count, 0);
    EXPECT_EQ(left.next_file, files[tc.counted]);
    EXPECT_EQ(left.current_file, files[tc.counted]);
    EXPECT_EQ(left.next_chunk, 0);
    EXPECT_EQ(StoredChunks(c.id), 3) << "file 2 is stored whether counted or not";

    auto m = Manager();
    IndexState done = RunToEnd(*m, c.id);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.processed_count, 6);
    EXPECT_EQ(done.failed_count, 0);
    EXPECT_EQ(factory_->embedder().calls(), 6 - tc.counted) << "a counted file is not done again, the rest are";
    EXPECT_EQ(StoredChunks(c.id), 6);
  }
}

// A file's end (the sync of its chunks and the state that counts it) holds
// back no embedding: while the first file's sync is under way the run goes
// on to embed the files after it, the one after next included.
TEST_F(IndexerTest, AFileEndUnderWayHoldsBackNoEmbeddingOfTheFilesAfterIt) {
  for (int i = 0; i < 4; ++i) Write(fmt::format("ends/f{}.txt", i), fmt::format("delta text {}", i));
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "ends").string(), false));
  auto m = Manager();
  std::atomic<bool> held = false, embedded_meanwhile = false;
  tolvar::testing::SetAtomicWriteHook([&](std::string_view stage) {
    // A state file's sync comes after its write on the same thread; the
    // index's sync of its segments comes alone.
    thread_local std::string before;
    const bool alone = stage == "sync" && before != "write";
    before = std::string(stage);
    if (!alone || held.exchange(true)) return true;
    // The first file's sync: the third file's one chunk is the third embedding.
    embedded_meanwhile = Eventually([&] { return factory_->embedder().calls() >= 3; }, std::chrono::seconds(10));
    return true;
  });
  IndexState done = RunToEnd(*m, c.id);
  tolvar::testing::SetAtomicWriteHook(nullptr);
  EXPECT_TRUE(held.load());
  EXPECT_TRUE(embedded_meanwhile.load()) << "the third file waited for the first one's end";
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.processed_count, 4);
  EXPECT_EQ(done.failed_count, 0);
  EXPECT_EQ(StoredChunks(c.id), 4);
}

// The child half of the next test: indexes the corpus named in the
// environment, eight files of one chunk, holds the first file's sync until
// every file is embedded and their ends wait behind it, then kills itself.
TEST(IndexerKillChild, RunUntilKilledWithEndsQueued) {
  const char* dir = std::getenv("TOLVAR_KILL_QUEUED_DIR");
  if (!dir) GTEST_SKIP() << "run by IndexerTest.EndsQueuedBehindASlowSyncAreSavedTogether";
  const std::string id = std::getenv("TOLVAR_KILL_CORPUS_ID");
  auto managers = std::make_shared<LateRef<IndexManager>>();
  auto store = std::make_shared<CorpusContainer>(dir, managers);
  auto factory = std::make_shared<TestFactory>();
  std::atomic<bool> held = false;
  tolvar::testing::SetAtomicWriteHook([&](std::string_view stage) {
    thread_local std::string before;
    const bool alone = stage == "sync" && before != "write";
    before = std::string(stage);
    if (alone && !held.exchange(true)) {
      EXPECT_TRUE(Eventually([&] { return factory->embedder().calls() >= 8; }));
      ::raise(SIGKILL);
    }
    return true;
  });
  auto m = std::make_shared<CorpusIndexManager>(store, factory, IndexerOptions{.batch_pause = {}});
  managers->Fill(m);
  ASSERT_TRUE(m->StartIndexing(id));
  m->WaitForRun(id);
  FAIL() << "the run should have been killed";
}

// While one file's sync is slow the run goes on to the files after it, and
// their ends, queued behind that sync, are saved together rather than one
// state file each; a kill meanwhile counts none of them, so the next run
// does them all again, losing and repeating no chunk.
TEST_F(IndexerTest, EndsQueuedBehindASlowSyncAreSavedTogether) {
  const int kFiles = 8;
  for (int i = 0; i < kFiles; ++i) Write(fmt::format("queued/f{}.txt", i), fmt::format("epsilon text {}", i));
  {
    Corpus c = NewCorpus();
    ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "queued").string(), false));
    auto m = Manager();
    std::atomic<bool> held = false, embedded_meanwhile = false, released = false;
    std::atomic<int> saves_after = 0;
    tolvar::testing::SetAtomicWriteHook([&](std::string_view stage) {
      // A state file's sync comes after its write on the same thread; the
      // index's sync of its segments comes alone.
      thread_local std::string before;
      const bool alone = stage == "sync" && before != "write";
      const bool state_sync = stage == "sync" && before == "write";
      before = std::string(stage);
      if (state_sync && released) ++saves_after;
      if (!alone || held.exchange(true)) return true;
      // The first file's sync: every file after it is embedded meanwhile.
      embedded_meanwhile = Eventually([&] { return factory_->embedder().calls() >= kFiles; });
      released = true;
      return true;
    });
    IndexState done = RunToEnd(*m, c.id);
    tolvar::testing::SetAtomicWriteHook(nullptr);
    EXPECT_TRUE(embedded_meanwhile.load()) << "the files after the first waited for its end";
    // The queued ends at most three times (each end posted after the queue ran
    // dry), the batch's end and the run's: one save a file would be nine.
    EXPECT_LE(saves_after.load(), 5);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.processed_count, kFiles);
    EXPECT_EQ(done.failed_count, 0);
    EXPECT_EQ(StoredChunks(c.id), kFiles);
  }
  {
    Corpus c = NewCorpus();
    ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "queued").string(), false));
    const int status = RunChild({{"TOLVAR_KILL_QUEUED_DIR", (root_ / "corpus").string()}, {"TOLVAR_KILL_CORPUS_ID", c.id}},
                                "IndexerKillChild.RunUntilKilledWithEndsQueued");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    IndexState left = Stored(c.id);
    EXPECT_EQ(left.status, "running");
    EXPECT_EQ(left.processed_count, 0) << "no file is counted before its sync";
    auto m = Manager();
    IndexState done = RunToEnd(*m, c.id);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.processed_count, kFiles);
    EXPECT_EQ(done.failed_count, 0);
    EXPECT_EQ(factory_->embedder().calls(), kFiles) << "every uncounted file is done again";
    EXPECT_EQ(StoredChunks(c.id), kFiles);
  }
}

// Small files whose stores queue up behind a slow one: the first file's
// segment is held until every file is embedded, so the stores of the files
// after it wait together. With TOLVAR_KILL_SMALL_AT set the process kills
// itself there: "merged" as the segment of the stores that waited is put in
// place, "synced" once it is synced but before a state counts it.
// With `hold_sync` the first sync of the index is held instead, which the
// stores that come meanwhile wait for.
void HoldFirstSegment(const TestFactory& factory, int files, const char* kill_at, bool hold_sync = false) {
  struct Seen {
    std::mutex mu;
    int segments = 0;
    int syncs = 0;
    bool synced = false;
  };
  static Seen seen;
  {
    std::lock_guard lock(seen.mu);
    seen.segments = seen.syncs = 0;
    seen.synced = false;
  }
  tolvar::testing::SetAtomicWriteHook([&factory, files, kill_at, hold_sync](std::string_view stage) {
    // A segment is written and put in place without a sync; a state file's
    // write is followed by its sync on the same thread.
    thread_local std::string before;
    const bool segment = stage == "rename" && before == "write";
    const bool alone_sync = stage == "sync" && before != "write";
    before = std::string(stage);
    std::unique_lock lock(seen.mu);
    const bool hold = hold_sync ? alone_sync && ++seen.syncs == 1 : segment && seen.segments == 0;
    if (segment) ++seen.segments;
    if (hold) {
      lock.unlock();
      EXPECT_TRUE(Eventually([&] { return factory.embedder().calls() >= files; }));
      return true;
    }
    if (kill_at == nullptr) return true;
    if (segment && std::string_view(kill_at) == "merged") ::raise(SIGKILL);
    if (alone_sync && seen.segments >= 2) seen.synced = true;
    if (stage == "write" && seen.synced && std::string_view(kill_at) == "synced") ::raise(SIGKILL);
    return true;
  });
}

// The child half of the next test: indexes the corpus named in the
// environment with the first segment held, killed where TOLVAR_KILL_SMALL_AT says.
TEST(IndexerKillChild, RunSmallFilesUntilKilled) {
  const char* dir = std::getenv("TOLVAR_KILL_SMALL_DIR");
  if (!dir) GTEST_SKIP() << "run by IndexerTest.SmallFilesStoredTogetherKeepTheirChunksAndResumePoints";
  const std::string id = std::getenv("TOLVAR_KILL_CORPUS_ID");
  auto managers = std::make_shared<LateRef<IndexManager>>();
  auto store = std::make_shared<CorpusContainer>(dir, managers);
  auto factory = std::make_shared<TestFactory>();
  HoldFirstSegment(*factory, std::atoi(std::getenv("TOLVAR_KILL_SMALL_FILES")), std::getenv("TOLVAR_KILL_SMALL_AT"));
  auto m = std::make_shared<CorpusIndexManager>(store, factory, IndexerOptions{.batch_pause = {}});
  managers->Fill(m);
  ASSERT_TRUE(m->StartIndexing(id));
  m->WaitForRun(id);
  FAIL() << "the run should have been killed";
}

// Small files whose stores queue up share a segment of the index, their
// syncs and their saves; each file keeps its own chunk, in file order (of
// two files with the same text the later one's metadata wins), and a kill
// anywhere in a shared segment leaves a resume point from which the next
// run loses and repeats no file.
TEST_F(IndexerTest, SmallFilesStoredTogetherKeepTheirChunksAndResumePoints) {
  const int kFiles = 40;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    // Files 5 and 27 hold the same text, so they share one chunk.
    files.push_back(Write(fmt::format("small/f{:02}.txt", i), fmt::format("zeta text {}", i == 27 ? 5 : i)));
  }
  auto open = [](const fs::path& dir) {
    auto db = norvek::NewPersistentDB(dir.string(), false);
    EXPECT_TRUE(db) << db.error().message();
    return db ? (*db)->GetCollection(search::kDefaultCollection, nullptr) : nullptr;
  };
  auto chunk_of = [&](int i) {
    auto hash = calculateFileHash(files[i]);
    EXPECT_TRUE(hash);
    return fmt::format("{}/chunk_0", hash ? *hash : "");
  };
  auto index_of = [&](const Corpus& c) { return root_ / "corpus" / c.id / "search_index_test-embed"; };
  // Every file's chunk once, with the metadata of the last file of its text.
  auto check_index = [&](const Corpus& c) {
    auto got = open(index_of(c));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Count(), static_cast<std::size_t>(kFiles - 1));
    for (int i = 0; i < kFiles; ++i) {
      auto doc = got->GetByID(Context::Background(), chunk_of(i));
      ASSERT_TRUE(doc) << files[i] << " lost";
      EXPECT_EQ(doc->content, fmt::format("zeta text {}", i == 27 ? 5 : i));
      EXPECT_EQ(doc->metadata.at("file_path"), files[i == 5 ? 27 : i]);
    }
  };

  for (const bool hold_sync : {false, true}) {
    SCOPED_TRACE(hold_sync ? "one run, the first sync slow" : "one run, the first segment slow");
    Corpus c = NewCorpus();
    ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "small").string(), false));
    auto m = Manager();
    HoldFirstSegment(*factory_, kFiles, nullptr, hold_sync);
    IndexState done = RunToEnd(*m, c.id);
    tolvar::testing::SetAtomicWriteHook(nullptr);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.processed_count, kFiles);
    EXPECT_EQ(done.failed_count, 0);
    EXPECT_EQ(done.files_done, kFiles);
    if (hold_sync) {
      // The stores handed over before the sync began may go alone.
      EXPECT_LE(SegmentFiles(index_of(c)), 8) << "the stores that came while the sync was under way went together";
    } else {
      // The hold ends once every file is embedded, which under load can be
      // before the last of them are handed over: those go in a segment or
      // two of their own, still far from one a file.
      EXPECT_LE(SegmentFiles(index_of(c)), 4) << "the first file's segment, and one for the stores that waited behind it";
    }
    check_index(c);
  }
  for (const char* at : {"merged", "synced"}) {
    SCOPED_TRACE(fmt::format("killed {}", at));
    Corpus c = NewCorpus();
    ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "small").string(), false));
    const int status = RunChild({{"TOLVAR_KILL_SMALL_DIR", (root_ / "corpus").string()},
                                 {"TOLVAR_KILL_CORPUS_ID", c.id},
                                 {"TOLVAR_KILL_SMALL_FILES", std::to_string(kFiles)},
                                 {"TOLVAR_KILL_SMALL_AT", at}},
                                "IndexerKillChild.RunSmallFilesUntilKilled");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    IndexState left = Stored(c.id);
    EXPECT_EQ(left.status, "running");
    EXPECT_LE(left.processed_count, 1) << "no file of the shared segment is counted before it is synced";
    EXPECT_EQ(left.files_done, left.processed_count);
    EXPECT_EQ(left.next_file, files[left.processed_count]);
    EXPECT_EQ(left.next_chunk, 0);
    {
      // What is counted is durable.
      auto stored = open(index_of(c));
      ASSERT_TRUE(stored);
      for (int i = 0; i < left.processed_count; ++i) EXPECT_TRUE(stored->GetByID(Context::Background(), chunk_of(i)));
    }

    auto m = Manager();
    IndexState done = RunToEnd(*m, c.id);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.processed_count, kFiles);
    EXPECT_EQ(done.failed_count, 0);
    EXPECT_EQ(factory_->embedder().calls(), kFiles - left.processed_count)
        << "a counted file is not done again, every other one is";
    check_index(c);
  }
}

// A text of `chunks` chunks of the default processor, each part with words
// of its own.
std::string LargeText(int chunks) {
  std::string text;
  for (int i = 0; static_cast<int>(text.size()) < (chunks - 1) * 1800 + 100; ++i) text += fmt::format("word{} ", i);
  return text;
}

// The child half of the next test: indexes the corpus named in the
// environment, killing itself with SIGKILL inside the given embedding of
// its own run; exits normally once the run completes.
TEST(IndexerKillChild, RunLargeUntilKilled) {
  const char* dir = std::getenv("TOLVAR_KILL_LARGE_DIR");
  if (!dir) GTEST_SKIP() << "run by IndexerTest.KillLoopInsideALargeFileEndsAsACleanRun";
  int at = std::atoi(std::getenv("TOLVAR_KILL_AT"));
  const std::string id = std::getenv("TOLVAR_KILL_CORPUS_ID");
  auto managers = std::make_shared<LateRef<IndexManager>>();
  auto store = std::make_shared<CorpusContainer>(dir, managers);
  auto factory = std::make_shared<TestFactory>([at](const Context&, int call) -> Status {
    if (call == at) ::raise(SIGKILL);
    return Ok();
  });
  // Every batch committed, so each kill finds a resume point of its own.
  auto m = std::make_shared<CorpusIndexManager>(
      store, factory, IndexerOptions{.chunk_batch = 4, .batch_pause = {}, .commit_interval = {}});
  managers->Fill(m);
  ASSERT_TRUE(m->StartIndexing(id));
  m->WaitForRun(id);
  auto s = store->LoadIndexState(id);
  EXPECT_TRUE(s && *s && (*s)->status == "completed");
  // Ends here, not through the usual exit: the run's own thread may still be
  // on its way out, and the leak check at exit would race its last frees.
  std::fflush(nullptr);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(IndexerTest, KillLoopInsideALargeFileEndsAsACleanRun) {
  const int kChunks = 40;
  std::string big = Write("big/book.txt", LargeText(kChunks));
  Write("big/after.txt", "a small file after the large one");
  auto add_folder = [&](const std::string& id) { ASSERT_TRUE(store_->AddCorpusFolder(id, (root_ / "src" / "big").string(), false)); };
  Corpus killed = NewCorpus();
  add_folder(killed.id);

  int runs = 0;
  int64_t last_stored = 0;
  for (const int at : {6, 9, 5, 13, 7, 10, 6, 11, 8, 9, 12, 5, 7, 14, 6, 9, 10, 13, 8, 11, 100000}) {
    ++runs;
    const int status = RunChild({{"TOLVAR_KILL_LARGE_DIR", (root_ / "corpus").string()},
                                 {"TOLVAR_KILL_CORPUS_ID", killed.id},
                                 {"TOLVAR_KILL_AT", std::to_string(at)}},
                                "IndexerKillChild.RunLargeUntilKilled");
    ASSERT_NE(status, -1);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    IndexState left = Stored(killed.id);
    EXPECT_EQ(left.status, "running");
    if (left.next_file == big) {
      // Killed in the large file: what is stored is where the next run starts.
      EXPECT_GE(left.next_chunk, last_stored) << "run " << runs;
      EXPECT_EQ(left.next_chunk % 4, 0);
      last_stored = left.next_chunk;
    }
  }
  ASSERT_GT(runs, 3) << "the large file took several runs";
  IndexState done = Stored(killed.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.processed_count, 2);
  EXPECT_EQ(done.failed_count, 0);

  // The same folder indexed in one go, in a data folder of its own.
  fs::path clean_root = root_ / "clean";
  fs::create_directories(clean_root);
  auto clean_managers = std::make_shared<LateRef<IndexManager>>();
  auto clean_store = std::make_shared<CorpusContainer>(clean_root, clean_managers);
  auto clean_factory = std::make_shared<TestFactory>();
  auto clean = std::make_shared<CorpusIndexManager>(clean_store, clean_factory, IndexerOptions{.batch_pause = {}});
  clean_managers->Fill(clean);
  auto c = clean_store->CreateCorpus({"Docs", "clean run"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(clean_store->UpdateCorpus(c->id, ModelOnly(kTestModel.id)));
  ASSERT_TRUE(clean_store->AddCorpusFolder(c->id, (root_ / "src" / "big").string(), false));
  ASSERT_TRUE(clean->StartIndexing(c->id));
  clean->WaitForRun(c->id);

  auto open = [](const fs::path& dir) {
    auto db = norvek::NewPersistentDB(dir.string(), false);
    EXPECT_TRUE(db) << db.error().message();
    return (*db)->GetCollection(search::kDefaultCollection, nullptr);
  };
  auto got = open(root_ / "corpus" / killed.id / "search_index_test-embed");
  auto want = open(clean_root / c->id / "search_index_test-embed");
  ASSERT_TRUE(got && want);
  EXPECT_EQ(got->Count(), want->Count());
  auto hash = calculateFileHash(big);
  ASSERT_TRUE(hash);
  int compared = 0;
  auto same = [&](const std::string& id) {
    auto a = got->GetByID(Context::Background(), id);
    auto b = want->GetByID(Context::Background(), id);
    ASSERT_TRUE(b) << id;
    ASSERT_TRUE(a) << id << " lost";
    EXPECT_EQ(a->content, b->content) << id;
    EXPECT_EQ(a->embedding, b->embedding) << id;
    auto ma = a->metadata, mb = b->metadata;
    ma.erase("last_indexed");  // the moment each run read the file
    ma.erase("corpus_id");     // two corpora
    mb.erase("corpus_id");
    mb.erase("last_indexed");
    EXPECT_EQ(ma, mb) << id;
    ++compared;
  };
  for (int k = 0; k < kChunks; ++k) same(fmt::format("{}/chunk_{}", *hash, k));
  EXPECT_EQ(compared, kChunks);
}

TEST_F(IndexerTest, ChunksOfALargeFileAreStoredAsTheyAreEmbedded) {
  const int kChunks = 20;
  std::string big = Write("large/book.txt", LargeText(kChunks));
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFile(c.id, big));

  // A failure at chunk 13 keeps the three batches of four stored before it.
  auto m = Manager([](const Context&, int call) -> Status {
    if (call == 14) return Fail("embedding service down");
    return Ok();
  }, IndexerOptions{.chunk_batch = 4});
  IndexState failed = RunToEnd(*m, c.id);
  EXPECT_EQ(failed.failed_count, 1);
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_EQ(failed.errors[0].error, "failed to generate embedding for chunk 13: embedding service down");
  EXPECT_EQ(StoredChunks(c.id), 12);

  // A pause inside the file: the resume embeds only the chunks not stored.
  ASSERT_TRUE(store_->ClearCompletedIndex(c.id));
  Gate gate(10);
  m = Manager(gate.Hook(), IndexerOptions{.chunk_batch = 4});
  IndexState paused = PausedAt(*m, gate, c.id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.processed_count, 0);
  EXPECT_EQ(paused.next_file, big);
  EXPECT_EQ(paused.next_chunk, 8);
  // The screens show how far the file has got: 8 of its 20 chunks.
  EXPECT_EQ(paused.next_file_chunks, kChunks);
  EXPECT_EQ(ToJson(paused)["next_file_chunks"], kChunks);
  EXPECT_EQ(StoredChunks(c.id), 8);
  const int before = factory_->embedder().calls();
  IndexState done = RunToEnd(*m, c.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.next_file_chunks, 0);
  EXPECT_EQ(done.processed_count, 1);
  EXPECT_EQ(factory_->embedder().calls() - before, kChunks - 8) << "stored chunks are not embedded again";
  EXPECT_EQ(StoredChunks(c.id), kChunks);

  // Content changed while paused: its chunks are all made anew.
  ASSERT_TRUE(store_->ClearCompletedIndex(c.id));
  Gate again(6);
  m = Manager(again.Hook(), IndexerOptions{.chunk_batch = 4});
  EXPECT_EQ(PausedAt(*m, again, c.id).next_chunk, 4);
  Write("large/book.txt", "changed " + LargeText(kChunks));
  const int start = factory_->embedder().calls();
  EXPECT_EQ(RunToEnd(*m, c.id).status, "completed");
  EXPECT_EQ(factory_->embedder().calls() - start, kChunks);
}

// A file changed while the file before it is still being indexed is
// indexed as it is then: reading it sooner (ahead of its turn) would fail
// it for having changed since it was read.
TEST_F(IndexerTest, AFileChangedWhileTheOneBeforeIsIndexedIsIndexedAsChanged) {
  std::string big = Write("ahead-read/a.txt", LargeText(20));
  std::string next = Write("ahead-read/b.txt", "the first words of the second file");
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "ahead-read").string(), false));
  Gate gate(2);  // inside the first batch of four, with the second cut at most
  auto m = Manager(gate.Hook(), IndexerOptions{.chunk_batch = 4});
  ASSERT_TRUE(m->StartIndexing(c.id));
  gate.WaitReached();
  Write("ahead-read/b.txt", "other words written while the first file was indexed");
  gate.Release();
  m->WaitForRun(c.id);
  IndexState done = Stored(c.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.processed_count, 2);
  EXPECT_EQ(done.failed_count, 0) << (done.errors.empty() ? "" : done.errors[0].error);
  auto hits = store_->SearchInCorpus(Context::Background(), c.id, "other words written", 1);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].content, "other words written while the first file was indexed");
}

// A file swapped for a link while the file before it is indexed is refused
// when its turn comes: what the link leads to never reaches the index.
TEST_F(IndexerTest, AFileSwappedForALinkMidRunIsNotReadThroughIt) {
  Write("swapped/a.txt", LargeText(20));
  const std::string next = Write("swapped/b.txt", "the first words of the second file");
  const std::string outside = Write("elsewhere/secret.txt", "confidential words kept outside the corpus");
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "swapped").string(), false));
  Gate gate(2);
  auto m = Manager(gate.Hook(), IndexerOptions{.chunk_batch = 4});
  ASSERT_TRUE(m->StartIndexing(c.id));
  gate.WaitReached();
  fs::remove(next);
  fs::create_symlink(outside, next);
  gate.Release();
  m->WaitForRun(c.id);
  IndexState done = Stored(c.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.processed_count, 1);
  EXPECT_EQ(done.failed_count, 1);
  EXPECT_EQ(ErrorsByPath(done)[next], "failed to process document: failed to stat file: " + next + " is a symbolic link");
  auto hits = store_->SearchInCorpus(Context::Background(), c.id, "confidential words kept outside", 5);
  ASSERT_TRUE(hits) << hits.error().message();
  for (const auto& hit : *hits) EXPECT_EQ(hit.content.find("confidential"), std::string::npos) << hit.content;
}

// Embedded batches are stored together, a segment file of the index for
// each store batch, and sooner wherever the resume point moves: every chunk
// is stored once, and the files to sync are as few as the batches allow.
TEST_F(IndexerTest, EmbeddedBatchesAreStoredTogetherInSegments) {
  const int kChunks = 40;
  std::string big = Write("segments/book.txt", LargeText(kChunks));
  struct Case {
    int store_batch;
    std::chrono::milliseconds commit_interval;
    int segments;
  };
  const std::vector<Case> cases = {
      {16, std::chrono::hours(1), 3},  // 16, 16 and the 8 left at the file's end
      {4, std::chrono::hours(1), 10},
      {1000, std::chrono::hours(1), 1},
      {16, std::chrono::milliseconds(0), 10},  // each commit stores what waits
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("store batch {} commit every {} ms", tc.store_batch, tc.commit_interval.count()));
    Corpus c = NewCorpus();
    ASSERT_TRUE(store_->AddCorpusFile(c.id, big));
    auto m = Manager({}, IndexerOptions{.chunk_batch = 4, .store_batch = tc.store_batch,
                                        .commit_interval = tc.commit_interval});
    IndexState done = RunToEnd(*m, c.id);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.processed_count, 1);
    EXPECT_EQ(StoredChunks(c.id), kChunks);
    EXPECT_EQ(factory_->embedder().calls(), kChunks);
    EXPECT_EQ(SegmentFiles(root_ / "corpus" / c.id / "search_index_test-embed"), tc.segments);
  }
}

// A file's batches are embedded one after another while the run stores the
// batch before: wherever an embedding fails or a pause lands, what stays is
// every whole batch before it, and a resume embeds each chunk not stored
// exactly once.
TEST_F(IndexerTest, EmbeddingAheadOfStoringKeepsWholeBatchesAtAFailureOrPause) {
  const int kChunks = 18;  // batches of 4: 4, 4, 4, 4, 2
  std::string big = Write("ahead/book.txt", LargeText(kChunks));
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFile(c.id, big));
  const IndexerOptions batches_of_4{.chunk_batch = 4};
  for (int call : {1, 4, 5, 9, 12, 17, 18}) {
    SCOPED_TRACE(call);
    const int kept = (call - 1) / 4 * 4;
    auto m = Manager([call](const Context&, int n) -> Status {
      if (n == call) return Fail("embedding service down");
      return Ok();
    }, batches_of_4);
    ASSERT_TRUE(store_->ClearCompletedIndex(c.id));
    IndexState failed = RunToEnd(*m, c.id);
    ASSERT_EQ(failed.errors.size(), 1u);
    EXPECT_EQ(failed.errors[0].error,
              fmt::format("failed to generate embedding for chunk {}: embedding service down", call - 1));
    EXPECT_EQ(failed.failed_count, 1);
    EXPECT_EQ(StoredChunks(c.id), kept);

    Gate gate(call);
    m = Manager(gate.Hook(), batches_of_4);
    ASSERT_TRUE(store_->ClearCompletedIndex(c.id));
    IndexState paused = PausedAt(*m, gate, c.id);
    EXPECT_EQ(paused.status, "paused");
    EXPECT_EQ(paused.next_chunk, kept);
    EXPECT_EQ(StoredChunks(c.id), kept);
    const int before = factory_->embedder().calls();
    IndexState done = RunToEnd(*m, c.id);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.processed_count, 1);
    EXPECT_EQ(done.failed_count, 0);
    EXPECT_EQ(factory_->embedder().calls() - before, kChunks - kept);
    EXPECT_EQ(StoredChunks(c.id), kChunks);
  }
}

// A file's last batch is taken in once the next file is read and its first
// batch cut: a failure or a pause there is still that file's, and the next
// file is neither counted nor stored before it.
TEST_F(IndexerTest, TheLastBatchOfAFileIsItsOwnWhileTheNextFileIsCut) {
  std::string a = Write("tail/a.txt", LargeText(6));  // batches of 4: 4 and 2
  std::string b = Write("tail/b.txt", "the words of the second file");
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "tail").string(), false));
  const IndexerOptions batches_of_4{.chunk_batch = 4};

  auto m = Manager([](const Context&, int call) -> Status {
    if (call == 5) return Fail("embedding service down");
    return Ok();
  }, batches_of_4);
  IndexState failed = RunToEnd(*m, c.id);
  EXPECT_EQ(failed.processed_count, 1);
  EXPECT_EQ(failed.failed_count, 1);
  EXPECT_EQ(ErrorsByPath(failed), (std::map<std::string, std::string>{
                                      {a, "failed to generate embedding for chunk 4: embedding service down"}}));
  EXPECT_EQ(StoredChunks(c.id), 5) << "a's first batch and b";

  ASSERT_TRUE(store_->ClearCompletedIndex(c.id));
  Gate gate(5);
  m = Manager(gate.Hook(), batches_of_4);
  IndexState paused = PausedAt(*m, gate, c.id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.processed_count, 0);
  EXPECT_EQ(paused.next_file, a);
  EXPECT_EQ(paused.next_chunk, 4);
  EXPECT_EQ(StoredChunks(c.id), 4);
  const int before = factory_->embedder().calls();
  IndexState done = RunToEnd(*m, c.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.processed_count, 2);
  EXPECT_EQ(done.failed_count, 0);
  EXPECT_EQ(factory_->embedder().calls() - before, 3) << "a's last two chunks and b's one";
  EXPECT_EQ(StoredChunks(c.id), 7);
}

// Batches are stored behind the run, which goes on embedding: a store that
// fails is the failure named, before any the run meets later, and what stays
// is every batch stored before it and none after.
TEST_F(IndexerTest, AFailedStoreIsTheFailureNamedAndKeepsTheBatchesBeforeIt) {
  const int kChunks = 18;  // batches of 4: 4, 4, 4, 4, 2
  std::string big = Write("store-fail/book.txt", LargeText(kChunks));
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFile(c.id, big));
  const fs::path index = root_ / "corpus" / c.id / "search_index_test-embed";
  auto segments = [&] { return SegmentFiles(index); };
  for (const bool embedding_fails_after : {false, true}) {
    SCOPED_TRACE(embedding_fails_after ? "and an embedding after it" : "alone");
    // Chunk 9 is in the third batch, embedded while the second is stored.
    auto m = Manager([&](const Context&, int call) -> Status {
      if (call == 10 && embedding_fails_after) return Fail("embedding service down");
      return Ok();
    }, IndexerOptions{.chunk_batch = 4, .store_batch = 4, .commit_interval = std::chrono::hours(1)});
    ASSERT_TRUE(store_->ClearCompletedIndex(c.id));
    // The second batch's segment fails to be written (the state is written
    // elsewhere).
    tolvar::testing::SetAtomicWriteHook([&](std::string_view stage) { return !(stage == "write" && segments() == 2); });
    IndexState failed = RunToEnd(*m, c.id);
    tolvar::testing::SetAtomicWriteHook(nullptr);
    EXPECT_EQ(failed.failed_count, 1);
    EXPECT_EQ(failed.processed_count, 0);
    ASSERT_EQ(failed.errors.size(), 1u);
    EXPECT_TRUE(failed.errors[0].error.starts_with("failed to index chunk 4: ")) << failed.errors[0].error;
    EXPECT_EQ(StoredChunks(c.id), 4);
  }
}

// A sync that fails at a commit inside a file stops the file's stores after
// it, though stores and syncs run on threads of their own: the batch handed
// over after the commit is not written, and the failure named is the sync's.
TEST_F(IndexerTest, ASyncThatFailsInsideAFileStopsItsLaterStores) {
  std::string big = Write("sync-fail/book.txt", LargeText(18));  // batches of 4: 4, 4, 4, 4, 2
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFile(c.id, big));
  const fs::path index = root_ / "corpus" / c.id / "search_index_test-embed";
  auto segments = [&] { return SegmentFiles(index); };
  // A commit after every batch.
  auto m = Manager({}, IndexerOptions{.chunk_batch = 4, .store_batch = 4, .commit_interval = {}});
  std::atomic<bool> failed = false;
  tolvar::testing::SetAtomicWriteHook([&](std::string_view stage) {
    // A state file's sync comes after its write on the same thread; the
    // index's sync of its segments comes alone.
    thread_local std::string before;
    const bool alone = stage == "sync" && before != "write";
    before = std::string(stage);
    if (!alone || segments() < 2 || failed.exchange(true)) return true;
    // The second batch's sync fails once a later store has had time to
    // be written, were it not held back.
    (void)Eventually([&] { return segments() > 2; }, std::chrono::milliseconds(500));
    return false;
  });
  IndexState done = RunToEnd(*m, c.id);
  tolvar::testing::SetAtomicWriteHook(nullptr);
  EXPECT_TRUE(failed.load());
  EXPECT_EQ(done.failed_count, 1);
  ASSERT_EQ(done.errors.size(), 1u);
  EXPECT_TRUE(done.errors[0].error.starts_with("failed to index chunk 4: ")) << done.errors[0].error;
  EXPECT_EQ(segments(), 2);
}

// An embedder that makes no requests, so that its batches are shared among
// threads: the bag-of-words vectors, failing every text that holds one of
// the given words. A text holding `late` fails only once another has failed
// (or a while has passed, when no other thread takes part).
class SideBySideEmbedder final : public Embedder {
 public:
  explicit SideBySideEmbedder(std::vector<std::string> failing, std::string late = {})
      : failing_(std::move(failing)), late_(std::move(late)) {}
  std::int64_t Dimension() const override { return kTestModel.dimension; }
  Result<Vector> Embed(const Context&, std::string_view text, EmbeddingType) const override {
    if (!late_.empty() && text.find(late_) != std::string_view::npos) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(2), [&] { return failures_ > 0; });
    }
    for (const auto& w : failing_) {
      if (text.find(w) != std::string_view::npos) {
        std::lock_guard lock(mu_);
        ++failures_;
        cv_.notify_all();
        return Fail("no vector for " + w);
      }
    }
    return BagOfWords(text);
  }
  Result<std::vector<Vector>> EmbedBatch(const Context&, const std::vector<std::string>&, EmbeddingType) const override {
    return Fail("not used");
  }
  Model ModelInfo() const override { return kTestModel; }
  bool MakesNoRequests() const override { return true; }

 private:
  std::vector<std::string> failing_;
  std::string late_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int failures_ = 0;
};

class SideBySideFactory final : public search::embeddings::Factory {
 public:
  explicit SideBySideFactory(std::shared_ptr<SideBySideEmbedder> e) : embedder_(std::move(e)) {}
  Result<std::shared_ptr<Embedder>> CreateEmbedder(const Model&) const override { return embedder_; }
  Status DownloadModel(const Context&, std::string_view) const override { return Ok(); }
  std::vector<Model> ListAvailableModels() const override { return {kTestModel}; }

 private:
  std::shared_ptr<SideBySideEmbedder> embedder_;
};

// Chunks embedded side by side are stored as a serial run stores them, each
// with its own vector; where chunks fail, the failure named is the first in
// chunk order and every whole batch before it stays, on every try.
TEST_F(IndexerTest, ABatchSharedAmongThreadsStoresWhatOneThreadWould) {
  const int kChunks = 40;  // batches of 8
  const std::string text = LargeText(kChunks);
  std::string big = Write("shared/book.txt", text);
  // A word only chunk k holds: one from its middle.
  auto word_of_chunk = [&](int k) {
    std::size_t at = text.rfind(' ', static_cast<std::size_t>(k) * 1800 + 1000);
    return text.substr(at, text.find(' ', at + 1) - at + 1);
  };
  const IndexerOptions options{.chunk_batch = 8, .batch_pause = {}, .embedding_helpers = 3};

  auto run = [&](const fs::path& data, std::shared_ptr<search::embeddings::Factory> factory, IndexerOptions o) {
    auto managers = std::make_shared<LateRef<IndexManager>>();
    auto store = std::make_shared<CorpusContainer>(data, managers);
    auto m = std::make_shared<CorpusIndexManager>(store, std::move(factory), o);
    managers->Fill(m);
    auto c = store->CreateCorpus({"Docs", "shared"});
    EXPECT_TRUE(c && store->UpdateCorpus(c->id, ModelOnly(kTestModel.id)) && store->AddCorpusFile(c->id, big));
    EXPECT_TRUE(m->StartIndexing(c->id));
    m->WaitForRun(c->id);
    auto state = store->LoadIndexState(c->id);
    EXPECT_TRUE(state && *state);
    return std::pair{data / c->id / "search_index_test-embed", state && *state ? **state : IndexState{}};
  };
  auto open = [](const fs::path& dir) {
    auto db = norvek::NewPersistentDB(dir.string(), false);
    EXPECT_TRUE(db) << db.error().message();
    return (*db)->GetCollection(search::kDefaultCollection, nullptr);
  };
  auto hash = calculateFileHash(big);
  ASSERT_TRUE(hash);

  auto [serial_dir, serial] = run(root_ / "serial", std::make_shared<TestFactory>(), options);
  EXPECT_EQ(serial.processed_count, 1);
  auto shared_embedder = std::make_shared<SideBySideEmbedder>(std::vector<std::string>{});
  auto [shared_dir, shared] = run(root_ / "shared", std::make_shared<SideBySideFactory>(shared_embedder), options);
  EXPECT_EQ(shared.processed_count, 1);
  EXPECT_EQ(shared.failed_count, 0);
  auto want = open(serial_dir);
  auto got = open(shared_dir);
  ASSERT_TRUE(want && got);
  EXPECT_EQ(got->Count(), kChunks);
  for (int k = 0; k < kChunks; ++k) {
    const std::string id = fmt::format("{}/chunk_{}", *hash, k);
    auto a = got->GetByID(Context::Background(), id);
    auto b = want->GetByID(Context::Background(), id);
    ASSERT_TRUE(a && b) << id;
    EXPECT_EQ(a->content, b->content) << id;
    EXPECT_EQ(a->embedding, b->embedding) << id;
  }

  // Chunks 11 and 13 fail (in the second batch), 11 after 13, and 30 (a
  // later one).
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto failing = std::make_shared<SideBySideEmbedder>(
        std::vector<std::string>{word_of_chunk(13), word_of_chunk(30), word_of_chunk(11)}, word_of_chunk(11));
    auto [dir, failed] = run(root_ / fmt::format("failed-{}", round), std::make_shared<SideBySideFactory>(failing),
                             options);
    EXPECT_EQ(failed.failed_count, 1);
    EXPECT_EQ(failed.processed_count, 0);
    ASSERT_EQ(failed.errors.size(), 1u);
    EXPECT_EQ(failed.errors[0].error,
              fmt::format("failed to generate embedding for chunk 11: no vector for {}", word_of_chunk(11)));
    EXPECT_EQ(open(dir)->Count(), 8) << "the batch before the failure, and nothing of the failed one";
  }

  // An embedder that makes requests is never called side by side.
  auto one_at_a_time = std::make_shared<TestFactory>([](const Context&, int) -> Status {
    static std::atomic<int> inside = 0;
    if (++inside > 1) {
      --inside;
      return Fail("two calls at once");
    }
    std::this_thread::yield();
    --inside;
    return Ok();
  });
  auto [remote_dir, remote] = run(root_ / "remote", one_at_a_time, options);
  EXPECT_EQ(remote.failed_count, 0);
  EXPECT_EQ(remote.processed_count, 1);
}

// An embedder that makes no requests, so that its batches are shared among
// threads: bag-of-words vectors, counting its calls and the most made at
// once, and failing a text that `fails` names. The second and third calls
// wait a while for another to come beside them, so that chunks embedded
// together are seen to be.
class TogetherEmbedder final : public Embedder {
 public:
  using Fails = std::function<std::optional<std::string>(const Context& ctx, std::string_view text)>;
  explicit TogetherEmbedder(Fails fails = {}) : fails_(std::move(fails)) {}
  std::int64_t Dimension() const override { return kTestModel.dimension; }
  Result<Vector> Embed(const Context& ctx, std::string_view text, EmbeddingType) const override {
    {
      std::unique_lock lock(mu_);
      ++calls_;
      most_ = std::max(most_, ++inside_);
      cv_.notify_all();
      // Not the first: the run's first file may resume inside itself, and goes alone.
      if (calls_ == 2 || calls_ == 3) cv_.wait_for(lock, std::chrono::seconds(5), [&] { return most_ > 1; });
      --inside_;
    }
    if (fails_) {
      if (auto why = fails_(ctx, text)) return Fail(*why);
    }
    if (auto ok = ctx.Err(); !ok) return Fail(ok.error());
    return BagOfWords(text);
  }
  Result<std::vector<Vector>> EmbedBatch(const Context&, const std::vector<std::string>&, EmbeddingType) const override {
    return Fail("not used");
  }
  Model ModelInfo() const override { return kTestModel; }
  bool MakesNoRequests() const override { return true; }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int most() const {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  Fails fails_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int calls_ = 0, inside_ = 0, most_ = 0;
};

class TogetherFactory final : public search::embeddings::Factory {
 public:
  explicit TogetherFactory(std::shared_ptr<TogetherEmbedder> e) : embedder_(std::move(e)) {}
  Result<std::shared_ptr<Embedder>> CreateEmbedder(const Model&) const override { return embedder_; }
  Status DownloadModel(const Context&, std::string_view) const override { return Ok(); }
  std::vector<Model> ListAvailableModels() const override { return {kTestModel}; }

 private:
  std::shared_ptr<TogetherEmbedder> embedder_;
};

// Small files of which the chunks are embedded together: groups of up to
// eight chunks, several in a batch of files.
const IndexerOptions kTogether{.batch_size = 40, .chunk_batch = 8, .batch_pause = {}, .embedding_helpers = 3};

// The text of file `i` of the next tests: one chunk each, but file 7 of
// three; files 5 and 27 hold the same text.
std::string TogetherText(int i) {
  if (i == 7) return "eta book " + LargeText(3);
  return fmt::format("eta text {}", i == 27 ? 5 : i);
}
int TogetherChunks(int i) { return i == 7 ? 3 : 1; }

// The child half of the next test: indexes the corpus named in the
// environment with chunks embedded together, and kills itself while file
// 20's chunk is embedded, once the first group of files is counted. With
// TOLVAR_KILL_TOGETHER_SPAN set it runs as a run does (batches of 10 files,
// each batch's group embedded while the next batch is read) and kills
// itself while file 15's chunk is embedded, once the first batch is
// counted: the second batch's files are then embedded, the third's read
// and cut, none of them counted.
TEST(IndexerKillChild, RunSmallFilesTogetherUntilKilled) {
  const char* dir = std::getenv("TOLVAR_KILL_TOGETHER_DIR");
  if (!dir) GTEST_SKIP() << "run by IndexerTest.SmallFilesEmbeddedTogetherKeepTheirOwnMetadataAndResumePoints";
  const std::string id = std::getenv("TOLVAR_KILL_CORPUS_ID");
  const bool span = std::getenv("TOLVAR_KILL_TOGETHER_SPAN") != nullptr;
  auto managers = std::make_shared<LateRef<IndexManager>>();
  auto store = std::make_shared<CorpusContainer>(dir, managers);
  auto embedder = std::make_shared<TogetherEmbedder>([&](const Context&, std::string_view text) -> std::optional<std::string> {
    if (text == TogetherText(span ? 15 : 20)) {
      EXPECT_TRUE(Eventually([&] {
        auto s = store->LoadIndexState(id);
        return s && *s && (*s)->processed_count >= (span ? 10 : 7);
      }));
      ::raise(SIGKILL);
    }
    return std::nullopt;
  });
  const IndexerOptions options = span ? IndexerOptions{.batch_pause = {}, .embedding_helpers = 3} : kTogether;
  auto m = std::make_shared<CorpusIndexManager>(store, std::make_shared<TogetherFactory>(embedder), options);
  managers->Fill(m);
  ASSERT_TRUE(m->StartIndexing(id));
  m->WaitForRun(id);
  FAIL() << "the run should have been killed";
}

// Chunks of several small files embedded as one batch, side by side, still
// land each with its own file's metadata, in file order (of two files with
// the same text the later one's metadata wins); a chunk that fails fails its
// own file only, with its own number in that file; and a pause or a kill
// while a group is embedded leaves a resume point from which the next run
// redoes exactly the files not counted, losing and repeating no chunk.
TEST_F(IndexerTest, SmallFilesEmbeddedTogetherKeepTheirOwnMetadataAndResumePoints) {
  const int kFiles = 40;
  std::vector<std::string> files;
  int chunks = 0;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(Write(fmt::format("together/f{:02}.txt", i), TogetherText(i)));
    chunks += TogetherChunks(i);
  }
  const std::string book_second = TogetherText(7).substr(2100, 60);  // only in file 7's second chunk
  auto open = [](const fs::path& dir) {
    auto db = norvek::NewPersistentDB(dir.string(), false);
    EXPECT_TRUE(db) << db.error().message();
    return db ? (*db)->GetCollection(search::kDefaultCollection, nullptr) : nullptr;
  };
  auto hash_of = [&](int i) {
    auto hash = calculateFileHash(files[i]);
    EXPECT_TRUE(hash);
    return hash ? *hash : "";
  };
  auto index_of = [&](const Corpus& c) { return root_ / "corpus" / c.id / "search_index_test-embed"; };
  // Every chunk of the files not left out, with its own file's metadata.
  auto check_index = [&](const Corpus& c, const std::set<int>& left_out) {
    auto got = open(index_of(c));
    ASSERT_TRUE(got);
    std::size_t want = 0;
    for (int i = 0; i < kFiles; ++i) {
      if (i == 27 || left_out.contains(i)) continue;
      want += static_cast<std::size_t>(TogetherChunks(i));
    }
    EXPECT_EQ(got->Count(), want);
    for (int i = 0; i < kFiles; ++i) {
      if (left_out.contains(i)) continue;
      const int owner = i == 5 ? 27 : i;
      for (int k = 0; k < TogetherChunks(i); ++k) {
        auto doc = got->GetByID(Context::Background(), fmt::format("{}/chunk_{}", hash_of(i), k));
        ASSERT_TRUE(doc) << files[i] << " chunk " << k << " lost";
        EXPECT_EQ(doc->metadata.at("file_path"), files[owner]);
        EXPECT_EQ(doc->metadata.at("file_name"), fs::path(files[owner]).filename().string());
        EXPECT_EQ(doc->metadata.at("chunk_index"), std::to_string(k * 1800));
        EXPECT_EQ(doc->metadata.at("chunk_count"), std::to_string(TogetherChunks(i)));
        if (i != 7) {
          EXPECT_EQ(doc->content, TogetherText(i));
        }
      }
    }
  };
  auto run = [&](const Corpus& c, std::shared_ptr<TogetherEmbedder> embedder, IndexerOptions options) {
    auto m = std::make_shared<CorpusIndexManager>(store_, std::make_shared<TogetherFactory>(std::move(embedder)),
                                                  options);
    managers_->Fill(m);
    return RunToEnd(*m, c.id);
  };

  struct Case {
    const char* name;
    IndexerOptions options;
  };
  for (const Case& tc : {Case{"groups of 8, batches of 40 files", kTogether},
                         Case{"as a run does", IndexerOptions{.batch_pause = {}, .embedding_helpers = 3}}}) {
    SCOPED_TRACE(tc.name);
    Corpus c = NewCorpus();
    ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "together").string(), false));
    auto embedder = std::make_shared<TogetherEmbedder>();
    IndexState done = run(c, embedder, tc.options);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.processed_count, kFiles);
    EXPECT_EQ(done.failed_count, 0);
    EXPECT_EQ(embedder->calls(), chunks);
    EXPECT_GE(embedder->most(), 2) << "the chunks of small files were embedded one at a time";
    check_index(c, {});

    // File 12's chunk and file 7's second fail, each beside other files'.
    Corpus f = NewCorpus();
    ASSERT_TRUE(store_->AddCorpusFolder(f.id, (root_ / "src" / "together").string(), false));
    auto failing = std::make_shared<TogetherEmbedder>([&](const Context&, std::string_view text) -> std::optional<std::string> {
      if (text == TogetherText(12)) return "no vector for file 12";
      if (text.find(book_second) != std::string_view::npos) return "no vector for the book";
      return std::nullopt;
    });
    IndexState failed = run(f, failing, tc.options);
    EXPECT_EQ(failed.status, "completed");
    EXPECT_EQ(failed.processed_count, kFiles - 2);
    EXPECT_EQ(failed.failed_count, 2);
    EXPECT_EQ(ErrorsByPath(failed),
              (std::map<std::string, std::string>{
                  {files[7], "failed to generate embedding for chunk 1: no vector for the book"},
                  {files[12], "failed to generate embedding for chunk 0: no vector for file 12"}}));
    check_index(f, {7, 12});
  }

  {
    SCOPED_TRACE("paused while file 20 is embedded with others");
    Corpus c = NewCorpus();
    ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "together").string(), false));
    std::atomic<bool> reached = false;
    auto held = std::make_shared<TogetherEmbedder>([&](const Context& ctx, std::string_view text) -> std::optional<std::string> {
      if (text != TogetherText(20)) return std::nullopt;
      reached = true;
      EXPECT_TRUE(Eventually([&] { return ctx.Done(); }));
      return "paused";
    });
    auto m = std::make_shared<CorpusIndexManager>(store_, std::make_shared<TogetherFactory>(held), kTogether);
    managers_->Fill(m);
    ASSERT_TRUE(m->StartIndexing(c.id));
    ASSERT_TRUE(Eventually([&] { return reached.load(); }));
    ASSERT_TRUE(m->PauseIndexing(c.id));
    m->WaitForRun(c.id);
    IndexState paused = Stored(c.id);
    EXPECT_EQ(paused.status, "paused");
    EXPECT_LE(paused.processed_count, 20) << "file 20 is neither counted nor failed";
    EXPECT_EQ(paused.failed_count, 0);
    EXPECT_TRUE(paused.errors.empty());
    EXPECT_EQ(paused.files_done, paused.processed_count);
    EXPECT_EQ(paused.next_file, files[paused.processed_count]);
    int redone = 0;
    for (int i = paused.processed_count; i < kFiles; ++i) redone += TogetherChunks(i);
    auto resumed = std::make_shared<TogetherEmbedder>();
    IndexState done = run(c, resumed, kTogether);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.processed_count, kFiles);
    EXPECT_EQ(done.failed_count, 0);
    EXPECT_EQ(resumed->calls(), redone) << "a counted file is not done again, every other one is";
    check_index(c, {});
  }

  for (const bool span : {false, true}) {
  SCOPED_TRACE(span ? "killed while a batch's group is embedded and the next batch read" : "killed in a batch");
  const int killed_in = span ? 15 : 20;
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "together").string(), false));
  const std::string data = (root_ / "corpus").string();
  const char* child = "IndexerKillChild.RunSmallFilesTogetherUntilKilled";
  const int status = span ? RunChild({{"TOLVAR_KILL_TOGETHER_DIR", data},
                                      {"TOLVAR_KILL_CORPUS_ID", c.id},
                                      {"TOLVAR_KILL_TOGETHER_SPAN", "1"}},
                                     child)
                          : RunChild({{"TOLVAR_KILL_TOGETHER_DIR", data}, {"TOLVAR_KILL_CORPUS_ID", c.id}}, child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  IndexState left = Stored(c.id);
  EXPECT_EQ(left.status, "running");
  EXPECT_GE(left.processed_count, span ? 10 : 7);
  EXPECT_LE(left.processed_count, killed_in) << "file " << killed_in << " is counted before it is embedded";
  // The first batch counted, no file of the group held nor of the batch after.
  if (span) {
    EXPECT_EQ(left.processed_count, 10);
  }
  EXPECT_EQ(left.files_done, left.processed_count);
  EXPECT_EQ(left.next_file, files[left.processed_count]);
  EXPECT_EQ(left.next_chunk, 0);
  {
    // What is counted is durable.
    auto stored = open(index_of(c));
    ASSERT_TRUE(stored);
    for (int i = 0; i < left.processed_count; ++i) {
      EXPECT_TRUE(stored->GetByID(Context::Background(), fmt::format("{}/chunk_0", hash_of(i)))) << files[i];
    }
  }
  int redone = 0;
  for (int i = left.processed_count; i < kFiles; ++i) redone += TogetherChunks(i);
  auto embedder = std::make_shared<TogetherEmbedder>();
  IndexState done = run(c, embedder, kTogether);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.processed_count, kFiles);
  EXPECT_EQ(done.failed_count, 0);
  EXPECT_EQ(embedder->calls(), redone) << "a counted file is not done again, every other one is";
  check_index(c, {});
  }
}

// Whatever the state file holds, it never locks the corpus out: a file that
// is no state is kept beside, the corpus reads as needing an index, its
// index still answers, and a start indexes it.
TEST_F(IndexerTest, DamagedStateFileIsKeptBesideAndTheCorpusStaysUsable) {
  Write("d/orchard.txt", "The orchard needs pruning before the frost.");
  Write("d/tractor.txt", "Mechanics replaced the gearbox of the tractor.");
  struct Case {
    std::string name;
    std::string bytes;
    bool damaged;
  };
  const std::vector<Case> cases = {
      {"cut short", "session_id: s-1\nstatus: compl", true},
      {"not YAML", "session_id: [unclosed\n", true},
      {"empty", "", true},
      {"binary", std::string("\0\x01\x02\xff\xfe garbage", 14), true},
      {"wrong types", "session_id: s-1\nstatus: completed\nprocessed_count: many\n", true},
      {"unknown status", "session_id: s-1\nstatus: exploded\n", true},
      {"no session", "status: completed\ntotal_documents: 2\n", true},
      {"negative count", "session_id: s-1\nstatus: completed\nprocessed_count: -4\n", true},
      {"counts past the total",
       "session_id: s-1\nstatus: completed\nembedding_model: test-embed\ntotal_documents: 2\nprocessed_count: 9\n"
       "failed_count: 3\n",
       false},
  };
  auto m = Manager();
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "d").string(), true));
  ASSERT_EQ(RunToEnd(*m, c.id).status, "completed");
  const fs::path file = root_ / "corpus" / c.id / kIndexStateFileName;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
      if (e.path().filename().string().starts_with("index_state.yaml.damaged-")) fs::remove(e.path());
    }
    ASSERT_TRUE(WriteFileAtomic(file, k.bytes));

    auto polled = m->GetIndexState(c.id);
    ASSERT_TRUE(polled) << polled.error().message();
    ASSERT_TRUE(polled->has_value());
    const IndexState& s = **polled;
    EXPECT_LE(s.processed_count + s.failed_count, s.total_documents);
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
      if (e.path().filename().string().starts_with("index_state.yaml.damaged-")) kept.push_back(e.path());
    }
    if (k.damaged) {
      EXPECT_EQ(s.status, "failed");
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(s.damaged_file, kept[0].filename().string());
      EXPECT_EQ(*ReadFile(kept[0]), k.bytes) << "the damaged bytes are kept as they were";
      ASSERT_FALSE(s.errors.empty());
      EXPECT_NE(s.errors.back().error.find(s.damaged_file), std::string::npos) << s.errors.back().error;
      EXPECT_EQ(Stored(c.id).damaged_file, s.damaged_file);
    } else {
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(s.status, "completed");
    }
    auto found = store_->SearchInCorpus(Context::Background(), c.id, "gearbox tractor", 3);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ(found->front().metadata.at("file_path"), (root_ / "src" / "d" / "tractor.txt").string());

    IndexState again = RunToEnd(*m, c.id);
    EXPECT_EQ(again.status, "completed");
    EXPECT_EQ(again.total_documents, 2);
    EXPECT_LE(again.processed_count + again.failed_count, 2);
    EXPECT_TRUE(again.damaged_file.empty());
  }
}

// The other window of the next test: holds the index folder named in the
// environment open until its standard input ends.
TEST(OtherWindowChild, HoldCorpusIndex) {
  const char* dir = std::getenv("TOLVAR_HOLD_INDEX_DIR");
  if (!dir) GTEST_SKIP() << "run by IndexerTest.AnotherWindowsRunIsNeitherTakenForLeftNorJoined";
  auto db = norvek::NewPersistentDBForAdding(dir, false);
  ASSERT_TRUE(db) << db.error().message();
  norvek::testing::OtherWindow::HoldUntilInputEnds();
}

TEST_F(IndexerTest, AnotherWindowsRunIsNeitherTakenForLeftNorJoined) {
  Write("w/notes.txt", "Notes of the other window.");
  auto m = Manager();
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "w").string(), true));
  const fs::path index = m->IndexPath(c.id, kTestModel.id);
  fs::create_directories(index);
  IndexState theirs;
  theirs.session_id = "s-other";
  theirs.status = "running";
  theirs.embedding_model = kTestModel.id;
  theirs.total_documents = 1;
  ASSERT_TRUE(store_->SaveIndexState(c.id, theirs));

  norvek::testing::OtherWindow other("OtherWindowChild.HoldCorpusIndex", "TOLVAR_HOLD_INDEX_DIR", index.string());
  ASSERT_TRUE(other.holding()) << other.output();

  // Their run is going on: polled as it is, and not joined.
  auto polled = m->GetIndexState(c.id);
  ASSERT_TRUE(polled && *polled);
  EXPECT_EQ((*polled)->status, "running");
  EXPECT_EQ(Stored(c.id).status, "running");
  auto started = m->StartIndexing(c.id);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("in use by another Tolvar window"), std::string::npos)
      << started.error().message();
  EXPECT_EQ(Stored(c.id).session_id, "s-other");
  auto paused = m->PauseIndexing(c.id);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message(), kCorpusIndexedElsewhere) << "not \"no indexing operation is running\"";
  EXPECT_EQ(Stored(c.id).status, "running");

  other.LetGo();
  // That window is gone: its "running" is a leftover now, to be resumed here.
  EXPECT_EQ((*m->GetIndexState(c.id))->status, "paused");
  IndexState done = RunToEnd(*m, c.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.processed_count, 1);
}

// A clear that cannot take the index away fails and keeps the state, so
// the screens never call an index cleared that still answers: while
// another window holds the folder, and when a file in it cannot go.
TEST_F(IndexerTest, AClearThatCannotRemoveTheIndexFailsAndKeepsTheState) {
  Write("k/notes.txt", "Notes that stay indexed.");
  auto m = Manager();
  Corpus c = NewCorpus();
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, (root_ / "src" / "k").string(), true));
  ASSERT_EQ(RunToEnd(*m, c.id).status, "completed");
  const fs::path index = m->IndexPath(c.id, kTestModel.id);
  const fs::path state = root_ / "corpus" / c.id / kIndexStateFileName;
  {
    norvek::testing::OtherWindow other("OtherWindowChild.HoldCorpusIndex", "TOLVAR_HOLD_INDEX_DIR", index.string());
    ASSERT_TRUE(other.holding()) << other.output();
    auto cleared = m->ClearCompletedIndex(c.id);
    ASSERT_FALSE(cleared) << "cleared under another window";
    EXPECT_EQ(cleared.error().message(), kCorpusIndexInUse);
    EXPECT_TRUE(fs::exists(index));
    EXPECT_EQ(Stored(c.id).status, "completed");
  }

  // A folder that even root cannot move or remove (where the file system
  // allows the mark): nothing of it goes, and it still answers.
  int fd = ::open(index.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool marked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (marked) {
    auto cleared = m->ClearCompletedIndex(c.id);
    flags &= ~FS_IMMUTABLE_FL;
    EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    ASSERT_FALSE(cleared) << "a folder left behind is no clear";
    EXPECT_NE(cleared.error().message().find("failed to remove search index directory: "), std::string::npos)
        << cleared.error().message();
    EXPECT_EQ(Stored(c.id).status, "completed") << "the state stays while the index does";
    auto hits = store_->SearchInCorpus(Context::Background(), c.id, "notes that stay", 5);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_FALSE(hits->empty()) << "the index is whole";
  }
  ::close(fd);

  ASSERT_TRUE(m->ClearCompletedIndex(c.id));
  EXPECT_FALSE(fs::exists(index));
  EXPECT_FALSE(fs::exists(state));
  for (const auto& e : fs::directory_iterator(index.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("search_index_")) << e.path() << " left behind";
  }
}

TEST(ScanFolderTest, OrderRecursionAndWhatIsTaken) {
  fs::path root = fs::temp_directory_path() / ("scan-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* rel : {"b.txt", "a.md", "c.csv", "sub/z.html", "sub/deeper/y.PDF", "Z.htm"}) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "x";
  }
  fs::create_symlink(root / "sub", root / "link-to-sub");
  auto flat = ScanFolder(root.string(), false);
  EXPECT_EQ(flat.files, (std::vector<std::string>{(root / "Z.htm").string(), (root / "a.md").string(),
                                                   (root / "b.txt").string()}));
  EXPECT_EQ(flat.skipped, 2) << "c.csv and the link";
  auto deep = ScanFolder(root.string(), true);
  EXPECT_EQ(deep.files.size(), 5u);
  EXPECT_EQ(deep.files.back(), (root / "sub" / "z.html").string());
  auto single = ScanFolder((root / "a.md").string(), false);
  EXPECT_EQ(single.files, std::vector<std::string>{(root / "a.md").string()});
  EXPECT_TRUE(ScanFolder((root / "nope").string(), true).root_error.starts_with("cannot access folder "));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tolvar::corpus
