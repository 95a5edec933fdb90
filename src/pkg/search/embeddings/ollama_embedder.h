// Embeddings from an Ollama server.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/search/embeddings/embedder.h"

namespace tolvar::search::embeddings {

inline constexpr std::chrono::seconds kOllamaTimeout{30};

class OllamaEmbedder final : public ServiceEmbedder {
 public:
  OllamaEmbedder(std::string base_url, Model model);

  // The purpose is not sent: Ollama has no such field.
  Result<Vector> Embed(const Context& ctx, std::string_view text, EmbeddingType type) const override;
  Result<std::vector<Vector>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                         EmbeddingType type) const override;

 private:
  Result<std::vector<Vector>> Post(const Context& ctx, Json input) const;
};

std::shared_ptr<OllamaEmbedder> NewOllamaEmbedder(std::string base_url, Model model);

}  // namespace tolvar::search::embeddings
