/*
 * Holds the fixed list of selectable models and converts a model record to and from JSON. The
 * default model and the lookup by id both read that one list and hand out copies, so callers can
 * change what they get.
 */
#include "pkg/search/embeddings/model.h"

namespace tolvar::search::embeddings {

void to_json(Json& j, const Model& m) {
  j = Json{{"id", m.id}, {"name", m.name}, {"dimension", m.dimension}, {"type", m.type}};
  if (!m.api_provider.empty()) j["api_provider"] = m.api_provider;
  if (!m.model_path.empty()) j["model_path"] = m.model_path;
  if (!m.download_url.empty()) j["download_url"] = m.download_url;
  if (m.size != 0) j["size"] = m.size;
}

// A missing key reads as empty or 0, the same values to_json leaves out, so a written record reads
// back equal.
void from_json(const Json& j, Model& m) {
  m = Model{};
  m.id = j.value("id", std::string());
  m.name = j.value("name", std::string());
  m.dimension = j.value("dimension", std::int64_t{0});
  m.type = j.value("type", std::string());
  m.api_provider = j.value("api_provider", std::string());
  m.model_path = j.value("model_path", std::string());
  m.download_url = j.value("download_url", std::string());
  m.size = j.value("size", std::int64_t{0});
}

const std::vector<Model>& BuiltinModels() {
  // Built once on first use and never freed, so references to it stay valid even while other
  // statics are destroyed at exit.
  static const auto* models = new std::vector<Model>{
      {.id = "voyage-3.5-lite", .name = "Voyage 3.5 Lite (Latest)", .dimension = 1024, .type = "api",
       .api_provider = "voyage"},
      {.id = "nomic-embed-text", .name = "Nomic Embed Text (Local)", .dimension = 768, .type = "local",
       .api_provider = "ollama"},
      {.id = "mxbai-embed-large", .name = "Mxbai Embed Large (Local)", .dimension = 1024, .type = "local",
       .api_provider = "ollama"},
  };
  return *models;
}

// Relies on the list having at least one entry.
Model GetDefaultModel() { return BuiltinModels().front(); }

std::optional<Model> GetModelByID(std::string_view id) {
  for (const auto& m : BuiltinModels()) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

}  // namespace tolvar::search::embeddings
