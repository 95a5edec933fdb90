// The writer: block-style YAML straight into one string. Written by hand
// rather than through libyaml's emitter so that a multi-megabyte scalar costs
// one scan and one copy.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "platform/yaml/scalar.h"
#include "platform/yaml/yaml.h"

namespace tolvar::yaml {
namespace {

constexpr int kIndent = 4;
// libyaml refuses implicit keys longer than 1024 characters.
constexpr size_t kMaxImplicitKey = 1000;

size_t Utf8Length(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  size_t len;
  uint32_t min;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  uint32_t cp = c & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Returns false and fills `fixed` when `s` holds invalid UTF-8.
bool ValidUtf8(std::string_view s, std::string& fixed) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs, sixteen or eight bytes at a time.
#if defined(__SSE2__)
    while (i + 16 <= n && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) i += 16;
#endif
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    size_t len = Utf8Length(p + i, n - i);
    if (len == 0) break;
    i += len;
  }
  if (i >= n) return true;
  fixed.assign(s.substr(0, i));
  while (i < n) {
    size_t len = Utf8Length(p + i, n - i);
    if (len == 0) {
      fixed += "\xEF\xBF\xBD";
      ++i;
    } else {
      fixed.append(s.substr(i, len));
      i += len;
    }
  }
  return false;
}

// Characters that YAML cannot hold raw in any style (besides \n and \t):
// C0 controls, DEL, C1 controls (NEL included), line and paragraph
// separators, the byte-order mark and the two non-characters U+FFFE/FFFF.
// `s` is valid UTF-8. Returns the length of the sequence at i, or 0.
size_t SpecialAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20) return c == '\n' || c == '\t' ? 0 : 1;
  if (c == 0x7F) return 1;
  if (c < 0x80) return 0;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return 2;
  if (c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return 3;
  if (c == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return 3;
  if (c == 0xEF && at(1) == 0xBF && (at(2) == 0xBE || at(2) == 0xBF)) return 3;
  return 0;
}

// What a scan found, as bits of one word: a struct of flags went through
// memory at every return, which cost more than scanning a short string.
struct Scan {
  enum : unsigned {
    kSpecial = 1,
    kNewline = 2,
    kTab = 4,
    kCommentOrValue = 8,  // ": " or " #"
    kInvalid = 16,        // a byte that is not part of well-formed UTF-8
  };
  unsigned bits = 0;
  bool special() const { return bits & kSpecial; }
  bool newline() const { return bits & kNewline; }
  bool invalid() const { return bits & kInvalid; }
};

// One byte that ScanText must look at: controls, DEL and above, ':' and
// '#'. Spaces matter only next to ':' or '#', which look at them.
inline bool Loud(unsigned char c) { return c < 0x20 || c >= 0x7F || c == ':' || c == '#'; }

// True when none of the eight bytes at p is loud.
bool Quiet8(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, 8);
  auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t low = (w - kOnes * 0x20) & ~w & kHigh;  // a byte < 0x20
  const uint64_t high = (w | (w + kOnes)) & kHigh;         // a byte >= 0x7F
  return (low | high | zero_byte(w ^ (kOnes * ':')) | zero_byte(w ^ (kOnes * '#'))) == 0;
}

#if defined(__SSE2__)
// Which of the sixteen bytes at p are loud: bytes >= 0x80 compare below
// 0x20 as signed bytes, as the controls do.
unsigned Loud16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i loud = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')), _mm_cmpeq_epi8(v, _mm_set1_epi8('#'))));
  return static_cast<unsigned>(_mm_movemask_epi8(loud));
}
#endif

