// tolvar-devshell: the real back end and the page, served to a browser on
// 127.0.0.1 for the browser tests. Prints the address (with its per-run
// token) on standard output and runs until stopped or until standard input
// closes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "cmd/gui/gui_app.h"
#include "pkg/logger/logger.h"
#include "pkg/secrets/keyring.h"
#include "platform/desktop/log.h"
#include "server.h"
#include "test_service.h"

int main() {
  using namespace tolvar;
  // Every thread inherits the blocked stop signals; main waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The bridge's lines read as the back end's do.
  desktop::SetLogSink(&logger::Write);
  // Keys saved by a test stay in this process, never in the user's keyring.
  secrets::SetDefaultKeyring(std::make_shared<secrets::MemoryKeyring>());
  auto app = cmd::ComposeGuiApp();
  if (!app) {
    std::fprintf(stderr, "Error: %s\n", app.error().message().c_str());
    return 1;
  }
  static auto* keep = new std::shared_ptr<cmd::GuiApp>(*app);  // calls may outlive main's scope
  cmd::GuiApp& gui = **keep;

  static auto* desk = new desktop::RecordingDesktop();
  static auto* dialogs = new desktop::ScriptedDialogs();
  auto server = devshell::Server::Start(gui.registry, *desk);
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().message().c_str());
    return 1;
  }
  static auto* controls = new devshell::TestService((*server)->events(), *desk, *dialogs);
  controls->BindTo(gui.registry);

  static desktop::Shell shell{&(*server)->events(), dialogs, desk};
  cmd::Startup(gui, shell);

  std::printf("devshell: %s\n", (*server)->URL().c_str());
  std::fflush(stdout);

  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::kill(::getpid(), SIGTERM);  // standard input closed: the test is done
  }).detach();
  int sig = 0;
  sigwait(&stop, &sig);
  cmd::Shutdown(gui);
  std::_Exit(0);
}
