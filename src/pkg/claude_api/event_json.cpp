#include "pkg/claude_api/event_json.h"

#include "pkg/utils/grow_ahead.h"
#include "pkg/utils/utf8.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace tolvar::claude_api {
namespace {

constexpr int kMaxDepth = 512;
constexpr std::size_t kMaxTextDeltaEvent = 64u << 10;

class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()), begin_(s.data()) {}

  // The shape nearly every event of a streamed answer has, read without
  // looking at member names: its text into `text`; false for anything else.
  bool TextDelta(std::string& text) { return TextDeltaValue(text) && p_ == end_; }

  // A whole text-delta event in its usual form at the start of the text:
  // its event line, its data line and the blank line that ends it, with
  // line feeds alone. The bytes it spans, 0 for anything else.
  std::size_t TextDeltaEvent(std::string& text, std::string& answer, std::string_view& json) {
    json = {};
    if (!UsualEventStart() && !(Literal(kLinesAndHead) && TextDeltaAfterHead())) return 0;
    const char* quoted = p_;
    short_escapes_only_ = true;
    if (!DecodeText(text)) return 0;
    const char* unquoted = p_;
    if (!Literal("}}\n\n")) return 0;
    AppendDecoded(answer, text);
    if (short_escapes_only_) json = std::string_view(quoted, static_cast<std::size_t>(unquoted - quoted));
    return static_cast<std::size_t>(p_ - begin_);
  }

  // The text delta's value, which may be followed by more text.
  bool TextDeltaValue(std::string& text) {
    return Literal(kHead) && TextDeltaAfterHead() && DecodeText(text) && Literal("}}");
  }

  // TextDelta with `json` as TextDeltaEvent gives it.
  bool TextDelta(std::string& text, std::string_view& json) {
    json = {};
    if (!Literal(kHead) || !TextDeltaAfterHead()) return false;
    const char* quoted = p_;
    short_escapes_only_ = true;
    if (!DecodeText(text)) return false;
    const char* unquoted = p_;
    if (!Literal("}}") || p_ != end_) return false;
    if (short_escapes_only_) json = std::string_view(quoted, static_cast<std::size_t>(unquoted - quoted));
    return true;
  }

 private:
  static constexpr std::string_view kHead = R"({"type":"content_block_delta","index":)";
  static constexpr std::string_view kMid = R"(,"delta":{"type":"text_delta","text":)";
  // The event line, the data line's start and the value's head.
  static constexpr std::string_view kLinesAndHead =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":";
  static_assert(kLinesAndHead.ends_with(kHead));

  // An event that starts as TextDeltaEvent wants, with an index below ten,
  // its fixed bytes compared in one go: then at the text's opening quote.
  bool UsualEventStart() {
#if defined(__SSE2__)
    static constexpr std::string_view kMidQuote = R"(,"delta":{"type":"text_delta","text":")";
    static_assert(kMidQuote.starts_with(kMid) && kLinesAndHead.size() >= 64 && kMidQuote.size() >= 32);
    constexpr std::size_t kDigit = kLinesAndHead.size(), kMidAt = kDigit + 1, kQuote = kMidAt + kMidQuote.size() - 1;
    if (end_ - p_ < static_cast<std::ptrdiff_t>(kQuote + 1)) return false;
    auto same = [&](std::string_view word, std::size_t from, std::size_t at) {
      return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + from + at)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(word.data() + at)));
    };
    const std::size_t lines_last = kLinesAndHead.size() - 16, mid_last = kMidQuote.size() - 16;
    __m128i eq = _mm_and_si128(_mm_and_si128(same(kLinesAndHead, 0, 0), same(kLinesAndHead, 0, 16)),
                               _mm_and_si128(same(kLinesAndHead, 0, 32), same(kLinesAndHead, 0, 48)));
    eq = _mm_and_si128(eq, _mm_and_si128(same(kLinesAndHead, 0, lines_last), same(kMidQuote, kMidAt, 0)));
    eq = _mm_and_si128(eq, _mm_and_si128(same(kMidQuote, kMidAt, 16), same(kMidQuote, kMidAt, mid_last)));
    const auto digit = static_cast<unsigned char>(p_[kDigit] - '0');
    if (_mm_movemask_epi8(eq) != 0xFFFF || digit > 9) return false;
    p_ += kQuote;
    return true;
