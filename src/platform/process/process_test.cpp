#include "platform/process/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvar::process {
namespace {

using ::testing::HasSubstr;

Options Sh(std::string script) { return Options{.program = "sh", .args = {"-c", std::move(script)}}; }

std::string ReadAllStdout(Process& p) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = p.ReadStdout(Context::Background(), buf);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// 'Z' for a zombie, ' ' when the process no longer exists.
char ProcState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return ' ';
  auto close = line.rfind(')');
  return close + 2 < line.size() ? line[close + 2] : '?';
}

// Gone or a zombie of someone else (the container's first process may not
// collect orphans); bounded so a fault fails instead of hanging.
bool EventuallyDead(int pid) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < end;) {
    char s = ProcState(pid);
    if (s == ' ' || s == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The child's next line of output, read a byte at a time so nothing after it
// is taken; nullopt when the output fails or ends first.
std::optional<std::string> ReadLine(Process& p) {
  std::string line;
  char c;
  while (true) {
    auto n = p.ReadStdout(Context::Background(), std::span<char>(&c, 1));
    if (!n.has_value() || *n != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

TEST(ProcessTest, PipesCarryInputOutputAndExitStatus) {
  auto p = Process::Spawn(Sh("cat; echo done >&2; exit 3"));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ((*p)->path(), *LookPath("sh"));
  EXPECT_EQ((*p)->path().front(), '/');
  ASSERT_TRUE((*p)->Write(Context::Background(), "hello\nworld\n"));
  (*p)->CloseStdin();
  EXPECT_EQ(ReadAllStdout(**p), "hello\nworld\n");
  char buf[64];
  auto n = (*p)->ReadStderr(Context::Background(), buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "done\n");
  auto st = (*p)->Wait(Context::Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->ToString(), "exit status 3");
  EXPECT_FALSE(st->Success());
  // Collected once, reported again.
  EXPECT_EQ((*p)->Wait(Context::Background())->code, 3);
  EXPECT_TRUE((*p)->Exited());
}

TEST(ProcessTest, EnvironmentListIsWholeOrInherited) {
  ::setenv("TOLVAR_PROCESS_TEST_INHERITED", "from-parent", 1);
  {
    auto opts = Sh("echo \"[$TOLVAR_PROCESS_TEST_INHERITED][$ONLY]\"");
    opts.env = {"ONLY=mine"};
    auto p = Process::Spawn(opts);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(ReadAllStdout(**p), "[][mine]\n");
  }
  {
    auto p = Process::Spawn(Sh("echo \"[$TOLVAR_PROCESS_TEST_INHERITED]\""));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(ReadAllStdout(**p), "[from-parent]\n");
  }
  {
    // A name given twice counts once, with the later value.
    auto opts = Sh("echo \"[$A][$B]\"; env | grep -c '^A='");
    opts.env = {"PATH=/usr/bin:/bin", "A=first", "B=b", "A=second"};
    auto p = Process::Spawn(opts);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(ReadAllStdout(**p), "[second][b]\n1\n");
  }
  ::unsetenv("TOLVAR_PROCESS_TEST_INHERITED");
}

TEST(ProcessTest, ArgumentsArePassedVerbatimAndDirIsUsed) {
  auto opts = Options{.program = "sh", .args = {"-c", "printf '%s|' \"$@\"; pwd", "argv0", "a b", "\"q\"", "$HOME", ""},
                      .dir = "/tmp"};
  auto p = Process::Spawn(opts);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ReadAllStdout(**p), "a b|\"q\"|$HOME||/tmp\n");
}

TEST(ProcessTest, MissingProgramFailsToStart) {
  auto p = Process::Spawn(Options{.program = "tolvar-no-such-program-here"});
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(ErrorKind::kNotFound));
  EXPECT_THAT(p.error().message(), HasSubstr("executable file not found in $PATH"));
  auto q = Process::Spawn(Options{.program = "/nonexistent/tool"});
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(LookPath("sh").has_value());
}

TEST(ProcessTest, CancelledContextWakesReadsAndWaits) {
  auto p = Process::Spawn(Sh("exec sleep 1000"));
  ASSERT_TRUE(p.has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] { c(); });
  char buf[16];
  auto n = (*p)->ReadStdout(ctx, buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrorKind::kCancelled));
  auto st = (*p)->Wait(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::kCancelled));
  // A later read with a live context is not woken by the old cancellation.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::jthread canceller2([c = cancel2] { c(); });
  EXPECT_TRUE((*p)->ReadStdout(ctx2, buf).error().Is(ErrorKind::kCancelled));
  EXPECT_FALSE((*p)->WaitFor(std::chrono::milliseconds(1)).has_value());
}

