/*
 * Keeps the definitions of external tool servers as one YAML file per id, and lists, adds, changes
 * and deletes them. Adding, updating and deleting check the id first, since it becomes a file
 * name, then hold StoreLock over the whole read-modify-write: Find reads the current state and
 * saveMCPServerConfig writes the new one. The lock is one non-recursive mutex, so code that holds
 * it must not call a function that takes it. Secret values go to the secrets store, with their
 * names in the file. The last functions derive an id from a display name.
 */
#include "pkg/mcp/config/store.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "pkg/config/config_provider.h"
#include "pkg/config/mcp_templates.h"
#include "pkg/logger/logger.h"
#include "pkg/secrets/secrets.h"
#include "pkg/utils/fs.h"
#include "platform/unicode/unicode.h"

namespace tolvar::mcp::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".yaml";
constexpr size_t kMaxIdBytes = 50;
constexpr int kLastSuffix = 999;

// Read-modify-write of any configuration file; never destroyed.
std::mutex& StoreLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

Status CheckID(std::string_view id) {
  if (id.empty()) return Fail("server ID cannot be empty", ErrorKind::kInvalidArgument);
  return CheckPathComponent("server ID", id);
}

Result<fs::path> Folder() {
  auto folder = tolvar::config::GetMCPServersConfigFolder();
  if (!folder) return Fail(Wrap(folder.error(), "failed to get config folder path"));
  return *folder;
}

fs::path FileOf(const fs::path& folder, std::string_view id) {
  return folder / (std::string(id) + std::string(kSuffix));
}

Error NotFound(std::string_view id) {
  return Error(fmt::format("server {} not found in configuration", id), ErrorKind::kNotFound);
}

// The configuration of an id already checked; nullopt when it has no file.
// Any other failure is GetMCPServer's error.
Result<std::optional<MCPServerConfig>> Find(std::string_view id) {
  auto folder = Folder();
  if (!folder) return Fail(folder.error());
  auto text = ReadFile(FileOf(*folder, id));
  if (!text) {
    // A missing file is a normal answer here, an empty optional inside a success, so that callers
    // can tell absent from unreadable or unparsable.
    if (text.error().Is(ErrorKind::kNotFound)) return std::optional<MCPServerConfig>();
    return Fail(Wrap(text.error(), "failed to read server config"));
  }
  auto config = DecodeServerConfig(*text);
  if (!config) return Fail(Wrap(config.error(), "failed to parse server config"));
  return std::optional<MCPServerConfig>(std::move(*config));
}

// Removes repeats of the name as well, in case the file lists it twice.
void RemoveAll(std::vector<std::string>& names, std::string_view name) {
  std::erase(names, name);
}

// A failed delete is logged and not returned, so the change to the file still goes ahead.
void DeleteSecretQuietly(std::string_view id, std::string_view name) {
  if (auto st = secrets::DeleteMCPSecret(id, name); !st) {
    TLOG("Warning: failed to delete secret {} for server {}: {}", name, id, st.error());
  }
}

// secret_keys, both descriptions and type stay empty, so a server added this way is not marked
// built-in and can be deleted later.
MCPServerConfig FromDetails(const MCPServerConfigDetails& d) {
  MCPServerConfig c;
  c.name = d.name;
  c.command = d.command;
  c.args = d.args;
  c.env = d.env_variables;
  return c;
}

// Callers hold StoreLock and have checked id and command.
Status AddLocked(std::string_view id, const MCPServerConfigDetails& details) {
  auto existing = Find(id);
  if (!existing) return Fail(existing.error());
  if (*existing) {
    TLOG("AddMCPServerWithDetails: server {} already exists", id);
    return Fail(Error(fmt::format("server {} already exists", id), ErrorKind::kAlreadyExists));
  }
  TLOG("AddMCPServerWithDetails: server {} does not exist (error: {}), proceeding with creation", id, NotFound(id));
  MCPServerConfig config = FromDetails(details);
  TLOG("AddMCPServerWithDetails: converted config: {}", FormatFields(config));
  if (auto st = saveMCPServerConfig(id, config); !st) {
    TLOG("AddMCPServerWithDetails: failed to save config for {}: {}", id, st.error());
    return Fail(Wrap(st.error(), "failed to save server configuration"));
  }
  TLOG("AddMCPServerWithDetails: successfully saved server {}", id);
  return Ok();
}

