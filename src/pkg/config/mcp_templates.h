// Definitions of the tool servers shipped with the program: templates in
// `mcp_configs` beside the executable, filled in for this machine and user
// and written into the tool-server folder when the user finishes setup.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace tolvar::config {

// The values of the placeholders.
struct TemplateValues {
  std::string install_path;    // {{INSTALL_PATH}}: folder of the executable
  std::string executable_ext;  // {{EXECUTABLE_EXT}}: empty here
  std::string documents_path;  // {{DOCUMENTS_PATH}}
  std::string home_path;       // {{HOME_PATH}}
  std::string config_path;     // {{CONFIG_PATH}}
};

// The values for the running program.
Result<TemplateValues> CurrentTemplateValues();

// Writes each missing `<id>.yaml` from `mcp_configs/<id>.yaml.template`;
// an existing definition is never replaced.
Status InitializeBuiltInMCPServers();
Result<std::filesystem::path> GetMCPTemplatesPath();
Result<std::string> ProcessMCPTemplate(std::string_view text);
Result<bool> ShouldInitializeMCPConfig(std::string_view server_id);

// The same work over given folders and values.
Result<std::string> ProcessMCPTemplateWith(std::string_view text, const TemplateValues& values);
Status InitializeBuiltInMCPServersFrom(const std::filesystem::path& templates_dir,
                                       const std::filesystem::path& servers_dir, const TemplateValues& values);

}  // namespace tolvar::config
