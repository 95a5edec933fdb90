// JSON everywhere is ordered, so records keep their given key order.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/utils/error.h"

namespace tolvar {

using Json = nlohmann::ordered_json;

// Never throws: invalid UTF-8 becomes U+FFFD. indent < 0 gives one line.
std::string DumpJson(const Json& value, int indent = -1);
Result<Json> ParseJson(std::string_view text);

}  // namespace tolvar
