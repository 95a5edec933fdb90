/*
 * Puts the search library's container behind the interface that the services use. Queries go in
 * with their options converted to the library's types; hits and reindex progress come back as
 * plain structs with times as text, and errors pass through unchanged. The factory function at the
 * end builds the library container and wraps it in the adapter. The JSON functions then give the
 * structs the field names the page reads.
 */
#include "cmd/services/search_container.h"

namespace tolvar::cmd {
namespace {

// An unset time gets no special treatment: it is formatted like any other and not turned into an
// empty text.
std::string TimeText(const Timestamp& t) { return FormatRFC3339Nano(t); }

ReindexState FromState(const search::ReindexState& s) {
  // Designated initializers must follow the order in which the struct declares its fields, so
  // reordering ReindexState means reordering this list too.
  ReindexState out{.session_id = s.session_id,
                   .status = s.status,
                   .start_time = TimeText(s.start_time),
                   .last_update_time = TimeText(s.last_update_time),
                   .total_conversations = s.total_conversations,
                   .processed_count = s.processed_count,
                   .failed_count = s.failed_count,
                   .last_processed_id = s.last_processed_id,
                   .last_processed_time = TimeText(s.last_processed_time)};
  for (const auto& e : s.errors) out.errors.push_back({e.conversation_id, e.error, TimeText(e.timestamp)});
  out.damaged_file = s.damaged_file;
  return out;
}

// Takes the result by value so that the strings can be moved out of the hits. No hits gives an
// empty vector, not an error.
Result<std::vector<SearchResult>> FromResults(Result<std::vector<search::SearchResult>> r) {
  if (!r) return std::unexpected(r.error());
  std::vector<SearchResult> out;
  out.reserve(r->size());
  for (auto& hit : *r) {
    // Starts as an object, so a hit without metadata is written as {} and not as null.
    Json metadata = Json::object();
    for (auto& [k, v] : hit.metadata) metadata[k] = std::move(v);
    out.push_back(SearchResult{.id = std::move(hit.id), .content = std::move(hit.content), .score = hit.score,
                               .metadata = std::move(metadata), .highlights = std::move(hit.highlights)});
  }
  return out;
}

// An absent text and one that does not parse both give the zero Timestamp; the caller gets no
// error for a malformed time.
Timestamp TimeOrZero(const std::optional<std::string>& text) {
  if (!text) return {};
  auto t = ParseRFC3339(*text);
  return t ? *t : Timestamp{};
}

// Keeps no state of its own besides the pointer, which is not reassigned after construction, so
// calls from several tasks meet only in the library container. The pointer is used without a check
// and must not be null.
class Adapter final : public SearchContainer {
 public:
  explicit Adapter(std::shared_ptr<search::Container> c) : c_(std::move(c)) {}

  Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query,
                                           const SearchOptions& options) override {
    // The cast is required, since braces do not allow narrowing from double to float. The score
    // limit loses precision: 0.1 becomes about 0.100000001.
    search::SearchOptions o{.limit = options.limit, .offset = options.offset, .filter = {},
                            .min_score = static_cast<float>(options.min_score)};
    // Without a filter from the caller, the library's filter keeps its default. With one, fields
    // the caller left unset go along as empty texts and zero times.
    if (options.filter) {
      o.filter = search::Filter{.project_id = options.filter->project_id,
                                .conversation_id = options.filter->conversation_id,
                                .start_time = TimeOrZero(options.filter->start_time),
                                .end_time = TimeOrZero(options.filter->end_time),
                                .content_type = options.filter->content_type};
    }
    return FromResults(c_->Search(ctx, query, o));
  }
  Result<std::vector<SearchResult>> SearchInProject(const Context& ctx, const std::string& query,
                                                    const std::string& project_id, int limit) override {
    // This path has no offset and no minimum score; the limit is the one setting it passes on.
    return FromResults(c_->SearchInProject(ctx, query, project_id, limit));
  }
  Status IndexConversation(const Context& ctx, const IndexedConversation& conversation) override {
    // The library takes a pointer; made from a reference, it is not null here.
    return c_->IndexConversation(ctx, &conversation);
  }
  Status RemoveConversation(const Context& ctx, const std::string& id) override { return c_->RemoveConversation(ctx, id); }
  Status IndexAllConversations(const Context& ctx) override { return c_->IndexAllConversations(ctx); }
  Result<ReindexState> StartOrResumeReindex() override {
    auto s = c_->StartOrResumeReindex();
    if (!s) return std::unexpected(s.error());
    return FromState(*s);
  }
  Status PauseReindex() override { return c_->PauseReindex(); }
  Status CancelReindex() override { return c_->CancelReindex(); }
  std::optional<ReindexState> GetReindexState() override {
    auto s = c_->GetReindexState();
    // Having no reindex state is a normal answer, so it is an empty optional and not an error.
    if (!s) return std::nullopt;
    return FromState(*s);
  }
  Status ClearCompletedReindex() override { return c_->ClearCompletedReindex(); }
  Model GetCurrentModel() override { return c_->GetCurrentModel(); }
  Status ChangeEmbeddingModel(const Context& ctx, const std::string& id) override {
    return c_->ChangeEmbeddingModel(ctx, id);
  }
  // Returns the embedder factory's own model type; ToEmbeddingModel makes the page's form in a
  // separate step.
  std::vector<Model> ListAvailableModels() override { return c_->GetAvailableModels(); }
  Status Close() override { return c_->Close(); }
  // The interface gives this method and the next three defaults that return null or do nothing.
  // Without these overrides the calls would still compile but would not reach the container.
  std::shared_ptr<search::embeddings::Factory> GetEmbedderFactory() override { return c_->GetEmbedderFactory(); }
  std::shared_ptr<search::Engine> GetEngine() override { return c_->GetEngine(); }
  Status ReloadReindexState() override { return c_->ReloadReindexState(); }
  Status StopReindexForReplacement() override { return c_->StopReindex(); }

