/*
 * Carries out the page's conversation calls by checking the ids, handing the work to the
 * conversation container, and then bringing the recently-used list and the search index into line.
 * Search sits behind a slot that may be empty, so each call looks it up anew and either refuses,
 * skips the step or falls back. After a turn, a rename or a move, indexing runs on a background
 * task that loads the conversation again, and its failures are only logged. AttachWindow should
 * come before the first turn, since a turn sends its records to the window attached when it
 * starts. Destruction joins the background tasks, which use the service through a bare pointer.
 */
#include "cmd/services/conversations_service.h"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include "pkg/config/config_provider.h"
#include "pkg/convo_archiver/convo_archiver.h"
#include "pkg/logger/logger.h"
#include "pkg/mru/mru.h"
#include "platform/bridge/bound.h"
#include "pkg/utils/fs.h"

namespace tolvar::cmd {

namespace {

constexpr const char* kService = "ConversationsService";
// Stands in for a limit of zero or less in both search calls.
constexpr int kDefaultSearchLimit = 20;

Error SearchUnavailable() { return Error(kSearchUnavailable); }

// An empty project id and the default project's id mean the same folder. Ids are put through this
// before they are compared or turned into a path.
std::string OrDefault(const std::string& project_id) {
  return project_id.empty() ? project::kDefaultProjectID : project_id;
}

// Ids name files and folders, so they are checked before anything is done.
Status CheckIDs(const std::string& conversation_id, std::initializer_list<const std::string*> project_ids) {
  // The conversation id has no default, so it is checked even when empty, unlike the project ids
  // below.
  if (auto st = CheckPathComponent("conversation id", conversation_id); !st) return st;
  for (const std::string* p : project_ids) {
    // Empty means the default project and names no folder of its own, so it passes. With from ""
    // and to "../x", the first is skipped and the second goes on to the check.
    if (p->empty()) continue;
    if (auto st = CheckPathComponent("project id", *p); !st) return st;
  }
  return Ok();
}


}  // namespace

// Keeps the slot and not the container in it, so a search container put there later is found by
// the next call without rebuilding the service.
ConversationsService::ConversationsService(std::shared_ptr<convo::ConversationContainer> conversations,
                                           std::shared_ptr<project::ProjectContainer> projects,
                                           std::shared_ptr<const SearchContainerSlot> search, SearchMaker make_search)
    : conversations_(std::move(conversations)),
      projects_(std::move(projects)),
      search_(std::move(search)),
      maker_(std::move(make_search)) {}

ConversationsService::~ConversationsService() {
  // Holding tasks_mu_ while joining cannot deadlock with the tasks: they index, which takes mu_
  // for the context but not tasks_mu_. A task that called Background would break this.
  std::lock_guard lock(tasks_mu_);
  tasks_.clear();  // joins
}

void ConversationsService::AttachWindow(std::shared_ptr<desktop::EventEmitter> window, Context ctx) {
  // Window and context change under one lock. A turn already running keeps the emitter it took at
  // its start; later turns use the new one.
  std::lock_guard lock(mu_);
  window_ = std::move(window);
  ctx_ = std::move(ctx);
}

// Null means no search, whether no slot was given or the slot is still empty. Callers keep the
// result in a local, so the container they tested is the one they use, and it stays alive until
// they are done.
std::shared_ptr<SearchContainer> ConversationsService::search() const { return search_ ? search_->Get() : nullptr; }

Context ConversationsService::window_context() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

void ConversationsService::Background(std::function<void()> fn) {
  // Guards the list against bound calls that finish at the same time and both start a task.
  std::lock_guard lock(tasks_mu_);
  // Finished tasks are joined here so the list stays short.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  // The flag is shared by the list entry and the thread's closure, so either may let go of it
  // first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done] {
                          // fn must not throw, since an exception leaving a thread's function ends
                          // the process. The tasks here report failures through Status and log
                          // them.
                          fn();
                          // Set last, so joining a task marked done waits only for its thread to
                          // wind up. Set before fn, it would let the sweep above block a caller
                          // for a whole indexing run.
                          done->store(true);
                        })});
}

std::string ConversationsService::CreateUniqueConversationID() { return conversations_->CreateUniqueConversationID(); }

