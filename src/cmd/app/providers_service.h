// The bound providers service: the provider settings screens, the stored
// API keys and their checks, and the models the user can pick.
//
// Thread safety: every method may run on any thread at once. The service
// holds only what it was made with; the settings and keys it changes guard
// themselves (the settings cache, the keyring).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/app/search_service.h"
#include "pkg/aimaker/aimaker.h"
#include "pkg/aimaker/model_info.h"
#include "pkg/rate_limiter/rate_limiter.h"
#include "platform/bridge/registry.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::cmd {

// The provider records of the settings screens; `models` is filled by the
// getters and ignored when saving.
struct ProviderSettingsRecord {
  bool enabled = false;
  std::string base_url;
  std::vector<aimaker::ModelInfo> models;
};
using OllamaSettings = ProviderSettingsRecord;
using OpenAISettings = ProviderSettingsRecord;
using ClaudeSettings = ProviderSettingsRecord;
void to_json(Json& j, const ProviderSettingsRecord& s);
void from_json(const Json& j, ProviderSettingsRecord& s);

// The addresses the key checks ask; tests replace them, the program uses
// the fixed ones.
struct ProviderEndpoints {
  std::string openai_base_url;  // empty: the fixed address
  std::string claude_base_url;
  std::string voyage_base_url;
  std::chrono::milliseconds voyage_timeout{std::chrono::seconds(10)};
};

using RateLimiterTable = std::map<std::string, rate_limiter::ModelLimits>;

class ProvidersService {
 public:
  // `search` is told when a Voyage key is saved; it may be null.
  ProvidersService(ProviderEndpoints endpoints, std::shared_ptr<aimaker::AIMaker> clients,
                   std::shared_ptr<SearchService> search);

  OllamaSettings GetOllamaSettings();
  OpenAISettings GetOpenAISettings();
  ClaudeSettings GetClaudeSettings();
  Status SaveOllamaSettings(OllamaSettings settings);
  Status SaveOpenAISettings(OpenAISettings settings);
  Status SaveClaudeSettings(ClaudeSettings settings);
  Result<bool> TestOllamaConnection();
  Result<std::vector<aimaker::ModelInfo>> RefreshOllamaModels();
  Status SaveAnthropicAPIKey(std::string key);
  Status SaveOpenAIAPIKey(std::string key);
  Status SaveVoyageAPIKey(std::string key);
  std::string GetAnthropicAPIKey();
  std::string GetOpenAIAPIKey();
  std::string GetVoyageAPIKey();
  Status ValidateAPIKey(std::string provider, std::string key);
  Result<std::vector<aimaker::ModelInfo>> GetModels();
  Result<RateLimiterTable> getModelLimitsForRateLimiter();

  // Binds the operations under "App".
  void Register(bridge::Registry& registry);

 private:
  const ProviderEndpoints endpoints_;
  const std::shared_ptr<aimaker::AIMaker> clients_;
  const std::shared_ptr<SearchService> search_;
};

// The form rules of the keys, checked before any request is sent.
Status CheckAPIKeyFormat(std::string_view provider, std::string_view key);

}  // namespace tolvar::cmd
