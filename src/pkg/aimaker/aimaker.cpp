#include "pkg/aimaker/aimaker.h"

#include "pkg/claude_api/catalogue.h"
#include "pkg/claude_api/client.h"
#include "pkg/config/config_provider.h"
#include "pkg/config/settings_cache.h"
#include "pkg/logger/logger.h"
#include "pkg/ollama_api/client.h"
#include "pkg/ollama_api/model_cache.h"
#include "pkg/openai_api/catalogue.h"
#include "pkg/openai_api/client.h"
#include "pkg/secrets/secrets.h"

namespace tolvar::aimaker {
namespace {

constexpr std::string_view kOllamaPrefix = "ollama/";
constexpr std::string_view kOpenAIPrefix = "openai/";

// A key counts only when the store answers with a non-empty text; a failing
// store counts as no key. The key itself never reaches a log or an error.
std::optional<std::string> StoredKey(std::string_view account) {
  auto key = secrets::GetSecret(account);
  if (!key || key->empty()) return std::nullopt;
  return std::move(*key);
}

Timestamp ParseTime(const std::string& text) {
  auto t = ParseRFC3339(text);
  return t ? *t : Timestamp{};
}

ModelInfo FromOllamaEntry(const ollama_api::OllamaModelInfo& m) {
  return ModelInfo{.type = m.type,
                   .id = m.id,
                   .display_name = m.display_name,
                   .provider = m.provider,
                   .created_at = m.created_at,
                   .max_output_tokens = 4096,
                   .max_context_size = 8192};
}

Result<std::filesystem::path> DataFolder() { return config::GetUserDataFilePath(""); }

struct Registry {
  std::mutex mu;
  std::shared_ptr<AIMaker> maker;
  std::shared_ptr<ProductionAIMaker> production;
  std::vector<std::shared_ptr<AIMaker>> retired;  // replaced ones stay alive
};

Registry& Reg() {
  static Registry* reg = [] {
    auto* r = new Registry();
    r->production = std::make_shared<ProductionAIMaker>();
    r->maker = r->production;
    return r;
  }();
  return *reg;
}

ProductionAIMaker& Production() {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  return *r.production;
}

}  // namespace

Json ToJson(const ModelInfo& m) {
  return Json{{"type", m.type},
              {"id", m.id},
              {"display_name", m.display_name},
              {"provider", m.provider},
              {"created_at", FormatRFC3339Nano(m.created_at)},
              {"max_output_tokens", m.max_output_tokens},
              {"max_context_size", m.max_context_size},
              {"pricing_input_tokens", m.pricing_input},
              {"pricing_output_tokens", m.pricing_output},
              {"input_tpm", m.input_tpm},
              {"output_tpm", m.output_tpm}};
}

ProductionAIMaker::ProductionAIMaker(MakerOptions options) : options_(std::move(options)) {}

std::chrono::steady_clock::time_point ProductionAIMaker::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

std::string_view ProviderOfModel(std::string_view model_id) {
  if (model_id.empty()) model_id = kDefaultModel;
  if (model_id.starts_with(kOllamaPrefix)) return "Ollama";
  if (openai_api::IsOpenAIModel(model_id)) return "OpenAI";
  return "Claude";
}

Result<ClientPtr> ProductionAIMaker::CreateAIClient(std::string_view model_id, LoggerPtr logger) {
  if (model_id.empty()) model_id = kDefaultModel;
  const config::GlobalConfig cfg = config::GetGlobalConfig();

  if (model_id.starts_with(kOllamaPrefix)) {
    if (!cfg.ollama_enabled) return Fail("Ollama is not enabled");
    return ClientPtr(std::make_unique<ollama_api::Client>(
        ollama_api::ClientOptions{.base_url = cfg.ollama_base_url,
                                  .model = std::string(model_id.substr(kOllamaPrefix.size()))},
        std::move(logger)));
  }

  if (openai_api::IsOpenAIModel(model_id)) {
    if (!cfg.openai_enabled) return Fail("OpenAI is not enabled");
    auto key = StoredKey(secrets::kOpenAIAccount);
    if (!key) return Fail("OpenAI API key not found");
    std::string_view model = model_id;
    if (model.starts_with(kOpenAIPrefix)) model.remove_prefix(kOpenAIPrefix.size());
    openai_api::ClientOptions opts;
    if (!options_.openai_base_url.empty()) opts.base_url = options_.openai_base_url;
    auto client = std::make_unique<openai_api::Client>(std::move(*key), std::string(model), std::move(opts));
    client->WithLogger(std::move(logger));
    return ClientPtr(std::move(client));
  }

  if (!cfg.claude_enabled) return Fail("Claude is not enabled");
  auto info = claude_api::GetModelInfo(model_id);
  if (!info) return Failf("unknown model: {}", model_id);
  auto key = StoredKey(secrets::kAnthropicAccount);
  if (!key) return Fail("Anthropic API key not found");
  claude_api::ClientOptions opts;
  if (!options_.claude_base_url.empty()) opts.base_url = options_.claude_base_url;
  auto client = claude_api::NewClient(std::move(*key), std::move(opts));
  client->WithModel(info->id).WithMaxTokens(info->max_output_tokens).WithLogger(std::move(logger));
  return ClientPtr(std::move(client));
}

Result<ClientPtr> ProductionAIMaker::CreateLightAIClient(LoggerPtr logger) {
  if (!config::GetGlobalConfig().claude_enabled) return Fail("Claude is not enabled");
  if (!claude_api::GetModelInfo(kLightModel)) return Failf("light model not found: {}", kLightModel);
  if (!StoredKey(secrets::kAnthropicAccount)) return Fail("Anthropic API key not found");
  return CreateAIClient(kLightModel, std::move(logger));
}

std::vector<ModelInfo> ProductionAIMaker::GetModels() {
  const config::GlobalConfig cfg = config::GetGlobalConfig();
  std::vector<ModelInfo> models;

  if (!cfg.claude_enabled) {
    TLOG("GetModels: Claude is disabled in configuration");
  } else if (!StoredKey(secrets::kAnthropicAccount)) {
    TLOG("GetModels WARNING: Claude is enabled but API key is not set");
  } else {
    auto claude = GetClaudeModels();
    models.insert(models.end(), claude.begin(), claude.end());
    TLOG("GetModels: Added {} Claude models", claude.size());
  }

  if (!cfg.ollama_enabled) {
    TLOG("GetModels: Ollama is disabled in configuration");
  } else {
    auto ollama = GetOllamaModels();
    TLOG("GetModels: Added {} Ollama models", ollama.size());
    models.insert(models.end(), ollama.begin(), ollama.end());
  }

  if (!cfg.openai_enabled) {
    TLOG("GetModels: OpenAI is disabled in configuration");
  } else if (!StoredKey(secrets::kOpenAIAccount)) {
    TLOG("GetModels WARNING: OpenAI is enabled but API key is not set");
  } else {
    auto openai = GetOpenAIModels();
    TLOG("GetModels: Added {} OpenAI models", openai.size());
    models.insert(models.end(), openai.begin(), openai.end());
  }

  TLOG("GetModels: Returning total of {} models", models.size());
  return models;
}

void ProductionAIMaker::StoreOllama(std::vector<ModelInfo> models) {
  std::lock_guard lock(ollama_mu_);
  ollama_models_ = std::move(models);
  ollama_filled_at_ = Now();
}

std::vector<ModelInfo> ProductionAIMaker::GetOllamaModels() {
  const config::GlobalConfig cfg = config::GetGlobalConfig();
  if (!cfg.ollama_enabled) return {};
  std::vector<ModelInfo> held;
  bool stale = false;
  {
    std::lock_guard lock(ollama_mu_);
    held = ollama_models_;
    stale = held.empty() || !ollama_filled_at_ || Now() - *ollama_filled_at_ > cfg.ollama_models_cache_age;
  }
  if (stale) {
    if (auto fresh = RefreshOllamaModels()) return std::move(*fresh);
  }
  if (!held.empty()) return held;

  auto folder = DataFolder();
  if (!folder) return {};
  auto cached = ollama_api::GetCachedModels(*folder);
  if (!cached) return {};
  std::vector<ModelInfo> models;
  for (const auto& m : *cached) models.push_back(FromOllamaEntry(m));
  StoreOllama(models);
  return models;
}

Result<std::vector<ModelInfo>> ProductionAIMaker::RefreshOllamaModels() {
  auto folder = DataFolder();
  if (!folder) return Fail(folder.error());
  auto listed = ollama_api::RefreshModelCache(Context::Background(), config::GetGlobalConfig().ollama_base_url,
                                              *folder);
  if (!listed) return Fail(listed.error());
  std::vector<ModelInfo> models;
  for (const auto& m : *listed) models.push_back(FromOllamaEntry(m));
  StoreOllama(models);
  return models;
}

std::vector<ModelInfo> ProductionAIMaker::GetOpenAIModels() {
  auto catalogue = openai_api::LoadModelsFromJSON();
  if (!catalogue) {
    TLOG("Error loading OpenAI models from JSON: {}", catalogue.error());
    return {};
  }
  std::vector<ModelInfo> models;
  for (const auto& m : (*catalogue)->models) {
    models.push_back(ModelInfo{.type = m.type,
                               .id = std::string(kOpenAIPrefix) + m.id,
                               .display_name = m.display_name,
                               .provider = "openai",
                               .created_at = m.created_at,
                               .max_output_tokens = m.max_output_tokens,
                               .max_context_size = m.max_context_size,
                               .pricing_input = m.pricing_input_tokens,
                               .pricing_output = m.pricing_output_tokens,
                               .input_tpm = m.input_tpm,
                               .output_tpm = m.output_tpm});
  }
  return models;
}

AIMaker& GetAIMaker() {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  return *r.maker;
}

std::shared_ptr<AIMaker> SharedAIMaker() {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  return r.maker;
}

Result<ClientPtr> CreateAIClient(std::string_view model_id, LoggerPtr logger) {
  return GetAIMaker().CreateAIClient(model_id, std::move(logger));
}
Result<ClientPtr> CreateLightAIClient(LoggerPtr logger) { return GetAIMaker().CreateLightAIClient(std::move(logger)); }
std::vector<ModelInfo> GetModels() { return GetAIMaker().GetModels(); }
std::vector<ModelInfo> GetOllamaModels() { return Production().GetOllamaModels(); }
Result<std::vector<ModelInfo>> RefreshOllamaModels() { return Production().RefreshOllamaModels(); }
std::vector<ModelInfo> GetOpenAIModels() { return Production().GetOpenAIModels(); }

namespace testing {

void SetAIMaker(std::shared_ptr<AIMaker> maker) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  r.retired.push_back(r.maker);
  r.maker = std::move(maker);
}

void SetAIMaker(std::shared_ptr<ProductionAIMaker> maker) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  r.retired.push_back(r.maker);
  r.retired.push_back(r.production);
  r.production = maker;
  r.maker = std::move(maker);
}

}  // namespace testing

std::vector<ModelInfo> GetClaudeModels() {
  std::vector<ModelInfo> out;
  for (const auto& m : claude_api::GetAllClaudeModels()) {
    out.push_back(ModelInfo{.type = "chat",
                            .id = m.id,
                            .display_name = m.display_name,
                            .provider = "anthropic",
                            .created_at = ParseTime(m.created_at),
                            .max_output_tokens = m.max_output_tokens,
                            .max_context_size = m.max_context_size,
                            .pricing_input = m.pricing_input_tokens,
                            .pricing_output = m.pricing_output_tokens,
                            .input_tpm = m.input_tpm,
                            .output_tpm = m.output_tpm});
  }
  return out;
}

}  // namespace tolvar::aimaker
