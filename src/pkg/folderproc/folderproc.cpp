/*
 * Scans a project folder, leaving out what ignore files and patterns exclude, and returns its text
 * files. Each public scan checks the root, builds a Walker and lets it descend depth first, in
 * name order. A full scan reads each text file on the spot and adds up its token estimate. A
 * compact listing gathers names per folder and hands them to TextFilter, which weeds out binary
 * files, on other threads if there are many. The walk shares one relative path that grows and
 * shrinks with each entry, so every step must leave it as it found it.
 */
#include "pkg/folderproc/folderproc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pkg/folderproc/tokens.h"
#include "pkg/utils/fd_reader.h"
#include "pkg/utils/sys_error.h"
#include "pkg/utils/thread_pool.h"
#include "platform/gitignore/gitignore.h"
#include "platform/gitignore/wildmatch.h"
#include "platform/unicode/unicode.h"

namespace tolvar::folderproc {
namespace {

constexpr std::size_t kBinarySample = 512;
constexpr std::size_t kMaxLine = 64 * 1024;

Error SysError(std::string_view op, std::string_view path, int e) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoWordsInSentence(e)), ErrnoKind(e));
}

bool IsIgnoreFileName(std::string_view name) {
  return name == kIgnoreFileNames[0] || name == kIgnoreFileNames[1];
}

bool LooksBinary(const char* buf, std::size_t n) {
  std::size_t zeros = static_cast<std::size_t>(std::count(buf, buf + n, '\0'));
  // More than a twentieth must be zero bytes: 26 or more out of 512. Below 20 bytes the quotient
  // is 0, so a single zero is enough, while an empty file counts as text.
  return zeros > n / 20;
}

Result<std::string> ReadAllAt(int dirfd, const char* name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; what was opened is checked on the descriptor
  // right after.
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(SysError("open", name, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(SysError("read", name, EINVAL));
  }
  std::string out;
  int e = ReadToEnd(fd, out, static_cast<std::size_t>(st.st_size));
  ::close(fd);
  if (e != 0) return Fail(SysError("read", name, e));
  return out;
}

Result<std::vector<std::string>> ReadLinesAt(int dirfd, const char* name) {
  auto text = ReadAllAt(dirfd, name);
  if (!text) return Fail(text.error());
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // Without a newline the position is npos and substr takes all that is left, so a last
    // unterminated line is kept.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Measured before trimming, and one such line fails the whole file, which FolderIgnoreLines
    // then treats as unreadable.
    if (line.size() >= kMaxLine) return Fail(fmt::format("read {}: token too long", name));
    line = unicode::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    lines.emplace_back(line);
  }
  return lines;
}

// The rules of one folder's ignore files, when any can be read; `later_wins`
// picks which of the two names counts when both are there.
std::optional<std::vector<std::string>> FolderIgnoreLines(int dirfd, bool later_wins) {
  std::optional<std::vector<std::string>> found;
  for (const char* name : kIgnoreFileNames) {
    auto lines = ReadLinesAt(dirfd, name);
    // A missing or unreadable file is no error; the other name may still supply the rules.
    if (!lines) continue;
    found = std::move(*lines);
    if (!later_wins) break;
  }
  return found;
}

enum class Kind : std::uint8_t { kDir, kRegular, kLink, kSpecial };

Kind KindOfMode(mode_t m) {
  if (S_ISDIR(m)) return Kind::kDir;
  if (S_ISREG(m)) return Kind::kRegular;
  if (S_ISLNK(m)) return Kind::kLink;
  return Kind::kSpecial;
}

