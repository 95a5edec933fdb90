// The bound corpus service over the corpus store. Until its page
// operations are wired to the store, every one answers "corpus
// functionality not available".
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "cmd/services/search_container.h"
#include "pkg/config/config_provider.h"
#include "pkg/corpus/container.h"
#include "platform/bridge/registry.h"

namespace tolvar::cmd {

inline constexpr const char* kCorpusUnavailable = "corpus functionality not available";

class CorpusService {
 public:
  explicit CorpusService(std::shared_ptr<corpus::CorpusContainer> store) : store_(std::move(store)) {}

  const std::filesystem::path& corpus_dir() const { return store_->corpus_dir(); }
  void SetSearchContainer(std::shared_ptr<SearchContainer> container);
  bool indexing_enabled() const;

  void Register(bridge::Registry& registry);

 private:
  std::shared_ptr<corpus::CorpusContainer> store_;
  mutable std::mutex mu_;
  std::shared_ptr<SearchContainer> search_;
};

// Creates the folder "corpus" in the data folder (mode 0755).
Result<std::shared_ptr<CorpusService>> NewCorpusService(const config::ConfigProvider& config);

}  // namespace tolvar::cmd
