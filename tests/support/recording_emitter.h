// An EventEmitter that keeps what it was given, for tests of code that emits
// to the page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/emitter.h"
#include "pkg/utils/json.h"

namespace tolvar::testing {

class RecordingEmitter : public desktop::EventEmitter {
 public:
  struct Record {
    std::string name;
    Json value;
  };

  void Emit(const std::string& name, const Json& value) override;

  // A copy of everything emitted so far, in order.
  std::vector<Record> Records() const;
  // Blocks until at least `count` records exist; false if `limit` passed first.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Record> records_;
};

}  // namespace tolvar::testing
