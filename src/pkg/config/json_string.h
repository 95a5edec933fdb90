// Indented JSON text of a value, for log lines only.
#pragma once

#include <exception>
#include <string>

#include <fmt/format.h>

#include "pkg/utils/json.h"

namespace tolvar::config {

inline std::string ToJSONString(const Json& value) { return DumpJson(value, 4); }

// Any value nlohmann can convert; a value that cannot be encoded gives
// "error marshaling to JSON: <reason>".
template <typename T>
std::string ToJSONString(const T& value) {
  try {
    return DumpJson(Json(value), 4);
  } catch (const std::exception& e) {
    return fmt::format("error marshaling to JSON: {}", e.what());
  }
}

}  // namespace tolvar::config
