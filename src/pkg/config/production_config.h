// The provider that follows the per-user folder rules.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/config_provider.h"

namespace tolvar::config {

// Looks up one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnvironment();

// The folders, in order, under which the product folder "Tolvar" is tried.
struct FolderCandidates {
  std::vector<Path> data;
  std::vector<Path> config;
};

// XDG base-directory rules: a variable counts only when it is absolute after
// a leading "~" is replaced by the home folder; otherwise its default applies.
FolderCandidates XdgCandidates(const EnvLookup& env);

class ProductionConfig final : public ConfigProvider {
 public:
  // Reads TOLVAR_BASE_FOLDER and the XDG variables once.
  static std::unique_ptr<ProductionConfig> FromEnvironment(const EnvLookup& env);

  // A non-empty base folder holds both folders directly; otherwise the
  // candidates apply.
  ProductionConfig(std::string base_folder, FolderCandidates candidates);

  const std::string& base_folder() const { return base_folder_; }

  Result<Path> GetAgentArchivePath() const override;
  Result<Path> GetApplicationLogFilePath() const override;
  Result<Path> GetConversationPath(std::string_view conversation_id,
                                   std::string_view project_id) const override;
  Result<Path> GetConvoArchivePath() const override;
  Result<Path> GetMCPLogsDirectoryPath() const override;
  Result<Path> GetMCPServersConfigFilePath() const override;
  Result<Path> GetMCPServersConfigFolder() const override;
  Result<Path> GetMRUFilePath() const override;
  Result<Path> GetUserConfigFilePath() const override;
  Result<Path> GetUserDataFilePath(std::string_view name) const override;
  Result<UserSettings> LoadSettings() const override;
  Status SaveSettings(const UserSettings& settings) const override;

 private:
  Result<Path> Resolve(const std::vector<Path>& candidates, std::string_view name) const;
  Result<Path> DataPath(std::string_view name) const { return Resolve(candidates_.data, name); }
  Result<Path> ConfigPath(std::string_view name) const { return Resolve(candidates_.config, name); }

  std::string base_folder_;
  FolderCandidates candidates_;
};

// Joins the parts with "/" (an absolute part does not restart the path) and
// cleans the result: no doubled or trailing separators, "." and ".." resolved.
Path JoinClean(const Path& base, std::string_view name);

}  // namespace tolvar::config
