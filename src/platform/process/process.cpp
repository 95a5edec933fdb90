#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pkg/utils/sys_error.h"

extern char** environ;

namespace tolvar::process {
namespace {

// Writing to a pipe whose reader has gone must be an error of that write,
// not the end of the program.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int NewWake() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void Signal(int fd) {
  std::uint64_t one = 1;
  // A full counter still leaves the fd readable; nothing to do on failure.
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name given twice counts once, with its later value, at the place of
// that later entry.
std::vector<std::string> LastValueWins(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::vector<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view name(*it);
    name = name.substr(0, name.find('='));
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// One line of /proc/<pid>/stat.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = 0;
  unsigned long long start = 0;  // clock ticks after boot
};

std::optional<ProcEntry> ReadEntry(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (name) state ppid pgrp session ...": the name may hold anything
  // but ends at the last ')'.
  char* close = std::strrchr(buf, ')');
  if (close == nullptr) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  int ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(close + 1, " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &e.state, &ppid, &pgrp, &session, &e.start) != 5) {
    return std::nullopt;
  }
  e.ppid = ppid;
  e.pgrp = pgrp;
  e.session = session;
  return e;
}

std::vector<ProcEntry> ListProcesses() {
  std::vector<ProcEntry> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (auto entry = ReadEntry(static_cast<pid_t>(pid))) out.push_back(*entry);
  }
  ::closedir(d);
  return out;
}

bool IsStoppedState(char state) { return state == 'T' || state == 't'; }

// Every live process below `root`.
std::vector<pid_t> Below(const std::vector<ProcEntry>& all, pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : all) {
    if (e.state != 'Z' && e.state != 'X') children.emplace(e.ppid, e.pid);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// The children we started ourselves, until their exit is collected: they
// are no orphans, whatever their group. Spawn holds the lock over the start,
// so a sweep never sees one of them unregistered.
struct OwnedChildren {
  std::mutex mu;
  std::map<pid_t, int> pids;
};

OwnedChildren& Owned() {
  static auto* o = new OwnedChildren();
  return *o;
}

void Disown(pid_t pid) {
  OwnedChildren& o = Owned();
  std::lock_guard lock(o.mu);
  auto it = o.pids.find(pid);
  if (it != o.pids.end() && --it->second == 0) o.pids.erase(it);
}

struct Sweeper {
  std::mutex mu;
  std::condition_variable cv;
  bool on = false;
  bool wanted = false;
  // Held over a sweep, so two never collect the same orphan.
  std::mutex sweep_mu;
};

Sweeper& TheSweeper() {
  static auto* s = new Sweeper();
  return *s;
}

void RequestSweep() {
  Sweeper& s = TheSweeper();
  {
    std::lock_guard lock(s.mu);
    if (!s.on) return;
    s.wanted = true;
  }
  s.cv.notify_all();
}

struct SweepResult {
  int found = 0;  // orphans seen, alive or ended
  int alive = 0;  // of them still running; killed now
};

// Orphans are our children that we did not start and that left our group
// or our session: a tool server's tree once its supervisor is gone.
SweepResult SweepOrphans() {
  Sweeper& s = TheSweeper();
  std::lock_guard sweeping(s.sweep_mu);
  const pid_t self = ::getpid();
  const pid_t group = ::getpgrp();
  const pid_t session = ::getsid(0);
  std::vector<ProcEntry> all = ListProcesses();
  std::vector<ProcEntry> orphans;
  {
    OwnedChildren& o = Owned();
    std::lock_guard lock(o.mu);
    for (const auto& e : all) {
      if (e.ppid != self || o.pids.contains(e.pid)) continue;
      if (e.pgrp == group && e.session == session) continue;
      orphans.push_back(e);
    }
  }
  SweepResult r;
  for (const auto& e : orphans) {
    ++r.found;
    if (e.state != 'Z' && e.state != 'X') {
      ++r.alive;
      for (pid_t below : Below(all, e.pid)) ::kill(below, SIGKILL);
      ::kill(e.pid, SIGKILL);
    }
    // Ours until collected, so the id cannot have gone to anyone else.
    int st = 0;
    pid_t rc;
    do {
      rc = ::waitpid(e.pid, &st, WNOHANG);
    } while (rc < 0 && errno == EINTR);
  }
  return r;
}

void SweepLoop() {
  Sweeper& s = TheSweeper();
  int quick = 0;  // rounds in a row that found orphans
  while (true) {
    {
      std::unique_lock lock(s.mu);
      // Right after a kill the killed ones' own orphans come to us in turn;
      // one we cannot end (another user's) is not looked at without pause.
      const bool soon = quick > 0 && quick < 100;
      s.cv.wait_for(lock, soon ? std::chrono::milliseconds(20) : std::chrono::milliseconds(5000),
                    [&] { return s.wanted; });
      if (s.wanted) quick = std::min(quick, 1);
      s.wanted = false;
    }
    quick = SweepOrphans().found > 0 ? quick + 1 : 0;
  }
}

}  // namespace

void BecomeSubreaper() {
  Sweeper& s = TheSweeper();
  {
    std::lock_guard lock(s.mu);
    if (s.on) return;
    s.on = true;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::thread(SweepLoop).detach();
}

void EndOrphans() {
  {
    Sweeper& s = TheSweeper();
    std::lock_guard lock(s.mu);
    if (!s.on) return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (SweepOrphans().found > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RunDetached(const std::function<void()>& launch) {
  bool on = false;
  {
    Sweeper& s = TheSweeper();
    std::lock_guard lock(s.mu);
    on = s.on;
  }
  if (on) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  launch();
  if (on) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::string ExitStatus::ToString() const {
  if (signal != 0) {
    const char* descr = ::sigdescr_np(signal);
    if (descr == nullptr) return fmt::format("signal: {}", signal);
    std::string text = descr;
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return fmt::format("exit status {}", code);
}

Result<Pipes> Pipes::Create() {
  static constexpr const char* kNames[3] = {"stdin", "stdout", "stderr"};
  Pipes p;
  for (int i = 0; i < 3; ++i) {
    if (::pipe2(p.fds_[i], O_CLOEXEC) != 0) {
      int err = errno;
      p.CloseAll();
      return Fail(ErrnoError(fmt::format("failed to create {} pipe", kNames[i]), err));
    }
  }
  return p;
}

Pipes::Pipes(Pipes&& other) noexcept {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 2; ++j) {
      fds_[i][j] = other.fds_[i][j];
      other.fds_[i][j] = -1;
    }
  }
}

Pipes& Pipes::operator=(Pipes&& other) noexcept {
  if (this != &other) {
    CloseAll();
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 2; ++j) {
        fds_[i][j] = other.fds_[i][j];
        other.fds_[i][j] = -1;
      }
    }
  }
  return *this;
}

Pipes::~Pipes() { CloseAll(); }

void Pipes::CloseAll() {
  for (auto& pair : fds_) {
    for (int& fd : pair) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
}

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.empty()) return Fail("exec: no command", ErrorKind::kNotFound);
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return Fail(fmt::format("exec: \"{}\": no such executable file", n), ErrorKind::kNotFound);
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "";
  while (true) {
    auto colon = dirs.find(':');
    // An empty entry is the current folder.
    std::string dir(colon == 0 || dirs.empty() ? std::string_view(".") : dirs.substr(0, colon));
    std::string candidate = dir + "/" + n;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", n), ErrorKind::kNotFound);
}

Result<std::string> SupervisorPath() {
  static const Result<std::string> found = []() -> Result<std::string> {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      std::string beside = (self.parent_path() / "tolvar-supervise").string();
      if (IsExecutableFile(beside)) return beside;
    }
#ifdef TOLVAR_SUPERVISOR_BUILD_PATH
    if (IsExecutableFile(TOLVAR_SUPERVISOR_BUILD_PATH)) return std::string(TOLVAR_SUPERVISOR_BUILD_PATH);
#endif
    return Fail("the tool-server supervisor tolvar-supervise is not installed beside the program",
                ErrorKind::kNotFound);
  }();
  return found;
}

Result<std::unique_ptr<Process>> Process::Spawn(const Options& options) {
  auto pipes = Pipes::Create();
  if (!pipes) return Fail(pipes.error());
  return Spawn(options, std::move(*pipes));
}

Result<std::unique_ptr<Process>> Process::Spawn(const Options& options, Pipes pipes) {
  IgnoreSigpipeOnce();
  auto path = LookPath(options.program);
  if (!path) return Fail(path.error());

  std::string exec_path = *path;
  std::vector<std::string> argv_store;
  argv_store.reserve(options.args.size() + 2);
  argv_store.push_back(options.program);
  for (const auto& a : options.args) argv_store.push_back(a);
  std::vector<std::string> env_store = LastValueWins(options.env);
  if (options.supervised) {
    auto supervisor = SupervisorPath();
    if (!supervisor) return Fail(supervisor.error());
    // The command line goes in a variable the supervisor takes out again,
    // so the processes listed under the server's command are its own.
    const std::string name = std::string(kSupervisedCommandVariable) + "=";
    std::string packed = fmt::format("{}{}:{}", name, path->size(), *path);
    for (const auto& a : argv_store) packed += fmt::format("{}:{}", a.size(), a);
    if (env_store.empty()) {
      for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    }
    std::erase_if(env_store, [&](const std::string& e) { return e.starts_with(name); });
    env_store.push_back(std::move(packed));
    exec_path = *supervisor;
    argv_store = {*supervisor};
  }
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  if (!env_store.empty()) {
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // The child's ends become its standard streams; dup2 drops their
  // close-on-exec flag, and every other descriptor of ours stays behind.
  ::posix_spawn_file_actions_adddup2(&actions, pipes.fds_[0][0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipes.fds_[1][1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, pipes.fds_[2][1], 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());

  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  ::posix_spawnattr_setsigmask(&attr, &no_signals);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc;
  {
    OwnedChildren& owned = Owned();
    std::lock_guard lock(owned.mu);
    rc = ::posix_spawn(&pid, exec_path.c_str(), &actions, &attr, argv.data(), envp.empty() ? environ : envp.data());
    if (rc == 0) ++owned.pids[pid];
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(ErrnoError("fork/exec", *path, rc).WithKind(ErrorKind::kIO));

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->path_ = *path;
  p->supervised_ = options.supervised;
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Our ends only; the child holds its own copies.
  p->stdin_ = pipes.fds_[0][1];
  p->stdout_ = pipes.fds_[1][0];
  p->stderr_ = pipes.fds_[2][0];
  pipes.fds_[0][1] = pipes.fds_[1][0] = pipes.fds_[2][0] = -1;
  ::fcntl(p->stdin_, F_SETFL, ::fcntl(p->stdin_, F_GETFL) | O_NONBLOCK);
  p->wake_write_ = NewWake();
  p->wake_stdout_ = NewWake();
  p->wake_stderr_ = NewWake();
  p->wake_wait_ = NewWake();
  return p;
}

Process::~Process() {
  if (!Exited()) {
    (void)Kill();
    (void)Poll(-1, -1);
  }
  // Whatever the leader left running in its group goes with it, while the
  // leader's zombie still holds the group's id.
  Reap();
  for (int* fd : {&stdin_, &stdout_, &stderr_, &wake_write_, &wake_stdout_, &wake_stderr_, &wake_wait_, &pidfd_}) {
    CloseFd(*fd);
  }
}

void Process::CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Status Process::Write(const Context& ctx, std::string_view bytes) {
  std::lock_guard lock(stdin_mu_);
  if (stdin_ < 0) return Fail(Error("write to closed standard input", ErrorKind::kIO));
  ScopedOnCancel wake(ctx, [this] { Signal(wake_write_); });
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(ErrnoError("write", errno));
    pollfd fds[2] = {{stdin_, POLLOUT, 0}, {wake_write_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
    if (fds[1].revents & POLLIN) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      Drain(wake_write_);
    }
  }
  return Ok();
}

void Process::CloseStdin() {
  std::lock_guard lock(stdin_mu_);
  CloseFd(stdin_);
}

Result<std::size_t> Process::Read(int fd, int wake, const Context& ctx, std::span<char> buffer) {
  ScopedOnCancel on_cancel(ctx, [wake] { Signal(wake); });
  while (true) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (fds[1].revents & POLLIN) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      Drain(wake);  // a wake left over from an earlier, cancelled read
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(ErrnoError("read", errno));
    }
  }
}

Result<std::size_t> Process::ReadStdout(const Context& ctx, std::span<char> buffer) {
  return Read(stdout_, wake_stdout_, ctx, buffer);
}

Result<std::size_t> Process::ReadStderr(const Context& ctx, std::span<char> buffer) {
  return Read(stderr_, wake_stderr_, ctx, buffer);
}

std::optional<ExitStatus> Process::Poll(int timeout_ms, int wake) {
  {
    std::lock_guard lock(wait_mu_);
    if (exit_) return exit_;
  }
  pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake, POLLIN, 0}};
  int nfds = wake >= 0 ? 2 : 1;
  if (pidfd_ >= 0) {
    int rc;
    do {
      rc = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0 || !(fds[0].revents & POLLIN)) return std::nullopt;
  }
  std::lock_guard lock(wait_mu_);
  if (exit_) return exit_;
  // The exit is read but the child is left a zombie: its pid, and with it the
  // id of its process group, cannot be given to another process until Reap,
  // so a later kill of the group never reaches a stranger.
  siginfo_t info{};
  // Without a pidfd (very old kernels) the blocking wait is the only way.
  int flags = WEXITED | WNOWAIT | (pidfd_ >= 0 || timeout_ms == 0 ? WNOHANG : 0);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == pid_) {
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
      st.code = info.si_status;
    } else {
      st.signal = info.si_status;
    }
    exit_ = st;
    // What a supervisor leaves behind, when it is killed, comes to us.
    if (supervised_) RequestSweep();
  } else if (rc < 0 && errno == ECHILD) {
    exit_ = ExitStatus{};  // collected by someone else; the status is lost
    reaped_ = true;
    Disown(pid_);
  }
  return exit_;
}

