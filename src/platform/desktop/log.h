// Where the platform layer's own few log lines go. The program hands in its
// logger at start; until then, and in tests that hand none, lines go to
// standard error.
//
// Thread safety: SetLogSink and Log may be called from any thread at once.
#pragma once

#include <source_location>
#include <string_view>

#include <fmt/format.h>

namespace tolvar::desktop {

using LogSink = void (*)(std::string_view line, std::source_location where);
// nullptr: standard error again.
void SetLogSink(LogSink sink);
void WriteLog(std::string_view line, std::source_location where);

template <typename... Args>
struct Log {
  Log(fmt::format_string<Args...> f, Args&&... args, std::source_location where = std::source_location::current()) {
    WriteLog(fmt::format(f, std::forward<Args>(args)...), where);
  }
};
template <typename... Args>
Log(fmt::format_string<Args...>, Args&&...) -> Log<Args...>;

}  // namespace tolvar::desktop
