#include "pkg/utils/json.h"
#include "pkg/utils/json_text.h"
#include "pkg/utils/json_depth.h"
#include "pkg/utils/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace tolvar {

namespace {

std::string NlohmannDump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void AppendJson(std::string& out, const Json& value);

}  // namespace

std::string DumpJson(const Json& value, int indent) {
  if (indent >= 0) return NlohmannDump(value, indent);
  // Our own walk, as nlohmann's escapes a text byte by byte: a message that
  // carries a large text (a tool's answer, an attachment) costs its copy.
  std::string out;
  AppendJson(out, value);
  return out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
// The first byte of a word read from text is its lowest.
static_assert(std::endian::native == std::endian::little);

// The high bit of each of the eight bytes that is a control, a quote, a
// backslash or above ASCII; exact up to its lowest set bit (a borrow may
// mark bytes above that one too).
inline std::uint64_t SpecialBytes(std::uint64_t w) {
  auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t low = (w - kOnes * 0x20) & ~w & kHigh;  // a byte < 0x20
  return low | (w & kHigh) | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'));
}

inline bool PlainWord(std::uint64_t w) { return SpecialBytes(w) == 0; }

// Texts up to this size are written through a pointer into room for the
// worst case (every byte a six-byte escape): stream records are short, and
// appending them piece by piece costs more than the text itself.
constexpr std::size_t kShortText = 4096;

// The quoted text at `w`, which has room for 6 * size + 2; the end written,
// or nullptr for text that is not well-formed UTF-8.
char* WriteShortJsonString(char* w, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  *w++ = '"';
  while (p < end) {
    // Eight bytes at a time, the plain ones before the first that needs
    // care included (the room left is far more than eight).
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      std::memcpy(w, p, 8);
      const std::uint64_t special = SpecialBytes(word);
      if (special != 0) {
        const int plain = __builtin_ctzll(special) >> 3;
        w += plain;
        p += plain;
        break;
      }
      w += 8;
      p += 8;
    }
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t n = Utf8SequenceLength(std::string_view(p, static_cast<std::size_t>(end - p)));
      if (n == 0) return nullptr;
      std::memcpy(w, p, n);
      w += n;
      p += n;
      continue;
    }
    ++p;
    if (c >= 0x20 && c != '"' && c != '\\') {
      *w++ = static_cast<char>(c);
      continue;
    }
    *w++ = '\\';
    switch (c) {
      case '"': *w++ = '"'; break;
      case '\\': *w++ = '\\'; break;
      case '\b': *w++ = 'b'; break;
      case '\t': *w++ = 't'; break;
      case '\n': *w++ = 'n'; break;
      case '\f': *w++ = 'f'; break;
      case '\r': *w++ = 'r'; break;
      default:
        *w++ = 'u';
        *w++ = '0';
        *w++ = '0';
        *w++ = kHex[c >> 4];
        *w++ = kHex[c & 0xF];
    }
  }
  *w++ = '"';
  return w;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  if (text.size() <= kShortText) {
    bool broken = false;
    // Growing it doubles its room, so appending many stays linear.
    out.resize_and_overwrite(start + 6 * text.size() + 2, [&](char* buf, std::size_t) {
      char* w = WriteShortJsonString(buf + start, text);
      if (w == nullptr) {
        broken = true;
        return start;
      }
      return static_cast<std::size_t>(w - buf);
    });
    // Broken text is rare: nlohmann's own replacement rules, exactly.
    if (broken) out += NlohmannDump(Json(std::string(text)), -1);
    return;
  }
  if (out.capacity() - start < text.size() + 2) out.reserve(start + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of bytes that go out as they are, eight at a time while none of
    // them is a control, a quote, a backslash or above ASCII.
    std::size_t j = i;
    while (j + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + j, 8);
      if (!PlainWord(w)) break;
      j += 8;
    }
    while (j < text.size()) {
      const auto c = static_cast<unsigned char>(text[j]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++j;
    }
    out.append(text.data() + i, j - i);
    if (j == text.size()) break;
    const auto c = static_cast<unsigned char>(text[j]);
    if (c >= 0x80) {
      const std::size_t n = Utf8SequenceLength(text.substr(j));
      if (n == 0) {
        // Broken text is rare: nlohmann's own replacement rules, exactly.
        out.resize(start);
        out += NlohmannDump(Json(std::string(text)), -1);
        return;
      }
      out.append(text.data() + j, n);
      i = j + n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    i = j + 1;
  }
  out += '"';
}

namespace {

// Written as nlohmann's dump writes it on one line; the scalars but texts
// by nlohmann itself.
void AppendJson(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, it.key());
        out += ':';
        AppendJson(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      AppendJsonString(out, value.get_ref<const std::string&>());
      return;
    default:
      out += NlohmannDump(value, -1);
  }
}

