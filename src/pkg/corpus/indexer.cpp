#include "pkg/corpus/indexer.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "pkg/logger/logger.h"
#include "pkg/search/norvek_engine.h"
#include "pkg/utils/fs.h"

namespace tolvar::corpus {

namespace fs = std::filesystem;
using search::embeddings::Model;

struct CorpusIndexManager::Operation {
  std::string corpus_id;
  std::shared_ptr<search::Engine> engine;
  std::shared_ptr<const search::Embedder> embedder;
  DocumentProcessor processor{kDefaultChunkSize, kDefaultChunkOverlap};
  Context ctx = Context::Background();
  CancelFunc cancel;
  // Guarded by the manager's lock.
  IndexState state;
  // Set when the corpus is cleared or deleted under the run: from then on it
  // writes nothing.
  bool abandoned = false;

  std::mutex done_mu;
  std::condition_variable done_cv;
  bool finished = false;

  void Finish() {
    std::lock_guard lock(done_mu);
    finished = true;
    done_cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return finished; });
  }
};

namespace {

std::string NewSessionID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string_view Bool(bool b) { return b ? "true" : "false"; }

void Walk(const fs::path& dir, bool recursive, FolderScan& scan) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    TLOG("[INDEXER] Warning: Cannot access path {}: {}", dir.string(), ec.message());
    return;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) TLOG("[INDEXER] Warning: Cannot access path {}: {}", dir.string(), ec.message());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path p = dir / name;
    std::error_code st_ec;
    auto st = fs::symlink_status(p, st_ec);
    if (st_ec) {
      TLOG("[INDEXER] Warning: Cannot access path {}: {}", p.string(), st_ec.message());
      continue;
    }
    if (fs::is_directory(st)) {
      if (recursive) Walk(p, recursive, scan);
    } else if (IsFileTypeSupported(name)) {
      scan.files.push_back(p.string());
    } else {
      ++scan.skipped;
    }
  }
}

std::vector<CollectedFile> WithOccurrences(const std::vector<std::string>& paths) {
  std::map<std::string, int> seen;
  std::vector<CollectedFile> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(CollectedFile{p, seen[p]++});
  return out;
}

}  // namespace

FolderScan ScanFolder(const std::string& folder, bool recursive) {
  FolderScan scan;
  std::error_code ec;
  auto st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) {
    std::string why = ec ? ec.message() : "no such file or directory";
    TLOG("[INDEXER] Warning: Cannot access path {}: {}", folder, why);
    scan.root_error = fmt::format("cannot access folder {}: {}", folder, why);
    return scan;
  }
  if (!fs::is_directory(st)) {
    if (IsFileTypeSupported(folder)) {
      scan.files.push_back(folder);
    } else {
      ++scan.skipped;
    }
  } else {
    Walk(folder, recursive, scan);
  }
  if (scan.skipped > 0) TLOG("[INDEXER] Skipped {} unsupported files in folder {}", scan.skipped, folder);
  return scan;
}

CorpusIndexManager::CorpusIndexManager(std::shared_ptr<CorpusContainer> store, std::shared_ptr<const Factory> factory,
                                       IndexerOptions options)
    : store_(std::move(store)), options_(options), factory_(std::move(factory)) {
  options_.batch_size = std::max(options_.batch_size, 1);
}

void CorpusIndexManager::SetEmbedderFactory(std::shared_ptr<const Factory> factory) {
  std::lock_guard lock(factory_mu_);
  factory_ = std::move(factory);
}

std::shared_ptr<const CorpusIndexManager::Factory> CorpusIndexManager::factory() const {
  std::lock_guard lock(factory_mu_);
  return factory_;
}

