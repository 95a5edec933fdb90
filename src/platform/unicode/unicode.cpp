/*
 * Walks UTF-8 text one code point at a time to count, classify, map or trim it, with utf8proc
 * supplying the decoding, the categories and the case mappings. The loops advance by the length
 * DecodeRune returns, which is at least 1, so they end on malformed input too. Both trims return
 * views into the caller's buffer, which has to outlive them. TrimAsciiSpace compares bytes and
 * decodes nothing.
 */
#include "platform/unicode/unicode.h"

#include <utf8proc.h>

namespace tolvar::unicode {
namespace {

utf8proc_category_t Category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

}  // namespace

std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  utf8proc_int32_t out = 0;
  // The remaining length bounds the read, so a sequence cut off by the end of s comes back as an
  // error.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &out);
  if (n <= 0 || out < 0) {
    *cp = kReplacement;
    // Only one byte is consumed, so decoding resumes at the very next one: a string ending in E2
    // 82 yields two replacements.
    return 1;
  }
  *cp = static_cast<char32_t>(out);
  return static_cast<std::size_t>(n);
}

std::size_t CountCodePoints(std::string_view s) {
  std::size_t count = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size(); ++count) i += DecodeRune(s, i, &cp);
  return count;
}

std::size_t CountWords(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    i += DecodeRune(s, i, &cp);
    bool space = IsSpace(cp);
    // A word counts at its first character: " ab c" adds one at 'a', nothing at 'b', and one at
    // 'c'.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

bool IsSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  // NEL has the control category Cc, so the switch below would miss it.
  if (c == 0x85) return true;
  switch (Category(c)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

bool IsPunct(char32_t c) {
  switch (Category(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// Title-case letters such as U+01C5 have a category of their own (Lt), so they are neither upper
// nor lower.
bool IsUpper(char32_t c) { return Category(c) == UTF8PROC_CATEGORY_LU; }
bool IsLower(char32_t c) { return Category(c) == UTF8PROC_CATEGORY_LL; }
bool IsDigit(char32_t c) { return Category(c) == UTF8PROC_CATEGORY_ND; }

char32_t ToLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

namespace {

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  // Only a first guess: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += DecodeRune(s, i, &cp);
    AppendRune(out, map(cp));
  }
  return out;
}

}  // namespace

void AppendRune(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  // n is the number of bytes written; for values above 0x10FFFF it is 0 and out stays as it was.
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t c) { return ToLower(c); });
}

char32_t ToUpper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t c) { return ToUpper(c); });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    std::size_t len = DecodeRune(s, 0, &cp);
    if (!IsSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // The last code point starts at most three bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    // Decoding has to land exactly on the end. In "a" followed by a stray 0x80, start moves back
    // to 'a', whose length 1 does not reach 2, so the last byte alone counts as U+FFFD, which is
    // no space and ends the trim.
    if (start + DecodeRune(s, start, &cp) != s.size()) {
      start = s.size() - 1;
      cp = kReplacement;
    }
    if (!IsSpace(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string Slug(std::string_view name, char blank) {
  std::string slug;
  // Works on bytes: those of non-ASCII letters fit no range and drop out. Blanks are not merged,
  // so "A  b" with '-' gives "a--b".
  for (char c : ToLower(name)) {
    if (c == ' ') c = blank;
    if (c == blank || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) slug += c;
  }
  return slug;
}

}  // namespace tolvar::unicode
