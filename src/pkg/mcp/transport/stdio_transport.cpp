/*
 * Runs an MCP server as a child process and exchanges one message per line over its standard input
 * and output. Send writes under write_mu_, while a reader thread splits the output into lines and
 * puts them in bounded queues that Receive empties. A second thread copies standard error, with
 * secrets masked, to a log file or the application log, and a third waits for the process to exit
 * and records why. Start works once. Close is final: it lets go of everything that waits, ends the
 * process and joins the three threads, so it must not be called from one of them.
 */
#include "pkg/mcp/transport/stdio_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "pkg/logger/logger.h"
#include "pkg/utils/redact.h"
#include "pkg/utils/sys_error.h"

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

// Goes on after a short write: if 4 of 10 bytes are taken, the other 6 are written next. A call
// interrupted by a signal is repeated.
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

// Bytes kept of the end of an overlong line, and of its beginning unless the caller asks for
// another size.
constexpr std::size_t kKeptEnds = 4096;

// Splits a stream into lines in a buffer that grows up to `max_line` + 1
// bytes and never beyond. `on_line` returns false to stop. A longer line is
// a failure, unless `on_long` is given: then the line is read on to its line
// feed without being kept, `on_long` gets its first and last bytes and its
// size (and returns false to stop), and the lines after it are read as usual.
template <typename ReadFn, typename LineFn, typename LongFn>
Status ScanLines(std::size_t max_line, std::size_t initial, ReadFn&& read, LineFn&& on_line, LongFn* on_long,
                 std::size_t head_size = kKeptEnds) {
  // One byte more than the longest line, for its line feed: with a max_line of 10, ten bytes and
  // the line feed just fit in 11.
  const std::size_t limit = max_line + 1;
  std::vector<char> buf(std::min(initial, limit));
  std::size_t start = 0;
  std::size_t end = 0;
  // Bytes before this index are known to hold no line feed, so a line that arrives in many pieces
  // is not searched again from its start.
  std::size_t scanned = 0;
  while (true) {
    const char* base = buf.data();
    const void* nl = std::memchr(base + scanned, '\n', end - scanned);
    if (nl != nullptr) {
      std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      // The view points into the buffer and is good only during the call; a callback that keeps
      // the line must copy it.
      if (!on_line(DropCR(std::string_view(base + start, pos - start)))) return Ok();
      start = scanned = pos + 1;
      continue;
    }
    scanned = end;
    // Moves the unfinished line to the front to make room. With "ab\ncd" in the buffer, start is 3
    // and end is 5; afterwards "cd" lies at 0 and end is 2.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      scanned -= start;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() < limit) {
        buf.resize(std::min(buf.size() * 2, limit));
      } else if (on_long == nullptr) {
        return Fail(fmt::format("line longer than {} bytes", max_line));
      } else {
        // Copied now, because the buffer is reused below to read the rest of the line.
        std::string head(buf.data(), std::min(head_size, end));
        std::string tail;
        // Keeps the last 4096 bytes seen over any number of pieces: 4000 kept and 200 new make
        // 4200, so the oldest 104 are erased.
        auto keep_tail = [&tail](const char* p, std::size_t n) {
          if (n >= kKeptEnds) {
            tail.assign(p + n - kKeptEnds, kKeptEnds);
          } else {
            tail.append(p, n);
            if (tail.size() > kKeptEnds) tail.erase(0, tail.size() - kKeptEnds);
          }
        };
        keep_tail(buf.data(), end);
        std::size_t total = end;
        bool at_end = false;
        end = scanned = 0;
        while (true) {
          auto n = read(std::span<char>(buf.data(), buf.size()));
          if (!n) return Fail(n.error());
          if (*n == 0) {
            at_end = true;
            break;
          }
          const char* p = buf.data();
          const void* lf = std::memchr(p, '\n', *n);
          if (lf == nullptr) {
            keep_tail(p, *n);
            total += *n;
            continue;
          }
          std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
          keep_tail(p, pos);
          total += pos;
          // What follows the line feed belongs to the next lines. If 100 bytes were read and the
          // line feed is at 30, the last 69 move to the front and the outer loop searches them
          // from 0.
          std::memmove(buf.data(), p + pos + 1, *n - pos - 1);
          end = *n - pos - 1;
          break;
        }
        // Only the kept tail loses the carriage return; `total` still counts it.
        if (!tail.empty() && tail.back() == '\r') tail.pop_back();
        if (!(*on_long)(std::string_view(head), std::string_view(tail), total)) return Ok();
        if (at_end) return Ok();
        continue;
      }
    }
    // There is room here, since a full buffer was grown or emptied above. That matters because a
    // read into no space would return 0, which stands for the end of the stream.
    auto n = read(std::span<char>(buf.data() + end, buf.size() - end));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      // A last line without a line feed still counts. After a read error, by contrast, the
      // unfinished line is dropped.
      if (end > start) on_line(DropCR(std::string_view(buf.data() + start, end - start)));
      return Ok();
    }
    end += *n;
  }
}


void SkipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// A string without escapes or an integer, starting at `i`.
std::optional<Json> ReadSimpleValue(std::string_view s, std::size_t& i) {
  if (i < s.size() && s[i] == '"') {
    // Stops at the first quote or backslash; a backslash means an escape, and such a string is
    // refused rather than decoded.
    std::size_t close = s.find_first_of("\"\\", i + 1);
    if (close == std::string_view::npos || s[close] != '"') return std::nullopt;
    Json v = std::string(s.substr(i + 1, close - i - 1));
    i = close + 1;
    return v;
  }
  std::size_t b = i;
  if (i < s.size() && s[i] == '-') ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // At most 18 characters with the sign, so std::stoll cannot overflow. No digits at all, or a
  // lone minus, is no value.
  if (i == b || (i == b + 1 && s[b] == '-') || i - b > 18) return std::nullopt;
  if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return std::nullopt;
  return Json(std::stoll(std::string(s.substr(b, i - b))));
}

}  // namespace

// Finds the id of a message from its two ends, since the middle was not kept; null when neither
// end shows it. The front is walked member by member up to the first value that is not simple,
// such as an object; the back is read in reverse from the closing brace. Both touch members of the
// outermost object only, so an id inside the result is not taken for the message's own.
Json FindAnswerID(std::string_view head, std::string_view tail) {
  // Leading members of plain values: {"jsonrpc":"2.0","id":7,"result":...
  std::size_t i = 0;
  SkipSpace(head, i);
  if (i < head.size() && head[i] == '{') {
    ++i;
    while (true) {
      SkipSpace(head, i);
      auto key = ReadSimpleValue(head, i);
      if (!key || !key->is_string()) break;
      SkipSpace(head, i);
      if (i >= head.size() || head[i] != ':') break;
      ++i;
      SkipSpace(head, i);
      auto value = ReadSimpleValue(head, i);
      if (!value) break;
      if (key->get<std::string>() == "id") return *value;
      SkipSpace(head, i);
      if (i >= head.size() || head[i] != ',') break;
      ++i;
    }
  }
  // A last member: ...,"jsonrpc":"2.0","id":7}
  std::size_t j = tail.size();
  auto back_space = [&] {
    while (j > 0 && (tail[j - 1] == ' ' || tail[j - 1] == '\t' || tail[j - 1] == '\r' || tail[j - 1] == '\n')) --j;
  };
  back_space();
  if (j == 0 || tail[j - 1] != '}') return nullptr;
  --j;
  back_space();
  std::size_t value_end = j;
  std::size_t value_begin;
  if (j > 0 && tail[j - 1] == '"') {
    // j - 1 is the closing quote, so the search for the opening one starts before it. Meeting a
    // backslash first means an escape and gives up; the last test catches a tail with no room for
    // two quotes.
    std::size_t open = tail.find_last_of("\"\\", j >= 2 ? j - 2 : 0);
    if (open == std::string_view::npos || tail[open] != '"' || open + 1 > j - 1) return nullptr;
    value_begin = open;
  } else {
    value_begin = j;
    while (value_begin > 0 && ((tail[value_begin - 1] >= '0' && tail[value_begin - 1] <= '9') || tail[value_begin - 1] == '-')) {
      --value_begin;
    }
    // A nested id ends up here: in ..."result":{"id":7}} the last brace is preceded by another
    // brace, not by a value.
    if (value_begin == j) return nullptr;
  }
  j = value_begin;
  back_space();
  // This also refuses fractions: for 7.5 the walk back stops after the point, where a colon is
  // expected.
  if (j == 0 || tail[j - 1] != ':') return nullptr;
  --j;
  back_space();
  constexpr std::string_view kKey = "\"id\"";
  if (j < kKey.size() || tail.substr(j - kKey.size(), kKey.size()) != kKey) return nullptr;
  j -= kKey.size();
  back_space();
  // The key must begin a member, so a longer key that merely ends in an escaped quote and id does
  // not match.
  if (j == 0 || (tail[j - 1] != ',' && tail[j - 1] != '{')) return nullptr;
  std::size_t k = value_begin;
  auto value = ReadSimpleValue(tail.substr(0, value_end), k);
  if (!value || k != value_end) return nullptr;
  return *value;
}

