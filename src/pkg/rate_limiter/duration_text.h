// Durations with unit letters, largest unit first ("1m0s", "500ms").
#pragma once

#include <chrono>
#include <string>

namespace tolvar::rate_limiter::detail {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tolvar::rate_limiter::detail
