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
// ParseJson for text from outside (model streams, tool servers), which must
// keep every piece: bytes that are not UTF-8 and "\u" escapes of a lone
// surrogate become U+FFFD instead of failing the whole value.
Result<Json> ParseJsonKeepingText(std::string_view text);
// The JSON text with those bytes and escapes replaced by U+FFFD; the same
// text when it has none.
std::string ReplaceInvalidJsonText(std::string_view text);

// JSON as models are shown it, stable from run to run: the keys of every
// object in ascending byte order and "<", ">", "&" written as \u003c,
// \u003e, \u0026. indent < 0 gives one line.
std::string DumpJsonForModel(const Json& value, int indent = -1);
// The same escapes with every object's keys left in their given order.
std::string DumpJsonEscaped(const Json& value, int indent = -1);
// The object's own keys in ascending byte order; its values untouched.
Json SortKeys(Json object);

}  // namespace tolvar
