#include "pkg/utils/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

namespace tolvar {
namespace {

std::function<bool(std::string_view)>& Hook() {
  static auto* hook = new std::function<bool(std::string_view)>();
  return *hook;
}

bool Stage(std::string_view stage) {
  auto& h = Hook();
  return !h || h(stage);
}

Error Errno(std::string_view what, const std::filesystem::path& p, int err) {
  return Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO);
}

std::string TempSuffix() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format(".tmp-{:016x}", rng());
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += TempSuffix();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errno("open", tmp, errno));
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // open() applies the umask; the file must carry exactly the asked mode.
  if (::fchmod(fd, mode) != 0) return fail(Errno("chmod", tmp, errno));
  if (!Stage("write")) return fail(Errno("write", tmp, EIO));
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errno("write", tmp, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (!Stage("sync") || ::fsync(fd) != 0) return fail(Errno("sync", tmp, errno ? errno : EIO));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Errno("close", tmp, e));
  }
  if (!Stage("rename") || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno ? errno : EIO;
    ::unlink(tmp.c_str());
    return Fail(Errno("rename", path, e));
  }
  auto dir = path.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Errno("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status CreateDirectories(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return Ok();
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    struct stat st{};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(Errno("mkdir", prefix, ENOTDIR));
    }
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Errno("mkdir", prefix, errno));
    }
  }
  return Ok();
}

std::mutex& PathLock(const std::filesystem::path& path) {
  static auto* mu = new std::mutex();
  static auto* locks = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>();
  std::string key = path.lexically_normal().string();
  std::lock_guard lock(*mu);
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool IsSinglePathComponent(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

Status CheckPathComponent(std::string_view what, std::string_view id) {
  if (IsSinglePathComponent(id)) return Ok();
  return Fail(fmt::format("invalid {}: \"{}\" must be a single path component", what, id),
              ErrorKind::kInvalidArgument);
}

namespace testing {
void SetAtomicWriteHook(std::function<bool(std::string_view stage)> hook) { Hook() = std::move(hook); }
}  // namespace testing

}  // namespace tolvar
