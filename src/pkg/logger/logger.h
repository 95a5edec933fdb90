// The one process-wide line logger. Until InitializeLogging succeeds it
// writes to standard error.
#pragma once

#include <source_location>
#include <string_view>

#include <fmt/format.h>

#include "pkg/utils/error.h"

namespace tolvar::logger {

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
