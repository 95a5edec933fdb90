// The running window as the back end sees it (its "window context"): the
// page's events, the dialogs and the desktop. The window and the dev shell
// each provide one.
#pragma once

#include "platform/desktop/emitter.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/dialogs.h"

namespace tolvar::desktop {

struct Shell {
  desktop::EventEmitter* events = nullptr;
  Dialogs* dialogs = nullptr;
  Desktop* desktop = nullptr;
};

}  // namespace tolvar::desktop
