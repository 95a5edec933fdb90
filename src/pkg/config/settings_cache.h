// The process-wide copy of the user's settings. Every change goes through it
// under its exclusive lock and writes the whole record to the file.
//
// Thread safety: every function may be called from any thread at once. One
// read/write lock guards the cached record and the notices: readers take it
// shared and get copies; loading and every change hold it exclusively over
// the file's read or write, so changes reach the file in the order they
// were made. `change` runs under that lock and must not call back in.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/user_settings.h"
#include "pkg/utils/error.h"

namespace tolvar::config {

// The provider clients' view, built anew on every call.
struct GlobalConfig {
  bool ollama_enabled = false;
  std::string ollama_base_url;
  std::chrono::seconds ollama_models_cache_age{0};
  bool openai_enabled = false;
  std::string openai_base_url;
  bool claude_enabled = false;
  std::string claude_base_url;
};

inline constexpr std::chrono::minutes kOllamaModelsCacheAge{5};

// Loads the file into the cache; on failure the cache stays as it was.
Status InitRuntimeConfig();
GlobalConfig GetGlobalConfig();

Status UpdateOllamaSettings(bool enabled, std::string base_url);
Status UpdateOpenAISettings(bool enabled, std::string base_url);
Status UpdateClaudeSettings(bool enabled, std::string base_url);

std::string GetSearchEmbeddingModel();
Status UpdateSearchEmbeddingModel(std::string model_id);

bool IsFirstRun();
Status CompleteSetup();

// The write rule for every other change: under the exclusive lock, take the
// cached record (the defaults when none is cached), apply `change`, save the
// whole record. The cache keeps the change even when the write fails.
Status UpdateSettings(const std::function<void(UserSettings&)>& change);

// What loading the settings had to do that the user should hear of (a
// damaged file kept beside, the defaults in use); empty when nothing.
std::vector<std::string> SettingsNotices();
// Adds to those what another part had to mend that the user should hear of
// (a damaged list of its own, set aside and redone).
void AddStartupNotice(std::string notice);

// The cached record, if any (a copy).
std::optional<UserSettings> CachedSettings();

namespace testing {
void ResetSettingsCache();
}  // namespace testing

}  // namespace tolvar::config
