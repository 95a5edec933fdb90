// The background reindex's progress record, as kept in
// search_state/reindex_state.json and shown to the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/time.h"

namespace tolvar::search {

inline constexpr std::string_view kReindexRunning = "running";
inline constexpr std::string_view kReindexPaused = "paused";
inline constexpr std::string_view kReindexCompleted = "completed";
inline constexpr std::string_view kReindexFailed = "failed";
inline constexpr std::size_t kMaxReindexErrors = 100;

struct ReindexError {
  std::string conversation_id{};
  std::string error{};
  Timestamp timestamp{};
  bool operator==(const ReindexError&) const = default;
};

struct ReindexState {
  std::string session_id{};
  std::string status{};
  Timestamp start_time{};
  Timestamp last_update_time{};
  int64_t total_conversations = 0;
  int64_t processed_count = 0;  // successes, over every start and resume
  int64_t failed_count = 0;
  std::string last_processed_id{};  // the resume point: the last success
  Timestamp last_processed_time{};
  std::vector<ReindexError> errors{};  // the newest 100, oldest first
  // Set when the stored state could not be read: the name it was kept
  // under beside the new one.
  std::string damaged_file{};
  bool operator==(const ReindexState&) const = default;
};

// Two-space indented JSON in field order; `errors` left out when empty.
std::string EncodeReindexState(const ReindexState& state);
// Refuses a record that is no state (no session, an unknown status, counts
// below 0); counts beyond the total are cut to it.
Result<ReindexState> DecodeReindexState(std::string_view text);

// A random version-4 UUID, lower-case with hyphens.
std::string NewSessionID();

}  // namespace tolvar::search
