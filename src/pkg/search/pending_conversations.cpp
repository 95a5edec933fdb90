#include "pkg/search/pending_conversations.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "pkg/logger/logger.h"
#include "pkg/search/conversation_indexer.h"
#include "pkg/utils/damaged.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/json.h"

namespace tolvar::search {
namespace {

namespace fs = std::filesystem;

Json ToJson(const std::vector<PendingConversation>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) {
    list.push_back(Json{{"id", e.id}, {"project_id", e.project_id}, {"removed", e.removed}});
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
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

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
  auto entries = ReadLocked();
  if (!entries) return Fail(entries.error());
  auto it = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.id == entry.id; });
  if (it != entries->end()) {
    if (*it == entry) return Ok();
    // A removal knows no project: the project of the last change stays.
    const std::string project = entry.project_id.empty() ? it->project_id : entry.project_id;
    *it = entry;
    it->project_id = project;
  } else {
    entries->push_back(entry);
  }
  return WriteLocked(*entries);
}

Result<std::vector<PendingConversation>> PendingConversations::List() const {
  std::lock_guard lock(mu_);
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
      // Never saved, or moved or deleted since (which is noted apart): the
      // index keeps what it has.
      done.push_back(e);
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
  {
    // Entries changed meanwhile stay for the next time.
    std::lock_guard lock(mu_);
    auto now = ReadLocked();
    if (!now) return Fail(now.error());
    std::erase_if(*now, [&](const auto& e) { return std::find(done.begin(), done.end(), e) != done.end(); });
    if (auto s = WriteLocked(*now); !s) return s;
  }
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace tolvar::search