// The one change that may create a definition: the setup wizard's first
// write of a variable of a server that ships with the program. Its
// definition is written from the template (never over an existing one).
bool WriteShippedDefinition(std::string_view id) {
  // A true result means that a template exists, not that the file was written; the caller looks
  // again and reports not found if it is still absent.
  auto templates = tolvar::config::GetMCPTemplatesPath();
  if (!templates) return false;
  std::error_code ec;
  if (!fs::is_regular_file(*templates / (std::string(id) + ".yaml.template"), ec)) return false;
  if (auto st = tolvar::config::InitializeBuiltInMCPServers(); !st) {
    TLOG("Failed to write the built-in server {} from its template: {}", id, st.error());
  }
  return true;
}

Status CheckDetails(std::string_view id, const MCPServerConfigDetails& details) {
  if (auto st = CheckID(id); !st) return st;
  if (details.command.empty()) return Fail("server command cannot be empty", ErrorKind::kInvalidArgument);
  // Ids of in-process servers count as taken here because Find looks at files alone and need not
  // see them.
  if (IsInProcessServerID(id)) return Fail(Error(fmt::format("server {} already exists", id), ErrorKind::kAlreadyExists));
  return Ok();
}

}  // namespace

Result<MCPServersConfig> LoadMCPServersConfig() {
  auto folder = Folder();
  if (!folder) return Fail(folder.error());
  MCPServersConfig out;
  std::error_code ec;
  auto st = fs::status(*folder, ec);
  // Tested before ec, because status may set ec for a missing path too; a folder not yet made
  // means no servers, not an error.
  if (st.type() == fs::file_type::not_found) return out;
  if (ec) return Fail(Wrap(Error(ec.message(), ErrorKind::kIO), "failed to check config folder"));

  // Listed in full before any file is read, so a failure during the walk returns an error rather
  // than a partial configuration. increment(ec) reports through ec where ++ would throw.
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(*folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) return Fail(Wrap(Error(ec.message(), ErrorKind::kIO), "failed to read config folder"));

  for (const auto& entry : entries) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    std::string file = entry.path().filename().string();
    if (!file.ends_with(kSuffix)) continue;
    std::string id = file.substr(0, file.size() - kSuffix.size());
    // A name such as "..yaml" must never become an id that leaves the folder.
    if (auto st = CheckID(id); !st) {
      TLOG("Failed to read config file {}: {}", entry.path().string(), st.error());
      continue;
    }
    auto text = ReadFile(entry.path());
    if (!text) {
      TLOG("Failed to read config file {}: {}", entry.path().string(), text.error());
      // One bad file doesn't fail the load: it is kept under its id with its path and the reason,
      // and the others still load.
      out.damaged[id] = {entry.path().string(), Wrap(text.error(), "failed to read server config").message()};
      continue;
    }
    auto config = DecodeServerConfig(*text);
    if (!config) {
      TLOG("Failed to parse config file {}: {}", entry.path().string(), config.error());
      out.damaged[id] = {entry.path().string(), Wrap(config.error(), "failed to parse server config").message()};
      continue;
    }
    out.servers[id] = std::move(*config);
  }
  return out;
}

// Takes no lock, which lets DeleteMCPServerConfig call it while holding StoreLock.
Result<MCPServerConfig> GetMCPServer(std::string_view id) {
  if (auto st = CheckID(id); !st) return Fail(st.error());
  auto found = Find(id);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(NotFound(id));
  return std::move(**found);
}

// Takes no lock itself: the callers here hold StoreLock across their read and this write.
Status saveMCPServerConfig(std::string_view id, const MCPServerConfig& config) {
  if (auto st = CheckID(id); !st) return st;
  auto folder = tolvar::config::GetMCPServersConfigFolder();
  if (!folder) {
    TLOG("saveMCPServerConfig: failed to get config folder path: {}", folder.error());
    return Fail(Wrap(folder.error(), "failed to get config folder path"));
  }
  TLOG("saveMCPServerConfig: using folder: {}", folder->string());
  if (auto st = CreateDirectories(*folder, 0755); !st) {
    TLOG("saveMCPServerConfig: failed to create folder {}: {}", folder->string(), st.error());
    return Fail(Wrap(st.error(), "failed to create config folder"));
  }
  // A plain value under a secret name would put the secret in the clear
  // (listings merge secret values into the plain ones); it never takes
  // effect anyway, since the secret wins.
  MCPServerConfig stored = config;
  // Works on the copy, so the caller's config is unchanged. With secret_keys [TOKEN] and env
  // {TOKEN: a, MODE: b}, the file gets an env with MODE alone.
  for (const auto& name : stored.secret_keys) stored.env.erase(name);
  std::string data = EncodeServerConfig(stored);
  TLOG("saveMCPServerConfig: marshaled YAML data: {}", data);
  fs::path file = FileOf(*folder, id);
  TLOG("saveMCPServerConfig: writing to file: {}", file.string());
  if (auto st = WriteFileAtomic(file, data, 0644); !st) {
    TLOG("saveMCPServerConfig: failed to write file {}: {}", file.string(), st.error());
    return Fail(Wrap(st.error(), "failed to write config file"));
  }
  TLOG("saveMCPServerConfig: successfully saved config to {}", file.string());
  return Ok();
}