#else
    return false;
#endif
  }

  // The text delta's value from its index on, up to the text's opening quote.
  bool TextDeltaAfterHead() {
    const char* digits = p_;
    while (Peek() >= '0' && Peek() <= '9') ++p_;
    const auto n = static_cast<std::size_t>(p_ - digits);
    return n > 0 && n <= 18 && (n == 1 || *digits != '0') && Literal(kMid) && Peek() == '"';
  }

  // The string at p_ into `text`. Decoded text is never longer than the
  // bytes it comes from, so it goes straight into the string's own buffer
  // (with room for whole blocks).
  bool DecodeText(std::string& text) {
    bool ok = false;
    text.resize_and_overwrite(static_cast<std::size_t>(end_ - p_) + kBlock, [&](char* buf, std::size_t) {
      char* at = buf;
      ok = StringInBlocks(at);
      return ok ? static_cast<std::size_t>(at - buf) : 0;
    });
    return ok;
  }

  // Appends text that DecodeText decoded: its buffer has a block of
  // room past the text, so it is copied a block at a time, without a call.
  static void AppendDecoded(std::string& to, const std::string& text) {
#if defined(__SSE2__)
    const std::size_t at = to.size(), n = text.size();
    const char* const from = text.data();
    GrowAhead(to, n + kBlock);
    to.resize_and_overwrite(at + n + kBlock, [&](char* buf, std::size_t) {
      for (std::size_t i = 0; i < n; i += kBlock) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + at + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
      }
      return at + n;
    });
#else
    to += text;
#endif
  }

 public:
  bool TextDelta(EventFields& out) {
    const char* start = p_;
    if (!TextDelta(out.text)) return false;
    std::from_chars(start + kHead.size(), end_, out.index);  // right after the fixed head
    out.type = "content_block_delta";
    out.has_delta = out.has_text = true;
    out.delta_type = "text_delta";
    return true;
  }

  Status Event(EventFields& out) {
    SkipWs();
    if (Literal("null")) return End();
    if (!Take('{')) return Bad("expected an object");
    if (!Members(0, [&](std::string_view key) -> bool {
          if (key == "type") return StringOrSkip(&out.type, nullptr, 1);
          if (key == "index") return Index(out.index);
          if (key == "content_block") return Block(out);
          if (key == "delta") return Delta(out);
          return Value(1);
        })) {
      return Fail();
    }
    return End();
  }

 private:
  Status End() {
    SkipWs();
    if (error_ != nullptr) return Fail();
    if (p_ != end_) return Bad("unexpected text after the value");
    return Ok();
  }
  std::unexpected<Error> Fail() {
    return tolvar::Fail(fmt::format("invalid JSON at offset {}: {}", p_ - begin_, error_ != nullptr ? error_ : ""));
  }
  std::unexpected<Error> Bad(const char* why) {
    error_ = why;
    return Fail();
  }
  bool Oops(const char* why) {
    if (error_ == nullptr) error_ = why;
    return false;
  }

  void SkipWs() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Take(char c) {
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() && Same(p_, word)) {
      p_ += word.size();
      return true;
    }
    return false;
  }
  // Whether the bytes at `p` are `word`; the long fixed parts of the text
  // delta are compared sixteen bytes at a time, not by a library call.
  static bool Same(const char* p, std::string_view word) {
#if defined(__SSE2__)
    if (word.size() >= 16) {
      auto same16 = [&](std::size_t at) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(word.data() + at));
        return _mm_cmpeq_epi8(a, b);
      };
      __m128i same = same16(word.size() - 16);
      for (std::size_t at = 0; at + 16 < word.size(); at += 16) same = _mm_and_si128(same, same16(at));
      return _mm_movemask_epi8(same) == 0xFFFF;
    }
