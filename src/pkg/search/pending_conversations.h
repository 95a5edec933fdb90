// Conversations whose index changes waited for an index another window
// held: kept in a small file of the data folder, so that a window closed
// before the index came free loses none of them. Whichever window next has
// the index open brings each one up to date from its file.
//
// Thread safety: every method may be called from any task; one lock guards
// the file's read, change and write.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/config/config_provider.h"
#include "pkg/search/engine.h"
#include "pkg/utils/context.h"

namespace tolvar::search {

inline constexpr const char* kPendingConversationsPath = "search_state/pending_conversations.json";

struct PendingConversation {
  std::string id{};
  std::string project_id{};
  bool removed = false;  // deleted rather than changed
  bool operator==(const PendingConversation&) const = default;
};

class PendingConversations {
 public:
  explicit PendingConversations(const config::ConfigProvider& config) : config_(config) {}

  // Adds (or updates) the entry of the conversation, merged with what other
  // windows wrote meanwhile.
  Status Add(const PendingConversation& entry);
  Result<std::vector<PendingConversation>> List() const;
  // Each entry made on `engine`: a removed conversation is taken out, one
  // still on disk is indexed afresh from its file. Entries done leave the
  // file; one that fails stays for the next time, and the first failure is
  // returned.
  Status CatchUp(const Context& ctx, const std::shared_ptr<Engine>& engine);

 private:
  Result<std::filesystem::path> Path() const;
  Result<std::vector<PendingConversation>> ReadLocked() const;
  Status WriteLocked(const std::vector<PendingConversation>& entries) const;

  const config::ConfigProvider& config_;
  mutable std::mutex mu_;
};

}  // namespace tolvar::search
