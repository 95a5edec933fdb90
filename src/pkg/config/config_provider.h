// Where everything the program keeps lies: the data folder and the
// configuration folder, and every fixed name inside them.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "pkg/config/user_settings.h"
#include "pkg/utils/error.h"

namespace tolvar::config {

using Path = std::filesystem::path;

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;

  virtual Result<Path> GetAgentArchivePath() const = 0;
  virtual Result<Path> GetApplicationLogFilePath() const = 0;
  // An empty project id stands for "default". The ids are joined unchanged:
  // callers pass single path components only.
  virtual Result<Path> GetConversationPath(std::string_view conversation_id,
                                           std::string_view project_id) const = 0;
  virtual Result<Path> GetConvoArchivePath() const = 0;
  virtual Result<Path> GetMCPLogsDirectoryPath() const = 0;
  virtual Result<Path> GetMCPServersConfigFilePath() const = 0;
  virtual Result<Path> GetMCPServersConfigFolder() const = 0;
  virtual Result<Path> GetMRUFilePath() const = 0;
  virtual Result<Path> GetUserConfigFilePath() const = 0;
  // An empty name gives the data folder itself.
  virtual Result<Path> GetUserDataFilePath(std::string_view name) const = 0;
  virtual Result<UserSettings> LoadSettings() const = 0;
  virtual Status SaveSettings(const UserSettings& settings) const = 0;
};

// The one process-wide provider, made from the environment on first use.
ConfigProvider& GetConfigProvider();

Result<Path> GetUserDataFilePath(std::string_view name);
Result<Path> GetConversationPath(std::string_view conversation_id, std::string_view project_id);
Result<Path> GetMCPServersConfigFolder();
Result<Path> GetMCPLogsDirectoryPath();
Result<Path> GetConvoArchivePath();
Result<Path> GetAgentArchivePath();
Result<Path> GetApplicationLogFilePath();
Result<Path> GetMRUFilePath();
Status SaveSettings(const UserSettings& settings);
Result<UserSettings> LoadSettings();

namespace testing {
// Replaces the process-wide provider (tests point it at a temporary
// folder, e.g. ProductionConfig("/tmp/x", {})). The old one stays alive.
void SetConfigProvider(std::unique_ptr<ConfigProvider> provider);
}  // namespace testing

}  // namespace tolvar::config
