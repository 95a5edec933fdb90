#include "pkg/mcp/transport/stdio_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "pkg/logger/logger.h"

namespace tolvar::mcp::transport {
namespace {

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written is given up quietly
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Splits a stream into lines in a buffer that grows up to `max_line` + 1
// bytes and never beyond. `on_line` returns false to stop.
template <typename ReadFn, typename LineFn>
Status ScanLines(std::size_t max_line, std::size_t initial, ReadFn&& read, LineFn&& on_line) {
  const std::size_t limit = max_line + 1;
  std::vector<char> buf(std::min(initial, limit));
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t scanned = 0;
  while (true) {
    const char* base = buf.data();
    const void* nl = std::memchr(base + scanned, '\n', end - scanned);
    if (nl != nullptr) {
      std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      if (!on_line(DropCR(std::string_view(base + start, pos - start)))) return Ok();
      start = scanned = pos + 1;
      continue;
    }
    scanned = end;
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      scanned -= start;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= limit) return Fail(fmt::format("line longer than {} bytes", max_line));
      buf.resize(std::min(buf.size() * 2, limit));
    }
    auto n = read(std::span<char>(buf.data() + end, buf.size() - end));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (end > start) on_line(DropCR(std::string_view(buf.data() + start, end - start)));
      return Ok();
    }
    end += *n;
  }
}

}  // namespace

Result<std::unique_ptr<StdioTransport>> NewStdioTransport(std::string command, std::vector<std::string> args,
                                                          std::vector<std::string> env, std::string server_name,
                                                          std::string log_file_path) {
  auto pipes = process::Pipes::Create();
  if (!pipes) return Fail(pipes.error());
  std::unique_ptr<StdioTransport> t(new StdioTransport());
  t->options_ = process::Options{.program = std::move(command), .args = std::move(args), .env = std::move(env)};
  t->pipes_ = std::move(*pipes);
  t->server_name_ = std::move(server_name);
  t->log_file_path_ = std::move(log_file_path);
  std::tie(t->write_ctx_, t->cancel_write_) = WithCancel(Context::Background());
  std::tie(t->read_ctx_, t->cancel_read_) = WithCancel(Context::Background());
  std::tie(t->stderr_ctx_, t->cancel_stderr_) = WithCancel(Context::Background());
  return t;
}

StdioTransport::~StdioTransport() { (void)Close(); }

Status StdioTransport::Start() {
  std::lock_guard lock(write_mu_);
  if (closed_) return Fail("transport is closed");
  if (process_ || !pipes_) return Fail("transport already started");
  auto p = process::Process::Spawn(options_, std::move(*pipes_));
  pipes_.reset();
  if (!p) return Fail(Wrap(p.error(), "failed to start process"));
  process_ = std::move(*p);
  running_ = true;
  stderr_copier_ = std::jthread([this] { CopyStderr(); });
  reader_ = std::jthread([this] { ReadLoop(); });
  TLOG("Started MCP server process: {}", process_->path());
  return Ok();
}

Status StdioTransport::Send(std::string_view message) {
  std::lock_guard lock(write_mu_);
  if (closed_) return Fail("transport is closed");
  if (!process_) return Fail("failed to write to stdin: transport not started");
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  if (auto s = process_->Write(write_ctx_, line); !s) return Fail(Wrap(s.error(), "failed to write to stdin"));
  return Ok();
}

Result<std::optional<std::string>> StdioTransport::Receive() {
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, [&] { return stopped_ || !messages_.empty() || !errors_.empty(); });
  if (queues_closed_) return std::optional<std::string>{};
  if (stopped_) return Fail("transport closed");
  if (!errors_.empty()) {
    Error e = std::move(errors_.front());
    errors_.pop_front();
    queue_cv_.notify_all();
    return Fail(std::move(e));
  }
  std::string m = std::move(messages_.front());
  messages_.pop_front();
  queue_cv_.notify_all();
  return std::optional<std::string>(std::move(m));
}

bool StdioTransport::IsRunning() { return running_; }

bool StdioTransport::Deliver(std::string line) {
  if (closed_) return false;
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, [&] { return stopped_ || messages_.size() < kQueueCapacity; });
  if (stopped_) return false;
  messages_.push_back(std::move(line));
  queue_cv_.notify_all();
  return true;
}

void StdioTransport::PushError(Error err) {
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, [&] { return stopped_ || errors_.size() < kQueueCapacity; });
  if (stopped_) return;
  errors_.push_back(std::move(err));
  queue_cv_.notify_all();
}

