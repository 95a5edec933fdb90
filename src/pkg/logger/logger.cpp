#include "pkg/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "pkg/utils/fs.h"
#include "pkg/utils/redact.h"
#include "pkg/utils/sys_error.h"

namespace tolvar::logger {
namespace detail {

struct State {
  std::mutex mu;
  int fd = 2;              // standard error until the file is open
  bool file_open = false;  // fd is the log file
  bool with_source = false;
  std::filesystem::path path;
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

void CloseLocked(detail::State& s) {
  if (s.file_open) {
    ::close(s.fd);
    s.fd = -1;
    s.file_open = false;
  }
}

bool Exists(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

std::filesystem::path Numbered(const std::filesystem::path& p, int n) {
  std::filesystem::path out = p;
  out += fmt::format(".{}", n);
  return out;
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
  // A server's error text, a response body: any line may carry a secret.
  std::string text = RedactKnownSecrets(message);
  std::lock_guard lock(s.mu);
  if (s.with_source) {
    line += fmt::format("{}:{}: ", BaseName(where.file_name()), where.line());
  }
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (s.fd < 0) return;
  // One unbuffered write per line, so lines never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(s.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write loses the line; the caller goes on
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void CloseLogging() {
  auto& s = detail::Get();
  std::lock_guard lock(s.mu);
  CloseLocked(s);
}

Status RotateLogIfNeeded(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Wrap(ErrnoError("stat", path, errno), "failed to stat log file"));
  }
  if (static_cast<std::uintmax_t>(st.st_size) < kRotateSize) return Ok();

  CloseLogging();
  ::unlink(Numbered(path, 3).c_str());
  for (int n = 2; n >= 1; --n) {
    auto from = Numbered(path, n);
    auto to = Numbered(path, n + 1);
    if (!Exists(from)) continue;
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int err = errno;
      return Fail(Wrap(ErrnoError(fmt::format("rename {}", from.string()), to, err),
                       fmt::format("failed to rotate log file {} to {}", from.string(), to.string())));
    }
  }
  auto first = Numbered(path, 1);
  if (::rename(path.c_str(), first.c_str()) != 0) {
    int err = errno;
    return Fail(Wrap(ErrnoError(fmt::format("rename {}", path.string()), first, err),
                     "failed to move current log to backup"));
  }
  return Ok();
}

Status InitializeLogging(const Result<std::filesystem::path>& path) {
  auto& s = detail::Get();
  // Any failure leaves the logger on standard error with its plain prefix.
  auto fail = [&](Error e) {
    std::lock_guard lock(s.mu);
    CloseLocked(s);
    s.fd = 2;
    s.with_source = false;
    return Fail(std::move(e));
  };

  if (!path) return fail(Wrap(path.error(), "failed to get log file path"));
  {
    std::lock_guard lock(s.mu);
    s.path = *path;
  }
  if (auto st = CreateDirectories(path->parent_path(), 0755); !st) {
    return fail(Wrap(st.error(), "failed to create log directory"));
  }
  if (auto st = RotateLogIfNeeded(*path); !st) {
    return fail(Wrap(st.error(), "failed to rotate log file"));
  }
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(Wrap(ErrnoError("open", *path, errno), "failed to open log file"));
  }
  {
    std::lock_guard lock(s.mu);
    CloseLocked(s);
    s.fd = fd;
    s.file_open = true;
    s.with_source = false;
  }
  Write("[PROD] Logging initialized - output to file only");
  {
    std::lock_guard lock(s.mu);
    s.with_source = true;
  }
  return Ok();
}

}  // namespace tolvar::logger
