// The page's files, embedded in the executable.
#pragma once

#include <string_view>
#include <vector>

namespace tolvar::webpage {

// Sent with every file of the page. Styles stay open to inline use:
// highlighted code and Vue bindings set them.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; media-src 'self' data: blob:; connect-src 'self'; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

struct File {
  std::string_view path;  // relative, as "index.html" or "assets/index-3f2a.js"
  std::string_view mime;
  std::string_view bytes;
};

// The file at a relative path (a leading "/" is ignored), or null.
const File* Find(std::string_view path);
const std::vector<File>& Files();
// True when the build had no front end and carries the one-line stand-in.
bool IsPlaceholder();

}  // namespace tolvar::webpage