void StdioTransport::ReadLoop() {
  auto read = [this](std::span<char> into) { return process_->ReadStdout(read_ctx_, into); };
  // The buffer is made once at its full size and reused for every line.
  Status s = ScanLines(kMaxLineLength, kMaxLineLength + 1, read,
                       [this](std::string_view line) { return Deliver(std::string(line)); });
  if (!s) {
    const std::string text = s.error().message();
    if (!closed_ && text.find("file already closed") == std::string::npos) {
      TLOG("readLoop scanner error for {}: {}", server_name_, s.error());
    }
    if (!closed_) PushError(Wrap(s.error(), "error reading from stdout"));
  }
  TLOG("[SHUTDOWN] readLoop exiting for {}", server_name_);
}

void StdioTransport::CopyStderr() {
  auto read = [this](std::span<char> into) { return process_->ReadStderr(stderr_ctx_, into); };
  int fd = -1;
  if (!log_file_path_.empty()) {
    fd = ::open(log_file_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      TLOG("Error opening log file {}: {}, falling back to console logging", log_file_path_,
           std::generic_category().message(errno));
    } else {
      struct stat st{};
      if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kMaxLogFileSize) {
        ::close(fd);
        fd = ::open(log_file_path_.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
          TLOG("Error truncating log file {}: {}, falling back to console logging", log_file_path_,
               std::generic_category().message(errno));
        } else {
          WriteAll(fd, fmt::format("{} [SYSTEM] Log file truncated as it exceeded 2MB\n", LocalStamp()));
        }
      }
    }
  }
  Status s = ScanLines(kMaxStderrLineLength, 4096, read, [&](std::string_view line) {
    if (fd >= 0) {
      std::string out(line);
      out.push_back('\n');
      WriteAll(fd, out);
    } else {
      TLOG("MCP server [{}] stderr: {}", server_name_, line);
    }
    return true;
  });
  if (!s && !s.error().Is(ErrorKind::kCancelled)) {
    if (fd >= 0) {
      WriteAll(fd, fmt::format("{} [ERROR] Error reading stderr: {}\n", LocalStamp(), s.error()));
    } else {
      TLOG("Error reading stderr: {}", s.error());
    }
    // The rest is read and dropped so the child never blocks on a full pipe.
    char sink[4096];
    while (true) {
      auto n = read(sink);
      if (!n || *n == 0) break;
    }
  }
  if (fd >= 0) ::close(fd);
  std::lock_guard lock(stderr_done_mu_);
  stderr_done_ = true;
  stderr_done_cv_.notify_all();
}

Status StdioTransport::Close() {
  TLOG("[SHUTDOWN] StdioTransport.Close called for {}", server_name_);
  // A Send stuck on a full input pipe holds the write lock; wake it first.
  if (cancel_write_) cancel_write_();
  std::lock_guard lock(write_mu_);
  if (closed_.exchange(true)) return Ok();
  {
    std::lock_guard q(queue_mu_);
    stopped_ = true;
  }
  queue_cv_.notify_all();
  if (process_) {
    process_->CloseStdin();
    if (auto st = process_->WaitFor(exit_grace_)) {
      if (!st->Success()) TLOG("[SHUTDOWN] Process exited with error for {}: {}", server_name_, st->ToString());
    } else {
      TLOG("[SHUTDOWN] Process didn't exit in time, killing it: {}", server_name_);
      if (auto k = process_->Kill(); !k) TLOG("[SHUTDOWN] Error killing process {}: {}", server_name_, k.error());
      (void)process_->Wait(Context::Background());
    }
    // Whatever the server started in its group goes with it, so nothing
    // keeps its output pipes open.
    (void)process_->Kill();
    running_ = false;
    if (cancel_read_) cancel_read_();
    {
      // Standard error that was written before the end still reaches the log.
      std::unique_lock d(stderr_done_mu_);
      stderr_done_cv_.wait_for(d, std::chrono::seconds(1), [&] { return stderr_done_; });
    }
    if (cancel_stderr_) cancel_stderr_();
    if (reader_.joinable()) reader_.join();
    if (stderr_copier_.joinable()) stderr_copier_.join();
  } else {
    TLOG("[SHUTDOWN] Process exited with error for {}: exec: not started", server_name_);
  }
  {
    std::lock_guard q(queue_mu_);
    queues_closed_ = true;
  }
  queue_cv_.notify_all();
  TLOG("[SHUTDOWN] Transport closed successfully for MCP server: {}", server_name_);
  return Ok();
}

}  // namespace tolvar::mcp::transport
