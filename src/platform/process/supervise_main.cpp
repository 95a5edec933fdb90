// tolvar-supervise [PROGRAM ARGS...]
//
// The program starts it with the command in TOLVAR_SUPERVISED_COMMAND (the
// path, then argv from its first item, each as "<length>:<bytes>"), taken out of the
// environment before the server starts, so only the server's own processes
// show its command line.
//
// Runs one tool server as its child and sees to it that nothing the server
// started outlives it or the program: when the server ends, when the program
// asks (SIGTERM, SIGINT, SIGHUP) and when the program is gone however it
// ended, every process below this one is killed, those that left the process
// group with setsid included. As a child subreaper it inherits the orphans of
// the tree, so none escapes to init. The exit status is the server's own.
//
// Standard input and output are the server's alone, so the program sees the
// end of the server's output as soon as the server is gone.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

pid_t server_pid = -1;
int server_status = 0;
bool server_done = false;

// Collects every child that has ended; false once there is no child at all.
bool ReapAll() {
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(-1, &st, WNOHANG);
    if (r > 0) {
      if (r == server_pid) {
        server_status = st;
        server_done = true;
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return !(r < 0 && errno == ECHILD);
  }
}

// Every live process below `root`, found through the parent ids in /proc.
std::vector<pid_t> Descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0) continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[1024];
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (n <= 0) continue;
      buf[n] = '\0';
      // "pid (name) state ppid ...": the name may hold anything but ends at
      // the last ')'.
      char* close = std::strrchr(buf, ')');
      if (close == nullptr) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) continue;
      if (state == 'Z' || state == 'X') continue;
      children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
    }
    ::closedir(d);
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

// Kills the whole tree and collects it; what a killed parent leaves behind
// comes to us and is killed in the next round.
void EndTree(int sigfd) {
  while (true) {
    std::vector<pid_t> left = Descendants(::getpid());
    bool has_children = ReapAll();
    if (left.empty() && !has_children) return;
    for (pid_t p : left) ::kill(p, SIGKILL);
    pollfd pfd{sigfd, POLLIN, 0};
    ::poll(&pfd, 1, 20);
    signalfd_siginfo info;
    while (::read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
  }
}

int ExitLikeServer() {
  if (!server_done) return 1;
  if (WIFEXITED(server_status)) return WEXITSTATUS(server_status);
  if (WIFSIGNALED(server_status)) {
    int sig = WTERMSIG(server_status);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    return 128 + sig;
  }
  return 1;
}

// The command from the variable; empty when it is missing or malformed.
std::vector<std::string> CommandFromEnvironment() {
  const char* packed = std::getenv("TOLVAR_SUPERVISED_COMMAND");
  if (packed == nullptr) return {};
  std::vector<std::string> out;
  std::string_view rest(packed);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::size_t length = 0;
    for (char ch : rest.substr(0, colon)) {
      if (ch < '0' || ch > '9') return {};
      length = length * 10 + static_cast<std::size_t>(ch - '0');
    }
    rest.remove_prefix(colon + 1);
    if (length > rest.size()) return {};
    out.emplace_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  ::unsetenv("TOLVAR_SUPERVISED_COMMAND");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The path, then argv.
  std::vector<std::string> command = CommandFromEnvironment();
  if (command.size() < 2) {
    command.clear();
    if (argc >= 2) command.emplace_back(argv[1]);
    for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
  }
  if (command.size() < 2) {
    std::fprintf(stderr, "usage: tolvar-supervise PROGRAM [ARGS...]\n");
    return 2;
  }
  const std::string server_path = command[0];
  std::vector<char*> server_argv;
  for (std::size_t i = 1; i < command.size(); ++i) server_argv.push_back(command[i].data());
  server_argv.push_back(nullptr);
  const pid_t parent = ::getppid();
  const pid_t self = ::getpid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&handled, s);
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &handled, &old);
  // The death signal also comes when the program's thread that started us
  // ends; only a changed parent means the program is gone.
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  // Readable once the whole program has ended, whichever of its threads
  // started us: the end we cannot miss.
  const int parent_fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (::getppid() != parent) return 1;

  server_pid = ::fork();
  if (server_pid < 0) {
    std::fprintf(stderr, "tolvar-supervise: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (server_pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(1);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execv(server_path.c_str(), server_argv.data());
    std::fprintf(stderr, "tolvar-supervise: exec %s: %s\n", server_path.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::close(null);
  }
  int sigfd = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) {
    std::fprintf(stderr, "tolvar-supervise: signalfd: %s\n", std::strerror(errno));
    ::kill(server_pid, SIGKILL);
    ReapAll();
    return 1;
  }
  bool stop = false;
  while (!stop) {
    // The look at the parent every second covers a kernel without pidfds.
    pollfd pfd[2] = {{sigfd, POLLIN, 0}, {parent_fd, POLLIN, 0}};
    ::poll(pfd, parent_fd >= 0 ? 2 : 1, 1000);
    if (parent_fd >= 0 && (pfd[1].revents & (POLLIN | POLLHUP | POLLERR))) stop = true;
    signalfd_siginfo info;
    while (::read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      int s = static_cast<int>(info.ssi_signo);
      if (s == SIGTERM || s == SIGINT || s == SIGHUP) stop = true;
    }
    ReapAll();
    if (server_done || ::getppid() != parent) stop = true;
  }
  EndTree(sigfd);
  ::close(sigfd);
  return ExitLikeServer();
}
