// Where a chat turn and an agent run take the user's prompts from: the
// settings file, so a prompt edited there by hand reaches the next turn.
//
// Thread safety: Current may be called from any thread at once.
#pragma once

#include <memory>

#include "pkg/config/user_settings.h"
#include "pkg/utils/error.h"

namespace tolvar::config {

class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  // The record as it is now (the defaults when there is no file), or why it
  // cannot be read.
  virtual Result<UserSettings> Current() const = 0;
};

// The process-wide provider's settings file, read again only when its
// identity, size or change time differs from the last read.
std::shared_ptr<const SettingsSource> FileSettingsSource();

}  // namespace tolvar::config
