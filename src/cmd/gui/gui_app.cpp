/*
 * Composes the back end, connects it to the window and takes it down again. StartApp prepares the
 * environment, builds a GuiApp and passes window::Run the menu, the registry and two hooks that
 * share ownership of it. Startup publishes the shell pointer that the menu items read, and
 * Shutdown stops the tool servers, saves and closes the log.
 */
#include "cmd/gui/gui_app.h"

#include <cstdio>

#include "cmd/app/compose.h"
#include "cmd/gui/maker_links.h"
#include "pkg/logger/logger.h"
#include "pkg/mru/mru.h"
#include "pkg/version/version.h"
#include "platform/process/process.h"

namespace tolvar::cmd {

Result<std::shared_ptr<GuiApp>> ComposeGuiApp() {
  // Before any tool server starts: what a server's tree leaves behind when
  // its supervisor is killed comes to us, not to init, and is ended.
  process::BecomeSubreaper();
  auto composed = NewApp();
  if (!composed) return std::unexpected(composed.error());
  auto app = std::make_shared<GuiApp>();
  app->app = std::move(*composed);
  BindServices(*app->app, app->registry);
  return app;
}

void Startup(GuiApp& app, const desktop::Shell& shell) {
  // Stored before the back end starts, so that whatever runs during startup already finds the
  // window. Only the address is kept; the shell has to outlive its readers.
  app.shell.store(&shell);
  app.app->startup(shell);
}

// The order matters: servers are stopped first, then the processes they left behind are ended,
// which have come to this process through BecomeSubreaper. The MRU flush may still log an error,
// so the log is closed last.
void Shutdown(GuiApp& app) {
  TLOG("[SHUTDOWN] Application shutting down, starting MCP server cleanup...");
  app.app->StopAllMCPServers();
  process::EndOrphans();
  TLOG("[SHUTDOWN] MCP server cleanup completed");
  if (auto st = mru::FlushMRU(); !st) TLOG("Error updating MRU: {}", st.error());
  TLOG("[SHUTDOWN] Exiting shutdown handler");
  logger::CloseLogging();
}

std::vector<window::Menu> CreateAppMenu(std::shared_ptr<GuiApp> app) {
  // The action keeps only the pointer to the URL, so the text must live as long as the menu.
  auto open = [app](const char* url) {
    return [app, url] {
      const desktop::Shell* shell = app->shell.load();
      if (!shell) return;
      if (auto st = shell->desktop->OpenURL(url); !st) TLOG("Failed to open {}: {}", url, st.error());
    };
  };
  // The entry with the empty label has no action, so code that runs items has to check for one
  // first.
  return {window::Menu{"Help",
                       {
                           {"About Tolvar",
                            [app] {
                              if (const desktop::Shell* shell = app->shell.load()) {
                                shell->events->Emit("menu:show-about", nullptr);
                              }
                            }},
                           {"", nullptr},
                           {"Documentation", open(kDocumentationURL)},
                           {"Support", open(kSupportURL)},
                       }}};
}

int StartApp() {
  // Before composing the app, which starts threads of its own.
  window::PrepareEnvironment();
  TLOG("Initializing application components...");
  auto app = ComposeGuiApp();
  if (!app) {
    TLOG("Error creating app: {}", app.error());
    // Repeated on standard error, so that a user at a terminal sees why no window opened.
    std::fprintf(stderr, "Error: %s\n", app.error().message().c_str());
    return 1;
  }
  TLOG("Application components initialized successfully");
  std::shared_ptr<GuiApp> a = *app;
  // Bound calls may still run on their own threads when the window is gone.
  static auto* keep_alive = new std::shared_ptr<GuiApp>(a);
  (void)keep_alive;
  window::Options options;
  options.menu = CreateAppMenu(a);
  options.registry = &a->registry;
  options.on_startup = [a](const desktop::Shell& shell) { Startup(*a, shell); };
  options.on_shutdown = [a] { Shutdown(*a); };
  if (auto st = window::Run(options); !st) {
    TLOG("Error: {}", st.error());
    std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace tolvar::cmd
