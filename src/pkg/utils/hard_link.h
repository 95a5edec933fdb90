// A second name for a file, made without replacing anything.
#pragma once

#include <filesystem>

#include "pkg/utils/error.h"

namespace tolvar {

// Gives the file at `from` the second name `to`, which must not exist yet:
// a file that appeared under `to` meanwhile is never replaced. Both must be
// on one file system. Failure: the system's reason.
Status LinkNew(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tolvar
