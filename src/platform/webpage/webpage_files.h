// The table the generated source fills in.
#pragma once

#include <cstddef>

namespace tolvar::webpage::detail {

struct RawFile {
  const char* path;
  const char* mime;
  const char* begin;
  const char* end;
};

extern const RawFile kFiles[];
extern const size_t kFileCount;
extern const bool kPlaceholder;

}  // namespace tolvar::webpage::detail
