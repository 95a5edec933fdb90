/*
 * Keeps a context on disk: the folder list in one YAML file, and each instruction or memory in a
 * Markdown file whose name is its id. Adding, removing and updating folders goes through
 * ChangeFolders, which reads the stored list under the file's lock, changes it, writes it and only
 * then updates the record. RefreshFolderTokens and ToggleFolderVisibility set the record first and
 * then merge their one change into the stored list under the same lock. Instructions and memories
 * share one set of functions, told apart by an ItemKind, which use only the record's path and
 * leave the folder list alone.
 */
#include "pkg/context/context.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"
#include "pkg/utils/sys_error.h"

namespace tolvar::context {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// The words of the two kinds of text files.
struct ItemKind {
  const char* folder;    // "instructions"
  const char* noun;      // "instruction"
  const char* prefix;    // "ins-"
};
constexpr ItemKind kInstructions{"instructions", "instruction", "ins-"};
constexpr ItemKind kMemories{"memories", "memory", "mem-"};

// A KSUID starts with its timestamp, so these 8 characters hold mostly time and few random bits.
// Two ids can therefore collide, which AddItem handles.
std::string NewItemId(const ItemKind& kind) { return kind.prefix + NewKsuid().substr(0, 8); }

// Sets kNotFound so that callers can tell a missing item from a failed read or write.
Error NotFound(const ItemKind& kind, std::string_view id) {
  return Error(fmt::format("{} not found: {}", kind.noun, id), ErrorKind::kNotFound);
}

// Writes a file that must not exist yet: the bytes go to a temporary that
// is then linked under the final name, so the file appears whole or not at
// all and an existing one is never replaced.
Status CreateNewFile(const fs::path& path, std::string_view bytes) {
  // The temporary lies in the same folder because link cannot cross file systems. Its name does
  // not end in ".md", so ListItems passes over one left behind by a crash.
  fs::path tmp = path;
  tmp += ".new";
  tmp += std::to_string(::getpid());
  tmp += "-";
  // The tail of a KSUID is random, unlike its start, so two threads of one process get different
  // temporaries.
  tmp += NewKsuid().substr(20);
  if (auto st = WriteFileAtomic(tmp, bytes, kFileMode); !st) return st;
  // Unlike rename, link fails with EEXIST when the name is taken, which makes the check and the
  // creation one step.
  int rc = ::link(tmp.c_str(), path.c_str());
  // Saved at once, since the unlink below may change errno.
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    return Fail(ErrnoError("link", path, e).WithKind(e == EEXIST ? ErrorKind::kAlreadyExists : ErrorKind::kIO));
  }
  // Syncing the folder makes the new name itself last through a crash. The file is already in
  // place here, so a folder that cannot be opened is not reported as a failure.
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::string> AddItem(const Context& c, const ItemKind& kind, const std::string& content) {
  fs::path dir = fs::path(c.path) / kind.folder;
  if (auto st = CreateDirectories(dir, kDirMode); !st) {
    return Fail(Wrap(st.error(), fmt::format("failed to create {} directory", kind.folder)));
  }
  // Ids drawn in the same second share most of their characters; a taken
  // one is drawn again rather than overwritten.
  for (int attempt = 0;; ++attempt) {
    std::string id = NewItemId(kind);
    auto st = CreateNewFile(dir / (id + ".md"), content);
    if (st) return id;
    // Only a taken id is worth another draw; any other error would come back. Attempts run from 0
    // to 100, so at most 101 ids are tried.
    if (!st.error().Is(ErrorKind::kAlreadyExists) || attempt >= 100) {
      return Fail(Wrap(st.error(), fmt::format("failed to write {} file", kind.noun)));
    }
  }
}

bool Exists(const fs::path& p) {
  struct stat st;
  // Follows symbolic links, and any failure of stat counts as absent, not just a missing file.
  return ::stat(p.c_str(), &st) == 0;
}

Status UpdateItem(const Context& c, const ItemKind& kind, const std::string& id, const std::string& content) {
  // An id that is not a single path component is answered as not found before a path is built from
  // it, so it cannot name a file elsewhere.
  if (!IsSinglePathComponent(id)) return Fail(NotFound(kind, id));
  fs::path file = fs::path(c.path) / kind.folder / (id + ".md");
  // Held over both the check and the write. Otherwise a DeleteItem in between would be undone,
  // because the write would create the file again.
  std::lock_guard lock(PathLock(file));
  if (!Exists(file)) return Fail(NotFound(kind, id));
  return WriteFileAtomic(file, content, kFileMode);
}

Result<InstructionItem> GetItem(const Context& c, const ItemKind& kind, const std::string& id) {
  if (!IsSinglePathComponent(id)) return Fail(NotFound(kind, id));
  auto text = ReadFile(fs::path(c.path) / kind.folder / (id + ".md"));
  if (!text) {
    // The read itself tells whether the file exists, so there is no gap between a check and the
    // read. The error is replaced by one that names the item instead of the path.
    if (text.error().Is(ErrorKind::kNotFound)) return Fail(NotFound(kind, id));
    return Fail(Wrap(text.error(), fmt::format("failed to read {} file", kind.noun)));
  }
  return InstructionItem{id, std::move(*text)};
}

Status DeleteItem(const Context& c, const ItemKind& kind, const std::string& id) {
  if (!IsSinglePathComponent(id)) return Fail(NotFound(kind, id));
  fs::path file = fs::path(c.path) / kind.folder / (id + ".md");
  // The same lock as in UpdateItem, so a delete comes wholly before or wholly after an update.
  std::lock_guard lock(PathLock(file));
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return Fail(NotFound(kind, id));
    return Fail(ErrnoError("remove", file, errno));
  }
  return Ok();
}