Result<Json> ConversationsService::StreamingConversation(const std::string& conversation_id,
                                                         const std::string& message,
                                                         const std::string& project_id) {
  // Only the message is sent, with no model named. Argument checks, the project step and indexing
  // are those of the longer call.
  return StreamingConversationWithOptions(conversation_id, Json{{"message", message}}, project_id);
}

Result<Json> ConversationsService::StreamingConversationWithOptions(const std::string& conversation_id,
                                                                    const Json& request,
                                                                    const std::string& project_id) {
  TLOG("StreamingConversation: Starting conversation ID: {}, ProjectID: {}", conversation_id, project_id);
  // Checked before the request is read or a project is made, so a refused id such as "../c1"
  // leaves nothing on disk.
  if (auto st = CheckPathComponent("conversation id", conversation_id); !st) return std::unexpected(st.error());
  auto req = convo::ConversationRequestFromJson(request);
  if (!req) {
    // Arguments count from one: the conversation id is 1, the request is 2. A request given as a
    // plain string is answered as a bad argument 2, as if the bridge itself had refused it.
    return std::unexpected(bridge::BadArgument(kService, "StreamingConversationWithOptions", 2, req.error()));
  }
  // A named project must already exist, and a wrong name is refused, not created. Only the default
  // project is made on demand, in the other branch.
  if (!project_id.empty()) {
    TLOG("StreamingConversation: Verifying project exists: {}", project_id);
    if (!projects_) return std::unexpected(Error("project functionality not available"));
    if (auto p = projects_->LoadProject(project_id); !p) {
      TLOG("StreamingConversation: ERROR - invalid project ID {}: {}", project_id, p.error());
      return std::unexpected(Wrap(p.error(), "invalid project ID"));
    }
  } else {
    TLOG("StreamingConversation: No project ID provided, ensuring default project exists");
    // Without a project container the default project is not prepared and the turn still goes on,
    // while a named project is refused above because it can't be verified.
    if (projects_) {
      if (auto st = projects_->EnsureDefaultProject(); !st) {
        TLOG("StreamingConversation: ERROR - failed to ensure default project: {}", st.error());
        return std::unexpected(Wrap(st.error(), "failed to initialize default project"));
      }
    }
  }

  TLOG("StreamingConversation: Starting conversation processing");
  std::shared_ptr<desktop::EventEmitter> window;
  {
    // The pointer is copied under the lock and used after it is released. Holding mu_ for the
    // whole turn would block AttachWindow and each search call that needs the context. The local
    // copy also keeps the emitter alive while the container uses the raw pointer.
    std::lock_guard lock(mu_);
    window = window_;
  }
  // The turn ends by itself or through StopConversationStream only.
  auto result = conversations_->StreamingConversationWithOptions(Context::Background(), window.get(),
                                                                 conversation_id, *req, project_id);
  // A failed turn returns here, so nothing is queued for indexing.
  if (!result) {
    TLOG("StreamingConversation: ERROR - conversation failed for ID {}: {}", conversation_id, result.error());
    return std::unexpected(std::move(result).error());
  }
  TLOG("StreamingConversation: Conversation completed successfully for ID: {}", conversation_id);
  // Only decides whether a task is worth starting. IndexConversation looks the container up again
  // when it runs, and returns Ok if there is none by then.
  if (search()) {
    TLOG("StreamingConversation: Starting background indexing for conversation: {}", conversation_id);
    // The ids are captured by value because the references end with this call, while the task may
    // run long after it. The bare this holds because the destructor joins the task.
    Background([this, conversation_id, project_id] {
      if (auto st = IndexConversation(conversation_id, project_id); !st) {
        TLOG("StreamingConversation: ERROR - Failed to index conversation {}: {}", conversation_id, st.error());
      } else {
        TLOG("StreamingConversation: Successfully indexed conversation: {}", conversation_id);
      }
    });
  }
  return aiwrapper::ToJson(*result);
}

Result<Json> ConversationsService::LoadConversation(const std::string& conversation_id,
                                                    const std::string& project_id) {
  // An empty project id passes and is handed on as it is, so the container settles which project
  // it means.
  if (auto st = CheckIDs(conversation_id, {&project_id}); !st) {
    return std::unexpected(Wrap(st.error(), "failed to load conversation"));
  }
  auto c = conversations_->GetExistingConversation(conversation_id, project_id);
  if (!c) return std::unexpected(Wrap(c.error(), "failed to load conversation"));
  return convo::ToJson((*c)->Snapshot());
}

