// The user's settings record, stored as user-settings.yaml.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::config {

struct ArchiverSettings {
  bool enabled = false;
  int64_t max_file_count = 0;
  bool format_json = false;
  bool log_raw_response = false;
  bool operator==(const ArchiverSettings&) const = default;
};

struct RateLimitingSettings {
  bool enabled = false;
  bool enable_retries = false;
  int64_t max_wait_time = 0;
  bool operator==(const RateLimitingSettings&) const = default;
};

struct ProviderSettings {
  bool enabled = false;
  std::string base_url;
  bool operator==(const ProviderSettings&) const = default;
};

struct SearchSettings {
  std::string embedding_model;
  bool operator==(const SearchSettings&) const = default;
};

struct PromptsSettings {
  std::string all_conversations;
  std::string tool_use;
  std::string all_agents;
  std::map<std::string, std::string> model_specific;  // left out of the file when empty
  bool operator==(const PromptsSettings&) const = default;
};

// A default-constructed record holds the empty value of every field, which is
// what a key missing from an existing file reads as.
struct UserSettings {
  bool setup_completed = false;
  ArchiverSettings conversation_archiver;
  ArchiverSettings agent_archiver;
  RateLimitingSettings rate_limiting;
  ProviderSettings ollama;
  ProviderSettings openai;
  ProviderSettings claude;
  SearchSettings search;
  PromptsSettings prompts;
  bool operator==(const UserSettings&) const = default;
};

inline constexpr std::string_view kDefaultOllamaBaseURL = "http://localhost:11434";
inline constexpr std::string_view kDefaultOpenAIBaseURL = "https://api.openai.com";
inline constexpr std::string_view kDefaultClaudeBaseURL = "https://api.anthropic.com";

// A fresh copy of the defaults, used only when there is no file.
UserSettings DefaultUserSettings();

// The file's form. `source` names the file in errors.
Result<UserSettings> DecodeUserSettingsYAML(std::string_view text, std::string_view source);
std::string EncodeUserSettingsYAML(const UserSettings& settings);

// The page's form: the keys are the record's field names (SetupCompleted, ...).
Json UserSettingsToJson(const UserSettings& settings);
Result<UserSettings> UserSettingsFromJson(const Json& json);

}  // namespace tolvar::config