#endif
    return std::memcmp(p, word.data(), word.size()) == 0;
  }
  char Peek() const { return p_ != end_ ? *p_ : '\0'; }

  // Walks the members of an object whose "{" was taken; `member` reads the value.
  template <typename F>
  bool Members(int depth, F&& member) {
    if (depth > kMaxDepth) return Oops("nesting too deep");
    SkipWs();
    if (Take('}')) return true;
    for (;;) {
      SkipWs();
      if (Peek() != '"') return Oops("expected a member name");
      std::string_view key;
      if (!Key(key)) return false;
      SkipWs();
      if (!Take(':')) return Oops("expected ':'");
      SkipWs();
      if (!member(key)) return false;
      SkipWs();
      if (Take(',')) continue;
      if (Take('}')) return true;
      return Oops("expected ',' or '}'");
    }
  }

  // A string into `out`, or any other value (then `out` is cleared).
  bool StringOrSkip(std::string* out, bool* is_string, int depth) {
    if (Peek() == '"') {
      out->clear();
      if (is_string != nullptr) *is_string = true;
      return String(out);
    }
    out->clear();
    if (is_string != nullptr) *is_string = false;
    return Value(depth);
  }

  bool Index(std::int64_t& index) {
    char c = Peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      // A plain whole number (the usual case) needs no floating point.
      const char* start = p_;
      if (!Number(nullptr)) return false;
      std::int64_t whole = 0;
      auto [ptr, ec] = std::from_chars(start, p_, whole);
      if (ec == std::errc() && ptr == p_) {
        index = whole;
        return true;
      }
      p_ = start;
      double v = 0;
      if (!Number(&v)) return false;
      if (std::isnan(v)) v = 0;
      constexpr double kMax = 9.2e18;
      index = static_cast<std::int64_t>(std::trunc(std::fmax(-kMax, std::fmin(kMax, v))));
      return true;
    }
    index = 0;
    return Value(1);
  }

  bool Block(EventFields& out) {
    out.block_type.clear();
    out.block_id.clear();
    out.block_name.clear();
    if (!Take('{')) {
      out.has_block = false;
      return Value(1);
    }
    out.has_block = true;
    return Members(1, [&](std::string_view key) -> bool {
      if (key == "type") return StringOrSkip(&out.block_type, nullptr, 2);
      if (key == "id") return StringOrSkip(&out.block_id, nullptr, 2);
      if (key == "name") return StringOrSkip(&out.block_name, nullptr, 2);
      return Value(2);
    });
  }

  bool Delta(EventFields& out) {
    out.delta_type.clear();
    out.text.clear();
    out.partial_json.clear();
    out.has_text = out.has_partial_json = false;
    if (!Take('{')) {
      out.has_delta = false;
      return Value(1);
    }
    out.has_delta = true;
    return Members(1, [&](std::string_view key) -> bool {
      if (key == "type") return StringOrSkip(&out.delta_type, nullptr, 2);
      if (key == "text") return StringOrSkip(&out.text, &out.has_text, 2);
      if (key == "partial_json") return StringOrSkip(&out.partial_json, &out.has_partial_json, 2);
      return Value(2);
    });
  }

  // Validates and skips one value.
  bool Value(int depth) {
    if (depth > kMaxDepth) return Oops("nesting too deep");
    switch (Peek()) {
      case '"':
        return String(nullptr);
      case '{':
        ++p_;
        return Members(depth, [&](std::string_view) { return Value(depth + 1); });
      case '[': {
        ++p_;
        SkipWs();
        if (Take(']')) return true;
        for (;;) {
          SkipWs();
          if (!Value(depth + 1)) return false;
          SkipWs();
          if (Take(',')) continue;
          if (Take(']')) return true;
          return Oops("expected ',' or ']'");
        }
      }
      case 't':
        return Literal("true") || Oops("invalid literal");
      case 'f':
        return Literal("false") || Oops("invalid literal");
      case 'n':
        return Literal("null") || Oops("invalid literal");
      default:
        return Number(nullptr);
    }
  }

  bool Number(double* out) {
    const char* start = p_;
    Take('-');
    if (Take('0')) {
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++p_;
    } else {
      return Oops("invalid value");
    }
    if (Take('.')) {
      if (!(Peek() >= '0' && Peek() <= '9')) return Oops("invalid number");
      while (Peek() >= '0' && Peek() <= '9') ++p_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++p_;
      if (!Take('+')) Take('-');
      if (!(Peek() >= '0' && Peek() <= '9')) return Oops("invalid number");
      while (Peek() >= '0' && Peek() <= '9') ++p_;
    }
    if (out != nullptr) {
      auto [ptr, ec] = std::from_chars(start, p_, *out);
      if (ec == std::errc::result_out_of_range) {
        *out = *start == '-' ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
      }
    }
    return true;
  }

  template <typename Sink>
  static void PutUtf8(Sink& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.Put(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.Put(static_cast<char>(0xC0 | (cp >> 6)));
      out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.Put(static_cast<char>(0xE0 | (cp >> 12)));
      out.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.Put(static_cast<char>(0xF0 | (cp >> 18)));
      out.Put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool Hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return Oops("invalid \\u escape");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return Oops("invalid \\u escape");
    }
    return true;
  }

  // Whether the four bytes at p_ are hex digits; nothing is taken or noted.
  bool HexAhead(std::uint32_t& v) const {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p_[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // The bytes at p_ (no valid sequence) that one U+FFFD stands for.
  std::size_t InvalidLength() const { return InvalidSequenceLength(Rest()); }

  // Length of a valid UTF-8 sequence starting at p_ (its first byte >= 0x80), or 0.
  std::size_t Utf8Length() const { return Utf8SequenceLength(Rest()); }

  std::string_view Rest() const { return std::string_view(p_, static_cast<std::size_t>(end_ - p_)); }

  // Bytes that end a plain run inside a string: quote, backslash, control
  // characters and the start of a multi-byte sequence.
  static constexpr auto kStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    t['"'] = t['\\'] = true;
    return t;
  }();

  // Whether any of the eight bytes at `p` is in kStop, a word at a time.
  static bool HasStop8(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return ((w & kHigh) | below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) != 0;
  }

#if defined(__SSE2__)
  // The bytes of `v` that are in kStop, one bit each: the quote, backslash,
  // control and non-ASCII bytes all compare below 0x20 as signed bytes.
  static unsigned StopMask(__m128i v) {
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
  }
#endif

  // The first byte from `p` on that is in kStop, or end_.
  const char* SkipPlain(const char* p) const {
#if defined(__SSE2__)
    // Sixteen bytes at a time. A last piece shorter than that is looked at as the sixteen bytes that end the text, with
    // the ones before `p` masked off.
    auto stops = [](const char* at) { return StopMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))); };
    for (; end_ - p >= 16; p += 16) {
      if (const unsigned mask = stops(p); mask != 0) return p + __builtin_ctz(mask);
    }
    if (p != end_ && end_ - begin_ >= 16) {
      const unsigned mask = stops(end_ - 16) >> (16 - (end_ - p));
      return mask != 0 ? p + __builtin_ctz(mask) : end_;
    }
