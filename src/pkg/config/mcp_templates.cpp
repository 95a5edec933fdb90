/*
 * Turns the tool-server templates beside the executable into definitions in the user's
 * configuration folder. InitializeBuiltInMCPServers finds the two folders and the placeholder
 * values, then hands them to InitializeBuiltInMCPServersFrom, which goes through the templates in
 * name order, fills in each one whose definition is missing and writes it. A template that fails
 * is logged and passed over, so it does not stop the rest. Definitions already present are kept,
 * which makes repeated runs harmless to the user's own edits.
 */
#include "pkg/config/mcp_templates.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "pkg/config/config_provider.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"
#include "pkg/utils/sys_error.h"

namespace tolvar::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemplateSuffix = ".yaml.template";

// The kernel's link names the running binary whatever the current folder is and however the
// program was started.
Result<fs::path> ExecutablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Wrap(Error(ec.message()), "failed to get executable path"));
  return exe;
}

// An empty HOME is treated like a missing one, since the paths built from it would not lie in a
// home folder.
Result<std::string> HomeFolder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail(Wrap(Error("$HOME is not defined"), "failed to get home directory"));
  return std::string(home);
}

// The search goes on behind the inserted text, so a value that contains `from` is not replaced
// again and the loop ends: "a" to "aa" in "a-a" gives "aa-aa". `from` must not be empty, as an
// empty text is found at each position.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Looks at the text, not at parsed YAML. A line such as `command: "{{EXECUTABLE_EXT}}"` ends up as
// `command: ""` when the extension is empty.
bool HasEmptyCommand(std::string_view text) {
  return text.find("command: \"\"") != std::string_view::npos || text.find("command: ''") != std::string_view::npos;
}

// Writes the whole file under a temporary name and links it into place, so
// the definition appears complete or not at all and an existing one (even one
// made meanwhile) is never replaced.
Status WriteNewFile(const fs::path& target, std::string_view bytes) {
  // The temporary file lies in the target's folder because a hard link cannot cross file systems.
  // The fresh id keeps two runs at the same time apart.
  fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + NewKsuid() + ".tmp");
  if (auto st = WriteFileAtomic(tmp, bytes, 0644); !st) return st;
  // link fails with EEXIST when the target exists, where a rename would replace it.
  int rc = ::link(tmp.c_str(), target.c_str());
  // Kept at once, because removing the temporary file below can change errno.
  int err = errno;
  std::error_code ec;
  // Removed after success too: the target is then a second name for the same content and stays.
  fs::remove(tmp, ec);
  if (rc != 0) {
    if (err == EEXIST) return Failf("{} already exists", target.string());
    return Fail(ErrnoError(err));
  }
  return Ok();
}

}  // namespace

// Fails when the executable or the home folder is unknown. The configuration path has a last
// resort and cannot make it fail. The extension is left empty.
Result<TemplateValues> CurrentTemplateValues() {
  auto exe = ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  TLOG("ProcessMCPTemplate: executable path: {}", exe->string());
  auto home = HomeFolder();
  if (!home) return std::unexpected(home.error());
  TLOG("ProcessMCPTemplate: home directory: {}", *home);
  TemplateValues v;
  v.install_path = exe->parent_path().string();
  v.home_path = *home;
  v.documents_path = (fs::path(*home) / "Documents").string();
  // APPDATA wins when set and not empty. Otherwise the folder of the settings file is used, and
  // looking that up may create it.
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) {
    v.config_path = (fs::path(appdata) / "Tolvar").string();
  } else if (auto cfg = GetConfigProvider().GetUserConfigFilePath(); cfg) {
    // No roaming folder here: the configuration folder takes its place.
    v.config_path = cfg->parent_path().string();
  } else {
    // Last resort: a relative name, so that filling in the templates can still go on.
    v.config_path = "Tolvar";
  }
  return v;
}

Result<std::string> ProcessMCPTemplateWith(std::string_view text, const TemplateValues& v) {
  TLOG("ProcessMCPTemplate: Windows - installPath: {}", v.install_path);
  fs::path servers = fs::path(v.install_path) / "mcp_servers";
  std::error_code ec;
  // Only logged: the definitions are still written when the servers themselves are not there.
  if (!fs::exists(servers, ec)) {
    TLOG("ProcessMCPTemplate: WARNING - MCP servers directory does not exist: {}", servers.string());
  } else {
    TLOG("ProcessMCPTemplate: MCP servers directory exists: {}", servers.string());
  }
  TLOG("ProcessMCPTemplate: Template placeholders - INSTALL_PATH: {}, EXECUTABLE_EXT: {}, DOCUMENTS_PATH: {}",
       v.install_path, v.executable_ext, v.documents_path);
  std::string out(text);
  // The values go in one after another, so a placeholder inside an earlier value would be filled
  // by a later step. Placeholders not named here stay in the text.
  ReplaceAll(out, "{{INSTALL_PATH}}", v.install_path);
  ReplaceAll(out, "{{EXECUTABLE_EXT}}", v.executable_ext);
  ReplaceAll(out, "{{DOCUMENTS_PATH}}", v.documents_path);
  ReplaceAll(out, "{{HOME_PATH}}", v.home_path);
  ReplaceAll(out, "{{CONFIG_PATH}}", v.config_path);
  // Has to come after the replacements, since it is an empty value that can leave a command empty.
  if (HasEmptyCommand(out)) {
    return Failf("template processing resulted in empty command - install path: {}", v.install_path);
  }
  TLOG("ProcessMCPTemplate: Template processed successfully");
  return out;
}

