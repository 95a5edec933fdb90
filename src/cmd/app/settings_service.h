// The bound settings service: the prompts, the troubleshooting logs'
// settings, the whole settings record, and the turn logs kept by them.
//
// Thread safety: every method may run on any thread at once; the service
// keeps no state of its own and every change goes through the settings
// cache under its lock.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/config/user_settings.h"
#include "platform/bridge/registry.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::cmd {

struct PromptSettings {
  std::string all_conversations;
  std::string tool_use;
  std::string all_agents;
};
void to_json(Json& j, const PromptSettings& s);
void from_json(const Json& j, PromptSettings& s);

struct TroubleshootingSettings {
  bool conversation_logging_enabled = false;
  std::int64_t conversation_max_file_count = 0;
  bool agent_logging_enabled = false;
  std::int64_t agent_max_file_count = 0;
};
void to_json(Json& j, const TroubleshootingSettings& s);
void from_json(const Json& j, TroubleshootingSettings& s);

class SettingsService {
 public:
  Result<PromptSettings> LoadPrompts();
  Status SavePrompts(PromptSettings prompts);
  Result<TroubleshootingSettings> LoadTroubleshootingSettings();
  Status SaveTroubleshootingSettings(TroubleshootingSettings settings);
  Result<config::UserSettings> LoadSettings();
  Status SaveSettings(config::UserSettings settings);
  Result<bool> HasConversationLog(std::string conversation_id, std::string exchange_id);
  Result<bool> HasAgentExecutionLog(std::string agent_id, std::string execution_id);
  Result<std::string> GetAgentExecutionLog(std::string agent_id, std::string execution_id);

  // Binds the operations under "App".
  void Register(bridge::Registry& registry);
};

}  // namespace tolvar::cmd
