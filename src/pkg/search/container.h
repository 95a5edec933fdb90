// Conversation search: the index of the current embedding model, the
// indexer that feeds it, the embedder factory, and the background reindex
// with its state file.
//
// Thread safety: every method may be called from any task. The container
// lock guards only which engine, indexer and embedder are current; indexing
// and searching run on the engine after the lock is let go (the engine
// serialises its writes), so a long full index never holds searches up. The
// reindex lock guards the reindex state, its cancel function and its task;
// when both are needed the container lock comes first, and the reindex task
// takes the container lock only to read the current indexer, never while it
// holds the reindex lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/config_provider.h"
#include "pkg/search/conversation_indexer.h"
#include "pkg/search/embeddings/factory.h"
#include "pkg/search/engine.h"
#include "pkg/search/pending_conversations.h"
#include "pkg/search/reindex_state.h"

namespace tolvar::search {

inline constexpr std::size_t kReindexBatchSize = 20;

struct ContainerOptions {
  // Makes the embedders; absent: the default factory over the provider.
  std::shared_ptr<embeddings::Factory> factory{};
  std::chrono::milliseconds batch_pause{100};
  // How often an index another window holds is tried again.
  std::chrono::milliseconds index_retry{2000};
};

// The index folder of a model: "search_index_<id>"; the id must be one path
// component.
Result<std::string> IndexFolderName(std::string_view model_id);

class Container {
 public:
  // Opens the index of the model named in the settings (the first listed
  // model when it names none or an unknown one) and reads the reindex state.
  static Result<std::shared_ptr<Container>> New(const config::ConfigProvider& config, ContainerOptions options = {});
  // Stops a running reindex and waits for its task.
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query, const SearchOptions& options);
  Result<std::vector<SearchResult>> SearchInProject(const Context& ctx, const std::string& query,
                                                    const std::string& project_id, int limit);
  Result<std::vector<SearchResult>> SearchInConversation(const Context& ctx, const std::string& query,
                                                         const std::string& conversation_id, int limit);
  Status IndexConversation(const Context& ctx, const Conversation* conversation);
  Status RemoveConversation(const Context& ctx, const std::string& conversation_id);
  Status ReindexConversation(const Context& ctx, const Conversation& conversation);
  Status IndexAllConversations(const Context& ctx);
  Result<IndexStats> GetStats(const Context& ctx);
  Status Clear(const Context& ctx);
  // Pauses a running reindex (waiting for its task) and saves its state.
  Status Close();
  // The reindex part of Close: afterwards this container never writes the
  // state file again, so another container on the same data folder can
  // take the run over.
  Status StopReindex();

  std::vector<embeddings::Model> GetAvailableModels() const;
  embeddings::Model GetCurrentModel() const;
  Status ChangeEmbeddingModel(const Context& ctx, const std::string& model_id);
  Status DownloadModel(const Context& ctx, const std::string& model_id) const;
  std::shared_ptr<Engine> GetEngine() const;
  std::shared_ptr<embeddings::Factory> GetEmbedderFactory() const { return factory_; }

  Result<ReindexState> StartOrResumeReindex();
  Status PauseReindex();
  Status CancelReindex();
  std::optional<ReindexState> GetReindexState() const;
  Status ClearCompletedReindex();
  // Reads the state file again (a run cut short becomes "paused"); refused
  // while a run is active.
  Status ReloadReindexState();

  // Newest first; equal times by project and id, so a resumed listing
  // meets the files in the same order.
  Result<std::vector<ConversationInfo>> getAllConversationsSorted() const;

 private:
  Container(const config::ConfigProvider& config, std::shared_ptr<embeddings::Factory> factory,
            std::chrono::milliseconds batch_pause);

  std::shared_ptr<ConversationIndexer> indexer() const;
  // Opens the model's index; once it is this window's, the conversations
  // that waited for it are brought up to date.
  Result<std::shared_ptr<Engine>> openIndex(const std::string& path, std::shared_ptr<const Embedder> embedder);
  // A change the engine only keeps in memory (another window holds the
  // index) is noted on disk as well.
  void notePending(const std::shared_ptr<Engine>& engine, PendingConversation entry);
  void runReindexBackground(Context ctx, std::vector<ConversationInfo> conversations, uint64_t run);
  struct BatchResult {
    int64_t successes = 0;
    int64_t failures = 0;
    std::optional<ConversationInfo> last_success{};
  };
  BatchResult processBatch(const Context& ctx, const std::vector<ConversationInfo>& batch, uint64_t run);
  // Reindex lock held exclusively by the callers.
  Status saveReindexState();
  Status loadReindexState();
  Status clearReindexState();
  void addReindexError(const std::string& conversation_id, const std::string& error, uint64_t run);
  // Cancels the running task, if any, and hands it over for joining.
  std::jthread stopTaskLocked();

  const config::ConfigProvider& config_;
  std::shared_ptr<embeddings::Factory> factory_;
  std::chrono::milliseconds batch_pause_;
  std::chrono::milliseconds index_retry_{2000};

  mutable std::shared_mutex mu_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<ConversationIndexer> indexer_;
  std::shared_ptr<embeddings::Embedder> current_embedder_;

  // Starting, pausing for good and closing wait for the previous task, one at a time.
  std::mutex task_mu_;
  mutable std::shared_mutex reindex_mu_;
  std::optional<ReindexState> reindex_state_;
  CancelFunc reindex_cancel_;
  uint64_t latest_run_ = 0;
  bool stopped_ = false;  // handed over or closed: no run starts again
  std::jthread task_;

  std::shared_ptr<PendingConversations> pending_;
  // Brings waiting conversations up to date on an index open at start;
  // ends (cancelled) before the container.
  std::jthread catch_up_;
};

}  // namespace tolvar::search
