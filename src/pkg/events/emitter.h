// Where named events for the page go: the window, or a fake in tests.
#pragma once

#include <string>

#include "pkg/utils/json.h"

namespace tolvar::events {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void Emit(const std::string& name, const Json& value) = 0;
};

}  // namespace tolvar::events
