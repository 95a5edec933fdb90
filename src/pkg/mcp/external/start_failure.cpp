/*
 * Turns the error chain of a failed server start into a short reason for people to read, with the
 * last lines of the server's standard error added when there are any. The cases are told apart
 * mainly by texts found in the chain's messages, so a change of wording where those errors are
 * made must be matched here. Such last lines can be read from a file, cleaned and limited in
 * length and number.
 */
#include "pkg/mcp/external/start_failure.h"

#include <deque>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "pkg/mcp/protocol/protocol.h"
#include "platform/unicode/unicode.h"

namespace tolvar::mcp::external {
namespace {

constexpr std::size_t kMaxLineLength = 300;

// Valid UTF-8 of at most kMaxLineLength code points: a server may write any bytes.
std::string Clean(std::string_view line) {
  std::string out;
  std::size_t points = 0;
  for (std::size_t i = 0; i < line.size();) {
    // Tested before decoding, so a line of exactly 300 code points stays unmarked, while one of
    // 301 becomes its first 300 and the dots.
    if (points == kMaxLineLength) {
      out += "...";
      break;
    }
    char32_t cp = 0;
    std::size_t n = unicode::DecodeRune(line, i, &cp);
    unicode::AppendRune(out, cp);
    i += n;
    ++points;
  }
  return out;
}

// Looks at every link from the outermost error down to the root, since the failed step may be
// named by a wrapper. The match is case-sensitive.
bool ChainHas(const Error& err, std::string_view text) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message().find(text) != std::string::npos) return true;
  }
  return false;
}

// The result refers into the chain of err, so it must not be used after err is gone.
const Error& Root(const Error& err) {
  const Error* e = &err;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

// The first match wins, so the order matters. An "initialize" chain with root "EOF" gives "ended
// before it answered initialize"; a deadline in the same chain is caught earlier and gives the
// time limit instead.
std::string Reason(const Error& err, const std::string& command) {
  const std::string& root = Root(err).message();
  if (root.find("executable file not found in $PATH") != std::string::npos) {
    return fmt::format("executable file not found in $PATH: {}", command);
  }
  if (root.find("no such executable file") != std::string::npos) {
    return fmt::format("no such executable file: {}", command);
  }
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(protocol::kDefaultRequestTimeout).count();
  // A deadline passed in neither of these two steps falls through to the tests below.
  if (err.Is(ErrorKind::kDeadlineExceeded)) {
    if (ChainHas(err, "initialize")) return fmt::format("did not answer initialize within {} s", limit);
    if (ChainHas(err, "list tools")) return fmt::format("did not answer the tools list within {} s", limit);
  }
  if (ChainHas(err, "server does not support tools")) return "does not offer any tools";
  if (ChainHas(err, "failed to start process")) return fmt::format("could not be started: {}", root);
  // A server that quits at once may be seen first by the write of the
  // request (EPIPE) rather than by the read of its answer.
  const bool ended = root.find("transport closed") != std::string::npos || root.find("EOF") != std::string::npos ||
                     root.find("Broken pipe") != std::string::npos;
  if (ChainHas(err, "initialize")) {
    if (ended) return "ended before it answered initialize";
    return fmt::format("did not complete initialize: {}", root);
  }
  if (ChainHas(err, "list tools")) return fmt::format("did not list its tools: {}", root);
  // An unrecognised error keeps its outermost message.
  return err.message();
}

}  // namespace

std::string StartFailureReason(const Error& err, const std::string& command,
                               const std::vector<std::string>& stderr_tail) {
  std::string out = Reason(err, command);
  if (!stderr_tail.empty()) {
    out += "\nLast lines of its standard error:";
    for (const auto& line : stderr_tail) out += "\n" + line;
  }
  return out;
}

std::vector<std::string> LastLinesFrom(const std::string& path, std::uintmax_t offset, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in || count == 0) return {};
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uintmax_t>(in.tellg());
  // An offset past the end means the file is now shorter than when the offset was taken, so it is
  // read from the start: 500 in a file of 200 bytes becomes 0. An offset equal to the size yields
  // no lines.
  in.seekg(static_cast<std::streamoff>(offset <= size ? offset : 0));
  std::deque<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines do not use up the count: for count 2, the lines a, b, blank, c give b and c.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    lines.push_back(Clean(line));
    // Dropping the oldest line at once keeps at most count + 1 lines in memory, however long the
    // file is.
    if (lines.size() > count) lines.pop_front();
  }
  return {lines.begin(), lines.end()};
}

}  // namespace tolvar::mcp::external
