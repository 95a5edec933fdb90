// Splits a byte stream into lines as it arrives: a line ends at a line feed,
// and a carriage return right before it is dropped.
#pragma once

#include <cstddef>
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
  Result<std::optional<std::string_view>> Next();
  // What remains after the last line feed (a last line without one); empties the buffer.
  std::optional<std::string_view> Rest();
  // Moves up to `n` unread bytes to `out`.
  void Take(std::string& out, std::size_t n);
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::size_t max_line_;
  std::string buf_;
  std::size_t pos_ = 0;   // start of the unread data
  std::size_t scan_ = 0;  // where the search for a line feed goes on
};

}  // namespace tolvar::http
