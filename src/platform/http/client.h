// HTTP over libcurl: one pull-style reader per request, on the calling thread.
//
//   http::Client client;
//   auto resp = client.Send(ctx, {.method = "POST", .url = url, .headers = h, .body = b});
//   if (!resp) ...                         // failed before the status line and headers
//   (*resp)->status(); (*resp)->Header("content-type");
//   while (auto line = (*resp)->ReadLine()) { if (!*line) break; use(**line); }
//
// Cancelling the context wakes a blocked read at once. Connections are reused
// across requests (idle handles are pooled process-wide). Redirects are never
// followed, TLS peers are always verified, loopback never goes through a proxy.
// Request headers never appear in a log line or an error text.
#pragma once

#include <chrono>
#include <cstring>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::http {

using namespace std::chrono_literals;

inline constexpr std::size_t kMaxLineBytes = 16u << 20;
inline constexpr std::size_t kMaxErrorBodyBytes = 1u << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout = 30s;
  // Longest wait for the next byte, for the headers and every later read.
  std::chrono::milliseconds idle_timeout = 10min;
  // Who answers ("Claude", "Ollama"): when set, a silence past idle_timeout
  // fails with "no response from <peer> for <N> s".
  std::string peer{};
};

// Takes the first line off a run of lines: without its line feed and a
// carriage return right before it. A last line without a line feed is taken
// whole.
inline std::string_view PopLine(std::string_view& lines) {
  const void* nl = std::memchr(lines.data(), '\n', lines.size());
  if (nl == nullptr) {
    std::string_view line = lines;
    lines = {};
    return line;
  }
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - lines.data());
  std::string_view line = lines.substr(0, at > 0 && lines[at - 1] == '\r' ? at - 1 : at);
  lines.remove_prefix(at + 1);
  return line;
}

// Which side of the status line a transport failure happened on; carried as
// the payload of every error that Send and the readers return (cancellation
// included).
enum class Phase { kBeforeHeaders, kReadingBody };

class Response {
 public:
  virtual ~Response() = default;

  virtual int status() const = 0;
  // Every header of the answer in arrival order, names as sent.
  virtual const Headers& headers() const = 0;
  // The first header of that name (any case), empty when absent.
  std::string Header(std::string_view name) const;

  // The next line without its line feed (and a carriage return right before
  // it); a last line without a line feed counts. nullopt at the end of the
  // body. The view is valid until the next read. A line longer than
  // kMaxLineBytes fails.
  virtual Result<std::optional<std::string_view>> ReadLine() = 0;
  // Every whole line that has arrived, at least one, as one run of the raw
  // bytes: each line ends in a line feed, except a last line that ended the
  // body without one. Take the lines off it with PopLine; they are the lines
  // ReadLine would return, with the same failures. nullopt at the end of the
  // body. The view is valid until the next read.
  virtual Result<std::optional<std::string_view>> ReadLines() = 0;
  // True when the line (or run) read last ended the body without a line
  // feed (for formats where such a tail is not a record).
  bool LastLineUnterminated() const { return last_line_unterminated_; }
  // Appends the rest of the body to `out`; past `limit` bytes it fails,
  // leaving what was read in `out`.
  virtual Status ReadAll(std::string& out, std::size_t limit) = 0;

 protected:
  bool last_line_unterminated_ = false;
};

// A transfer's failure text with the system's own reason added: the words of
// the socket's errno ("connection refused") or else the resolver's message;
// unchanged when there is neither or the text already says it.
std::string WithSystemWords(std::string detail, int os_errno, std::string_view resolver_words);

class Client {
 public:
  // Sends the request and waits for the status and headers. The context
  // stays bound to the response: cancelling it ends later reads as well.
  Result<std::unique_ptr<Response>> Send(const Context& ctx, const Request& request) const;
};

}  // namespace tolvar::http
