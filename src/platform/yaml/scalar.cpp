// Core-schema resolution and conversion of scalar text.
#include "platform/yaml/scalar.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace tolvar::yaml::internal {
namespace {

// Decides what an unquoted scalar's text means and converts it to a value. ResolvePlain picks the
// tag by trying null, then bool or number depending on the first character, with text as the
// fallback. The Parse functions return nullopt when the text doesn't have their form, so they can
// be tried in turn. Nothing here keeps state.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit must stand on either side of the dot: "5." and ".5" pass, while "." and "-"
  // fail.
  if (int_digits == 0 && (!dot || frac_digits == 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover text disqualifies the whole scalar: "1.2.3" stops at its second dot, at index 3 of 5.
  return i == s.size();
}

bool IsSpecialFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  return false;
}

// Takes no sign, so "-.nan" ends up as a string.
bool IsNan(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

}  // namespace

std::optional<IntValue> ParseInt(std::string_view s) {
  if (s.empty() || s.size() > 80) return std::nullopt;
  bool negative = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    i = 1;
  }
  int base = 10;
  // Needs a character after the prefix. A bare "0x" stays in base 10 and fails on the 'x'; "0777"
  // has no prefix letter and reads as decimal 777.
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o')) {
    base = s[i + 1] == 'x' ? 16 : 8;
    i += 2;
  }
  std::string_view digits = s.substr(i);
  if (digits.empty()) return std::nullopt;
  // Checking each digit first separates malformed text (nullopt) from a failed conversion below,
  // which can then only mean overflow.
  for (char c : digits) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c <= (base == 8 ? '7' : '9'));
    if (!ok) return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  IntValue out;
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    out.overflow = true;
    return out;
  }
  if (!negative) {
    if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out.i = static_cast<int64_t>(magnitude);
    } else {
      out.is_unsigned = true;
      out.u = magnitude;
    }
  } else if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    // Negating while unsigned lets the lowest int64 through: for "-9223372036854775808" the
    // magnitude is 2^63, which int64_t can't hold as a positive number.
    out.i = static_cast<int64_t>(0 - magnitude);
  } else {
    out.overflow = true;
  }
  return out;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (IsNan(s)) return std::numeric_limits<double>::quiet_NaN();
  if (IsSpecialFloat(s)) {
    return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  }
  if (!IsDecimalFloat(s)) return std::nullopt;
  // std::from_chars accepts a leading minus but no plus.
  if (s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Over- or underflow: keep the sign and the magnitude's direction.
    bool negative = s[0] == '-';
    bool tiny = s.find_first_of("eE") != std::string_view::npos &&
                s[s.find_first_of("eE") + 1] == '-';
    double m = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -m : m;
  }
  return v;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// ResolvePlain doesn't consult these words, so a plain "yes" is tagged !!str; a caller that wants
// it as a bool must ask here.
std::optional<bool> ParseOldBool(std::string_view s) {
  if (s == "y" || s == "Y" || s == "yes" || s == "Yes" || s == "YES" || s == "on" || s == "On" ||
      s == "ON") {
    return true;
  }
  if (s == "n" || s == "N" || s == "no" || s == "No" || s == "NO" || s == "off" || s == "Off" ||
      s == "OFF") {
    return false;
  }
  return std::nullopt;
}

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

}  // namespace tolvar::yaml::internal

namespace tolvar::yaml {

std::string_view ResolvePlain(std::string_view s) {
  using namespace internal;
  if (s.size() > 80) return "!!str";  // no number or keyword is that long
  // Must precede the s[0] read below, since it also catches empty text.
  if (IsNullText(s)) return "!!null";
  char c = s[0];
  bool numeric_start = IsDigit(c) || c == '-' || c == '+' || c == '.';
  if (!numeric_start) return ParseBool(s) ? "!!bool" : "!!str";
  // Integers go first because IsDecimalFloat accepts plain digits too: "123" would otherwise
  // become !!float.
  if (auto i = ParseInt(s)) {
    if (!i->overflow) return "!!int";
    // An overlong decimal is still a number; overlong hex/octal is text.
    return IsDecimalFloat(s) ? "!!float" : "!!str";
  }
  if (ParseFloat(s)) return "!!float";
  return "!!str";
}

}  // namespace tolvar::yaml
