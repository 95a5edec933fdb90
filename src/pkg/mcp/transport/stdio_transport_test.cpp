/*
 * Drives StdioTransport against real child processes and checks how lines are framed, how the end
 * of a process shows up, and what reaches the standard error log. Most tests start the program
 * named by FAKE_MCP_SERVER, send it tools/call requests and read the answers; where exact output
 * bytes or the process tree matter, a shell script takes its place. The usual order is to build a
 * transport, apply setters, start it, exchange lines and close it, and log files are read after
 * Close, because the copying of standard error must be finished by then. Process checks read
 * /proc, so they need Linux.
 */
#include "pkg/mcp/transport/stdio_transport.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/utils/fs.h"
#include "pkg/utils/json.h"

namespace tolvar::mcp::transport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class StdioTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's directory. A reused process id can still meet old leftovers, hence the removal
    // before the creation.
    dir_ = fs::temp_directory_path() / ("stdio-transport-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The transport comes back unstarted, so a test can still call setters. An empty `env` lets the
  // child inherit our environment, and an empty `log` sends its standard error to the application
  // log.
  std::unique_ptr<StdioTransport> Fake(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                                       std::string log = "") {
    auto t = NewStdioTransport(FAKE_MCP_SERVER, std::move(args), std::move(env), "fake", std::move(log));
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }

  // For tests that need exact output bytes or a certain process tree. A script that begins with
  // `exec` turns the child itself into that command, with no shell left in between.
  static std::unique_ptr<StdioTransport> Shell(const std::string& script) {
    auto t = NewStdioTransport("sh", {"-c", script}, {}, "sh", "");
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }

  // JSON escapes a line feed inside a string, so an argument such as "one\ntwo" still travels as a
  // single line of the protocol.
  static std::string Call(int id, const std::string& tool, Json args = Json::object()) {
    return DumpJson(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                         {"params", Json{{"name", tool}, {"arguments", std::move(args)}}}});
  }

  // Blocks until Receive gives a line, an error or the end. An error fails the test and then also
  // yields "<end>", so the caller's comparison fails too instead of reading an absent value.
  static std::string Line(Transport& t) {
    auto m = t.Receive();
    EXPECT_TRUE(m.has_value()) << m.error().message();
    if (!m || !*m) return "<end>";
    return **m;
  }

  static std::string ResultText(const std::string& line) {
    // A line that does not parse gives a marker that no test expects, so the comparison fails and
    // prints something readable.
    auto j = ParseJson(line);
    if (!j) return "<not json>";
    return (*j)["result"]["content"][0].value("text", "");
  }

  fs::path dir_;
};

// 'Z' for a zombie, ' ' when the process no longer exists.
char ProcState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A zombie keeps its stat file until its parent waits for it, so ' ' shows that the process was
  // collected, not merely that it died.
  if (!std::getline(in, line)) return ' ';
  // The program name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the right: in "42 (a) b) S 1" the last ')' is the one before the state, and 'S' is two
  // places after it.
  auto close = line.rfind(')');
  return close + 2 < line.size() ? line[close + 2] : '?';
}

TEST_F(StdioTransportTest, CarriesLinesBothWaysAndClosesOnce) {
  auto t = Fake();
  EXPECT_FALSE(t->IsRunning());
  ASSERT_TRUE(t->Start());
  EXPECT_TRUE(t->IsRunning());
  ASSERT_TRUE(t->Send(Call(2, "echo", {{"text", "one\ntwo"}})));
  EXPECT_EQ(ResultText(Line(*t)), "one\ntwo");
  int pid = t->PidForTesting();
  ASSERT_TRUE(t->Close());
  EXPECT_FALSE(t->IsRunning());
  EXPECT_EQ(ProcState(pid), ' ');  // collected, no zombie
  EXPECT_TRUE(t->Close());
  auto s = t->Send("{}");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "transport is closed");
  auto r = t->Receive();
  // Both outcomes are accepted after Close: the error, or an end without a line.
  EXPECT_TRUE(!r.has_value() ? r.error().message() == "transport closed" : !r->has_value());
}

