/*
 * Turns the command line into the usage text, the version line, one console mode or the window.
 * Run settles help, refused flags and the version before it calls Main, so these paths never open
 * the log. Main opens the log first, then calls the function in Modes that belongs to the chosen
 * mode, or start_app when the mode is empty.
 */
#include "cmd/entry/main_entry.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "pkg/config/config_provider.h"
#include "pkg/logger/logger.h"
#include "pkg/version/version.h"
#include "platform/desktop/log.h"
#include "platform/flags/flags.h"

namespace tolvar::cmd {
namespace {

// The modes in the order in which they win over each other.
constexpr std::array<std::pair<const char*, const char*>, 10> kModeFlags{{
    {"c", "Run claude terminal mode test"},
    {"m", "Run MCP terminal mode test"},
    {"mc", "Run MCP adapter test"},
    {"la", "List all available agents"},
    {"ra", "Run the image prompt enhancer agent"},
    {"le", "List all agent executions"},
    {"pc", "Show context for a specified project"},
    {"ctx", "Run context package test"},
    {"debug-secrets", "Debug MCP server secrets"},
    {"vm", "Validate all available AI models"},
}};

// An absent function is skipped without a message, and Main returns 0 after any console mode.
void runTerminalMode(std::string_view mode, const Modes& modes) {
  if (mode == "debug-secrets") {
    if (modes.debug_mcp_secrets) modes.debug_mcp_secrets();
  } else if (mode == "vm") {
    if (modes.run_model_validation) modes.run_model_validation();
  }
  // The other modes do nothing.
}

}  // namespace

int Run(std::string_view program, std::span<const std::string> args, const Modes& modes,
        std::FILE* out, std::FILE* err) {
  flags::FlagSet set{std::string(program)};
  // Bool hands out a reference to the value inside the set. Parse fills it in later, so it is read
  // only after parsing and the set must outlive it.
  const bool& show_version = set.Bool("v", false, "Show version information");
  // Entry i belongs to kModeFlags[i]; the loop after parsing relies on the matching index.
  std::array<const bool*, kModeFlags.size()> chosen{};
  for (size_t i = 0; i < kModeFlags.size(); ++i) {
    chosen[i] = &set.Bool(kModeFlags[i].first, false, kModeFlags[i].second);
  }
  auto parsed = set.Parse(args);
  // Help goes to the error stream like a refused flag, but counts as success.
  if (parsed.status == flags::ParseStatus::kHelp) {
    fmt::print(err, "{}", set.Usage());
    return 0;
  }
  if (parsed.status == flags::ParseStatus::kError) {
    fmt::print(err, "{}\n{}", parsed.error, set.Usage());
    return 2;
  }
  if (show_version) {
    fmt::print(out, "{}\n", version::GetFullVersion());
    std::fflush(out);
    return 0;
  }
  std::string mode;
  // Table order decides, not the order on the command line: "-vm -c" gives "c", because c stands
  // first in the table and vm last.
  for (size_t i = 0; i < kModeFlags.size(); ++i) {
    if (*chosen[i]) {
      mode = kModeFlags[i].first;
      break;
    }
  }
  return Main(mode, modes);
}

int Main(std::string_view mode, const Modes& modes) {
  if (auto st = logger::InitializeLogging(config::GetApplicationLogFilePath()); !st) {
    // Still on standard error, with the plain date-and-time prefix.
    TLOG("Failed to initialize logging: {}", st.error());
    return 1;
  }
  // The window and the bridge log through the program's logger too.
  desktop::SetLogSink(&logger::Write);
  TLOG("=== Tolvar Application Starting ===");
  TLOG("Build type: development={}", version::IsDevelopmentBuild());
  if (!mode.empty()) {
    TLOG("Running in terminal mode: {}", mode);
    runTerminalMode(mode, modes);
    return 0;
  }
  TLOG("Starting GUI application");
  // The window takes over here; until it exists there is nothing to run.
  return modes.start_app ? modes.start_app() : 0;
}

}  // namespace tolvar::cmd
