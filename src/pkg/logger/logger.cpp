#include "pkg/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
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
  std::uintmax_t size = 0;               // of the open file, as far as its lines went
  std::uintmax_t rotate_at = kRotateSize;  // later after a rotation that failed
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

// path.2 -> .3, .1 -> .2, path -> .1; the old .3 goes.
Status ShiftLogFiles(const std::filesystem::path& path) {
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

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  return stamp;
}

// One unbuffered write per line, so lines never interleave.
void WriteLineLocked(detail::State& s, std::string& line, std::string_view text, std::source_location where) {
  if (s.with_source) {
    line += fmt::format("{}:{}: ", BaseName(where.file_name()), where.line());
  }
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (s.fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(s.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write loses the line; the caller goes on
    p += n;
    left -= static_cast<size_t>(n);
    s.size += static_cast<std::uintmax_t>(n);
  }
}

// The open log has passed its limit: the older files are shifted and a new
// file takes the lines. The old one stays open until the new one is, so no
// line is lost; when either step fails the old one goes on, and the next try
// comes after as much again.
void RotateRunningLocked(detail::State& s) {
  struct stat by_fd{}, by_path{};
  if (::fstat(s.fd, &by_fd) != 0) {
    s.rotate_at = s.size + kRotateSize;
    return;
  }
  // Another window of the program may have rotated it: ours is then an older
  // file already, and only the new one is opened.
  const bool current = ::stat(s.path.c_str(), &by_path) == 0 && by_path.st_dev == by_fd.st_dev &&
                       by_path.st_ino == by_fd.st_ino;
  std::optional<Error> failed;
  if (current) {
    if (auto st = ShiftLogFiles(s.path); !st) failed = st.error();
  }
  int fd = -1;
  if (!failed) {
    fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) failed = ErrnoError("open", s.path, errno);
  }
  if (failed) {
    s.rotate_at = s.size + kRotateSize;
    std::string line = Stamp();
    WriteLineLocked(s, line, fmt::format("Warning: failed to rotate log file: {}", *failed),
                    std::source_location::current());
    return;
  }
  ::close(s.fd);
  s.fd = fd;
  struct stat st{};
  s.size = ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  s.rotate_at = kRotateSize;
}

}  // namespace

std::string Body(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return RedactKnownSecrets(text);
  // Replaced before the cut: a cut through a secret would leave its head.
  std::string redacted;
  if (HasKnownSecret(text)) {
    redacted = RedactKnownSecrets(text);
    if (redacted.size() <= limit) return redacted;
    text = redacted;
  }
  size_t keep = limit;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  out += fmt::format("... ({} more bytes not logged)", text.size() - keep);
  return out;
}

void Write(std::string_view message, std::source_location where) {
  auto& s = detail::Get();
  std::string line = Stamp();
  // A server's error text, a response body: any line may carry a secret.
  std::string text = message.size() > kMaxLineBytes ? Body(message, kMaxLineBytes) : RedactKnownSecrets(message);
  std::lock_guard lock(s.mu);
  WriteLineLocked(s, line, text, where);
  if (s.file_open && s.size >= s.rotate_at) RotateRunningLocked(s);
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
  return ShiftLogFiles(path);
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
    struct stat st{};
    s.size = ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    s.rotate_at = kRotateSize;
  }
  Write("[PROD] Logging initialized - output to file only");
  {
    std::lock_guard lock(s.mu);
    s.with_source = true;
  }
  return Ok();
}

}  // namespace tolvar::logger