TEST_F(StdioTransportTest, LinesUpToTheLimitAreWholeAndLongerOnesAreDroppedToTheirLineFeed) {
  // The limit does not count the line feed: 16777216 bytes arrive whole, and one byte more loses
  // the line.
  auto t = Fake({"--stdout-size", std::to_string(kMaxLineLength)});
  ASSERT_TRUE(t->Start());
  EXPECT_EQ(Line(*t), std::string(kMaxLineLength, 'a'));
  EXPECT_EQ(Line(*t), "after");
  ASSERT_TRUE(t->Close());

  auto u = Fake({"--stdout-size", std::to_string(kMaxLineLength + 1)});
  ASSERT_TRUE(u->Start());
  auto r = u->Receive();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "message of 16777217 bytes from the server exceeds the limit of 16777216 bytes");
  // The payload is how a caller learns which request lost its answer. A line of plain letters has
  // no id to find, so the id is null.
  ASSERT_NE(r.error().Payload<LostLine>(), nullptr);
  EXPECT_TRUE(r.error().Payload<LostLine>()->id.is_null());
  // Reading goes on with the next line, and the server with the next call.
  EXPECT_EQ(Line(*u), "after");
  ASSERT_TRUE(u->Send(Call(2, "echo", {{"text", "next"}})));
  EXPECT_EQ(ResultText(Line(*u)), "next");
  ASSERT_TRUE(u->Close());
}

TEST(FindAnswerIDTest, IdsAtEitherEndOfALongAnswer) {
  struct Case {
    const char* head;
    const char* tail;
    Json id;
  };
  // A null id means none could be told for certain. Position decides as well as spelling: in the
  // row whose tail ends in "}}", the "id":9 lies two braces in from the end and so belongs to an
  // inner object, while "id":12 lies one brace in and is the answer's. A fractional number and a
  // string with an escape are not taken as ids either.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"content":[)", R"("}]}})", 7},
      {R"({ "jsonrpc" : "2.0" , "id" : "abc", "result")", "...}}", "abc"},
      {R"({"result":{"content":[{"text":"aaa)", R"(aaa"}]},"jsonrpc":"2.0","id":12})", 12},
      {R"({"result":{)", R"(},"id" : "x-1" }  )", "x-1"},
      // An "id" inside the result is not the answer's.
      {R"({"result":{"id":5,"content":)", R"(]}}})", nullptr},
      {R"({"jsonrpc":"2.0","result":{"id":5})", R"("data":{"id":9}})", nullptr},
      {"aaaa", "aaaa", nullptr},
      {R"({"id":1.5,"result":)", "}", nullptr},
      {R"({"id":"a\"b","result")", "}", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindAnswerID(c.head, c.tail), c.id) << c.head << " ... " << c.tail;
  }
}

TEST_F(StdioTransportTest, LineEndsCarriageReturnsEmptyAndLastLines) {
  // The doubled backslashes leave the escapes for printf to expand. A carriage return is dropped
  // just before a line feed but kept inside "b\rc", an empty line is delivered as a message, and
  // the last line counts although no line feed follows it.
  auto t = Shell("printf 'a\\r\\n\\nb\\rc\\nlast'");
  ASSERT_TRUE(t->Start());
  EXPECT_EQ(Line(*t), "a");
  EXPECT_EQ(Line(*t), "");
  EXPECT_EQ(Line(*t), "b\rc");
  EXPECT_EQ(Line(*t), "last");
  // The stream has ended; nothing more until Close.
  ASSERT_TRUE(t->Close());
  auto r = t->Receive();
  EXPECT_TRUE(!r.has_value() || !r->has_value());
}

