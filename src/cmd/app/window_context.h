// The window as the bound services see it: stored by the start hook (or the
// menu), read by every call that needs dialogs, the desktop or the page.
//
// Thread safety: Set and Get may run on any thread at once (one atomic
// pointer); the window outlives every reader.
#pragma once

#include <atomic>

#include "platform/desktop/shell.h"

namespace tolvar::cmd {

class WindowContext {
 public:
  void Set(const desktop::Shell* shell) { shell_.store(shell); }
  // Null until the window exists.
  const desktop::Shell* Get() const { return shell_.load(); }

 private:
  std::atomic<const desktop::Shell*> shell_{nullptr};
};

}  // namespace tolvar::cmd
