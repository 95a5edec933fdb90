// The bound conversations service: chat turns, loading, renaming, moving and
// deleting conversations, the recently-used list, turn logs, and the page's
// search calls, which need the search container.
//
// Thread safety: bound calls run at once. The stores, the search slot and the
// search maker are fixed at construction; the window and its context are
// guarded by mu_, the background tasks by tasks_mu_ (never both at once).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/services/search_container.h"
#include "pkg/convo/container.h"
#include "platform/desktop/emitter.h"
#include "pkg/project/container.h"
#include "platform/bridge/registry.h"

namespace tolvar::cmd {

inline constexpr const char* kSearchUnavailable = "search functionality not available";

// Makes the search container for a chosen model when none exists yet (a
// local model needs no key).
using SearchMaker = std::function<Status(const std::string& model_id)>;

class ConversationsService {
 public:
  // `search` holds the search container once there is one; without a slot
  // or a maker, search answers as not available.
  ConversationsService(std::shared_ptr<convo::ConversationContainer> conversations,
                       std::shared_ptr<project::ProjectContainer> projects,
                       std::shared_ptr<const SearchContainerSlot> search = nullptr, SearchMaker make_search = {});
  // Waits for the re-indexing tasks still running.
  ~ConversationsService();
  ConversationsService(const ConversationsService&) = delete;
  ConversationsService& operator=(const ConversationsService&) = delete;

  // Runtime state, not wiring: the window exists only once it opens. Where
  // a turn's records go; `ctx` is handed to the search container.
  void AttachWindow(std::shared_ptr<desktop::EventEmitter> window, Context ctx = Context::Background());

  std::string CreateUniqueConversationID();
  Result<Json> StreamingConversationWithOptions(const std::string& conversation_id, const Json& request,
                                                const std::string& project_id);
  Result<Json> StreamingConversation(const std::string& conversation_id, const std::string& message,
                                     const std::string& project_id);
  Result<Json> LoadConversation(const std::string& conversation_id, const std::string& project_id);
  Status StopConversationStream(const std::string& conversation_id);
  Status UpdateConversationTitle(const std::string& conversation_id, const std::string& project_id,
                                 const std::string& title);
  Status MoveConversationToProject(const std::string& conversation_id, const std::string& from,
                                   const std::string& to);
  Status DeleteConversation(const std::string& conversation_id, const std::string& project_id);
  Json LoadMRU(const std::string& project_id);
  Result<std::string> GetConversationLog(const std::string& conversation_id, const std::string& exchange_id);

  Status IndexConversation(const std::string& conversation_id, const std::string& project_id);
  Status ReindexAllConversations();
  Result<std::vector<SearchResult>> SearchConversations(const std::string& query, int limit);
  Result<std::vector<SearchResult>> SearchInProject(const std::string& query, const std::string& project_id,
                                                    int limit);
  Result<ReindexState> StartOrResumeReindex();
  Status PauseReindex();
  Status CancelReindex();
  std::optional<ReindexState> GetReindexState();
  Status ClearCompletedReindex();
  Result<std::vector<EmbeddingModel>> GetAvailableEmbeddingModels();
  Result<EmbeddingModel> GetCurrentEmbeddingModel();
  Status ChangeEmbeddingModel(const std::string& model_id);

  void Register(bridge::Registry& registry);

 private:
  std::shared_ptr<SearchContainer> search() const;
  Context window_context() const;
  // Runs fn on a task of its own; nothing waits for it but the destructor.
  void Background(std::function<void()> fn);

  const std::shared_ptr<convo::ConversationContainer> conversations_;
  const std::shared_ptr<project::ProjectContainer> projects_;
  const std::shared_ptr<const SearchContainerSlot> search_;
  const SearchMaker maker_;

  mutable std::mutex mu_;
  std::shared_ptr<desktop::EventEmitter> window_;
  Context ctx_ = Context::Background();

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::list<Task> tasks_;
};

}  // namespace tolvar::cmd
