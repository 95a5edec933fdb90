/*
 * Compiles ignore lines into patterns and tests paths against them. Compile turns the markers of a
 * line into booleans and notes how much of the text is free of wildcards. Match walks the patterns
 * from last to first, and MatchOne uses those notes to pick a plain comparison where one is enough
 * and WildMatch otherwise.
 */
#include "platform/gitignore/gitignore.h"

#include "platform/gitignore/wildmatch.h"

namespace tolvar::gitignore {
namespace {

bool IsGlobSpecial(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

std::size_t LiteralLength(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !IsGlobSpecial(s[i])) ++i;
  return i;
}

// Drops trailing blanks that are not escaped.
std::string_view TrimTrailingSpaces(std::string_view s) {
  std::size_t keep = s.size();
  // Start of the current run of blanks, or npos when the last character seen was not a plain
  // blank.
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (s[i] == '\\') {
      if (++i == s.size()) return s;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  if (last_space != std::string_view::npos) keep = last_space;
  return s.substr(0, keep);
}

}  // namespace

Rules Rules::Compile(const std::vector<std::string>& lines) {
  Rules rules;
  for (const std::string& raw : lines) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = TrimTrailingSpaces(line);
    if (line.empty()) continue;
    Pattern p;
    if (line.front() == '!') {
      p.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    // Tested after the trailing slash is cut and before the leading one is: "build/" still matches
    // at any depth, while "/build" is tied to the top.
    p.basename = line.find('/') == std::string_view::npos;
    if (!p.basename && line.front() == '/') line.remove_prefix(1);
    p.text = std::string(line);
    p.literal = LiteralLength(p.text);
    // For "*.log" the four characters after the star are literal, 5 - 1, so comparing the end of
    // the name is enough.
    p.ends_with = p.basename && p.text.size() > 1 && p.text[0] == '*' &&
                  LiteralLength(std::string_view(p.text).substr(1)) == p.text.size() - 1;
    rules.patterns_.push_back(std::move(p));
  }
  return rules;
}

bool Rules::MatchOne(const Pattern& p, std::string_view path, std::string_view name) {
  if (p.basename) {
    if (p.literal == p.text.size()) return name == p.text;
    if (p.ends_with) return name.ends_with(std::string_view(p.text).substr(1));
    return WildMatch(p.text, name, false);
  }
  // The literal head is compared first; the rest is matched on its own,
  // so a "**" right after the head counts as standing at a boundary.
  std::string_view text = p.text;
  if (p.literal > 0) {
    if (path.substr(0, p.literal) != text.substr(0, p.literal)) return false;
    // The whole pattern was literal, so the lengths must agree: "a/b" does not match "a/bc".
    if (p.literal == text.size()) return path.size() == p.literal;
    text.remove_prefix(p.literal);
    path.remove_prefix(p.literal);
  }
  return WildMatch(text, path, true);
}

bool Rules::Match(std::string_view path, bool is_dir) const {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (MatchOne(*it, path, name)) return !it->negated;
  }
  return false;
}

}  // namespace tolvar::gitignore
