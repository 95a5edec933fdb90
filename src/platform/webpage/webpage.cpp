/*
 * Sorts the embedded file table by path on first use and looks paths up by binary search; the
 * vector is never destroyed or changed afterwards, so returned pointers stay valid until the
 * process ends.
 */
#include "platform/webpage/webpage.h"

#include <algorithm>

#include "platform/webpage/webpage_files.h"

namespace tolvar::webpage {

const std::vector<File>& Files() {
  static const auto* files = [] {
    auto* v = new std::vector<File>();
    for (size_t i = 0; i < detail::kFileCount; ++i) {
      const auto& f = detail::kFiles[i];
      v->push_back({f.path, f.mime, std::string_view(f.begin, static_cast<size_t>(f.end - f.begin))});
    }
    std::sort(v->begin(), v->end(), [](const File& a, const File& b) { return a.path < b.path; });
    return v;
  }();
  return *files;
}

const File* Find(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  const auto& files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path, [](const File& f, std::string_view p) { return f.path < p; });
  // For an absent path lower_bound gives the next greater entry or the end, hence both checks.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

bool IsPlaceholder() { return detail::kPlaceholder; }

}  // namespace tolvar::webpage
