/*
 * Decides where the program's files lie and makes the folders that lead to them. FromEnvironment
 * takes either one base folder or two ordered lists of XDG candidates, one for data and one for
 * configuration. The getters add a fixed name and go through Resolve, which returns the first path
 * whose parent folder exists or can be made. The path is worked out anew on each call, so the
 * choice can change when folders appear or vanish.
 */
#include "pkg/config/production_config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/utils/fs.h"

namespace tolvar::config {
namespace {

constexpr std::string_view kProductFolder = "Tolvar";

// HOME comes first, then the user database. An empty result means that no home folder is known.
std::string HomeFolder(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  // The call also returns 0 when the user has no entry, and then `found` is null. The text lies in
  // `buf`, so it is copied into the returned string.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

// "~" or "~/x" with the home folder put in; counted only when absolute.
std::optional<Path> AbsoluteFolder(std::string_view value, const std::string& home) {
  std::string v(value);
  // "~user/x" is not expanded and falls out below as relative.
  if (!v.empty() && v[0] == '~' && (v.size() == 1 || v[1] == '/')) {
    if (home.empty()) return std::nullopt;
    v = home + v.substr(1);
  }
  if (v.empty() || v[0] != '/') return std::nullopt;
  return JoinClean(v, "");
}

// An unusable value counts as unset: "rel" with home "/h" and ".config" gives "/h/.config".
// Without a home folder the result is empty, and the caller leaves it out.
Path Home(const EnvLookup& env, const std::string& home, const std::string& var,
          std::string_view fallback) {
  if (auto v = env(var)) {
    if (auto p = AbsoluteFolder(*v, home)) return *p;
  }
  if (home.empty()) return {};
  return JoinClean(home, fallback);
}

// The fallback applies only when no entry is usable. With home "/h", "/a:rel:~/b:" splits into
// "/a", "rel", "~/b" and "", of which "/a" and "/h/b" remain.
std::vector<Path> Dirs(const EnvLookup& env, const std::string& home, const std::string& var,
                       std::vector<Path> fallback) {
  std::vector<Path> out;
  if (auto v = env(var)) {
    std::string_view rest(*v);
    while (true) {
      auto colon = rest.find(':');
      if (auto p = AbsoluteFolder(rest.substr(0, colon), home)) out.push_back(*p);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out.empty() ? fallback : out;
}

// stat follows links, so a link to a folder counts as one.
bool IsFolder(const Path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied, because a later change of the environment may overwrite what getenv points to.
    return std::string(v);
  };
}

// Works on the text alone: ".." is resolved without looking at links on disk. Joining by hand
// keeps a name with a leading slash below the base, where the path operator "/" would drop the
// base. Trailing slashes go, but the root "/" stays.
Path JoinClean(const Path& base, std::string_view name) {
  std::string joined = base.string();
  if (!name.empty()) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  if (joined.empty()) return ".";
  Path p = Path(joined).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? Path(".") : Path(s);
}

// The order is the order of preference: the user's own folder first, then the system-wide ones.
FolderCandidates XdgCandidates(const EnvLookup& env) {
  std::string home = HomeFolder(env);
  FolderCandidates c;
  if (Path h = Home(env, home, "XDG_DATA_HOME", ".local/share"); !h.empty()) c.data.push_back(h);
  for (auto& d : Dirs(env, home, "XDG_DATA_DIRS", {"/usr/local/share", "/usr/share"})) {
    c.data.push_back(d);
  }
  if (Path h = Home(env, home, "XDG_CONFIG_HOME", ".config"); !h.empty()) c.config.push_back(h);
  for (auto& d : Dirs(env, home, "XDG_CONFIG_DIRS", {"/etc/xdg"})) c.config.push_back(d);
  return c;
}

std::unique_ptr<ProductionConfig> ProductionConfig::FromEnvironment(const EnvLookup& env) {
  std::string base = env("TOLVAR_BASE_FOLDER").value_or("");
  FolderCandidates candidates;
  // With a base folder set, the XDG variables are not read and the lists stay empty.
  if (base.empty()) candidates = XdgCandidates(env);
  return std::make_unique<ProductionConfig>(std::move(base), std::move(candidates));
}

ProductionConfig::ProductionConfig(std::string base_folder, FolderCandidates candidates)
    : base_folder_(std::move(base_folder)), candidates_(std::move(candidates)) {}

// Makes the parent folder of the result, not the result itself. An empty name therefore gives the
// folder without creating it.
Result<Path> ProductionConfig::Resolve(const std::vector<Path>& candidates,
                                       std::string_view name) const {
  // A base folder has no alternative: if it fails, the system's error goes back to the caller.
  if (!base_folder_.empty()) {
    Path p = JoinClean(base_folder_, name);
    if (auto s = CreateDirectories(p.parent_path(), 0755); !s) return Fail(s.error());
    return p;
  }
  std::vector<std::string> tried;
  for (const Path& candidate : candidates) {
    Path p = JoinClean(JoinClean(candidate, kProductFolder), name);
    Path dir = p.parent_path();
    // An existing folder is taken with the mode it has; only new ones are made private.
    if (IsFolder(dir) || CreateDirectories(dir, 0700)) return p;
    tried.push_back(dir.string());
  }
  return Failf("could not create any of the following paths: [{}]", fmt::join(tried, " "));
}

Result<Path> ProductionConfig::GetAgentArchivePath() const { return DataPath("logs/agent"); }
// Unlike a lookup of "logs" itself, this one creates the "logs" folder.
Result<Path> ProductionConfig::GetApplicationLogFilePath() const {
  return DataPath("logs/application.log");
}
Result<Path> ProductionConfig::GetConversationPath(std::string_view conversation_id,
                                                   std::string_view project_id) const {
  // Resolving only "projects" avoids making a folder for each project that is merely asked about.
  // Whoever writes the file has to create the rest.
  auto projects = DataPath("projects");
  if (!projects) return projects;
  std::string name = fmt::format("{}/conversations/{}.yaml",
                                 project_id.empty() ? "default" : project_id, conversation_id);
  return JoinClean(*projects, name);
}
Result<Path> ProductionConfig::GetConvoArchivePath() const { return DataPath("logs/conversation"); }
Result<Path> ProductionConfig::GetMCPLogsDirectoryPath() const { return DataPath("logs"); }
Result<Path> ProductionConfig::GetMCPServersConfigFilePath() const {
  return ConfigPath("mcpservers.yaml");
}
// The folder itself may not exist yet; the caller that writes into it makes it.
Result<Path> ProductionConfig::GetMCPServersConfigFolder() const {
  return ConfigPath("mcp-servers");
}
Result<Path> ProductionConfig::GetMRUFilePath() const { return ConfigPath("mru.yaml"); }
Result<Path> ProductionConfig::GetUserConfigFilePath() const {
  return ConfigPath("user-settings.yaml");
}
Result<Path> ProductionConfig::GetUserDataFilePath(std::string_view name) const {
  return DataPath(name);
}

}  // namespace tolvar::config