Status ConversationsService::StopConversationStream(const std::string& conversation_id) {
  return conversations_->StopConversationStream(conversation_id);
}

Status ConversationsService::UpdateConversationTitle(const std::string& conversation_id,
                                                     const std::string& project_id, const std::string& title) {
  // Comes before the id checks, so an empty title gets this answer whatever the ids are.
  if (title.empty()) return Fail("conversation title cannot be empty", ErrorKind::kInvalidArgument);
  if (auto st = CheckIDs(conversation_id, {&project_id}); !st) {
    return Fail(Wrap(st.error(), "failed to load conversation"));
  }
  auto c = conversations_->GetExistingConversation(conversation_id, project_id);
  if (!c) return Fail(Wrap(c.error(), "failed to load conversation"));
  (*c)->SetTitle(title);
  // Saved before the indexing task is started, so a title that could not be stored is not sent to
  // the index from here.
  if (auto st = (*c)->Save(); !st) return Fail(Wrap(st.error(), "failed to save conversation with new title"));
  if (search()) {
    // The task looks the conversation up again by its ids, and so indexes the title it has when
    // the task runs. If indexing fails, the rename still counts as done.
    Background([this, conversation_id, project_id] {
      if (auto st = IndexConversation(conversation_id, project_id); !st) {
        TLOG("Failed to re-index conversation {} after title update: {}", conversation_id, st.error());
      }
    });
  }
  return Ok();
}

Status ConversationsService::MoveConversationToProject(const std::string& conversation_id, const std::string& from,
                                                       const std::string& to) {
  TLOG("MoveConversationToProject: Starting move operation for conversation {} from project '{}' to project '{}'",
       conversation_id, from, to);
  if (auto st = CheckIDs(conversation_id, {&from, &to}); !st) return st;
  // Compared after filling in the default, so from "" to "default" is caught as a move onto
  // itself, as is the reverse. Comparing the raw strings would let both through.
  if (OrDefault(from) == OrDefault(to)) {
    TLOG("MoveConversationToProject: Conversation {} is already in project '{}', no move needed", conversation_id,
         to);
    return Fail("conversation is already in the specified project", ErrorKind::kInvalidArgument);
  }
  // An empty target is the default project and isn't looked up. A named target must load first, so
  // a wrong name is refused while the conversation is still in its old place.
  if (!to.empty()) {
    if (!projects_) return Fail("project functionality not available");
    if (auto p = projects_->LoadProject(to); !p) return Fail(Wrap(p.error(), "target project does not exist"));
  }
  // The conversation moves as one object: a turn running on it goes on and
  // its saves land in the new project.
  if (auto st = conversations_->MoveConversation(conversation_id, from, to); !st) return st;
  if (search()) {
    // Captures the target and not the source, since the conversation is now looked up under its
    // new project.
    Background([this, conversation_id, to] {
      if (auto st = IndexConversation(conversation_id, to); !st) {
        TLOG("MoveConversationToProject: Failed to re-index conversation {} after project move: {}", conversation_id,
             st.error());
      } else {
        TLOG("MoveConversationToProject: Successfully re-indexed conversation {} in new project", conversation_id);
      }
    });
  }
  TLOG("MoveConversationToProject: Successfully completed move operation for conversation {} from project '{}' to "
       "project '{}'",
       conversation_id, from, to);
  return Ok();
}

