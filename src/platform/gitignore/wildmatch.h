// Wildcard matching with the rules of gitignore patterns and of shell
// file-name patterns: "*", "?", "[...]" classes, "**" and backslash escapes.
#pragma once

#include <string_view>

namespace tolvar::gitignore {

// In path mode "*", "?" and classes never match "/", and "**" between
// slashes (or at either end) matches across folders. A malformed pattern
// (an unclosed class, a bad class name) matches nothing.
bool WildMatch(std::string_view pattern, std::string_view text, bool path_mode);

// Shell-style match of one file name.
inline bool MatchFileName(std::string_view pattern, std::string_view name) {
  return WildMatch(pattern, name, true);
}

}  // namespace tolvar::gitignore