// Looks at the loud byte at i, in order; a UTF-8 sequence is checked at
// its first byte and `covered` moves past it, so that its other bytes are
// not looked at again.
inline void ScanAt(std::string_view s, size_t i, Scan& scan, size_t& covered) {
  if (i < covered) return;
  const char* p = s.data();
  const size_t n = s.size();
  auto c = static_cast<unsigned char>(p[i]);
  if (c >= 0x80) {
    // Most text above ASCII is two-byte letters, none of them special (only
    // C2 leads those).
    if (c >= 0xC3 && c <= 0xDF && i + 1 < n && (static_cast<unsigned char>(p[i + 1]) & 0xC0) == 0x80) {
      covered = i + 2;
      return;
    }
    // Then three-byte ones (dashes, curly quotes): of E1-EC with two
    // continuation bytes, only the separators E2 80 A8/A9 are special.
    if (c >= 0xE1 && c <= 0xEC && i + 2 < n && (static_cast<unsigned char>(p[i + 1]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(p[i + 2]) & 0xC0) == 0x80) {
      covered = i + 3;
      if (c == 0xE2 && static_cast<unsigned char>(p[i + 1]) == 0x80 && (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8) {
        scan.bits |= Scan::kSpecial;
      }
      return;
    }
    const size_t len = Utf8Length(reinterpret_cast<const unsigned char*>(p + i), n - i);
    if (len == 0) {
      scan.bits |= Scan::kInvalid;
      return;
    }
    covered = i + len;
    if (SpecialAt(s, i) != 0) scan.bits |= Scan::kSpecial;
    return;
  }
  if (c == '\n') {
    scan.bits |= Scan::kNewline;
  } else if (c == '\t') {
    scan.bits |= Scan::kTab;
  } else if (c == ':') {
    if (i + 1 == n || p[i + 1] == ' ') scan.bits |= Scan::kCommentOrValue;
  } else if (c == '#') {
    if (i > 0 && p[i - 1] == ' ') scan.bits |= Scan::kCommentOrValue;
  } else if (SpecialAt(s, i) != 0) {
    scan.bits |= Scan::kSpecial;
  }
}



Scan ScanText(std::string_view s) {
  Scan scan;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  size_t covered = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    for (unsigned loud = Loud16(p + i); loud != 0; loud &= loud - 1) {
      ScanAt(s, i + __builtin_ctz(loud), scan, covered);
    }
  }
  // The rest as the last sixteen bytes, those looked at already left out:
  // a byte at a time it cost more than the blocks before it.
  if (i < n && n >= 16) {
    const size_t from = n - 16;
    for (unsigned loud = Loud16(p + from) & (~0u << (i - from)); loud != 0; loud &= loud - 1) {
      ScanAt(s, from + __builtin_ctz(loud), scan, covered);
    }
    return scan;
  }
#endif
  for (; i + 8 <= n && Quiet8(p + i); i += 8) {
  }
  for (; i < n; ++i) {
    if (Loud(static_cast<unsigned char>(p[i]))) ScanAt(s, i, scan, covered);
  }
  return scan;
}

// The scan of `raw`, and in `s` the text to write: `raw`, or its repair
// into `fixed` when it holds invalid UTF-8. Well-formed text is read once.
Scan ScanValid(std::string_view raw, std::string& fixed, std::string_view& s) {
  Scan scan = ScanText(raw);
  s = raw;
  if (scan.invalid() && !ValidUtf8(raw, fixed)) {
    s = fixed;
    scan = ScanText(s);
  }
  return scan;
}

// Text a reader could take for a number, date or time of any YAML version.
bool NumberLike(std::string_view s) {
  size_t i = (s[0] == '-' || s[0] == '+' || s[0] == '.') ? 1 : 0;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              std::strchr("xXoO_+-.:TtZz ", c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

// Characters that cannot start a plain scalar (NUL as strchr would find it).
constexpr auto kIndicator = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("-?:,[]{}#&*!|>'\"%@` ")) t[static_cast<unsigned char>(c)] = true;
  t[0] = true;
  return t;
}();

bool PlainOk(std::string_view s, const Scan& scan) {
  if (s.empty() || (scan.bits & ~Scan::kInvalid) != 0) return false;
  if (kIndicator[static_cast<unsigned char>(s.front())]) return false;
  if (s.back() == ' ') return false;
  if (s.starts_with("...")) return false;
  if (ResolvePlain(s) != "!!str") return false;
  if (internal::ParseOldBool(s)) return false;
  if (NumberLike(s)) return false;
  return true;
}

bool LiteralOk(std::string_view s, const Scan& scan) {
  if (!scan.newline() || scan.special()) return false;
  // Block indentation is taken from the first line with any character: it
  // must not start with white space, and a string of only line breaks
  // cannot be told apart from an empty one.
  size_t first = s.find_first_not_of('\n');
  if (first == std::string_view::npos) return false;
  return s[first] != ' ' && s[first] != '\t';
}

void AppendSpaces(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

// At most `most` bytes written at the end of `out` by `fill`, which returns
// where it stopped: the indent, a key and its colon in one step rather than
// three appends, each of which cost more than the bytes it wrote.
template <typename Fill>
inline void Put(std::string& out, size_t most, Fill&& fill) {
  const size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* buf, size_t) { return static_cast<size_t>(fill(buf + at) - buf); });
}

