/*
 * Formats a double as text by peeling off the special values and whole numbers first, then taking
 * the shortest digits from fmt and rearranging them where fmt's choice of notation differs from
 * the one wanted here.
 */
#include "pkg/agent/prompt_template/js_number.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace tolvar::agent::prompt_template {

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Negative zero also compares equal to 0, so it loses its sign here.
  if (value == 0) return "0";
  double magnitude = std::fabs(value);
  if (value == std::trunc(value) && magnitude < 1e21) return fmt::format("{:.0f}", value);

  // The shortest digits that read back as the value, then laid out as
  // fixed notation between 1e-6 and 1e21 and as "1.5e+21" / "1e-7" outside.
  std::string shortest = fmt::format("{}", value);
  auto e = shortest.find('e');
  // Without an exponent fmt has already chosen fixed notation, and the text is final.
  if (e == std::string::npos) return shortest;
  std::string mantissa = shortest.substr(0, e);
  int exponent = std::atoi(shortest.c_str() + e + 1);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    bool negative = mantissa[0] == '-';
    std::string digits;
    for (char c : mantissa) {
      if (c >= '0' && c <= '9') digits += c;
    }
    std::string out = negative ? "-" : "";
    // For 1.5e-05 the digits are "15" and the exponent is -5, so four zeros follow "0." and the
    // result is 0.000015.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    }
    return out;
  }
  // The exponent is written again from its number to drop fmt's zero padding: "1e-07" becomes
  // "1e-7".
  return fmt::format("{}e{}{}", mantissa, exponent < 0 ? "-" : "+", std::abs(exponent));
}

}  // namespace tolvar::agent::prompt_template
