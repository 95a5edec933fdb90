/*
 * Keeps a list on disk of the conversations whose changes the search index has yet to take, shared
 * by all windows, and brings the index up to date from it. Add notes a change; CatchUp works
 * through a copy of the list and then takes off the entries it has dealt with. Changes to the list
 * go through Change, which holds a mutex and a file lock from the read to the write. The index
 * work runs with neither held, so new entries can arrive meanwhile. A list that cannot be read is
 * set aside and replaced by one asking for a rescan, which compares the index with the
 * conversation files.
 */
#include "pkg/search/pending_conversations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/config/settings_cache.h"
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

// The time keeps its nanoseconds because Add may set two notes of one conversation just one
// nanosecond apart. "rescan" is written only when set, and FromJson reads its absence as false.
Json ToJson(const PendingList& pending) {
  Json list = Json::array();
  for (const auto& e : pending.entries) {
    list.push_back(Json{{"id", e.id},
                        {"project_id", e.project_id},
                        {"removed", e.removed},
                        {"noted_at", FormatRFC3339Nano(e.noted_at)},
                        {"window", e.window}});
  }
  Json j{{"conversations", std::move(list)}};
  if (pending.rescan) j["rescan"] = true;
  return j;
}

// Strict about the list and the ids, lenient about the rest. A missing list or an entry without a
// text id fails the whole text, which makes ReadLocked set the file aside; any other field that is
// missing or of the wrong type keeps its default.
Result<PendingList> FromJson(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (!j->is_object() || !j->contains("conversations") || !(*j)["conversations"].is_array()) {
    return Fail("no list of conversations");
  }
  PendingList out;
  if (auto it = j->find("rescan"); it != j->end() && it->is_boolean()) out.rescan = it->get<bool>();
  for (const auto& e : (*j)["conversations"]) {
    if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) return Fail("an entry without an id");
    PendingConversation p;
    p.id = e["id"].get<std::string>();
    if (auto it = e.find("project_id"); it != e.end() && it->is_string()) p.project_id = it->get<std::string>();
    if (auto it = e.find("removed"); it != e.end() && it->is_boolean()) p.removed = it->get<bool>();
    // Lists written without these read as noted long ago by no window.
    if (auto it = e.find("noted_at"); it != e.end() && it->is_string()) {
      // A time that cannot be parsed stays unset, and CatchUp treats such an entry as having
      // waited long enough.
      if (auto t = ParseRFC3339(it->get<std::string>())) p.noted_at = *t;
    }
    if (auto it = e.find("window"); it != e.end() && it->is_string()) p.window = it->get<std::string>();
    out.entries.push_back(std::move(p));
  }
  return out;
}

