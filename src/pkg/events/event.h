// One notification on the event bus.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::events {

struct Event {
  // Lower-case words joined by ".", as "project.created".
  std::string name{};
  // The publisher, as "project.container".
  std::string source{};
  // Left at the epoch, the bus fills in the time of publishing.
  std::chrono::system_clock::time_point timestamp{};
  // An object whose keys belong to the event; null when it has none.
  Json data{};
};

using EventHandler = std::function<Status(const Event&)>;
// True accepts the event.
using EventFilter = std::function<bool(const Event&)>;

// Accepts an event whose name is one of `names` (exact match).
EventFilter NameFilter(std::vector<std::string> names);

}  // namespace tolvar::events
