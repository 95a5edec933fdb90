// Turns texts into vectors. One embedder serves concurrent calls; each call
// is exactly one request to its service (none for the hashing embedder),
// bound to the caller's context, never retried.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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
};

}  // namespace tolvar::search::embeddings
