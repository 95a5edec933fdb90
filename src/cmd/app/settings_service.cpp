/*
 * Carries settings between the page and the stored settings record, and answers queries about the
 * turn logs. The prompt and troubleshooting pairs each copy a few fields out of the record or back
 * into it, with the JSON converters here giving them their form on the page. The whole record goes
 * through the config package's own converters instead. Writes go through config::UpdateSettings,
 * which hands a callback the record to change, while log queries pass straight to convo_archiver.
 */
#include "cmd/app/settings_service.h"

#include "pkg/config/config_provider.h"
#include "pkg/config/settings_cache.h"
#include "pkg/convo_archiver/convo_archiver.h"
#include "pkg/logger/logger.h"

namespace tolvar::cmd {

namespace {

// Makes a field compulsory when a page's JSON is read: an absent key throws and names the key, so
// it can't slip through as a default value. Fields are filled in call order, so after a throw the
// target may be half filled and must be dropped.
template <typename T>
void Require(const Json& j, const char* key, T& out) {
  // Null, an array or a plain value gets its own message here, not one about a missing field.
  if (!j.is_object()) throw std::invalid_argument("expected an object");
  auto it = j.find(key);
  if (it == j.end()) throw std::invalid_argument(fmt::format("missing field {}", key));
  it->get_to(out);
}

// One line for the log. Doubled braces are fmt's escape for a literal brace, so prompts "a", "b"
// and an empty third give {AllConversations:a ToolUse:b AllAgents:}.
std::string PromptsText(const PromptSettings& p) {
  return fmt::format("{{AllConversations:{} ToolUse:{} AllAgents:{}}}", p.all_conversations, p.tool_use,
                     p.all_agents);
}

}  // namespace

void to_json(Json& j, const PromptSettings& s) {
  j = Json{{"all_conversations", s.all_conversations}, {"tool_use", s.tool_use}, {"all_agents", s.all_agents}};
}
// The keys must match those to_json writes. An empty string is accepted; only an absent key is
// refused.
void from_json(const Json& j, PromptSettings& s) {
  Require(j, "all_conversations", s.all_conversations);
  Require(j, "tool_use", s.tool_use);
  Require(j, "all_agents", s.all_agents);
}

void to_json(Json& j, const TroubleshootingSettings& s) {
  j = Json{{"conversation_logging_enabled", s.conversation_logging_enabled},
           {"conversation_max_file_count", s.conversation_max_file_count},
           {"agent_logging_enabled", s.agent_logging_enabled},
           {"agent_max_file_count", s.agent_max_file_count}};
}
// All four keys are needed, even when the page changed just one of them, because the save writes
// all four.
void from_json(const Json& j, TroubleshootingSettings& s) {
  Require(j, "conversation_logging_enabled", s.conversation_logging_enabled);
  Require(j, "conversation_max_file_count", s.conversation_max_file_count);
  Require(j, "agent_logging_enabled", s.agent_logging_enabled);
  Require(j, "agent_max_file_count", s.agent_max_file_count);
}

Result<PromptSettings> SettingsService::LoadPrompts() {
  TLOG("=== LoadPrompts: start ===");
  auto s = config::LoadSettings();
  if (!s) {
    TLOG("Error loading settings: {}", s.error());
    return std::unexpected(s.error());
  }
  PromptSettings p{s->prompts.all_conversations, s->prompts.tool_use, s->prompts.all_agents};
  TLOG("Loaded prompts: {}", PromptsText(p));
  TLOG("=== LoadPrompts: end ===");
  return p;
}

Status SettingsService::SavePrompts(PromptSettings p) {
  TLOG("=== SavePrompts: start ===");
  TLOG("Saving prompts: {}", PromptsText(p));
  // Only the three prompt fields of the record handed in are assigned, so the other settings keep
  // their stored values.
  auto st = config::UpdateSettings([&](config::UserSettings& s) {
    s.prompts.all_conversations = p.all_conversations;
    s.prompts.tool_use = p.tool_use;
    s.prompts.all_agents = p.all_agents;
  });
  if (!st) {
    TLOG("Error saving prompts: {}", st.error());
  } else {
    TLOG("Prompts saved successfully");
  }
  TLOG("=== SavePrompts: end ===");
  // The status is returned after the closing log line, so a failed save is both logged and
  // reported to the caller.
  return st;
}

// The page's conversation_ and agent_ fields come from two separate parts of the record,
// conversation_archiver and agent_archiver. SaveTroubleshootingSettings must keep the same
// pairing.
Result<TroubleshootingSettings> SettingsService::LoadTroubleshootingSettings() {
  auto s = config::LoadSettings();
  if (!s) return std::unexpected(s.error());
  return TroubleshootingSettings{s->conversation_archiver.enabled, s->conversation_archiver.max_file_count,
                                 s->agent_archiver.enabled, s->agent_archiver.max_file_count};
}

Status SettingsService::SaveTroubleshootingSettings(TroubleshootingSettings t) {
  return config::UpdateSettings([&](config::UserSettings& s) {
    s.conversation_archiver.enabled = t.conversation_logging_enabled;
    s.conversation_archiver.max_file_count = t.conversation_max_file_count;
    s.agent_archiver.enabled = t.agent_logging_enabled;
    s.agent_archiver.max_file_count = t.agent_max_file_count;
  });
}

Result<config::UserSettings> SettingsService::LoadSettings() { return config::LoadSettings(); }

// Replaces the record as a whole, unlike the two narrower saves, so the caller must pass a
// complete one: a field left at its default overwrites the stored value.
Status SettingsService::SaveSettings(config::UserSettings settings) {
  return config::UpdateSettings([&](config::UserSettings& s) { s = settings; });
}

Result<bool> SettingsService::HasConversationLog(std::string conversation_id, std::string exchange_id) {
  return convo_archiver::HasConversationLog(conversation_id, exchange_id);
}
Result<bool> SettingsService::HasAgentExecutionLog(std::string agent_id, std::string execution_id) {
  return convo_archiver::HasAgentExecutionLog(agent_id, execution_id);
}
Result<std::string> SettingsService::GetAgentExecutionLog(std::string agent_id, std::string execution_id) {
  return convo_archiver::GetAgentExecutionLog(agent_id, execution_id);
}

void SettingsService::Register(bridge::Registry& r) {
  const char* s = "App";
  r.Bind(s, "LoadPrompts", &SettingsService::LoadPrompts, this);
  r.Bind(s, "SavePrompts", &SettingsService::SavePrompts, this);
  r.Bind(s, "LoadTroubleshootingSettings", &SettingsService::LoadTroubleshootingSettings, this);
  r.Bind(s, "SaveTroubleshootingSettings", &SettingsService::SaveTroubleshootingSettings, this);
  // The whole record is turned into JSON by hand with UserSettingsToJson, so this pair is bound as
  // functions that take and return Json. They capture this, so the service must outlive the
  // bindings.
  r.BindFunction(s, "LoadSettings", [this]() -> Result<Json> {
    auto st = LoadSettings();
    if (!st) return std::unexpected(st.error());
    return config::UserSettingsToJson(*st);
  });
  r.BindFunction(s, "SaveSettings", [this](Json j) -> Status {
    auto st = config::UserSettingsFromJson(j);
    // A record that doesn't parse returns here, before anything is saved.
    if (!st) return std::unexpected(st.error());
    return SaveSettings(std::move(*st));
  });
  r.Bind(s, "HasConversationLog", &SettingsService::HasConversationLog, this);
  r.Bind(s, "HasAgentExecutionLog", &SettingsService::HasAgentExecutionLog, this);
  r.Bind(s, "GetAgentExecutionLog", &SettingsService::GetAgentExecutionLog, this);
}

}  // namespace tolvar::cmd
