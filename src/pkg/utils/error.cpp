/*
 * Builds error chains and searches them from the outermost error inward.
 */
#include "pkg/utils/error.h"

namespace tolvar {

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ != ErrorKind::kUnknown) return e->kind_;
  }
  return ErrorKind::kUnknown;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

// The cause's message already holds its whole chain, so one append is enough: "b: c" wrapped with
// "a" gives "a: b: c".
Error Wrap(Error cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message_.size());
  text.append(context).append(": ").append(cause.message_);
  return WrapText(std::move(cause), std::move(text));
}

// The new error's own kind stays kUnknown, so kind() looks through it to the cause.
Error WrapText(Error cause, std::string text) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Cancelled() { return Error("context canceled", ErrorKind::kCancelled); }
Error DeadlineExceeded() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }

}  // namespace tolvar
