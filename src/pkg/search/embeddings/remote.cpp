/*
 * Carries out the HTTP exchange for the service embedders and checks what comes back. PostJson
 * returns the status and the body with the key removed, leaving it to the caller to judge the
 * status. The caller then parses the body, turns each JSON list into floats and compares its
 * length with the model's, using the helpers here.
 */
#include "pkg/search/embeddings/remote.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/http/client.h"

namespace tolvar::search::embeddings::detail {

Result<Reply> PostJson(const Context& ctx, const PostOptions& options, std::string body, const PostTexts& texts) {
  http::Headers headers{{"Content-Type", "application/json"}};
  if (!options.bearer_key.empty()) headers.emplace_back("Authorization", "Bearer " + options.bearer_key);
  http::Request req{.method = "POST",
                    .url = options.url,
                    .headers = std::move(headers),
                    .body = std::move(body),
                    .idle_timeout = options.idle_timeout};

  Context exchange = ctx;
  // Does nothing unless a timeout replaces it, so the call after the exchange is valid either way.
  CancelFunc cancel = [] {};
  if (options.timeout.count() > 0) std::tie(exchange, cancel) = WithTimeout(ctx, options.timeout);
  // The lambda brings its early error returns back to one place, so cancel() still runs after a
  // failed send or read.
  Result<Reply> out = [&]() -> Result<Reply> {
    auto resp = http::Client().Send(exchange, req);
    if (!resp) return Fail(Wrap(resp.error(), texts.send));
    Reply reply{.status = (*resp)->status(), .body = {}};
    if (auto st = (*resp)->ReadAll(reply.body, kMaxResponseBytes); !st) return Fail(Wrap(st.error(), texts.read));
    // Done before the body leaves, because callers may quote it in error messages.
    reply.body = Redact(std::move(reply.body), options.bearer_key);
    return reply;
  }();
  cancel();
  return out;
}

std::string Redact(std::string text, std::string_view key) {
  // An empty key would match at every position, and the loop would not end.
  if (key.empty()) return text;
  for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos)) {
    text.replace(pos, key.size(), "[REDACTED]");
  }
  return text;
}

std::string StatusLine(int status) {
  std::string_view reason;
  switch (status) {
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 413: reason = "Request Entity Too Large"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  // A code not listed above is given as the bare number, so 418 becomes "418".
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

Result<Vector> ToVector(const Json& list) {
  Vector v;
  // Null counts as an empty vector, not an error; CheckDimension refuses it when the model names a
  // dimension.
  if (list.is_null()) return v;
  if (!list.is_array()) return Fail("embedding is not a list of numbers");
  v.reserve(list.size());
  for (const auto& x : list) {
    if (!x.is_number()) return Fail("embedding is not a list of numbers");
    v.push_back(static_cast<float>(x.get<double>()));
  }
  return v;
}

Status CheckDimension(const Vector& v, std::int64_t dimension) {
  // A dimension of 0 or less turns the check off. The size is made signed so both sides compare as
  // signed numbers.
  if (dimension > 0 && static_cast<std::int64_t>(v.size()) != dimension) {
    return Failf("unexpected embedding dimension: got {}, want {}", v.size(), dimension);
  }
  return Ok();
}

}  // namespace tolvar::search::embeddings::detail