 private:
  std::shared_ptr<search::Container> c_;
};

}  // namespace

Result<std::shared_ptr<SearchContainer>> NewSearchContainer(const config::ConfigProvider& config,
                                                            search::ContainerOptions options) {
  auto c = search::Container::New(config, std::move(options));
  // On failure no adapter is made, and the caller gets the library's error as it is.
  if (!c) return std::unexpected(c.error());
  return std::make_shared<Adapter>(std::move(*c));
}

EmbeddingModel ToEmbeddingModel(const Model& m) {
  return EmbeddingModel{.id = m.id, .name = m.name, .type = m.type, .dimension = m.dimension, .size = m.size};
}

// The JSON library finds the to_json functions through the namespace of their argument, so they
// must stay in the same namespace as the structs.
void to_json(Json& j, const SearchResult& r) {
  j = Json{{"id", r.id}, {"content", r.content}, {"score", r.score}, {"metadata", r.metadata},
           {"highlights", r.highlights}};
}

void to_json(Json& j, const ReindexError& e) {
  j = Json{{"conversation_id", e.conversation_id}, {"error", e.error}, {"timestamp", e.timestamp}};
}

// The errors list is converted through the ReindexError overload; with no errors it is written as
// an empty array.
void to_json(Json& j, const ReindexState& s) {
  j = Json{{"session_id", s.session_id},
           {"status", s.status},
           {"start_time", s.start_time},
           {"last_update_time", s.last_update_time},
           {"total_conversations", s.total_conversations},
           {"processed_count", s.processed_count},
           {"failed_count", s.failed_count},
           {"last_processed_id", s.last_processed_id},
           {"last_processed_time", s.last_processed_time},
           {"errors", s.errors}};
  // The key itself is absent when there is nothing to report, while the fields above are written
  // even when zero or empty.
  if (!s.damaged_file.empty()) j["damaged_file"] = s.damaged_file;
}

void to_json(Json& j, const EmbeddingModel& m) {
  j = Json{{"id", m.id}, {"name", m.name}, {"type", m.type}, {"dimension", m.dimension}};
  // A size of 0 drops the key, but a dimension of 0 is still written.
  if (m.size != 0) j["size"] = m.size;
}

}  // namespace tolvar::cmd
