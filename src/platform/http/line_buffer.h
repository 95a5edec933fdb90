// Splits a byte stream into lines as it arrives: a line ends at a line feed,
// and a carriage return right before it is dropped.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace tolvar::http {

class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line) : max_line_(max_line) {}

  // Invalidates the view handed out last.
  void Append(std::string_view data);

  // The next complete line, nullopt when none is buffered yet. The view is
  // valid until the next call. Fails once a line is longer than the cap.
  Result<std::optional<std::string_view>> Next() {
    // Inline: it runs once per line of every streamed answer.
    const char* base = buf_.data();
    const std::size_t from = scan_ > pos_ ? scan_ : pos_;
    const void* nl = from < buf_.size() ? std::memchr(base + from, '\n', buf_.size() - from) : nullptr;
    if (nl == nullptr) return NoLineYet();
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    const std::size_t next = end + 1;
    if (end > pos_ && base[end - 1] == '\r') --end;
    if (end - pos_ > max_line_) return TooLong();
    std::string_view line(base + pos_, end - pos_);
    pos_ = scan_ = next;
    return line;
  }
  // Every whole line buffered, as one run of raw bytes that ends in a line
  // feed (see http::RunLines); nullopt when none is buffered yet. Fails as Next
  // does, once the line it has come to is longer than the cap.
  Result<std::optional<std::string_view>> NextLines() {
    const std::size_t from = scan_ > pos_ ? scan_ : pos_;
    const void* nl = from < buf_.size() ? ::memrchr(buf_.data() + from, '\n', buf_.size() - from) : nullptr;
    if (nl == nullptr) return NoLineYet();
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
    const std::size_t start = pos_;
    if (end - 1 - start > max_line_) {
      // One of the lines may be too long: hand them out one by one.
      auto line = Next();
      if (!line) return line;
      return std::string_view(buf_.data() + start, pos_ - start);
    }
    pos_ = scan_ = end;
    return std::string_view(buf_.data() + start, end - start);
  }
  // What remains after the last line feed (a last line without one); empties the buffer.
  std::optional<std::string_view> Rest();
  // Moves up to `n` unread bytes to `out`.
  void Take(std::string& out, std::size_t n);
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  Result<std::optional<std::string_view>> NoLineYet();
  Result<std::optional<std::string_view>> TooLong() const;

  std::size_t max_line_;
  std::string buf_;
  std::size_t pos_ = 0;   // start of the unread data
  std::size_t scan_ = 0;  // where the search for a line feed goes on
};

}  // namespace tolvar::http
