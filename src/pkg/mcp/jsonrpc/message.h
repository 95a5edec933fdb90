// JSON-RPC 2.0 messages: one compact JSON object per message, so one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::mcp::jsonrpc {

inline constexpr std::string_view kVersion = "2.0";

using ErrorCode = std::int64_t;
inline constexpr ErrorCode kInvalidParams = -32602;
inline constexpr ErrorCode kMethodNotFound = -32601;
inline constexpr ErrorCode kInternalError = -32603;

struct Message {
  std::string jsonrpc{kVersion};
};

// Params and results are kept as received and handed on undecoded; none
// leaves the key out.
struct Request : Message {
  Json id{};  // ours are integers; a peer's are echoed as received
  std::string method{};
  std::optional<Json> params{};
};

struct Notification : Message {
  std::string method{};
  std::optional<Json> params{};
};

struct ResponseError {
  ErrorCode code = 0;
  std::string message{};
  std::optional<Json> data{};
};

struct Response : Message {
  Json id{};
  std::optional<Json> result{};
  std::optional<ResponseError> error{};
};

using ParsedMessage = std::variant<Request, Notification, Response>;

Request NewRequest(Json id, std::string method, std::optional<Json> params = std::nullopt);
Notification NewNotification(std::string method, std::optional<Json> params = std::nullopt);
// No result gives a response with neither "result" nor "error".
Response NewSuccessResponse(Json id, std::optional<Json> result = std::nullopt);
Response NewErrorResponse(Json id, ErrorCode code, std::string message);

// Compact JSON, keys in declared order; invalid UTF-8 becomes U+FFFD.
std::string Encode(const Request& request);
std::string Encode(const Notification& notification);
std::string Encode(const Response& response);
Json ToJson(const ResponseError& error);

// Exactly one kind of message, or "invalid JSON: ...", "invalid or missing
// jsonrpc version", "invalid request: ...", "invalid notification: ...",
// "invalid response: ...", "unrecognized message type".
Result<ParsedMessage> ParseMessage(std::string_view bytes);

// The key under which a request waits for its response: 7, 7.0 and "7"
// all give "7".
std::string IDKey(const Json& id);

}  // namespace tolvar::mcp::jsonrpc