Result<std::unique_ptr<StdioTransport>> NewStdioTransport(std::string command, std::vector<std::string> args,
                                                          std::vector<std::string> env, std::string server_name,
                                                          std::string log_file_path) {
  auto pipes = process::Pipes::Create();
  if (!pipes) return Fail(pipes.error());
  std::unique_ptr<StdioTransport> t(new StdioTransport());
  t->options_ = process::Options{
      .program = std::move(command), .args = std::move(args), .env = std::move(env), .supervised = true};
  t->pipes_ = std::move(*pipes);
  t->server_name_ = std::move(server_name);
  t->log_file_path_ = std::move(log_file_path);
  // Each direction has its own cancel, because Close ends writing first, reading the output later
  // and standard error last.
  std::tie(t->write_ctx_, t->cancel_write_) = WithCancel(Context::Background());
  std::tie(t->read_ctx_, t->cancel_read_) = WithCancel(Context::Background());
  std::tie(t->stderr_ctx_, t->cancel_stderr_) = WithCancel(Context::Background());
  return t;
}

StdioTransport::~StdioTransport() { (void)Close(); }

// Call it before Start: CopyStderr builds its redactor from this list once, on its own thread and
// without a lock. Values shorter than 6 bytes are left out.
void StdioTransport::SetSecretValues(std::vector<std::string> values) {
  std::erase_if(values, [](const std::string& v) { return v.size() < 6; });
  // Longer first, so a secret that contains another is replaced whole.
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& v : values) AddKnownSecret(v);
  secret_values_ = std::move(values);
}

// Holding write_mu_ throughout means that Close sees either no process or one with all three
// threads started. The pipes are used up even when the spawn fails, so a second Start is refused
// in that case too.
Status StdioTransport::Start() {
  std::lock_guard lock(write_mu_);
  if (closed_) return Fail("transport is closed");
  if (process_ || !pipes_) return Fail("transport already started");
  auto p = process::Process::Spawn(options_, std::move(*pipes_));
  pipes_.reset();
  if (!p) return Fail(Wrap(p.error(), "failed to start process"));
  // Set before the threads start, as they use process_ without checking it.
  process_ = std::move(*p);
  running_ = true;
  stderr_copier_ = std::jthread([this] { CopyStderr(); });
  reader_ = std::jthread([this] { ReadLoop(); });
  exit_watcher_ = std::jthread([this] { WatchExit(); });
  TLOG("Started MCP server process: {}", process_->path());
  return Ok();
}

