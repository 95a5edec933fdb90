#include "pkg/utils/sys_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tolvar {
namespace {

ErrorKind ErrnoKind(int err) { return err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO; }

}  // namespace

Error ErrnoError(int err) { return Error(std::strerror(err), ErrnoKind(err)); }

Error ErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)), ErrnoKind(err));
}

Error ErrnoError(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)), ErrnoKind(err));
}

}  // namespace tolvar
