// tolvar-bound-methods: composes the back end over a throw-away folder and an
// in-memory keyring and writes every bound method's full name as a JSON list
// (to the file named by the one argument, else to standard output).
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "cmd/app/compose.h"
#include "pkg/config/config_provider.h"
#include "pkg/config/production_config.h"
#include "pkg/secrets/keyring.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/json.h"
#include "pkg/utils/ksuid.h"

int main(int argc, char** argv) {
  using namespace tolvar;
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path() / ("tolvar-bound-methods-" + NewKsuid());
  config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(base.string(), config::FolderCandidates{}));
  secrets::SetDefaultKeyring(std::make_shared<secrets::MemoryKeyring>());

  int rc = 0;
  {
    auto app = cmd::NewApp();
    if (!app) {
      std::fprintf(stderr, "Error: %s\n", app.error().message().c_str());
      rc = 1;
    } else {
      bridge::Registry registry;
      cmd::BindServices(**app, registry);
      std::string text = DumpJson(Json(registry.Names()), 2) + "\n";
      if (argc > 1) {
        if (auto st = WriteFileAtomic(argv[1], text); !st) {
          std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
          rc = 1;
        }
      } else {
        std::fputs(text.c_str(), stdout);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  std::fflush(nullptr);
  std::_Exit(rc);  // the composed objects live until the process ends
}
