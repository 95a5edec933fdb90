#include "pkg/logger/logger.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace tolvar::logger {
namespace detail {

struct State {
  std::mutex mu;
  int fd = 2;              // standard error until the file is open
  bool with_source = false;
};

State& Get() {
  static auto* s = new State();
  return *s;
}

}  // namespace detail

namespace {

std::string_view BaseName(const char* path) {
  std::string_view p(path);
  auto slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

void Write(std::string_view message, std::source_location where) {
  auto& s = detail::Get();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp);
  std::lock_guard lock(s.mu);
  if (s.with_source) {
    line += fmt::format("{}:{}: ", BaseName(where.file_name()), where.line());
  }
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (s.fd < 0) return;
  // One unbuffered write per line, so lines never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(s.fd, p, left);
    if (n <= 0) return;  // a failed write loses the line; the caller goes on
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tolvar::logger
