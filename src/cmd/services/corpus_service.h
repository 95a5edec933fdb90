// The bound corpus service: every page operation forwards to the corpus
// store, which forwards indexing to the index manager. The manager indexes
// once its source has an embedder factory (the search container's); until
// then indexing, state polling and search answer "index manager not
// initialized".
//
// Thread safety: page calls arrive on threads of their own; the service
// keeps only the store and the manager, both fixed at construction.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "cmd/services/search_container.h"
#include "pkg/config/config_provider.h"
#include "pkg/corpus/container.h"
#include "pkg/corpus/indexer.h"
#include "platform/bridge/registry.h"

namespace tolvar::cmd {

inline constexpr const char* kCorpusUnavailable = "corpus functionality not available";

class CorpusService {
 public:
  // The manager may be null (no indexing at all).
  CorpusService(std::shared_ptr<corpus::CorpusContainer> store, std::shared_ptr<corpus::CorpusIndexManager> manager)
      : store_(std::move(store)), manager_(std::move(manager)) {}

  const std::filesystem::path& corpus_dir() const { return store_->corpus_dir(); }
  bool indexing_enabled() const;

  Result<Json> CreateCorpus(const Json& data);
  Result<Json> GetCorpus(const std::string& corpus_id);
  Result<Json> ListCorpus();
  Result<Json> UpdateCorpus(const std::string& corpus_id, const Json& data);
  Status DeleteCorpus(const std::string& corpus_id);
  Status AddCorpusFolder(const std::string& corpus_id, const std::string& path, bool recursive);
  Status RemoveCorpusFolder(const std::string& corpus_id, const std::string& path);
  Status AddCorpusFile(const std::string& corpus_id, const std::string& path);
  Status RemoveCorpusFile(const std::string& corpus_id, const std::string& path);
  Status AddCorpusURL(const std::string& corpus_id, const std::string& url);
  Status RemoveCorpusURL(const std::string& corpus_id, const std::string& url);
  Result<Json> StartCorpusIndexing(const std::string& corpus_id);
  Status PauseCorpusIndexing(const std::string& corpus_id);
  Result<Json> GetCorpusIndexState(const std::string& corpus_id);
  Status ClearCompletedCorpusIndex(const std::string& corpus_id);
  Result<Json> ReindexCorpus(const std::string& corpus_id);
  Result<Json> SearchInCorpus(const std::string& corpus_id, const std::string& query, int limit);
  bool CheckPDFSupport();

  void Register(bridge::Registry& registry);

 private:
  const std::shared_ptr<corpus::CorpusContainer> store_;
  const std::shared_ptr<corpus::CorpusIndexManager> manager_;
};

// Creates the folder "corpus" in the data folder (mode 0755); the store's
// index manager makes its embedders with the factory `factories` gives at
// the time (none: indexing waits for one).
Result<std::shared_ptr<CorpusService>> NewCorpusService(const config::ConfigProvider& config,
                                                        corpus::CorpusIndexManager::FactorySource factories = {});

}  // namespace tolvar::cmd
