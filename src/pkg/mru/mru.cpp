#include "pkg/mru/mru.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include "pkg/config/config_provider.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/damaged.h"
#include "pkg/utils/fs.h"
#include "platform/yaml/yaml.h"

namespace tolvar::mru {
namespace fs = std::filesystem;

namespace {

// Held from reading the file to writing it, so no update is lost.
std::mutex& FileLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Updates queued by UpdateMRUSoon, oldest first, with the list they are for.
struct Queued {
  fs::path list;
  MRUEntry entry;
};
struct Queue {
  std::mutex mu;
  std::vector<Queued> pending;
};

Queue& Pending() {
  static auto* q = new Queue();
  return *q;
}

void SortNewestFirst(std::vector<MRUEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MRUEntry& a, const MRUEntry& b) { return b.last_updated.Before(a.last_updated); });
}

Status Write(const fs::path& path, const std::vector<MRUEntry>& entries) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Fail(Error(ec.message(), ErrorKind::kIO));
  return WriteFileAtomic(path, EncodeMRU(entries), 0644);
}

struct StoredFile {
  fs::path path;
  std::string project;  // the folder's name
  Timestamp written;
};

// Every conversation file with the time it was last written.
std::vector<StoredFile> ConversationFiles() {
  std::vector<StoredFile> out;
  auto projects = config::GetUserDataFilePath("projects");
  if (!projects) return out;
  std::error_code ec;
  for (fs::directory_iterator p(*projects, ec), end; !ec && p != end; p.increment(ec)) {
    std::error_code inner;
    for (fs::directory_iterator f(p->path() / "conversations", inner); !inner && f != end; f.increment(inner)) {
      if (f->path().extension() != ".yaml") continue;
      std::error_code time_ec;
      auto written = fs::last_write_time(f->path(), time_ec);
      out.push_back({f->path(), p->path().filename().string(),
                     time_ec ? Now()
                             : FromTimePoint(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                   std::chrono::file_clock::to_sys(written)))});
    }
  }
  return out;
}

// The entry a conversation file tells: id, title and project from the file,
// the time it was last written.
std::optional<MRUEntry> EntryOf(const StoredFile& file) {
  auto text = ReadFile(file.path);
  if (!text) return std::nullopt;
  auto root = yaml::Parse(*text);
  if (!root || !root->IsMapping()) return std::nullopt;
  MRUEntry e;
  for (const auto& [key, value] : root->entries) {
    if (key != "id" && key != "title" && key != "project_id") continue;
    auto v = yaml::AsString(value);
    if (!v) continue;
    (key == "title" ? e.title : key == "id" ? e.id : e.project_id) = *v;
  }
  if (e.id.empty()) return std::nullopt;
  if (e.project_id.empty()) e.project_id = file.project;
  e.last_updated = file.written;
  return e;
}

// The list as the conversation files tell it. For a list file that could
// not be read.
std::vector<MRUEntry> RebuildFromConversations() {
  std::vector<MRUEntry> out;
  for (const StoredFile& file : ConversationFiles()) {
    if (auto e = EntryOf(file)) out.push_back(std::move(*e));
  }
  SortNewestFirst(out);
  if (out.size() > kMaxEntries) out.resize(kMaxEntries);
  return out;
}

// The entries of the file; a file that cannot be parsed is kept beside and
// the list is rebuilt from the conversation files and written in its place.
// Callers hold FileLock.
Result<std::vector<MRUEntry>> ReadEntries(const fs::path& path) {
  // Anything but a regular file of a sane size is as damaged as bad YAML.
  auto text = ReadFile(path, kOwnFileLimit);
  if (!text) {
    if (text.error().Is(ErrorKind::kNotFound)) return std::vector<MRUEntry>{};
    if (!text.error().Is(ErrorKind::kInvalidArgument)) return Fail(text.error());
  }
  auto decoded = text ? DecodeMRU(*text) : Result<std::vector<MRUEntry>>(Fail(text.error()));
  if (decoded) return decoded;
  TLOG("Error reading MRU file: {}", decoded.error());
  auto kept = KeepDamaged(path);
  if (!kept) return Fail(Wrap(kept.error(), "failed to keep the damaged MRU file"));
  std::vector<MRUEntry> rebuilt = RebuildFromConversations();
  TLOG("MRU file {} was damaged: kept as {}, list rebuilt from {} conversation files", path.string(),
       kept->string(), rebuilt.size());
  if (Status st = Write(path, rebuilt); !st) return Fail(st.error());
  return rebuilt;
}

