#include "cmd/services/corpus_service.h"

#include "pkg/logger/logger.h"

namespace tolvar::cmd {

namespace {

Error Unavailable() { return Error(kCorpusUnavailable); }

}  // namespace

Result<std::shared_ptr<CorpusService>> NewCorpusService(const config::ConfigProvider& config) {
  auto store = corpus::NewCorpusContainer(config);
  if (!store) return std::unexpected(Wrap(store.error(), "failed to initialize corpus container"));
  return std::make_shared<CorpusService>(*store);
}

void CorpusService::SetSearchContainer(std::shared_ptr<SearchContainer> container) {
  if (!container) return;
  {
    std::lock_guard lock(mu_);
    search_ = std::move(container);
  }
  TLOG("[CORPUS SERVICE] Search container set, indexing enabled");
}

bool CorpusService::indexing_enabled() const {
  std::lock_guard lock(mu_);
  return search_ != nullptr;
}

void CorpusService::Register(bridge::Registry& r) {
  using S = const std::string&;
  constexpr const char* kS = "CorpusService";
  r.BindFunction(kS, "AddCorpusFile", [](S, S) -> Status { return Fail(Unavailable()); });
  r.BindFunction(kS, "AddCorpusFolder", [](S, S, bool) -> Status { return Fail(Unavailable()); });
  r.BindFunction(kS, "AddCorpusURL", [](S, S) -> Status { return Fail(Unavailable()); });
  r.BindFunction(kS, "ClearCompletedCorpusIndex", [](S) -> Status { return Fail(Unavailable()); });
  r.BindFunction(kS, "CreateCorpus", [](const Json&) -> Result<Json> { return std::unexpected(Unavailable()); });
  r.BindFunction(kS, "DeleteCorpus", [](S) -> Status { return Fail(Unavailable()); });
  r.BindFunction(kS, "GetCorpus", [](S) -> Result<Json> { return std::unexpected(Unavailable()); });
  r.BindFunction(kS, "GetCorpusIndexState", [](S) -> Result<Json> { return std::unexpected(Unavailable()); });
  r.BindFunction(kS, "ListCorpus", []() -> Result<Json> { return std::unexpected(Unavailable()); });
  r.BindFunction(kS, "PauseCorpusIndexing", [](S) -> Status { return Fail(Unavailable()); });
  r.BindFunction(kS, "ReindexCorpus", [](S) -> Result<Json> { return std::unexpected(Unavailable()); });
  r.BindFunction(kS, "RemoveCorpusFile", [](S, S) -> Status { return Fail(Unavailable()); });
  r.BindFunction(kS, "RemoveCorpusFolder", [](S, S) -> Status { return Fail(Unavailable()); });
  r.BindFunction(kS, "RemoveCorpusURL", [](S, S) -> Status { return Fail(Unavailable()); });
  r.BindFunction(kS, "SearchInCorpus", [](S, S, int) -> Result<Json> { return std::unexpected(Unavailable()); });
  r.BindFunction(kS, "StartCorpusIndexing", [](S) -> Result<Json> { return std::unexpected(Unavailable()); });
  r.BindFunction(kS, "UpdateCorpus", [](S, const Json&) -> Result<Json> { return std::unexpected(Unavailable()); });
}

}  // namespace tolvar::cmd