// `n` spaces at o, stored eight at a time: the room must hold n + 7 bytes.
inline char* Spaces(char* o, int n) {
  for (int k = 0; k < n; k += 8) std::memcpy(o + k, "        ", 8);
  return o + n;
}

// The n (1 to 31) bytes at s copied to o in a few loads and stores that
// overlap, rather than a call.
inline char* CopyShort(char* o, const char* s, size_t n) {
  auto copy = [&](size_t at, auto word) {
    std::memcpy(&word, s + at, sizeof word);
    std::memcpy(o + at, &word, sizeof word);
  };
  if (n >= 16) {
    copy(0, uint64_t{});
    copy(8, uint64_t{});
    copy(n - 16, uint64_t{});
    copy(n - 8, uint64_t{});
  } else if (n >= 8) {
    copy(0, uint64_t{});
    copy(n - 8, uint64_t{});
  } else if (n >= 4) {
    copy(0, uint32_t{});
    copy(n - 4, uint32_t{});
  } else {
    o[0] = s[0];
    o[n / 2] = s[n / 2];
    o[n - 1] = s[n - 1];
  }
  return o + n;
}

#if defined(__SSE2__)
// Which of the sixteen bytes at p a double-quoted scalar may not hold as
// they are: quotes, backslashes, controls, DEL, and the first bytes of the
// only sequences above ASCII that may need an escape (C2, E2, EF: the text
// is well-formed UTF-8 here, so other bytes above ASCII go as they are).
unsigned Escapable16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Bytes above ASCII compare below 0x20 as signed bytes: only 0..0x1F.
  const __m128i control = _mm_and_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpgt_epi8(v, _mm_set1_epi8(-1)));
  const __m128i ascii = _mm_or_si128(
      _mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  const __m128i lead = _mm_or_si128(
      _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC2))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF)))));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ascii, lead)));
}
#endif

// The escape of the character at s[i], which is special or one of the four
// that double quotes escape, into `o`: the bytes written; `special` gets
// the length of what it stands for. 0 when it goes as it is.
size_t EscapeAt(std::string_view s, size_t i, char* o, size_t& special) {
  auto c = static_cast<unsigned char>(s[i]);
  auto put = [&](std::string_view e) {
    std::memcpy(o, e.data(), e.size());
    return e.size();
  };
  auto hex = [&](unsigned char b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    o[0] = '\\';
    o[1] = 'x';
    o[2] = kDigits[b >> 4];
    o[3] = kDigits[b & 15];
    return size_t{4};
  };
  special = 1;
  switch (c) {
    case '"': return put("\\\"");
    case '\\': return put("\\\\");
    case '\n': return put("\\n");
    case '\t': return put("\\t");
    default: break;
  }
  special = SpecialAt(s, i);
  if (special == 0) return 0;
  if (special == 1) {
    switch (c) {
      case 0: return put("\\0");
      case '\a': return put("\\a");
      case '\b': return put("\\b");
      case '\v': return put("\\v");
      case '\f': return put("\\f");
      case '\r': return put("\\r");
      case 0x1B: return put("\\e");
      default: return hex(c);
    }
  }
  if (special == 2) {
    auto c2 = static_cast<unsigned char>(s[i + 1]);
    return c2 == 0x85 ? put("\\N") : hex(c2);
  }
  auto c2 = static_cast<unsigned char>(s[i + 1]);
  auto c3 = static_cast<unsigned char>(s[i + 2]);
  if (c == 0xE2) return put(c3 == 0xA8 ? "\\L" : "\\P");
  if (c2 == 0xBB) return put("\\uFEFF");
  return put(c3 == 0xBE ? "\\uFFFE" : "\\uFFFF");
}

void NoPause() {}