void Process::Reap() {
  if (!Exited()) (void)Poll(-1, -1);
  (void)Kill();
  std::lock_guard lock(wait_mu_);
  if (reaped_) return;
  int st = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &st, 0);
  } while (rc < 0 && errno == EINTR);
  reaped_ = true;
  Disown(pid_);
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  ScopedOnCancel on_cancel(ctx, [this] { Signal(wake_wait_); });
  while (true) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (auto s = Poll(-1, wake_wait_)) return *s;
    if (!ctx.Done()) Drain(wake_wait_);
  }
}

std::optional<ExitStatus> Process::WaitFor(Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    if (auto s = Poll(static_cast<int>(left), -1)) return s;
    if (left == 0) return std::nullopt;
  }
}

bool Process::Exited() { return Poll(0, -1).has_value(); }

Status Process::Kill() {
  {
    // Once collected, the id may belong to someone else.
    std::lock_guard lock(wait_mu_);
    if (reaped_) return Ok();
  }
  // The supervisor ends its whole tree and then itself; the kills after it
  // are for a supervisor that cannot (stopped, or gone already).
  if (supervised_ && !Exited()) {
    auto self = ReadEntry(pid_);
    if (!(self && IsStoppedState(self->state)) && ::kill(pid_, SIGTERM) == 0) (void)WaitFor(std::chrono::seconds(5));
  }
  // What left the group is found by its parents; while the child has not
  // ended, nothing below it can have gone elsewhere. They are listed first
  // but killed after the group: killed before it, the child could see them
  // end and exit on its own before its kill came.
  std::vector<pid_t> below;
  if (!Exited()) below = Below(ListProcesses(), pid_);
  Status killed = Ok();
  if (::killpg(pid_, SIGKILL) != 0 && errno != ESRCH) {
    int err = errno;
    // The group may be gone while the leader waits to be collected.
    if (!Exited() && ::kill(pid_, SIGKILL) != 0 && errno != ESRCH) killed = Fail(ErrnoError("kill", err));
  }
  // Orphaned by the kill, they are adopted (by us, as a subreaper) and
  // killed at once.
  for (pid_t pid : below) ::kill(pid, SIGKILL);
  // What the killed ones leave comes to us too.
  if (supervised_ || !below.empty()) RequestSweep();
  return killed;
}