// Goes on past a failed file deletion, so a conversation whose file has vanished can still be
// cleared from the list and the index. The file's error is kept and reported at the end.
Status ConversationsService::DeleteConversation(const std::string& conversation_id, const std::string& project_id) {
  if (auto st = CheckIDs(conversation_id, {&project_id}); !st) return st;
  std::string project = project_id;
  if (project.empty()) {
    // Without a project id, the list across all projects tells where the conversation lives, and
    // the first entry with its id decides. If the list can't be read or has no such entry, the id
    // stays empty and is passed on that way.
    if (auto entries = mru::LoadMRU(""); entries) {
      for (const auto& e : *entries) {
        if (e.id == conversation_id) {
          project = e.project_id;
          break;
        }
      }
    }
    // A project id read back from the list names a folder too.
    if (!project.empty() && !IsSinglePathComponent(project)) project.clear();
  }

  // Must come after the lookup above, which needs the list entry that is removed further down.
  Status file_st = conversations_->DeleteConversation(conversation_id, project);
  if (!file_st) TLOG("Warning: failed to delete conversation file: {}", file_st.error());

  // A list failure ends the call before the index is touched. The message tells whether the file
  // was deleted, so the caller knows which of the two steps failed.
  if (auto st = mru::DeleteMRU(conversation_id, ""); !st) {
    if (!file_st) {
      return Failf("failed to delete conversation file and update MRU: {}, {}", file_st.error(), st.error());
    }
    return Fail(Wrap(st.error(), "conversation deleted but failed to update MRU"));
  }
  // The index is secondary here: a failure to remove the entry is logged and does not change the
  // answer. This runs within the call, not on a background task.
  if (auto s = search()) {
    if (auto st = s->RemoveConversation(window_context(), conversation_id); !st) {
      TLOG("Warning: failed to remove conversation from search index: {}", st.error());
    }
  }
  // Reached with a file error only when the list was updated, which the message says.
  if (!file_st) return Fail(Wrap(file_st.error(), "failed to delete conversation file, but MRU updated"));
  return Ok();
}

Json ConversationsService::LoadMRU(const std::string& project_id) {
  Json out = Json::array();
  auto entries = mru::LoadMRU(project_id);
  // An unreadable list is answered as an empty one, so the page gets an array in either case.
  if (!entries) return out;
  for (const auto& e : *entries) {
    // An entry whose file is gone would open as an empty conversation.
    auto file = config::GetConversationPath(e.id, OrDefault(e.project_id));
    // With an error code, exists does not throw. A path that can't be examined counts as missing,
    // and its entry is left out of the answer but not removed from the stored list.
    std::error_code ec;
    if (!IsSinglePathComponent(e.id) || !file || !std::filesystem::exists(*file, ec)) continue;
    out.push_back(mru::ToJson(e));
  }
  return out;
}

Result<std::string> ConversationsService::GetConversationLog(const std::string& conversation_id,
                                                             const std::string& exchange_id) {
  return convo_archiver::GetConversationLog(conversation_id, exchange_id);
}

// Serves both the bound call and the background tasks. It loads the conversation itself, so a task
// needs to carry only the ids.
Status ConversationsService::IndexConversation(const std::string& conversation_id, const std::string& project_id) {
  auto s = search();
  // Having no search is a success here, unlike in the search calls below, because there is nothing
  // to bring up to date.
  if (!s) return Ok();
  if (auto st = CheckIDs(conversation_id, {&project_id}); !st) {
    return Fail(Wrap(st.error(), "failed to load conversation for indexing"));
  }
  auto c = conversations_->GetExistingConversation(conversation_id, project_id);
  if (!c) return Fail(Wrap(c.error(), "failed to load conversation for indexing"));
  return s->IndexConversation(window_context(), (*c)->Snapshot());
}

Status ConversationsService::ReindexAllConversations() {
  auto s = search();
  if (!s) return Fail(SearchUnavailable());
  return s->IndexAllConversations(window_context());
}

Result<std::vector<SearchResult>> ConversationsService::SearchConversations(const std::string& query, int limit) {
  auto s = search();
  if (!s) return std::unexpected(SearchUnavailable());
  // A limit of 0 or -3 becomes 20, and 7 stays 7. No upper bound is applied here.
  SearchOptions options{.limit = limit <= 0 ? kDefaultSearchLimit : limit};
  return s->Search(window_context(), query, options);
}

Result<std::vector<SearchResult>> ConversationsService::SearchInProject(const std::string& query,
                                                                        const std::string& project_id, int limit) {
  auto s = search();
  if (!s) return std::unexpected(SearchUnavailable());
  return s->SearchInProject(window_context(), query, project_id, limit <= 0 ? kDefaultSearchLimit : limit);
}

Result<ReindexState> ConversationsService::StartOrResumeReindex() {
  auto s = search();
  if (!s) return std::unexpected(SearchUnavailable());
  return s->StartOrResumeReindex();
}