TEST_F(StdioTransportTest, MissingProgramFailsToStart) {
  // Building the transport starts nothing, so an unknown program is noticed by Start and not here.
  auto t = NewStdioTransport("tolvar-no-such-server", {}, {}, "x", "");
  ASSERT_TRUE(t.has_value());
  auto s = (*t)->Start();
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), StartsWith("failed to start process: "));
  EXPECT_FALSE((*t)->IsRunning());
  EXPECT_TRUE((*t)->Close());
  // Close after a failed start must still end the queue; otherwise Receive would wait for a line
  // that no process can send.
  auto r = (*t)->Receive();
  EXPECT_TRUE(r.has_value() && !r->has_value());
}

TEST_F(StdioTransportTest, EnvironmentListIsWholeOrInherited) {
  ::setenv("TOLVAR_TRANSPORT_TEST_VAR", "inherited", 1);
  auto inherit = Fake();
  ASSERT_TRUE(inherit->Start());
  ASSERT_TRUE(inherit->Send(Call(2, "env", {{"name", "TOLVAR_TRANSPORT_TEST_VAR"}})));
  EXPECT_EQ(ResultText(Line(*inherit)), "inherited");
  ASSERT_TRUE(inherit->Close());

  // One entry is enough to replace the whole environment, so the variable set above is no longer
  // visible to this child.
  auto own = Fake({}, {"API_TOKEN=s3cret"});
  ASSERT_TRUE(own->Start());
  ASSERT_TRUE(own->Send(Call(2, "env", {{"name", "TOLVAR_TRANSPORT_TEST_VAR"}})));
  EXPECT_EQ(ResultText(Line(*own)), "<unset>");
  ASSERT_TRUE(own->Send(Call(3, "env", {{"name", "API_TOKEN"}})));
  EXPECT_EQ(ResultText(Line(*own)), "s3cret");
  ASSERT_TRUE(own->Close());
  ::unsetenv("TOLVAR_TRANSPORT_TEST_VAR");
}

TEST_F(StdioTransportTest, ChildIgnoringEndOfInputIsKilled) {
  auto t = Fake({"--ignore-eof"});
  // This child does not leave at the end of its input, so Close waits out the full grace before it
  // kills; 20 ms replaces the default of 3 s.
  t->SetExitGraceForTesting(std::chrono::milliseconds(20));
  ASSERT_TRUE(t->Start());
  // The answer proves that the child is up and serving before Close begins.
  ASSERT_TRUE(t->Send(Call(2, "echo", {{"text", "x"}})));
  EXPECT_EQ(ResultText(Line(*t)), "x");
  int pid = t->PidForTesting();
  ASSERT_TRUE(t->Close());
  EXPECT_EQ(ProcState(pid), ' ');
}

TEST_F(StdioTransportTest, CloseReachesWhatTheServerStartedInItsGroup) {
  // The leader leaves at the end of its input; its child holds stdout open.
  auto t = Shell("sleep 1000 & echo $!; cat >/dev/null");
  ASSERT_TRUE(t->Start());
  int grandchild = std::stoi(Line(*t));
  ASSERT_TRUE(t->Close());
  bool dead = false;
  // The grandchild is not ours to wait for, so it may stay a zombie until whoever adopted it
  // collects it; 'Z' therefore counts as dead. The limit of 120 s is far below the 1000 s of the
  // sleep, so a pass means it was killed and did not just finish.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       !dead && std::chrono::steady_clock::now() < end;) {
    char s = ProcState(grandchild);
    dead = s == ' ' || s == 'Z';
    if (!dead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dead);
}

TEST_F(StdioTransportTest, CrashAndClosedOutputEndTheStreamOnce) {
  for (const char* tool : {"crash", "close_stdout"}) {
    auto t = Fake();
    ASSERT_TRUE(t->Start());
    ASSERT_TRUE(t->Send(Call(2, tool)));
    // This tool answers before it closes its output, and that line must still arrive ahead of the
    // end; "crash" gives no answer to read.
    if (std::string(tool) == "close_stdout") {
      EXPECT_EQ(ResultText(Line(*t)), "closing");
    }
    // The end of the output is the end of the stream, again and again,
    // without an error to loop on.
    for (int i = 0; i < 3; ++i) {
      auto r = t->Receive();
      ASSERT_TRUE(r.has_value()) << tool << ": " << r.error().message();
      EXPECT_FALSE(r->has_value()) << tool;
    }
    int pid = t->PidForTesting();
    ASSERT_TRUE(t->Close());
    EXPECT_EQ(ProcState(pid), ' ') << tool;
  }
}

