// Errors from failed system calls.
#pragma once

#include <filesystem>
#include <string_view>

#include "pkg/utils/error.h"

namespace tolvar {

// strerror's words, kNotFound for ENOENT and kIO otherwise; with a step (and
// a path) in front as "open /p: words".
Error ErrnoError(int err);
Error ErrnoError(std::string_view what, int err);
Error ErrnoError(std::string_view what, const std::filesystem::path& path, int err);

}  // namespace tolvar
