#include "pkg/utils/redact.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tolvar {
namespace {

// One character of a secret: its bytes, and its code point (-1 for a byte
// that is no UTF-8, which only its own byte spells).
struct Unit {
  std::string raw;
  std::int32_t cp = -1;
  std::string short_escape{};  // "\\/", "\\\"", ...: none for most
  std::string hex_escape{};    // "\\u00e9", or a surrogate pair
};

// A secret with every way a JSON encoder may spell each of its characters:
// as it is, with a short escape ("\/", "\""), or as "\uXXXX" in either case
// (a pair of them beyond the first plane).
struct Secret {
  std::string value;
  std::vector<Unit> units;
  std::size_t max_spelling = 0;  // the longest spelling, with a line break between every two characters
  // No backslash and no line break in it: where the text leaves it without
  // one of those, no spelling can go on.
  bool plain = false;
};

std::vector<Unit> Units(std::string_view v) {
  std::vector<Unit> out;
  std::size_t i = 0;
  while (i < v.size()) {
    const auto b = static_cast<unsigned char>(v[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    std::int32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= v.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(v[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (!ok) {
      out.push_back(Unit{std::string(1, v[i]), -1});
      ++i;
      continue;
    }
    out.push_back(Unit{std::string(v.substr(i, len)), cp});
    i += len;
  }
  return out;
}

char ShortEscape(std::int32_t cp);
void HexEscape(std::string& out, std::int32_t cp);

Secret Compile(std::string value) {
  Secret s;
  s.units = Units(value);
  for (auto& u : s.units) {
    if (u.cp < 0) continue;
    if (char e = ShortEscape(u.cp)) u.short_escape = std::string{'\\', e};
    if (u.cp > 0xFFFF) {
      const std::int32_t v = u.cp - 0x10000;
      HexEscape(u.hex_escape, 0xD800 + (v >> 10));
      HexEscape(u.hex_escape, 0xDC00 + (v & 0x3FF));
    } else {
      HexEscape(u.hex_escape, u.cp);
    }
  }
  for (const auto& u : s.units) s.max_spelling += std::max<std::size_t>(u.raw.size(), u.cp > 0xFFFF ? 12 : 6);
  if (!s.units.empty()) s.max_spelling += 2 * (s.units.size() - 1);
  s.plain = value.find_first_of("\\\r\n") == std::string::npos;
  s.value = std::move(value);
  return s;
}

char ShortEscape(std::int32_t cp) {
  switch (cp) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

void HexEscape(std::string& out, std::int32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

enum class Cmp { kMismatch, kFull, kPartial };

// `pattern` at `pos`; hex letters of an escape match in either case. kPartial
// when the text ends while all of it so far matched.
Cmp Compare(std::string_view text, std::size_t pos, std::string_view pattern, bool hex) {
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (pos + k >= text.size()) return Cmp::kPartial;
    char c = text[pos + k];
    if (hex && c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (c != pattern[k]) return Cmp::kMismatch;
  }
  return Cmp::kFull;
}

// The ends a match may have reached: few, as each character has at most
// three spellings and a line break may stand before it.
struct Ends {
  static constexpr std::size_t kMax = 16;
  std::size_t at[kMax];
  std::size_t n = 0;
  void Add(std::size_t pos) {
    for (std::size_t i = 0; i < n; ++i) {
      if (at[i] == pos) return;
    }
    if (n < kMax) at[n++] = pos;
  }
};

// Every end of a spelling of `u` that starts at `pos`.
void Step(std::string_view text, std::size_t pos, const Unit& u, Ends& next, bool& partial) {
  auto try_one = [&](std::string_view pattern, bool hex) {
    switch (Compare(text, pos, pattern, hex)) {
      case Cmp::kFull: next.Add(pos + pattern.size()); break;
      case Cmp::kPartial: partial = true; break;
      case Cmp::kMismatch: break;
    }
  };
  try_one(u.raw, false);
  if (u.cp < 0 || (pos < text.size() && text[pos] != '\\')) return;
  if (!u.short_escape.empty()) try_one(u.short_escape, false);
  try_one(u.hex_escape, true);
}

struct Match {
  bool full = false;
  bool partial = false;   // the text ended inside a spelling
  std::size_t end = 0;    // after a full match
  std::size_t units = 0;  // characters matched before the text ended
};

// A spelling of `s` at `pos`; with `breaks`, a line break may stand between
// any two of its characters (a server's output wrapped).
Match MatchAt(std::string_view text, std::size_t pos, const Secret& s, bool breaks) {
  Match m;
  if (s.units.empty()) return m;
  if (s.plain) {
    const std::size_t room = std::min(s.value.size(), text.size() - pos);
    const std::size_t same =
        static_cast<std::size_t>(std::mismatch(s.value.begin(), s.value.begin() + room, text.begin() + pos).first -
                                 s.value.begin());
    if (same == s.value.size()) {
      m.full = true;
      m.end = pos + same;
      return m;
    }
    if (pos + same < text.size()) {
      const char c = text[pos + same];
      if (c != '\\' && !(breaks && (c == '\n' || c == '\r'))) return m;
    }
  }
  Ends cur;
  cur.Add(pos);
  Ends next;
  for (std::size_t k = 0; k < s.units.size(); ++k) {
    next.n = 0;
    bool partial = false;
    for (std::size_t i = 0; i < cur.n; ++i) {
      const std::size_t p = cur.at[i];
      Step(text, p, s.units[k], next, partial);
      if (!breaks || k == 0 || p >= text.size()) continue;
      if (text[p] == '\n') {
        Step(text, p + 1, s.units[k], next, partial);
      } else if (text[p] == '\r') {
        if (p + 1 >= text.size()) {
          partial = true;
        } else if (text[p + 1] == '\n') {
          Step(text, p + 2, s.units[k], next, partial);
        }
      }
    }
    if (partial && !m.partial) {
      m.partial = true;
      m.units = k;
    }
    if (next.n == 0) return m;
    std::swap(cur, next);
  }
  m.full = true;
  m.end = *std::max_element(cur.at, cur.at + cur.n);
  return m;
}

bool MayStartAt(std::string_view text, std::size_t pos, const Secret& s) {
  return !s.units.empty() && (text[pos] == s.units[0].raw[0] || (s.units[0].cp >= 0 && text[pos] == '\\'));
}

// The places where a spelling of `s` may start, from `pos` on, found with
// memchr: a log line or a request body is mostly neither of the two bytes.
class Starts {
 public:
  Starts(std::string_view text, const Secret& s)
      : text_(text), first_(s.units[0].raw[0]), escapes_(s.units[0].cp >= 0) {}
  std::size_t Next(std::size_t pos) {
    if (pos >= text_.size()) return std::string_view::npos;
    if (!looked_ || (raw_ != std::string_view::npos && raw_ < pos)) raw_ = text_.find(first_, pos);
    if (escapes_ && (!looked_ || (escape_ != std::string_view::npos && escape_ < pos))) escape_ = text_.find('\\', pos);
    looked_ = true;
    return escapes_ ? std::min(raw_, escape_) : raw_;
  }

 private:
  std::string_view text_;
  char first_;
  bool escapes_;
  bool looked_ = false;
  std::size_t raw_ = std::string_view::npos;
  std::size_t escape_ = std::string_view::npos;
};

// Every full spelling replaced, in place; with `breaks` the line breaks
// inside one are kept after the replacement, so the lines stay as many.
void Replace(std::string& text, const Secret& s, bool breaks) {
  if (s.units.empty()) return;
  std::string out;
  std::size_t copied = 0;
  bool any = false;
  Starts starts(text, s);
  for (std::size_t pos = starts.Next(0); pos != std::string_view::npos; pos = starts.Next(pos)) {
    Match m = MatchAt(text, pos, s, breaks);
    if (!m.full) {
      ++pos;
      continue;
    }
    any = true;
    out.append(text, copied, pos - copied);
    out.append(kRedacted);
    if (breaks) {
      for (std::size_t i = pos; i < m.end; ++i) {
        if (text[i] == '\n') out.push_back('\n');
      }
    }
    pos = copied = m.end;
  }
  if (!any) return;
  out.append(text, copied);
  text = std::move(out);
}

bool Contains(std::string_view text, const Secret& s) {
  if (s.units.empty()) return false;
  Starts starts(text, s);
  for (std::size_t pos = starts.Next(0); pos != std::string_view::npos; pos = starts.Next(pos + 1)) {
    if (MatchAt(text, pos, s, false).full) return true;
  }
  return false;
}

struct Known {
  std::shared_mutex mu;
  std::vector<Secret> secrets;  // longest first
  std::atomic<bool> any{false};
};

Known& Registry() {
  static Known* k = new Known();  // outlives every logging thread at exit
  return *k;
}

void Insert(std::vector<Secret>& list, std::string value) {
  if (value.size() < kMinSecretLength) return;
  if (std::any_of(list.begin(), list.end(), [&](const Secret& s) { return s.value == value; })) return;
  auto at = std::find_if(list.begin(), list.end(), [&](const Secret& s) { return s.value.size() < value.size(); });
  list.insert(at, Compile(std::move(value)));
}

}  // namespace

void AddKnownSecret(std::string_view value) {
  if (value.size() < kMinSecretLength) return;
  Known& k = Registry();
  std::unique_lock lock(k.mu);
  Insert(k.secrets, std::string(value));
  k.any = true;
}

std::string RedactKnownSecrets(std::string_view text) {
  Known& k = Registry();
  if (!k.any.load(std::memory_order_acquire)) return std::string(text);
  std::shared_lock lock(k.mu);
  std::string out(text);
  for (const auto& s : k.secrets) Replace(out, s, false);
  return out;
}

Json RedactKnownSecretsInJson(const Json& value) {
  Known& k = Registry();
  if (!k.any.load(std::memory_order_acquire)) return value;
  if (value.is_string()) return Json(RedactKnownSecrets(std::string_view(value.get_ref<const std::string&>())));
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(RedactKnownSecretsInJson(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      out[RedactKnownSecrets(std::string_view(key))] = RedactKnownSecretsInJson(item);
    }
    return out;
  }
  return value;
}

bool HasKnownSecret(std::string_view text) {
  Known& k = Registry();
  if (!k.any.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(k.mu);
  return std::any_of(k.secrets.begin(), k.secrets.end(), [&](const Secret& s) { return Contains(text, s); });
}

void ForgetKnownSecretsForTesting() {
  Known& k = Registry();
  std::unique_lock lock(k.mu);
  k.secrets.clear();
  k.any = false;
}

struct StreamRedactor::Own {
  std::vector<Secret> secrets;
};

StreamRedactor::StreamRedactor(const std::vector<std::string>& values) : own_(std::make_shared<Own>()) {
  for (const auto& v : values) Insert(own_->secrets, v);
}

StreamRedactor::~StreamRedactor() = default;

std::string StreamRedactor::Redact(bool at_end) {
  Known& k = Registry();
  std::shared_lock lock(k.mu);
  // Ours and the known ones, longest first.
  std::vector<const Secret*> all;
  for (const auto& s : own_->secrets) all.push_back(&s);
  for (const auto& s : k.secrets) {
    if (std::none_of(all.begin(), all.end(), [&](const Secret* o) { return o->value == s.value; })) all.push_back(&s);
  }
  std::stable_sort(all.begin(), all.end(), [](const Secret* a, const Secret* b) { return a->value.size() > b->value.size(); });
  for (const Secret* s : all) Replace(pending_, *s, true);
  // What may be the start of a secret that the next piece completes stays.
  std::size_t hold = pending_.size();
  std::size_t longest = 0;
  for (const Secret* s : all) longest = std::max(longest, s->max_spelling);
  bool mostly = false;
  for (std::size_t pos = pending_.size() > longest ? pending_.size() - longest : 0; pos < hold; ++pos) {
    for (const Secret* s : all) {
      if (!MayStartAt(pending_, pos, *s)) continue;
      Match m = MatchAt(pending_, pos, *s, true);
      if (m.partial && !m.full) {
        hold = pos;
        // At the end only half a secret or more is worth hiding.
        mostly = 2 * m.units >= s->units.size();
        break;
      }
    }
  }
  std::string out;
  if (at_end) {
    out = pending_.substr(0, hold);
    if (hold < pending_.size()) {
      if (mostly) {
        out += kRedacted;
        for (std::size_t i = hold; i < pending_.size(); ++i) {
          if (pending_[i] == '\n') out.push_back('\n');
        }
      } else {
        out += pending_.substr(hold);
      }
    }
    pending_.clear();
    return out;
  }
  out = pending_.substr(0, hold);
  pending_.erase(0, hold);
  return out;
}

std::string StreamRedactor::Add(std::string_view piece) {
  pending_.append(piece);
  return Redact(false);
}

std::string StreamRedactor::Flush() { return Redact(true); }

}  // namespace tolvar
