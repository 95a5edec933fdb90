// The desktop window: GTK 3 with a WebKitGTK web view showing the embedded
// page, the application menu, and the start and stop hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/bridge/registry.h"
#include "platform/desktop/shell.h"
#include "pkg/utils/error.h"

namespace tolvar::window {

struct MenuItem {
  std::string label;  // an empty label is a separator
  std::function<void()> action;
};

struct Menu {
  std::string label;
  std::vector<MenuItem> items;
};

struct Options {
  std::string title = "Tolvar";
  int width = 800;
  int height = 600;
  int min_width = 800;
  int min_height = 600;
  bool maximised = true;
  std::uint8_t background[3] = {27, 38, 54};  // behind the page, opaque
  std::vector<Menu> menu;
  // The bound methods; must live as long as the process.
  const bridge::Registry* registry = nullptr;
  // Runs on a thread of its own once the window and its web view exist.
  std::function<void(const desktop::Shell&)> on_startup;
  // Runs after the window has closed, once the start hook has returned.
  std::function<void()> on_shutdown;
};

// Sets the environment the window's web processes start with. Call it
// before the program starts any thread: changing the environment is not
// safe while another thread reads it (a tool server being started, say).
void PrepareEnvironment();

// Opens the window and returns when it has been closed and the stop hook has
// run. Fails, without running either hook, when no window can be opened.
Status Run(const Options& options);

}  // namespace tolvar::window
