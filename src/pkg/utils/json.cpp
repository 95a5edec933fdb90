#include "pkg/utils/json.h"
#include "pkg/utils/json_depth.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tolvar {

std::string DumpJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Json SortKeys(Json object) {
  if (!object.is_object()) return object;
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = std::move(object[k]);
  return out;
}

namespace {

Json SortedKeys(Json value) {
  if (value.is_array()) {
    for (auto& item : value) item = SortedKeys(std::move(item));
    return value;
  }
  if (!value.is_object()) return value;
  for (auto it = value.begin(); it != value.end(); ++it) it.value() = SortedKeys(std::move(it.value()));
  return SortKeys(std::move(value));
}

}  // namespace

std::string DumpJsonForModel(const Json& value, int indent) { return DumpJsonEscaped(SortedKeys(value), indent); }

std::string DumpJsonEscaped(const Json& value, int indent) {
  const std::string text = DumpJson(value, indent);
  // These three never appear outside strings in JSON text.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Status CheckJsonDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          return Fail(fmt::format("JSON nested deeper than {} levels", max_depth), ErrorKind::kInvalidArgument);
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Ok();
}

Result<Json> ParseJson(std::string_view text) {
  if (Status s = CheckJsonDepth(text); !s) return Fail(std::move(s.error()));
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // Parse again with exceptions only to get the position in the message.
    try {
      Json ignored = Json::parse(text);
      (void)ignored;
    } catch (const Json::exception& e) {
      return Fail(e.what(), ErrorKind::kInvalidArgument);
    }
    return Fail("invalid JSON", ErrorKind::kInvalidArgument);
  }
  return value;
}

}  // namespace tolvar
