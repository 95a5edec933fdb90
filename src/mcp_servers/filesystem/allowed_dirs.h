// The folders a filesystem tool server may touch, and the check that every
// path of a tool call must pass: after symbolic links and ".." are resolved
// the real path must be one of the folders or lie inside one.
//
// Immutable after construction; Resolve may be called from any task.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"

namespace tolvar::mcp_servers::filesystem {

// The variable that names the folders, joined by ",".
inline constexpr char kAllowedDirsVariable[] = "MCP_ALLOWED_DIRS";

// Pieces of the variable's value, trimmed, empty ones dropped.
std::vector<std::string> ParseAllowedDirs(std::string_view value);

// The refusal when no folder is allowed; it says how to allow one.
std::string NoAllowedDirsMessage();

class AllowedDirs {
 public:
  explicit AllowedDirs(std::vector<std::string> dirs);

  const std::vector<std::string>& configured() const { return dirs_; }
  // The configured folders that exist now, resolved; folders may appear
  // after the server started, so this is worked out on every call.
  std::vector<std::filesystem::path> Roots() const;

  // The real path of an existing file or folder inside the allowed folders.
  Result<std::filesystem::path> ResolveExisting(std::string_view raw) const;
  // The same for a file that is about to be written: it may not exist yet,
  // its folder must.
  Result<std::filesystem::path> ResolveForWrite(std::string_view raw) const;

 private:
  Result<std::filesystem::path> Check(std::string_view raw, bool may_be_new) const;

  std::vector<std::string> dirs_;
};

// Whether `path` is `root` or lies inside it; both already resolved.
bool IsInside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tolvar::mcp_servers::filesystem
