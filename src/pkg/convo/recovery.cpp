/*
 * Repairs the conversation store at start and, in a separate entry point, moves loose conversation
 * files into the default project. The repair clears old temporaries first, then settles
 * conversations held by several projects, and last brings the recently-used list in line with the
 * files that remain. That order matters, since the list steps must see the surviving files. A path
 * that can't be resolved ends the repair before anything is touched, while a failure in a single
 * repair is passed over or logged and the rest goes on.
 */
#include "pkg/convo/recovery.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "pkg/config/config_provider.h"
#include "pkg/convo/conversation.h"
#include "pkg/logger/logger.h"
#include "pkg/mru/mru.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/hard_link.h"

namespace tolvar::convo {
namespace {

namespace fs = std::filesystem;

// Deep enough for projects/<id>/context/memories/<file>.
constexpr int kMaxTemporaryDepth = 5;

struct Copy {
  std::string project;
  fs::path path;
  fs::file_time_type written;
};

// Collects the files of all projects by name without extension before removing any, so a
// conversation's copies can be compared whatever order the folders come in.
void KeepNewestCopies(const fs::path& projects) {
  std::map<std::string, std::vector<Copy>> by_id;
  std::error_code ec;
  for (fs::directory_iterator p(projects, ec), end; !ec && p != end; p.increment(ec)) {
    std::error_code inner;
    // A project without a conversations folder sets this inner code and is passed over; the outer
    // walk keeps its own code and continues.
    for (fs::directory_iterator f(p->path() / "conversations", inner); !inner && f != end; f.increment(inner)) {
      if (f->path().extension() != ".yaml") continue;
      std::error_code time_ec;
      auto written = fs::last_write_time(f->path(), time_ec);
      // A file whose time can't be read takes no part in the comparison, so it is not removed
      // here.
      if (time_ec) continue;
      by_id[f->path().stem().string()].push_back({p->path().filename().string(), f->path(), written});
    }
  }
  for (auto& [id, copies] : by_id) {
    if (copies.size() < 2) continue;
    // Newest first: copies written at 10:00 and 10:05 leave the 10:05 one in front, and the loop
    // below starts at index 1 to spare it.
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.written > b.written; });
    const Copy& newest = copies.front();
    for (size_t i = 1; i < copies.size(); ++i) {
      std::error_code rm_ec;
      fs::remove(copies[i].path, rm_ec);
      TLOG("Conversation {} was in projects '{}' and '{}': kept the newer file {}, removed {}{}", id, newest.project,
           copies[i].project, newest.path.string(), copies[i].path.string(),
           rm_ec ? " failed: " + rm_ec.message() : "");
    }
    // The move may have stopped before the list learned the new project.
    if (auto text = ReadFile(newest.path)) {
      if (auto data = DecodeConversationYAML(*text)) {
        // The project named in the file wins; the folder name serves when the file names none.
        const std::string project = data->project_id.empty() ? newest.project : data->project_id;
        if (auto st = mru::UpdateMRU(id, data->title, project); !st) TLOG("Error updating MRU: {}", st.error());
      }
    }
  }
}

void RemoveTemporaries(const fs::path& root, std::chrono::system_clock::time_point started,
                       std::set<fs::path>& seen) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Entries directly in the root have depth 0, so a file in projects/<id>/context/memories has
    // depth 4. Folders at depth 5 are not entered.
    if (it.depth() >= kMaxTemporaryDepth) it.disable_recursion_pending();
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || !IsWriteTemporary(it->path().filename().string())) continue;
    // The list's folder may lie inside the data folder; a path met in the first walk is not
    // handled again in the second.
    if (!seen.insert(it->path()).second) continue;
    auto written = fs::last_write_time(it->path(), type_ec);
    if (type_ec) continue;
    // File times may count from another epoch than the system clock, so they are converted before
    // the comparison. A time equal to the start counts as still in flight.
    const auto when = std::chrono::file_clock::to_sys(written);
    if (when >= started) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) TLOG("Removed the temporary {} of a write cut off earlier", it->path().string());
  }
}

}  // namespace

