/*
 * Builds, encodes and decodes JSON-RPC messages. The New functions fill plain records, and Encode
 * turns a record into JSON text, writing an optional key only when it holds a value. In the other
 * direction ParseMessage checks the text and the version, picks the kind from the presence of "id"
 * and "method", and lets a Decode helper fill the record. A helper's failure comes back with the
 * kind of message put in front of it. IDKey turns an id into text so that a request and its answer
 * can be matched.
 */
#include "pkg/mcp/jsonrpc/message.h"

#include <cmath>
#include <utility>

#include "pkg/utils/format_value.h"
#include "pkg/utils/json_fields.h"

namespace tolvar::mcp::jsonrpc {

Request NewRequest(Json id, std::string method, std::optional<Json> params) {
  Request r;
  r.id = std::move(id);
  r.method = std::move(method);
  r.params = std::move(params);
  return r;
}

Notification NewNotification(std::string method, std::optional<Json> params) {
  Notification n;
  n.method = std::move(method);
  n.params = std::move(params);
  return n;
}

Response NewSuccessResponse(Json id, std::optional<Json> result) {
  Response r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

Response NewErrorResponse(Json id, ErrorCode code, std::string message) {
  Response r;
  r.id = std::move(id);
  r.error = ResponseError{.code = code, .message = std::move(message)};
  return r;
}

Json ToJson(const ResponseError& error) {
  // A brace list of pairs that each start with a string becomes an object, not an array.
  Json j{{"code", error.code}, {"message", error.message}};
  if (error.data) j["data"] = *error.data;
  return j;
}

std::string Encode(const Request& request) {
  Json j{{"jsonrpc", request.jsonrpc}, {"id", request.id}, {"method", request.method}};
  if (request.params) j["params"] = *request.params;
  return DumpJson(j);
}

std::string Encode(const Notification& notification) {
  Json j{{"jsonrpc", notification.jsonrpc}, {"method", notification.method}};
  if (notification.params) j["params"] = *notification.params;
  return DumpJson(j);
}

std::string Encode(const Response& response) {
  Json j{{"jsonrpc", response.jsonrpc}, {"id", response.id}};
  if (response.result) j["result"] = *response.result;
  if (response.error) j["error"] = ToJson(*response.error);
  return DumpJson(j);
}

namespace {

// A present key keeps its value as received, null included.
std::optional<Json> Raw(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return *it;
}

Result<Request> DecodeRequest(const Json& object) {
  Request r;
  JsonFields f(object, "Request");
  f.Str("method", r.method);
  if (!f.status()) return Fail(f.status().error());
  // ParseMessage calls this only when "id" is present; without that test at() would throw.
  r.id = object.at("id");
  r.params = Raw(object, "params");
  return r;
}

Result<Notification> DecodeNotification(const Json& object) {
  Notification n;
  JsonFields f(object, "Notification");
  f.Str("method", n.method);
  if (!f.status()) return Fail(f.status().error());
  n.params = Raw(object, "params");
  return n;
}

Result<Response> DecodeResponse(const Json& object) {
  Response r;
  JsonFields f(object, "Response");
  f.Field("error", [&](const Json& v) -> Status {
    ResponseError e;
    JsonFields ef(v, "ResponseError");
    ef.Int64("code", e.code).Str("message", e.message);
    if (!ef.status()) return ef.status();
    // A null "data" counts as absent here, while Raw keeps a null "result" as a value.
    if (auto it = v.find("data"); it != v.end() && !it->is_null()) e.data = *it;
    r.error = std::move(e);
    return Ok();
  });
  if (!f.status()) return Fail(f.status().error());
  r.id = object.at("id");
  r.result = Raw(object, "result");
  return r;
}

}  // namespace

Result<ParsedMessage> ParseMessage(std::string_view bytes) {
  auto parsed = ParseJson(bytes);
  if (!parsed) return Fail(Wrap(parsed.error(), "invalid JSON"));
  const Json& object = *parsed;
  // An array is refused too, so several messages batched into one text are not accepted.
  if (!object.is_object()) {
    return Fail(Wrap(Error(fmt::format("cannot unmarshal {} into a message object", JsonKindName(object))),
                     "invalid JSON"));
  }
  auto version = object.find("jsonrpc");
  // The type test must come before get_ref, which throws on a value that is not a string. The
  // number 2.0 is refused, only the string "2.0" passes.
  if (version == object.end() || !version->is_string() || version->get_ref<const std::string&>() != kVersion) {
    return Fail("invalid or missing jsonrpc version");
  }
  // Presence decides, not the value: "id":null together with a method is still a request, not a
  // notification.
  bool has_id = object.contains("id");
  if (object.contains("method")) {
    if (has_id) {
      auto r = DecodeRequest(object);
      if (!r) return Fail(Wrap(r.error(), "invalid request"));
      return ParsedMessage(std::move(*r));
    }
    auto n = DecodeNotification(object);
    if (!n) return Fail(Wrap(n.error(), "invalid notification"));
    return ParsedMessage(std::move(*n));
  }
  if (has_id) {
    auto r = DecodeResponse(object);
    if (!r) return Fail(Wrap(r.error(), "invalid response"));
    return ParsedMessage(std::move(*r));
  }
  return Fail("unrecognized message type");
}

std::string IDKey(const Json& id) {
  // A whole number reads the same however it was written, so a request
  // numbered past a million still finds its response.
  if (id.is_number_float()) {
    double d = id.get<double>();
    // The largest int64 is about 9.22e18, so the bound keeps the cast from overflowing. 1e6 gives
    // "1000000"; 7.5 is not whole and goes on to FormatValue.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return std::to_string(static_cast<std::int64_t>(d));
    }
  }
  return FormatValue(id);
}

}  // namespace tolvar::mcp::jsonrpc
