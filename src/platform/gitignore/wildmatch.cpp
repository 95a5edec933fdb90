/*
 * Matches the bytes of a pattern against the bytes of a text. DoWild walks both side by side, and
 * at a star it calls itself with the rest of the pattern at one text position after another. Its
 * Outcome tells the calling star whether a later position could still help, which cuts down the
 * backtracking. WildMatch turns every outcome but kMatch into false.
 */
#include "platform/gitignore/wildmatch.h"

#include <cstring>

namespace tolvar::gitignore {
namespace {

// After kNoMatch a star may try the next position. kAbortAll ends the tries of all enclosing
// stars, because the text ran out or a class is malformed. kAbortToStarStar means a star met a "/"
// it may not cross, so just a star that crosses slashes goes on.
enum Outcome { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

using uchar = unsigned char;

bool IsGlobSpecial(uchar c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// The name in the pattern has no terminator, so the lengths are compared before the bytes.
bool ClassIs(const uchar* s, std::size_t n, const char* name) {
  return std::strlen(name) == n && std::memcmp(s, name, n) == 0;
}

// Returns 1 for a member, 0 for none, -1 for an unknown class name.
int InClass(const uchar* s, std::size_t n, uchar c) {
  // The ranges are spelled out, so the locale has no influence and bytes from 0x80 up belong to no
  // class.
  bool ascii = c < 0x80;
  bool upper = c >= 'A' && c <= 'Z';
  bool lower = c >= 'a' && c <= 'z';
  bool digit = c >= '0' && c <= '9';
  bool alpha = upper || lower;
  bool print = c >= 0x20 && c < 0x7f;
  if (ClassIs(s, n, "alnum")) return alpha || digit;
  if (ClassIs(s, n, "alpha")) return alpha;
  if (ClassIs(s, n, "blank")) return c == ' ' || c == '\t';
  if (ClassIs(s, n, "cntrl")) return ascii && (c < 0x20 || c == 0x7f);
  if (ClassIs(s, n, "digit")) return digit;
  if (ClassIs(s, n, "graph")) return print && c != ' ';
  if (ClassIs(s, n, "lower")) return lower;
  if (ClassIs(s, n, "print")) return print;
  if (ClassIs(s, n, "punct")) return print && c != ' ' && !alpha && !digit;
  if (ClassIs(s, n, "space")) return c == ' ' || (c >= '\t' && c <= '\r');
  if (ClassIs(s, n, "upper")) return upper;
  if (ClassIs(s, n, "xdigit")) return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return -1;
}

// Pattern [p, pe), text [t, te). `start` is where this call's pattern
// begins: "**" right there counts as standing at a folder boundary.
Outcome DoWild(const uchar* p, const uchar* pe, const uchar* t, const uchar* te, bool path_mode) {
  const uchar* start = p;
  for (; p < pe; ++p, ++t) {
    uchar pc = *p;
    // The pattern still needs a character but the text is used up. A star is let through because
    // it can match nothing.
    if (t == te && pc != '*') return kAbortAll;
    uchar tc = t < te ? *t : 0;
    switch (pc) {
      case '\\':
        // A backslash at the end of the pattern has nothing to escape and fails.
        if (++p == pe) return kNoMatch;
        pc = *p;
        [[fallthrough]];
      default:
        if (tc != pc) return kNoMatch;
        continue;
      case '?':
        if (path_mode && tc == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash;
        if (p + 1 < pe && p[1] == '*') {
          const uchar* before = p - 1;
          ++p;
          while (p + 1 < pe && p[1] == '*') ++p;
          ++p;  // first character after the stars
          if (!path_mode) {
            match_slash = true;
          } else if ((before < start || *before == '/') &&
                     (p == pe || *p == '/' || (*p == '\\' && p + 1 < pe && p[1] == '/'))) {
            if (p < pe && *p == '/' && DoWild(p + 1, pe, t, te, path_mode) == kMatch) return kMatch;
            match_slash = true;
          } else {
            // Stars beside other characters, as in "de**", act like a single "*".
            match_slash = false;
          }
        } else {
          ++p;
          match_slash = !path_mode;
        }
        if (p == pe) {
          // A star at the end takes all the remaining text, unless that holds a slash it may not
          // cross.
          if (!match_slash && std::memchr(t, '/', static_cast<std::size_t>(te - t)) != nullptr) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && *p == '/') {
          auto* slash = static_cast<const uchar*>(std::memchr(t, '/', static_cast<std::size_t>(te - t)));
          if (slash == nullptr) return kNoMatch;
          t = slash;
          break;  // the loop steps over the slash in both
        }
        for (;;) {
          if (t == te) break;
          // When a plain character follows the star, the positions that do not hold it are skipped
          // without a recursive call.
          if (!IsGlobSpecial(*p)) {
            uchar want = *p;
            while (t < te && (match_slash || *t != '/') && *t != want) ++t;
            if (t == te || *t != want) return kNoMatch;
          }
          Outcome r = DoWild(p, pe, t, te, path_mode);
          if (r != kNoMatch) {
            if (!match_slash || r != kAbortToStarStar) return r;
          } else if (!match_slash && *t == '/') {
            return kAbortToStarStar;
          }
          ++t;
        }
        return kAbortAll;
      }
      case '[': {
        if (++p == pe) return kAbortAll;
        uchar c = *p;
        if (c == '^') c = '!';
        bool negated = c == '!';
        if (negated) {
          if (++p == pe) return kAbortAll;
          c = *p;
        }
        // Zero means there is no character a range could start from, so a leading "-" is an
        // ordinary member.
        uchar prev = 0;
        bool matched = false;
        // The closing "]" is looked for after the first member has been read, so a "]" in first
        // place belongs to the class.
        for (;;) {
          if (c == '\\') {
            if (++p == pe) return kAbortAll;
            c = *p;
            if (tc == c) matched = true;
          } else if (c == '-' && prev != 0 && p + 1 < pe && p[1] != ']') {
            c = *++p;
            if (c == '\\') {
              if (++p == pe) return kAbortAll;
              c = *p;
            }
            // For "[a-c]" prev is "a" and c is "c" here, both ends included.
            if (tc <= c && tc >= prev) matched = true;
            c = 0;  // a range cannot start another range
          } else if (c == '[' && p + 1 < pe && p[1] == ':') {
            const uchar* s = p + 2;
            const uchar* q = s;
            while (q < pe && *q != ']') ++q;
            if (q == pe) return kAbortAll;
            // A class name has to end in ":" right before the "]". Without it p stays where it is,
            // and the characters after the "[" are read as members in turn.
            if (q - s < 1 || q[-1] != ':') {
              // No ":]": the "[" is an ordinary member.
              if (tc == '[') matched = true;
            } else {
              int in = InClass(s, static_cast<std::size_t>(q - s - 1), tc);
              if (in < 0) return kAbortAll;
              if (in) matched = true;
              // Moves to the "]" of ":]", which the step below then passes.
              p = q;
              c = 0;
            }
          } else if (tc == c) {
            matched = true;
          }
          prev = c;
          if (++p == pe) return kAbortAll;
          c = *p;
          if (c == ']') break;
        }
        // In path mode even a negated class such as "[!a]" refuses "/".
        if (matched == negated || (path_mode && tc == '/')) return kNoMatch;
        continue;
      }
    }
  }
  // The pattern is used up, so text left over means no match.
  return t == te ? kMatch : kNoMatch;
}

}  // namespace

bool WildMatch(std::string_view pattern, std::string_view text, bool path_mode) {
  auto* p = reinterpret_cast<const uchar*>(pattern.data());
  auto* t = reinterpret_cast<const uchar*>(text.data());
  return DoWild(p, p + pattern.size(), t, t + text.size(), path_mode) == kMatch;
}

}  // namespace tolvar::gitignore