// The message and its line feed go out in one write under the lock, so lines from several threads
// do not mix. The message must not contain a line feed, which would end it early.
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
  queue_cv_.wait(lock, [&] { return stopped_ || output_ended_ || !messages_.empty() || !errors_.empty(); });
  // Once closed, or once the output has ended and everything read before
  // has been taken, the stream has ended: the caller stops asking.
  if (stopped_ || queues_closed_) return std::optional<std::string>{};
  // Errors have a queue of their own and go first, so one may overtake messages that were read
  // before it.
  if (!errors_.empty()) {
    Error e = std::move(errors_.front());
    errors_.pop_front();
    // Room in a queue may be what Deliver or PushError waits for, on this same condition variable.
    queue_cv_.notify_all();
    return Fail(std::move(e));
  }
  if (messages_.empty()) return std::optional<std::string>{};
  std::string m = std::move(messages_.front());
  messages_.pop_front();
  queue_cv_.notify_all();
  return std::optional<std::string>(std::move(m));
}

bool StdioTransport::IsRunning() { return running_; }

namespace {
// Used both ways: how long the output may outlast the exit, and how long the reader waits for the
// exit once the output has ended.
constexpr std::chrono::seconds kEndAfterExit{1};
std::string EndedReason(const process::ExitStatus& st) { return "server process exited: " + st.ToString(); }
}  // namespace

// The recorded exit is looked at first, so a server that ended by itself keeps its reason even
// after Close. The wait of 0 ms catches an exit that WatchExit has not recorded yet.
PeerState StdioTransport::State() {
  if (!process_) return {};
  {
    std::lock_guard lock(exit_mu_);
    if (ended_) return {PeerState::Kind::kEnded, *ended_};
  }
  if (closed_) return {PeerState::Kind::kEnded, "the connection to the server is closed"};
  if (auto st = process_->WaitFor(std::chrono::milliseconds(0))) return {PeerState::Kind::kEnded, EndedReason(*st)};
  if (process_->Stopped()) return {PeerState::Kind::kStopped, "server process is stopped"};
  return {};
}

void StdioTransport::WatchExit() {
  auto st = process_->Wait(Context::Background());
  if (!st) return;
  {
    std::lock_guard lock(exit_mu_);
    // Close sets closed_ under this same lock, so an exit that Close brings about is not recorded
    // as the server's own.
    if (closed_) return;
    ended_ = EndedReason(*st);
  }
  exit_cv_.notify_all();
  TLOG("MCP server {} {}", server_name_, EndedReason(*st));
  // Its output ends once all it left behind is gone too; should something
  // we cannot end still hold the pipe, the output is ended here.
  std::unique_lock lock(queue_mu_);
  if (queue_cv_.wait_for(lock, kEndAfterExit, [&] { return stopped_ || output_ended_; })) return;
  lock.unlock();
  // Set before the cancel, so ReadLoop already sees it when its read fails and takes the failure
  // for the end of the output.
  forced_end_ = true;
  if (cancel_read_) cancel_read_();
}

bool StdioTransport::Deliver(std::string line) {
  if (closed_) return false;
  std::unique_lock lock(queue_mu_);
  // A full queue blocks the reader, which then leaves the output in the pipe until Receive takes
  // something; memory stays bounded and no message is dropped. Close ends the wait through
  // stopped_.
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
  auto on_long = [this](std::string_view head, std::string_view tail, std::size_t size) {
    Json id = FindAnswerID(head, tail);
    TLOG("Discarded a message of {} bytes from {} (limit {} bytes)", size, server_name_, kMaxLineLength);
    if (closed_) return false;
    // The payload carries the id, so the receiver can fail that one request; it is null when the
    // id was not found.
    PushError(Error(fmt::format("message of {} bytes from the server exceeds the limit of {} bytes", size,
                                kMaxLineLength))
                  .WithPayload(LostLine{std::move(id)}));
    return true;
  };
  // The buffer grows with the longest line seen and is reused for every line.
  Status s = ScanLines(kMaxLineLength, 64 * 1024, read,
                       [this](std::string_view line) { return Deliver(std::string(line)); }, &on_long);
  if (!s && forced_end_ && !closed_) {
    TLOG("Output of {} ended with its process", server_name_);
    s = Ok();
  }
  if (s && !closed_) {
    // The end carries the reason: the process's exit comes a moment after
    // its output ends.
    std::unique_lock lock(exit_mu_);
    exit_cv_.wait_for(lock, kEndAfterExit, [&] { return ended_.has_value() || closed_; });
  }
  if (!s) {
    const std::string text = s.error().message();
    if (!closed_ && text.find("file already closed") == std::string::npos) {
      TLOG("readLoop scanner error for {}: {}", server_name_, s.error());
    }
    if (!closed_) PushError(Wrap(s.error(), "error reading from stdout"));
  }
  {
    std::lock_guard lock(queue_mu_);
    // Set last, after any error is queued and the wait for the exit reason is over, so a caller
    // that gets the end from Receive has had the error and can ask State why.
    output_ended_ = true;
  }
  queue_cv_.notify_all();
  TLOG("[SHUTDOWN] readLoop exiting for {}", server_name_);
}

