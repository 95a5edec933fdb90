/*
 * Carries page calls about corpora from the bridge registry to the corpus store and turns the
 * store's records into JSON. A call follows one path: the bound method refuses if there is no
 * store, parses any JSON argument into a typed record, calls the store, and returns either its
 * error or its converted result. Indexing calls also go through the store, which reaches the index
 * manager by a reference filled during construction. The service itself asks the manager only
 * whether it is ready. Starting a run returns its first state, and later progress is read by
 * polling.
 */
#include "cmd/services/corpus_service.h"

#include "pkg/corpus/pdf_extractor.h"
#include "platform/bridge/bound.h"
#include "pkg/logger/logger.h"

namespace tolvar::cmd {

namespace {

// Used for both the bound names and the argument errors, so the two agree. Callers look methods up
// under this name, so changing it breaks them.
constexpr const char* kService = "CorpusService";

Error Unavailable() { return Error(kCorpusUnavailable); }

// A record with each field's name before its value, as the log lines show it.
std::string Fields(const Json& record) {
  // Anything but an object has no field names to show, so it is dumped as plain JSON.
  if (!record.is_object()) return DumpJson(record);
  std::string out = "{";
  for (const auto& [key, value] : record.items()) {
    // The length is 1 while only the opening brace is there, so the first field gets no blank
    // before it. Strings lose their quotes: {"id":"c1","n":2} becomes {id:c1 n:2}. The text is for
    // logs and cannot be parsed back.
    if (out.size() > 1) out += " ";
    out += key + ":" + (value.is_string() ? value.get<std::string>() : DumpJson(value));
  }
  return out + "}";
}

// The index counts the method's arguments from one: CreateCorpus passes 1 for its only argument,
// UpdateCorpus passes 2 because the corpus id comes first.
Error BadArgument(std::string_view method, int index, const Error& cause) {
  return bridge::BadArgument(kService, method, index, cause);
}

}  // namespace

Result<std::shared_ptr<CorpusService>> NewCorpusService(const config::ConfigProvider& config,
                                                        corpus::CorpusIndexManager::FactorySource factories) {
  // The store and its manager refer to each other: the store gets the
  // reference first, filled once the manager is made. One manager, so one
  // table of active runs, whatever the factory.
  auto managers = std::make_shared<LateRef<corpus::IndexManager>>();
  auto store = corpus::NewCorpusContainer(config, managers);
  // Returning here leaves the reference unfilled, which does no harm since no store came out to
  // use it.
  if (!store) return std::unexpected(Wrap(store.error(), "failed to initialize corpus container"));
  // The manager gets its own copy of the store pointer, so this line must come before the move of
  // *store below.
  auto manager = std::make_shared<corpus::CorpusIndexManager>(*store, std::move(factories));
  // Fill before the service is handed out: a page call that arrives earlier would find a store
  // without its manager.
  managers->Fill(manager);
  return std::make_shared<CorpusService>(std::move(*store), std::move(manager));
}

// The null test comes first because a service may be built without a manager. Readiness is asked
// anew at each call and not kept, since the factory source may begin to give a factory later.
bool CorpusService::indexing_enabled() const { return manager_ && manager_->Ready(); }

Result<Json> CorpusService::CreateCorpus(const Json& data) {
  TLOG("[CORPUS SERVICE] CreateCorpus called with data: {}", Fields(data));
  if (!store_) {
    TLOG("[CORPUS SERVICE] ERROR: corpus functionality not available");
    return std::unexpected(Unavailable());
  }
  auto d = corpus::CreateCorpusDataFromJson(data);
  // A record that cannot be parsed is reported as a bad argument and never reaches the store;
  // errors from the store itself are passed on unchanged below.
  if (!d) return std::unexpected(BadArgument("CreateCorpus", 1, d.error()));
  auto c = store_->CreateCorpus(*d);
  if (!c) {
    TLOG("[CORPUS SERVICE] ERROR creating corpus: {}", c.error());
    return std::unexpected(c.error());
  }
  // Converted once, so that the log line and the caller get the same record.
  Json j = corpus::ToJson(*c);
  TLOG("[CORPUS SERVICE] Successfully created corpus: {}", Fields(j));
  return j;
}

Result<Json> CorpusService::GetCorpus(const std::string& corpus_id) {
  if (!store_) return std::unexpected(Unavailable());
  auto c = store_->GetCorpus(corpus_id);
  if (!c) return std::unexpected(c.error());
  return corpus::ToJson(*c);
}

Result<Json> CorpusService::ListCorpus() {
  TLOG("[CORPUS SERVICE] ListCorpus called");
  if (!store_) {
    TLOG("[CORPUS SERVICE] ERROR: corpus functionality not available for ListCorpus");
    return std::unexpected(Unavailable());
  }
  auto list = store_->ListCorpus();
  if (!list) {
    TLOG("[CORPUS SERVICE] ERROR listing corpus: {}", list.error());
    return std::unexpected(list.error());
  }
  // Starts as an explicit array, so that no corpora gives [] and not null, which is what a default
  // Json would be.
  Json out = Json::array();
  for (const auto& s : *list) out.push_back(corpus::ToJson(s));
  TLOG("[CORPUS SERVICE] Successfully listed {} corpus", list->size());
  return out;
}

// The id is not checked here; the store answers for an unknown one. Only the shape of the data is
// judged before the store is called.
Result<Json> CorpusService::UpdateCorpus(const std::string& corpus_id, const Json& data) {
  if (!store_) return std::unexpected(Unavailable());
  auto d = corpus::UpdateCorpusDataFromJson(data);
  if (!d) return std::unexpected(BadArgument("UpdateCorpus", 2, d.error()));
  auto c = store_->UpdateCorpus(corpus_id, *d);
  if (!c) return std::unexpected(c.error());
  return corpus::ToJson(*c);
}

// This and the folder, file and URL methods below hand the store's status straight back, so their
// error texts are the store's own.
Status CorpusService::DeleteCorpus(const std::string& corpus_id) {
  if (!store_) return Fail(Unavailable());
  return store_->DeleteCorpus(corpus_id);
}

Status CorpusService::AddCorpusFolder(const std::string& corpus_id, const std::string& path, bool recursive) {
  if (!store_) return Fail(Unavailable());
  return store_->AddCorpusFolder(corpus_id, path, recursive);
}

Status CorpusService::RemoveCorpusFolder(const std::string& corpus_id, const std::string& path) {
  if (!store_) return Fail(Unavailable());
  return store_->RemoveCorpusFolder(corpus_id, path);
}

Status CorpusService::AddCorpusFile(const std::string& corpus_id, const std::string& path) {
  if (!store_) return Fail(Unavailable());
  return store_->AddCorpusFile(corpus_id, path);
}

Status CorpusService::RemoveCorpusFile(const std::string& corpus_id, const std::string& path) {
  if (!store_) return Fail(Unavailable());
  return store_->RemoveCorpusFile(corpus_id, path);
}

Status CorpusService::AddCorpusURL(const std::string& corpus_id, const std::string& url) {
  if (!store_) return Fail(Unavailable());
  return store_->AddCorpusURL(corpus_id, url);
}

Status CorpusService::RemoveCorpusURL(const std::string& corpus_id, const std::string& url) {
  if (!store_) return Fail(Unavailable());
  return store_->RemoveCorpusURL(corpus_id, url);
}

// Returns the state as it stands when the run begins, not when it ends. The caller follows the run
// with GetCorpusIndexState.
Result<Json> CorpusService::StartCorpusIndexing(const std::string& corpus_id) {
  TLOG("[CORPUS SERVICE] StartCorpusIndexing called for corpus: {}", corpus_id);
  if (!store_) return std::unexpected(Unavailable());
  auto state = store_->StartIndexing(corpus_id);
  if (!state) {
    TLOG("[CORPUS SERVICE] ERROR starting indexing: {}", state.error());
    return std::unexpected(state.error());
  }
  Json j = corpus::ToJson(*state);
  TLOG("[CORPUS SERVICE] Successfully started indexing for corpus {}, state: {}", corpus_id, Fields(j));
  return j;
}

Status CorpusService::PauseCorpusIndexing(const std::string& corpus_id) {
  TLOG("[CORPUS SERVICE] PauseCorpusIndexing called for corpus: {}", corpus_id);
  if (!store_) return Fail(Unavailable());
  // The failed status is returned as it came, so the page sees the store's message while the log
  // adds the context.
  if (auto ok = store_->PauseIndexing(corpus_id); !ok) {
    TLOG("[CORPUS SERVICE] ERROR pausing indexing: {}", ok.error());
    return ok;
  }
  TLOG("[CORPUS SERVICE] Successfully paused indexing for corpus {}", corpus_id);
  return Ok();
}

// Has three outcomes: an error if the state cannot be read, JSON null if there is no state for the
// corpus, and otherwise the state record. A poller must allow for null.
Result<Json> CorpusService::GetCorpusIndexState(const std::string& corpus_id) {
  TLOG("[CORPUS SERVICE] GetCorpusIndexState called for corpus: {}", corpus_id);
  if (!store_) return std::unexpected(Unavailable());
  auto state = store_->GetCurrentIndexStateForPolling(corpus_id);
  if (!state) {
    TLOG("[CORPUS SERVICE] ERROR getting index state: {}", state.error());
    return std::unexpected(state.error());
  }
  // The first dereference opens the Result, the second test asks whether it holds a state.
  // Skipping this test would make the double dereference below invalid for a corpus that was never
  // indexed.
  if (!*state) {
    TLOG("[CORPUS SERVICE] No index state found for corpus {}", corpus_id);
    return Json(nullptr);
  }
  Json j = corpus::ToJson(**state);
  TLOG("[CORPUS SERVICE] Retrieved index state for corpus {}: {}", corpus_id, Fields(j));
  return j;
}

Status CorpusService::ClearCompletedCorpusIndex(const std::string& corpus_id) {
  TLOG("[CORPUS SERVICE] ClearCompletedCorpusIndex called for corpus: {}", corpus_id);
  if (!store_) return Fail(Unavailable());
  if (auto ok = store_->ClearCompletedIndex(corpus_id); !ok) {
    TLOG("[CORPUS SERVICE] ERROR clearing completed index: {}", ok.error());
    return ok;
  }
  TLOG("[CORPUS SERVICE] Successfully cleared completed index for corpus {}", corpus_id);
  return Ok();
}

// Clears the finished index and then starts a run as StartCorpusIndexing does. The order matters:
// the new run has to begin from nothing, with a processed count of 0.
Result<Json> CorpusService::ReindexCorpus(const std::string& corpus_id) {
  TLOG("[CORPUS SERVICE] ReindexCorpus called for corpus: {}", corpus_id);
  if (!store_) return std::unexpected(Unavailable());
  // A failed clear ends the call, so no run is started on top of an index that is still there.
  if (auto ok = store_->ClearCompletedIndex(corpus_id); !ok) {
    TLOG("[CORPUS SERVICE] ERROR clearing existing index: {}", ok.error());
    return std::unexpected(ok.error());
  }
  // The clear has already taken effect by now, so an error from here reaches the caller with the
  // old index gone.
  auto state = store_->StartIndexing(corpus_id);
  if (!state) {
    TLOG("[CORPUS SERVICE] ERROR starting reindexing: {}", state.error());
    return std::unexpected(state.error());
  }
  TLOG("[CORPUS SERVICE] Successfully started reindexing for corpus {}", corpus_id);
  return corpus::ToJson(*state);
}

Result<Json> CorpusService::SearchInCorpus(const std::string& corpus_id, const std::string& query, int limit) {
  TLOG("[CORPUS SERVICE] SearchInCorpus called for corpus: {}, query: {}, limit: {}", corpus_id, query, limit);
  if (!store_) return std::unexpected(Unavailable());
  // A page call brings no context of its own, so the search runs under the background one. The
  // limit goes to the store as given, without a range check here.
  auto results = store_->SearchInCorpus(Context::Background(), corpus_id, query, limit);
  if (!results) {
    TLOG("[CORPUS SERVICE] ERROR searching corpus: {}", results.error());
    return std::unexpected(results.error());
  }
  TLOG("[CORPUS SERVICE] Search returned {} results", results->size());
  Json out = Json::array();
  // Results go into the array directly, without the ToJson step that corpora and states need.
  for (const auto& r : *results) out.push_back(r);
  return out;
}

// Needs no store, so it answers even when the other calls report the corpus as unavailable.
bool CorpusService::CheckPDFSupport() { return corpus::CheckPDFSupport(); }

// Binds each method under its own name with a plain pointer to this service, so the service must
// outlive the registry's use of it. The test counts 18 names; a new page method needs a line here
// and a new count there.
void CorpusService::Register(bridge::Registry& r) {
  r.Bind(kService, "AddCorpusFile", &CorpusService::AddCorpusFile, this);
  r.Bind(kService, "AddCorpusFolder", &CorpusService::AddCorpusFolder, this);
  r.Bind(kService, "AddCorpusURL", &CorpusService::AddCorpusURL, this);
  r.Bind(kService, "CheckPDFSupport", &CorpusService::CheckPDFSupport, this);
  r.Bind(kService, "ClearCompletedCorpusIndex", &CorpusService::ClearCompletedCorpusIndex, this);
  r.Bind(kService, "CreateCorpus", &CorpusService::CreateCorpus, this);
  r.Bind(kService, "DeleteCorpus", &CorpusService::DeleteCorpus, this);
  r.Bind(kService, "GetCorpus", &CorpusService::GetCorpus, this);
  r.Bind(kService, "GetCorpusIndexState", &CorpusService::GetCorpusIndexState, this);
  r.Bind(kService, "ListCorpus", &CorpusService::ListCorpus, this);
  r.Bind(kService, "PauseCorpusIndexing", &CorpusService::PauseCorpusIndexing, this);
  r.Bind(kService, "ReindexCorpus", &CorpusService::ReindexCorpus, this);
  r.Bind(kService, "RemoveCorpusFile", &CorpusService::RemoveCorpusFile, this);
  r.Bind(kService, "RemoveCorpusFolder", &CorpusService::RemoveCorpusFolder, this);
  r.Bind(kService, "RemoveCorpusURL", &CorpusService::RemoveCorpusURL, this);
  r.Bind(kService, "SearchInCorpus", &CorpusService::SearchInCorpus, this);
  r.Bind(kService, "StartCorpusIndexing", &CorpusService::StartCorpusIndexing, this);
  r.Bind(kService, "UpdateCorpus", &CorpusService::UpdateCorpus, this);
}

}  // namespace tolvar::cmd
