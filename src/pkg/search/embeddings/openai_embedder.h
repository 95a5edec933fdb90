// Embedders for model records outside the built-in list: the OpenAI
// embeddings API, and the Voyage service called with the Anthropic key.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/search/embeddings/embedder.h"
#include "pkg/search/embeddings/voyage_embedder.h"

namespace tolvar::search::embeddings {

inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com";
// These services get no overall time-out; a reply that stops arriving for
// this long ends the call.
inline constexpr std::chrono::seconds kIdleTimeout{60};

class OpenAIEmbedder final : public ServiceEmbedder {
 public:
  // Tests point `base_url` at a local server; the program keeps the fixed address.
  OpenAIEmbedder(std::string api_key, Model model, std::string base_url = std::string(kOpenAIBaseURL));

  Result<Vector> Embed(const Context& ctx, std::string_view text, EmbeddingType type) const override;
  // The purpose is not sent; vectors come back in the service's order.
  Result<std::vector<Vector>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                         EmbeddingType type) const override;
};

class AnthropicEmbedder final : public ServiceEmbedder {
 public:
  AnthropicEmbedder(std::string api_key, Model model, std::string base_url = std::string(kVoyageBaseURL));

  Result<Vector> Embed(const Context& ctx, std::string_view text, EmbeddingType type) const override;
  Result<std::vector<Vector>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                         EmbeddingType type) const override;
};

std::shared_ptr<OpenAIEmbedder> NewOpenAIEmbedder(std::string api_key, Model model,
                                                  std::string base_url = std::string(kOpenAIBaseURL));
std::shared_ptr<AnthropicEmbedder> NewAnthropicEmbedder(std::string api_key, Model model,
                                                        std::string base_url = std::string(kVoyageBaseURL));

}  // namespace tolvar::search::embeddings
