// Conversation search's container: made when a Voyage key is stored or a
// local model is chosen, replaced whole in the slot the conversations and
// corpus services read. Not bound: the page reaches search through the
// conversations service.
//
// Thread safety: every method may run on any thread at once. The container
// lives in the slot, an atomic pointer replaced whole: a task holding the
// old one keeps it alive until it lets go. Two replacements at once both
// finish; the last one stored wins.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "cmd/services/search_container.h"
#include "pkg/corpus/indexer.h"
#include "pkg/utils/error.h"

namespace tolvar::cmd {

// Makes the search container over the model named in the settings.
using SearchContainerFactory = std::function<Result<std::shared_ptr<SearchContainer>>()>;

class SearchService {
 public:
  // An empty factory: conversation search is not built in. Containers go
  // into `slot`.
  SearchService(SearchContainerFactory factory, std::shared_ptr<SearchContainerSlot> slot);

  std::shared_ptr<SearchContainer> search_container() const { return slot_->Get(); }
  // Puts `c` in the slot, closed once its last holder lets go.
  void set_search_container(std::shared_ptr<SearchContainer> c);
  // Makes a new container when a Voyage key is stored.
  Status initializeSearchContainer();
  // Sets search up with a chosen local model when there is no container yet;
  // any other model fails as search not available. A failure leaves the
  // settings as they were.
  Status setUpSearchWithModel(const std::string& model_id);
  // Makes a container with the factory; for the first one at start.
  Result<std::shared_ptr<SearchContainer>> MakeContainer() const;

 private:
  Status replaceSearchContainer();

  const SearchContainerFactory factory_;
  const std::shared_ptr<SearchContainerSlot> slot_;
};

// The embedder factory of the slot's container, for the corpus indexing; the
// last one seen stays while a container without one is in the slot. Safe to
// call from any thread.
corpus::CorpusIndexManager::FactorySource EmbedderFactoryOf(std::shared_ptr<const SearchContainerSlot> slot);

// The program's search container factory: the data folder's index, the
// Voyage service at `voyage_base_url` when one is given.
SearchContainerFactory DefaultSearchContainerFactory(std::string voyage_base_url);
// True when the settings choose a local embedding model, which needs no key.
bool LocalSearchModelChosen();

// Wraps a new container so that it is closed when its last holder drops it.
std::shared_ptr<SearchContainer> CloseOnLastRelease(std::shared_ptr<SearchContainer> c);

}  // namespace tolvar::cmd