std::mutex& CorpusIndexManager::StartLock(const std::string& corpus_id) {
  std::lock_guard lock(start_locks_mu_);
  auto& m = start_locks_[corpus_id];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

fs::path CorpusIndexManager::IndexPath(const std::string& corpus_id, const std::string& model_id) const {
  return store_->corpus_dir() / corpus_id / ("search_index_" + model_id);
}

Result<std::shared_ptr<search::Engine>> CorpusIndexManager::CorpusEngine(
    const std::string& corpus_id, std::shared_ptr<const search::Embedder> embedder, const std::string& model_id,
    bool for_indexing) const {
  // A model id read back from a record names a folder inside the corpus.
  if (auto ok = CheckPathComponent("embedding model id", model_id); !ok) {
    return Fail(Wrap(ok.error(), "failed to create index directory"));
  }
  fs::path path = IndexPath(corpus_id, model_id);
  if (auto ok = CreateDirectories(path, 0755); !ok) return Fail(Wrap(ok.error(), "failed to create index directory"));
  TLOG("[INDEXER] Creating corpus search engine at: {}", path.string());
  auto engine = for_indexing ? search::NewNorvekEngineForIndexing(path.string(), std::move(embedder))
                             : search::NewNorvekEngine(path.string(), std::move(embedder));
  if (!engine) return Fail(Wrap(engine.error(), "failed to create norvek engine"));
  return std::shared_ptr<search::Engine>(*engine);
}

Result<CorpusIndexManager::OpenedEngine> CorpusIndexManager::OpenEngine(const std::string& corpus_id,
                                                                        const std::string& model_id,
                                                                        bool for_indexing,
                                                                        std::string_view engine_error) const {
  auto f = factory();
  if (!f) return Fail(kIndexManagerNotInitialized, ErrorKind::kUnavailable);
  std::optional<Model> model;
  for (const auto& m : f->ListAvailableModels()) {
    if (m.id == model_id) model = m;
  }
  if (!model) return Failf("embedding model not found: {}", model_id);
  auto embedder = f->CreateEmbedder(*model);
  if (!embedder) return Fail(Wrap(embedder.error(), "failed to create embedder"));
  auto engine = CorpusEngine(corpus_id, *embedder, model->id, for_indexing);
  if (!engine) return Fail(Wrap(engine.error(), engine_error));
  return OpenedEngine{*embedder, *engine};
}

int CorpusIndexManager::CountDocuments(const Corpus& corpus) const {
  TLOG("[INDEXER] Starting document count for corpus {}", corpus.id);
  int total = static_cast<int>(corpus.documents.files.size());
  TLOG("[INDEXER] Individual files: {}", total);
  for (const auto& folder : corpus.documents.folders) {
    TLOG("[INDEXER] Scanning folder: {} (recursive: {})", folder.path, Bool(folder.recursive));
    auto scan = ScanFolder(folder.path, folder.recursive);
    total += static_cast<int>(scan.files.size());
    TLOG("[INDEXER] Found {} files in folder {}", scan.files.size(), folder.path);
  }
  total += static_cast<int>(corpus.documents.urls.size());
  TLOG("[INDEXER] URLs: {}", corpus.documents.urls.size());
  TLOG("[INDEXER] Total document count: {}", total);
  return total;
}

Result<std::optional<IndexState>> CorpusIndexManager::StateWithRestartRule(const std::string& corpus_id) {
  auto state = store_->LoadIndexState(corpus_id);
  if (!state || !*state) return state;
  IndexState& s = **state;
  if (s.status != "running" || active_.contains(corpus_id)) return state;
  // Left by a process that ended during its run.
  Timestamp now = Now();
  s.status = "failed";
  s.last_update_time = now;
  s.current_file.clear();
  AppendIndexError(s, IndexError{"", "Indexing was interrupted by application restart", now});
  if (auto ok = store_->SaveIndexState(corpus_id, s); !ok) return Fail(Wrap(ok.error(), "failed to update index state"));
  return state;
}

Result<IndexState> CorpusIndexManager::StartIndexing(const std::string& corpus_id) {
  std::lock_guard start(StartLock(corpus_id));
  std::shared_ptr<Operation> stopping;
  {
    std::shared_lock lock(mu_);
    if (auto it = active_.find(corpus_id); it != active_.end()) {
      if (!it->second->ctx.Done()) return it->second->state;
      stopping = it->second;
    }
  }
  // A paused run that has not yet reached its next check: a Resume right
  // after Pause waits for it to end, rather than answering "paused" and
  // starting nothing.
  if (stopping) stopping->Wait();
  // Loading, the embedder, the index and the count of documents happen
  // without the manager's lock: other corpora's runs and polls go on.
  auto corpus = store_->GetCorpus(corpus_id);
  if (!corpus) return Fail(Wrap(corpus.error(), "failed to get corpus"));
  if (corpus->embedding_model.empty()) return Fail("embedding model not configured for corpus");
  auto opened = OpenEngine(corpus_id, corpus->embedding_model, true, "failed to create search engine");
  if (!opened) return Fail(opened.error());
  int count = CountDocuments(*corpus);

  auto op = std::make_shared<Operation>();
  op->corpus_id = corpus_id;
  op->engine = opened->engine;
  op->embedder = opened->embedder;

  std::unique_lock lock(mu_);
  auto stored = StateWithRestartRule(corpus_id);
  if (!stored) return Fail(stored.error());
  Timestamp now = Now();
  if (*stored) {
    op->state = std::move(**stored);
    op->state.status = "running";
    op->state.last_update_time = now;
    if (count != op->state.total_documents) {
      TLOG("[INDEXER] Total document count changed from {} to {}", op->state.total_documents, count);
      op->state.total_documents = count;
    }
  } else {
    op->state.session_id = NewSessionID();
    op->state.status = "running";
    op->state.embedding_model = corpus->embedding_model;
    op->state.start_time = now;
    op->state.last_update_time = now;
    op->state.total_documents = count;
  }
  if (auto ok = store_->SaveIndexState(corpus_id, op->state); !ok) {
    TLOG("Warning: failed to save index state: {}", ok.error());
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  op->ctx = ctx;
  op->cancel = cancel;
  active_[corpus_id] = op;
  TLOG("[INDEXER] Starting background indexing for corpus {} (session: {})", corpus_id, op->state.session_id);
  TLOG("[INDEXER] Initial state - Status: {}, Total: {}, Processed: {}, Failed: {}", op->state.status,
       op->state.total_documents, op->state.processed_count, op->state.failed_count);
  IndexState copy = op->state;
  std::thread([self = shared_from_this(), op, c = std::move(*corpus)]() mutable { self->Run(op, std::move(c)); })
      .detach();
  return copy;
}

Status CorpusIndexManager::PauseIndexing(const std::string& corpus_id) {
  std::unique_lock lock(mu_);
  auto it = active_.find(corpus_id);
  if (it == active_.end()) return Failf("no indexing operation is running for corpus {}", corpus_id);
  Operation& op = *it->second;
  op.cancel();
  op.state.status = "paused";
  op.state.last_update_time = Now();
  if (auto ok = store_->SaveIndexState(corpus_id, op.state); !ok) {
    TLOG("[INDEXER] WARNING: Failed to save paused state: {}", ok.error());
    return ok;
  }
  TLOG("[INDEXER] Successfully paused indexing for corpus {}", corpus_id);
  return Ok();
}

void CorpusIndexManager::AbandonRun(const std::string& corpus_id) {
  std::shared_ptr<Operation> op;
  {
    std::unique_lock lock(mu_);
    auto it = active_.find(corpus_id);
    if (it == active_.end()) return;
    op = it->second;
    active_.erase(it);
    op->abandoned = true;
    op->cancel();
  }
  // The ending run takes the manager's lock; it must not be held here.
  op->Wait();
}

Status CorpusIndexManager::ClearCompletedIndex(const std::string& corpus_id) {
  std::lock_guard start(StartLock(corpus_id));
  AbandonRun(corpus_id);
  std::unique_lock lock(mu_);
  auto corpus = store_->GetCorpus(corpus_id);
  if (!corpus) return Fail(Wrap(corpus.error(), "failed to get corpus"));
  if (!corpus->embedding_model.empty() && IsSinglePathComponent(corpus->embedding_model)) {
    fs::path dir = IndexPath(corpus_id, corpus->embedding_model);
    std::error_code ec;
    if (fs::exists(dir, ec)) {
      TLOG("[INDEXER] Removing search index directory: {}", dir.string());
      fs::remove_all(dir, ec);
      if (ec) TLOG("[INDEXER] Warning: failed to remove search index directory: {}", ec.message());
    }
  }
  return store_->ClearIndexState(corpus_id);
}

std::unique_lock<std::mutex> CorpusIndexManager::StopIndexing(const std::string& corpus_id) {
  std::unique_lock start(StartLock(corpus_id));
  AbandonRun(corpus_id);
  return start;
}

Result<std::optional<IndexState>> CorpusIndexManager::GetIndexState(const std::string& corpus_id) {
  {
    std::shared_lock lock(mu_);
    auto state = store_->LoadIndexState(corpus_id);
    if (!state || !*state || (*state)->status != "running" || active_.contains(corpus_id)) return state;
  }
  // A "running" state that no run of this process owns would be polled for
  // ever: it is turned into "failed" as a start or search would.
  std::unique_lock lock(mu_);
  return StateWithRestartRule(corpus_id);
}

void CorpusIndexManager::WaitForRun(const std::string& corpus_id) {
  std::shared_ptr<Operation> op;
  {
    std::shared_lock lock(mu_);
    auto it = active_.find(corpus_id);
    if (it == active_.end()) return;
    op = it->second;
  }
  op->Wait();
}

void CorpusIndexManager::SaveLocked(Operation& op) {
  if (op.abandoned) return;
  op.state.last_update_time = Now();
  (void)store_->SaveIndexState(op.corpus_id, op.state);
}

Status CorpusIndexManager::IndexFile(Operation& op, const std::string& path) {
  auto doc = op.processor.ProcessDocument(op.ctx, op.corpus_id, path);
  if (!doc) return Fail(Wrap(doc.error(), "failed to process document"));
  std::vector<search::Document> docs;
  docs.reserve(doc->chunks.size());
  for (const auto& chunk : doc->chunks) {
    Json metadata = {{"corpus_id", op.corpus_id},
                     {"file_path", path},
                     {"file_type", doc->file_type},
                     {"chunk_index", chunk.position},
                     {"source", "corpus"},
                     {"last_indexed", doc->last_indexed.unix_seconds}};
    for (const auto& [key, value] : doc->metadata.items()) metadata[key] = value;
    docs.push_back(search::Document{chunk.id, chunk.content, std::move(metadata), {}});
  }
  TLOG("[INDEXER] Processing file {} resulted in {} chunks", path, docs.size());
  for (std::size_t k = 0; k < docs.size(); ++k) {
    if (auto ok = op.ctx.Err(); !ok) return ok;
    auto v = op.embedder->Embed(op.ctx, docs[k].content, search::embeddings::kDocument);
    if (!v) return Failf("failed to generate embedding for chunk {}: {}", k, v.error().message());
    docs[k].embedding = std::move(*v);
  }
  // The chunks of one file are stored together: their durable writes run
  // side by side instead of one after another.
  if (docs.empty()) return Ok();
  if (auto ok = op.ctx.Err(); !ok) return ok;
  if (auto ok = op.engine->BatchIndex(op.ctx, docs); !ok) return Fail(Wrap(ok.error(), "failed to index chunks"));
  return Ok();
}

void CorpusIndexManager::Run(std::shared_ptr<Operation> op_ptr, Corpus corpus) {
  Operation& op = *op_ptr;
  const std::string& id = op.corpus_id;
  int estimate;
  {
    std::shared_lock lock(mu_);
    estimate = op.state.total_documents;
  }
  TLOG("[INDEXER] Starting corpus indexing for {} with initial estimate of {} documents", id, estimate);
  TLOG("[INDEXER] Collecting files for corpus {}", id);

  std::vector<std::string> paths;
  std::vector<IndexError> scan_errors;
  TLOG("[INDEXER] Collecting {} individual files", corpus.documents.files.size());
  paths = corpus.documents.files;
  TLOG("[INDEXER] Scanning {} folders", corpus.documents.folders.size());
  for (std::size_t i = 0; i < corpus.documents.folders.size(); ++i) {
    const auto& folder = corpus.documents.folders[i];
    TLOG("[INDEXER] Scanning folder {}/{}: {} (recursive: {})", i + 1, corpus.documents.folders.size(), folder.path,
         Bool(folder.recursive));
    auto scan = ScanFolder(folder.path, folder.recursive);
    if (!scan.root_error.empty()) scan_errors.push_back(IndexError{folder.path, scan.root_error, Now()});
    paths.insert(paths.end(), scan.files.begin(), scan.files.end());
    TLOG("[INDEXER] Added {} files from folder {} (total now: {})", scan.files.size(), folder.path, paths.size());
  }
  TLOG("[INDEXER] Total files collected: {}", paths.size());
  const std::vector<CollectedFile> files = WithOccurrences(paths);
  const int n = static_cast<int>(files.size());
  TLOG("[INDEXER] Collected {} actual files (vs estimate of {})", n, estimate);

  auto next_of = [&](int position) {
    if (position < n) {
      op.state.next_file = files[position].path;
      op.state.next_occurrence = files[position].occurrence;
    } else {
      op.state.next_file.clear();
      op.state.next_occurrence = 0;
    }
    op.state.files_done = position;
  };

  int start = 0;
  {
    std::unique_lock lock(mu_);
    if (n != op.state.total_documents) {
      TLOG("[INDEXER] Updating total document count from {} to {}", op.state.total_documents, n);
      op.state.total_documents = n + static_cast<int>(corpus.documents.urls.size());
    }
    // A folder that cannot be reached is the user's to know about.
    for (auto& e : scan_errors) AppendIndexError(op.state, std::move(e));
    if (!op.state.next_file.empty()) {
      TLOG("[INDEXER] Resuming from file: {}", op.state.next_file);
      auto it = std::find_if(files.begin(), files.end(), [&](const CollectedFile& f) {
        return f.path == op.state.next_file && f.occurrence == op.state.next_occurrence;
      });
      if (it != files.end()) {
        start = static_cast<int>(it - files.begin());
        TLOG("[INDEXER] Found current file at index {}: {}", start, op.state.next_file);
      } else {
        TLOG("[INDEXER] Current file not found in file list: {}, starting from beginning", op.state.next_file);
      }
    } else {
      start = op.state.files_done;
    }
    if (start <= n) next_of(start);
    SaveLocked(op);
  }
  if (start < n) {
    TLOG("[INDEXER] Indexing from file {} of {}", start + 1, n);
  } else if (start == n) {
    TLOG("[INDEXER] All files have been processed (start index {} == file count {})", start, n);
  } else {
    TLOG("[INDEXER] WARNING: Start index {} exceeds file count {}", start, n);
  }

  bool stopped = false;
  for (int first = start; first < n && !stopped; first += options_.batch_size) {
    if (op.ctx.Done()) {
      std::shared_lock lock(mu_);
      TLOG("[INDEXER] Indexing {} for corpus {} at file {}/{}", op.state.status == "paused" ? "paused" : "cancelled",
           id, first + 1, n);
      stopped = true;
      break;
    }
    int last = std::min(first + options_.batch_size, n);
    TLOG("[INDEXER] Processing batch {}-{} of {} files", first + 1, last, n);
    int successes = 0;
    for (int i = first; i < last; ++i) {
      if (op.ctx.Done()) break;
      const std::string& path = files[i].path;
      {
        std::unique_lock lock(mu_);
        op.state.current_file = path;
        next_of(i);
        SaveLocked(op);
      }
      Status result = IndexFile(op, path);
      std::unique_lock lock(mu_);
      if (!result) {
        if (op.ctx.Done()) {
          TLOG("[INDEXER] File processing cancelled due to pause: {}", path);
          break;
        }
        TLOG("[INDEXER] ERROR: Failed to index file {}: {}", path, result.error());
        AppendIndexError(op.state, IndexError{path, result.error().message(), Now()});
        ++op.state.failed_count;
        next_of(i + 1);
        SaveLocked(op);
      } else {
        // Counted at once, with the resume point past it, so that a run
        // ended at any moment neither loses nor repeats the count.
        ++successes;
        ++op.state.processed_count;
        next_of(i + 1);
      }
    }
    {
      std::unique_lock lock(mu_);
      op.state.current_file.clear();
      SaveLocked(op);
      TLOG("[INDEXER] Batch complete. Success: {}, Total processed: {}/{}", successes, op.state.processed_count,
           op.state.total_documents);
    }
    std::this_thread::sleep_for(options_.batch_pause);
  }

  if (!stopped) {
    if (op.ctx.Done()) {
      TLOG("[INDEXER] Context cancelled, stopping before URL processing");
    } else {
      TLOG("[INDEXER] File indexing complete. Moving to URL processing...");
      if (!corpus.documents.urls.empty()) {
        TLOG("[INDEXER] Processing {} URLs", corpus.documents.urls.size());
        for (const auto& u : corpus.documents.urls) {
          if (op.ctx.Done()) {
            std::shared_lock lock(mu_);
            TLOG("[INDEXER] URL processing {} for corpus {}", op.state.status == "paused" ? "paused" : "cancelled", id);
            break;
          }
          TLOG("URL indexing not yet implemented: {}", u.url);
        }
      }
      if (op.ctx.Done()) {
        TLOG("[INDEXER] Context cancelled during URL processing");
      } else {
        std::shared_lock lock(mu_);
        TLOG("[INDEXER] Indexing completed for corpus {}. Processed {}/{} documents with {} failures", id,
             op.state.processed_count, op.state.total_documents, op.state.failed_count);
      }
    }
  }

  // The index folder is open for adding only until here: closed before the
  // run reports its end, so a search that sees the end can open it.
  op.engine.reset();
  {
    std::unique_lock lock(mu_);
    if (auto it = active_.find(id); it != active_.end() && it->second == op_ptr) active_.erase(it);
    TLOG("[INDEXER] Removed operation for corpus {} from active indexing", id);
    if (op.abandoned) {
      // Cleared or deleted: nothing more is written.
    } else if (op.state.status == "running") {
      TLOG("[INDEXER] Marking indexing as completed for corpus {}", id);
      op.state.status = "completed";
      op.state.current_file.clear();
      SaveLocked(op);
    } else {
      TLOG("[INDEXER] Not marking as completed - current status: {}", op.state.status);
    }
  }
  op.Finish();
}

Result<std::vector<search::SearchResult>> CorpusIndexManager::SearchInCorpus(const Context& ctx,
                                                                             const std::string& corpus_id,
                                                                             const std::string& query, int limit) {
  auto corpus = store_->GetCorpus(corpus_id);
  if (!corpus) return Fail(Wrap(corpus.error(), "failed to get corpus"));
  if (corpus->embedding_model.empty()) return Fail("corpus has no embedding model configured");
  {
    std::unique_lock lock(mu_);
    auto state = StateWithRestartRule(corpus_id);
    if (!state) return Fail(state.error());
    if (!*state || (*state)->status != "completed") return Fail("corpus is not indexed or indexing is not complete");
  }
  auto opened = OpenEngine(corpus_id, corpus->embedding_model, false, "failed to get corpus search engine");
  if (!opened) return Fail(opened.error());
  search::SearchOptions options;
  options.limit = limit;
  auto results = opened->engine->Search(ctx, query, options);
  (void)opened->engine->Close();
  if (!results) return Fail(Wrap(results.error(), "search failed"));
  return results;
}

}  // namespace tolvar::corpus
