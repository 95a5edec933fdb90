/*
 * Estimates the token count of a text in one pass over its UTF-8 bytes. Each character is classed,
 * by a table for ASCII and by the Unicode library beyond it; separators close the word being read,
 * other characters extend it and mark its shape. A closed word is priced from its byte length and
 * shape.
 */
#include "pkg/folderproc/tokens.h"

#include <array>

#include "pkg/utils/fs.h"
#include "platform/unicode/unicode.h"

namespace tolvar::folderproc {
namespace {

enum CharClass : std::uint8_t { kSeparator, kDigit, kUpper, kLower, kOther };

constexpr std::array<std::uint8_t, 128> MakeAsciiClasses() {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    std::uint8_t cls = kOther;
    if (c >= '0' && c <= '9') cls = kDigit;
    else if (c >= 'A' && c <= 'Z') cls = kUpper;
    else if (c >= 'a' && c <= 'z') cls = kLower;
    else if (c == ' ' || (c >= '\t' && c <= '\r')) cls = kSeparator;
    else {
      // ASCII punctuation; "$+<=>^`|~" are symbols and stay inside words.
      constexpr std::string_view kPunct = "!\"#%&'()*,-./:;?@[\\]_{}";
      if (kPunct.find(static_cast<char>(c)) != std::string_view::npos) cls = kSeparator;
    }
    t[static_cast<std::size_t>(c)] = cls;
  }
  return t;
}

constexpr auto kAscii = MakeAsciiClasses();

CharClass Classify(char32_t c) {
  if (unicode::IsSpace(c) || unicode::IsPunct(c)) return kSeparator;
  if (unicode::IsDigit(c)) return kDigit;
  if (unicode::IsUpper(c)) return kUpper;
  if (unicode::IsLower(c)) return kLower;
  return kOther;
}

// The shape of one word, gathered while it is read.
struct Word {
  std::size_t bytes = 0;
  bool upper = false;
  bool lower = false;
  bool other = false;  // neither a letter with case nor a digit

  // Digits set no flag, so an empty word would pass as a number too; callers price a word only
  // when `bytes` is above 0.
  bool isNumber() const { return !upper && !lower && !other; }
  bool containsMixedCaseOrSpecial() const { return (upper && lower) || other; }
};

std::int64_t estimateWordTokens(const Word& w) {
  auto n = static_cast<std::int64_t>(w.bytes);
  // Numbers are tested first, so "1234" costs 2 and not the flat 1 of short words. Both divisions
  // round up: "world" costs (5 + 3) / 4 = 2, and "Hello" one more for its mixed case.
  if (w.isNumber()) return (n + 2) / 3;
  if (n <= 4) return 1;
  return (n + 3) / 4 + (w.containsMixedCaseOrSpecial() ? 1 : 0);
}

}  // namespace

std::int64_t estimateClaudeTokens(std::string_view text) {
  std::int64_t sum = 0;
  Word word;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    auto b = static_cast<unsigned char>(text[i]);
    CharClass cls;
    std::size_t len = 1;
    if (b < 0x80) {
      cls = static_cast<CharClass>(kAscii[b]);
      if (cls == kSeparator) {
        if (b == '\n') {
          ++sum;
        } else if (b == ' ' && i > 0 && (text[i - 1] == '.' || text[i - 1] == ',')) {
          ++sum;
        }
      }
    } else {
      char32_t cp;
      len = unicode::DecodeRune(text, i, &cp);
      cls = Classify(cp);
    }
    if (cls == kSeparator) {
      if (word.bytes > 0) {
        sum += estimateWordTokens(word);
        word = Word{};
      }
    } else {
      word.bytes += len;
      word.upper |= cls == kUpper;
      word.lower |= cls == kLower;
      word.other |= cls == kOther;
    }
    i += len;
  }
  // A word at the very end has no separator to close it.
  if (word.bytes > 0) sum += estimateWordTokens(word);
  // Integer division: a sum below 10 gains nothing, while 11 becomes 12.
  return sum + sum / 10;
}

Result<std::int64_t> EstimateFileTokens(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return estimateClaudeTokens(*text);
}

}  // namespace tolvar::folderproc
