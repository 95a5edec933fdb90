// Errors are values: a message with its cause chain, a kind, and an optional payload.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolvar {

enum class ErrorKind {
  kUnknown,
  kNotFound,
  kCancelled,
  kDeadlineExceeded,
  kInvalidArgument,
  kAlreadyExists,
  kUnavailable,
  kRateLimited,
  kIO,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnknown)
      : message_(std::move(message)), kind_(kind) {}

  // The whole text: this error's words followed by every cause after ": ".
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // The first kind other than kUnknown along the cause chain.
  ErrorKind kind() const;
  // True when this error or any of its causes has the kind.
  bool Is(ErrorKind kind) const;
  const Error* cause() const { return cause_.get(); }

  Error& WithKind(ErrorKind kind) & { kind_ = kind; return *this; }
  Error&& WithKind(ErrorKind kind) && { kind_ = kind; return std::move(*this); }
  template <typename T>
  Error&& WithPayload(T value) && { payload_ = std::move(value); return std::move(*this); }

  // The first payload of type T along the cause chain, or null.
  template <typename T>
  const T* Payload() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (const T* p = std::any_cast<T>(&e->payload_)) return p;
    }
    return nullptr;
  }

 private:
  friend Error Wrap(Error cause, std::string_view context);
  friend Error WrapText(Error cause, std::string text);

  std::string message_;
  ErrorKind kind_ = ErrorKind::kUnknown;
  std::shared_ptr<const Error> cause_;
  std::any payload_;
};

// "context: <cause>", keeping the cause testable (Is, Payload).
Error Wrap(Error cause, std::string_view context);
// The cause kept testable under a text of the caller's own making, for
// messages where the cause is not simply appended after ": ".
Error WrapText(Error cause, std::string text);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kUnknown) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline Status Ok() { return {}; }

Error Cancelled();
Error DeadlineExceeded();

}  // namespace tolvar

template <>
struct fmt::formatter<tolvar::Error> : fmt::formatter<std::string_view> {
  auto format(const tolvar::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