Result<std::string> ProcessMCPTemplate(std::string_view text) {
  auto values = CurrentTemplateValues();
  if (!values) return std::unexpected(values.error());
  return ProcessMCPTemplateWith(text, *values);
}

Result<fs::path> GetMCPTemplatesPath() {
  auto exe = ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  fs::path dir = exe->parent_path() / "mcp_configs";
  std::error_code ec;
  auto st = fs::status(dir, ec);
  // Only a missing folder is reported here. Other problems, such as a plain file of that name,
  // show up when the folder is read.
  if (st.type() == fs::file_type::not_found || ec == std::errc::no_such_file_or_directory) return Failf("MCP templates directory not found at {}", dir.string());
  return dir;
}

namespace {

Result<bool> ShouldInitializeIn(const fs::path& servers_dir, std::string_view server_id) {
  fs::path target = servers_dir / (std::string(server_id) + ".yaml");
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as an
  // existing definition.
  auto st = fs::symlink_status(target, ec);
  // Tested before `ec`, because a missing file can set `ec` as well and is the normal case here,
  // not an error.
  if (st.type() == fs::file_type::not_found || ec == std::errc::no_such_file_or_directory) return true;
  if (ec) return Fail(Wrap(Error(ec.message()), "failed to check config existence"));
  TLOG("MCP config for {} already exists, skipping initialization", server_id);
  return false;
}

}  // namespace

// The folder rules make only the parent of the server folder. When the folder itself does not
// exist yet, the answer is true.
Result<bool> ShouldInitializeMCPConfig(std::string_view server_id) {
  auto dir = GetMCPServersConfigFolder();
  if (!dir) return Fail(Wrap(dir.error(), "failed to get config folder"));
  return ShouldInitializeIn(*dir, server_id);
}

Status InitializeBuiltInMCPServersFrom(const fs::path& templates_dir, const fs::path& servers_dir,
                                       const TemplateValues& values) {
  // Needed because looking up the server folder does not create it.
  if (auto st = CreateDirectories(servers_dir, 0755); !st) return Fail(Wrap(st.error(), "failed to create config folder"));
  TLOG("Config folder: {}", servers_dir.string());

  std::vector<fs::directory_entry> entries;
  try {
    // Both opening the folder and stepping through it can throw, so the whole loop lies inside the
    // try.
    for (const auto& e : fs::directory_iterator(templates_dir)) entries.push_back(e);
  } catch (const fs::filesystem_error& e) {
    return Fail(Wrap(Error(e.code().message()), "failed to read templates directory"));
  }
  // A folder is listed in no fixed order; sorting gives the same order of work and log lines on
  // each run.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  // Templates that fail are in neither count, and the function still returns success.
  int initialized = 0, skipped = 0;
  for (const auto& entry : entries) {
    std::error_code ec;
    if (entry.is_directory(ec)) continue;
    std::string name = entry.path().filename().string();
    // A file named just ".yaml.template" would give an empty id and is left out.
    // "git.yaml.template" has 17 characters, the suffix 14, which leaves "git".
    if (name.size() <= kTemplateSuffix.size() || !name.ends_with(kTemplateSuffix)) continue;
    std::string id = name.substr(0, name.size() - kTemplateSuffix.size());

    auto should = ShouldInitializeIn(servers_dir, id);
    if (!should) {
      TLOG("Error checking if {} should be initialized: {}", id, should.error());
      continue;
    }
    if (!*should) {
      ++skipped;
      continue;
    }
    TLOG("Processing template: {}", entry.path().string());
    auto text = ReadFile(entry.path());
    if (!text) {
      TLOG("Failed to read template {}: {}", entry.path().string(), text.error());
      continue;
    }
    auto processed = ProcessMCPTemplateWith(*text, values);
    if (!processed) {
      TLOG("Failed to process template {}: {}", id, processed.error());
      continue;
    }
    fs::path target = servers_dir / (id + ".yaml");
    // A definition made since the check above ends here as a logged failure and is not
    // overwritten.
    if (auto st = WriteNewFile(target, *processed); !st) {
      TLOG("Failed to write config {}: {}", target.string(), st.error());
      continue;
    }
    TLOG("Initialized MCP config: {} -> {}", id, target.string());
    ++initialized;
  }
  TLOG("MCP initialization complete: {} initialized, {} skipped", initialized, skipped);
  return Ok();
}

Status InitializeBuiltInMCPServers() {
  TLOG("Initializing built-in MCP servers...");
  // Looked up first, so that missing templates end the work before a configuration folder is
  // created.
  auto templates = GetMCPTemplatesPath();
  if (!templates) return Fail(Wrap(templates.error(), "failed to get templates path"));
  TLOG("Templates path: {}", templates->string());
  auto servers = GetMCPServersConfigFolder();
  if (!servers) return Fail(Wrap(servers.error(), "failed to get config folder"));
  auto values = CurrentTemplateValues();
  if (!values) return std::unexpected(values.error());
  return InitializeBuiltInMCPServersFrom(*templates, *servers, *values);
}

}  // namespace tolvar::config
