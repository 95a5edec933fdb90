// Durations as text with unit letters, largest unit first: "0s", "500ms",
// "1.5s", "1m0s", "1h0m0s", "1µs", "-2.5ms".
#pragma once

#include <chrono>
#include <string>

namespace tolvar {

std::string FormatDuration(std::chrono::nanoseconds d);

// Any other duration type, rounded toward zero to nanoseconds.
template <typename Rep, typename Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace tolvar
