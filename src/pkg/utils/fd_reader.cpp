#include "pkg/utils/fd_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolvar {

int ReadToEnd(int fd, std::string& out, size_t expected, size_t max) {
  size_t used = out.size();
  int error = 0;
  bool at_end = false;
  // One byte over the expected size, so the end shows without a second
  // buffer; past the limit by at most one byte.
  auto capped = [max](size_t size) { return max < SIZE_MAX ? std::min(size, max + 1) : size; };
  for (size_t size = capped(used + expected + 1); !at_end && error == 0 && used <= max;
       size = capped(std::max<size_t>(size * 2, used + 65536))) {
    out.resize_and_overwrite(size, [&](char* buf, size_t n) {
      while (used < n) {
        ssize_t got = ::read(fd, buf + used, n - used);
        if (got < 0) {
          if (errno == EINTR) continue;
          error = errno;
          break;
        }
        if (got == 0) {
          at_end = true;
          break;
        }
        used += static_cast<size_t>(got);
      }
      return used;
    });
  }
  return error;
}

}  // namespace tolvar
