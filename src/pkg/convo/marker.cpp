#include "pkg/convo/marker.h"

namespace tolvar::convo {

namespace {

// The fence that `line` opens or closes: its character and length, or a
// length of 0 when the line is no fence (up to three spaces of indent, then
// three or more backticks or tildes).
struct Fence {
  char ch = 0;
  size_t len = 0;
  std::string_view rest;
};

Fence ReadFence(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return {};
  const char ch = line[i];
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == ch) ++n;
  if (n < 3) return {};
  return {ch, n, line.substr(i + n)};
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

std::string AppendMarker(std::string_view text, std::string_view marker) {
  Fence open;
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const Fence f = ReadFence(text.substr(pos, end - pos));
    if (f.len > 0) {
      if (open.len == 0) {
        // A backtick fence's info string may not hold a backtick.
        if (f.ch == '~' || f.rest.find('`') == std::string_view::npos) open = f;
      } else if (f.ch == open.ch && f.len >= open.len && Blank(f.rest)) {
        open = {};
      }
    }
    pos = end + 1;
  }
  std::string out(text);
  if (open.len > 0) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out.append(open.len, open.ch);
  }
  out += "\n\n";
  out += marker;
  return out;
}

}  // namespace tolvar::convo
