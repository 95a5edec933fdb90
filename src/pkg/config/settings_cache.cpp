/*
 * Holds one settings record and a list of notices for the whole process behind Cache().
 * InitRuntimeConfig fills the record from LoadSettings; until that or a first change, readers
 * answer with the defaults or an empty value. The named setters hand a small lambda to
 * UpdateSettings, the one place here that saves. Getters copy what they return while holding the
 * lock, so no caller keeps a reference into the cache.
 */
#include "pkg/config/settings_cache.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "pkg/config/config_provider.h"
#include "pkg/config/json_string.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/damaged.h"
#include "pkg/utils/fs.h"

namespace tolvar::config {
namespace {

struct SettingsCache {
  std::shared_mutex mu;
  std::optional<UserSettings> settings;
  std::vector<std::string> notices;
};

SettingsCache& Cache() {
  // Built on first use, which the language makes safe across threads, and never deleted, so code
  // that still runs during process exit can use it.
  static auto* c = new SettingsCache();
  return *c;
}

}  // namespace

Status InitRuntimeConfig() {
  auto& c = Cache();
  std::unique_lock lock(c.mu);
  auto loaded = LoadSettings();
  if (!loaded) {
    // A file that is there and readable but not settings must not keep the
    // program from starting: it is kept beside and the defaults are used.
    // So is one that is no regular file of a sane size (a FIFO, a device).
    auto path = GetConfigProvider().GetUserConfigFilePath();
    if (!path) return Fail(loaded.error());
    // The second read tells bad content from a failed read. If the file holds text that does not
    // decode, this read succeeds and the file is kept aside; a read error of another kind returns
    // the first error and leaves the file alone.
    if (auto raw = ReadFile(*path, kOwnFileLimit); !raw && !raw.error().Is(ErrorKind::kInvalidArgument)) {
      return Fail(loaded.error());
    }
    auto kept = KeepDamaged(*path);
    if (!kept) return Fail(loaded.error());
    TLOG("User settings {} could not be read ({}); kept as {}, starting with the defaults", path->string(),
         loaded.error(), kept->string());
    // Nothing is saved here: the defaults reach the file with the next UpdateSettings.
    c.settings = DefaultUserSettings();
    c.notices.push_back(fmt::format(
        "Your settings file {} could not be read ({}). It was kept as {} and the default settings are in use.",
        path->string(), loaded.error().message(), kept->string()));
    return Ok();
  }
  c.settings = std::move(*loaded);
  return Ok();
}

std::vector<std::string> SettingsNotices() {
  auto& c = Cache();
  std::shared_lock lock(c.mu);
  return c.notices;
}

void AddStartupNotice(std::string notice) {
  auto& c = Cache();
  std::unique_lock lock(c.mu);
  c.notices.push_back(std::move(notice));
}

GlobalConfig GetGlobalConfig() {
  auto& c = Cache();
  std::shared_lock lock(c.mu);
  // Copies the whole record, so the fields below come from one moment even if a change is waiting.
  // The cache age is converted from 5 minutes to 300 seconds.
  const UserSettings s = c.settings ? *c.settings : DefaultUserSettings();
  return GlobalConfig{
      .ollama_enabled = s.ollama.enabled,
      .ollama_base_url = s.ollama.base_url,
      .ollama_models_cache_age = kOllamaModelsCacheAge,
      .openai_enabled = s.openai.enabled,
      .openai_base_url = s.openai.base_url,
      .claude_enabled = s.claude.enabled,
      .claude_base_url = s.claude.base_url,
  };
}

Status UpdateSettings(const std::function<void(UserSettings&)>& change) {
  auto& c = Cache();
  std::unique_lock lock(c.mu);
  if (!c.settings) c.settings = DefaultUserSettings();
  change(*c.settings);
  return SaveSettings(*c.settings);
}

Status UpdateOllamaSettings(bool enabled, std::string base_url) {
  return UpdateSettings([&](UserSettings& s) { s.ollama = {enabled, std::move(base_url)}; });
}
Status UpdateOpenAISettings(bool enabled, std::string base_url) {
  return UpdateSettings([&](UserSettings& s) { s.openai = {enabled, std::move(base_url)}; });
}
Status UpdateClaudeSettings(bool enabled, std::string base_url) {
  return UpdateSettings([&](UserSettings& s) { s.claude = {enabled, std::move(base_url)}; });
}

std::string GetSearchEmbeddingModel() {
  auto& c = Cache();
  std::shared_lock lock(c.mu);
  // With no record cached this gives the same answer as the defaults, which name no model.
  return c.settings ? c.settings->search.embedding_model : "";
}

Status UpdateSearchEmbeddingModel(std::string model_id) {
  return UpdateSettings(
      [&](UserSettings& s) { s.search.embedding_model = std::move(model_id); });
}

bool IsFirstRun() {
  auto& c = Cache();
  std::shared_lock lock(c.mu);
  TLOG("IsFirstRun 1");
  if (!c.settings) return true;
  TLOG("IsFirstRun 2 {}", ToJSONString(UserSettingsToJson(*c.settings)));
  return !c.settings->setup_completed;
}

Status CompleteSetup() {
  // IsFirstRun turns false from here on in this process, even if the save fails, because the cache
  // keeps the change.
  return UpdateSettings([](UserSettings& s) { s.setup_completed = true; });
}

std::optional<UserSettings> CachedSettings() {
  auto& c = Cache();
  std::shared_lock lock(c.mu);
  return c.settings;
}

namespace testing {
void ResetSettingsCache() {
  auto& c = Cache();
  std::unique_lock lock(c.mu);
  c.settings.reset();
  c.notices.clear();
}
}  // namespace testing

}  // namespace tolvar::config