Status ConversationsService::PauseReindex() {
  auto s = search();
  if (!s) return Fail(SearchUnavailable());
  return s->PauseReindex();
}

Status ConversationsService::CancelReindex() {
  auto s = search();
  if (!s) return Fail(SearchUnavailable());
  return s->CancelReindex();
}

std::optional<ReindexState> ConversationsService::GetReindexState() {
  auto s = search();
  // No container and no state both come back as nullopt, which reaches the page as null. A page
  // can therefore poll this before search is set up without handling an error.
  if (!s) return std::nullopt;
  return s->GetReindexState();
}

Status ConversationsService::ClearCompletedReindex() {
  auto s = search();
  if (!s) return Fail(SearchUnavailable());
  return s->ClearCompletedReindex();
}

// The list is fixed, so it is given also before search is set up: the page
// offers the models to choose from.
Result<std::vector<EmbeddingModel>> ConversationsService::GetAvailableEmbeddingModels() {
  auto s = search();
  std::vector<EmbeddingModel> out;
  for (const auto& m : s ? s->ListAvailableModels() : search::embeddings::BuiltinModels()) {
    out.push_back(ToEmbeddingModel(m));
  }
  return out;
}

Result<EmbeddingModel> ConversationsService::GetCurrentEmbeddingModel() {
  auto s = search();
  if (!s) return std::unexpected(SearchUnavailable());
  return ToEmbeddingModel(s->GetCurrentModel());
}

Status ConversationsService::ChangeEmbeddingModel(const std::string& model_id) {
  auto s = search();
  // The one search call that can do its work with an empty slot: the maker gets the model id, and
  // its status is the answer. Once a container exists, the change goes to that container and the
  // maker is not used again.
  if (!s) {
    if (!maker_) return Fail(SearchUnavailable());
    // Choosing the model is what sets search up.
    return maker_(model_id);
  }
  return s->ChangeEmbeddingModel(window_context(), model_id);
}

// The strings are the names the page calls, so changing one breaks its callers even though the C++
// still builds. The registry is given a bare this, so the service must outlive each call made
// through it.
void ConversationsService::Register(bridge::Registry& r) {
  using S = ConversationsService;
  r.Bind(kService, "CreateUniqueConversationID", &S::CreateUniqueConversationID, this);
  r.Bind(kService, "StreamingConversationWithOptions", &S::StreamingConversationWithOptions, this);
  r.Bind(kService, "StreamingConversation", &S::StreamingConversation, this);
  r.Bind(kService, "LoadConversation", &S::LoadConversation, this);
  r.Bind(kService, "StopConversationStream", &S::StopConversationStream, this);
  r.Bind(kService, "UpdateConversationTitle", &S::UpdateConversationTitle, this);
  r.Bind(kService, "MoveConversationToProject", &S::MoveConversationToProject, this);
  r.Bind(kService, "DeleteConversation", &S::DeleteConversation, this);
  r.Bind(kService, "LoadMRU", &S::LoadMRU, this);
  r.Bind(kService, "GetConversationLog", &S::GetConversationLog, this);
  r.Bind(kService, "IndexConversation", &S::IndexConversation, this);
  r.Bind(kService, "ReindexAllConversations", &S::ReindexAllConversations, this);
  r.Bind(kService, "SearchConversations", &S::SearchConversations, this);
  r.Bind(kService, "SearchInProject", &S::SearchInProject, this);
  r.Bind(kService, "StartOrResumeReindex", &S::StartOrResumeReindex, this);
  r.Bind(kService, "PauseReindex", &S::PauseReindex, this);
  r.Bind(kService, "CancelReindex", &S::CancelReindex, this);
  r.Bind(kService, "GetReindexState", &S::GetReindexState, this);
  r.Bind(kService, "ClearCompletedReindex", &S::ClearCompletedReindex, this);
  r.Bind(kService, "GetAvailableEmbeddingModels", &S::GetAvailableEmbeddingModels, this);
  r.Bind(kService, "GetCurrentEmbeddingModel", &S::GetCurrentEmbeddingModel, this);
  r.Bind(kService, "ChangeEmbeddingModel", &S::ChangeEmbeddingModel, this);
}

}  // namespace tolvar::cmd
