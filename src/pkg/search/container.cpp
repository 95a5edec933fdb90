/*
 * Keeps the search engine, embedder and indexer for the current embedding model together and runs
 * a background reindex over the stored conversations. Searches and single updates take a shared
 * pointer to the engine or indexer under a short lock, then work without it. The reindex goes
 * through a sorted listing in batches and saves its resume point after each batch, so that it can
 * be paused, stopped and taken up again by a later process. Locks are taken in the order task_mu_,
 * mu_, reindex_mu_, and the task is joined with neither of the last two held, since it needs both.
 */
#include "pkg/search/container.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "pkg/config/settings_cache.h"
#include "pkg/logger/logger.h"
#include "pkg/search/norvek_engine.h"
#include "pkg/search/shared_index.h"
#include "pkg/utils/damaged.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/sys_error.h"

namespace tolvar::search {
namespace {

namespace fs = std::filesystem;

// Relative to the user data directory and without a model id: one state serves whichever model is
// current, which is why a change of model clears it.
constexpr const char* kStatePath = "search_state/reindex_state.json";

// Returns a copy, not a pointer, because ChangeEmbeddingModel passes a temporary list that is gone
// once the call ends.
std::optional<embeddings::Model> Find(const std::vector<embeddings::Model>& models, std::string_view id) {
  for (const auto& m : models) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

}  // namespace

// The id becomes part of a directory name, so it is checked as a path component before it is
// joined on. Each model gets a folder of its own: an accepted id "mini" gives "search_index_mini".
Result<std::string> IndexFolderName(std::string_view model_id) {
  if (auto s = CheckPathComponent("embedding model id", model_id); !s) return Fail(s.error());
  return "search_index_" + std::string(model_id);
}

Container::Container(const config::ConfigProvider& config, std::shared_ptr<embeddings::Factory> factory,
                     std::chrono::milliseconds batch_pause)
    : config_(config), factory_(std::move(factory)), batch_pause_(batch_pause) {}

// Builds the parts in the order they depend on each other: factory, model, embedder, pending list,
// engine, indexer, reindex state. Any failure before the engine is open returns an error; trouble
// with the pending list or the reindex state does not keep search from starting.
Result<std::shared_ptr<Container>> Container::New(const config::ConfigProvider& config, ContainerOptions options) {
  auto factory = options.factory ? options.factory : std::shared_ptr<embeddings::Factory>(embeddings::NewFactory(config));
  std::shared_ptr<Container> c(new Container(config, factory, options.batch_pause));
  c->index_retry_ = options.index_retry;

  const auto models = factory->ListAvailableModels();
  if (models.empty()) return Fail("no embedding models available");
  // A preferred model that is no longer listed falls back to the first one, whereas
  // ChangeEmbeddingModel refuses an unknown id.
  embeddings::Model model = Find(models, config::GetSearchEmbeddingModel()).value_or(models.front());

  auto folder = IndexFolderName(model.id);
  if (!folder) return Fail(Wrap(folder.error(), "failed to get search index path"));
  auto path = config.GetUserDataFilePath(*folder);
  if (!path) return Fail(Wrap(path.error(), "failed to get search index path"));
  auto embedder = factory->CreateEmbedder(model);
  if (!embedder) return Fail(Wrap(embedder.error(), "failed to create embedder"));
  // Must be set before openIndex, whose callback copies this pointer.
  c->pending_ = std::make_shared<PendingConversations>(config);
  // Read now, so that a damaged list is set aside and the user told as the
  // program starts, whenever the index comes free to redo what it stood for.
  if (auto read = c->pending_->Read(); !read) TLOG("Warning: {}", read.error());
  auto engine = c->openIndex(path->string(), *embedder);
  if (!engine) return Fail(Wrap(engine.error(), "failed to create search engine"));
  c->engine_ = *engine;
  c->current_embedder_ = *embedder;
  c->indexer_ = std::make_shared<ConversationIndexer>(c->engine_, config);

  (void)c->ReloadReindexState();
  // An engine that got its index at once redoes the pending entries here, on a thread, so that
  // start-up does not wait for them. For one that still waits, the callback openIndex hands to
  // OpenSharedIndex does this work.
  if (!WaitsForIndex(*c->engine_)) {
    // Captures copies of the pointers and not the container, so a later change of engine does not
    // alter which engine this thread works on.
    c->catch_up_ = std::jthread([pending = c->pending_, engine = c->engine_](std::stop_token stop) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      // Turns the thread's stop request into a cancelled context. If the stop came before this
      // line, the callback runs right here, so no request is lost.
      std::stop_callback closing(stop, cancel);
      if (auto s = pending->CatchUp(ctx, engine); !s) TLOG("Warning: {}", s.error());
    });
  }
  return c;
}

// Used both at start and on a change of model. The callback holds its own reference to the pending
// list and does not touch the container, so it needs neither its locks nor its lifetime.
Result<std::shared_ptr<Engine>> Container::openIndex(const std::string& path, std::shared_ptr<const Embedder> embedder) {
  return OpenSharedIndex(path, std::move(embedder), index_retry_,
                         [pending = pending_](const Context& ctx, const std::shared_ptr<Engine>& engine) {
                           if (auto s = pending->CatchUp(ctx, engine); !s) TLOG("Warning: {}", s.error());
                         });
}

// Writes down a change that the engine cannot take yet, to be redone by CatchUp. With the index in
// hand nothing is noted. A failed write is only logged, and the caller goes on with the operation
// itself.
void Container::notePending(const std::shared_ptr<Engine>& engine, PendingConversation entry) {
  if (!WaitsForIndex(*engine)) return;
  if (auto s = pending_->Add(entry); !s) {
    TLOG("Warning: conversation {} waits for the search index in memory only: {}", entry.id, s.error());
  }
}

// Replaces the state in memory by what the file holds; with no file there is none. Refused during
// a run of this container, whose progress would otherwise be overwritten by an older copy.
Status Container::ReloadReindexState() {
  // The container lock comes before the reindex lock.
  const bool elsewhere = WaitsForIndex(*GetEngine());
  std::unique_lock lock(reindex_mu_);
  if (reindex_cancel_) return Fail("a reindex is running");
  reindex_state_.reset();
  if (auto s = loadReindexState(); !s) TLOG("Warning: failed to load reindex state: {}", s.error());
  // A run the end of the process cut short waits to be resumed; one of
  // another window that holds the index goes on there.
  if (reindex_state_ && reindex_state_->status == kReindexRunning && !elsewhere) {
    reindex_state_->status = kReindexPaused;
    reindex_state_->last_update_time = Now();
    if (auto s = saveReindexState(); !s) TLOG("Warning: failed to save reindex state: {}", s.error());
  }
  return Ok();
}

// The thread is moved out under the lock but joined when the local goes out of scope, after the
// lock is released. Its last steps need that lock, and the members it uses are still alive then.
Container::~Container() {
  std::jthread task;
  {
    std::unique_lock lock(reindex_mu_);
    task = stopTaskLocked();
  }
}

std::shared_ptr<ConversationIndexer> Container::indexer() const {
  std::shared_lock lock(mu_);
  return indexer_;
}

std::shared_ptr<Engine> Container::GetEngine() const {
  std::shared_lock lock(mu_);
  return engine_;
}

// ---- search and indexing -----------------------------------------------------------

Result<std::vector<SearchResult>> Container::Search(const Context& ctx, const std::string& query,
                                                    const SearchOptions& options) {
  return GetEngine()->Search(ctx, query, options);
}

Result<std::vector<SearchResult>> Container::SearchInProject(const Context& ctx, const std::string& query,
                                                             const std::string& project_id, int limit) {
  return Search(ctx, query, SearchOptions{.limit = limit, .offset = 0, .filter = {.project_id = project_id}});
}

Result<std::vector<SearchResult>> Container::SearchInConversation(const Context& ctx, const std::string& query,
                                                                  const std::string& conversation_id, int limit) {
  return Search(ctx, query, SearchOptions{.limit = limit, .offset = 0, .filter = {.conversation_id = conversation_id}});
}

Status Container::IndexConversation(const Context& ctx, const Conversation* conversation) {
  auto indexer = this->indexer();
  // The note goes in before the work, and both use the engine of the one indexer taken above, even
  // if the model changes in between. A null conversation has no id to note and is left to the
  // indexer to answer.
  if (conversation) notePending(indexer->engine(), {conversation->id, conversation->project_id, false});
  return indexer->IndexConversation(ctx, conversation);
}

Status Container::RemoveConversation(const Context& ctx, const std::string& conversation_id) {
  auto engine = GetEngine();
  // The last field marks a removal; the two indexing methods pass false there. A removal needs
  // only the id, so the project is left empty.
  notePending(engine, {conversation_id, "", true});
  return engine->DeleteByFilter(ctx, Filter{.conversation_id = conversation_id});
}

Status Container::ReindexConversation(const Context& ctx, const Conversation& conversation) {
  auto indexer = this->indexer();
  notePending(indexer->engine(), {conversation.id, conversation.project_id, false});
  return indexer->ReindexConversation(ctx, conversation);
}

// The indexer is taken under the lock and the run goes on without it, so
// searches and single conversations are served meanwhile.
Status Container::IndexAllConversations(const Context& ctx) { return indexer()->IndexAllConversations(ctx); }

Result<IndexStats> Container::GetStats(const Context& ctx) { return GetEngine()->GetStats(ctx); }

Status Container::Clear(const Context& ctx) { return GetEngine()->Clear(ctx); }

// The reindex and the catch-up are both ended before the engine is closed, because either could
// still be writing to it.
Status Container::Close() {
  (void)StopReindex();
  catch_up_.request_stop();
  if (catch_up_.joinable()) catch_up_.join();
  return GetEngine()->Close();
}

// Unlike PauseReindex, this waits for the task and is final: once stopped_ is set,
// StartOrResumeReindex fails. Holding task_mu_ throughout keeps a new run from starting between
// the join and that flag.
Status Container::StopReindex() {
  std::lock_guard serial(task_mu_);
  std::jthread task;
  {
    std::unique_lock lock(reindex_mu_);
    task = stopTaskLocked();
  }
  // The task saves the progress of the conversation it is on before it ends.
  if (task.joinable()) task.join();
  {
    std::unique_lock lock(reindex_mu_);
    if (reindex_state_ && reindex_state_->status == kReindexRunning) {
      reindex_state_->status = kReindexPaused;
      reindex_state_->last_update_time = Now();
      (void)saveReindexState();
    }
    // Nothing of this container writes the state file any more.
    ++latest_run_;
    stopped_ = true;
  }
  return Ok();
}

// ---- models ------------------------------------------------------------------------

std::vector<embeddings::Model> Container::GetAvailableModels() const { return factory_->ListAvailableModels(); }

embeddings::Model Container::GetCurrentModel() const {
  std::shared_lock lock(mu_);
  return current_embedder_->ModelInfo();
}

Status Container::DownloadModel(const Context& ctx, const std::string& model_id) const {
  return factory_->DownloadModel(ctx, model_id);
}

// Every step that can refuse the change comes before the old engine is closed, so a failed change
// leaves the current model in use. The container lock is held throughout, so new searches wait for
// the switch.
Status Container::ChangeEmbeddingModel(const Context&, const std::string& model_id) {
  std::jthread stopped;
  {
    std::unique_lock lock(mu_);
    auto model = Find(factory_->ListAvailableModels(), model_id);
    if (!model) return Failf("model not found: {}", model_id);
    auto embedder = factory_->CreateEmbedder(*model);
    if (!embedder) return Fail(Wrap(embedder.error(), "failed to create embedder"));
    auto folder = IndexFolderName(model->id);
    if (!folder) return Fail(Wrap(folder.error(), "failed to get search index path"));
    auto path = config_.GetUserDataFilePath(*folder);
    if (!path) return Fail(Wrap(path.error(), "failed to get search index path"));
    auto engine = openIndex(path->string(), *embedder);
    if (!engine) return Fail(Wrap(engine.error(), "failed to create new engine"));
    // The new engine is already open here, so a failed close is only reported. Callers that took
    // the old engine earlier still hold a reference to it, and the object lives until they let go.
    if (auto s = engine_->Close(); !s) {
      std::fputs(fmt::format("Warning: failed to close old engine: {}\n", s.error().message()).c_str(), stdout);
    }
    engine_ = *engine;
    current_embedder_ = *embedder;
    indexer_ = std::make_shared<ConversationIndexer>(engine_, config_);
    {
      // The saved progress describes the old model's index and would make a run on the new one
      // skip conversations. With the state gone, the old task's remaining steps find nothing to
      // update.
      std::unique_lock reindex(reindex_mu_);
      // The run's task may still be on a conversation: it is waited for
      // below, outside the container lock it may need.
      stopped = stopTaskLocked();
      if (auto s = clearReindexState(); !s) TLOG("Warning: failed to clear reindex state: {}", s.error());
    }
  }
  if (stopped.joinable()) stopped.join();
  // Saved only after the switch has succeeded. If this fails, the new model stays in use for this
  // process, and the next start reads the earlier preference.
  if (auto s = config::UpdateSearchEmbeddingModel(model_id); !s) {
    TLOG("Warning: failed to save embedding model preference: {}", s.error());
  }
  return Ok();
}

// ---- the background reindex ----------------------------------------------------------

std::jthread Container::stopTaskLocked() {
  if (reindex_cancel_) {
    reindex_cancel_();
    reindex_cancel_ = nullptr;
  }
  return std::move(task_);
}

// Continues the existing state if there is one and makes a new one otherwise. A call during a run
// changes nothing and returns a copy of its state. task_mu_ keeps two callers from both finding no
// run and starting one each.
Result<ReindexState> Container::StartOrResumeReindex() {
  std::lock_guard serial(task_mu_);
  std::jthread previous;
  {
    std::unique_lock lock(reindex_mu_);
    if (reindex_cancel_ && reindex_state_) return *reindex_state_;
    previous = std::move(task_);
  }
  // A paused run's task may still be finishing its conversation; its last
  // progress is saved before the new run reads the resume point.
  if (previous.joinable()) previous.join();

  // Asked before reindex_mu_ is taken, since GetEngine needs the container lock, which comes first
  // in the order.
  if (WaitsForIndex(*GetEngine())) return Fail(kIndexInUse, ErrorKind::kUnavailable);
  std::unique_lock lock(reindex_mu_);
  if (stopped_) return Fail("search is being replaced");
  auto conversations = getAllConversationsSorted();
  if (!conversations) return Fail(Wrap(conversations.error(), "failed to get conversations"));
  const Timestamp now = Now();
  // A state put in place of a damaged one holds nothing to resume.
  if (reindex_state_ && !reindex_state_->damaged_file.empty()) reindex_state_.reset();
  if (reindex_state_) {
    reindex_state_->status = kReindexRunning;
    reindex_state_->last_update_time = now;
  } else {
    reindex_state_ = ReindexState{.session_id = NewSessionID(),
                                  .status = std::string(kReindexRunning),
                                  .start_time = now,
                                  .last_update_time = now,
                                  .total_conversations = static_cast<int64_t>(conversations->size())};
  }
  if (auto s = saveReindexState(); !s) TLOG("Warning: failed to save reindex state: {}", s.error());
  auto [ctx, cancel] = WithCancel(Context::Background());
  reindex_cancel_ = cancel;
  // The number names this run. The task compares it before touching the state, so a run that was
  // cancelled or followed by another cannot write over what came after it.
  const uint64_t run = ++latest_run_;
  // The new task's first step needs reindex_mu_, held here, so it waits until this method returns
  // and the state, cancel function and run number are all in place.
  task_ = std::jthread([this, ctx = ctx, list = std::move(*conversations), run]() mutable {
    runReindexBackground(ctx, std::move(list), run);
  });
  return *reindex_state_;
}

// Finds the resume point, then goes through the listing batch by batch. The lock is taken only for
// updates of the state, not during indexing, so state queries and pauses are answered meanwhile.
void Container::runReindexBackground(Context ctx, std::vector<ConversationInfo> conversations, uint64_t run) {
  std::size_t pos = 0;
  {
    std::unique_lock lock(reindex_mu_);
    if (reindex_state_ && latest_run_ == run) {
      ReindexState& s = *reindex_state_;
      // With no last id the run starts at 0. Otherwise it starts just after the match: an id found
      // at index 4 gives pos 5.
      bool found = s.last_processed_id.empty();
      for (std::size_t i = 0; !found && i < conversations.size(); ++i) {
        if (conversations[i].id == s.last_processed_id) {
          pos = i + 1;
          found = true;
        }
      }
      if (!found) {
        // The resume point is gone: the run goes through the whole listing
        // again, and what was counted before says nothing of it.
        s.processed_count = 0;
        s.failed_count = 0;
        s.last_processed_id.clear();
        s.total_conversations = static_cast<int64_t>(conversations.size());
      }
      // What is done and what is left make the total, whatever came or
      // went since the state was made.
      s.total_conversations =
          std::max(s.total_conversations, s.processed_count + static_cast<int64_t>(conversations.size() - pos));
    }
  }
  TLOG("Starting reindex from conversation {} of {}", pos + 1, conversations.size());
  bool paused = false;
  while (pos < conversations.size()) {
    // Checked before each batch. After PauseReindex the status is already paused; after
    // stopTaskLocked, which leaves it alone, it is set here.
    if (ctx.Done()) {
      std::unique_lock lock(reindex_mu_);
      if (reindex_state_ && latest_run_ == run) {
        reindex_state_->status = kReindexPaused;
        reindex_state_->last_update_time = Now();
        (void)saveReindexState();
      }
      TLOG("Reindex paused at conversation {}", pos + 1);
      paused = true;
      break;
    }
    // The last batch may be shorter: if the batch size were 10, 25 conversations would give
    // batches of 10, 10 and 5.
    const std::size_t end = std::min(conversations.size(), pos + kReindexBatchSize);
    std::vector<ConversationInfo> batch(conversations.begin() + static_cast<std::ptrdiff_t>(pos),
                                        conversations.begin() + static_cast<std::ptrdiff_t>(end));
    BatchResult result = processBatch(ctx, batch, run);
    {
      std::unique_lock lock(reindex_mu_);
      // A pause keeps the run number, so the work done in the batch it cut into is still counted
      // and saved. A cancel raises the number, and this is skipped.
      if (reindex_state_ && latest_run_ == run) {
        reindex_state_->processed_count += result.successes;
        // A batch without a success leaves the resume point where it was.
        if (result.last_success) {
          reindex_state_->last_processed_id = result.last_success->id;
          reindex_state_->last_processed_time = result.last_success->created_at;
        }
        reindex_state_->last_update_time = Now();
        if (auto s = saveReindexState(); !s) TLOG("Warning: failed to save reindex progress: {}", s.error());
      }
    }
    (void)ctx.WaitFor(batch_pause_);
    // This passes over a conversation cut off by a pause too, but the next check of the context
    // ends the loop, and a resumed run goes by the saved id, not by pos.
    pos = end;
  }
  if (!paused) {
    std::shared_lock lock(reindex_mu_);
    if (reindex_state_) {
      TLOG("Reindex completed. Processed {} conversations with {} failures", reindex_state_->processed_count,
           reindex_state_->failed_count);
    }
  }
  std::unique_lock lock(reindex_mu_);
  // reindex_cancel_ may by now belong to a newer run; clearing it would leave that run without a
  // way to be paused.
  if (latest_run_ != run) return;
  // A pause during the last batch ends the loop without setting the local flag; the status is then
  // paused, and this check keeps it from becoming completed.
  if (reindex_state_ && reindex_state_->status == kReindexRunning && !paused) {
    reindex_state_->status = kReindexCompleted;
    reindex_state_->last_update_time = Now();
    if (auto s = saveReindexState(); !s) TLOG("Warning: failed to save final reindex state: {}", s.error());
  }
  reindex_cancel_ = nullptr;
}

// Indexes one conversation at a time and goes on after a failure. If a succeeds, b fails and c
// succeeds, there are 2 successes, 1 failure and c as the last success, so the run resumes after c
// and b stays in the error list.
Container::BatchResult Container::processBatch(const Context& ctx, const std::vector<ConversationInfo>& batch,
                                               uint64_t run) {
  BatchResult result;
  for (const ConversationInfo& info : batch) {
    if (ctx.Done()) break;
    // The indexer is fetched anew for each conversation, so the container lock is not held while
    // indexing.
    auto s = indexer()->IndexConversationByID(ctx, info.id, info.project_id);
    if (s) {
      ++result.successes;
      result.last_success = info;
      continue;
    }
    // Cut off by a pause: not a failure, and the resume point stays before
    // it, so the next run takes it up again.
    if (ctx.Done()) break;
    TLOG("Failed to index conversation {}: {}", info.id, s.error());
    ++result.failures;
    addReindexError(info.id, s.error().message(), run);
  }
  return result;
}

// Keeps failed_count and the error list in step under the lock. The count goes on growing, while
// the list drops its oldest entry beyond kMaxReindexErrors.
void Container::addReindexError(const std::string& conversation_id, const std::string& error, uint64_t run) {
  std::unique_lock lock(reindex_mu_);
  if (!reindex_state_ || latest_run_ != run) return;
  reindex_state_->failed_count++;
  reindex_state_->errors.push_back(ReindexError{conversation_id, error, Now()});
  if (reindex_state_->errors.size() > kMaxReindexErrors) reindex_state_->errors.erase(reindex_state_->errors.begin());
}

// Returns without waiting for the task, which stays in task_ so that StartOrResumeReindex can join
// it before it reads the resume point.
Status Container::PauseReindex() {
  std::unique_lock lock(reindex_mu_);
  if (!reindex_cancel_ || !reindex_state_) return Fail("no reindex operation is running");
  reindex_cancel_();
  reindex_cancel_ = nullptr;
  reindex_state_->status = kReindexPaused;
  reindex_state_->last_update_time = Now();
  return saveReindexState();
}

// Works with or without a run. The task is not waited for, and the conversation it is on may still
// reach the index.
Status Container::CancelReindex() {
  std::unique_lock lock(reindex_mu_);
  if (reindex_cancel_) {
    reindex_cancel_();
    reindex_cancel_ = nullptr;
  }
  // A task still finishing its conversation leaves the cleared state alone.
  ++latest_run_;
  return clearReindexState();
}

std::optional<ReindexState> Container::GetReindexState() const {
  std::shared_lock lock(reindex_mu_);
  return reindex_state_;
}

// A paused or running state is refused, as it holds a resume point. The state put in place of a
// damaged file has the failed status, so it can be cleared here.
Status Container::ClearCompletedReindex() {
  std::unique_lock lock(reindex_mu_);
  if (reindex_state_ && (reindex_state_->status == kReindexCompleted || reindex_state_->status == kReindexFailed)) {
    return clearReindexState();
  }
  return Fail("can only clear completed or failed reindex operations");
}

// The caller holds reindex_mu_. Without a state the file is left as it is; removing it is the work
// of clearReindexState. The atomic write keeps a crash from leaving half a state behind.
Status Container::saveReindexState() {
  if (!reindex_state_) return Ok();
  auto path = config_.GetUserDataFilePath(kStatePath);
  if (!path) return Fail(Wrap(path.error(), "failed to get reindex state path"));
  if (auto s = CreateDirectories(path->parent_path(), 0755); !s) {
    return Fail(Wrap(s.error(), "failed to create search_state directory"));
  }
  return WriteFileAtomic(*path, EncodeReindexState(*reindex_state_), 0644);
}

// A missing file is no error and leaves the state in memory unchanged, which is why
// ReloadReindexState resets it first. The caller holds reindex_mu_.
Status Container::loadReindexState() {
  auto path = config_.GetUserDataFilePath(kStatePath);
  if (!path) return Fail(Wrap(path.error(), "failed to get reindex state path"));
  std::error_code ec;
  if (!fs::exists(*path, ec)) return Ok();
  // Only a regular file of a sane size; anything else is damaged.
  auto text = ReadFile(*path, kOwnFileLimit);
  // Only an invalid-argument error counts as damage and goes on below. Other read errors are
  // returned with the file untouched, since it may be readable later.
  if (!text && !text.error().Is(ErrorKind::kInvalidArgument)) {
    return Fail(Wrap(text.error(), "failed to read reindex state"));
  }
  auto state = text ? DecodeReindexState(*text) : Result<ReindexState>(Fail(text.error()));
  if (state) {
    reindex_state_ = std::move(*state);
    return Ok();
  }
  // Kept beside, and a state in its place says so and asks for a rebuild.
  auto kept = KeepDamaged(*path);
  // If the damaged file could not be set aside, stop here: saving a new state would overwrite the
  // only copy.
  if (!kept) return Fail(Wrap(state.error(), "failed to unmarshal reindex state"));
  const std::string name = kept->filename().string();
  TLOG("Warning: the reindex state could not be read ({}); kept as {}", state.error(), name);
  const Timestamp now = Now();
  // The failed status makes the problem visible through GetReindexState, and damaged_file tells
  // StartOrResumeReindex to begin afresh rather than resume.
  reindex_state_ = ReindexState{.session_id = NewSessionID(),
                                .status = std::string(kReindexFailed),
                                .start_time = now,
                                .last_update_time = now,
                                .errors = {ReindexError{"", "The saved reindex state could not be read and is kept as " + name, now}},
                                .damaged_file = name};
  if (auto s = saveReindexState(); !s) TLOG("Warning: failed to save reindex state: {}", s.error());
  return Ok();
}

Status Container::clearReindexState() {
  auto path = config_.GetUserDataFilePath(kStatePath);
  if (!path) return Fail(Wrap(path.error(), "failed to get reindex state path"));
  std::error_code ec;
  // A file that is already gone counts as cleared. The state in memory is dropped only after this,
  // so a failed removal leaves memory and disk both holding one.
  if (!fs::remove(*path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Wrap(Error(ec.message(), ErrorKind::kIO), "failed to remove reindex state"));
  }
  reindex_state_.reset();
  return Ok();
}

// ---- the listing ----------------------------------------------------------------------

Result<std::vector<ConversationInfo>> Container::getAllConversationsSorted() const {
  auto out = ListConversationFiles(config_);
  if (!out) return out;
  std::stable_sort(out->begin(), out->end(), [](const ConversationInfo& a, const ConversationInfo& b) {
    if (a.created_at.UnixNanos() != b.created_at.UnixNanos()) return a.created_at.UnixNanos() > b.created_at.UnixNanos();
    if (a.project_id != b.project_id) return a.project_id < b.project_id;
    return a.id < b.id;
  });
  return out;
}

}  // namespace tolvar::search
