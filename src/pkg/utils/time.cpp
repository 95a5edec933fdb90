/*
 * Converts between Unix time, calendar fields and RFC 3339 text. A Timestamp counts its seconds in
 * UTC and carries the zone offset beside them, so formatting adds the offset before splitting the
 * count into date and time, and parsing subtracts it again. Fractions are kept as nanoseconds
 * counted forward from the whole second, also before 1970, which is why divisions here round down.
 */
#include "pkg/utils/time.h"

#include <time.h>

#include <fmt/format.h>

namespace tolvar {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so a leap day falls at its end; January and February belong to
  // the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: year -1 lands in era -1
  // with yoe 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // From March on, five months in a row hold 153 days; April (1) gives (153 + 2) / 5 = 31 days
  // before it.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 2024-03-05 has era 5 and doe 8770: 730485 + 8770 - 719468 = 19787.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last day of an era, 146096, gives 145999 /
  // 365 = 399, not 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year that the March count had taken them from.
  y = yoe + era * 400 + (m <= 2);
}

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The offset in force at that instant, so daylight saving time counts; 0 if the time can't be
// converted.
int32_t LocalOffset(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Rounds toward negative infinity for a positive or negative divisor: -1 over 86400 is -1, where
// plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string Format(const Timestamp& t, bool with_fraction) {
  int64_t local = t.unix_seconds + t.offset_seconds;
  int64_t days = FloorDiv(local, 86400);
  // Never negative, since days was rounded down; the clock fields below rely on it.
  int64_t secs = local - days * 86400;
  int64_t y;
  int m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (with_fraction && t.nanos != 0) {
    // Padded to nine digits before the zeros are cut: 120000000 becomes "12", and 1 stays
    // "000000001". A nonzero value ends the loop before the string is empty.
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int32_t off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

}  // namespace

std::chrono::system_clock::time_point Timestamp::TimePoint() const {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(unix_seconds) +
                                                                        nanoseconds(nanos)));
}

Timestamp Timestamp::UTC() const {
  Timestamp t = *this;
  t.offset_seconds = 0;
  return t;
}

Timestamp Timestamp::Local() const {
  Timestamp t = *this;
  t.offset_seconds = LocalOffset(unix_seconds);
  return t;
}

Timestamp FromUnixNanos(int64_t unix_nanos, int32_t offset_seconds) {
  Timestamp t;
  t.unix_seconds = FloorDiv(unix_nanos, kNanosPerSecond);
  // Lies in 0 to 999999999 even before 1970: -1 becomes second -1 and 999999999 nanoseconds.
  t.nanos = static_cast<int32_t>(unix_nanos - t.unix_seconds * kNanosPerSecond);
  t.offset_seconds = offset_seconds;
  return t;
}

Timestamp FromTimePoint(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  int64_t ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  Timestamp t = FromUnixNanos(ns);
  t.offset_seconds = LocalOffset(t.unix_seconds);
  return t;
}

Timestamp Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  Timestamp t;
  t.unix_seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.offset_seconds = LocalOffset(t.unix_seconds);
  return t;
}

std::string FormatRFC3339(const Timestamp& t) { return Format(t, false); }
std::string FormatRFC3339Nano(const Timestamp& t) { return Format(t, true); }

Result<Timestamp> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(Error(fmt::format("parsing time \"{}\" as RFC 3339: {}", text, why),
                      ErrorKind::kInvalidArgument));
  };
  size_t pos = 0;
  // Reads exactly n digits; on failure neither pos nor out changes.
  auto digits = [&](size_t n, int& out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  };
  auto literal = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day) ||
      !literal('T') || !digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':') ||
      !digits(2, second)) {
    return fail("not of the form 2006-01-02T15:04:05Z07:00");
  }
  // Must come before the day check, which uses the month as an index into a table.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // A leap second, written as 60, is refused.
  if (second > 59) return fail("second out of range");
  int32_t nanos = 0;
  if (literal('.')) {
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Each digit is worth a tenth of the one before, so ".5" gives 500000000. After nine digits
      // scale is 0, and further ones are accepted but add nothing.
      nanos += static_cast<int32_t>((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("missing fractional digits");
  }
  int32_t offset = 0;
  if (literal('Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    bool negative = text[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!digits(2, oh) || !literal(':') || !digits(2, om)) return fail("bad zone offset");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return fail("missing zone offset");
  }
  // Makes "Zjunk" an error instead of a time with a tail ignored.
  if (pos != text.size()) return fail("extra text after the time");
  int64_t days = DaysFromCivil(year, month, day);
  Timestamp t;
  // The fields are local time, so 12:38:09+05:30 loses 19800 seconds and becomes 07:08:09 UTC.
  t.unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace tolvar
