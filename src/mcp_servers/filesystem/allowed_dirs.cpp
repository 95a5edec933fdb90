/*
 * Turns a path from a tool call into a real path, or refuses it. ResolveExisting and
 * ResolveForWrite both go through Check, which resolves the configured folders with Roots,
 * resolves the given path against the disk and compares the two with IsInside. That comparison is
 * purely textual, so it holds only for paths already freed of links and "..". Failures come back
 * as error values with a text for the caller.
 */
#include "mcp_servers/filesystem/allowed_dirs.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/unicode/unicode.h"

namespace tolvar::mcp_servers::filesystem {

namespace fs = std::filesystem;

namespace {

std::string Joined(const std::vector<std::string>& dirs) {
  std::string out;
  for (const auto& d : dirs) {
    if (!out.empty()) out += ", ";
    out += d;
  }
  return out;
}

}  // namespace

std::vector<std::string> ParseAllowedDirs(std::string_view value) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  // The <= lets the piece after a trailing comma be looked at too; once no comma is left, start
  // becomes size + 1 and the loop ends.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = unicode::TrimAsciiSpace(value.substr(start, comma - start));
    if (!piece.empty()) dirs.emplace_back(piece);
    start = comma + 1;
  }
  return dirs;
}

std::string NoAllowedDirsMessage() {
  return fmt::format(
      "no directories are allowed: add a folder in Tolvar (MCP Settings, server \"filesystem\", Settings, "
      "Allowed Root Directories, then Save & Apply), or set {} to a comma-separated list of folders",
      kAllowedDirsVariable);
}

bool IsInside(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  std::string r = root.native();
  if (p == r) return true;
  if (r.empty()) return false;
  // The root "/" already ends in a slash; a second one would give "//", and nothing would lie
  // inside it.
  if (r.back() != '/') r.push_back('/');
  // A folder that only shares the beginning of the name (/home/ab for /home/a) is outside.
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0;
}

AllowedDirs::AllowedDirs(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

std::vector<fs::path> AllowedDirs::Roots() const {
  std::vector<fs::path> roots;
  for (const auto& d : dirs_) {
    std::error_code ec;
    fs::path root = fs::canonical(d, ec);
    // A folder that is missing, or is really a file, drops out without affecting the others.
    if (ec || !fs::is_directory(root, ec)) continue;
    roots.push_back(std::move(root));
  }
  return roots;
}

Result<fs::path> AllowedDirs::ResolveExisting(std::string_view raw) const { return Check(raw, false); }
Result<fs::path> AllowedDirs::ResolveForWrite(std::string_view raw) const { return Check(raw, true); }

Result<fs::path> AllowedDirs::Check(std::string_view raw, bool may_be_new) const {
  if (dirs_.empty()) return Fail(NoAllowedDirsMessage());
  if (raw.empty()) return Fail("path is empty");
  // System calls stop at the first NUL, so the path opened could differ from the path checked.
  if (raw.find('\0') != std::string_view::npos) return Fail("path contains a NUL character");
  fs::path given{std::string(raw)};
  if (!given.is_absolute()) {
    return Failf("path {} is relative: give an absolute path inside one of the allowed directories ({})", raw,
                 Joined(dirs_));
  }
  std::vector<fs::path> roots = Roots();
  if (roots.empty()) {
    return Failf("none of the allowed directories exists ({})", Joined(dirs_));
  }

  // Only a path that would lie inside learns that it is missing.
  auto missing = [&](std::string what) -> Result<fs::path> {
    std::error_code wec;
    // weakly_canonical resolves the part that exists and normalizes the rest, so even a missing
    // path can be compared with the roots.
    fs::path near = fs::weakly_canonical(given, wec);
    bool inside = false;
    for (const auto& root : roots) inside = inside || (!wec && IsInside(near, root));
    if (!inside) return Failf("access denied: {} is outside the allowed directories ({})", raw, Joined(dirs_));
    return Fail(std::move(what));
  };

  std::error_code ec;
  fs::path real;
  // symlink_status looks at the link itself, so a dangling link counts as existing and fails in
  // canonical, instead of passing as the name of a new file.
  auto status = fs::symlink_status(given, ec);
  if (!ec && fs::exists(status)) {
    real = fs::canonical(given, ec);
    if (ec) return Failf("cannot resolve {}: {}", raw, ec.message());
  } else if (may_be_new) {
    fs::path name = given.filename();
    // The name is appended unresolved, so ".." would still look inside the folder as text while
    // naming its parent.
    if (name.empty() || name == "." || name == "..") return Failf("{} does not name a file", raw);
    fs::path folder = fs::canonical(given.parent_path(), ec);
    if (ec) return missing(fmt::format("folder of {} does not exist", raw));
    real = folder / name;
  } else {
    return missing(fmt::format("{} does not exist", raw));
  }

  for (const auto& root : roots) {
    if (IsInside(real, root)) return real;
  }
  return Failf("access denied: {} is outside the allowed directories ({})", raw, Joined(dirs_));
}

}  // namespace tolvar::mcp_servers::filesystem