TEST(ProcessTest, CancelledContextWakesAWriteToAFullPipe) {
  auto p = Process::Spawn(Sh("exec sleep 1000"));
  ASSERT_TRUE(p.has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::string big(4 << 20, 'x');  // far more than a pipe holds
  auto s = (*p)->Write(ctx, big);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrorKind::kCancelled));
}

TEST(ProcessTest, WriteToAGoneChildIsAnError) {
  auto p = Process::Spawn(Options{.program = "true"});
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->Wait(Context::Background()).has_value());
  std::string big(1 << 20, 'x');
  auto s = (*p)->Write(Context::Background(), big);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), HasSubstr("write"));
  (*p)->CloseStdin();
  EXPECT_FALSE((*p)->Write(Context::Background(), "x").has_value());
}

TEST(ProcessTest, KillReachesTheWholeGroupAndTheChildIsCollected) {
  auto p = Process::Spawn(Sh("sleep 1000 & echo $!; wait"));
  ASSERT_TRUE(p.has_value());
  auto line = ReadLine(**p);
  ASSERT_TRUE(line.has_value());
  int grandchild = std::stoi(*line);
  int pid = (*p)->pid();
  EXPECT_FALSE((*p)->WaitFor(std::chrono::milliseconds(1)).has_value());
  ASSERT_TRUE((*p)->Kill());
  auto st = (*p)->Wait(Context::Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->ToString(), "signal: killed");
  EXPECT_TRUE(EventuallyDead(grandchild));
  // Seen but not yet collected: the zombie keeps the group's id reserved.
  EXPECT_EQ(ProcState(pid), 'Z');
  p->reset();
  // Collected by us: not even a zombie is left.
  EXPECT_EQ(ProcState(pid), ' ');
}

TEST(ProcessTest, KillReachesAChildThatLeftTheGroup) {
  auto p = Process::Spawn(Sh("setsid sleep 1000 & echo $!; wait"));
  ASSERT_TRUE(p.has_value());
  auto line = ReadLine(**p);
  ASSERT_TRUE(line.has_value());
  const int escapee = std::stoi(*line);
  // Its own session (and group) once setsid has run.
  for (int i = 0; i < 3000 && ::getsid(escapee) != escapee; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::getsid(escapee), escapee);
  ASSERT_TRUE((*p)->Kill());
  EXPECT_TRUE(EventuallyDead(escapee));
}

TEST(ProcessTest, AKillAfterTheLeaderExitedStillReachesOnlyItsGroup) {
  // The leader ends at once and leaves a member of its group running.
  auto p = Process::Spawn(Sh("sleep 1000 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(p.has_value());
  int grandchild = std::stoi(ReadAllStdout(**p));
  auto st = (*p)->Wait(Context::Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  EXPECT_NE(ProcState(grandchild), ' ');
  // The group's id cannot have been reused meanwhile, so the kill is safe.
  ASSERT_TRUE((*p)->Kill());
  EXPECT_TRUE(EventuallyDead(grandchild));
  int pid = (*p)->pid();
  p->reset();
  EXPECT_EQ(ProcState(pid), ' ');
}

TEST(ProcessTest, DestroyingARunningProcessKillsAndCollectsIt) {
  int pid = 0;
  {
    auto p = Process::Spawn(Sh("exec sleep 1000"));
    ASSERT_TRUE(p.has_value());
    pid = (*p)->pid();
    EXPECT_EQ(ProcState(pid) == ' ', false);
  }
  EXPECT_EQ(ProcState(pid), ' ');
  // A child that ended by itself is collected too.
  {
    auto p = Process::Spawn(Options{.program = "true"});
    ASSERT_TRUE(p.has_value());
    pid = (*p)->pid();
    ReadAllStdout(**p);
  }
  EXPECT_EQ(ProcState(pid), ' ');
}

TEST(ProcessTest, RunCapturesBothStreamsWithoutStalling) {
  // Each stream far beyond a pipe's capacity, so draining one at a time would hang.
  auto r = RunAndCapture(Context::Background(),
               Sh("head -c 1000000 /dev/zero | tr '\\0' a; head -c 700000 /dev/zero | tr '\\0' b >&2; exit 2"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status.code, 2);
  EXPECT_EQ(r->out, std::string(1000000, 'a'));
  EXPECT_EQ(r->err, std::string(700000, 'b'));
}

TEST(ProcessTest, RunCancelledKillsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] { c(); });
  auto r = RunAndCapture(ctx, Sh("exec sleep 1000"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled));
  auto missing = RunAndCapture(Context::Background(), Options{.program = "tolvar-no-such-program-here"});
  EXPECT_FALSE(missing.has_value());
}

TEST(ProcessTest, PipesCanBeMadeAheadOfTheStart) {
  auto pipes = Pipes::Create();
  ASSERT_TRUE(pipes.has_value());
  auto p = Process::Spawn(Options{.program = "echo", .args = {"ok"}}, std::move(*pipes));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ReadAllStdout(**p), "ok\n");
  EXPECT_TRUE((*p)->Wait(Context::Background())->Success());
}


// Live processes (zombies left out) whose environment holds `mark`.
int CountMarked(const std::string& mark) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char s = ProcState(std::stoi(name));
    if (s == ' ' || s == 'Z') continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), {});
    if (env.find(mark) != std::string::npos) ++n;
  }
  return n;
}

