#include "cmd/app/providers_service.h"

#include <thread>

#include "pkg/claude_api/catalogue.h"
#include "pkg/claude_api/client.h"
#include "pkg/config/settings_cache.h"
#include "pkg/logger/logger.h"
#include "pkg/ollama_api/client.h"
#include "pkg/openai_api/client.h"
#include "pkg/search/embeddings/voyage_embedder.h"
#include "pkg/secrets/secrets.h"
#include "platform/http/client.h"

namespace tolvar::cmd {

namespace {

constexpr std::string_view kServiceUnreachable = "could not reach the service";

template <typename T>
void Require(const Json& j, const char* key, T& out) {
  if (!j.is_object()) throw std::invalid_argument("expected an object");
  auto it = j.find(key);
  if (it == j.end()) throw std::invalid_argument(fmt::format("missing field {}", key));
  it->get_to(out);
}

Json ModelsJson(const std::vector<aimaker::ModelInfo>& models) {
  Json list = Json::array();
  for (const auto& m : models) list.push_back(aimaker::ToJson(m));
  return list;
}

std::string StoredKey(std::string_view account) {
  auto key = secrets::GetSecret(account);
  return key ? *key : std::string();
}

void ReloadSettings() {
  if (auto st = config::InitRuntimeConfig(); !st) TLOG("Warning: failed to initialize runtime config: {}", st.error());
}

}  // namespace

void to_json(Json& j, const ProviderSettingsRecord& s) {
  j = Json{{"enabled", s.enabled}, {"base_url", s.base_url}, {"models", ModelsJson(s.models)}};
}
void from_json(const Json& j, ProviderSettingsRecord& s) {
  Require(j, "enabled", s.enabled);
  Require(j, "base_url", s.base_url);
}

ProvidersService::ProvidersService(ProviderEndpoints endpoints, std::shared_ptr<aimaker::AIMaker> clients,
                                   std::shared_ptr<SearchService> search)
    : endpoints_(std::move(endpoints)), clients_(std::move(clients)), search_(std::move(search)) {}

// ---- providers -------------------------------------------------------------

OllamaSettings ProvidersService::GetOllamaSettings() {
  ReloadSettings();
  auto cfg = config::GetGlobalConfig();
  OllamaSettings s{cfg.ollama_enabled, cfg.ollama_base_url, {}};
  if (cfg.ollama_enabled) s.models = aimaker::GetOllamaModels();
  return s;
}

OpenAISettings ProvidersService::GetOpenAISettings() {
  ReloadSettings();
  auto cfg = config::GetGlobalConfig();
  return OpenAISettings{cfg.openai_enabled, cfg.openai_base_url, aimaker::GetOpenAIModels()};
}

ClaudeSettings ProvidersService::GetClaudeSettings() {
  ReloadSettings();
  auto cfg = config::GetGlobalConfig();
  ClaudeSettings s{cfg.claude_enabled, cfg.claude_base_url, {}};
  s.models = aimaker::GetClaudeModels();
  return s;
}

Status ProvidersService::SaveOllamaSettings(OllamaSettings settings) {
  if (auto st = config::UpdateOllamaSettings(settings.enabled, settings.base_url); !st) {
    return Fail(Wrap(st.error(), "failed to save Ollama settings"));
  }
  if (settings.enabled) {
    std::thread([] {
      if (auto r = aimaker::RefreshOllamaModels(); !r) TLOG("Warning: failed to refresh Ollama models: {}", r.error());
    }).detach();
  }
  return Ok();
}

Status ProvidersService::SaveOpenAISettings(OpenAISettings settings) {
  if (auto st = config::UpdateOpenAISettings(settings.enabled, settings.base_url); !st) {
    return Fail(Wrap(st.error(), "failed to save OpenAI settings"));
  }
  return Ok();
}

Status ProvidersService::SaveClaudeSettings(ClaudeSettings settings) {
  if (auto st = config::UpdateClaudeSettings(settings.enabled, settings.base_url); !st) {
    return Fail(Wrap(st.error(), "failed to save Claude settings"));
  }
  return Ok();
}

Result<bool> ProvidersService::TestOllamaConnection() {
  ollama_api::ClientOptions opts;
  opts.base_url = config::GetGlobalConfig().ollama_base_url;  // empty: the local server
  opts.timeout = std::chrono::seconds(300);
  ollama_api::Client client(opts);
  auto models = client.ListModels(Context::Background());
  if (!models) return std::unexpected(models.error());
  return true;
}

Result<std::vector<aimaker::ModelInfo>> ProvidersService::RefreshOllamaModels() {
  return aimaker::RefreshOllamaModels();
}

// ---- keys --------------------------------------------------------------------

Status ProvidersService::SaveAnthropicAPIKey(std::string key) {
  return secrets::SaveSecret(secrets::kAnthropicAccount, key);
}
Status ProvidersService::SaveOpenAIAPIKey(std::string key) { return secrets::SaveSecret(secrets::kOpenAIAccount, key); }

Status ProvidersService::SaveVoyageAPIKey(std::string key) {
  if (auto st = secrets::SaveSecret(secrets::kVoyageAccount, key); !st) return st;
  Status st = search_ ? search_->initializeSearchContainer()
                      : Fail("failed to create search container: semantic search not available");
  if (!st) TLOG("Warning: failed to initialize search container after setting API key: {}", st.error());
  return Ok();
}

std::string ProvidersService::GetAnthropicAPIKey() { return StoredKey(secrets::kAnthropicAccount); }
std::string ProvidersService::GetOpenAIAPIKey() { return StoredKey(secrets::kOpenAIAccount); }
std::string ProvidersService::GetVoyageAPIKey() { return StoredKey(secrets::kVoyageAccount); }

Status CheckAPIKeyFormat(std::string_view provider, std::string_view key) {
  if (provider == "openai") {
    if (key.size() < 40 || !key.starts_with("sk-")) return Fail("invalid OpenAI API key format");
  } else if (provider == "voyage") {
    if (key.size() < 20 || !(key.starts_with("pat-") || key.starts_with("pa-"))) {
      return Fail("invalid Voyage API key format");
    }
  } else if (provider == "anthropic") {
    if (key.size() < 30 || !key.starts_with("sk-ant-")) return Fail("invalid Anthropic API key format");
  } else {
    return Failf("unknown provider: {}", provider);
  }
  return Ok();
}

Status ProvidersService::ValidateAPIKey(std::string provider, std::string key) {
  if (auto st = CheckAPIKeyFormat(provider, key); !st) return st;
  Status live = Ok();
  if (provider == "openai") {
    openai_api::ClientOptions opts;
    if (!endpoints_.openai_base_url.empty()) opts.base_url = endpoints_.openai_base_url;
    opts.timeout = std::chrono::seconds(300);
    openai_api::Client client(key, "gpt-4o-mini", opts);
    if (auto r = client.FetchModelsFromAPI(); !r) live = std::unexpected(r.error());
  } else if (provider == "voyage") {
    search::embeddings::KeyTestOptions test{.timeout = endpoints_.voyage_timeout};
    if (!endpoints_.voyage_base_url.empty()) test.base_url = endpoints_.voyage_base_url;
    live = search::embeddings::TestVoyageAPIKey(key, test);
  } else {
    claude_api::ClientOptions opts;
    if (!endpoints_.claude_base_url.empty()) opts.base_url = endpoints_.claude_base_url;
    auto client = claude_api::NewClient(key, opts);
    client->WithModel(std::string(claude_api::kDefaultModel)).WithMaxTokens(claude_api::kDefaultMaxTokens);
    if (auto r = client->FetchModelsFromAPI(Context::Background()); !r) live = std::unexpected(r.error());
  }
  if (!live) {
    // No answer at all is a fault of the way there, not of the key.
    const auto* phase = live.error().Payload<http::Phase>();
    if (phase != nullptr && *phase == http::Phase::kBeforeHeaders && !live.error().Is(ErrorKind::kCancelled)) {
      return Fail(Wrap(Wrap(live.error(), kServiceUnreachable), "API key validation failed"));
    }
    return Fail(Wrap(live.error(), "API key validation failed"));
  }
  return Ok();
}

// ---- models ------------------------------------------------------------------

Result<std::vector<aimaker::ModelInfo>> ProvidersService::GetModels() {
  auto models = clients_->GetModels();
  if (models.empty()) return Fail("no models available");
  return models;
}

Result<RateLimiterTable> ProvidersService::getModelLimitsForRateLimiter() {
  auto models = GetModels();
  if (!models) {
    TLOG("Error loading model info for rate limiter: {}. Using default limits.", models.error());
    return std::unexpected(models.error());
  }
  RateLimiterTable table;
  for (const auto& m : *models) {
    if (m.input_tpm > 0 && m.output_tpm > 0) {
      table[m.id] = rate_limiter::ModelLimits{static_cast<int>(m.input_tpm), static_cast<int>(m.output_tpm)};
      TLOG("Rate limiter: configured limits for model {} ({}): Input TPM={}, Output TPM={}", m.id, m.provider,
           m.input_tpm, m.output_tpm);
    }
  }
  return table;
}

void ProvidersService::Register(bridge::Registry& r) {
  const char* s = "App";
  r.Bind(s, "GetOllamaSettings", &ProvidersService::GetOllamaSettings, this);
  r.Bind(s, "GetOpenAISettings", &ProvidersService::GetOpenAISettings, this);
  r.Bind(s, "GetClaudeSettings", &ProvidersService::GetClaudeSettings, this);
  r.Bind(s, "SaveOllamaSettings", &ProvidersService::SaveOllamaSettings, this);
  r.Bind(s, "SaveOpenAISettings", &ProvidersService::SaveOpenAISettings, this);
  r.Bind(s, "SaveClaudeSettings", &ProvidersService::SaveClaudeSettings, this);
  r.Bind(s, "TestOllamaConnection", &ProvidersService::TestOllamaConnection, this);
  r.BindFunction(s, "RefreshOllamaModels", [this]() -> Result<Json> {
    auto m = RefreshOllamaModels();
    if (!m) return std::unexpected(m.error());
    return ModelsJson(*m);
  });
  r.Bind(s, "SaveAnthropicAPIKey", &ProvidersService::SaveAnthropicAPIKey, this);
  r.Bind(s, "SaveOpenAIAPIKey", &ProvidersService::SaveOpenAIAPIKey, this);
  r.Bind(s, "SaveVoyageAPIKey", &ProvidersService::SaveVoyageAPIKey, this);
  r.Bind(s, "GetAnthropicAPIKey", &ProvidersService::GetAnthropicAPIKey, this);
  r.Bind(s, "GetOpenAIAPIKey", &ProvidersService::GetOpenAIAPIKey, this);
  r.Bind(s, "GetVoyageAPIKey", &ProvidersService::GetVoyageAPIKey, this);
  r.Bind(s, "ValidateAPIKey", &ProvidersService::ValidateAPIKey, this);
  r.BindFunction(s, "GetModels", [this]() -> Result<Json> {
    auto m = GetModels();
    if (!m) return std::unexpected(m.error());
    return ModelsJson(*m);
  });
}

}  // namespace tolvar::cmd
