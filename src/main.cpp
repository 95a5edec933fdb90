/*
 * Program entry: fills a Modes table with callbacks for debug secrets, model validation and the
 * app, then returns what Run makes of it and the arguments.
 */
#include <string>
#include <vector>

#include "cmd/app/debug_secrets.h"
#include "cmd/app/validation.h"
#include "cmd/entry/main_entry.h"
#include "cmd/gui/gui_app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tolvar::cmd::Modes modes;
  modes.debug_mcp_secrets = [] { tolvar::cmd::debugMCPSecrets(); };
  modes.run_model_validation = [] { tolvar::cmd::runModelValidation(tolvar::cmd::DefaultValidationDeps()); };
  modes.start_app = tolvar::cmd::StartApp;
  return tolvar::cmd::Run(argc > 0 ? argv[0] : "tolvar", args, modes);
}
