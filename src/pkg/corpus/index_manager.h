// What the corpus store forwards its indexing operations to, once one is
// attached; the indexing state it hands back.
//
// Thread safety: a manager's operations may be called from any thread at
// once (the corpus store calls it from every bound call).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/search/records.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/time.h"

namespace tolvar::corpus {

// "running", "paused", "completed" or "failed".
using IndexStatus = std::string;
inline constexpr std::string_view kIndexRunning = "running";
inline constexpr std::string_view kIndexPaused = "paused";
inline constexpr std::string_view kIndexCompleted = "completed";
inline constexpr std::string_view kIndexFailed = "failed";

inline constexpr const char* kIndexStateFileName = "index_state.yaml";
inline constexpr std::size_t kMaxIndexErrors = 100;

// What starting, searching or clearing answers while another window holds
// the corpus's index folder (kind kUnavailable).
inline constexpr const char* kCorpusIndexInUse =
    "the index of this corpus is in use by another Tolvar window; try again once it is free";
// What a pause answers for a run another window makes.
inline constexpr const char* kCorpusIndexedElsewhere =
    "this corpus is being indexed by another Tolvar window; pause it there";

struct IndexError {
  std::string file_path;  // empty for an error of the whole run
  std::string error;
  Timestamp timestamp;
};

struct IndexState {
  std::string session_id;
  IndexStatus status;
  std::string embedding_model;
  Timestamp start_time;
  Timestamp last_update_time;
  int total_documents = 0;
  int processed_count = 0;
  int failed_count = 0;
  std::string current_file;
  std::vector<IndexError> errors;  // oldest first
  // Where a later run takes up the work: the next file of the collected list
  // that is not finished, named by its path and by which appearance of that
  // path in the list it is (a file listed and also found in a folder appears
  // twice). Empty once the list is through; `files_done` then says how far.
  std::string next_file;
  int next_occurrence = 0;
  int files_done = 0;
  // The chunks of `next_file` already stored, while its content still has
  // the digest `next_file_hash`: a later run goes on after them.
  int64_t next_chunk = 0;
  std::string next_file_hash;
  // How many chunks `next_file` gives in all, beside `next_chunk`: the
  // screens show how far a long file has got.
  int64_t next_file_chunks = 0;
  // Set when the stored state could not be read: the name it was kept
  // under beside the new one. The index answers searches from what it holds
  // until a run starts.
  std::string damaged_file;
};

// Keeps the last kMaxIndexErrors entries.
void AppendIndexError(IndexState& state, IndexError e);

Json ToJson(const IndexState& s);
std::string IndexStateToYaml(const IndexState& s);
// Refuses (kInvalidArgument) a record that is not a state: not YAML, wrong
// types, no session or an unknown status. Counts beyond the total are cut
// to it.
Result<IndexState> IndexStateFromYaml(std::string_view text);

class IndexManager {
 public:
  virtual ~IndexManager() = default;
  // False while it cannot index (no embedder factory yet): the store then
  // answers as if there were no manager.
  virtual bool Ready() const { return true; }
  virtual Result<IndexState> StartIndexing(const std::string& corpus_id) = 0;
  virtual Status PauseIndexing(const std::string& corpus_id) = 0;
  // Removes the current model's index folder and the state; a folder that
  // another window holds or that cannot be moved away fails the clear, and
  // the index and its state stay as they were.
  virtual Status ClearCompletedIndex(const std::string& corpus_id) = 0;
  // The stored state as it is, or none.
  virtual Result<std::optional<IndexState>> GetIndexState(const std::string& corpus_id) = 0;
  // Ends the corpus's active run, if any, and returns once it writes no
  // more files: the corpus is about to be deleted. No run of the corpus
  // starts while the returned lock is held.
  virtual std::unique_lock<std::mutex> StopIndexing(const std::string& corpus_id) = 0;
  virtual Result<std::vector<search::SearchResult>> SearchInCorpus(const Context& ctx, const std::string& corpus_id,
                                                                   const std::string& query, int limit) = 0;
};

}  // namespace tolvar::corpus
