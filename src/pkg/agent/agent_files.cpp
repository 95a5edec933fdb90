// Files that belong to an agent, in its files/ folder.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/agent/container.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/sys_error.h"
#include "platform/unicode/unicode.h"

namespace tolvar::agent {
namespace {

namespace fs = std::filesystem;

// The kNotFound kind lets callers tell a missing file from other failures. Names that are not a
// single path component get this same answer when reading or removing.
Error FileNotFound(std::string_view name) { return Error(fmt::format("file not found: {}", name), ErrorKind::kNotFound); }

// The last element of a slash-separated path, trailing slashes ignored.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above keeps one last slash, so "//" ends up as "/" and gets its own answer, while
  // "/tmp/a.txt/" gives "a.txt".
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Walks back from the end to the last dot and gives up at a slash, so a dot in a folder name does
// not count: "a.d/readme" has no extension. "x.tar.MD" is cut to ".MD" and gives text/markdown,
// and a bare ".json" counts as an extension too.
std::string GuessContentType(std::string_view name) {
  std::string_view ext;
  // i stands one past the character looked at, so the unsigned counter can end at 0 without
  // wrapping around, and an empty name skips the loop.
  for (std::size_t i = name.size(); i > 0 && name[i - 1] != '/'; --i) {
    if (name[i - 1] == '.') {
      ext = name.substr(i - 1);
      break;
    }
  }
  const std::string lower = unicode::ToLower(ext);
  if (lower == ".txt") return "text/plain";
  if (lower == ".md" || lower == ".markdown") return "text/markdown";
  if (lower == ".json") return "application/json";
  if (lower == ".yaml" || lower == ".yml") return "application/yaml";
  if (lower == ".html" || lower == ".htm") return "text/html";
  if (lower == ".go") return "text/x-go";
  return "application/octet-stream";
}

Json ToJson(const AgentFile& f) {
  Json j = {{"name", f.name}, {"path", f.path}};
  if (!f.content_type.empty()) j["content_type"] = f.content_type;
  j["size"] = f.size;
  return j;
}

fs::path AgentContainer::GetAgentFilesDir(const std::string& agent_id) const { return AgentDir(agent_id) / "files"; }

// Lists the direct entries that are not directories. A missing files/ folder is an error, not an
// empty list.
Result<std::vector<AgentFile>> AgentContainer::ListAgentFiles(const std::string& agent_id) {
  std::shared_lock lock(mu_);
  if (auto a = LoadAgentLocked(agent_id); !a) return Fail(Wrap(a.error(), "failed to find agent"));
  const fs::path dir = GetAgentFilesDir(agent_id);
  std::vector<AgentFile> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Failf("failed to read agent files directory: open {}: {}", dir.string(), ec.message());
  // The increment that takes an error code does not throw; on failure it turns the iterator into
  // the end, so ec has to be checked after the loop or a cut-short list would pass as complete.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // lstat does not follow links: a link is listed as an entry of its own, with its own size,
    // even if it points to a directory. An entry that vanished since the walk reached it is
    // skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    std::string name = it->path().filename().string();
    out.push_back(AgentFile{name, it->path().string(), GuessContentType(name), static_cast<std::int64_t>(st.st_size)});
  }
  if (ec) return Failf("failed to read agent files directory: {}", ec.message());
  // The order of a directory walk is unspecified, so sorting by name gives callers a stable one.
  std::sort(out.begin(), out.end(), [](const AgentFile& a, const AgentFile& b) { return a.name < b.name; });
  return out;
}

// Copies the source into files/ under file_name, or under the source's own last path element if
// that is empty. A file already there under that name is replaced.
Result<AgentFile> AgentContainer::AddAgentFile(const std::string& agent_id, const std::string& source_path,
                                               const std::string& file_name) {
  std::unique_lock lock(mu_);
  if (auto a = LoadAgentLocked(agent_id); !a) return Fail(Wrap(a.error(), "failed to find agent"));
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted, and one to a directory is refused
  // below.
  if (::stat(source_path.c_str(), &st) != 0) {
    return Fail(Wrap(ErrnoError("stat", source_path, errno), "failed to access source file"));
  }
  if (S_ISDIR(st.st_mode)) return Fail("source path is a directory, not a file", ErrorKind::kInvalidArgument);
  const std::string target = file_name.empty() ? BaseName(source_path) : file_name;
  // Has to come before the join: a name with ".." could lead out of files/, and an absolute
  // right-hand side would replace the folder altogether.
  if (auto ok = CheckPathComponent("file name", target); !ok) return Fail(Wrap(ok.error(), "failed to copy file"));
  const fs::path target_path = GetAgentFilesDir(agent_id) / target;
  // Read whole, then replaced atomically: a failed copy never leaves a torn
  // file, and copying a file onto itself keeps its bytes.
  auto bytes = ReadFile(source_path);
  if (!bytes) return Fail(Wrap(bytes.error(), "failed to copy file"));
  if (auto w = WriteFileAtomic(target_path, *bytes, 0644); !w) return Fail(Wrap(w.error(), "failed to copy file"));
  return AgentFile{target, target_path.string(), GuessContentType(target), static_cast<std::int64_t>(st.st_size)};
}

Result<std::string> AgentContainer::GetAgentFile(const std::string& agent_id, const std::string& file_name) {
  std::shared_lock lock(mu_);
  if (auto a = LoadAgentLocked(agent_id); !a) return Fail(Wrap(a.error(), "failed to find agent"));
  if (!IsSinglePathComponent(file_name)) return Fail(FileNotFound(file_name));
  auto bytes = ReadFile(GetAgentFilesDir(agent_id) / file_name);
  if (!bytes) {
    // The error is built anew from the name the caller gave, so the full path stays out of the
    // message.
    if (bytes.error().Is(ErrorKind::kNotFound)) return Fail(FileNotFound(file_name));
    return Fail(Wrap(bytes.error(), "failed to read file"));
  }
  return bytes;
}

Status AgentContainer::RemoveAgentFile(const std::string& agent_id, const std::string& file_name) {
  std::unique_lock lock(mu_);
  if (auto a = LoadAgentLocked(agent_id); !a) return Fail(Wrap(a.error(), "failed to find agent"));
  if (!IsSinglePathComponent(file_name)) return Fail(FileNotFound(file_name));
  const fs::path path = GetAgentFilesDir(agent_id) / file_name;
  struct stat st {};
  // This check is needed because fs::remove reports no error for a missing path. lstat also finds
  // a link whose target is gone, so such a link can still be removed. Other lstat failures fall
  // through, and fs::remove reports them.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Fail(FileNotFound(file_name));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Failf("failed to remove file: remove {}: {}", path.string(), ec.message());
  return Ok();
}

}  // namespace tolvar::agent
