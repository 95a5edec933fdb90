// The composed back end as the window and the dev shell see it: the bound
// methods, the start and stop hooks, and the window context the start hook
// stores.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/bridge/registry.h"
#include "platform/desktop/shell.h"
#include "platform/window/window.h"
#include "pkg/utils/error.h"

namespace tolvar::cmd {

struct GuiApp {
  bridge::Registry registry;
  // The window context; null until the start hook has stored it.
  std::atomic<const desktop::Shell*> shell{nullptr};
  // Work of the stop hook before the log is closed (stopping the tool servers).
  std::function<void()> stop_servers;
};

// Composes the back end and binds its services. Until the full composition
// exists this binds cmd.App.GetVersion only.
Result<std::shared_ptr<GuiApp>> ComposeGuiApp();

// The start hook: stores the window context.
void Startup(GuiApp& app, const desktop::Shell& shell);
// The stop hook: the "[SHUTDOWN]" sequence, then the log is closed.
void Shutdown(GuiApp& app);

// The Help menu; an item does nothing until the start hook has run.
std::vector<window::Menu> CreateAppMenu(std::shared_ptr<GuiApp> app);

// Composes, runs the window until it closes, returns the exit status
// (1 when composition or the window fails).
int StartApp();

}  // namespace tolvar::cmd
