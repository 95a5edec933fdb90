#include "cmd/services/search_container.h"

namespace tolvar::cmd {

EmbeddingModel ToEmbeddingModel(const Model& m) {
  return EmbeddingModel{.id = m.id, .name = m.name, .type = m.type, .dimension = m.dimension, .size = m.size};
}

void to_json(Json& j, const SearchResult& r) {
  j = Json{{"id", r.id}, {"content", r.content}, {"score", r.score}, {"metadata", r.metadata},
           {"highlights", r.highlights}};
}

void to_json(Json& j, const ReindexError& e) {
  j = Json{{"conversation_id", e.conversation_id}, {"error", e.error}, {"timestamp", e.timestamp}};
}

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
}

void to_json(Json& j, const EmbeddingModel& m) {
  j = Json{{"id", m.id}, {"name", m.name}, {"type", m.type}, {"dimension", m.dimension}};
  if (m.size != 0) j["size"] = m.size;
}

}  // namespace tolvar::cmd