// The windows' lock on the list, held while it is read and written again.
class WindowsLock {
 public:
  // Waits as long as another holder keeps the lock. The folder is made first, since the lock file
  // may be the first thing in it.
  static Result<WindowsLock> Take(const fs::path& list) {
    if (auto s = CreateDirectories(list.parent_path(), 0755); !s) {
      return Fail(Wrap(s.error(), "failed to create search_state directory"));
    }
    // The lock has a file of its own because WriteLocked removes the list when it is empty. A lock
    // on a removed file would not keep out a window that creates the list anew.
    const fs::path path = fs::path(list).replace_extension(".lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Failf("failed to open {}: {}", path.string(), ErrnoWords(errno));
    int rc;
    // A signal can interrupt the wait; that is no failure, so the lock is asked for again.
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      // Saved first, as close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Failf("failed to lock {}: {}", path.string(), ErrnoWords(err));
    }
    return WindowsLock(fd);
  }
  // Leaves -1 behind, so the descriptor is closed once, by the object that ends up with it.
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

// The window id is new for each object and marks the entries it notes. After a restart, entries
// from the earlier run therefore count as another window's.
PendingConversations::PendingConversations(const config::ConfigProvider& config)
    : config_(config), window_(NewKsuid()) {}

Result<fs::path> PendingConversations::Path() const {
  auto path = config_.GetUserDataFilePath(kPendingConversationsPath);
  if (!path) return Fail(Wrap(path.error(), "failed to get pending conversations path"));
  return *path;
}

// The caller holds both the mutex and the windows' lock, since a damaged list is moved away and
// rewritten here. No file means that nothing waits.
Result<PendingList> PendingConversations::ReadLocked() const {
  auto path = Path();
  if (!path) return Fail(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) return PendingList{};
  // Only a regular file of a sane size: never waited on or read without end.
  auto text = ReadFile(*path, kOwnFileLimit);
  // An invalid-argument error is treated as damage, just like text that does not parse. Other read
  // errors are returned and leave the file where it is, so a passing fault does not cost the list.
  if (!text && !text.error().Is(ErrorKind::kInvalidArgument)) {
    return Fail(Wrap(text.error(), "failed to read pending conversations"));
  }
  auto pending = text ? FromJson(*text) : Result<PendingList>(Fail(text.error()));
  if (pending) return pending;
  // Kept beside; what it named is found again from the conversation files,
  // and the list says so until that is done.
  auto kept = KeepDamaged(*path);
  // Without a kept copy the list is not overwritten, and the error names the damage itself.
  if (!kept) return Fail(Wrap(pending.error(), "failed to read pending conversations"));
  TLOG("Warning: the list of conversations waiting for the search index could not be read ({}); kept as {}",
       pending.error(), kept->filename().string());
  config::AddStartupNotice(fmt::format(
      "The list of conversations waiting for the search index could not be read ({}). It was kept as {}; "
      "conversations saved since they were last indexed are indexed again.",
      pending.error().message(), kept->string()));
  PendingList redo{.entries = {}, .rescan = true};
  if (auto s = WriteLocked(redo); !s) TLOG("Warning: {}", s.error());
  return redo;
}

// Both locks must be held. An empty list that asks for no rescan is stored as no file at all,
// which lets Read finish early.
Status PendingConversations::WriteLocked(const PendingList& pending) const {
  auto path = Path();
  if (!path) return Fail(path.error());
  if (pending.entries.empty() && !pending.rescan) {
    std::error_code ec;
    // A file that is already missing is not an error here.
    fs::remove(*path, ec);
    if (ec) return Failf("failed to remove {}: {}", path->string(), ec.message());
    return Ok();
  }
  if (auto s = CreateDirectories(path->parent_path(), 0755); !s) {
    return Fail(Wrap(s.error(), "failed to create search_state directory"));
  }
  return WriteFileAtomic(*path, DumpJson(ToJson(pending), 2), 0644);
}

// The mutex orders the threads of this object, the file lock the windows; Read takes them in the
// same order. Nothing is saved unless the callback calls WriteLocked. The callback must not call
// Add or Read: they would wait for locks that this call holds until it returns.
Status PendingConversations::Change(const std::function<Status(PendingList&)>& change) {
  std::lock_guard lock(mu_);
  auto path = Path();
  if (!path) return Fail(path.error());
  auto windows = WindowsLock::Take(*path);
  if (!windows) return Fail(windows.error());
  auto pending = ReadLocked();
  if (!pending) return Fail(pending.error());
  return change(*pending);
}

// Keeps one entry per conversation; the window and time the caller put in are replaced.
Status PendingConversations::Add(const PendingConversation& entry) {
  return Change([&](PendingList& pending) {
    auto* entries = &pending.entries;
    PendingConversation noted = entry;
    noted.window = window_;
    noted.noted_at = Now().UTC();
    // An entry already there is replaced in its place. If its time is 500 ns and the clock now
    // says 480, the new one gets 501. CatchUp takes off only entries equal to those it handled, so
    // the two must differ.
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
    return WriteLocked(pending);
  });
}

Result<PendingList> PendingConversations::Read() const {
  std::lock_guard lock(mu_);
  auto path = Path();
  if (!path) return Fail(path.error());
  std::error_code ec;
  // Looked at before the windows' lock, so that reading does not create a folder and lock file
  // when nothing waits.
  if (!fs::exists(*path, ec)) return PendingList{};
  // A damaged list is set aside while read.
  auto windows = WindowsLock::Take(*path);
  if (!windows) return Fail(windows.error());
  return ReadLocked();
}

// Gives the entries alone; whether a rescan is due is not passed on.
Result<std::vector<PendingConversation>> PendingConversations::List() const {
  auto pending = Read();
  if (!pending) return Fail(pending.error());
  return std::move(pending->entries);
}

Status PendingConversations::Rescan(const Context& ctx, const std::shared_ptr<Engine>& engine) {
  // Maps each indexed conversation to a time in whole seconds.
  auto indexed = engine->IndexedConversations(ctx);
  if (!indexed) return Fail(Wrap(indexed.error(), "failed to list the indexed conversations"));
  bool complete = true;
  auto files = ListConversationFiles(config_, &complete);
  if (!files) return Fail(files.error());
  ConversationIndexer indexer(engine, config_);
  std::optional<Error> first;
  int redone = 0;
  for (const ConversationInfo& f : *files) {
    if (auto s = ctx.Err(); !s) return s;
    auto it = indexed->find(f.id);
    // Saved in the second it was indexed or later: its documents may be older.
    const int64_t saved = f.created_at.UnixNanos() / 1'000'000'000;
    // Saved at 100.7 s counts as 100. An index time of 100 could lie before the save, so the
    // conversation is taken again; 101 is surely later, and it is passed over.
    const bool current = it != indexed->end() && saved < it->second;
    // What remains in the map after the loop is indexed but has no file. Erasing comes before
    // loading, so a conversation whose file cannot be read keeps its documents.
    if (it != indexed->end()) indexed->erase(it);
    if (current) continue;
    auto c = indexer.loadConversationByID(f.id, f.project_id);
    if (!c) {
      // An unreadable conversation is passed over, as every listing does.
      TLOG("Warning: conversation {} could not be read for the search index: {}", f.id, c.error());
      continue;
    }
    if (auto s = indexer.ReindexConversation(ctx, *c); !s) {
      TLOG("Warning: conversation {} is not yet up to date in the search index: {}", f.id, s.error());
      // The first error is kept and the loop goes on, so one conversation does not hold up the
      // others.
      if (!first) first = s.error();
      continue;
    }
    ++redone;
  }
  // Deleted meanwhile; only a listing that saw every folder tells that.
  if (complete) {
    for (const auto& [id, at] : *indexed) {
      if (auto s = ctx.Err(); !s) return s;
      if (!IsSinglePathComponent(id)) continue;
      if (auto s = indexer.RemoveConversation(ctx, id); !s && !first) first = s.error();
    }
  }
  TLOG("The search index took {} conversations again from their files", redone);
  // An error keeps the rescan request on the list, so the next CatchUp tries again.
  if (first) return Fail(*first);
  return Ok();
}

Status PendingConversations::CatchUp(const Context& ctx, const std::shared_ptr<Engine>& engine) {
  // A copy: both locks are free again while the index is worked on.
  auto pending = Read();
  if (!pending) return Fail(pending.error());
  std::optional<Error> first;
  if (pending->rescan) {
    TLOG("Finding the conversations that waited for the search index from their files");
    // A failed rescan does not stop the entries below from being handled; its error is returned at
    // the end.
    if (auto s = Rescan(ctx, engine); !s) first = s.error();
  }
  // Done: the list no longer asks for it (the entries noted meanwhile stay).
  if (pending->rescan && !first) {
    // Works on the list as it is now, not on the copy read above, which would wipe out entries
    // added during the rescan.
    auto cleared = Change([&](PendingList& current) {
      current.rescan = false;
      return WriteLocked(current);
    });
    if (!cleared) return cleared;
  }
  auto* entries = &pending->entries;
  if (entries->empty()) {
    if (first) return Fail(*first);
    return Ok();
  }
  TLOG("Bringing {} conversations that waited for the search index up to date", entries->size());
  ConversationIndexer indexer(engine, config_);
  // Entries to take off the list: those now in the index, and those dropped or given up.
  std::vector<PendingConversation> done;
  std::size_t waiting = 0;
  const auto now = std::chrono::system_clock::now();
  for (const PendingConversation& e : *entries) {
    if (auto s = ctx.Err(); !s) {
      // Breaks instead of returning, so the entries finished before a cancellation still leave the
      // list.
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
      // Decided before any file is looked for, as a removed conversation need not have one.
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
      // Skips the check of s below, which is still Ok and would count a waiting entry as done.
      continue;
    } else {
      // Also reached when the path could not be worked out, not only when the file exists.
      auto c = indexer.loadConversationByID(e.id, e.project_id);
      s = c ? indexer.ReindexConversation(ctx, *c) : Status(Fail(c.error()));
    }
    if (s) {
      done.push_back(e);
    } else {
      // Not added to done, so the entry stays on the list for the next CatchUp.
      TLOG("Warning: conversation {} is not yet up to date in the search index: {}", e.id, s.error());
      if (!first) first = s.error();
    }
  }
  if (waiting > 0) TLOG("{} conversations wait for their files before the search index takes them", waiting);
  if (!done.empty()) {
    // Entries noted again meanwhile are newer and stay for the next time.
    auto taken = Change([&](PendingList& current) {
      // The list is written only if something was taken off, for instance not when every finished
      // entry was noted again meanwhile.
      const std::size_t before = current.entries.size();
      std::erase_if(current.entries,
                    [&](const auto& e) { return std::find(done.begin(), done.end(), e) != done.end(); });
      return current.entries.size() != before ? WriteLocked(current) : Ok();
    });
    if (!taken) return taken;
  }
  // Reported even though other entries succeeded and are off the list by now.
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace tolvar::search