#else
    while (end_ - p >= 8 && !HasStop8(p)) p += 8;
#endif
    while (p != end_ && !kStop[static_cast<unsigned char>(*p)]) ++p;
    return p;
  }

  // Where String puts the text it decodes: nowhere, at the end of a string,
  // or into a buffer known to be large enough.
  struct Skip {
    void Append(const char*, const char*) {}
    void Put(char) {}
  };
  struct ToString {
    std::string& s;
    void Append(const char* b, const char* e) { s.append(b, e); }
    void Put(char c) { s.push_back(c); }
  };
  struct ToBuffer {
    char* at;
    void Append(const char* b, const char* e) {
      std::memcpy(at, b, static_cast<std::size_t>(e - b));
      at += e - b;
    }
    void Put(char c) { *at++ = c; }
  };

  // A string whose opening quote is at p_; decoded into `out` when given.
  bool String(std::string* out) {
    if (out == nullptr) {
      Skip skip;
      return String(skip);
    }
    ToString to{*out};
    return String(to);
  }

  template <typename Sink>
  bool String(Sink& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      // Plain bytes and whole UTF-8 sequences up to a quote, backslash or
      // control character.
      for (;;) {
        p_ = SkipPlain(p_);
        if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x80) break;
        std::size_t n = Utf8Length();
        if (n == 0) {
          // Bytes that are no text stand as U+FFFD: the piece is kept.
          out.Append(run, p_);
          PutUtf8(out, 0xFFFD);
          p_ += InvalidLength();
          run = p_;
          continue;
        }
        p_ += n;
      }
      out.Append(run, p_);
      if (p_ == end_) return Oops("unterminated string");
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return Oops("control character in string");
      if (!Escape(out)) return false;
    }
  }

  // The escape after a backslash that was taken, decoded into `out`.
  template <typename Sink>
  bool Escape(Sink& out) {
    if (p_ == end_) return Oops("unterminated string");
    char e = *p_++;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!Hex4(cp)) return false;
        // A surrogate without its other half stands as U+FFFD; what
        // follows it is read on its own.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const char* after = p_;
          std::uint32_t lo = 0;
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && (p_ += 2, HexAhead(lo)) && lo >= 0xDC00 &&
              lo <= 0xDFFF) {
            p_ += 4;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            p_ = after;
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        PutUtf8(out, cp);
        return true;
      }
      default:
        return Oops("invalid escape");
    }
    out.Put(plain);
    return true;
  }

  static constexpr std::ptrdiff_t kBlock = 16;

  // String's work for a buffer with room for every byte left and kBlock more:
  // plain bytes are copied a block at a time, each block stored whole before
  // the first byte in it that ends the plain run is known.
  bool StringInBlocks(char*& out) {
#if defined(__SSE2__)
    // Locals, not members: a store through a char pointer could change any member.
    const char* p = p_ + 1;
    const char* const end = end_;
    char* dst = out;
    for (;;) {
      if (end - p >= kBlock) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
        const unsigned mask = StopMask(v);
        if (mask == 0) {
          p += kBlock;
          dst += kBlock;
          continue;
        }
        const int k = __builtin_ctz(mask);
        p += k;
        dst += k;
      } else {
        while (p != end && !kStop[static_cast<unsigned char>(*p)]) *dst++ = *p++;
        if (p == end) {
          p_ = p;
          return Oops("unterminated string");
        }
      }
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        p_ = p + 1;
        out = dst;
        return true;
      }
      p_ = p;
      if (c >= 0x80) {
        const std::size_t n = Utf8Length();
        if (n == 0) return Oops("invalid UTF-8 in string");
        if (end - p >= 4) {
          std::memcpy(dst, p, 4);  // within the room; only n of them count
        } else {
          std::memcpy(dst, p, n);
        }
        p += n;
        dst += n;
        continue;
      }
      ++p_;
      if (c != '\\') return Oops("control character in string");
      // DumpJson writes "\/" as "/" and "\u" escapes as the text they stand
      // for (but controls, which a model's text hardly holds).
      if (p_ != end && (*p_ == 'u' || *p_ == '/')) short_escapes_only_ = false;
      ToBuffer to{dst};
      if (!Escape(to)) return false;
      dst = to.at;
      p = p_;
    }
