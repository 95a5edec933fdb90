// A file that could not be read is never lost or written over.
#pragma once

#include <filesystem>

#include "pkg/utils/error.h"

namespace tolvar {

// Renames the file to "<name>.damaged-<UTC time>" beside it (with "-2",
// "-3", ... when that name is taken), so that a new file can take its place
// without the old bytes being lost. Returns the new path.
Result<std::filesystem::path> KeepDamaged(const std::filesystem::path& path);

}  // namespace tolvar
