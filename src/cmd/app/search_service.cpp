#include "cmd/app/search_service.h"

#include "cmd/services/conversations_service.h"

#include "pkg/config/config_provider.h"
#include "pkg/config/settings_cache.h"
#include "pkg/logger/logger.h"
#include "pkg/search/embeddings/factory.h"
#include "pkg/secrets/secrets.h"

namespace tolvar::cmd {

std::shared_ptr<SearchContainer> CloseOnLastRelease(std::shared_ptr<SearchContainer> c) {
  if (!c) return c;
  SearchContainer* raw = c.get();
  return std::shared_ptr<SearchContainer>(raw, [owner = std::move(c)](SearchContainer* p) mutable {
    (void)p->Close();
    owner.reset();
  });
}

SearchService::SearchService(SearchContainerFactory factory, std::shared_ptr<SearchContainerSlot> slot)
    : factory_(std::move(factory)), slot_(std::move(slot)) {}

Result<std::shared_ptr<SearchContainer>> SearchService::MakeContainer() const {
  if (!factory_) return Fail("semantic search not available");
  return factory_();
}

void SearchService::set_search_container(std::shared_ptr<SearchContainer> c) {
  slot_->Put(CloseOnLastRelease(std::move(c)));
}

corpus::CorpusIndexManager::FactorySource EmbedderFactoryOf(std::shared_ptr<const SearchContainerSlot> slot) {
  struct Seen {
    std::mutex mu;
    std::shared_ptr<const search::embeddings::Factory> factory;
  };
  return [slot = std::move(slot), seen = std::make_shared<Seen>()]() -> std::shared_ptr<const search::embeddings::Factory> {
    auto container = slot->Get();
    std::shared_ptr<const search::embeddings::Factory> factory = container ? container->GetEmbedderFactory() : nullptr;
    std::lock_guard lock(seen->mu);
    if (factory && factory != seen->factory) {
      seen->factory = std::move(factory);
      TLOG("[CORPUS SERVICE] Search container set, indexing enabled");
    }
    return seen->factory;
  };
}

Status SearchService::initializeSearchContainer() {
  auto key = secrets::GetSecret(secrets::kVoyageAccount);
  if (!key || key->empty()) return Fail("voyage API key not configured");
  return replaceSearchContainer();
}

Status SearchService::replaceSearchContainer() {
  if (!factory_) return Fail("failed to create search container: semantic search not available");
  auto c = factory_();
  if (!c) return Fail(Wrap(c.error(), "failed to create search container"));
  // Both share the index folder's one database. The old one stops its
  // reindex and saves its progress now, and the new one reads that, so a
  // run goes on from where it was; searches still running on the old one
  // keep it until they let go.
  if (auto old = search_container()) {
    (void)old->StopReindexForReplacement();
    if (auto st = (*c)->ReloadReindexState(); !st) TLOG("Warning: failed to load reindex state: {}", st.error());
  }
  set_search_container(std::move(*c));
  TLOG("Search container initialized successfully");
  return Ok();
}

Status SearchService::setUpSearchWithModel(const std::string& model_id) {
  // Only a local model needs no key; any other choice without a container
  // fails as search not available and changes nothing.
  auto model = search::embeddings::GetModelByID(model_id);
  if (!model || model->type != "local") return Fail(kSearchUnavailable);
  // The container is made over the model the settings name.
  const std::string previous = config::GetSearchEmbeddingModel();
  if (auto st = config::UpdateSearchEmbeddingModel(model_id); !st) {
    TLOG("Warning: failed to save embedding model preference: {}", st.error());
  }
  auto made = replaceSearchContainer();
  if (!made) (void)config::UpdateSearchEmbeddingModel(previous);
  return made;
}

SearchContainerFactory DefaultSearchContainerFactory(std::string voyage_base_url) {
  return [voyage_base_url]() -> Result<std::shared_ptr<SearchContainer>> {
    const config::ConfigProvider& provider = config::GetConfigProvider();
    search::embeddings::Endpoints endpoints;
    if (!voyage_base_url.empty()) endpoints.voyage_base_url = voyage_base_url;
    return NewSearchContainer(provider, search::ContainerOptions{.factory = search::embeddings::NewFactory(provider, endpoints)});
  };
}

bool LocalSearchModelChosen() {
  auto model = search::embeddings::GetModelByID(config::GetSearchEmbeddingModel());
  return model && model->type == "local";
}

}  // namespace tolvar::cmd
