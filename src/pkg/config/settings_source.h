// Where a reader takes the user's current settings from without a file read.
//
// Thread safety: Current may be called from any thread at once.
#pragma once

#include <memory>

#include "pkg/config/user_settings.h"

namespace tolvar::config {

class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  // The current record; the defaults when none is loaded.
  virtual UserSettings Current() const = 0;
};

// The process's settings cache as a source: it sees every change made
// through UpdateSettings at once.
std::shared_ptr<const SettingsSource> CachedSettingsSource();

}  // namespace tolvar::config
