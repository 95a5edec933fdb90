// The embedding models a user can choose, and the record that names one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/json.h"

namespace tolvar::search::embeddings {

struct Model {
  std::string id{};    // sent to the service; also names the model's index folder
  std::string name{};  // display name
  std::int64_t dimension = 0;
  std::string type{};          // "api" or "local"
  std::string api_provider{};  // "voyage", "openai", "anthropic" or "ollama"
  std::string model_path{};
  std::string download_url{};
  std::int64_t size = 0;

  bool operator==(const Model&) const = default;
};

// The last four fields are left out when empty or 0.
void to_json(Json& j, const Model& m);
void from_json(const Json& j, Model& m);

// The built-in list, in the order the screens show it; the first is the default.
const std::vector<Model>& BuiltinModels();
Model GetDefaultModel();
// Exact match on the id.
std::optional<Model> GetModelByID(std::string_view id);

// The purpose of a text; only the Voyage services are told it.
using EmbeddingType = std::string_view;
inline constexpr EmbeddingType kDocument = "document";
inline constexpr EmbeddingType kQuery = "query";

}  // namespace tolvar::search::embeddings
