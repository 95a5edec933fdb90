#include "pkg/utils/duration.h"

#include <cstdint>

namespace tolvar {
namespace {

// `v` as a number with `prec` decimals of which trailing zeros (and then
// the point) are dropped: Fraction(1500, 3) is "1.5".
std::string Fraction(uint64_t v, int prec) {
  std::string frac;
  bool any = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    any = any || digit != 0;
    if (any) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  // Magnitude as unsigned so that the most negative value works.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  if (u < 1'000) return out + std::to_string(u) + "ns";
  if (u < 1'000'000) return out + Fraction(u, 3) + "\u00b5s";
  if (u < 1'000'000'000) return out + Fraction(u, 6) + "ms";
  uint64_t whole_seconds = u / 1'000'000'000;
  std::string seconds = Fraction(whole_seconds % 60 * 1'000'000'000 + u % 1'000'000'000, 9) + "s";
  uint64_t minutes = whole_seconds / 60;
  if (minutes == 0) return out + seconds;
  uint64_t hours = minutes / 60;
  if (hours == 0) return out + std::to_string(minutes) + "m" + seconds;
  return out + std::to_string(hours) + "h" + std::to_string(minutes % 60) + "m" + seconds;
}

}  // namespace tolvar
