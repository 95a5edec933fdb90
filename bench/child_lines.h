// Lines from a reference process the benchmarks talk to (numpy, the MCP SDK
// client): one request line in, one answer line out.
#pragma once

#include <optional>
#include <string>

#include "platform/process/process.h"
#include "pkg/utils/context.h"

namespace tolvar::bench {

// The child's next line, from what `buf` holds and then its output, with
// what came after it kept in `buf`; nullopt when the output ends first.
inline std::optional<std::string> NextLine(process::Process& proc, std::string& buf) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    char chunk[65536];
    auto n = proc.ReadStdout(Context::Background(), chunk);
    if (!n || *n == 0) return std::nullopt;
    buf.append(chunk, *n);
  }
}

}  // namespace tolvar::bench