#else
    short_escapes_only_ = false;
    ToBuffer to{out};
    const bool ok = String(to);
    out = to.at;
    return ok;
#endif
  }

  // A member name: a view into the text when it has no escapes.
  bool Key(std::string_view& key) {
    const char* start = p_ + 1;
    const char* q = start;
    while (q != end_ && !kStop[static_cast<unsigned char>(*q)]) ++q;
    if (q != end_ && *q == '"') {
      key = std::string_view(start, static_cast<std::size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    key_.clear();
    if (!String(&key_)) return false;
    key = key_;
    return true;
  }

  const char* p_;
  const char* end_;
  const char* begin_;
  std::string key_;
  const char* error_ = nullptr;  // the first failure's reason, a literal
  bool short_escapes_only_ = true;  // StringInBlocks met no "\u" or "\/"
};

}  // namespace

void EventFields::Clear() {
  type.clear();
  index = 0;
  has_block = has_delta = has_text = has_partial_json = false;
  block_type.clear();
  block_id.clear();
  block_name.clear();
  delta_type.clear();
  text.clear();
  partial_json.clear();
}

bool ScanTextDelta(std::string_view data, std::string& text) { return Scanner(data).TextDelta(text); }

bool ScanTextDelta(std::string_view data, std::string& text, std::string_view& json) {
  return Scanner(data).TextDelta(text, json);
}

// Built with every call in it inlined (the decoding lambda included): it runs
// once per event of every answer.
[[gnu::flatten]] std::size_t ScanTextDeltaEvent(std::string_view s, std::string& text, std::string& answer,
                                                std::string_view& json) {
  // Decoding reserves room for all the text it is given; an event is far shorter.
  return Scanner(s.substr(0, kMaxTextDeltaEvent)).TextDeltaEvent(text, answer, json);
}

Status ScanEvent(std::string_view data, EventFields& out) {
  out.Clear();
  if (Scanner(data).TextDelta(out)) return Ok();
  out.Clear();
  return Scanner(data).Event(out);
}

}  // namespace tolvar::claude_api
