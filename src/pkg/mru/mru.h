// The recently-used list of conversations: mru.yaml in the configuration folder.
#pragma once

#include <string>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/time.h"

namespace tolvar::mru {

struct MRUEntry {
  Timestamp last_updated;
  std::string title;
  std::string id;
  std::string project_id;
};

// The page's form: {LastUpdated, Title, ID, ProjectID}.
Json ToJson(const MRUEntry& entry);

inline constexpr size_t kMaxEntries = 100;

Status UpdateMRU(const std::string& id, const std::string& title, const std::string& project_id);
// The same update, only queued: every call here writes the queue first, and the start adds back what a crash lost.
void UpdateMRUSoon(const std::string& id, const std::string& title, const std::string& project_id);
// Writes the queued updates now (at exit).
Status FlushMRU();
// One project's entries, or all with an empty project id; newest first.
Result<std::vector<MRUEntry>> LoadMRU(const std::string& project_id);
// With an empty project id, the conversation's entries of every project.
Status DeleteMRU(const std::string& id, const std::string& project_id);
// Every entry of one project (after the project was deleted).
Status DeleteProjectMRU(const std::string& project_id);
// Removes the entries whose conversation file is gone (at start).
Status DropMRUEntriesWithoutFile();
// Adds or refreshes, from the file, each conversation whose file is newer than its entry or has none (at start).
Status AddMRUEntriesFromFiles();
// A list file that cannot be parsed is never lost or overwritten: each
// operation first keeps it beside as "mru.yaml.damaged-<time>" and rebuilds
// the list from the conversation files (the log says so).

// The file's form, for tests and tools.
std::string EncodeMRU(const std::vector<MRUEntry>& entries);
Result<std::vector<MRUEntry>> DecodeMRU(std::string_view text);

}  // namespace tolvar::mru
