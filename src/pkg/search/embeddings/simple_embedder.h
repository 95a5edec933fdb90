// An offline embedder: hashes of words and word pairs plus counts of the
// first characters, normalised. Same text (in any letter case), same vector.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/search/embeddings/embedder.h"

namespace tolvar::search::embeddings {

class SimpleEmbedder final : public Embedder {
 public:
  explicit SimpleEmbedder(Model model);

  std::int64_t Dimension() const override { return model_.dimension; }
  // Never fails and ignores the purpose; a model of dimension 0 or less
  // gives empty vectors.
  Result<Vector> Embed(const Context& ctx, std::string_view text, EmbeddingType type) const override;
  Result<std::vector<Vector>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                         EmbeddingType type) const override;
  Model ModelInfo() const override { return model_; }
  bool MakesNoRequests() const override { return true; }

 private:
  Model model_;
};

std::shared_ptr<SimpleEmbedder> NewSimpleEmbedder(Model model);

// The pieces of `s` between white space and punctuation, empty ones left out.
std::vector<std::string> Tokenize(std::string_view s);

}  // namespace tolvar::search::embeddings
