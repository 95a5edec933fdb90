// The picture the attachment benchmarks save: noise that does not compress,
// behind a PNG signature, the same bytes every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvar::bench {

inline std::string RandomBytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  out.replace(0, 8, "\x89PNG\r\n\x1A\n");
  return out;
}

}  // namespace tolvar::bench