// Opens a non-folder entry when it is, or links to, a regular file. FIFOs,
// sockets and devices are never opened, so they cannot block the scan.
int OpenRegular(int dirfd, const char* name, Kind kind) {
  if (kind == Kind::kSpecial) return -1;
  if (kind == Kind::kLink) {
    struct stat st;
    // The flag 0 follows the link, so a dangling link or one that leads to a folder is turned away
    // here.
    if (::fstatat(dirfd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return -1;
  }
  return ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// Reads the first (at most 512) bytes with one read. Returns false when the
// file counts as binary.
bool ReadTextHead(int fd, std::string& out) {
  char buf[kBinarySample];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if (LooksBinary(buf, static_cast<std::size_t>(n))) return false;
  out.assign(buf, static_cast<std::size_t>(n));
  return true;
}

bool ReadRest(int fd, std::string& out) {
  // A file of exactly 512 bytes also goes on to ReadToEnd, since its head alone does not show that
  // it has ended.
  if (out.size() < kBinarySample) return true;  // a short first read was the whole file
  return ReadToEnd(fd, out) == 0;
}

struct Listed {
  std::string name;
  std::string rel;
  Kind kind;
};

// The binary tests of listed files, one batch per folder. Small listings
// are tested on the walking thread; once a listing proves large, batches go
// to a few threads while the walk goes on.
class TextFilter {
 public:
  // Workers leave their loop when stopping_ is set, so joining them without Stop would wait
  // forever.
  ~TextFilter() { Stop(); }

  // Queues the files of the folder open at `dirfd` (still open after).
  void Add(int dirfd, std::vector<Listed> files) {
    auto batch = std::make_unique<Batch>();
    batch->files = std::move(files);
    // Files start out as "not text", so one that cannot be opened is dropped without further
    // handling.
    batch->text.assign(batch->files.size(), 0);
    total_ += batch->files.size();
    Batch* b = batch.get();
    // Recorded in walk order whichever thread tests it. The batch lives on the heap, so b stays
    // valid when this vector grows.
    batches_.push_back(std::move(batch));
    // The total runs over all folders: after 500 files, a folder with 13 more makes 513 and starts
    // the workers. From then on even small batches are queued. The lock is not needed, as the
    // walking thread alone changes workers_ and total_.
    if (workers_.empty() && total_ <= kInline) {
      Test(dirfd, *b);
      return;
    }
    // The caller may close its folder before a worker gets to the batch, so the batch takes a
    // descriptor of its own. If none is to be had, the test runs here while dirfd is still open.
    b->fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (b->fd < 0) {
      Test(dirfd, *b);
      return;
    }
    std::unique_lock lock(mu_);
    if (workers_.empty()) {
      // Half the CPUs this process may run on, at most four.
      std::size_t n = std::clamp<std::size_t>(CpuCount() / 2, 1, 4);
      for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
    }
    // Bounded, so that a huge tree does not hold a descriptor per folder.
    slot_cv_.wait(lock, [&] { return in_flight_ < kMaxInFlight; });
    // Counts batches queued or under test, and so the duplicated descriptors; Done lowers it after
    // closing one.
    ++in_flight_;
    queue_.push_back(b);
    work_cv_.notify_one();
  }

  // Waits for every test; the relative paths of the text files in order.
  std::vector<std::string> Finish() {
    // Help empties the queue, but workers may still be testing what they took. Stop joins them, so
    // every result is written before it is read below.
    Help();
    Stop();
    std::vector<std::string> out;
    for (auto& b : batches_) {
      for (std::size_t i = 0; i < b->files.size(); ++i) {
        if (b->text[i]) out.push_back(std::move(b->files[i].rel));
      }
    }
    batches_.clear();
    return out;
  }

 private:
  static constexpr std::size_t kInline = 512;
  static constexpr int kMaxInFlight = 64;

  struct Batch {
    int fd = -1;  // own descriptor of the folder when tested elsewhere
    std::vector<Listed> files;
    std::vector<char> text;
  };

  // Touches nothing but the given batch, so several threads can run it at once without the lock.
  static void Test(int dirfd, Batch& b) {
    for (std::size_t i = 0; i < b.files.size(); ++i) {
      int fd = OpenRegular(dirfd, b.files[i].name.c_str(), b.files[i].kind);
      if (fd < 0) continue;
      std::string head;
      b.text[i] = ReadTextHead(fd, head) ? 1 : 0;
      ::close(fd);
    }
  }

  void Work() {
    for (;;) {
      Batch* b;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        // The queue is looked at before stopping_ matters, so batches still queued at Stop are
        // tested before a worker leaves.
        if (queue_.empty()) return;
        b = queue_.front();
        queue_.pop_front();
      }
      Done(*b);
    }
  }

  // The walking thread, once done, takes its share of what is queued.
  void Help() {
    for (;;) {
      Batch* b;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        b = queue_.front();
        queue_.pop_front();
      }
      Done(*b);
    }
  }

  void Done(Batch& b) {
    Test(b.fd, b);
    ::close(b.fd);
    b.fd = -1;
    std::lock_guard lock(mu_);
    --in_flight_;
    // Waking one is enough: the walking thread is the sole waiter for a slot.
    slot_cv_.notify_one();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so a worker that has just tested its condition cannot fall asleep and
      // miss the wake-up.
      stopping_ = true;
    }
    work_cv_.notify_all();
    workers_.clear();  // joins
  }

  std::vector<std::unique_ptr<Batch>> batches_;  // walk order
  std::size_t total_ = 0;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable slot_cv_;
  // Points into batches_, which owns them.
  std::deque<Batch*> queue_;
  int in_flight_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

// A "./" or "!./" include pattern with its prefix cut off: "!./docs" is kept as negated with the
// name pattern "docs". It is matched against top-level names.
struct AnchoredPattern {
  bool negated;
  std::string name_pattern;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Entry {
  std::string name;
  Kind kind;
  bool known;  // false when the folder listing did not give the type
};

class Walker {
 public:
  // max_levels matters to listings and max_tokens to full scans; max_files holds for both.
  struct Limits {
    bool full = true;
    int max_levels = 0;
    int max_files = 0;
    std::int64_t max_tokens = 0;
  };

  Walker(std::string root, const PatternSettings* patterns, Limits limits)
      : root_(std::move(root)), limits_(limits) {
    // A failure is not reported here: the scan merely goes without root ignore rules, and Run
    // meets the same error when it opens the root itself.
    int root_fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Root rules: the first root ignore file that can be read, then the
    // exclude patterns.
    std::vector<std::string> root_lines;
    if (root_fd >= 0) {
      if (auto lines = FolderIgnoreLines(root_fd, false)) root_lines = std::move(*lines);
      ::close(root_fd);
    }
    if (patterns != nullptr) {
      for (auto& p : processPatterns(patterns->exclude_patterns)) root_lines.push_back(std::move(p));
      for (const auto& p : patterns->include_patterns) {
        if (p.starts_with("./")) {
          anchored_flag_ = true;
          anchored_.push_back({false, p.substr(2)});
        } else if (p.starts_with("!./")) {
          anchored_.push_back({true, p.substr(3)});
        }
      }
      if (!patterns->include_patterns.empty()) {
        include_rules_ = gitignore::Rules::Compile(processPatterns(patterns->include_patterns));
        has_include_rules_ = true;
      }
    }
    root_rules_ = gitignore::Rules::Compile(root_lines);
  }

  // Runs the walk into `out`; the error that ended it, if any.
  std::optional<Error> Run(ProjectFolder& out) {
    out_ = &out;
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysError("open", root_, errno);
    // VisitDir takes over fd and closes it, on failure as well.
    auto err = VisitDir(fd, 0);
    // Collected even after an error, so a listing cut short by its limit still returns the text
    // files found up to then.
    if (!limits_.full) {
      for (auto& rel : text_filter_.Finish()) out_->files.push_back({std::move(rel), 0});
    }
    return err;
  }

  bool limit_reached() const { return limit_reached_; }

 private:
  std::string FullPath() const { return rel_.empty() ? root_ : root_ + "/" + rel_; }

  // One hit in any rule set is enough, so rules of a deeper folder cannot bring back what an outer
  // one ignores.
  bool IgnoredByRules(bool is_dir) const {
    if (!root_rules_.empty() && root_rules_.Match(rel_, is_dir)) return true;
    for (const auto& frame : folder_rules_) {
      // Folder rules see the path from their own folder: with rules from "src", prefix_len is 4
      // and "src/gen/a.txt" is matched as "gen/a.txt".
      if (frame.rules.Match(std::string_view(rel_).substr(frame.prefix_len), is_dir)) return true;
    }
    return false;
  }

  bool PassesAnchored(std::string_view name) const {
    bool matched = false;
    for (const auto& a : anchored_) {
      if (!gitignore::MatchFileName(a.name_pattern, name)) continue;
      // A negated match wins over any other, whatever the order of the patterns; without a
      // positive match the name is refused too.
      if (a.negated) return false;
      matched = true;
    }
    return matched;
  }

  // `fd` is the open folder at `rel_`; `depth` counts the "/" in the
  // relative paths of its entries.
  std::optional<Error> VisitDir(int fd, int depth) {
    DIR* raw = ::fdopendir(fd);
    if (raw == nullptr) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return SysError("open", FullPath(), e);
    }
    // From here on the stream owns fd, and closing the stream closes both.
    DirHandle dir(raw);
    std::vector<Entry> entries;
    bool has_ignore_file = false;
    for (;;) {
      // readdir returns null both at the end and on an error; a cleared errno tells them apart.
      errno = 0;
      dirent* d = ::readdir(raw);
      if (d == nullptr) {
        if (errno != 0) return SysError("readdirent", FullPath(), errno);
        break;
      }
      const char* n = d->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      Entry e{n, Kind::kSpecial, true};
      switch (d->d_type) {
        case DT_DIR: e.kind = Kind::kDir; break;
        case DT_REG: e.kind = Kind::kRegular; break;
        case DT_LNK: e.kind = Kind::kLink; break;
        case DT_UNKNOWN: e.known = false; break;
        default: break;
      }
      if (IsIgnoreFileName(e.name)) has_ignore_file = true;
      entries.push_back(std::move(e));
    }
    // The listing order of a folder is up to the file system. Sorting by bytes makes the result
    // repeatable, including which files come in before a limit stops the scan.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    bool pushed = false;
    // Depth 0 is left out because the constructor has already read the root's ignore file.
    if (limits_.full && depth > 0 && has_ignore_file) {
      if (auto lines = FolderIgnoreLines(fd, true)) {
        folder_rules_.push_back({rel_.size() + 1, gitignore::Rules::Compile(*lines)});
        pushed = true;
      }
    }
    const std::size_t base = rel_.size();
    std::optional<Error> err;
    std::vector<Listed> pending;
    // ListFile adds to the list of the folder being read, so a sub-folder puts its own list in
    // place and restores the outer one on leaving.
    std::vector<Listed>* outer = std::exchange(pending_, &pending);
    for (auto& e : entries) {
      if (depth > 0) rel_ += '/';
      rel_ += e.name;
      err = VisitEntry(::dirfd(raw), e, depth);
      // Cuts the path back for the next entry: "src/a.txt" becomes "src" again.
      rel_.resize(base);
      // Leaves the loop but not the function, so the steps below still hand over pending files,
      // restore pending_ and remove this folder's rules.
      if (err) break;
    }
    // Must come before dir is closed, as the files are opened relative to it.
    if (!pending.empty()) text_filter_.Add(::dirfd(raw), std::move(pending));
    pending_ = outer;
    if (pushed) folder_rules_.pop_back();
    return err;
  }

  std::optional<Error> VisitEntry(int dirfd, Entry& e, int depth) {
    // Levels count from the root: with max_levels 1 just the root's own files are listed, with 2
    // also those of its direct sub-folders, and with 0 nothing.
    if (!limits_.full && depth >= limits_.max_levels) return std::nullopt;
    if (!e.known) {
      struct stat st;
      // Does not follow links, so a linked folder stays a link and is not entered; this also keeps
      // link loops out of the walk.
      if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SysError("lstat", FullPath(), errno);
      e.kind = KindOfMode(st.st_mode);
    }
    const bool is_dir = e.kind == Kind::kDir;
    if (!is_dir && IsIgnoreFileName(e.name)) return std::nullopt;
    // An ignored folder is skipped whole, without looking inside.
    if (IgnoredByRules(is_dir)) return std::nullopt;
    if (depth == 0 && !anchored_.empty() && !PassesAnchored(e.name)) return std::nullopt;
    // Below an anchored top-level entry everything passes; otherwise the
    // include rules pick files, and every folder is entered.
    if (has_include_rules_ && !anchored_flag_ && !is_dir && !include_rules_.Match(rel_, false)) return std::nullopt;
    if (is_dir) {
      if (!limits_.full && depth + 1 >= limits_.max_levels) return std::nullopt;  // nothing inside is listed
      int fd = ::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A folder that cannot be opened ends the walk, whereas a file that cannot be opened is
      // passed over.
      if (fd < 0) return SysError("open", FullPath(), errno);
      // Files listed so far come before those of the sub-folder.
      if (pending_ != nullptr && !pending_->empty()) text_filter_.Add(dirfd, std::exchange(*pending_, {}));
      return VisitDir(fd, depth + 1);
    }
    return limits_.full ? CollectFile(dirfd, e) : ListFile(e);
  }

  std::optional<Error> CollectFile(int dirfd, const Entry& e) {
    // Counted before the file is opened, so binary and unreadable files use up the limit too. With
    // max_files 3 the fourth file stops the scan, and file_count is left at 4.
    if (++out_->file_count > limits_.max_files) {
      limit_reached_ = true;
      return Error(fmt::format("too many files in project (over {}), stopping scan", limits_.max_files));
    }
    int fd = OpenRegular(dirfd, e.name.c_str(), e.kind);
    if (fd < 0) return std::nullopt;
    std::string text;
    bool ok = ReadTextHead(fd, text) && ReadRest(fd, text);
    ::close(fd);
    if (!ok) return std::nullopt;
    std::int64_t tokens = estimateClaudeTokens(text);
    out_->total_tokens += tokens;
    // The file that breaks the limit is already in total_tokens but does not get into files, so a
    // partial result can show more tokens than its files add up to.
    if (out_->total_tokens > limits_.max_tokens) {
      limit_reached_ = true;
      return Error(fmt::format("token count exceeded limit (over {}), stopping scan", limits_.max_tokens));
    }
    out_->files.push_back({rel_, tokens});
    return std::nullopt;
  }

  std::optional<Error> ListFile(const Entry& e) {
    // The binary test comes later, so file_count can be higher than the number of files in the
    // finished listing.
    if (++out_->file_count > limits_.max_files) {
      limit_reached_ = true;
      return Error(fmt::format("directory contains too many files (over {})", limits_.max_files));
    }
    pending_->push_back({e.name, rel_, e.kind});
    return std::nullopt;
  }

  struct RuleFrame {
    // Length of the folder's relative path plus one for the slash.
    std::size_t prefix_len;
    gitignore::Rules rules;
  };

  std::string root_;
  Limits limits_;
  gitignore::Rules root_rules_;
  gitignore::Rules include_rules_;
  bool has_include_rules_ = false;
  bool anchored_flag_ = false;
  std::vector<AnchoredPattern> anchored_;
  std::vector<RuleFrame> folder_rules_;
  // Relative path of the entry being visited, empty at the root; VisitDir extends it and cuts it
  // back.
  std::string rel_;
  ProjectFolder* out_ = nullptr;
  bool limit_reached_ = false;
  TextFilter text_filter_;
  std::vector<Listed>* pending_ = nullptr;  // listed files of the folder being read
};

// Opening a scan: the path must be an existing folder.
std::optional<Error> CheckRoot(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a folder is accepted as the root.
  if (::stat(path.c_str(), &st) != 0) {
    return Wrap(SysError("stat", path, errno), fmt::format("error accessing folder {}", path));
  }
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a directory", path), ErrorKind::kInvalidArgument);
  return std::nullopt;
}

}  // namespace

