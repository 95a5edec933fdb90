/*
 * Carries messages as lines over two file descriptors. Receive takes lines out of buffer_ and
 * calls Fill when none is complete; Fill waits on the input and a wake-up pipe together, so that
 * Close, by writing to the pipe, can end the wait. Start creates that pipe and has to come first:
 * before it Send fails and Receive reports no message. The state flags change under state_mu_,
 * while output has a lock of its own.
 */
#include "pkg/inhouse_mcp/framework/stdio_server_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/utils/sys_error.h"

namespace tolvar::inhouse_mcp::framework {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

StdioServerTransport::StdioServerTransport(int input_fd, int output_fd, std::size_t max_line_length)
    : input_fd_(input_fd), output_fd_(output_fd), max_line_length_(max_line_length) {}

StdioServerTransport::~StdioServerTransport() {
  // Closed here and not in Close, where a Fill still polling could see its descriptor vanish or be
  // reused.
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

Status StdioServerTransport::Start() {
  std::lock_guard lock(state_mu_);
  if (running_ || closed_) return Fail("transport already started");
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to create wake-up pipe"));
  }
  running_ = true;
  return Ok();
}

Status StdioServerTransport::Close() {
  std::lock_guard lock(state_mu_);
  if (closed_) return Ok();
  closed_ = true;
  if (wake_[1] >= 0) {
    // The byte is not read back, so the pipe stays readable and a later poll returns at once too.
    char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }
  ended_cv_.notify_all();
  return Ok();
}

void StdioServerTransport::MarkInputEnded() {
  std::lock_guard lock(state_mu_);
  input_ended_ = true;
  ended_cv_.notify_all();
}

void StdioServerTransport::WaitUntilEnded() {
  std::unique_lock lock(state_mu_);
  ended_cv_.wait(lock, [this] { return closed_ || input_ended_; });
}

bool StdioServerTransport::IsRunning() {
  std::lock_guard lock(state_mu_);
  return running_ && !closed_ && !input_ended_;
}

Result<bool> StdioServerTransport::Fill() {
  {
    std::lock_guard lock(state_mu_);
    if (closed_ || !running_) return false;
  }
  pollfd fds[2] = {{input_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(ErrnoError(errno), "failed to wait for input"));
    }
    break;
  }
  if (fds[1].revents != 0) return false;  // closed meanwhile
  char chunk[kReadChunk];
  for (;;) {
    ssize_t got = ::read(input_fd_, chunk, sizeof chunk);
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    if (got == 0) {
      MarkInputEnded();
      return false;
    }
    if (errno == EINTR) continue;
    // Nothing was read, yet true: Receive finds no new line and comes back to poll.
    if (errno == EAGAIN) return true;
    int err = errno;
    // Marking the end keeps this error from repeating: later calls to Receive hand out what is
    // still buffered, then report the end.
    MarkInputEnded();
    return Fail(Wrap(ErrnoError(err), "failed to read input"));
  }
}

Result<std::optional<std::string>> StdioServerTransport::Receive() {
  bool skipping = false;  // inside a line that is too long to keep
  std::size_t scanned = 0;
  for (;;) {
    std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned = 0;
      if (skipping) {
        return Fail(fmt::format("message longer than {} bytes skipped", max_line_length_));
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      // Still needed: a line whose excess arrives together with its line feed has not met the
      // buffer check below.
      if (line.size() > max_line_length_) {
        return Fail(fmt::format("message longer than {} bytes skipped", max_line_length_));
      }
      return std::optional<std::string>(std::move(line));
    }
    // With 10 bytes searched in vain, the search after the next Fill starts at byte 10.
    scanned = buffer_.size();
    if (buffer_.size() > max_line_length_) {
      // Keep nothing of an overlong line; its end is still looked for.
      skipping = true;
      buffer_.clear();
      scanned = 0;
    }
    if (input_ended_) {
      // A last line without its line feed still counts.
      std::string rest = std::move(buffer_);
      buffer_.clear();
      if (!skipping && !rest.empty() && rest != "\r") return std::optional<std::string>(std::move(rest));
      return std::optional<std::string>();
    }
    auto filled = Fill();
    if (!filled) return Fail(filled.error());
    // False has two causes: after the end of input the loop runs once more to hand out the last
    // line, after Close it stops here.
    if (!*filled && !input_ended_) return std::optional<std::string>();  // closed
  }
}

Status StdioServerTransport::Send(std::string_view message) {
  {
    std::lock_guard lock(state_mu_);
    if (!running_ || closed_) return Fail("transport is closed");
  }
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  // Held for the whole line, since a write may take only part of it and another Send could then
  // land in the middle.
  std::lock_guard lock(write_mu_);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(output_fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(ErrnoError(errno), "failed to write message"));
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

}  // namespace tolvar::inhouse_mcp::framework
