// Indexing of corpora: the index manager that starts, pauses and clears the
// background run of each corpus (at most one per corpus), the run itself,
// and search in a corpus's index.
//
// Concurrency: every operation may be called from any thread. The manager's
// lock guards the table of active runs, each run's state and every read and
// write of a state file; it is never held across a folder scan, an embedding
// request or the opening of an index. Starts, clears and deletions of one
// corpus are serialised by a per-corpus start lock, taken before the
// manager's lock. Each run works on a thread of its own, embeds its chunks
// on a second one that takes no lock of the manager (the chunks of small
// files cut one after another go there together), stores them on a
// third in chunk order, and ends each file (its last sync and the state that
// counts it) on a fourth in file order, while it goes on cutting and
// embedding; the stores that queue up are written as one segment, and the
// ends that queue up share a sync and are saved in one state file. Stores
// of small files that come close behind each other wait for each other to
// make whole segments, so that a run of small files costs a segment, a sync
// and a state save for hundreds of files, not for each few; and a batch's
// last group of small files is embedded while the next batch's files are
// read, its files' ends and the batch's own posted once it is in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/corpus/container.h"
#include "pkg/corpus/document_processor.h"
#include "pkg/corpus/index_manager.h"
#include "pkg/search/embeddings/factory.h"
#include "pkg/search/engine.h"

namespace tolvar::corpus {

struct IndexerOptions {
  int batch_size = 10;
  // Chunks of one file embedded together; what a run holds of a file
  // besides its text. 0 picks: for an embedder that makes no requests, 128
  // (at most a segment), so the next batch keeps the embedding threads busy
  // while one is stored; for one that makes requests, 32, as a pause or
  // failure drops the batch it is in.
  int chunk_batch = 0;
  // Embedded chunks stored together as one segment of the index (sooner at
  // a commit, a pause or the file's end; the stores of small files that
  // queue up go together up to this size); what a run holds besides them.
  // About 2 MB: a text file of 1 MB is one segment, as each segment costs
  // a file to create, name and sync.
  int store_batch = 640;
  // After every batch, spacing the requests to the embedding service.
  std::chrono::milliseconds batch_pause{100};
  // Stored chunks are made durable, and the resume point moved past them,
  // at most this often inside a file (and always at its end, at a pause or
  // failure): a sync per chunk batch would cost more than the batch. The
  // end of the process loses at most this much work, never stored data.
  std::chrono::milliseconds commit_interval{1000};
  // Threads that share the embedding of a batch with the run's embedding
  // thread when the embedder makes no requests; -1 takes one fewer than the
  // processors the process may use, at most three.
  int embedding_helpers = -1;
};

// One file of the collected list: its path and which appearance of that
// path in the list it is.
struct CollectedFile {
  std::string path;
  int occurrence = 0;
};

// The files of a folder entry, depth first in byte order of the names,
// symbolic links not followed; a path that names a file yields that file.
// `root_error` is set when the entry itself cannot be reached.
struct FolderScan {
  std::vector<std::string> files;
  int skipped = 0;
  std::string root_error;
};
FolderScan ScanFolder(const std::string& folder, bool recursive);

class CorpusIndexManager final : public IndexManager, public std::enable_shared_from_this<CorpusIndexManager> {
 public:
  using Factory = search::embeddings::Factory;
  // Asked on every start and search, from any thread: the factory of the
  // moment, null while there is none. A run keeps the embedder it started
  // with.
  using FactorySource = std::function<std::shared_ptr<const Factory>()>;

  CorpusIndexManager(std::shared_ptr<CorpusContainer> store, FactorySource factories, IndexerOptions options = {});
  // One factory for good.
  CorpusIndexManager(std::shared_ptr<CorpusContainer> store, std::shared_ptr<const Factory> factory,
                     IndexerOptions options = {});

  // Whether the source has a factory now.
  bool Ready() const override;

  Result<IndexState> StartIndexing(const std::string& corpus_id) override;
  Status PauseIndexing(const std::string& corpus_id) override;
  Status ClearCompletedIndex(const std::string& corpus_id) override;
  Result<std::optional<IndexState>> GetIndexState(const std::string& corpus_id) override;
  std::unique_lock<std::mutex> StopIndexing(const std::string& corpus_id) override;
  Result<std::vector<search::SearchResult>> SearchInCorpus(const Context& ctx, const std::string& corpus_id,
                                                           const std::string& query, int limit) override;

  std::filesystem::path IndexPath(const std::string& corpus_id, const std::string& model_id) const;
  // Returns once the corpus has no active run.
  void WaitForRun(const std::string& corpus_id);

  struct Operation;

