#include "pkg/utils/fs.h"
#include "pkg/utils/hard_link.h"
#include "pkg/utils/damaged.h"
#include "pkg/utils/fd_reader.h"
#include "pkg/utils/sys_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_map>
#include <utility>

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

std::string TempSuffix() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format(".tmp-{:016x}", rng());
}

// A newline or a right-to-left mark in a file name misleads every listing
// that shows it.
bool HasControlOrBidiCharacters(std::string_view id) {
  const auto* p = reinterpret_cast<const unsigned char*>(id.data());
  const size_t n = id.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls U+0080..U+009F.
    if (c == 0xc2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9f) return true;
    // Arabic letter mark U+061C.
    if (c == 0xd8 && i + 1 < n && p[i + 1] == 0x9c) return true;
    if (c == 0xe2 && i + 2 < n) {
      const unsigned char b = p[i + 1], d = p[i + 2];
      // U+200E, U+200F, U+202A..U+202E, U+2066..U+2069.
      if (b == 0x80 && (d == 0x8e || d == 0x8f || (d >= 0xaa && d <= 0xae))) return true;
      if (b == 0x81 && d >= 0xa6 && d <= 0xa9) return true;
    }
  }
  return false;
}

// Writes all of `bytes` to `fd`; 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// The write's own time to the nanosecond, where the kernel's is only as
// fine as its tick: an index written after the file is then always later.
void StampWriteTime(int fd) {
  timespec times[2] = {{0, UTIME_OMIT}, {}};
  if (::clock_gettime(CLOCK_REALTIME, &times[1]) == 0) (void)::futimens(fd, times);
}

}  // namespace

Result<AtomicFileWriter> AtomicFileWriter::Create(const std::filesystem::path& path, mode_t mode, bool uncached) {
  AtomicFileWriter w;
  w.path_ = path;
  w.tmp_ = path;
  w.tmp_ += TempSuffix();
  w.uncached_ = uncached;
  w.fd_ = ::open(w.tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (w.fd_ < 0) return Fail(ErrnoError("open", w.tmp_, errno));
  // open() applies the umask; the file must carry exactly the asked mode.
  if (::fchmod(w.fd_, mode) != 0) return Fail(ErrnoError("chmod", w.tmp_, errno));
  if (!Stage("write")) return Fail(ErrnoError("write", w.tmp_, EIO));
  return w;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& o) noexcept
    : path_(std::move(o.path_)),
      tmp_(std::move(o.tmp_)),
      fd_(std::exchange(o.fd_, -1)),
      uncached_(o.uncached_),
      written_(o.written_),
      started_(o.started_),
      failed_(std::move(o.failed_)) {}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
}

void AtomicFileWriter::Write(std::string_view piece) {
  if (failed_ || fd_ < 0) return;
  if (int e = WriteAll(fd_, piece); e != 0) {
    failed_ = ErrnoError("write", tmp_, e);
    return;
  }
  written_ += static_cast<off_t>(piece.size());
  // Write-back of what is written begins now, while the rest is made, so
  // the sync at the end finds most of a large file on its way. It is asked
  // for a few megabytes at a time: each request costs the disk's driver (on
  // a virtual disk a trap to the hypervisor, which cost a save of 2,000
  // short messages more than its encoding), and a smaller file goes to the
  // disk at the sync in one.
  if (written_ - started_ >= kWriteBackRun) {
    (void)::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
}

void AtomicFileWriter::StartWriteBack() {
  if (failed_ || fd_ < 0 || written_ == started_) return;
  (void)::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
  started_ = written_;
}

Status AtomicFileWriter::Commit() {
  auto fail = [&](Error e) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
    return Fail(std::move(e));
  };
  if (fd_ < 0) return Fail(ErrnoError("write", tmp_, EBADF));
  if (failed_) return fail(std::move(*failed_));
  StampWriteTime(fd_);
  if (!Stage("sync") || ::fsync(fd_) != 0) return fail(ErrnoError("sync", tmp_, errno ? errno : EIO));
  // Clean pages only: dropping them loses nothing. A small file's few pages
  // cost less to keep than the drop, which waits for every CPU's page
  // lists (on a busy machine far longer than a small file's sync).
  if (uncached_ && written_ >= kUncachedFrom) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp_.c_str());
    return Fail(ErrnoError("close", tmp_, e));
  }
  if (!Stage("rename") || ::rename(tmp_.c_str(), path_.c_str()) != 0) {
    int e = errno ? errno : EIO;
    ::unlink(tmp_.c_str());
    return Fail(ErrnoError("rename", path_, e));
  }
  auto dir = path_.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

