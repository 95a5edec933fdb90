// K-sortable unique ids: 4 bytes of seconds since 2014-05-13 and 16 random
// bytes, written as 27 base-62 characters that sort in time order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace tolvar {

class Ksuid {
 public:
  static Ksuid New();
  static Ksuid At(std::chrono::system_clock::time_point t, const std::array<std::uint8_t, 16>& payload);

  std::string String() const;
  std::chrono::system_clock::time_point Time() const;

 private:
  std::array<std::uint8_t, 20> bytes_{};
};

// The 27-character text of a new KSUID.
std::string NewKsuid();

}  // namespace tolvar
