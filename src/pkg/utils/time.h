// Points in time with the offset of the zone they were made or read in, and
// their RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace tolvar {

struct Timestamp {
  // 0001-01-01T00:00:00Z, the zero time that unset record fields hold.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;  // the instant, whole seconds
  int32_t nanos = 0;                        // 0..999999999 after them
  int32_t offset_seconds = 0;               // east of UTC; 0 is written "Z"

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  int64_t UnixNanos() const { return unix_seconds * 1'000'000'000 + nanos; }
  std::chrono::system_clock::time_point TimePoint() const;
  // The same instant, written in UTC or in the local zone.
  Timestamp UTC() const;
  Timestamp Local() const;

  // Same instant and same offset.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  // Orders by instant only.
  bool Before(const Timestamp& other) const {
    return unix_seconds != other.unix_seconds ? unix_seconds < other.unix_seconds
                                              : nanos < other.nanos;
  }
};

// Now in the local zone.
Timestamp Now();
// An instant in the local zone.
Timestamp FromTimePoint(std::chrono::system_clock::time_point tp);
Timestamp FromUnixNanos(int64_t unix_nanos, int32_t offset_seconds = 0);

// "2006-01-02T15:04:05Z07:00"
std::string FormatRFC3339(const Timestamp& t);
// As above with the fraction of the second, trailing zeros trimmed and the
// point left out when it is zero: "2006-01-02T15:04:05.5+01:00".
std::string FormatRFC3339Nano(const Timestamp& t);
// Either form, with 0 to 9 fractional digits (further digits are dropped).
Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace tolvar
