/*
 * Builds the wait text of rate-limit messages. FormatDuration splits nanoseconds into units and
 * leaves decimals to Fixed.
 */
#include "pkg/rate_limiter/duration_text.h"

#include <cstdint>

namespace tolvar::rate_limiter::detail {

namespace {

// `v` with `prec` decimal places, trailing zeros (and a bare point) dropped.
std::string Fixed(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores leading zeros lost by to_string: 1050000 at 6 places leaves 50000, padded to
    // "050000", giving "1.05".
    digits.insert(0, prec - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negating as unsigned also gives the right magnitude for the lowest int64 value.
  std::uint64_t u = neg ? std::uint64_t(0) - std::uint64_t(n) : std::uint64_t(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = Fixed(u, 3) + "\u00b5s";
    else out = Fixed(u, 6) + "ms";
  } else {
    // Seconds are kept even when 0: 90s gives "1m30s", one hour "1h0m0s".
    out = Fixed(u % 60000000000ULL, 9) + "s";
    std::uint64_t minutes = u / 60000000000ULL;
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      std::uint64_t hours = minutes / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tolvar::rate_limiter::detail
