// The corpus store over the "corpus" folder of the data folder: one folder
// per corpus holding its record (config.yaml) and, once indexed, its
// indexing state and indexes. It keeps nothing in memory but that folder
// and the reference to its index manager; every operation reads the record
// afresh.
//
// Thread safety: every method may be called from any thread. A corpus record
// is read, changed and written under the process-wide lock of its file
// (PathLock); the index manager's reference is fixed at construction and
// guarded by its own lock (LateRef).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/config_provider.h"
#include "pkg/corpus/corpus.h"
#include "pkg/corpus/index_manager.h"
#include "pkg/utils/error.h"
#include "pkg/utils/late_ref.h"
#include "pkg/utils/time.h"

namespace tolvar::corpus {

inline constexpr const char* kIndexManagerNotInitialized = "index manager not initialized";

class CorpusContainer {
 public:
  using Clock = std::function<Timestamp()>;
  using IDMaker = std::function<std::string(std::string_view name)>;

  // The index manager refers to the store, so it comes in a reference filled
  // once it is made; until then, and while the manager is not ready,
  // indexing answers kIndexManagerNotInitialized. `now` stamps created_at,
  // updated_at and last_fetched; `make_id` names new corpora (tests pass
  // their own).
  explicit CorpusContainer(std::filesystem::path corpus_dir,
                           std::shared_ptr<const LateRef<IndexManager>> index_manager = nullptr, Clock now = Now,
                           IDMaker make_id = generateCorpusID);

  const std::filesystem::path& corpus_dir() const { return corpus_dir_; }

  Result<Corpus> CreateCorpus(const CreateCorpusData& data);
  Result<Corpus> GetCorpus(const std::string& corpus_id);
  // In ascending order of the ids; a corpus whose record cannot be read is
  // logged and left out.
  Result<std::vector<CorpusSummary>> ListCorpus();
  Result<Corpus> UpdateCorpus(const std::string& corpus_id, const UpdateCorpusData& data);
  // Ends the corpus's indexing run first; a corpus that is not there is no error.
  Status DeleteCorpus(const std::string& corpus_id);

  Status AddCorpusFolder(const std::string& corpus_id, const std::string& path, bool recursive);
  Status RemoveCorpusFolder(const std::string& corpus_id, const std::string& path);
  Status AddCorpusFile(const std::string& corpus_id, const std::string& path);
  Status RemoveCorpusFile(const std::string& corpus_id, const std::string& path);
  Status AddCorpusURL(const std::string& corpus_id, const std::string& url);
  Status RemoveCorpusURL(const std::string& corpus_id, const std::string& url);

  Result<IndexState> StartIndexing(const std::string& corpus_id);
  Status PauseIndexing(const std::string& corpus_id);
  Status ClearCompletedIndex(const std::string& corpus_id);
  Result<std::optional<IndexState>> GetCurrentIndexStateForPolling(const std::string& corpus_id);
  Result<std::vector<search::SearchResult>> SearchInCorpus(const Context& ctx, const std::string& corpus_id,
                                                           const std::string& query, int limit);

  // The indexing state file of a corpus. Callers hold the index manager's
  // lock. Loading a missing file gives none; saving writes only into the
  // corpus folder that is there, never making it again.
  Result<std::optional<IndexState>> LoadIndexState(const std::string& corpus_id) const;
  // Renames a state file that cannot be read to "<name>.damaged-<time>"
  // beside it and returns the new name.
  Result<std::string> KeepDamagedIndexState(const std::string& corpus_id) const;
  Status SaveIndexState(const std::string& corpus_id, const IndexState& state) const;
  Status ClearIndexState(const std::string& corpus_id) const;

 private:
  std::filesystem::path CorpusFile(const std::string& corpus_id) const;
  // Both without the corpus's lock; callers hold it.
  Result<Corpus> ReadCorpus(const std::string& corpus_id) const;
  Status SaveCorpus(const Corpus& c) const;
  // Loads the corpus under its lock, lets `change` edit it and saves it when
  // `change` says so.
  Status Modify(const std::string& corpus_id, const std::function<bool(Corpus&)>& change);
  Result<std::shared_ptr<IndexManager>> Manager(const std::string& corpus_id) const;

  const std::filesystem::path corpus_dir_;
  const std::shared_ptr<const LateRef<IndexManager>> index_manager_;
  const Clock now_;
  const IDMaker make_id_;
};

// Finds the corpus folder in the data folder and creates it.
Result<std::shared_ptr<CorpusContainer>> NewCorpusContainer(
    const config::ConfigProvider& config, std::shared_ptr<const LateRef<IndexManager>> index_manager = nullptr);

}  // namespace tolvar::corpus