Json ToJson(const ProjectFile& f) { return Json{{"file_path", f.file_path}, {"num_tokens", f.num_tokens}}; }

Json ToJson(const ProjectFolder& f) {
  Json files = Json::array();
  for (const auto& file : f.files) files.push_back(ToJson(file));
  return Json{{"path", f.path},
              {"include_in_context", f.include_in_context},
              {"files", std::move(files)},
              {"total_tokens", f.total_tokens},
              {"file_count", f.file_count}};
}

ScanResult CollectProjectFolderInfoWithLimits(const std::string& path, const PatternSettings* patterns,
                                              int max_files, std::int64_t max_tokens) {
  if (auto err = CheckRoot(path)) return {std::nullopt, std::move(err)};
  ProjectFolder folder;
  folder.path = path;
  Walker walker(path, patterns, {.full = true, .max_files = max_files, .max_tokens = max_tokens});
  auto err = walker.Run(folder);
  // Any error during the walk, not just a limit, comes with the folder as far as it was filled.
  if (err) return {std::move(folder), Wrap(std::move(*err), "partial results")};
  return {std::move(folder), std::nullopt};
}

ScanResult CollectCompactListingWithLimits(const std::string& path, const PatternSettings* patterns,
                                           int max_levels, int max_files, std::int64_t /*max_tokens*/) {
  if (auto err = CheckRoot(path)) return {std::nullopt, std::move(err)};
  ProjectFolder folder;
  folder.path = path;
  Walker walker(path, patterns, {.full = false, .max_levels = max_levels, .max_files = max_files});
  auto err = walker.Run(folder);
  // Reaching the file limit is not reported as an error: the shortened listing is returned as a
  // success. Any other error discards what was listed.
  if (err && !walker.limit_reached()) return {std::nullopt, std::move(err)};
  return {std::move(folder), std::nullopt};
}

bool isBinaryFile(const std::filesystem::path& path) {
  struct stat st;
  // What cannot be examined or opened counts as binary, including missing paths, folders and
  // devices.
  if (::lstat(path.c_str(), &st) != 0) return true;
  int fd = OpenRegular(AT_FDCWD, path.c_str(), KindOfMode(st.st_mode));
  if (fd < 0) return true;
  std::string head;
  bool text = ReadTextHead(fd, head);
  ::close(fd);
  return !text;
}

std::vector<std::string> processPatterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) {
    if (p.starts_with("!./")) {
      // "!./build" becomes "!/build" and "./src" becomes "/src": in gitignore syntax a leading
      // slash ties a pattern to the root, while "./" is not part of it.
      out.push_back("!/" + p.substr(3));
    } else if (p.starts_with("./")) {
      out.push_back("/" + p.substr(2));
    } else {
      out.push_back(p);
    }
  }
  return out;
}

Result<std::vector<std::string>> readLines(const std::filesystem::path& path) {
  // AT_FDCWD resolves a relative path against the current directory.
  return ReadLinesAt(AT_FDCWD, path.c_str());
}

}  // namespace tolvar::folderproc