Status AddMCPServerWithDetails(std::string_view id, const MCPServerConfigDetails& details) {
  TLOG("AddMCPServerWithDetails called with id: {}, config: {}", id, FormatFields(details));
  if (auto st = CheckDetails(id, details); !st) return st;
  std::lock_guard lock(StoreLock());
  return AddLocked(id, details);
}

Status CreateMCPServer(std::string_view id, bool start, tool_source::MCPServerCollection* container,
                       const MCPServerConfigDetails& details) {
  TLOG("CreateMCPServer called with id: {}, config: {}, autoStart: {}", id, FormatFields(details), start);
  if (auto st = CheckDetails(id, details); !st) return st;
  {
    // Held to the end of this block, so the start below runs without it; a start that came back
    // into a locking function here would otherwise deadlock. AddLocked is used instead of
    // AddMCPServerWithDetails for the same reason.
    std::lock_guard lock(StoreLock());
    auto existing = Find(id);
    if (!existing) return Fail(existing.error());
    if (*existing) {
      if ((*existing)->type == kServerTypeBuiltIn) {
        return Fail(Error(fmt::format("cannot override built-in server {}", id), ErrorKind::kAlreadyExists));
      }
      return Fail(Error(fmt::format("server {} already exists", id), ErrorKind::kAlreadyExists));
    }
    TLOG("AddMCPServerWithDetails called with id: {}, config: {}", id, FormatFields(details));
    if (auto st = AddLocked(id, details); !st) return Fail(Wrap(st.error(), "failed to save server configuration"));
  }
  if (start && container != nullptr) {
    TLOG("Auto-starting server {}", id);
    // A failed start is returned as an error but the definition stays on disk, so repeating the
    // create then meets "already exists".
    if (auto st = container->StartServer(std::string(id)); !st) {
      TLOG("Warning: Server {} created but failed to start: {}", id, st.error());
      return Fail(Wrap(st.error(), "server created but failed to start"));
    }
    TLOG("Server {} started successfully", id);
  }
  TLOG("CreateMCPServer successfully created server: {}", id);
  return Ok();
}

Status UpdateMCPServerConfig(std::string_view id, const MCPServerConfigDetails& details) {
  if (auto st = CheckDetails(id, details); !st) return st;
  std::lock_guard lock(StoreLock());
  auto existing = Find(id);
  if (!existing) return Fail(existing.error());
  if (!*existing) return Fail(NotFound(id));
  // Starts from the stored record and replaces the four form fields, so secret_keys, the
  // descriptions and type survive. An env entry under a secret name is dropped again by the save.
  MCPServerConfig config = std::move(**existing);
  config.name = details.name;
  config.command = details.command;
  config.args = details.args;
  config.env = details.env_variables;
  if (auto st = saveMCPServerConfig(id, config); !st) return Fail(Wrap(st.error(), "failed to save server configuration"));
  return Ok();
}

// An empty value removes the variable, a secret one goes to the secrets store with its name in
// secret_keys, and a plain one goes into env. The secret and plain branches also clear the other
// place, so a variable can change kind.
Status UpdateMCPServerEnvironmentVariable(std::string_view id, std::string_view name, std::string_view value,
                                          bool is_secret) {
  if (auto st = CheckID(id); !st) return st;
  if (name.empty()) return Fail("environment variable name cannot be empty", ErrorKind::kInvalidArgument);
  std::lock_guard lock(StoreLock());
  auto existing = Find(id);
  if (!existing) return Fail(existing.error());
  if (!*existing && WriteShippedDefinition(id)) {
    existing = Find(id);
    if (!existing) return Fail(existing.error());
  }
  if (!*existing) return Fail(NotFound(id));
  MCPServerConfig config = std::move(**existing);
  const std::string key(name);
  if (value.empty()) {
    config.env.erase(key);
    RemoveAll(config.secret_keys, name);
    DeleteSecretQuietly(id, name);
  } else if (is_secret) {
    // Stored before the file changes: if this fails, the file does not come to list a secret that
    // has no stored value.
    if (auto st = secrets::SaveMCPSecret(id, name, value); !st) return Fail(Wrap(st.error(), "failed to save secret"));
    if (std::find(config.secret_keys.begin(), config.secret_keys.end(), name) == config.secret_keys.end()) {
      config.secret_keys.push_back(key);
    }
    config.env.erase(key);
  } else {
    config.env[key] = std::string(value);
    RemoveAll(config.secret_keys, name);
    DeleteSecretQuietly(id, name);
  }
  if (auto st = saveMCPServerConfig(id, config); !st) return Fail(Wrap(st.error(), "failed to save server configuration"));
  return Ok();
}

