// The one process-wide line logger. Until InitializeLogging succeeds it
// writes to standard error.
//
// Thread safety: every function may be called from any thread at once. One
// lock guards the output and is held over each line's write, so lines never
// interleave; a line is stamped and its secrets replaced before the lock.
// InitializeLogging and rotation are meant for the start, before other
// threads log: lines written meanwhile go to standard error or are lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string_view>

#include <fmt/format.h>

#include "pkg/utils/error.h"

namespace tolvar::logger {

// Opens the log file at `path`, the configuration's answer for
// logs/application.log in the data folder (rotated first when it has reached
// kRotateSize), and makes it the only output, with the source position on
// every line after the first. On failure the logger keeps writing to
// standard error.
Status InitializeLogging(const Result<std::filesystem::path>& path);
// Closes the open log file, if any; later lines are lost without error.
void CloseLogging();

inline constexpr std::uintmax_t kRotateSize = 10 * 1024 * 1024;
// Shifts path.2 -> .3, .1 -> .2 and path -> .1 (dropping the old .3) once the
// file has reached kRotateSize; a smaller or missing file is left alone.
Status RotateLogIfNeeded(const std::filesystem::path& path);

// One call, one line; safe from any thread.
void Write(std::string_view message, std::source_location where = std::source_location::current());

template <typename... Args>
struct Printf {
  Printf(fmt::format_string<Args...> f, Args&&... args,
         std::source_location where = std::source_location::current()) {
    Write(fmt::format(f, std::forward<Args>(args)...), where);
  }
};
template <typename... Args>
Printf(fmt::format_string<Args...>, Args&&...) -> Printf<Args...>;

}  // namespace tolvar::logger

// TLOG("NewApp: failed to create projects service: {}", err);
#define TLOG(...) ::tolvar::logger::Printf(__VA_ARGS__)
