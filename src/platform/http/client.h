// HTTP over libcurl: one pull-style reader per request, on the calling thread.
//
//   http::Client client;
//   auto resp = client.Send(ctx, {.method = "POST", .url = url, .headers = h, .body = b});
//   if (!resp) ...                         // failed before the status line and headers
//   (*resp)->status(); (*resp)->Header("content-type");
//   while (auto line = (*resp)->ReadLine()) { if (!*line) break; use(**line); }
//   // or, for many short lines, all that have arrived at once:
//   while (auto run = (*resp)->ReadLines()) { if (!*run) break; RunLines lines(**run); ... }
//   // or handed over as they arrive, with no copy of the bytes:
//   (*resp)->ReadRuns([&](std::string_view run) -> Result<bool> { RunLines lines(run); ...; return true; });
//
// Cancelling the context wakes a blocked read at once. Connections are reused
// across requests (idle handles are pooled process-wide). Redirects are never
// followed, TLS peers are always verified, loopback never goes through a proxy.
// Request headers never appear in a log line or an error text.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The lines of one run that ReadLines returned, in order: each without its
// line feed and a carriage return right before it; a last line without a
// line feed is taken whole. Line feeds are looked for 64 bytes at a time.
class RunLines {
 public:
  explicit RunLines(std::string_view run) : run_(run), feeds_(Feeds(0)) {}

  // False after the last line.
  bool Next(std::string_view& line) {
    if (skipped_) [[unlikely]] Resume();
    while (feeds_ == 0) {
      block_ += 64;
      if (block_ >= run_.size()) {
        if (start_ == run_.size()) return false;
        line = run_.substr(start_);
        start_ = run_.size();
        return true;
      }
      feeds_ = Feeds(block_);
    }
    const std::size_t at = block_ + static_cast<std::size_t>(__builtin_ctzll(feeds_));
    feeds_ &= feeds_ - 1;
    const std::size_t end = at > start_ && run_[at - 1] == '\r' ? at - 1 : at;
    line = run_.substr(start_, end - start_);
    start_ = at + 1;
    return true;
  }

  // The bytes from the next line on, to the end of the run.
  std::string_view Rest() const { return run_.substr(start_); }
  // Passes over `n` bytes of Rest(), which a caller has read as whole lines.
  // The search for line feeds starts again only when Next needs it.
  void Skip(std::size_t n) {
    start_ += n;
    skipped_ = true;
  }

 private:
  void Resume() {
    skipped_ = false;
    if (start_ >= run_.size()) {
      block_ = start_;
      feeds_ = 0;
      return;
    }
    block_ = start_ & ~std::size_t{63};
    feeds_ = Feeds(block_) & (~std::uint64_t{0} << (start_ - block_));
  }

  // The line feeds among the 64 bytes from `from` on (fewer at the end), one bit each.
  std::uint64_t Feeds(std::size_t from) const {
    const char* p = run_.data() + from;
    std::uint64_t bits = 0;
    if (run_.size() - from >= 64) {
#if defined(__SSE2__)
      const __m128i nl = _mm_set1_epi8('\n');
      for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl))))
                << (16 * i);
      }
      return bits;
#endif
    }
    const std::size_t n = std::min<std::size_t>(64, run_.size() - from);
    for (std::size_t i = 0; i < n; ++i) bits |= static_cast<std::uint64_t>(p[i] == '\n') << i;
    return bits;
  }

  std::string_view run_;
  std::size_t start_ = 0;  // of the next line
  std::size_t block_ = 0;  // where the 64 bytes of feeds_ start
  std::uint64_t feeds_;    // line feeds in that block not yet taken
  bool skipped_ = false;   // feeds_ is behind start_ after a Skip
};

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
  // body without one. Take the lines off it with RunLines; they are the lines
  // ReadLine would return, with the same failures. nullopt at the end of the
  // body. The view is valid until the next read.
  virtual Result<std::optional<std::string_view>> ReadLines() = 0;
  // A run of lines to a reader that returns true to read on, false to stop.
  using RunSink = std::function<Result<bool>(std::string_view run)>;
  // Hands the rest of the body to `sink` in runs, as ReadLines returns them,
  // until the body ends or `sink` says stop; a failure of `sink` ends the
  // read and is returned as it is. The bytes are lent from the transfer's own
  // buffer where they can be: a run is valid only during its call, and no
  // more is received while `sink` works. After a stop nothing more is read.
  virtual Status ReadRuns(const RunSink& sink);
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
