// What the conversations and corpus services need of semantic search. The
// container exists while an embedding model can be used (a Voyage key is
// stored, or a local model is chosen); without one the services answer as
// "not available". Every method may be called from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/config_provider.h"
#include "pkg/convo/conversation.h"
#include "pkg/search/container.h"
#include "pkg/search/embeddings/factory.h"
#include "pkg/search/embeddings/model.h"
#include "pkg/search/engine.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::cmd {

struct SearchResult {
  std::string id{};
  std::string content{};
  double score = 0;
  Json metadata = Json::object();
  std::vector<std::string> highlights{};
};

struct ReindexError {
  std::string conversation_id{};
  std::string error{};
  std::string timestamp{};  // RFC 3339
};

struct ReindexState {
  std::string session_id{};
  std::string status{};  // "running", "paused", "completed" or "failed"
  std::string start_time{};
  std::string last_update_time{};
  int64_t total_conversations = 0;
  int64_t processed_count = 0;
  int64_t failed_count = 0;
  std::string last_processed_id{};
  std::string last_processed_time{};
  std::vector<ReindexError> errors{};
  std::string damaged_file{};  // left out when empty
};

// An embedding model as the embedder factory describes it.
using Model = search::embeddings::Model;

// The page's form of a model.
struct EmbeddingModel {
  std::string id{};
  std::string name{};
  std::string type{};
  int64_t dimension = 0;
  int64_t size = 0;  // left out when zero
};
EmbeddingModel ToEmbeddingModel(const Model& m);

void to_json(Json& j, const SearchResult& r);
void to_json(Json& j, const ReindexError& e);
void to_json(Json& j, const ReindexState& s);
void to_json(Json& j, const EmbeddingModel& m);

struct SearchFilter {
  std::string project_id{};
  std::string conversation_id{};
  std::string content_type{};
  std::optional<std::string> start_time{};
  std::optional<std::string> end_time{};
};

struct SearchOptions {
  int limit = 0;
  int offset = 0;
  std::optional<SearchFilter> filter{};
  double min_score = 0;
};

// A stored conversation as the index takes it.
using IndexedConversation = convo::ConversationData;

class SearchContainer {
 public:
  virtual ~SearchContainer() = default;
  virtual Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query,
                                                   const SearchOptions& options) = 0;
  virtual Result<std::vector<SearchResult>> SearchInProject(const Context& ctx, const std::string& query,
                                                            const std::string& project_id, int limit) = 0;
  virtual Status IndexConversation(const Context& ctx, const IndexedConversation& conversation) = 0;
  virtual Status RemoveConversation(const Context& ctx, const std::string& conversation_id) = 0;
  virtual Status IndexAllConversations(const Context& ctx) = 0;
  virtual Result<ReindexState> StartOrResumeReindex() = 0;
  virtual Status PauseReindex() = 0;
  virtual Status CancelReindex() = 0;
  virtual std::optional<ReindexState> GetReindexState() = 0;
  virtual Status ClearCompletedReindex() = 0;
  virtual Model GetCurrentModel() = 0;
  virtual Status ChangeEmbeddingModel(const Context& ctx, const std::string& model_id) = 0;
  virtual std::vector<Model> ListAvailableModels() = 0;
  // What the corpus indexing makes its embedders with; none where the
  // container has no factory to share.
  virtual std::shared_ptr<search::embeddings::Factory> GetEmbedderFactory() { return nullptr; }
  virtual Status Close() = 0;
  // The current engine (no caller in the program).
  virtual std::shared_ptr<search::Engine> GetEngine() { return nullptr; }
  // Stops a running reindex for good (waiting for its task) and saves its
  // progress; the container serves everything else as before.
  virtual Status StopReindexForReplacement() { return Ok(); }
  // Reads the reindex state file again; for a container not yet handed out,
  // after the one it replaces has saved its last progress.
  virtual Status ReloadReindexState() { return Ok(); }
};

// The search container of the moment: put there (and replaced whole) by the
// search service, read by the conversations and corpus services on each
// call. Composition builds it before all three, so none sets another up.
//
// Thread safety: Get and Put may run on any thread at once (one atomic
// pointer); a task holding the old container keeps it until it lets go.
class SearchContainerSlot {
 public:
  // Null until search is set up.
  std::shared_ptr<SearchContainer> Get() const { return container_.load(); }
  void Put(std::shared_ptr<SearchContainer> container) { container_.store(std::move(container)); }

 private:
  std::atomic<std::shared_ptr<SearchContainer>> container_;
};

// The conversation search of the program over the data folder.
Result<std::shared_ptr<SearchContainer>> NewSearchContainer(const config::ConfigProvider& config,
                                                            search::ContainerOptions options = {});

}  // namespace tolvar::cmd