bool IsWriteTemporary(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kHexDigits = 16;
  // The extra one demands a character before the mark: "a.tmp-" plus 16 digits is 22 long and
  // passes, while the mark and digits alone, 21, do not. It also keeps the subtractions below from
  // wrapping around.
  if (name.size() < kMark.size() + kHexDigits + 1) return false;
  const std::string_view tail = name.substr(name.size() - kHexDigits);
  if (name.substr(name.size() - kHexDigits - kMark.size(), kMark.size()) != kMark) return false;
  // Uppercase hex digits don't match.
  return std::all_of(tail.begin(), tail.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status RecoverStoredConversations(std::chrono::system_clock::time_point started) {
  auto data = config::GetUserDataFilePath("");
  if (!data) return Fail(data.error());
  auto projects = config::GetUserDataFilePath("projects");
  if (!projects) return Fail(projects.error());
  auto mru_path = config::GetMRUFilePath();
  if (!mru_path) return Fail(mru_path.error());

  std::set<fs::path> seen;
  RemoveTemporaries(*data, started, seen);
  RemoveTemporaries(mru_path->parent_path(), started, seen);
  KeepNewestCopies(*projects);
  if (auto st = mru::DropMRUEntriesWithoutFile(); !st) TLOG("Error updating MRU: {}", st.error());
  // A save's list update has no sync of its own and comes after the file.
  if (auto st = mru::AddMRUEntriesFromFiles(); !st) TLOG("Error updating MRU: {}", st.error());
  return Ok();
}

// Can be run again: names already taken in the default project are skipped, and a file that can't
// be read or linked stays loose for the next run.
Status MigrateConversationsToDefaultProject() {
  auto data = config::GetUserDataFilePath("");
  if (!data) return Fail(Wrap(data.error(), "failed to get data directory"));
  std::vector<fs::directory_entry> entries;
  try {
    // The listing is complete before the first move, as the loop below changes this same folder.
    for (const auto& e : fs::directory_iterator(*data)) entries.push_back(e);
  } catch (const fs::filesystem_error& e) {
    return Fail(Wrap(Error(e.code().message()), "failed to read data directory"));
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  auto target_dir = config::GetUserDataFilePath("projects/default/conversations");
  if (!target_dir) return Fail(Wrap(target_dir.error(), "failed to get default conversations path"));
  if (auto st = CreateDirectories(*target_dir, 0755); !st) {
    return Fail(Wrap(st.error(), "failed to create default conversations directory"));
  }
  int moved = 0;
  for (const auto& e : entries) {
    std::error_code ec;
    if (!e.is_regular_file(ec)) continue;
    std::string name = e.path().filename().string();
    if (!name.ends_with(".yaml") || name == "user-settings.yaml" || name == "mru.yaml") continue;
    fs::path target = *target_dir / name;
    // The link itself is examined, not its target, so a dangling link also counts as a taken name.
    if (fs::exists(fs::symlink_status(target, ec))) {
      TLOG("Conversation {} already exists in default project, skipping", name);
      continue;
    }
    auto text = ReadFile(e.path());
    if (!text) {
      TLOG("Failed to read {}: {}", name, text.error());
      continue;
    }
    // A plain text search, not a parse: YAML without this key is taken for something else and
    // stays.
    if (text->find("message_history:") == std::string::npos) continue;
    // A new name, then the old one dropped: a file that appeared meanwhile
    // under that name is kept.
    if (auto st = LinkNew(e.path(), target); !st) {
      TLOG("Failed to move conversation {}: {}", name, st.error());
      continue;
    }
    // Until this removal the file has both names, so a stop in between loses nothing; the next run
    // finds the target taken and leaves the loose name.
    fs::remove(e.path(), ec);
    TLOG("Migrated conversation {} to default project", name);
    ++moved;
  }
  if (moved > 0) TLOG("Successfully migrated {} conversations to default project", moved);
  return Ok();
}

}  // namespace tolvar::convo
