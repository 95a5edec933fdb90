#include "pkg/search/pending_conversations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "pkg/logger/logger.h"
#include "pkg/search/conversation_indexer.h"
#include "pkg/utils/damaged.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/json.h"
#include "pkg/utils/ksuid.h"
#include "pkg/utils/sys_error.h"

namespace tolvar::search {
namespace {

namespace fs = std::filesystem;

Json ToJson(const std::vector<PendingConversation>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) {
    list.push_back(Json{{"id", e.id},
                        {"project_id", e.project_id},
                        {"removed", e.removed},
                        {"noted_at", FormatRFC3339Nano(e.noted_at)},
                        {"window", e.window}});
  }
  return Json{{"conversations", std::move(list)}};
}

Result<std::vector<PendingConversation>> FromJson(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (!j->is_object() || !j->contains("conversations") || !(*j)["conversations"].is_array()) {
    return Fail("no list of conversations");
  }
  std::vector<PendingConversation> out;
  for (const auto& e : (*j)["conversations"]) {
    if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) return Fail("an entry without an id");
    PendingConversation p;
    p.id = e["id"].get<std::string>();
    if (auto it = e.find("project_id"); it != e.end() && it->is_string()) p.project_id = it->get<std::string>();
    if (auto it = e.find("removed"); it != e.end() && it->is_boolean()) p.removed = it->get<bool>();
    // Lists written without these read as noted long ago by no window.
    if (auto it = e.find("noted_at"); it != e.end() && it->is_string()) {
      if (auto t = ParseRFC3339(it->get<std::string>())) p.noted_at = *t;
    }
    if (auto it = e.find("window"); it != e.end() && it->is_string()) p.window = it->get<std::string>();
    out.push_back(std::move(p));
  }
  return out;
}

// The windows' lock on the list, held while it is read and written again.
class WindowsLock {
 public:
  static Result<WindowsLock> Take(const fs::path& list) {
    if (auto s = CreateDirectories(list.parent_path(), 0755); !s) {
      return Fail(Wrap(s.error(), "failed to create search_state directory"));
    }
    const fs::path path = fs::path(list).replace_extension(".lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Failf("failed to open {}: {}", path.string(), ErrnoWords(errno));
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      return Failf("failed to lock {}: {}", path.string(), ErrnoWords(err));
    }
    return WindowsLock(fd);
  }
  WindowsLock(WindowsLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WindowsLock(const WindowsLock&) = delete;
  WindowsLock& operator=(const WindowsLock&) = delete;
  WindowsLock& operator=(WindowsLock&&) = delete;
  ~WindowsLock() {
    if (fd_ >= 0) ::close(fd_);  // lets the lock go
  }

 private:
  explicit WindowsLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

PendingConversations::PendingConversations(const config::ConfigProvider& config)
    : config_(config), window_(NewKsuid()) {}

Result<fs::path> PendingConversations::Path() const {
  auto path = config_.GetUserDataFilePath(kPendingConversationsPath);
  if (!path) return Fail(Wrap(path.error(), "failed to get pending conversations path"));
  return *path;
}

Result<std::vector<PendingConversation>> PendingConversations::ReadLocked() const {
  auto path = Path();
  if (!path) return Fail(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) return std::vector<PendingConversation>{};
  auto text = ReadFile(*path);
  if (!text) return Fail(Wrap(text.error(), "failed to read pending conversations"));
  auto entries = FromJson(*text);
  if (entries) return entries;
  // Kept beside; what it named comes back with the next full reindex.
  auto kept = KeepDamaged(*path);
  if (!kept) return Fail(Wrap(entries.error(), "failed to read pending conversations"));
  TLOG("Warning: the list of conversations waiting for the search index could not be read ({}); kept as {}",
       entries.error(), kept->filename().string());
  return std::vector<PendingConversation>{};
}

Status PendingConversations::WriteLocked(const std::vector<PendingConversation>& entries) const {
  auto path = Path();
  if (!path) return Fail(path.error());
  if (entries.empty()) {
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return Failf("failed to remove {}: {}", path->string(), ec.message());
    return Ok();
  }
  if (auto s = CreateDirectories(path->parent_path(), 0755); !s) {
    return Fail(Wrap(s.error(), "failed to create search_state directory"));
  }
  return WriteFileAtomic(*path, DumpJson(ToJson(entries), 2), 0644);
}

Status PendingConversations::Add(const PendingConversation& entry) {
  std::lock_guard lock(mu_);
  auto path = Path();
  if (!path) return Fail(path.error());
  auto windows = WindowsLock::Take(*path);
  if (!windows) return Fail(windows.error());
  auto entries = ReadLocked();
  if (!entries) return Fail(entries.error());
  PendingConversation noted = entry;
  noted.window = window_;
  noted.noted_at = Now().UTC();
  auto it = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.id == entry.id; });
  if (it != entries->end()) {
    // A removal knows no project: the project of the last change stays.
    if (noted.project_id.empty()) noted.project_id = it->project_id;
    // Always later than the entry it replaces, whatever the clock did.
    if (!it->noted_at.Before(noted.noted_at)) noted.noted_at = FromUnixNanos(it->noted_at.UnixNanos() + 1);
    *it = std::move(noted);
  } else {
    entries->push_back(std::move(noted));
  }
  return WriteLocked(*entries);
}