// `s` is well-formed UTF-8 (as ScanValid gives it). Written through a
// pointer a piece at a time: a long answer holds an escape every few words,
// and an append per escape cost more than the text's copy. `between` runs
// after each piece, while `out` holds only whole escapes.
template <typename Between = void (*)()>
void AppendDoubleQuoted(std::string& out, std::string_view s, Between between = NoPause) {
  // No escape is longer than four times what it stands for; the sixteen
  // spare bytes take a whole block stored before it is looked at.
  constexpr size_t kPiece = 16 << 10;
  constexpr size_t kSpare = 16;
  out += '"';
  for (size_t from = 0; from < s.size();) {
    const size_t piece = std::min(kPiece, s.size() - from);
    const size_t at = out.size();
    size_t next = from;
    out.resize_and_overwrite(at + 4 * piece + kSpare, [&](char* buf, size_t) {
      char* o = buf + at;
      size_t i = from;
      const size_t end = from + piece;
      while (i < end) {
#if defined(__SSE2__)
        // Mostly bytes that go as they are: sixteen at a time, stored
        // before they are looked at.
        if (i + 16 <= s.size()) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
          const unsigned hit = Escapable16(s.data() + i);
          if (hit == 0) {
            const size_t step = std::min<size_t>(16, end - i);
            i += step;
            o += step;
            continue;
          }
          const auto k = static_cast<size_t>(__builtin_ctz(hit));
          if (i + k >= end) {
            o += end - i;
            i = end;
            break;
          }
          i += k;
          o += k;
        }
#endif
        // A dash or curly quote (E2 but for the separators E2 80 A8/A9) goes
        // as it is; its other bytes need no look.
        if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() &&
            !(static_cast<unsigned char>(s[i + 1]) == 0x80 && (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8)) {
          *o++ = s[i++];
          continue;
        }
        size_t special = 0;
        const size_t written = EscapeAt(s, i, o, special);
        if (written == 0) {
          *o++ = s[i++];
        } else {
          o += written;
          i += special;
        }
      }
      next = i;
      return static_cast<size_t>(o - buf);
    });
    from = next;
    between();
  }
  out += '"';
}

// Lines of `s` as a literal block whose content sits at `indent`. Written
// through a pointer a piece at a time: an answer breaks its lines every few
// words, and four appends per line cost more than the line's copy.
template <typename Between = void (*)()>
void AppendLiteral(std::string& out, std::string_view s, int indent, Between between = NoPause) {
  constexpr size_t kPiece = 16 << 10;
  size_t end = s.size();
  while (end > 0 && s[end - 1] == '\n') --end;
  size_t trailing = s.size() - end;
  Put(out, 3, [trailing](char* o) {
    *o++ = '|';
    if (trailing != 1) *o++ = trailing == 0 ? '-' : '+';
    *o = '\n';
    return o + 1;
  });
  const std::string_view body = s.substr(0, end);
  const size_t pad = static_cast<size_t>(indent);
  auto line_end = [&](size_t from) {
    const size_t nl = body.find('\n', from);
    return nl == std::string_view::npos ? body.size() : nl;
  };
  size_t pos = 0;
  size_t nl = line_end(0);
  while (pos <= body.size()) {
    // A line longer than a piece gets a piece of its own.
    const size_t room = std::max(kPiece, pad + 7 + (nl - pos) + 1);
    const size_t at = out.size();
    out.resize_and_overwrite(at + room, [&](char* buf, size_t) {
      char* o = buf + at;
      char* const stop = o + room;
      while (pos <= body.size()) {
        const size_t len = nl - pos;
        // The indent is stored eight spaces at a time, up to seven more
        // than it needs.
        if (static_cast<size_t>(stop - o) < (len > 0 ? pad + 7 + len : 0) + 1) break;
        if (len > 0) {
          o = Spaces(o, indent);
          std::memcpy(o, body.data() + pos, len);
          o += len;
        }
        *o++ = '\n';
        pos = nl + 1;
        if (pos <= body.size()) nl = line_end(pos);
      }
      return static_cast<size_t>(o - buf);
    });
    between();
  }
  for (size_t i = 1; i < trailing; ++i) out += '\n';
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  std::string text = fmt::format("{}", d);
  // Keep it a float when read back.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// About the length of the text, so that it is written into one buffer.
size_t SizeHint(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      size_t n = 0;
      for (const auto& [key, item] : value.items()) n += key.size() + 24 + SizeHint(item);
      return n;
    }
    case Json::value_t::array: {
      size_t n = 0;
      for (const Json& item : value) n += 24 + SizeHint(item);
      return n;
    }
    case Json::value_t::string: {
      size_t n = value.get_ref<const std::string&>().size();
      return n + n / 16 + 8;  // room for escapes and the indent of block lines
    }
    default:
      return 24;
  }
}

