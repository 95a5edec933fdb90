/*
 * Appends events to a list under a mutex and wakes waiting tests, which block for a given length
 * or take a copy.
 */
#include "tests/support/recording_emitter.h"

namespace tolvar::testing {

void RecordingEmitter::Emit(const std::string& name, const Json& value) {
  {
    std::lock_guard lock(mu_);
    records_.push_back(Record{name, value});
  }
  // Notified after unlocking, so woken waiters need not queue for mu_.
  cv_.notify_all();
}

std::vector<RecordingEmitter::Record> RecordingEmitter::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool RecordingEmitter::WaitForCount(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return records_.size() >= count; });
}

}  // namespace tolvar::testing
