#include <string>
#include <vector>

#include "cmd/entry/main_entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tolvar::cmd::Modes modes;
  // The window, the secret diagnostics and the model validation are wired in
  // here as they come: modes.start_app, modes.debug_mcp_secrets,
  // modes.run_model_validation.
  return tolvar::cmd::Run(argc > 0 ? argv[0] : "tolvar", args, modes);
}
