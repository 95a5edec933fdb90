/*
 * Writes the reindex progress record as JSON text and reads it back with checks. Encoding leaves
 * out the error list and the damaged file name when they are empty, and decoding fills missing
 * fields with defaults, so such a record reads back the same. Decoding stops at the first field
 * that is wrong.
 */
#include "pkg/search/reindex_state.h"

#include <uuid/uuid.h>

#include <algorithm>

#include <fmt/format.h>

namespace tolvar::search {
namespace {

Json TimeJson(const Timestamp& t) { return FormatRFC3339Nano(t); }

// A missing key gives the default Timestamp, but a null is refused. The key is looked for first
// because operator[] on a const Json may not be used with a missing key.
Result<Timestamp> TimeFrom(const Json& j, const char* key) {
  if (!j.contains(key)) return Timestamp{};
  if (!j[key].is_string()) return Failf("{}: not a time", key);
  auto t = ParseRFC3339(j[key].get<std::string>());
  if (!t) return Fail(Wrap(t.error(), key));
  return *t;
}

Result<std::string> StringFrom(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::string();
  if (!j[key].is_string()) return Failf("{}: not a string", key);
  return j[key].get<std::string>();
}

// A value such as 3.0 is refused too, since it is held as floating point.
Result<int64_t> IntFrom(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return int64_t{0};
  if (!j[key].is_number_integer()) return Failf("{}: not an integer", key);
  return j[key].get<int64_t>();
}

}  // namespace

std::string EncodeReindexState(const ReindexState& s) {
  Json j{{"session_id", s.session_id},
         {"status", s.status},
         {"start_time", TimeJson(s.start_time)},
         {"last_update_time", TimeJson(s.last_update_time)},
         {"total_conversations", s.total_conversations},
         {"processed_count", s.processed_count},
         {"failed_count", s.failed_count},
         {"last_processed_id", s.last_processed_id},
         {"last_processed_time", TimeJson(s.last_processed_time)}};
  if (!s.errors.empty()) {
    Json errors = Json::array();
    for (const auto& e : s.errors) {
      errors.push_back(Json{{"conversation_id", e.conversation_id}, {"error", e.error}, {"timestamp", TimeJson(e.timestamp)}});
    }
    j["errors"] = std::move(errors);
  }
  if (!s.damaged_file.empty()) j["damaged_file"] = s.damaged_file;
  return DumpJson(j, 2);
}

Result<ReindexState> DecodeReindexState(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("not an object");
  ReindexState s;
// The member's name is also its JSON key, so renaming a member changes the key read here and must
// be matched in EncodeReindexState. A failed read returns from DecodeReindexState itself.
#define TOLVAR_FIELD(field, reader)               \
  if (auto v = reader(j, #field); !v) {           \
    return Fail(v.error());                       \
  } else {                                        \
    s.field = std::move(*v);                      \
  }
  TOLVAR_FIELD(session_id, StringFrom)
  TOLVAR_FIELD(status, StringFrom)
  TOLVAR_FIELD(start_time, TimeFrom)
  TOLVAR_FIELD(last_update_time, TimeFrom)
  TOLVAR_FIELD(total_conversations, IntFrom)
  TOLVAR_FIELD(processed_count, IntFrom)
  TOLVAR_FIELD(failed_count, IntFrom)
  TOLVAR_FIELD(last_processed_id, StringFrom)
  TOLVAR_FIELD(last_processed_time, TimeFrom)
  TOLVAR_FIELD(damaged_file, StringFrom)
#undef TOLVAR_FIELD
  if (s.session_id.empty()) return Fail("no session_id");
  if (s.status != kReindexRunning && s.status != kReindexPaused && s.status != kReindexCompleted &&
      s.status != kReindexFailed) {
    return Fail(fmt::format("unknown status {:?}", s.status));
  }
  if (s.total_conversations < 0 || s.processed_count < 0 || s.failed_count < 0) return Fail("a count below 0");
  // The processed count is cut first, so that the remainder that limits the failed count is never
  // negative. With a total of 10, 8 processed and 5 failed become 8 and 2; 12 processed and 5
  // failed become 10 and 0.
  s.processed_count = std::min(s.processed_count, s.total_conversations);
  s.failed_count = std::min(s.failed_count, s.total_conversations - s.processed_count);
  if (j.contains("errors") && !j["errors"].is_null()) {
    if (!j["errors"].is_array()) return Fail("errors: not a list");
    for (const Json& e : j["errors"]) {
      if (!e.is_object()) return Fail("errors: not an object");
      ReindexError err;
      auto id = StringFrom(e, "conversation_id");
      auto text_ = StringFrom(e, "error");
      auto when = TimeFrom(e, "timestamp");
      // With several bad fields in one entry, the error returned is the first in this order; one
      // bad entry refuses the whole record.
      if (!id) return Fail(id.error());
      if (!text_) return Fail(text_.error());
      if (!when) return Fail(when.error());
      s.errors.push_back(ReindexError{std::move(*id), std::move(*text_), *when});
    }
  }
  return s;
}

std::string NewSessionID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of hyphenated UUID text and the ending zero byte.
  char out[37];
  uuid_unparse_lower(id, out);
  return out;
}

}  // namespace tolvar::search
