// The program's entry: flags, the version line, the log, then one console
// mode or the window.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tolvar::cmd {

// What the entry hands work to. An absent function does nothing.
struct Modes {
  // Starts the window and runs until it closes; returns the exit status.
  std::function<int()> start_app;
  // The "debug-secrets" console mode.
  std::function<void()> debug_mcp_secrets;
  // The "vm" console mode.
  std::function<void()> run_model_validation;
};

// `args` are the arguments after the program name. The mode is the first
// set flag in a fixed order, or "" for the window. Returns the exit status:
// 2 for a flag the parser refuses, 1 when the log cannot be opened.
int Run(std::string_view program, std::span<const std::string> args, const Modes& modes,
        std::FILE* out = stdout, std::FILE* err = stderr);

// Logging, the start lines, then the mode or the window.
int Main(std::string_view mode, const Modes& modes);

}  // namespace tolvar::cmd
