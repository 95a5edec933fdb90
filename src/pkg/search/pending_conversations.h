// Conversations whose index changes waited for an index another window
// held: kept in a small file of the data folder, so that a window closed
// before the index came free loses none of them. Whichever window next has
// the index open brings each one up to date from its file.
//
// Thread safety: every method may be called from any task; one lock guards
// the file's read, change and write within the process, and a lock on a file
// beside it (search_state/pending_conversations.lock) between windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/config/config_provider.h"
#include "pkg/search/engine.h"
#include "pkg/utils/context.h"
#include "pkg/utils/time.h"

namespace tolvar::search {

inline constexpr const char* kPendingConversationsPath = "search_state/pending_conversations.json";
// How long another window's changed conversation may wait for its file (a
// save still under way there) before the entry is given up.
inline constexpr std::chrono::hours kPendingFileWait{24};

struct PendingConversation {
  std::string id{};
  std::string project_id{};
  bool removed = false;  // deleted rather than changed
  // Set by Add: when, and by which window. A conversation noted again while
  // a catch-up runs is a newer entry, which that catch-up leaves in place.
  Timestamp noted_at{};
  std::string window{};
  bool operator==(const PendingConversation&) const = default;
};

// The list as stored: the entries, and whether the conversations it stood
// for must be found again from their files (the list was damaged and set
// aside), which a catch-up does before the entries.
struct PendingList {
  std::vector<PendingConversation> entries{};
  bool rescan = false;
};

class PendingConversations {
 public:
  // Each instance is one window: its own entries are told apart from those
  // of other windows.
  explicit PendingConversations(const config::ConfigProvider& config);

  // Adds (or updates) the entry of the conversation, merged with what other
  // windows wrote meanwhile, stamped with the time and this window.
  Status Add(const PendingConversation& entry);
  Result<std::vector<PendingConversation>> List() const;
  // Each entry made on `engine`: a removed conversation is taken out, one
  // on disk is indexed afresh from its file. A changed conversation without
  // a file is done when this window noted it (its change, kept in memory,
  // was made on the index as it opened); another window's stays until its
  // file is saved or the conversation is deleted, for at most
  // kPendingFileWait. Entries done leave the file; one that fails stays for
  // the next time, and the first failure is returned.
  // A list that could not be read (damaged, or no regular file of a sane
  // size) is kept beside, the user is told, and the catch-up first brings up
  // to date every conversation whose file was saved since the index last
  // took it (or that it never took), and takes out the conversations whose
  // files are gone; until that is done the list says it is still to do.
  Status CatchUp(const Context& ctx, const std::shared_ptr<Engine>& engine);
  // The stored list; a damaged one is set aside and read as one to rescan.
  Result<PendingList> Read() const;

 private:
  Result<std::filesystem::path> Path() const;
  Result<PendingList> ReadLocked() const;
  Status WriteLocked(const PendingList& pending) const;
  // `change` is given the stored list under mu_ and the lock of every
  // window, both held until it returns; its status is returned.
  Status Change(const std::function<Status(PendingList&)>& change);
  Status Rescan(const Context& ctx, const std::shared_ptr<Engine>& engine);

  const config::ConfigProvider& config_;
  const std::string window_;
  mutable std::mutex mu_;
};

}  // namespace tolvar::search
