// A compiled list of gitignore pattern lines, answering whether a relative
// path (with "/" separators) is matched, with git's rules: the last
// matching line wins, "!" negates, a trailing "/" matches folders only, a
// slash at the start or inside anchors the pattern to the list's folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvar::gitignore {

class Rules {
 public:
  Rules() = default;
  // Blank lines and lines starting with "#" are skipped; trailing blanks
  // are dropped unless escaped with a backslash.
  static Rules Compile(const std::vector<std::string>& lines);

  // True when the last line matching `path` is not a negation. The path
  // itself is tested, not its parent folders.
  bool Match(std::string_view path, bool is_dir) const;

  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string text;      // without "!", the trailing "/" and a leading "/"
    std::size_t literal;   // length of the leading part without wildcards
    bool negated = false;
    bool dir_only = false;
    bool basename = false;   // holds no "/": tested on the last component
    bool ends_with = false;  // "*" followed by a literal
  };
  static bool MatchOne(const Pattern& p, std::string_view path, std::string_view name);

  std::vector<Pattern> patterns_;
};

}  // namespace tolvar::gitignore
