// Turns texts into vectors. One embedder serves concurrent calls; each call
// is exactly one request to its service (none for the hashing embedder),
// bound to the caller's context, never retried.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/search/embeddings/model.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::search::embeddings {

using Vector = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder() = default;

  virtual std::int64_t Dimension() const = 0;
  virtual Result<Vector> Embed(const Context& ctx, std::string_view text, EmbeddingType type) const = 0;
  virtual Result<std::vector<Vector>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                                 EmbeddingType type) const = 0;
  virtual Model ModelInfo() const = 0;
  // True where a call makes no request to any service (the hashing
  // embedder), so that a caller may embed many texts side by side.
  virtual bool MakesNoRequests() const { return false; }
};

// An embedder of one model at one service address, with the key it sends
// (empty where the service takes none).
class ServiceEmbedder : public Embedder {
 public:
  std::int64_t Dimension() const final { return model_.dimension; }
  Model ModelInfo() const final { return model_; }

 protected:
  ServiceEmbedder(std::string api_key, Model model, std::string base_url)
      : api_key_(std::move(api_key)), model_(std::move(model)), base_url_(std::move(base_url)) {}

  std::string api_key_;
  Model model_;
  std::string base_url_;
};

}  // namespace tolvar::search::embeddings
