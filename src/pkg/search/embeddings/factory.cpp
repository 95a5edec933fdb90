/*
 * Turns a model record into an embedder by its type and provider, looking up the key or server
 * address at that moment and handing it over with the model. The factory itself holds just a
 * config reference and the endpoint addresses, and its methods change neither. The config also
 * supplies the models folder, where a model's path is built or its placeholder written.
 */
#include "pkg/search/embeddings/factory.h"

#include <cstdlib>
#include <system_error>

#include "pkg/config/settings_cache.h"
#include "pkg/config/user_settings.h"
#include "pkg/search/embeddings/ollama_embedder.h"
#include "pkg/search/embeddings/simple_embedder.h"
#include "pkg/secrets/secrets.h"
#include "pkg/utils/fs.h"

namespace tolvar::search::embeddings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModelsFolder = "models/embeddings";
constexpr std::string_view kPlaceholder = "model placeholder";

// A failed read counts as no key.
std::string StoredKey(std::string_view account) {
  auto key = secrets::GetSecret(account);
  return key ? *key : std::string();
}

}  // namespace

// `config` is kept by reference, so it must outlive the factory.
DefaultFactory::DefaultFactory(const config::ConfigProvider& config, Endpoints endpoints)
    : config_(config), endpoints_(std::move(endpoints)) {}

std::shared_ptr<DefaultFactory> NewFactory(const config::ConfigProvider& config, Endpoints endpoints) {
  return std::make_shared<DefaultFactory>(config, std::move(endpoints));
}

Result<std::shared_ptr<Embedder>> DefaultFactory::CreateEmbedder(const Model& model) const {
  if (model.type == "api") {
    if (model.api_provider == "voyage") {
      std::string key = StoredKey(secrets::kVoyageAccount);
      // A secret store that could not be read also ends here, since StoredKey turns that failure
      // into an empty string.
      if (key.empty()) return Fail("voyage API key not configured");
      return NewVoyageEmbedder(std::move(key), model, endpoints_.voyage_base_url);
    }
    if (model.api_provider == "openai") {
      const char* key = std::getenv("OPENAI_API_KEY");
      // Unset and set-but-empty are refused alike, before an embedder without a key can exist.
      if (key == nullptr || *key == '\0') return Fail("OPENAI_API_KEY environment variable not set");
      return NewOpenAIEmbedder(key, model, endpoints_.openai_base_url);
    }
    if (model.api_provider == "anthropic") {
      std::string key = StoredKey(secrets::kAnthropicAccount);
      if (key.empty()) return Fail("Anthropic API key not configured");
      return NewAnthropicEmbedder(std::move(key), model, endpoints_.voyage_base_url);
    }
    return Failf("unsupported API provider: {}", model.api_provider);
  }
  if (model.type == "local") {
    if (model.api_provider == "ollama") {
      std::string base_url = config::GetGlobalConfig().ollama_base_url;
      if (base_url.empty()) base_url = std::string(config::kDefaultOllamaBaseURL);
      return NewOllamaEmbedder(std::move(base_url), model);
    }
    // A local model with any provider but "ollama" lands here, an empty or unknown one included,
    // whereas an unknown API provider is an error.
    return NewSimpleEmbedder(model);
  }
  return Failf("unsupported model type: {}", model.type);
}

std::vector<Model> DefaultFactory::ListAvailableModels() const { return BuiltinModels(); }

Result<fs::path> DefaultFactory::GetModelPath(std::string_view model_id) const {
  // The id comes from the caller and becomes part of a path, so it is checked before the join.
  if (auto st = CheckPathComponent("model id", model_id); !st) return Fail(st.error());
  auto folder = config_.GetUserDataFilePath(kModelsFolder);
  if (!folder) return Fail(Wrap(folder.error(), "failed to get models path"));
  return *folder / std::string(model_id);
}

Status DefaultFactory::DownloadModel(const Context& /*ctx*/, std::string_view model_id) const {
  auto model = GetModelByID(model_id);
  if (!model) return Failf("model not found: {}", model_id);
  if (model->type != "local") return Fail("only local models can be downloaded");

  auto folder = config_.GetUserDataFilePath(kModelsFolder);
  if (!folder) return Fail(Wrap(folder.error(), "failed to get models path"));
  if (auto st = CreateDirectories(*folder, 0755); !st) return Fail(Wrap(st.error(), "failed to create models directory"));

  // This id comes from the built-in list, so it is joined without the check GetModelPath makes.
  fs::path file = *folder / model->id;
  std::error_code ec;
  // A file already there is left as it is, so a repeated call succeeds without writing.
  if (fs::exists(file, ec)) return Ok();
  return WriteFileAtomic(file, kPlaceholder, 0644);
}

}  // namespace tolvar::search::embeddings