Result<std::vector<InstructionItem>> ListItems(const Context& c, const ItemKind& kind) {
  fs::path dir = fs::path(c.path) / kind.folder;
  std::vector<InstructionItem> items;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // The folder may not have been created yet, which simply means no items.
    if (errno == ENOENT) return items;
    return Fail(Wrap(ErrnoError("open", dir, errno), fmt::format("failed to read {} directory", kind.folder)));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it has
    // to be zero before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      if (err != 0) {
        ::closedir(d);
        return Fail(Wrap(ErrnoError("readdirent", dir, err), fmt::format("failed to read {} directory", kind.folder)));
      }
      break;
    }
    std::string name = e->d_name;
    if (!name.ends_with(".md")) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type here. The link itself is examined, not its target, to
    // match what d_type would say; if that fails, the name is kept and GetItem reports any
    // problem.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no useful order. Sorting by name makes the order repeatable, and BuildContext
  // depends on it when the budget cuts the list short.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string id = name.substr(0, name.size() - 3);
    auto item = GetItem(c, kind, id);
    // One unreadable item, or one deleted since the folder was read, is reported on stdout and
    // does not cost the caller the others.
    if (!item) {
      std::fputs(fmt::format("Error reading {} {}: {}\n", kind.noun, id, item.error()).c_str(), stdout);
      continue;
    }
    items.push_back(std::move(*item));
  }
  return items;
}

Status CheckFolderPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Failf("folder does not exist: {}", path);
    return Fail(Wrap(ErrnoError("stat", path, errno), fmt::format("error accessing folder {}", path)));
  }
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a directory", path);
  // stat succeeds without the right to read the folder, so opening it is the real test that it can
  // be listed.
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(Wrap(ErrnoError("open", path, errno), fmt::format("cannot access directory {}", path)));
  ::closedir(d);
  return Ok();
}

// Reads the stored folder list; a missing file is an empty list.
Result<std::vector<ContextFolder>> ReadFolders(const fs::path& file) {
  auto text = ReadFile(file);
  if (!text) {
    if (text.error().Is(ErrorKind::kNotFound)) return std::vector<ContextFolder>{};
    return Fail(Wrap(text.error(), "failed to read context file"));
  }
  auto c = ContextFromYaml(*text);
  if (!c) return Fail(Wrap(c.error(), "failed to parse context file"));
  return std::move(c->folders);
}

// Takes no lock itself: the caller must hold the one for the context file, as Save, ChangeFolders,
// RefreshFolderTokens and ToggleFolderVisibility do.
Status WriteFolders(const std::string& path, const std::vector<ContextFolder>& folders) {
  if (auto st = CreateDirectories(path, kDirMode); !st) return Fail(Wrap(st.error(), "failed to create context directory"));
  Context c{path, folders};
  return WriteFileAtomic(fs::path(path) / kContextFileName, ContextToYaml(c), kFileMode);
}