// Here nobody adopts what the killed supervisor leaves (the program does):
// the child the server left outside its group keeps the output pipe open,
// and the end must come all the same.
TEST_F(StdioTransportTest, TheOutputEndsWithTheProcessEvenWhenAChildHoldsThePipe) {
  // The path holds our process id and the test name, so finding it on a command line later picks
  // out this test's escapee and no unrelated process.
  const std::string marker = (dir_ / "escapee-marker").string();
  auto t = Fake({"--escapee", "--record", marker});
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->Send(Call(2, "echo", {{"text", "up"}})));
  EXPECT_EQ(ResultText(Line(*t)), "up");
  EXPECT_EQ(t->State().kind, PeerState::Kind::kRunning);
  // The signal goes to the one process, not to its group, and Close has not been called, so the
  // transport has to notice the end by itself.
  ASSERT_EQ(::kill(t->PidForTesting(), SIGKILL), 0);
  auto end = t->Receive();
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(t->State().kind, PeerState::Kind::kEnded);
  EXPECT_EQ(t->State().reason, "server process exited: signal: killed");
  ASSERT_TRUE(t->Close());
  // The escapee is ours to end here.
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Entries of /proc that are not processes have no readable cmdline and give an empty string,
    // so std::stoi sees just the numeric name of a match. Arguments are separated by NUL bytes,
    // which std::string holds and searches without trouble.
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find(marker) != std::string::npos) ::kill(std::stoi(e.path().filename().string()), SIGKILL);
  }
}

TEST_F(StdioTransportTest, ConcurrentSendsNeverInterleave) {
  auto t = Fake();
  ASSERT_TRUE(t->Start());
  constexpr int kThreads = 6;
  constexpr int kEach = 20;
  // Far above the 4096 bytes that Linux writes to a pipe in one piece, so without the write lock
  // parts of two messages could mix.
  const std::string payload(20000, 'p');  // several pipe writes per message
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kThreads; ++i) {
      senders.emplace_back([&, i] {
        for (int k = 0; k < kEach; ++k) {
          // The id carries the sender: thread 3 with k = 7 sends 3007, and 3007 / 1000 gives 3
          // again. This works while kEach stays below 1000.
          EXPECT_TRUE(t->Send(Call(i * 1000 + k, "echo", {{"text", payload + std::to_string(i)}})));
        }
      });
    }
    // Reads while the senders are still running. The 120 answers exceed what the queue of 10 lines
    // and the pipes can hold, so joining the senders first could leave both sides waiting for each
    // other.
    for (int n = 0; n < kThreads * kEach; ++n) {
      auto j = ParseJson(Line(*t));
      ASSERT_TRUE(j.has_value());
      int id = (*j)["id"].get<int>();
      EXPECT_EQ((*j)["result"]["content"][0]["text"], payload + std::to_string(id / 1000));
    }
  }
  ASSERT_TRUE(t->Close());
}

TEST_F(StdioTransportTest, CloseWakesASendStuckOnAFullPipe) {
  auto t = Shell("exec sleep 1000");  // never reads its input
  t->SetExitGraceForTesting(std::chrono::milliseconds(20));
  ASSERT_TRUE(t->Start());
  // Declared after `t`, so it is joined before the transport is destroyed. If Close wins the race,
  // Send fails because the transport is closed, and the expectation holds in either order.
  std::jthread sender([&] {
    auto s = t->Send(std::string(4 << 20, 'x'));
    EXPECT_FALSE(s.has_value());
  });
  ASSERT_TRUE(t->Close());
}

