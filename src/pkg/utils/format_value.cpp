/*
 * Renders a JSON value as text for people by walking it recursively and appending to one string.
 * Floats take a separate path that picks plain or exponent form by magnitude.
 */
#include "pkg/utils/format_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

namespace tolvar {
namespace {

// Nested values recurse into the same string: {"b":[1,null],"a":"x"} becomes "map[a:x b:[1
// <nil>]]".
void Append(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "<nil>";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      // Read as unsigned, since values above the int64_t maximum would otherwise print as
      // negative.
      out += std::to_string(value.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += FormatFloat(value.get<double>());
      return;
    case Json::value_t::string:
      // No quotes or escapes, so the string "1" and the number 1 look the same and the text cannot
      // be parsed back.
      out += value.get_ref<const std::string&>();
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ' ';
        first = false;
        Append(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // Views and pointers into `value`, which outlives them, so sorting copies no keys or items.
      std::vector<std::pair<std::string_view, const Json*>> entries;
      for (const auto& [key, item] : value.items()) entries.emplace_back(key, &item);
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : entries) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        Append(out, *item);
      }
      out += ']';
      return;
    }
    case Json::value_t::binary: {
      // Bytes print as a list of numbers.
      out += '[';
      bool first = true;
      for (uint8_t b : value.get_binary()) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
  char buf[64];
  // The shortest digits that read back, in exponent form to learn the
  // exponent; plain form when it lies in [-4, 6).
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so only a plus is skipped: "1e+06" gives 6 and
  // "1e-05" gives -5. The 'e' is always found because NaN and infinities returned earlier.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  // 123456 has exponent 5 and stays plain; 1000000 has 6 and becomes "1e+06".
  if (exponent >= -4 && exponent < 6) {
    // Overwrites the digits `s` points to, so `s` must not be used after this.
    auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  return std::string(s);
}

std::string FormatValue(const Json& value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace tolvar