namespace {

// Fills the fresh temporary `fd` (at `tmp`) with `bytes` at exactly `mode`.
Status FillTemp(int fd, const std::filesystem::path& tmp, std::string_view bytes, mode_t mode) {
  // open() applies the umask; the file must carry exactly the asked mode.
  if (::fchmod(fd, mode) != 0) return Fail(ErrnoError("chmod", tmp, errno));
  if (!Stage("write")) return Fail(ErrnoError("write", tmp, EIO));
  if (int e = WriteAll(fd, bytes); e != 0) return Fail(ErrnoError("write", tmp, e));
  StampWriteTime(fd);
  return Ok();
}

Status WriteAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool uncached) {
  auto file = AtomicFileWriter::Create(path, mode, uncached);
  if (!file) return Fail(std::move(file.error()));
  file->Write(bytes);
  return file->Commit();
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return WriteAtomic(path, bytes, mode, false);
}

Status WriteFileAtomicUncached(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return WriteAtomic(path, bytes, mode, true);
}

namespace {

Status WriteFiles(std::span<const FileWrite> files, mode_t mode, bool durable) {
  if (files.empty()) return Ok();
  // Each folder opened before any write: a sync through it then reports
  // every write-back error its file system met since.
  std::vector<std::filesystem::path> dirs;
  std::vector<int> dir_fds;
  std::vector<std::filesystem::path> tmps;
  tmps.reserve(files.size());
  std::size_t renamed = 0;
  auto fail = [&](Error e) {
    for (std::size_t k = renamed; k < tmps.size(); ++k) ::unlink(tmps[k].c_str());
    for (int fd : dir_fds) ::close(fd);
    return Fail(std::move(e));
  };
  for (const FileWrite& f : files) {
    std::filesystem::path dir = f.path.parent_path();
    if (dir.empty()) dir = ".";
    if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail(ErrnoError("open", dir, errno));
    dirs.push_back(dir);
    dir_fds.push_back(dfd);
  }
  for (const FileWrite& f : files) {
    std::filesystem::path tmp = f.path;
    tmp += TempSuffix();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(ErrnoError("open", tmp, errno));
    tmps.push_back(tmp);
    if (auto filled = FillTemp(fd, tmp, f.bytes, mode); !filled) {
      ::close(fd);
      return fail(std::move(filled).error());
    }
    // Write-back begins now, while the caller goes on, rather than all of it
    // at the sync that makes the batches durable.
    if (!durable) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(fd) != 0) return fail(ErrnoError("close", tmp, errno));
  }
  // One sync per file system makes every temporary durable at once, where an
  // fsync per file costs a journal commit and a cache flush each.
  if (durable && !Stage("sync")) return fail(ErrnoError("sync", tmps.front(), EIO));
  std::vector<dev_t> synced;
  for (std::size_t d = 0; durable && d < dir_fds.size(); ++d) {
    struct stat st{};
    if (::fstat(dir_fds[d], &st) == 0 && std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
    if (::syncfs(dir_fds[d]) == 0) {
      synced.push_back(st.st_dev);
      continue;
    }
    if (errno != ENOSYS) return fail(ErrnoError("sync", dirs[d], errno));
    // No syncfs here: each temporary of that folder on its own.
    for (std::size_t k = 0; k < tmps.size(); ++k) {
      std::filesystem::path dir = files[k].path.parent_path();
      if ((dir.empty() ? std::filesystem::path(".") : dir) != dirs[d]) continue;
      int fd = ::open(tmps[k].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail(ErrnoError("open", tmps[k], errno));
      int rc = ::fsync(fd);
      int e = errno;
      ::close(fd);
      if (rc != 0) return fail(ErrnoError("sync", tmps[k], e));
    }
  }
  for (; renamed < tmps.size(); ++renamed) {
    if (!Stage("rename") || ::rename(tmps[renamed].c_str(), files[renamed].path.c_str()) != 0) {
      return fail(ErrnoError("rename", files[renamed].path, errno ? errno : EIO));
    }
  }
  for (int fd : dir_fds) {
    if (durable) ::fsync(fd);
    ::close(fd);
  }
  return Ok();
}

}  // namespace

Status WriteFilesAtomic(std::span<const FileWrite> files, mode_t mode) { return WriteFiles(files, mode, true); }

Status WriteFilesWhole(std::span<const FileWrite> files, mode_t mode) { return WriteFiles(files, mode, false); }

Status SyncWrittenFiles(std::span<const std::filesystem::path> files,
                        std::span<const std::filesystem::path> folders) {
  if (!Stage("sync")) {
    return Fail(ErrnoError("sync", files.empty() ? (folders.empty() ? "." : folders.front()) : files.front(), EIO));
  }
  auto sync = [](const std::filesystem::path& path, int flags, bool data_only) -> Status {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open", path, errno));
    int rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return Fail(ErrnoError("sync", path, e));
    return Ok();
  };
  for (const auto& f : files) {
    if (auto s = sync(f, O_RDONLY, true); !s) return s;
  }
  for (const auto& d : folders) {
    // The parent of a relative path of one component.
    if (auto s = sync(d.empty() ? std::filesystem::path(".") : d, O_RDONLY | O_DIRECTORY, false); !s) return s;
  }
  return Ok();
}

Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t max) {
  // Without waiting: opening a FIFO for reading blocks until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(ErrnoError("stat", path, e));
  }
  // A pipe never ends and a device may give bytes without end.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("read {}: not a regular file", path.string()), ErrorKind::kInvalidArgument);
  }
  auto too_large = [&] {
    return Fail(fmt::format("read {}: larger than {} bytes", path.string(), max), ErrorKind::kInvalidArgument);
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max) {
    ::close(fd);
    return too_large();
  }
  // Read straight into a buffer of the file's size; a file that grows
  // meanwhile is read on, up to the limit.
  std::string out;
  int error = ReadToEnd(fd, out, static_cast<size_t>(st.st_size), max);
  ::close(fd);
  if (error != 0) return Fail(ErrnoError("read", path, error));
  if (out.size() > max) return too_large();
  return out;
}

