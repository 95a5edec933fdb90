// The embedding function a collection falls back on when it is made or
// fetched without one: an OpenAI-compatible "/embeddings" endpoint with the
// model "text-embedding-3-small" and the key of OPENAI_API_KEY.
#pragma once

#include <string>

#include "norvek/document.h"

namespace tolvar::norvek {

inline constexpr std::string_view kDefaultEmbeddingBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultEmbeddingModel = "text-embedding-3-small";

// `base_url` is for tests; the key is read from the environment at each call.
EmbeddingFunc NewEmbeddingFuncDefault(std::string base_url = std::string(kDefaultEmbeddingBaseURL));

}  // namespace tolvar::norvek
