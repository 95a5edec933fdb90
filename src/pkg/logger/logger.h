// The one process-wide line logger. Until InitializeLogging succeeds it
// writes to standard error.
//
// Thread safety: every function may be called from any thread at once. One
// lock guards the output and is held over each line's write, so lines never
// interleave; a line is stamped, cut and its secrets replaced before the
// lock. The file is rotated under that lock once a line takes it past
// kRotateSize. InitializeLogging is meant for the start, before other
// threads log: lines written meanwhile go to standard error or are lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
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
// The open log is closed first. A running log is shifted the same way,
// without closing, by the line that takes it past kRotateSize.
Status RotateLogIfNeeded(const std::filesystem::path& path);

// How much of a request or response body a line carries, and of any line.
// Every turn logs the body it sends, which holds the whole history and its
// attachments: logged whole, the log would grow with the square of a
// conversation.
inline constexpr std::size_t kMaxBodyBytes = 4096;
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// `text` with its known secrets replaced, cut to `limit` bytes (never inside
// a character or a secret) with a note of how many bytes were left out.
std::string Body(std::string_view text, std::size_t limit = kMaxBodyBytes);

// One call, one line (cut to kMaxLineBytes); safe from any thread.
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