void StdioTransport::CopyStderr() {
  auto read = [this](std::span<char> into) { return process_->ReadStderr(stderr_ctx_, into); };
  int fd = -1;
  std::uintmax_t written = 0;  // bytes in the current file
  auto open_log = [&](int flags) {
    // The log may hold what the server prints of its environment: owner only.
    fd = ::open(log_file_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    struct stat own{};
    // The mode given to open applies only to a new file, so an existing log is narrowed here.
    // Anything but a regular file keeps its mode.
    if (fd >= 0 && ::fstat(fd, &own) == 0 && S_ISREG(own.st_mode)) {
      ::fchmod(fd, 0600);
      written = static_cast<std::uintmax_t>(own.st_size);
    }
  };
  if (!log_file_path_.empty()) {
    open_log(O_APPEND);
    if (fd < 0) {
      TLOG("Error opening log file {}: {}, falling back to console logging", log_file_path_,
           ErrnoWords(errno));
    } else if (written > kMaxLogFileSize) {
      ::close(fd);
      open_log(O_TRUNC);
      if (fd < 0) {
        TLOG("Error truncating log file {}: {}, falling back to console logging", log_file_path_,
             ErrnoWords(errno));
      } else {
        WriteAll(fd, fmt::format("{} [SYSTEM] Log file truncated as it exceeded 2MB\n", LocalStamp()));
      }
    }
  }
  // A server that writes without end keeps its log within bounds while it
  // runs: the full file becomes the one older copy, and the application log
  // takes no more than the same amount from it.
  std::uintmax_t to_app_log = 0;
  // Once set, emit discards its text, but reading goes on so that the server does not block on a
  // full pipe.
  bool dropping = false;
  auto rotate = [&] {
    ::close(fd);
    fd = -1;
    std::error_code ec;
    // Replaces an older copy. If the rename fails, the open below empties the file in place, so
    // its size stays bounded either way.
    std::filesystem::rename(log_file_path_, log_file_path_ + ".1", ec);
    open_log(O_TRUNC);
    if (fd < 0) {
      TLOG("Error rotating log file {}: {}", log_file_path_, ErrnoWords(errno));
      dropping = true;
      return;
    }
    WriteAll(fd, fmt::format("{} [SYSTEM] Log file rotated at {} bytes; the older part is in {}.1\n", LocalStamp(),
                             kMaxRunningLogSize, std::filesystem::path(log_file_path_).filename().string()));
  };
  // Secrets are found across line breaks too: what may begin one waits for
  // the next line.
  StreamRedactor redactor(secret_values_);
  std::string app_line;  // without a log file the application log takes whole lines
  auto emit = [&](std::string out) {
    if (out.empty() || dropping) return;
    if (fd >= 0) {
      // Checked before writing, so the file turns over between two pieces and no piece is split
      // across files.
      if (written + out.size() > kMaxRunningLogSize) rotate();
      if (fd < 0) return;
      WriteAll(fd, out);
      written += out.size();
      return;
    }
    // The redactor may hand out parts of lines, so they are joined here: "ab" and then "c\nd" log
    // "abc" and keep "d".
    app_line += out;
    for (std::size_t nl = app_line.find('\n'); nl != std::string::npos; nl = app_line.find('\n')) {
      std::string line = app_line.substr(0, nl);
      app_line.erase(0, nl + 1);
      to_app_log += line.size() + 1;
      if (to_app_log > kMaxRunningLogSize) {
        TLOG("MCP server [{}] stderr: more than {} bytes, the rest is dropped", server_name_, kMaxRunningLogSize);
        dropping = true;
        return;
      }
      TLOG("MCP server [{}] stderr: {}", server_name_, line);
    }
  };
  auto on_long = [&](std::string_view head, std::string_view, std::size_t size) {
    // The log goes on after a line too long to keep whole.
    emit(redactor.Add(head));
    // The rest of this line is skipped, so text held back as the possible start of a secret can no
    // longer be completed. It has to come out before the note about the cut.
    emit(redactor.Flush());
    emit(fmt::format(" [... {} more bytes of this line cut]\n", size - head.size()));
    return true;
  };
  Status s = ScanLines(
      kMaxStderrLineLength, 4096, read,
      [&](std::string_view line) {
        std::string with_end(line);
        // ScanLines took the line feed off; the redactor and the log need it back.
        with_end.push_back('\n');
        emit(redactor.Add(with_end));
        return true;
      },
      &on_long, kMaxStderrLineLength);
  emit(redactor.Flush());
  if (!app_line.empty()) emit("\n");
  // A cancelled read is Close ending this thread, not a failure.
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
  // Close waits for this for up to a second before it cancels the read.
  stderr_done_ = true;
  stderr_done_cv_.notify_all();
}

Status StdioTransport::Close() {
  TLOG("[SHUTDOWN] StdioTransport.Close called for {}", server_name_);
  // A Send stuck on a full input pipe holds the write lock; wake it first.
  if (cancel_write_) cancel_write_();
  // Held to the end, so a second caller waits until the first has finished and then returns at
  // once. The three threads do not take this lock, which is why they can be joined under it.
  std::lock_guard lock(write_mu_);
  {
    std::lock_guard e(exit_mu_);
    if (closed_.exchange(true)) return Ok();
  }
  exit_cv_.notify_all();
  {
    std::lock_guard q(queue_mu_);
    // Frees Receive, Deliver and PushError. A reader left waiting on a full queue could not be
    // joined below.
    stopped_ = true;
  }
  queue_cv_.notify_all();
  if (process_) {
    // The end of its input asks the server to leave by itself; it is killed only when exit_grace_
    // has passed.
    process_->CloseStdin();
    if (auto st = process_->WaitFor(exit_grace_)) {
      if (!st->Success()) TLOG("[SHUTDOWN] Process exited with error for {}: {}", server_name_, st->ToString());
    } else {
      TLOG("[SHUTDOWN] Process didn't exit in time, killing it: {}", server_name_);
      if (auto k = process_->Kill(); !k) TLOG("[SHUTDOWN] Error killing process {}: {}", server_name_, k.error());
      (void)process_->Wait(Context::Background());
    }
    // Whatever the server started in its group goes with it, so nothing
    // keeps its output pipes open; then the exit is collected.
    process_->Reap();
    running_ = false;
    // The output is not waited for, unlike standard error below: its messages would be dropped
    // anyway now that stopped_ is set.
    if (cancel_read_) cancel_read_();
    {
      // Standard error that was written before the end still reaches the log.
      std::unique_lock d(stderr_done_mu_);
      stderr_done_cv_.wait_for(d, std::chrono::seconds(1), [&] { return stderr_done_; });
    }
    if (cancel_stderr_) cancel_stderr_();
    if (reader_.joinable()) reader_.join();
    if (stderr_copier_.joinable()) stderr_copier_.join();
    if (exit_watcher_.joinable()) exit_watcher_.join();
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
