// Whole-file writes that never leave a torn file, and path checks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace tolvar {

// Writes a temporary beside `path` (its name never ends in .yaml/.md/.json,
// so listings skip it), fsyncs it, renames it over `path` and fsyncs the
// folder. The previous file stays whole on any failure.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);
// The same for a file the program keeps in memory and seldom reads back
// (a conversation): once durable, the pages of a file of a megabyte or more
// leave the page cache, so the next large write reuses them rather than
// taking new memory, which is what a write of megabytes mostly costs.
Status WriteFileAtomicUncached(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// WriteFileAtomic for a text made in pieces: each piece goes to the
// temporary as it comes and write-back begins every few megabytes, so that
// the sync at Commit finds most of a large file written. `path` changes only at Commit,
// as WriteFileAtomic changes it (WriteFileAtomicUncached when `uncached`);
// a writer dropped before, or a failed Commit, leaves the previous file
// whole and removes the temporary. A failed Write is reported by Commit.
// Not for concurrent use.
class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> Create(const std::filesystem::path& path, mode_t mode, bool uncached);
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();

  void Write(std::string_view piece);
  // Asks for the write-back of what is written and not yet asked for, so
  // that the disk works while the caller does something else before Commit.
  void StartWriteBack();
  Status Commit();

 private:
  AtomicFileWriter() = default;

  std::filesystem::path path_, tmp_;
  int fd_ = -1;
  bool uncached_ = false;
  static constexpr off_t kWriteBackRun = 4 << 20;
  // Smaller files stay cached when `uncached`: see Commit.
  static constexpr off_t kUncachedFrom = 1 << 20;
  off_t written_ = 0;
  off_t started_ = 0;  // write-back asked for up to here
  std::optional<Error> failed_;
};

// One file of a batch for WriteFilesAtomic; the bytes must outlive the call.
struct FileWrite {
  std::filesystem::path path;
  std::string_view bytes;
};

// The batch form of WriteFileAtomic, for many small files at once: every
// temporary is written, then all are made durable together (one sync of
// their file system), then each is renamed over its path in order, then
// each folder is fsynced once. On any failure every path holds either its
// previous file or its new one, whole; the temporaries not renamed are gone.
Status WriteFilesAtomic(std::span<const FileWrite> files, mode_t mode = 0644);

// WriteFilesAtomic without the syncs, for many batches made durable together
// by one SyncWrittenFiles: each path holds its previous file or its new one,
// whole, for every reader and after the end of the process; only a crash of
// the machine before the sync can leave a new file empty. Write-back of each
// file starts at once, so that the later sync mostly finds it done.
Status WriteFilesWhole(std::span<const FileWrite> files, mode_t mode = 0644);

// Makes the given files durable (their data, fdatasync), then the entries
// that name them (an fsync of each of `folders`; an empty one is the
// working folder). Only these: what other
// writers have pending on the same file system adds nothing to the cost.
Status SyncWrittenFiles(std::span<const std::filesystem::path> files,
                        std::span<const std::filesystem::path> folders);

// The most a file the program keeps for itself (a state, a pending list, a
// cache) may hold when read: far above what any of them grows to.
inline constexpr std::size_t kOwnFileLimit = 64u << 20;

// Reads a regular file (a link to one included) whole. Anything else, a FIFO
// or a device or a link to one, is refused at once, never waited on or read:
// "read <path>: not a regular file"; so is a file of more than `max` bytes:
// "read <path>: larger than <max> bytes". Both refusals are of kind
// kInvalidArgument, so a caller can tell them from a file it may not read.
Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t max = SIZE_MAX);

// Creates `path` and every missing parent with `mode` (less the umask). A
// folder that already exists, or that another thread creates at the same
// moment, is not an error. Failure: "mkdir <folder>: <reason>".
Status CreateDirectories(const std::filesystem::path& path, mode_t mode);

// One mutex per path for read-modify-write of a file; never destroyed.
std::mutex& PathLock(const std::filesystem::path& path);

// An identifier that names a file or folder must be one path component:
// not empty, no "/" or "\\" or NUL, not "." or "..".
bool IsSinglePathComponent(std::string_view id);
// Ok, or "invalid <what>: \"<id>\" must be a single path component".
Status CheckPathComponent(std::string_view what, std::string_view id);

namespace testing {
// Called at each stage of WriteFileAtomic ("write", "sync", "rename"); a
// hook that returns false makes that stage fail. For fault-injection tests.
void SetAtomicWriteHook(std::function<bool(std::string_view stage)> hook);
}  // namespace testing

}  // namespace tolvar