TEST_F(StdioTransportTest, StandardErrorGoesToTheLogFile) {
  fs::path log = dir_ / "fake.log";
  auto t = Fake({"--stderr", "started up"}, {}, log.string());
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->Send(Call(2, "stderr", {{"text", "second line"}})));
  EXPECT_EQ(ResultText(Line(*t)), "written");
  ASSERT_TRUE(t->Close());
  EXPECT_EQ(*ReadFile(log), "started up\nsecond line\n");

  // Appended to on the next start.
  auto again = Fake({"--stderr", "third"}, {}, log.string());
  ASSERT_TRUE(again->Start());
  // No request was exchanged, so Close must let the child's remaining standard error through
  // before the file is read.
  ASSERT_TRUE(again->Close());
  EXPECT_EQ(*ReadFile(log), "started up\nsecond line\nthird\n");
}

TEST_F(StdioTransportTest, LogFileIsTheOwnersOnlyAndHoldsNoSecret) {
  fs::path log = dir_ / "secret.log";
  // An older log that others could read is closed to them.
  ASSERT_TRUE(WriteFileAtomic(log, "old\n", 0644));
  auto t = Fake({"--stderr", "token=sk-live-abcdef"}, {}, log.string());
  // The second value is under 6 bytes and stays readable in the log; the first is replaced
  // wherever it occurs.
  t->SetSecretValues({"sk-live-abcdef", "abc"});
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->Send(Call(2, "stderr", {{"text", "abc sk-live-abcdef"}})));
  EXPECT_EQ(ResultText(Line(*t)), "written");
  ASSERT_TRUE(t->Close());
  EXPECT_EQ(*ReadFile(log), "old\ntoken=********\nabc ********\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StdioTransportTest, LogFileOverTwoMebibytesIsEmptiedAtStart) {
  struct Case {
    std::uintmax_t size;
    bool emptied;
  };
  // A log of exactly the limit is kept and appended to; one byte more empties it.
  for (const Case& c : {Case{kMaxLogFileSize, false}, Case{kMaxLogFileSize + 1, true}}) {
    fs::path log = dir_ / "big.log";
    ASSERT_TRUE(WriteFileAtomic(log, std::string(c.size, 'o')));
    auto t = Fake({"--stderr", "fresh"}, {}, log.string());
    ASSERT_TRUE(t->Start());
    ASSERT_TRUE(t->Close());
    std::string text = *ReadFile(log);
    if (c.emptied) {
      EXPECT_THAT(text, ::testing::MatchesRegex(
                            "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[SYSTEM\\] Log file truncated as "
                            "it exceeded 2MB\nfresh\n"));
    } else {
      // The 6 bytes are "fresh\n", added directly after the old content with no notice in between.
      EXPECT_EQ(text.size(), c.size + 6);
      EXPECT_TRUE(text.ends_with("ofresh\n"));
    }
  }
}

