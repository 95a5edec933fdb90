/*
 * Passes each log line to the sink that is set, or to standard error when there is none.
 */
#include "platform/desktop/log.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace tolvar::desktop {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}  // namespace

void SetLogSink(LogSink sink) { g_sink.store(sink); }

void WriteLog(std::string_view line, std::source_location where) {
  // Loaded once, so a concurrent SetLogSink(nullptr) cannot make it null between test and call.
  if (LogSink sink = g_sink.load()) {
    sink(line, where);
    return;
  }
  std::string out(line);
  out += '\n';
  (void)!::write(2, out.data(), out.size());
}

}  // namespace tolvar::desktop