Status CreateDirectories(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return Ok();
  // Nearly always there already (a folder saved into before): one look.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    struct stat st{};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(ErrnoError("mkdir", prefix, ENOTDIR));
    }
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("mkdir", prefix, errno));
    }
  }
  return Ok();
}

Status LinkNew(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(ErrnoError(errno));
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

Result<std::filesystem::path> KeepDamaged(const std::filesystem::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::filesystem::path base = path;
  base += fmt::format(".damaged-{}", stamp);
  std::filesystem::path target = base;
  for (int n = 2; ::access(target.c_str(), F_OK) == 0; ++n) target = base.string() + fmt::format("-{}", n);
  if (::rename(path.c_str(), target.c_str()) != 0) return Fail(ErrnoError("rename", path, errno));
  return target;
}

bool IsSinglePathComponent(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return !HasControlOrBidiCharacters(id);
}

Status CheckPathComponent(std::string_view what, std::string_view id) {
  if (IsSinglePathComponent(id)) return Ok();
  if (id.find('\0') == std::string_view::npos && HasControlOrBidiCharacters(id)) {
    return Fail(fmt::format("invalid {}: {:?} holds control or bidirectional characters", what, id),
                ErrorKind::kInvalidArgument);
  }
  return Fail(fmt::format("invalid {}: \"{}\" must be a single path component", what, id),
              ErrorKind::kInvalidArgument);
}

namespace testing {
void SetAtomicWriteHook(std::function<bool(std::string_view stage)> hook) { Hook() = std::move(hook); }
}  // namespace testing

}  // namespace tolvar