bool IsMCPEnvironmentVariableSecret(std::string_view id, std::string_view name) {
  auto config = GetMCPServer(id);
  if (!config) return false;
  return std::find(config->secret_keys.begin(), config->secret_keys.end(), name) != config->secret_keys.end();
}

Status DeleteMCPServerConfig(std::string_view id) {
  if (auto st = CheckID(id); !st) return st;
  std::lock_guard lock(StoreLock());
  auto config = GetMCPServer(id);
  // Any failure of the lookup is reported as not found, a damaged file included; such a file goes
  // through DeleteDamagedMCPServerConfig instead.
  if (!config) return Fail(Error(fmt::format("server configuration {} not found", id), ErrorKind::kNotFound));
  if (config->type == kServerTypeBuiltIn) return Failf("cannot delete built-in server {}", id);
  auto folder = Folder();
  if (!folder) return Fail(folder.error());
  std::error_code ec;
  // fs::remove returns false without an error when the file is already gone; this turns that case
  // into a failure.
  if (!fs::remove(FileOf(*folder, id), ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return Fail(Wrap(Error(ec.message(), ErrorKind::kIO), "failed to delete server configuration"));
  return Ok();
}

Status DeleteDamagedMCPServerConfig(std::string_view id) {
  if (auto st = CheckID(id); !st) return st;
  std::lock_guard lock(StoreLock());
  auto found = Find(id);
  // The reverse of the usual test: success of Find means that the file parses or is absent, and
  // both are refused, so a readable definition can't be deleted by this path.
  if (found) return Fail(NotFound(id));
  auto folder = Folder();
  if (!folder) return Fail(folder.error());
  TLOG("Deleting damaged server configuration {}: {}", id, found.error());
  std::error_code ec;
  if (!fs::remove(FileOf(*folder, id), ec) && !ec) return Fail(NotFound(id));
  if (ec) return Fail(Wrap(Error(ec.message(), ErrorKind::kIO), "failed to delete server configuration"));
  return Ok();
}

std::string GenerateServerIDFromName(std::string_view name) {
  constexpr std::string_view kFallback = "server_1";
  if (name.empty()) return std::string(kFallback);
  std::string lower = unicode::ToLower(name);
  std::string id;
  bool in_run = false;
  // ASCII letters and digits are kept; a run of anything else, the bytes of a multi-byte character
  // included, becomes one underscore. "My Server (v2)" gives my_server_v2_ here and my_server_v2
  // after the trim below.
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id.push_back(c);
      in_run = false;
    } else if (!in_run) {
      id.push_back('_');
      in_run = true;
    }
  }
  size_t first = id.find_first_not_of('_');
  // A name without any ASCII letter or digit, such as "!!!", has become a single underscore and
  // gets the fallback.
  if (first == std::string::npos) return std::string(kFallback);
  id = id.substr(first, id.find_last_not_of('_') - first + 1);
  if (id.size() > kMaxIdBytes) {
    id.resize(kMaxIdBytes);
    // The cut can land just after an underscore, so the end is trimmed again. The id starts with a
    // letter or digit, so something remains, and it is pure ASCII, so the cut can't split a
    // character.
    id.erase(id.find_last_not_of('_') + 1);
  }
  return id;
}

bool IsInProcessServerID(std::string_view id) {
  return std::find(std::begin(kInProcessServerIDs), std::end(kInProcessServerIDs), id) != std::end(kInProcessServerIDs);
}

Result<std::string> GenerateUniqueServerID(std::string_view name) {
  std::string base = GenerateServerIDFromName(name);
  // A file that can't be read or parsed counts as taken too, so the id of a damaged server is not
  // handed out again.
  auto taken = [](const std::string& id) {
    if (IsInProcessServerID(id)) return true;
    auto found = Find(id);
    return !found || found->has_value();
  };
  if (!taken(base)) return base;
  // If "files" is taken, files_2 is tried, then files_3, up to files_999. The suffix comes after
  // the 50-byte cut, so the result may reach 54 bytes. No lock spans this search and a later
  // create, which therefore checks again.
  for (int n = 2; n <= kLastSuffix; ++n) {
    std::string candidate = fmt::format("{}_{}", base, n);
    if (!taken(candidate)) return candidate;
  }
  return Failf("unable to generate unique ID for name: {}", name);
}

}  // namespace tolvar::mcp::config
