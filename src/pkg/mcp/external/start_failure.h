// Why a tool server did not start, told the way its user can act on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/utils/error.h"

namespace tolvar::mcp::external {

// The reason of a failed start in a line (a missing program, no answer to
// initialize in time, ...), followed by the last lines the server wrote to its
// standard error when there are any.
std::string StartFailureReason(const Error& err, const std::string& command,
                               const std::vector<std::string>& stderr_tail);

// The last `count` non-empty lines of `path` from byte `offset` on (from its
// start when the file is shorter, as after it was emptied); none when it
// cannot be read.
std::vector<std::string> LastLinesFrom(const std::string& path, std::uintmax_t offset, std::size_t count);

}  // namespace tolvar::mcp::external
