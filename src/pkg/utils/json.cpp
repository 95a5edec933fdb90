#include "pkg/utils/json.h"

namespace tolvar {

std::string DumpJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Result<Json> ParseJson(std::string_view text) {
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
