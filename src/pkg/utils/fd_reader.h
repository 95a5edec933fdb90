// Reading a file descriptor to its end: files, pipes, process output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvar {

// Appends what is left to read from `fd` to `out`, retrying interrupted
// reads; `expected` (the file's size, when known) sizes the first buffer.
// Stops once `out` holds more than `max` bytes, so the caller tells an
// overlong input by its size. Returns 0 at the end, or the failed read's errno.
int ReadToEnd(int fd, std::string& out, std::size_t expected = 0, std::size_t max = SIZE_MAX);

}  // namespace tolvar