// Reads the JSON text that is plainly well-formed: objects, arrays, texts
// without \u escapes, integers of up to 18 digits, true, false and null,
// nested at most kMaxJsonDepth deep. Anything else (and every malformed
// text) gives up, and nlohmann reads it instead, with its own numbers,
// escapes and error messages: what this reads it reads as nlohmann does.
class PlainParser {
 public:
  explicit PlainParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Json> Parse() {
    Json value;
    if (!Value(value, 0)) return std::nullopt;
    SkipSpace();
    if (p_ != end_) return std::nullopt;
    return value;
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool Value(Json& out, int depth) {
    SkipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"': {
        std::string text;
        if (!String(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return Literal("true");
      case 'f':
        out = false;
        return Literal("false");
      case 'n':
        out = nullptr;
        return Literal("null");
      default: return Number(out);
    }
  }

  bool Object(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    out = Json::object();
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipSpace();
      std::string key;
      if (p_ == end_ || *p_ != '"' || !String(key)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      // A key given twice keeps its first place and its last value.
      if (!Value(out[key], depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  bool Array(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      items.emplace_back();
      if (!Value(items.back(), depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // At the opening quote.
  bool String(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        const std::uint64_t special = SpecialBytes(w);
        if (special != 0) {
          p_ += __builtin_ctzll(special) >> 3;
          break;
        }
        p_ += 8;
      }
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t n = Utf8SequenceLength(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      if (c != '\\' || end_ - p_ < 2) return false;
      char decoded;
      switch (p_[1]) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        default: return false;  // \u and anything else
      }
      out += decoded;
      p_ += 2;
    }
  }

  bool Number(Json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const auto n = static_cast<std::size_t>(p_ - digits);
    if (n == 0 || n > 18 || (*digits == '0' && n > 1)) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    std::int64_t v = 0;
    for (const char* d = digits; d < p_; ++d) v = v * 10 + (*d - '0');
    (void)start;
    if (negative) {
      out = -v;
    } else {
      out = static_cast<std::uint64_t>(v);
    }
    return true;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

Json SortKeys(Json object) {
  if (!object.is_object()) return object;
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = std::move(object[k]);
  return out;
}

namespace {

Json SortedKeys(Json value) {
  if (value.is_array()) {
    for (auto& item : value) item = SortedKeys(std::move(item));
    return value;
  }
  if (!value.is_object()) return value;
  for (auto it = value.begin(); it != value.end(); ++it) it.value() = SortedKeys(std::move(it.value()));
  return SortKeys(std::move(value));
}

}  // namespace

std::string DumpJsonForModel(const Json& value, int indent) { return DumpJsonEscaped(SortedKeys(value), indent); }

std::string DumpJsonEscaped(const Json& value, int indent) {
  const std::string text = DumpJson(value, indent);
  // These three never appear outside strings in JSON text.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Status CheckJsonDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          return Fail(fmt::format("JSON nested deeper than {} levels", max_depth), ErrorKind::kInvalidArgument);
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Ok();
}

Result<Json> ParseJson(std::string_view text) {
  if (auto plain = PlainParser(text).Parse()) return std::move(*plain);
  if (Status s = CheckJsonDepth(text); !s) return Fail(std::move(s.error()));
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // Parse again with exceptions only to get the position in the message.
    try {
      Json ignored = Json::parse(text);
      (void)ignored;
    } catch (const Json::exception& e) {
      return Fail(e.what(), ErrorKind::kInvalidArgument);
    }
    return Fail("invalid JSON", ErrorKind::kInvalidArgument);
  }
  return value;
}

namespace {

// The code unit of the "\uXXXX" escape at the start of `s`, or -1.
long EscapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return -1;
  }
  return v;
}

}  // namespace

std::string ReplaceInvalidJsonText(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t copied = 0;  // text before this is in `out` or replaced
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (std::size_t n = Utf8SequenceLength(text.substr(i)); n != 0) {
        i += n;
        continue;
      }
      out.append(text, copied, i - copied);
      out += kReplacement;
      i += InvalidSequenceLength(text.substr(i));
      copied = i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    // Outside strings a backslash is no JSON at all, so every one opens an
    // escape: "\\" is taken whole, and "\u" is looked at.
    const long unit = EscapedUnit(text.substr(i));
    if (unit < 0) {
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = EscapedUnit(text.substr(i + 6));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
    } else if (unit < 0xDC00 || unit > 0xDFFF) {
      i += 6;
      continue;
    }
    out.append(text, copied, i - copied);
    out += kReplacement;
    i += 6;
    copied = i;
  }
  if (copied == 0) return std::string(text);
  out.append(text, copied);
  return out;
}

Result<Json> ParseJsonKeepingText(std::string_view text) {
  auto parsed = ParseJson(text);
  if (parsed) return parsed;
  // Only a failed parse pays for the look at every byte.
  std::string replaced = ReplaceInvalidJsonText(text);
  if (replaced == text) return parsed;
  return ParseJson(replaced);
}

}  // namespace tolvar
