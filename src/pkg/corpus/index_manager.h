// What the corpus store forwards its indexing operations to, once one is
// attached; the indexing state it hands back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/time.h"

namespace tolvar::corpus {

// "running", "paused", "completed" or "failed".
using IndexStatus = std::string;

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
};

class IndexManager {
 public:
  virtual ~IndexManager() = default;
  virtual Result<IndexState> StartIndexing(const std::string& corpus_id) = 0;
  virtual Status PauseIndexing(const std::string& corpus_id) = 0;
  virtual Status ClearCompletedIndex(const std::string& corpus_id) = 0;
  // The stored state as it is, or none.
  virtual Result<std::optional<IndexState>> GetIndexState(const std::string& corpus_id) = 0;
  // Ends the corpus's active run, if any, and returns once it writes no
  // more files: the corpus is about to be deleted.
  virtual void StopIndexing(const std::string& corpus_id) = 0;
};

}  // namespace tolvar::corpus
