// The bound corpus service. Corpora need the search container; until the
// corpus store exists every page operation answers "corpus functionality
// not available".
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "cmd/services/search_container.h"
#include "pkg/config/config_provider.h"
#include "platform/bridge/registry.h"

namespace tolvar::cmd {

inline constexpr const char* kCorpusUnavailable = "corpus functionality not available";

class CorpusService {
 public:
  explicit CorpusService(std::filesystem::path corpus_dir) : corpus_dir_(std::move(corpus_dir)) {}

  const std::filesystem::path& corpus_dir() const { return corpus_dir_; }
  void SetSearchContainer(std::shared_ptr<SearchContainer> container);
  bool indexing_enabled() const;

  void Register(bridge::Registry& registry);

 private:
  std::filesystem::path corpus_dir_;
  mutable std::mutex mu_;
  std::shared_ptr<SearchContainer> search_;
};

// Creates the folder "corpus" in the data folder (mode 0755).
Result<std::shared_ptr<CorpusService>> NewCorpusService(const config::ConfigProvider& config);

}  // namespace tolvar::cmd
