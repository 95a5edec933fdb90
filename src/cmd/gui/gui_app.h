// The composed back end as the window and the dev shell see it: the bound
// methods, the start and stop hooks, and the window context the start hook
// stores.
//
// Thread safety: `shell` is stored once by the start hook and read from any
// thread; the registry and the back end are set up before the window opens.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "cmd/app/app.h"
#include "platform/bridge/registry.h"
#include "platform/desktop/shell.h"
#include "platform/window/window.h"
#include "pkg/utils/error.h"

namespace tolvar::cmd {

struct GuiApp {
  bridge::Registry registry;
  // The window context; null until the start hook has stored it.
  std::atomic<const desktop::Shell*> shell{nullptr};
  // The composed back end.
  std::shared_ptr<App> app;
};

// Composes the back end (NewApp) and binds its services.
Result<std::shared_ptr<GuiApp>> ComposeGuiApp();

// The start hook: stores the window context and brings the back end up.
void Startup(GuiApp& app, const desktop::Shell& shell);
// The stop hook: the "[SHUTDOWN]" sequence, then the log is closed.
void Shutdown(GuiApp& app);

// The Help menu; an item does nothing until the start hook has run.
std::vector<window::Menu> CreateAppMenu(std::shared_ptr<GuiApp> app);

// Composes, runs the window until it closes, returns the exit status
// (1 when composition or the window fails).
int StartApp();

}  // namespace tolvar::cmd