Result<std::vector<PendingConversation>> PendingConversations::List() const {
  std::lock_guard lock(mu_);
  auto path = Path();
  if (!path) return Fail(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) return std::vector<PendingConversation>{};
  // A damaged list is set aside while read.
  auto windows = WindowsLock::Take(*path);
  if (!windows) return Fail(windows.error());
  return ReadLocked();
}

Status PendingConversations::CatchUp(const Context& ctx, const std::shared_ptr<Engine>& engine) {
  auto entries = List();
  if (!entries) return Fail(entries.error());
  if (entries->empty()) return Ok();
  TLOG("Bringing {} conversations that waited for the search index up to date", entries->size());
  ConversationIndexer indexer(engine, config_);
  std::vector<PendingConversation> done;
  std::optional<Error> first;
  std::size_t waiting = 0;
  const auto now = std::chrono::system_clock::now();
  for (const PendingConversation& e : *entries) {
    if (auto s = ctx.Err(); !s) {
      if (!first) first = s.error();
      break;
    }
    Status s = Ok();
    if (auto valid = CheckPathComponent("conversation id", e.id); !valid) {
      // Never a conversation of this program: dropped.
      TLOG("Warning: a conversation waiting for the search index has a bad id: {}", valid.error());
      done.push_back(e);
      continue;
    }
    if (e.removed) {
      s = indexer.RemoveConversation(ctx, e.id);
    } else if (auto path = e.project_id.empty() ? config_.GetUserDataFilePath(e.id + ".yaml")
                                                : config_.GetConversationPath(e.id, e.project_id);
               path && !fs::exists(*path)) {
      if (e.window == window_) {
        // This window's change was kept in memory and made as the index opened.
        done.push_back(e);
      } else if (e.noted_at.IsZero() || e.noted_at.TimePoint() + kPendingFileWait < now) {
        TLOG("Warning: conversation {} waited for the search index, but its file {} never came; given up",
             e.id, path->string());
        done.push_back(e);
      } else {
        // Another window's save still under way, or a move or delete whose
        // own note follows: kept for the next time.
        ++waiting;
      }
      continue;
    } else {
      auto c = indexer.loadConversationByID(e.id, e.project_id);
      s = c ? indexer.ReindexConversation(ctx, *c) : Status(Fail(c.error()));
    }
    if (s) {
      done.push_back(e);
    } else {
      TLOG("Warning: conversation {} is not yet up to date in the search index: {}", e.id, s.error());
      if (!first) first = s.error();
    }
  }
  if (waiting > 0) TLOG("{} conversations wait for their files before the search index takes them", waiting);
  if (!done.empty()) {
    // Entries noted again meanwhile are newer and stay for the next time.
    std::lock_guard lock(mu_);
    auto path = Path();
    if (!path) return Fail(path.error());
    auto windows = WindowsLock::Take(*path);
    if (!windows) return Fail(windows.error());
    auto current = ReadLocked();
    if (!current) return Fail(current.error());
    const std::size_t before = current->size();
    std::erase_if(*current, [&](const auto& e) { return std::find(done.begin(), done.end(), e) != done.end(); });
    if (current->size() != before) {
      if (auto s = WriteLocked(*current); !s) return s;
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace tolvar::search
