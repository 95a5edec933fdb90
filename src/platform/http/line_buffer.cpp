#include "platform/http/line_buffer.h"

#include <algorithm>

#include <fmt/format.h>

namespace tolvar::http {

void LineBuffer::Append(std::string_view data) {
  // Drop what was read before growing; moving only when the read part is at
  // least half keeps each byte moved at most about once.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    scan_ = scan_ >= pos_ ? scan_ - pos_ : 0;
    pos_ = 0;
  }
  buf_.append(data);
}

Result<std::optional<std::string_view>> LineBuffer::NoLineYet() {
  scan_ = buf_.size();
  if (buf_.size() - pos_ > max_line_) return TooLong();
  return std::optional<std::string_view>();
}

Result<std::optional<std::string_view>> LineBuffer::TooLong() const {
  return Failf("line exceeds {} bytes", max_line_);
}

std::optional<std::string_view> LineBuffer::Rest() {
  if (pos_ == buf_.size()) return std::nullopt;
  std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
  pos_ = buf_.size();
  scan_ = pos_;
  return rest;
}

void LineBuffer::Take(std::string& out, std::size_t n) {
  n = std::min(n, buffered());
  out.append(buf_, pos_, n);
  pos_ += n;
  scan_ = std::max(scan_, pos_);
}

}  // namespace tolvar::http