 private:
  std::shared_ptr<const Factory> factory() const;
  std::mutex& StartLock(const std::string& corpus_id);
  // The stored state with stale "running" turned into "failed", and a
  // damaged file kept beside and replaced; the manager's lock is held
  // exclusively.
  Result<std::optional<IndexState>> StateWithRestartRule(const std::string& corpus_id);
  Result<std::optional<IndexState>> LoadHealed(const std::string& corpus_id);
  // Whether another process holds the corpus's index open for the state's
  // model: its "running" is then no leftover of an ended process.
  bool IndexInUseElsewhere(const std::string& corpus_id, const IndexState& s) const;
  // A run's engine only stores (so its memory does not grow with the
  // corpus); a search's reads the whole index.
  Result<std::shared_ptr<search::Engine>> CorpusEngine(const std::string& corpus_id,
                                                       std::shared_ptr<const search::Embedder> embedder,
                                                       const std::string& model_id, bool for_indexing) const;
  struct OpenedEngine {
    std::shared_ptr<const search::Embedder> embedder;
    std::shared_ptr<search::Engine> engine;
  };
  // The model named from the current factory, its embedder and the corpus's engine
  // for it; `engine_error` heads a failure of the engine.
  Result<OpenedEngine> OpenEngine(const std::string& corpus_id, const std::string& model_id, bool for_indexing,
                                  std::string_view engine_error) const;
  int CountDocuments(const Corpus& corpus) const;
  // Unregisters and ends the active run of the corpus, if any, without
  // keeping the manager's lock while it waits.
  void AbandonRun(const std::string& corpus_id);
  struct StateCopy;
  struct Collected;
  // Under the manager's lock: stamps the state and copies it for Write.
  StateCopy Touch(Operation& op);
  // Without the manager's lock: writes the copy unless a later one is
  // written already or the run was abandoned; a failure is logged and
  // returned.
  Status Write(Operation& op, const StateCopy& copy);
  // One change of the run's state under the lock, written after it.
  template <class Change>
  void Update(Operation& op, Change&& change);
  // The same on the ends' thread, written once no end waits behind it.
  template <class Change>
  void UpdateOnEnds(Operation& op, Change&& change);

  void Run(std::shared_ptr<Operation> op, Corpus corpus);
  Collected CollectFiles(const Corpus& corpus) const;
  int FindResumePoint(Operation& op, Collected& collected, const Corpus& corpus);
  // False when the run was paused or cancelled in the batch. `resumable`:
  // the next file is the run's first, which may resume where a run before
  // ended inside it.
  bool RunBatch(Operation& op, const std::vector<CollectedFile>& files, int first, int last, bool& resumable);
  // After the last batch: finishes what it left to finish, and posts the
  // ends and the batch's end that wait for it.
  void FinishBatches(Operation& op);
  // Logs a stop seen before the batch from `first` (of `n` files).
  void LogStopAt(Operation& op, int first, int n);
  void ProcessURLs(Operation& op, const Corpus& corpus);
  void FinishRun(const std::shared_ptr<Operation>& op);
  // What the stores of one file handed to the store thread came to.
  struct FileStores;
  // A file's chunks on their way, from the cut to the store.
  struct FileRun;
  // Cuts and embeds every chunk of the file and hands them, batch by batch,
  // to the store thread. Calls `begin` once, before the file's
  // first batch is embedded or anything of it is stored (false: the run
  // stops, and so does the file), and after it `begun`, before anything of
  // the file is stored or synced, once its first batch is embedding where
  // it has one. On success `tail` holds the file's last batch, still
  // embedding: its Finish hands it over, and the file's end posted behind
  // it makes the stores durable (EndStores).
  //
  // `gather`, when given, is offered the chunks of a file cut whole in one
  // batch before anything of it is begun, to be embedded with other small
  // files' chunks; the file then ends there, with `tail` left empty.
  enum class Gathered { kNo, kTaken, kStopped };
  using Gather = std::function<Gathered(std::vector<search::Document>& chunks, int64_t first,
                                        const std::shared_ptr<FileRun>& run)>;
  Status IndexFile(Operation& op, const CollectedFile& file, bool resumable, const std::function<bool()>& begin,
                   const std::function<void()>& begun, const Gather& gather, std::shared_ptr<FileRun>& tail);
  // On the ends' thread: makes what the file stored durable and moves its
  // resume point past it, unless a sync of the file failed before.
  void CommitStored(Operation& op, FileStores& stores);
  // On the ends' thread, at the file's end: the first failure of its
  // stores (what was stored before it made durable), or of the last sync.
  Status EndStores(Operation& op, FileStores& stores);

  const std::shared_ptr<CorpusContainer> store_;
  IndexerOptions options_;
  const FactorySource factories_;
  std::mutex start_locks_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> start_locks_;
  std::shared_mutex mu_;  // the manager's lock
  std::map<std::string, std::shared_ptr<Operation>> active_;
};

}  // namespace tolvar::corpus