bool EventuallyNoneMarked(const std::string& mark) {
  for (int i = 0; i < 3000; ++i) {
    if (CountMarked(mark) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The server touches its ready file while its children may still be inside
// an exec, when /proc shows their environment empty: count until all show.
bool EventuallyMarkedAtLeast(const std::string& mark, int n) {
  for (int i = 0; i < 3000; ++i) {
    if (CountMarked(mark) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool EventuallyExists(const std::filesystem::path& file) {
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A server that ignores SIGTERM and leaves a child in its group and one that
// left it with setsid (and ignores SIGTERM too) writes `ready` once all run.
std::string StubbornServer(const std::filesystem::path& ready, const std::string& tail) {
  return "trap '' TERM; setsid sh -c 'trap \"\" TERM; exec sleep 1000' & sleep 1000 & "
         "touch " + ready.string() + "; " + tail;
}

TEST(ProcessTest, NothingOfASupervisedChildOutlivesItsEnd) {
  struct Case {
    std::string name;
    std::string tail;  // how the server goes on once everything runs
    bool kill;         // ended by Kill, else it ends by itself
    int code;          // its exit code, -1 for a signal
  };
  const std::vector<Case> cases = {
      {"killed", "while :; do sleep 1; done", true, -1},
      {"exits", "while [ ! -e \"$0.go\" ]; do sleep 0.05; done; exit 7", false, 7},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string mark = "TOLVAR_SUPERVISE_MARK=" + std::to_string(::getpid()) + "-" + k.name;
    const auto ready = std::filesystem::temp_directory_path() / (mark.substr(mark.find('=') + 1) + ".ready");
    std::filesystem::remove(ready);
    // $0 is the ready file's path, for the tail's own use.
    Options o = Sh(StubbornServer(ready, k.tail));
    o.args.push_back(ready.string());
    o.env = {mark, std::string("PATH=") + std::getenv("PATH")};
    o.supervised = true;
    auto p = Process::Spawn(o);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ((*p)->path(), *LookPath("sh"));
    ASSERT_TRUE(EventuallyExists(ready));
    EXPECT_TRUE(EventuallyMarkedAtLeast(mark, 4));  // supervisor, server, its child, the escapee
    if (k.kill) {
      ASSERT_TRUE((*p)->Kill());
    } else {
      std::ofstream(ready.string() + ".go") << "go";
    }
    auto st = (*p)->Wait(Context::Background());
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, k.code);
    if (k.code < 0) {
      EXPECT_EQ(st->signal, SIGKILL);
    }
    EXPECT_TRUE(EventuallyNoneMarked(mark));
    p->reset();
    std::filesystem::remove(ready);
    std::filesystem::remove(ready.string() + ".go");
  }
}

TEST(ProcessTest, NothingOfASupervisedChildOutlivesAProgramKilledHard) {
  // The program here is a shell that started the supervisor; it is killed
  // with SIGKILL and can clean up nothing.
  auto supervisor = SupervisorPath();
  ASSERT_TRUE(supervisor.has_value()) << supervisor.error().message();
  const std::string mark = "TOLVAR_SUPERVISE_MARK=" + std::to_string(::getpid()) + "-hard";
  const auto ready = std::filesystem::temp_directory_path() / (mark.substr(mark.find('=') + 1) + ".ready");
  std::filesystem::remove(ready);
  const std::string server = StubbornServer(ready, "while :; do sleep 1; done");
  Options program = Sh("\"$SUP\" /bin/sh -c \"$SERVER\" </dev/null >/dev/null 2>&1 & wait");
  program.env = {mark, "SUP=" + *supervisor, "SERVER=" + server, std::string("PATH=") + std::getenv("PATH")};
  auto p = Process::Spawn(program);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(EventuallyExists(ready));
  EXPECT_TRUE(EventuallyMarkedAtLeast(mark, 5));
  ASSERT_EQ(::kill((*p)->pid(), SIGKILL), 0);
  EXPECT_TRUE(EventuallyNoneMarked(mark));
  p->reset();
  std::filesystem::remove(ready);
}

TEST(ProcessTest, NothingOfASupervisedChildOutlivesItsSupervisorKilledHard) {
  // As the program is: what the killed supervisor leaves comes to us.
  BecomeSubreaper();
  const std::string mark = "TOLVAR_SUPERVISE_MARK=" + std::to_string(::getpid()) + "-supervisor";
  const auto ready = std::filesystem::temp_directory_path() / (mark.substr(mark.find('=') + 1) + ".ready");
  std::filesystem::remove(ready);
  Options o = Sh(StubbornServer(ready, "while :; do sleep 1; done"));
  o.env = {mark, std::string("PATH=") + std::getenv("PATH")};
  o.supervised = true;
  auto p = Process::Spawn(o);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(EventuallyExists(ready));
  EXPECT_TRUE(EventuallyMarkedAtLeast(mark, 4));
  ASSERT_EQ(::kill((*p)->pid(), SIGKILL), 0);
  auto st = (*p)->Wait(Context::Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(EventuallyNoneMarked(mark));
  p->reset();
  std::filesystem::remove(ready);
}

TEST(ProcessTest, OrphansAreEndedButOtherChildrenOfOursAreLeftAlone) {
  BecomeSubreaper();
  // A child started past this layer that stays in our group and session,
  // as the web view's processes are.
  const pid_t ours = ::fork();
  ASSERT_GE(ours, 0);
  if (ours == 0) {
    ::pause();
    ::_exit(0);
  }
  // An orphan: its parent ends at once and it has left our session.
  auto p = Process::Spawn(Sh("setsid sleep 1000 >/dev/null 2>&1 </dev/null & echo $!"));
  ASSERT_TRUE(p.has_value());
  const int orphan = std::stoi(ReadAllStdout(**p));
  ASSERT_TRUE((*p)->Wait(Context::Background()).has_value());
  EndOrphans();
  EXPECT_EQ(ProcState(orphan), ' ');
  EXPECT_NE(ProcState(ours), ' ');
  EXPECT_NE(ProcState(ours), 'Z');
  ::kill(ours, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(ours, &status, 0), ours);
}

TEST(ProcessTest, WhatALaunchStartsIsNotAdopted) {
  BecomeSubreaper();
  int during = -1;
  RunDetached([&] { ::prctl(PR_GET_CHILD_SUBREAPER, &during); });
  int after = -1;
  ::prctl(PR_GET_CHILD_SUBREAPER, &after);
  EXPECT_EQ(during, 0);
  EXPECT_EQ(after, 1);
}

TEST(ProcessTest, AStoppedChildIsToldFromARunningOne) {
  for (const bool supervised : {false, true}) {
    SCOPED_TRACE(supervised ? "supervised" : "plain");
    Options o{.program = "sleep", .args = {"1000"}, .supervised = supervised};
    auto p = Process::Spawn(o);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_FALSE((*p)->Stopped());
    // The program itself, under the supervisor when there is one.
    int target = (*p)->pid();
    if (supervised) {
      for (int i = 0; i < 3000 && target == (*p)->pid(); ++i) {
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
          const std::string name = e.path().filename().string();
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          std::ifstream in(e.path() / "stat");
          std::string line;
          std::getline(in, line);
          auto close = line.rfind(')');
          if (close == std::string::npos) continue;
          std::istringstream rest(line.substr(close + 2));
          char state;
          int ppid;
          rest >> state >> ppid;
          if (ppid == (*p)->pid() && line.find("(sleep)") != std::string::npos) target = std::stoi(name);
        }
        if (target == (*p)->pid()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_NE(target, (*p)->pid());
    }
    ASSERT_EQ(::kill(target, SIGSTOP), 0);
    bool stopped = false;
    for (int i = 0; i < 3000 && !(stopped = (*p)->Stopped()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stopped);
    ASSERT_EQ(::kill(target, SIGCONT), 0);
    bool running = false;
    for (int i = 0; i < 3000 && !(running = !(*p)->Stopped()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(running);
    ASSERT_TRUE((*p)->Kill());
  }
}

TEST(ProcessTest, ASupervisedChildGetsItsCommandAndEnvironmentVerbatim) {
  for (const bool inherit : {false, true}) {
    SCOPED_TRACE(inherit ? "inherited environment" : "environment list");
    Options o{.program = "sh",
              .args = {"-c", "echo \"$0|$1|$2|${TOLVAR_SUPERVISED_COMMAND-none}|${PATH+path}|$A\"", "zero",
                       "a b", "1:x"},
              .supervised = true};
    if (!inherit) o.env = {"A=1", std::string("PATH=") + std::getenv("PATH")};
    auto p = Process::Spawn(o);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(ReadAllStdout(**p), inherit ? "zero|a b|1:x|none|path|\n" : "zero|a b|1:x|none|path|1\n");
    auto st = (*p)->Wait(Context::Background());
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0);
  }
}

}  // namespace
}  // namespace tolvar::process