// True when the key went plain as it was given.
bool AppendKey(std::string& out, std::string_view raw, int indent) {
  std::string fixed;
  std::string_view key;
  Scan scan = ScanValid(raw, fixed, key);
  if (key.size() <= kMaxImplicitKey) {
    if (PlainOk(key, scan)) {
      out.append(key);
      return key.data() == raw.data();
    }
    AppendDoubleQuoted(out, key);
    return false;
  }
  // An explicit key: "? key" and the ":" on the next line.
  out += "? ";
  AppendDoubleQuoted(out, key);
  out += '\n';
  AppendSpaces(out, indent);
  return false;
}

}  // namespace

namespace {

// Whether the n (1 to 31) bytes at a and b are the same, in a few loads
// that overlap rather than a call: keys of one size ("role", "type",
// "text") meet at nearly every look, and a call per look cost more than
// the rest of the key.
inline bool SameShort(const char* a, const char* b, size_t n) {
  auto same = [&](size_t at, auto word) {
    decltype(word) x, y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return x == y;
  };
  if (n >= 16) return same(0, uint64_t{}) && same(8, uint64_t{}) && same(n - 16, uint64_t{}) && same(n - 8, uint64_t{});
  if (n >= 8) return same(0, uint64_t{}) && same(n - 8, uint64_t{});
  if (n >= 4) return same(0, uint32_t{}) && same(n - 4, uint32_t{});
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

}  // namespace

[[gnu::always_inline]] inline bool Emitter::SeenPlain(std::string_view s) const {
  if (s.empty() || s.size() > sizeof(Seen::text)) return false;
  const Seen& seen = plain_seen_[SeenSlot(s)];
  return seen.size == s.size() && SameShort(seen.text, s.data(), s.size());
}

void Emitter::NotePlain(std::string_view s) {
  if (s.empty() || s.size() > sizeof(Seen::text)) return;
  Seen& seen = plain_seen_[SeenSlot(s)];
  seen.size = static_cast<uint8_t>(s.size());
  std::memcpy(seen.text, s.data(), s.size());
}

[[gnu::always_inline]] inline void Emitter::Lay(Frame& f) {
  f.opened = true;
  switch (f.at.kind) {
    case Where::kTop:
      f.indent = 0;
      f.inline_first = false;
      break;
    case Where::kAfterColon:
      out_ += '\n';
      f.indent = f.at.indent + kIndent;
      f.inline_first = false;
      break;
    case Where::kItem:
      f.indent = f.at.indent + 2;
      f.inline_first = true;
      break;
  }
}

[[gnu::always_inline]] inline Emitter::Where Emitter::BeforeValue() {
  if (frames_.empty()) return {Where::kTop, 0};
  Frame& f = frames_.back();
  if (f.mapping) return {Where::kAfterColon, f.indent};
  Open(f);
  const int pad = !f.first || !f.inline_first ? f.indent : 0;
  f.first = false;
  Put(out_, static_cast<size_t>(pad) + 7 + 2, [pad](char* o) {
    o = Spaces(o, pad);
    o[0] = '-';
    o[1] = ' ';
    return o + 2;
  });
  return {Where::kItem, f.indent};
}

void Emitter::BeginMapping() { frames_.push_back(Frame{.mapping = true, .at = BeforeValue()}); }
void Emitter::BeginSequence() { frames_.push_back(Frame{.mapping = false, .at = BeforeValue()}); }

void Emitter::End() {
  if (frames_.back().opened) {
    frames_.pop_back();
    return;
  }
  const Frame f = frames_.back();
  frames_.pop_back();
  // Empty: written in flow style where its value goes.
  const bool after_colon = f.at.kind == Where::kAfterColon;
  Put(out_, 4, [&](char* o) {
    if (after_colon) *o++ = ' ';
    o[0] = f.mapping ? '{' : '[';
    o[1] = f.mapping ? '}' : ']';
    o[2] = '\n';
    return o + 3;
  });
}

void Emitter::Key(std::string_view key) {
  Frame& f = frames_.back();
  Open(f);
  const int pad = !f.first || !f.inline_first ? f.indent : 0;
  f.first = false;
  if (SeenPlain(key)) {
    Put(out_, static_cast<size_t>(pad) + 7 + key.size() + 1, [&](char* o) {
      o = CopyShort(Spaces(o, pad), key.data(), key.size());
      *o = ':';
      return o + 1;
    });
    return;
  }
  AppendSpaces(out_, pad);
  if (AppendKey(out_, key, f.indent)) NotePlain(key);
  out_ += ':';
}

int Emitter::BeforeScalar() {
  Where w = BeforeValue();
  switch (w.kind) {
    case Where::kTop: return 2;
    case Where::kAfterColon:
      out_ += ' ';
      return w.indent + kIndent;
    case Where::kItem: return w.indent + 2;
  }
  return 2;
}

void Emitter::Member(std::string_view key, std::string_view value) {
  Frame& f = frames_.back();
  if (!f.mapping || !SeenPlain(key) || !SeenPlain(value)) {
    Key(key);
    String(value);
    return;
  }
  Open(f);
  const int pad = !f.first || !f.inline_first ? f.indent : 0;
  f.first = false;
  Put(out_, static_cast<size_t>(pad) + 7 + key.size() + 2 + value.size() + 1, [&](char* o) {
    o = CopyShort(Spaces(o, pad), key.data(), key.size());
    o[0] = ':';
    o[1] = ' ';
    o = CopyShort(o + 2, value.data(), value.size());
    *o = '\n';
    return o + 1;
  });
  Drain();
}

void Emitter::String(std::string_view raw) {
  // After a key, the common case, the value's space goes with it.
  const bool after_colon = !frames_.empty() && frames_.back().mapping;
  const int block_indent = after_colon ? frames_.back().indent + kIndent : BeforeScalar();
  if (SeenPlain(raw)) {
    Put(out_, raw.size() + 2, [&](char* o) {
      if (after_colon) *o++ = ' ';
      o = CopyShort(o, raw.data(), raw.size());
      *o = '\n';
      return o + 1;
    });
    Drain();
    return;
  }
  if (after_colon) out_ += ' ';
  std::string fixed;
  std::string_view s;
  Scan scan = ScanValid(raw, fixed, s);
  auto drain = [this] { Drain(); };
  if (LiteralOk(s, scan)) {
    AppendLiteral(out_, s, block_indent, drain);
    return;  // the block ends with its own line break
  }
  if (PlainOk(s, scan)) {
    if (sink_ && s.size() >= every_) {
      // An attachment's Base64: handed on from where it lies, a piece at a
      // time, rather than copied into fresh room first. Only its head and
      // its tail are copied, to fill the pieces before and after.
      size_t at = out_.size() < every_ ? every_ - out_.size() : 0;
      out_.append(s.substr(0, at));
      sink_(out_);
      out_.clear();
      for (; s.size() - at >= every_; at += every_) sink_(s.substr(at, every_));
      out_.append(s.substr(at));
    } else {
      out_.append(s);
      if (s.data() == raw.data()) NotePlain(s);
    }
  } else {
    AppendDoubleQuoted(out_, s, drain);
  }
  out_ += '\n';
  Drain();
}

void Emitter::DrainInto(std::function<void(std::string_view)> sink, size_t every) {
  sink_ = std::move(sink);
  every_ = every;
  Drain();
}

void Emitter::Raw(std::string_view text) {
  BeforeScalar();
  out_.append(text);
  out_ += '\n';
}

void Emitter::Int(int64_t value) { Raw(fmt::format_int(value).str()); }
void Emitter::Uint(uint64_t value) { Raw(fmt::format_int(value).str()); }
void Emitter::Float(double value) { Raw(FormatFloat(value)); }
void Emitter::Bool(bool value) { Raw(value ? "true" : "false"); }
void Emitter::Null() { Raw("null"); }

void Emitter::Value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      BeginMapping();
      for (const auto& [key, item] : value.items()) {
        Key(key);
        Value(item);
      }
      End();
      break;
    case Json::value_t::array:
      BeginSequence();
      for (const Json& item : value) Value(item);
      End();
      break;
    case Json::value_t::boolean: Bool(value.get<bool>()); break;
    case Json::value_t::number_integer: Int(value.get<int64_t>()); break;
    case Json::value_t::number_unsigned: Uint(value.get<uint64_t>()); break;
    case Json::value_t::number_float: Float(value.get<double>()); break;
    case Json::value_t::string: String(value.get_ref<const std::string&>()); break;
    default: Null();  // null, and the binary and discarded kinds JSON text lacks
  }
}

std::string Emit(const Json& value) {
  Emitter e;
  e.Reserve(SizeHint(value));
  e.Value(value);
  return e.Finish();
}

}  // namespace tolvar::yaml