// Runs `change` on the folder list as stored now, under the file's lock,
// and writes the result; the record then holds what was written.
Status ChangeFolders(Context& c, const std::function<Status(std::vector<ContextFolder>&)>& change) {
  std::lock_guard lock(PathLock(c.file()));
  auto folders = ReadFolders(c.file());
  if (!folders) return Fail(folders.error());
  // A refused change returns before the write, leaving both file and record as they were, since it
  // worked on a fresh copy.
  if (auto st = change(*folders); !st) return st;
  if (auto st = WriteFolders(c.path, *folders); !st) return st;
  // Replaces the whole list, so folders stored through another record show up here, and pointers
  // or indexes into the old list no longer hold.
  c.folders = std::move(*folders);
  return Ok();
}

ContextFolder* FindFolder(std::vector<ContextFolder>& folders, const std::string& path) {
  for (auto& f : folders) {
    // Paths are compared as text: "/p" and "/p/" are two different folders. The pointer lasts only
    // until the list changes.
    if (f.path == path) return &f;
  }
  return nullptr;
}

// The stored folder that the record's entry `index` names, after a re-read.
ContextFolder* SameFolder(std::vector<ContextFolder>& stored, int index, const std::string& path) {
  // The index is tried first and counts only if the path agrees. If the record holds a, b, c and a
  // has since been removed from the store, index 1 for b now finds c, so the search by path
  // returns b at 0. Null means the folder is gone from the store.
  if (index < static_cast<int>(stored.size()) && stored[static_cast<std::size_t>(index)].path == path) {
    return &stored[static_cast<std::size_t>(index)];
  }
  return FindFolder(stored, path);
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string generateInstructionID() { return NewItemId(kInstructions); }
std::string generateMemoryID() { return NewItemId(kMemories); }

Result<Context> NewContext(const std::string& path) {
  if (auto st = CreateDirectories(path, kDirMode); !st) return Fail(Wrap(st.error(), "failed to create context directory"));
  if (auto st = CreateDirectories(fs::path(path) / "memories", kDirMode); !st) {
    return Fail(Wrap(st.error(), "failed to create memories directory"));
  }
  if (auto st = CreateDirectories(fs::path(path) / "instructions", kDirMode); !st) {
    return Fail(Wrap(st.error(), "failed to create instructions directory"));
  }
  // Saving an empty list also replaces the folder list of a context that already exists at this
  // path; its instruction and memory files stay.
  Context c{path, {}};
  if (auto st = c.Save(); !st) return Fail(Wrap(st.error(), "failed to save initial context"));
  return c;
}

Result<Context> LoadContext(const std::string& path) {
  Context c{path, {}};
  auto folders = ReadFolders(c.file());
  if (!folders) return Fail(folders.error());
  c.folders = std::move(*folders);
  return c;
}

Status Context::Save() const {
  // Writes the record's own list without reading the stored one, so folders stored by others since
  // the load are replaced.
  std::lock_guard lock(PathLock(file()));
  return WriteFolders(path, folders);
}

Status Context::AddFolder(const std::string& folder_path, int mode, const PatternSettings& patterns) {
  if (auto st = CheckFolderPath(folder_path); !st) return st;
  return ChangeFolders(*this, [&](std::vector<ContextFolder>& stored) -> Status {
    if (FindFolder(stored, folder_path) != nullptr) return Failf("folder {} already exists in context", folder_path);
    // The estimate and its time stay 0 until RefreshFolderTokens runs.
    stored.push_back(ContextFolder{folder_path, mode, patterns, 0, false, 0});
    return Ok();
  });
}

Status Context::RemoveFolder(const std::string& folder_path) {
  return ChangeFolders(*this, [&](std::vector<ContextFolder>& stored) -> Status {
    auto it = std::find_if(stored.begin(), stored.end(), [&](const ContextFolder& f) { return f.path == folder_path; });
    if (it == stored.end()) return Fail(Error(fmt::format("folder {} not found in context", folder_path), ErrorKind::kNotFound));
    // Later folders move down by one, so indexes held by a caller must be taken anew.
    stored.erase(it);
    return Ok();
  });
}

Status Context::UpdateFolderSettings(const std::string& folder_path, int mode, const PatternSettings& patterns) {
  return ChangeFolders(*this, [&](std::vector<ContextFolder>& stored) -> Status {
    ContextFolder* f = FindFolder(stored, folder_path);
    if (f == nullptr) return Fail(Error(fmt::format("folder {} not found in context", folder_path), ErrorKind::kNotFound));
    // The stored token estimate is left as it is, so it describes the old settings until the next
    // refresh.
    f->inclusion_mode = mode;
    f->pattern_settings = patterns;
    return Ok();
  });
}

Result<std::int64_t> Context::RefreshFolderTokens(int index) {
  if (index < 0 || index >= static_cast<int>(folders.size())) return Fail("invalid folder index", ErrorKind::kInvalidArgument);
  ContextFolder& folder = folders[static_cast<std::size_t>(index)];
  auto estimate = EstimateFolderTokens(folder.path, folder.inclusion_mode, folder.pattern_settings);
  if (!estimate) return Fail(estimate.error());
  // Set before saving, so the record has the new estimate even if the save fails.
  folder.estimated_tokens = *estimate;
  folder.last_token_update = UnixNow();
  const ContextFolder refreshed = folder;
  // The scan ran without the lock; the estimate goes into the list as it
  // is stored now.
  std::lock_guard lock(PathLock(file()));
  auto stored = ReadFolders(file());
  // Carries a failed read to the same exit as a failed write, so a bad file gives "error saving
  // context: failed to parse context file: ...".
  Status st = stored ? Status() : Status(Fail(stored.error()));
  if (st) {
    // If the folder was removed during the scan there is nothing to update. The list is still
    // written and taken over, and the estimate is returned all the same.
    if (ContextFolder* f = SameFolder(*stored, index, refreshed.path)) {
      f->estimated_tokens = refreshed.estimated_tokens;
      f->last_token_update = refreshed.last_token_update;
    }
    st = WriteFolders(path, *stored);
    if (st) folders = std::move(*stored);
  }
  if (!st) return Fail(Wrap(st.error(), "error saving context").WithPayload<std::int64_t>(*estimate));
  return *estimate;
}

Result<bool> Context::ToggleFolderVisibility(int index, std::string_view save_failure) {
  if (index < 0 || index >= static_cast<int>(folders.size())) return Fail("invalid folder index", ErrorKind::kInvalidArgument);
  ContextFolder& folder = folders[static_cast<std::size_t>(index)];
  // Flipped in the record, not in the store, so the result follows what the caller saw. If the
  // record says visible and the store already says hidden, the outcome is hidden rather than a
  // flip back. A failed save leaves the record flipped.
  folder.is_hidden = !folder.is_hidden;
  const bool hidden = folder.is_hidden;
  const std::string folder_path = folder.path;
  std::lock_guard lock(PathLock(file()));
  auto stored = ReadFolders(file());
  Status st = stored ? Status() : Status(Fail(stored.error()));
  if (st) {
    if (ContextFolder* f = SameFolder(*stored, index, folder_path)) f->is_hidden = hidden;
    st = WriteFolders(path, *stored);
    // Overwrites the list that folder refers to, so the flag and the path were copied beforehand.
    if (st) folders = std::move(*stored);
  }
  if (!st) return Fail(Wrap(st.error(), save_failure).WithPayload<bool>(hidden));
  return hidden;
}

Result<std::string> Context::AddInstruction(const std::string& content) const { return AddItem(*this, kInstructions, content); }
Status Context::UpdateInstruction(const std::string& id, const std::string& content) const {
  return UpdateItem(*this, kInstructions, id, content);
}
Result<InstructionItem> Context::GetInstruction(const std::string& id) const { return GetItem(*this, kInstructions, id); }
Status Context::DeleteInstruction(const std::string& id) const { return DeleteItem(*this, kInstructions, id); }
Result<std::vector<InstructionItem>> Context::ListInstructions() const { return ListItems(*this, kInstructions); }

Result<std::string> Context::AddMemory(const std::string& content) const { return AddItem(*this, kMemories, content); }
Status Context::UpdateMemory(const std::string& id, const std::string& content) const {
  return UpdateItem(*this, kMemories, id, content);
}
Result<MemoryItem> Context::GetMemory(const std::string& id) const { return GetItem(*this, kMemories, id); }
Status Context::DeleteMemory(const std::string& id) const { return DeleteItem(*this, kMemories, id); }
Result<std::vector<MemoryItem>> Context::ListMemories() const { return ListItems(*this, kMemories); }

}  // namespace tolvar::context