void Apply(std::vector<MRUEntry>& entries, MRUEntry fresh) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const MRUEntry& e) { return e.id == fresh.id && e.project_id == fresh.project_id; });
  if (it != entries.end()) {
    *it = std::move(fresh);
  } else {
    entries.push_back(std::move(fresh));
  }
}

// Writes the queued updates; every operation does this first, so they land
// in the order they were made. Callers hold FileLock.
Status ApplyPending(const fs::path& path) {
  std::vector<MRUEntry> batch;
  {
    std::lock_guard lock(Pending().mu);
    for (Queued& q : Pending().pending) {
      // One queued for a list that is no longer the configured one (a test
      // switched folders) is left to that folder's start.
      if (q.list == path) batch.push_back(std::move(q.entry));
    }
    Pending().pending.clear();
  }
  if (batch.empty()) return Ok();
  auto read = ReadEntries(path);
  if (!read) return Fail(read.error());
  std::vector<MRUEntry> entries = std::move(*read);
  for (MRUEntry& fresh : batch) Apply(entries, std::move(fresh));
  SortNewestFirst(entries);
  if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
  return Write(path, entries);
}

// Removes the entries `drop` picks and writes the list back if any went; with
// no file there is nothing to remove.
Status DropEntries(const std::function<bool(const MRUEntry&)>& drop) {
  auto path = config::GetMRUFilePath();
  if (!path) return Fail(path.error());
  std::lock_guard lock(FileLock());
  if (Status st = ApplyPending(*path); !st) return st;
  std::error_code ec;
  if (!fs::exists(*path, ec) && !ec) return Ok();
  auto decoded = ReadEntries(*path);
  if (!decoded) return Fail(decoded.error());
  std::vector<MRUEntry> kept;
  for (auto& e : *decoded) {
    if (!drop(e)) kept.push_back(std::move(e));
  }
  if (kept.size() == decoded->size()) return Ok();
  return Write(*path, kept);
}

}  // namespace

Json ToJson(const MRUEntry& e) {
  Json j = Json::object();
  j["LastUpdated"] = FormatRFC3339Nano(e.last_updated);
  j["Title"] = e.title;
  j["ID"] = e.id;
  j["ProjectID"] = e.project_id;
  return j;
}

std::string EncodeMRU(const std::vector<MRUEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) {
    Json j = Json::object();
    j["lastupdated"] = FormatRFC3339Nano(e.last_updated);
    j["title"] = e.title;
    j["id"] = e.id;
    if (!e.project_id.empty()) j["project_id"] = e.project_id;
    list.push_back(std::move(j));
  }
  return yaml::Emit(list);
}

