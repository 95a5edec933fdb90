// Child processes: posix_spawn with pipes on the three standard streams, in a
// process group of their own so a stop reaches everything they started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::process {

struct Options {
  // Looked up on our own PATH when it has no "/".
  std::string program{};
  std::vector<std::string> args{};
  // "NAME=value" entries: the child's whole environment. Empty inherits ours.
  // A name given twice counts once, with its later value.
  std::vector<std::string> env{};
  // Empty: our own working folder.
  std::string dir{};
  // Started under the supervisor (tolvar-supervise), which ends the whole
  // tree below the child, setsid escapees included, when the child ends, on
  // Kill, and when this program is gone however it ended.
  bool supervised = false;
};

// Carries the supervised command to the supervisor: the program's path,
// then every argument from the first (argv[0]), each as "<length>:<bytes>".
inline constexpr std::string_view kSupervisedCommandVariable = "TOLVAR_SUPERVISED_COMMAND";

// The supervisor's path: beside this program, else where the build made it.
// kNotFound when there is none.
Result<std::string> SupervisorPath();

struct ExitStatus {
  int code = -1;   // exit code, or -1 when a signal ended the process
  int signal = 0;  // the signal that ended it, 0 when it exited

  bool Success() const { return code == 0; }
  // "exit status 1", "signal: killed"
  std::string ToString() const;
};

// The three pipes of a child, made before the child is started. Ends that
// are still owned are closed on destruction.
class Pipes {
 public:
  // Standard input first, then output, then error: "failed to create stdin
  // pipe: ...", "failed to create stdout pipe: ...", "failed to create stderr
  // pipe: ...".
  static Result<Pipes> Create();

  Pipes(Pipes&& other) noexcept;
  Pipes& operator=(Pipes&& other) noexcept;
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;
  ~Pipes();

 private:
  friend class Process;
  Pipes() = default;
  void CloseAll();
  // [stream][0 read end, 1 write end]
  int fds_[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
};

// The full path of `name` on our PATH (or `name` itself when it holds a "/"
// and is an executable file). kNotFound when there is none.
Result<std::string> LookPath(std::string_view name);

// A running child. Its exit is seen by Wait but collected only by the
// destructor, after the kill of its group: until then the exited leader
// holds the group's id, so no signal ever reaches a process that reused it.
// The destructor kills the group and always collects the exit, so no child
// is left behind as a zombie.
//
// One thread may write while one other reads each output stream; the reads
// and waits take a Context whose cancellation wakes them.
class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // The start error names the cause ("exec: \"x\": executable file not
  // found in $PATH", or the system's error text).
  static Result<std::unique_ptr<Process>> Spawn(const Options& options, Pipes pipes);
  static Result<std::unique_ptr<Process>> Spawn(const Options& options);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int pid() const { return pid_; }
  // The program as started, after the PATH look-up (the supervised one, not
  // the supervisor).
  const std::string& path() const { return path_; }

  // Writes all bytes to standard input. Fails when the child's input is
  // gone, stdin was closed, or `ctx` is cancelled while the pipe is full.
  Status Write(const Context& ctx, std::string_view bytes);
  // The child sees the end of its input.
  void CloseStdin();

  // Some bytes of standard output or error; 0 at the end of the stream.
  // Fails with the context's error when it is cancelled first.
  Result<std::size_t> ReadStdout(const Context& ctx, std::span<char> buffer);
  Result<std::size_t> ReadStderr(const Context& ctx, std::span<char> buffer);

  // Waits for the exit and collects it; the context's error when cancelled
  // first. Once collected the same status is returned again.
  Result<ExitStatus> Wait(const Context& ctx);
  // The exit when it comes within `timeout`, else none.
  std::optional<ExitStatus> WaitFor(Clock::duration timeout);
  bool Exited();

  // SIGKILL to the whole tree below the child, its group and those that
  // left it. A supervised child is first asked to end its tree (SIGTERM to
  // the supervisor, unless it is stopped). Harmless once everything has
  // ended, and does nothing once the exit has been collected.
  Status Kill();
  // The program (for a supervised child the server under the supervisor)
  // is stopped by a signal (SIGSTOP, a debugger).
  bool Stopped();
  // Waits for the exit, kills what is left in the group, then collects the
  // exit; Kill does nothing afterwards.
  void Reap();

 private:
  Process() = default;
  Result<std::size_t> Read(int fd, int wake, const Context& ctx, std::span<char> buffer);
  // Polls the child's exit for up to timeout_ms (-1 without limit).
  std::optional<ExitStatus> Poll(int timeout_ms, int wake);
  void CloseFd(int& fd);

  int pid_ = -1;
  int pidfd_ = -1;
  int server_pid_ = -1;  // the supervised program, once found; guarded by wait_mu_
  bool supervised_ = false;
  std::string path_{};
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  // eventfds that cancellation writes to, one per kind of wait.
  int wake_write_ = -1;
  int wake_stdout_ = -1;
  int wake_stderr_ = -1;
  int wake_wait_ = -1;

  std::mutex stdin_mu_;
  std::mutex wait_mu_;
  std::optional<ExitStatus> exit_{};
  bool reaped_ = false;
};

// The program becomes a child subreaper: what a child's tree leaves behind
// when a process in it dies (a tool server's children once its supervisor
// is killed) comes to us instead of to init. Such orphans are ended and
// collected by a thread of ours, soon after a child of ours is seen to end
// and every few seconds. A process we did not start ourselves that stays in
// our own group and session (the web view's) is never touched. Once, early;
// these three may be called from any thread.
void BecomeSubreaper();
// Ends every orphan that came to us and collects it; waits until none is
// left (a few seconds at most). At quit, once the tool servers are stopped.
void EndOrphans();
// Runs `launch` while we are no subreaper, so what it starts to live on by
// itself (the browser for a link) belongs to the system, as before.
void RunDetached(const std::function<void()>& launch);

struct RunOutput {
  ExitStatus status{};
  std::string out{};
  std::string err{};
};

// Runs a program to its end with empty input, its output and error captured
// in memory. A cancelled `ctx` kills the group and returns the context's
// error. A non-zero exit is no failure here: the caller reads `status`.
Result<RunOutput> RunAndCapture(const Context& ctx, const Options& options);

}  // namespace tolvar::process
