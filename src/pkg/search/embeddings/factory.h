// Makes the embedder for a model, and lists the models a user can choose.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config_provider.h"
#include "pkg/search/embeddings/embedder.h"
#include "pkg/search/embeddings/openai_embedder.h"
#include "pkg/search/embeddings/voyage_embedder.h"

namespace tolvar::search::embeddings {

class Factory {
 public:
  virtual ~Factory() = default;

  // Keys and the Ollama address are read now; a later change reaches the
  // next embedder made.
  virtual Result<std::shared_ptr<Embedder>> CreateEmbedder(const Model& model) const = 0;
  virtual Status DownloadModel(const Context& ctx, std::string_view model_id) const = 0;
  virtual std::vector<Model> ListAvailableModels() const = 0;
};

// Service addresses; tests point them at a local server, the program keeps
// the fixed ones.
struct Endpoints {
  std::string voyage_base_url = std::string(kVoyageBaseURL);
  std::string openai_base_url = std::string(kOpenAIBaseURL);
};

class DefaultFactory final : public Factory {
 public:
  explicit DefaultFactory(const config::ConfigProvider& config, Endpoints endpoints = {});

  Result<std::shared_ptr<Embedder>> CreateEmbedder(const Model& model) const override;
  // Only a placeholder file for a listed local model is written.
  Status DownloadModel(const Context& ctx, std::string_view model_id) const override;
  std::vector<Model> ListAvailableModels() const override;
  Result<std::filesystem::path> GetModelPath(std::string_view model_id) const;

 private:
  const config::ConfigProvider& config_;
  Endpoints endpoints_;
};

std::shared_ptr<DefaultFactory> NewFactory(const config::ConfigProvider& config, Endpoints endpoints = {});

}  // namespace tolvar::search::embeddings