bool Process::Stopped() {
  if (Exited()) return false;
  pid_t target = pid_;
  if (supervised_) {
    std::lock_guard lock(wait_mu_);
    auto known = server_pid_ > 0 ? ReadEntry(server_pid_) : std::nullopt;
    if (!known || known->ppid != pid_) {
      // The supervisor's first child; what it adopts later starts later.
      server_pid_ = -1;
      unsigned long long first = 0;
      for (const auto& e : ListProcesses()) {
        if (e.ppid != pid_ || e.state == 'Z') continue;
        if (server_pid_ < 0 || e.start < first) {
          server_pid_ = e.pid;
          first = e.start;
        }
      }
    }
    if (server_pid_ < 0) return false;
    target = server_pid_;
  }
  auto e = ReadEntry(target);
  return e && IsStoppedState(e->state);
}

namespace {

// Appends one output stream to its end; the error that ended it early.
std::optional<Error> ReadStreamToEnd(Process& p, Result<std::size_t> (Process::*read)(const Context&, std::span<char>),
                                     const Context& ctx, std::string& into) {
  char buf[65536];
  while (true) {
    auto n = (p.*read)(ctx, std::span<char>(buf));
    if (!n) return n.error();
    if (*n == 0) return std::nullopt;
    into.append(buf, *n);
  }
}

}  // namespace

Result<RunOutput> RunAndCapture(const Context& ctx, const Options& options) {
  auto proc = Process::Spawn(options);
  if (!proc) return Fail(proc.error());
  Process& p = **proc;
  p.CloseStdin();
  RunOutput out;
  // Both streams drain at once so a child that fills one pipe never stalls.
  std::optional<Error> err_failure;
  std::jthread err_reader([&] { err_failure = ReadStreamToEnd(p, &Process::ReadStderr, ctx, out.err); });
  std::optional<Error> failure = ReadStreamToEnd(p, &Process::ReadStdout, ctx, out.out);
  if (failure) {
    (void)p.Kill();
    err_reader.join();
    return Fail(*failure);
  }
  err_reader.join();
  if (err_failure) {
    (void)p.Kill();
    return Fail(*err_failure);
  }
  auto status = p.Wait(ctx);
  if (!status) {
    (void)p.Kill();
    return Fail(status.error());
  }
  out.status = *status;
  return out;
}

}  // namespace tolvar::process
