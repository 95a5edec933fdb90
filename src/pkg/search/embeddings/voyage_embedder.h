// The Voyage AI embeddings service, and the check of a Voyage key.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/search/embeddings/embedder.h"

namespace tolvar::search::embeddings {

inline constexpr std::string_view kVoyageBaseURL = "https://api.voyageai.com";
inline constexpr std::chrono::seconds kVoyageTimeout{30};
inline constexpr std::chrono::seconds kKeyTestTimeout{10};

class VoyageEmbedder final : public ServiceEmbedder {
 public:
  // Tests point `base_url` at a local server; the program keeps the fixed address.
  VoyageEmbedder(std::string api_key, Model model, std::string base_url = std::string(kVoyageBaseURL));

  Result<Vector> Embed(const Context& ctx, std::string_view text, EmbeddingType type) const override;
  // Vectors are placed by the index the service gives them; a position
  // that no answer names stays empty.
  Result<std::vector<Vector>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                         EmbeddingType type) const override;
};

std::shared_ptr<VoyageEmbedder> NewVoyageEmbedder(std::string api_key, Model model,
                                                  std::string base_url = std::string(kVoyageBaseURL));

struct KeyTestOptions {
  std::string base_url = std::string(kVoyageBaseURL);
  std::chrono::milliseconds timeout = kKeyTestTimeout;
};

// One small embeddings request with the key, not tied to any caller's
// cancellation; Ok when the service answers 200.
Status TestVoyageAPIKey(std::string_view key, const KeyTestOptions& options = {});

}  // namespace tolvar::search::embeddings