Result<std::vector<MRUEntry>> DecodeMRU(std::string_view text) {
  auto root = yaml::Parse(text);
  if (!root) return Fail(root.error());
  std::vector<MRUEntry> out;
  if (root->kind == yaml::Node::Kind::kNull) return out;
  if (root->kind != yaml::Node::Kind::kSequence) {
    return Failf("yaml: line {}: cannot unmarshal {} into a list of entries", root->line, root->tag);
  }
  for (const auto& item : root->items) {
    if (item.kind != yaml::Node::Kind::kMapping) {
      return Failf("yaml: line {}: cannot unmarshal {} into an entry", item.line, item.tag);
    }
    MRUEntry e;
    for (const auto& [key, value] : item.entries) {
      if (key == "lastupdated") {
        auto text_value = yaml::AsString(value);
        if (!text_value) return Fail(text_value.error());
        auto t = ParseRFC3339(*text_value);
        if (!t) return Fail(Wrap(t.error(), fmt::format("yaml: line {}", value.line)));
        e.last_updated = *t;
      } else if (key == "title" || key == "id" || key == "project_id") {
        auto v = yaml::AsString(value);
        if (!v) return Fail(v.error());
        (key == "title" ? e.title : key == "id" ? e.id : e.project_id) = *v;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

Status UpdateMRU(const std::string& id, const std::string& title, const std::string& project_id) {
  // A damaged file has been kept beside and replaced by now; one that
  // cannot be read at all is never written over.
  UpdateMRUSoon(id, title, project_id);
  return FlushMRU();
}

void UpdateMRUSoon(const std::string& id, const std::string& title, const std::string& project_id) {
  auto path = config::GetMRUFilePath();
  if (!path) {
    TLOG("Error updating MRU: {}", path.error());
    return;
  }
  std::lock_guard lock(Pending().mu);
  Pending().pending.push_back({std::move(*path), MRUEntry{Now(), title, id, project_id}});
}

Status FlushMRU() {
  auto path = config::GetMRUFilePath();
  if (!path) return Fail(path.error());
  std::lock_guard lock(FileLock());
  return ApplyPending(*path);
}

Result<std::vector<MRUEntry>> LoadMRU(const std::string& project_id) {
  auto path = config::GetMRUFilePath();
  if (!path) return Fail(path.error());
  std::lock_guard lock(FileLock());
  if (Status st = ApplyPending(*path); !st) return Fail(st.error());
  auto decoded = ReadEntries(*path);
  if (!decoded) return Fail(decoded.error());
  std::vector<MRUEntry> out;
  for (auto& e : *decoded) {
    if (project_id.empty() || e.project_id == project_id) out.push_back(std::move(e));
  }
  SortNewestFirst(out);
  return out;
}

Status DeleteMRU(const std::string& id, const std::string& project_id) {
  return DropEntries(
      [&](const MRUEntry& e) { return e.id == id && (project_id.empty() || e.project_id == project_id); });
}

Status DeleteProjectMRU(const std::string& project_id) {
  return DropEntries([&](const MRUEntry& e) { return e.project_id == project_id; });
}

Status DropMRUEntriesWithoutFile() {
  return DropEntries([](const MRUEntry& e) {
    auto file = config::GetConversationPath(e.id, e.project_id.empty() ? "default" : e.project_id);
    std::error_code exists_ec;
    if (file && IsSinglePathComponent(e.id) && fs::exists(*file, exists_ec)) return false;
    TLOG("Dropping MRU entry {} of project '{}': its conversation file is gone", e.id, e.project_id);
    return true;
  });
}

Status AddMRUEntriesFromFiles() {
  auto path = config::GetMRUFilePath();
  if (!path) return Fail(path.error());
  std::lock_guard lock(FileLock());
  if (Status st = ApplyPending(*path); !st) return st;
  auto read = ReadEntries(*path);
  if (!read) return Fail(read.error());
  std::vector<MRUEntry> entries = std::move(*read);
  SortNewestFirst(entries);
  const bool full = entries.size() >= kMaxEntries;
  std::vector<StoredFile> stale;
  for (StoredFile& file : ConversationFiles()) {
    const std::string id = file.path.stem().string();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const MRUEntry& e) {
      return e.id == id && (e.project_id.empty() ? "default" : e.project_id) == file.project;
    });
    if (it != entries.end() ? !it->last_updated.Before(file.written)
                            : full && !entries[kMaxEntries - 1].last_updated.Before(file.written)) {
      continue;  // listed, or too old to make the list
    }
    stale.push_back(std::move(file));
  }
  if (stale.empty()) return Ok();
  // Newest first, and no more files read than can make the list.
  std::sort(stale.begin(), stale.end(),
            [](const StoredFile& a, const StoredFile& b) { return b.written.Before(a.written); });
  if (stale.size() > kMaxEntries) stale.resize(kMaxEntries);
  size_t added = 0;
  for (const StoredFile& file : stale) {
    auto e = EntryOf(file);
    // A file that names another id is not one the list can open.
    if (!e || e->id != file.path.stem().string()) continue;
    std::erase_if(entries, [&](const MRUEntry& old) {
      return old.id == e->id && (old.project_id.empty() ? "default" : old.project_id) == e->project_id;
    });
    entries.push_back(std::move(*e));
    ++added;
  }
  if (added == 0) return Ok();
  SortNewestFirst(entries);
  if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
  TLOG("MRU list was behind {} conversation files: entries taken from the files", added);
  return Write(*path, entries);
}

}  // namespace tolvar::mru