TEST_F(StdioTransportTest, AFloodOfStandardErrorKeepsTheLogWithinItsCap) {
  fs::path log = dir_ / "flood.log";
  auto t = Fake({"--stderr", "first"}, {}, log.string());
  ASSERT_TRUE(t->Start());
  // Three times the cap cannot fit in the log and its single older copy, so the oldest output has
  // to be given up.
  ASSERT_TRUE(t->Send(Call(2, "flood", {{"size", 3 * kMaxRunningLogSize}})));
  EXPECT_EQ(ResultText(Line(*t)), "written");
  ASSERT_TRUE(t->Close());
  const fs::path older = log.string() + ".1";
  ASSERT_TRUE(fs::exists(older));
  EXPECT_LE(fs::file_size(log), kMaxRunningLogSize);
  EXPECT_LE(fs::file_size(older), kMaxRunningLogSize);
  // The newest lines are kept, and the new file says where the rest went.
  std::string text = *ReadFile(log);
  EXPECT_THAT(text, HasSubstr("[SYSTEM] Log file rotated at "));
  EXPECT_TRUE(text.ends_with("flood end\n"));
  EXPECT_EQ(fs::status(older).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StdioTransportTest, AnOverlongStandardErrorLineIsCutAndTheLogGoesOn) {
  fs::path log = dir_ / "err.log";
  auto t = Fake({"--stderr", "before", "--stderr-size", std::to_string(kMaxStderrLineLength + 1)}, {}, log.string());
  ASSERT_TRUE(t->Start());
  // Far more than the pipe holds; the server must not block on it.
  ASSERT_TRUE(t->Send(Call(2, "stderr", {{"size", 300000}})));
  EXPECT_EQ(ResultText(Line(*t)), "written");
  ASSERT_TRUE(t->Send(Call(3, "stderr", {{"size", kMaxStderrLineLength}})));
  EXPECT_EQ(ResultText(Line(*t)), "written");
  ASSERT_TRUE(t->Send(Call(4, "stderr", {{"text", "after"}})));
  EXPECT_EQ(ResultText(Line(*t)), "written");
  ASSERT_TRUE(t->Close());
  // Exactly 65535 bytes pass without a note, as the second run of 's' shows. Of the 300000 bytes,
  // 65535 are kept and the note counts the other 234465.
  EXPECT_EQ(*ReadFile(log), "before\n" + std::string(kMaxStderrLineLength, 'e') + " [... 1 more bytes of this line cut]\n" +
                                std::string(kMaxStderrLineLength, 's') + " [... " +
                                std::to_string(300000 - kMaxStderrLineLength) + " more bytes of this line cut]\n" +
                                std::string(kMaxStderrLineLength, 's') + "\nafter\n");
}

// A server may print a secret as its JSON encoder spells it, or wrapped
// over two lines; neither reaches its log.
TEST_F(StdioTransportTest, LogFileHoldsNoSecretInAnySpellingOrSplitOverLines) {
  fs::path log = dir_ / "hostile.log";
  auto t = Fake({}, {}, log.string());
  // The literal is split after \xa9 because a hex escape takes in as many hex digits as follow,
  // and the 'c' of the next word would be one of them.
  t->SetSecretValues({"s\xc3\xa9" "cret/v\xf0\x9f\x94\x91lue-42"});
  ASSERT_TRUE(t->Start());
  // Covers lower and upper case hex digits, the slash with and without its backslash, and the
  // secret broken by a line feed both as raw bytes and in escaped form.
  const std::vector<std::string> written = {
      R"({"key":"s\u00e9cret\/v\ud83d\udd11lue-42"})",
      R"({"key":"s\u00E9cret/v\uD83D\uDD11lue-42"})",
      "key s\xc3\xa9" "cret/v\xf0\x9f\x94\x91\nlue-42 and on",
      R"(key "s\u00e9cret\/)" "\n" R"(v\ud83d\udd11lue-42")",
      "plain line",
  };
  int id = 2;
  for (const auto& w : written) {
    ASSERT_TRUE(t->Send(Call(id++, "stderr", {{"text", w}})));
    EXPECT_EQ(ResultText(Line(*t)), "written");
  }
  ASSERT_TRUE(t->Close());
  // A secret split over two lines leaves its mask on the first, while its rest vanishes from the
  // second. The line feed between them stays, so "key ********" is followed by " and on".
  EXPECT_EQ(*ReadFile(log), "{\"key\":\"********\"}\n{\"key\":\"********\"}\nkey ********\n and on\n"
                            "key \"********\n\"\nplain line\n");
}

TEST_F(StdioTransportTest, UnopenableLogFileFallsBackToTheApplicationLog) {
  auto t = Fake({"--stderr", "to the app log"}, {}, (dir_ / "missing" / "x.log").string());
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->Send(Call(2, "echo", {{"text", "still works"}})));
  EXPECT_EQ(ResultText(Line(*t)), "still works");
  ASSERT_TRUE(t->Close());
  // The missing directory is not created; a bad log path costs the log file but not the server.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace tolvar::mcp::transport
