/*
 * Drives the connector, the container, the health monitor and the server listing against a fake
 * tool server that runs as a real process. Each fixture test saves definitions or builds a
 * configuration, starts servers, and then judges the outcome from two sides: what the API reports,
 * and what is left in /proc and in the file where the fake server records its requests. One path
 * is shared by both checks, since it names the record file and also marks the server's command
 * line. Tests that depend on a request being under way poll for its trace first, because acting
 * earlier would exercise a different path.
 */
#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/mcp/config/store.h"
#include "pkg/mcp/external/connector.h"
#include "pkg/mcp/external/container.h"
#include "pkg/mcp/external/environment.h"
#include "pkg/mcp/external/health_monitor.h"
#include "pkg/mcp/external/listing.h"
#include "pkg/mcp/external/start_failure.h"
#include "pkg/secrets/keyring.h"
#include "pkg/secrets/secrets.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"
#include "platform/process/process.h"

namespace tolvar::mcp::external {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Processes whose command line holds `marker`.
int CountProcesses(const std::string& marker) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the all-digit entries of /proc are processes; the rest, such as "meminfo", are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd;
    std::string stat;
    try {
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      cmd.assign(std::istreambuf_iterator<char>(in), {});
      std::ifstream st(e.path() / "stat");
      std::getline(st, stat);
    } catch (const std::exception&) {
      continue;  // ended while it was read
    }
    // The stat line reads like "57 (name) S 41 ...", and the name may itself hold spaces or
    // brackets, so the last closing bracket is the one to count from. The state letter stands two
    // characters after it.
    auto close = stat.rfind(')');
    bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    // The command line is read before the state, so a process that dies between the two reads
    // still shows its marker here. The zombie check keeps it from being counted as running.
    if (!zombie && cmd.find(marker) != std::string::npos) ++n;
  }
  return n;
}

// Gives each test its own folder, an in-memory keyring and a marker path inside that folder. The
// unique folder name makes the marker unique too, so process counts are not disturbed by another
// test's servers.
class ExternalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("tolvar-mcp-external-" + NewKsuid());
    fs::create_directories(base_);
    tolvar::config::testing::SetConfigProvider(
        std::make_unique<tolvar::config::ProductionConfig>(base_.string(), tolvar::config::FolderCandidates{}));
    keyring_ = std::make_shared<secrets::MemoryKeyring>();
    secrets::SetDefaultKeyring(keyring_);
    // The file does not exist yet; the fake server creates it when it records its first request.
    marker_ = (base_ / "marker").string();
  }
  void TearDown() override {
    secrets::SetDefaultKeyring(nullptr);
    fs::remove_all(base_);
  }

  // A fake server whose command line carries this test's marker.
  config::MCPServerConfig Fake(std::vector<std::string> args = {}, std::string type = "") {
    // The marker goes in as an ordinary argument, which puts it on the process's command line
    // where CountProcesses finds it. It follows the caller's own arguments, so those keep their
    // positions.
    args.push_back("--record");
    args.push_back(marker_);
    return config::MCPServerConfig{.name = "", .command = FAKE_MCP_SERVER, .args = std::move(args), .type = std::move(type)};
  }
  // An ASSERT macro returns from the function it stands in, so this helper has to return void. A
  // failed save marks the test as failed but does not leave the test body.
  void Save(const std::string& id, const config::MCPServerConfig& c) { ASSERT_TRUE(config::saveMCPServerConfig(id, c)); }

  // An empty server id makes the container look for a server by the tool's name; a given one sends
  // the call to that server or fails.
  static tool_call::ToolCall Call(std::string name, Json input = Json::object(), std::string server = "") {
    return tool_call::ToolCall{.id = "c1", .name = std::move(name), .input = std::move(input), .server_id = std::move(server)};
  }
  // How many times the server was asked to run the tool, over every process.
  int CallsOf(const std::string& tool) const {
    auto text = ReadFile(marker_);
    // No file means that no server has recorded anything yet, which the polling loops rely on
    // while they wait for a first call.
    if (!text) return 0;
    int n = 0;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      // Parsing without exceptions turns a half-written last line into a discarded value, which is
      // not an object and so is skipped. This lets a test read the file while the server is still
      // writing to it.
      Json m = Json::parse(line, nullptr, false);
      if (m.is_object() && m.value("method", "") == "tools/call" && m["params"].value("name", "") == tool) ++n;
    }
    return n;
  }
  static std::string Text(const Result<tool_call::ToolResult>& r) {
    // An error becomes text, so a comparison that fails prints the reason instead of reading a
    // result that is not there.
    if (!r) return "<error: " + r.error().message() + ">";
    return r->content.empty() ? "" : r->content[0].text;
  }

  static ContainerTimings Quick() {
    // The pauses around a restart are zero, but a start still gets 20 s so that a slow machine
    // does not fail it. The settle time is not set and keeps its default of 300 ms.
    return ContainerTimings{.after_stop = 0ms, .before_start = 0ms, .start_limit = 20s, .stay_up = 0ms,
                            .max_retries = 3, .retry_delay = 10ms};
  }

  fs::path base_;
  std::shared_ptr<secrets::MemoryKeyring> keyring_;
  std::string marker_;
};

TEST_F(ExternalTest, EnvironmentIsInheritedThenPlainThenSecret) {
  config::MCPServerConfig c{.command = "x", .env = {{"A", "1"}}, .secret_keys = {"K"}};
  auto without = prepareEnvironment("srv", c);
  // How many inherited variables come first depends on the machine, so the checks count from the
  // end: the plain entry is second to last and the secret is last.
  ASSERT_GE(without.entries.size(), 2u);
  EXPECT_EQ(without.entries[without.entries.size() - 2], "A=1");
  EXPECT_EQ(without.entries.back(), "K=");
  EXPECT_TRUE(without.secret_values.empty());
  // The bound i + 2 leaves out the last two entries. With eight entries it checks 0 to 5, which
  // must all be inherited names.
  for (std::size_t i = 0; i + 2 < without.entries.size(); ++i) {
    std::string name = without.entries[i].substr(0, without.entries[i].find('='));
    EXPECT_THAT(name, AnyOf("PATH", "HOME", "USER", "TMPDIR", "TEMP", "TMP"));
  }
  ASSERT_TRUE(secrets::SaveMCPSecret("srv", "K", "s3cret-value"));
  auto with = prepareEnvironment("srv", c);
  EXPECT_EQ(with.entries.back(), "K=s3cret-value");
  EXPECT_THAT(with.secret_values, ElementsAre("s3cret-value"));
}

TEST_F(ExternalTest, ConnectorRunsCallsAndReconnectsAtMostThreeTimes) {
  // The third argument is the number of reconnects the connector may make, and the steps below use
  // it up exactly: one after the first JSON-RPC error, two more later, none for the last.
  auto c = ServerConnector::New("fake", Fake(), 3, 10ms);
  ASSERT_TRUE(c->Connect(Context::Background()));
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(c->GetTools().size(), 14u);
  EXPECT_EQ(c->GetServerInfo()->name, "fake-mcp");
  EXPECT_EQ(Text(c->ExecuteTool(Context::Background(), Call("echo", {{"text", "hi"}}), "ex")), "hi");

  // A tool's own failure is a result, with no reconnect.
  int pid = c->PidForTesting();
  auto own = c->ExecuteTool(Context::Background(), Call("raw_result", {{"result", Json::parse(
      R"({"isError":true,"content":[{"type":"text","text":"nope"}]})")}}), "ex");
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->is_error);
  // An unchanged pid is the proof that no reconnect took place.
  EXPECT_EQ(c->PidForTesting(), pid);

  // A JSON-RPC error: a new process for the calls after it, and no retry.
  auto failed = c->ExecuteTool(Context::Background(), Call("rpc_error", {{"message", "bad"}}), "ex");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to call tool: server returned error: bad");
  // The error carries a whole tool result as its payload. The two texts differ: the result's has
  // "failed to execute tool: " in front, the error's own message does not.
  const auto* result = failed.error().Payload<tool_call::ToolResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->is_error);
  EXPECT_EQ(result->error, "failed to execute tool: failed to call tool: server returned error: bad");
  EXPECT_EQ(CallsOf("rpc_error"), 1);
  EXPECT_NE(c->PidForTesting(), pid);
  // Exactly one process shows that the old one was ended and not merely left behind when the new
  // one took over.
  EXPECT_EQ(CountProcesses(marker_), 1);

  // Two more reconnects are used up; then a failing call gets its answer at
  // once and the process in place keeps serving.
  (void)c->ExecuteTool(Context::Background(), Call("rpc_error", {{"message", "bad"}}), "ex");
  (void)c->ExecuteTool(Context::Background(), Call("rpc_error", {{"message", "bad"}}), "ex");
  // Three reconnects are now spent, so this pid belongs to the last process the connector will
  // start by itself.
  pid = c->PidForTesting();
  auto last = c->ExecuteTool(Context::Background(), Call("rpc_error", {{"message", "bad"}}), "ex");
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().Payload<tool_call::ToolResult>()->error,
            "failed to execute tool: failed to call tool: server returned error: bad");
  EXPECT_EQ(c->PidForTesting(), pid);
  EXPECT_EQ(Text(c->ExecuteTool(Context::Background(), Call("echo", {{"text", "on"}}), "ex")), "on");
  ASSERT_TRUE(c->Disconnect());
  EXPECT_EQ(CountProcesses(marker_), 0);
}

TEST_F(ExternalTest, AKilledServerIsReplacedOnTheNextCall) {
  auto c = ServerConnector::New("fake", Fake(), 3, 10ms);
  ASSERT_TRUE(c->Connect(Context::Background()));
  int pid = c->PidForTesting();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Once it is gone no call can reach it, so the call goes to a new one. (A
  // call written to it while it was dying may have run and is not sent again.)
  for (int i = 0; i < 3000 && CountProcesses(marker_) > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(CountProcesses(marker_), 0);
  EXPECT_EQ(Text(c->ExecuteTool(Context::Background(), Call("echo", {{"text", "back"}}), "ex")), "back");
  // The answer alone would not show a replacement; the new pid does.
  EXPECT_NE(c->PidForTesting(), pid);
  ASSERT_TRUE(c->Disconnect());
  EXPECT_EQ(CountProcesses(marker_), 0);
}

// A call that reached the server is never sent again, whatever became of
// it; the reconnect serves only the calls after it.
TEST_F(ExternalTest, ACallThatReachedTheServerIsSentOnce) {
  struct Case {
    std::string tool;
    Json input;
    std::string error;  // part of the failure's text
  };
  // Four ways for a call to fail after it was delivered: no answer in time, an error answer, an
  // answer that cannot be read, and a server that dies over it. In none of them can the caller
  // know that the tool did not run, so each must be recorded once.
  const std::vector<Case> cases = {
      {"hang", Json::object(), "timed out"},
      {"rpc_error", {{"message", "refused"}}, "server returned error: refused"},
      {"unreadable", Json::object(), "unreadable answer"},
      {"crash", Json::object(), "failed to execute tool: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tool);
    fs::remove(marker_);
    auto c = ServerConnector::New("fake", Fake(), 3, 10ms);
    // Short enough that the hanging tool ends its case quickly; the other three fail without
    // needing it.
    c->SetCallTimeoutForTesting(300ms);
    ASSERT_TRUE(c->Connect(Context::Background()));
    auto r = c->ExecuteTool(Context::Background(), Call(k.tool, k.input), "ex");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Payload<tool_call::ToolResult>()->error, HasSubstr(k.error));
    EXPECT_THAT(r.error().Payload<tool_call::ToolResult>()->error, StartsWith("failed to execute tool: "));
    EXPECT_EQ(CallsOf(k.tool), 1);
    // The calls after it go to the new process.
    EXPECT_EQ(Text(c->ExecuteTool(Context::Background(), Call("echo", {{"text", "next"}}), "ex")), "next");
    ASSERT_TRUE(c->Disconnect());
  }
}

TEST_F(ExternalTest, StopDuringACallLeavesNoProcessBehind) {
  auto c = ServerConnector::New("fake", Fake(), 3, 10ms);
  ASSERT_TRUE(c->Connect(Context::Background()));
  // The call blocks until it is answered or cut off, so it runs on a thread of its own while this
  // one disconnects.
  auto call = std::async(std::launch::async,
                         [&] { return c->ExecuteTool(Context::Background(), Call("hang"), "ex"); });
  // The call is on its way once the server has recorded it.
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    auto text = ReadFile(marker_);
    if (text && text->find("\"hang\"") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(c->Disconnect());
  // This returns only because the disconnect ended the waiting call; the tool itself gives no
  // answer.
  auto r = call.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Payload<tool_call::ToolResult>()->error.rfind("failed to execute tool: ", 0), 0u);
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(CountProcesses(marker_), 0);
  EXPECT_FALSE(c->Connect(Context::Background()).has_value());  // a stopped connector stays stopped
}

TEST_F(ExternalTest, ConnectFailuresLeaveNothingRunning) {
  struct Case {
    config::MCPServerConfig config;
    const char* prefix;
  };
  // Each entry fails one stage later than the one before: the program cannot be found, the process
  // ends before the handshake, and the handshake succeeds but offers no tools. The prefix tells
  // connecting from listing.
  const Case cases[] = {
      {config::MCPServerConfig{.command = "tolvar-no-such-server"}, "failed to connect: "},
      {Fake({"--exit-at-start", "1"}), "failed to connect: "},
      {Fake({"--capabilities", "{}"}), "failed to list tools: server does not support tools"},
  };
  for (const auto& c : cases) {
    auto conn = ServerConnector::New("bad", c.config);
    auto st = conn->Connect(Context::Background());
    ASSERT_FALSE(st.has_value()) << c.prefix;
    EXPECT_THAT(st.error().message(), StartsWith(c.prefix));
    EXPECT_FALSE(conn->IsConnected());
  }
  // One that never answers is ended by the caller's scope.
  auto silent = ServerConnector::New("silent", Fake({"--no-initialize"}));
  // The fake server ignores initialize here, so only the 100 ms of this scope bring Connect back.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  EXPECT_FALSE(silent->Connect(ctx).has_value());
  // Looked up once, without polling, so a failed Connect has to have ended its process before it
  // returns. The earlier cases share the marker, so this covers their leftovers as well.
  EXPECT_EQ(CountProcesses(marker_), 0);
}

TEST_F(ExternalTest, ContainerStartsEveryServerAndCountsFailures) {
  Save("one", Fake());
  Save("two", Fake());
  Save("broken", config::MCPServerConfig{.command = "tolvar-no-such-server"});
  auto sc = std::make_shared<ServerContainer>(Quick());
  // The interval of an hour keeps periodic checks out of the test. None of the three definitions
  // is built-in, so the monitor would not restart them anyway.
  auto monitor = std::make_shared<HealthMonitor>(sc, HealthMonitorTimings{.check_interval = 1h});
  sc->SetHealthMonitor(monitor);
  auto st = sc->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to start 1 out of 3 servers");
  EXPECT_THAT(sc->GetRunningServers(), UnorderedElementsAre("one", "two"));
  // Two running servers with 14 tools each; the broken one adds none.
  EXPECT_EQ(sc->GetAllTools().size(), 28u);
  EXPECT_EQ(sc->GetServerTools("broken").error().message(), "server broken not found");

  // Routed by server id or by the tool's name.
  EXPECT_EQ(Text(sc->ExecuteTool(Context::Background(), Call("echo", {{"text", "a"}}, "two"), "ex")), "a");
  // Both running servers offer this tool, so either may answer. The test checks only that one of
  // them does.
  EXPECT_EQ(Text(sc->ExecuteTool(Context::Background(), Call("echo", {{"text", "b"}}), "ex")), "b");
  auto none = sc->ExecuteTool(Context::Background(), Call("nothing"), "ex");
  EXPECT_EQ(none.error().message(), "no server found providing tool nothing");
  EXPECT_EQ(sc->ExecuteTool(Context::Background(), Call("echo", {}, "gone"), "ex").error().message(),
            "server gone not found");

  // A second start of a running server starts nothing.
  int pid = sc->ConnectorForTesting("one")->PidForTesting();
  // Starting a running server counts as success, and the unchanged pid and the count of two show
  // that it neither replaced the process nor added one.
  ASSERT_TRUE(sc->StartServer("one"));
  EXPECT_EQ(sc->ConnectorForTesting("one")->PidForTesting(), pid);
  EXPECT_EQ(CountProcesses(marker_), 2);

  EXPECT_EQ(sc->StopServer("broken").error().message(), "server broken not found");
  sc->Stop();
  EXPECT_TRUE(sc->GetRunningServers().empty());
  EXPECT_EQ(CountProcesses(marker_), 0);
}

TEST_F(ExternalTest, StopCutsShortAStartThatHangs) {
  Save("silent", Fake({"--no-initialize"}));
  Save("fine", Fake());
  auto sc = std::make_shared<ServerContainer>(Quick());
  // Start waits for all servers, including the silent one, so it has to run on another thread for
  // Stop to be called meanwhile.
  auto start = std::async(std::launch::async, [&] { return sc->Start(); });
  // The healthy one comes up although the other one hangs in its handshake.
  for (auto end = std::chrono::steady_clock::now() + 120s; !sc->IsServerRunning("fine") && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sc->IsServerRunning("fine"));
  sc->Stop();
  auto st = start.get();
  ASSERT_FALSE(st.has_value());
  // The healthy server had already come up when Stop ended it, so it does not count as a failed
  // start. Only the hanging one does, which makes it 1 out of 2.
  EXPECT_EQ(st.error().message(), "failed to start 1 out of 2 servers");
  EXPECT_TRUE(sc->GetRunningServers().empty());
  EXPECT_EQ(CountProcesses(marker_), 0);
}

TEST_F(ExternalTest, RestartReplacesTheProcessAndReportsWhatWentWrong) {
  Save("srv", Fake());
  auto sc = std::make_shared<ServerContainer>(Quick());
  ASSERT_TRUE(sc->StartServer("srv"));
  int pid = sc->ConnectorForTesting("srv")->PidForTesting();
  ASSERT_TRUE(sc->RestartServer("srv"));
  EXPECT_TRUE(sc->IsServerRunning("srv"));
  EXPECT_NE(sc->ConnectorForTesting("srv")->PidForTesting(), pid);
  EXPECT_EQ(CountProcesses(marker_), 1);

  // A restart does not need the server to be running: with nothing to stop it goes on to the
  // start, and it is the missing definition that fails.
  auto missing = sc->RestartServer("nope");
  EXPECT_THAT(missing.error().message(), StartsWith("failed to start server nope: failed to get server config: "));

  // A killed server still counts as running until a call fails; a restart
  // replaces it all the same.
  ASSERT_EQ(::kill(sc->ConnectorForTesting("srv")->PidForTesting(), SIGKILL), 0);
  ASSERT_TRUE(sc->RestartServer("srv"));
  EXPECT_EQ(Text(sc->ExecuteTool(Context::Background(), Call("echo", {{"text", "up"}}, "srv"), "ex")), "up");
  sc->Stop();
  EXPECT_EQ(CountProcesses(marker_), 0);
}

TEST(StartFailureTest, ReasonsInTheUsersWords) {
  // Wraps from the inside out, so the first context is the one nearest the root and the last one
  // stands at the front of the message, as "failed to connect" does in what a connector returns.
  auto chain = [](Error root, std::vector<std::string> contexts) {
    for (const auto& c : contexts) root = Wrap(std::move(root), c);
    return root;
  };
  // The reason depends on the contexts as much as on the root error: the same 30 s time-out reads
  // as a missing answer to initialize in one case and to the tools list in another. Output lines
  // are added under a heading only when there are some.
  const struct {
    Error err;
    std::vector<std::string> tail;
    std::string want;
  } cases[] = {
      {chain(Error("exec: \"mcp-weather-servr\": executable file not found in $PATH", ErrorKind::kNotFound),
             {"failed to start process", "failed to start transport", "failed to start protocol", "failed to connect"}),
       {},
       "executable file not found in $PATH: mcp-weather-servr"},
      {chain(Error("request timed out after 30s", ErrorKind::kDeadlineExceeded),
             {"initialize request failed", "initialization failed", "failed to connect"}),
       {"loading model", "still loading"},
       "did not answer initialize within 30 s\nLast lines of its standard error:\nloading model\nstill loading"},
      {chain(Error("request timed out after 30s", ErrorKind::kDeadlineExceeded), {"failed to list tools", "failed to list tools"}),
       {},
       "did not answer the tools list within 30 s"},
      {chain(Error("server does not support tools"), {"failed to list tools"}), {}, "does not offer any tools"},
      {chain(Error("transport closed"), {"initialize request failed", "initialization failed", "failed to connect"}),
       {"Error: no folder allowed"},
       "ended before it answered initialize\nLast lines of its standard error:\nError: no folder allowed"},
      {chain(Error("write: Broken pipe"), {"initialize request failed", "initialization failed", "failed to connect"}),
       {},
       "ended before it answered initialize"},
      {chain(Error("response has no result"), {"failed to parse initialize result", "initialization failed"}),
       {},
       "did not complete initialize: response has no result"},
  };
  for (const auto& c : cases) {
    // The full message is printed on a mismatch, since the cases have no names of their own.
    EXPECT_EQ(StartFailureReason(c.err, "mcp-weather-servr", c.tail), c.want) << c.err.message();
  }
}

TEST_F(ExternalTest, LastLinesOfALogFromAMark) {
  const auto path = (base_ / "srv.log").string();
  ASSERT_TRUE(WriteFileAtomic(path, "old run\n"));
  // The mark is 8, the length of the old run's line with its newline. Reading from there keeps an
  // earlier run's output out of the reason for this one.
  const auto mark = fs::file_size(path);
  ASSERT_TRUE(WriteFileAtomic(path, "old run\none\n\n  \ntwo\r\nthree\nfour\nfive\nsix\n" + std::string(400, 'x') + "\xff\n"));
  // Seven lines after the mark hold text: one, two, three, four, five, six and the long one. The
  // empty and the blank line do not count, so the last five begin at "three".
  auto lines = LastLinesFrom(path, mark, 5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "three");
  EXPECT_EQ(lines[3], "six");
  // A line is cut at 300 characters and marked with dots. The stray byte that is not valid UTF-8
  // lies behind the cut.
  EXPECT_EQ(lines[4], std::string(300, 'x') + "...");
  // Emptied since the mark: read from its start.
  ASSERT_TRUE(WriteFileAtomic(path, "a\n"));
  // The file now has 2 bytes, fewer than the mark of 1000, which is how an emptied log is
  // recognised.
  EXPECT_THAT(LastLinesFrom(path, 1000, 5), ElementsAre("a"));
  EXPECT_TRUE(LastLinesFrom((base_ / "none.log").string(), 0, 5).empty());
}

TEST_F(ExternalTest, AFailedStartIsListedWithItsReasonUntilARestartMendsIt) {
  Save("missing", config::MCPServerConfig{.command = "tolvar-no-such-servr"});
  Save("noisy", Fake({"--stderr", "Error: no folder is allowed", "--exit-at-start", "2"}));
  auto sc = std::make_shared<ServerContainer>(Quick());
  EXPECT_FALSE(sc->Start());
  auto listed = GetAllMCPServersWithTools(sc.get()).value();
  EXPECT_EQ(listed.at("missing").status, "failed");
  EXPECT_EQ(listed.at("missing").error, "executable file not found in $PATH: tolvar-no-such-servr");
  // It never ran, so it has no log to point at.
  EXPECT_EQ(listed.at("missing").log_file, "");
  EXPECT_EQ(listed.at("noisy").status, "failed");
  // The process did run, so its output is added to the reason and its log file is listed, unlike
  // for the server whose program was not found.
  EXPECT_EQ(listed.at("noisy").error,
            "ended before it answered initialize\nLast lines of its standard error:\nError: no folder is allowed");
  ASSERT_NE(listed.at("noisy").log_file, "");
  EXPECT_TRUE(fs::exists(listed.at("noisy").log_file));
  auto json = ToJson(listed);
  EXPECT_EQ(json["missing"]["error"], "executable file not found in $PATH: tolvar-no-such-servr");
  // An empty log path is left out of the JSON altogether, not sent as an empty string.
  EXPECT_FALSE(json["missing"].contains("logFile"));

  // The same failure again, told by the restart in the same words.
  auto again = sc->RestartServer("missing");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "failed to start server missing: executable file not found in $PATH: tolvar-no-such-servr");

  // Mended, restarted: running, and the failure is gone.
  Save("missing", Fake());
  // Only the stored definition changed in between, so success shows that a restart reads it again
  // and does not reuse the one that failed.
  ASSERT_TRUE(sc->RestartServer("missing"));
  listed = GetAllMCPServersWithTools(sc.get()).value();
  EXPECT_EQ(listed.at("missing").status, "running");
  EXPECT_EQ(listed.at("missing").error, "");
  EXPECT_FALSE(sc->GetStartFailure("missing"));
  sc->Stop();
  EXPECT_EQ(CountProcesses(marker_), 0);
}

TEST_F(ExternalTest, ADefinitionChangedWhileRunningIsApplied) {
  std::mutex mu;
  std::vector<std::string> changes;
  auto timings = Quick();
  // Far above the gap between two saves, so a burst of them is applied once.
  timings.apply_settle = 1s;
  auto sc = std::make_shared<ServerContainer>(timings);
  // The callback runs on whichever thread changed the server, here also the container's own, so
  // the list needs the mutex. Both are declared before the container and therefore outlive it.
  sc->SetOnChange([&](const std::string& id) {
    std::lock_guard l(mu);
    changes.push_back(id);
  });
  // A process is sent one initialize request when it starts, so counting those lines counts
  // starts, including those of processes that have since ended. A pid alone could not show how
  // many came in between.
  auto starts = [&] {
    std::ifstream in(marker_);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find("\"initialize\"") != std::string::npos;
    return n;
  };

  // New: started.
  Save("srv", Fake());
  sc->ApplyDefinition("srv");
  ASSERT_TRUE(sc->WaitForApplied(30s));
  ASSERT_TRUE(sc->IsServerRunning("srv"));
  int pid = sc->ConnectorForTesting("srv")->PidForTesting();
  {
    std::lock_guard l(mu);
    EXPECT_FALSE(changes.empty());
  }

  // Changed several times in a row: one new process with the last definition.
  const int before = starts();
  // Five saves follow each other well within the settle time of 1 s, so the start count may rise
  // by one only, not by five.
  for (int i = 0; i < 5; ++i) {
    Save("srv", Fake({"--stderr", "run " + std::to_string(i)}));
    sc->ApplyDefinition("srv");
  }
  ASSERT_TRUE(sc->WaitForApplied(30s));
  ASSERT_TRUE(sc->IsServerRunning("srv"));
  EXPECT_NE(sc->ConnectorForTesting("srv")->PidForTesting(), pid);
  EXPECT_EQ(starts(), before + 1);
  EXPECT_EQ(CountProcesses(marker_), 1);

  // Broken: failed with its reason; mended: running again.
  Save("srv", config::MCPServerConfig{.command = "tolvar-no-such-servr"});
  sc->ApplyDefinition("srv");
  ASSERT_TRUE(sc->WaitForApplied(30s));
  // The new definition cannot start, yet the old process is gone as well: a change stops the
  // running server first and does not fall back to it.
  EXPECT_FALSE(sc->IsServerRunning("srv"));
  EXPECT_EQ(sc->GetStartFailure("srv").value_or(""), "executable file not found in $PATH: tolvar-no-such-servr");
  EXPECT_EQ(CountProcesses(marker_), 0);
  Save("srv", Fake());
  sc->ApplyDefinition("srv");
  ASSERT_TRUE(sc->WaitForApplied(30s));
  EXPECT_TRUE(sc->IsServerRunning("srv"));
  EXPECT_FALSE(sc->GetStartFailure("srv"));

  // Restarted by hand after the change: that start has read it, so no second one follows.
  Save("srv", Fake({"--stderr", "by hand"}));
  sc->ApplyDefinition("srv");
  ASSERT_TRUE(sc->RestartServer("srv"));
  pid = sc->ConnectorForTesting("srv")->PidForTesting();
  // Waiting here matters: the pid is compared only after the pending change has been dealt with,
  // otherwise a second start could still follow the check.
  ASSERT_TRUE(sc->WaitForApplied(30s));
  EXPECT_EQ(sc->ConnectorForTesting("srv")->PidForTesting(), pid);

  // Removed: stopped.
  fs::remove(base_ / "mcp-servers" / "srv.yaml");
  sc->ApplyDefinition("srv");
  ASSERT_TRUE(sc->WaitForApplied(30s));
  EXPECT_FALSE(sc->IsServerRunning("srv"));
  EXPECT_EQ(CountProcesses(marker_), 0);

  // A change that comes as the container stops starts nothing after the stop.
  Save("late", Fake());
  sc->ApplyDefinition("late");
  sc->Stop();
  // The wait has to succeed after a stop too, so a request that the stop overtook must not stay
  // pending.
  ASSERT_TRUE(sc->WaitForApplied(30s));
  EXPECT_FALSE(sc->IsServerRunning("late"));
  EXPECT_EQ(CountProcesses(marker_), 0);
}

TEST_F(ExternalTest, ListingWithStatesToolsAndReportedNames) {
  Save("plain", Fake());  // no name: takes the reported one
  config::MCPServerConfig named = Fake();
  named.name = "My Server";
  named.env = {{"SHARED", "plain-value"}, {"P", "1"}};
  // SHARED is both a plain variable and a secret, and MISSING is never stored. Together they cover
  // the two special cases: a name given twice, and a secret without a value, which is listed as
  // empty.
  named.secret_keys = {"SHARED", "MISSING"};
  Save("named", named);
  config::MCPServerConfig builtin{.command = "tolvar-no-such-server", .type = "built-in"};
  Save("builtin", builtin);
  ASSERT_TRUE(secrets::SaveMCPSecret("named", "SHARED", "secret-value"));

  // This listing is given no container, so it cannot tell whether a server runs and reports the
  // state as "unknown".
  auto simple = GetAllMCPServersSimplified();
  ASSERT_TRUE(simple.has_value());
  const auto& p = simple->at("plain");
  EXPECT_EQ(p.info.type, "external");
  EXPECT_EQ(p.info.short_description, "External MCP Server");
  EXPECT_EQ(p.info.description, "External MCP server");
  EXPECT_EQ(p.status, "unknown");
  EXPECT_EQ(simple->at("builtin").info.short_description, "");
  // The secret's value wins over a plain one of the same name.
  EXPECT_EQ(simple->at("named").config.env_variables,
            (std::map<std::string, std::string>{{"MISSING", ""}, {"P", "1"}, {"SHARED", "secret-value"}}));

  auto sc = std::make_shared<ServerContainer>(Quick());
  // The built-in server is deliberately not started. It must then be listed as "stopped", not
  // "failed", although its program does not exist.
  ASSERT_TRUE(sc->StartServer("plain"));
  ASSERT_TRUE(sc->StartServer("named"));
  auto listed = GetAllMCPServersWithTools(sc.get());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->at("plain").status, "running");
  EXPECT_EQ(listed->at("plain").info.name, "fake-mcp");
  EXPECT_EQ(listed->at("plain").info.short_description, "fake-mcp MCP Server");
  EXPECT_EQ(listed->at("plain").tools.size(), 14u);
  // A configured name wins over the one reported in the handshake; the server without a name above
  // shows the reported one.
  EXPECT_EQ(listed->at("named").info.name, "My Server");
  EXPECT_EQ(listed->at("builtin").status, "stopped");
  EXPECT_TRUE(listed->at("builtin").tools.empty());
  // The page gets the values; a log line never does.
  Json page = ToJson(*listed);
  EXPECT_EQ(page["named"]["config"]["envVariables"]["SHARED"], "secret-value");
  EXPECT_FALSE(page["builtin"].contains("tools"));
  EXPECT_EQ(page["plain"]["tools"][0]["name"], "echo");
  // The log form is checked from both sides: the secret's value is gone, while the plain variable
  // P is still readable.
  std::string logged = DumpJson(tool_source::ToLogJson(*listed));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("secret-value")));
  EXPECT_THAT(logged, HasSubstr(R"("P":"1")"));
  sc->Stop();
}

// The pid of a live process whose parent is `parent` and whose command line
// holds `marker`; -1 when there is none.
int ChildWithMarker(int parent, const std::string& marker) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    std::ifstream st(e.path() / "stat");
    std::string stat;
    std::getline(st, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos || cmd.find(marker) == std::string::npos) continue;
    // Reading resumes at the state letter, and the parent's pid is the field after it: "57 (srv) S
    // 41" gives 'S' and 41.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') return std::stoi(name);
  }
  return -1;
}

// Whichever of its processes is killed, a server that left a child outside
// its group is listed failed with the reason at once, the call in flight
// fails at once with it (no time-out), and nothing of it is left.
TEST_F(ExternalTest, AKilledServerIsListedFailedAndItsCallsFailAtOnce) {
  // As the program is: what a killed supervisor leaves comes to us.
  process::BecomeSubreaper();
  for (const std::string killed : {"supervisor", "server"}) {
    SCOPED_TRACE(killed);
    Save("srv", Fake({"--escapee"}));
    ContainerTimings timings = Quick();
    timings.max_retries = 0;  // the failure itself, with no new process
    auto sc = std::make_shared<ServerContainer>(timings);
    ASSERT_TRUE(sc->StartServer("srv"));
    // The connector's pid is that of a supervisor, which does not carry the marker; the server is
    // its child. That is why CountProcesses expects two here and not three.
    const int supervisor = sc->ConnectorForTesting("srv")->PidForTesting();
    // The escapee may appear a little after the start has been reported, so the count is polled
    // before it is asserted.
    for (int i = 0; i < 3000 && CountProcesses(marker_) < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(CountProcesses(marker_), 2);  // the server and its escapee
    EXPECT_EQ(GetAllMCPServersWithTools(sc.get())->at("srv").status, "running");

    // Both rounds write to the same record file, so the second one already finds a recorded call.
    // Waiting for a change from this count works for either, where waiting for a first call would
    // not.
    const int calls_before = CallsOf("hang");
    auto pending = std::async(std::launch::async, [&] { return sc->ExecuteTool(Context::Background(), Call("hang", {}, "srv"), "ex"); });
    for (int i = 0; i < 3000 && CallsOf("hang") == calls_before; ++i) std::this_thread::sleep_for(10ms);
    const int target = killed == "supervisor" ? supervisor : ChildWithMarker(supervisor, marker_);
    ASSERT_GT(target, 0);
    ASSERT_EQ(::kill(target, SIGKILL), 0);
    // Far below the call's own time-out of 60 s.
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("server process exited: signal: killed"));

    auto listed = GetAllMCPServersWithTools(sc.get());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->at("srv").status, "failed");
    EXPECT_EQ(listed->at("srv").error, "server process exited: signal: killed");
    // With no reconnects allowed, a later call cannot bring up a new process and gets the same
    // reason as the one that was in flight.
    auto later = sc->ExecuteTool(Context::Background(), Call("echo", {}, "srv"), "ex");
    ASSERT_FALSE(later.has_value());
    EXPECT_THAT(later.error().message(), HasSubstr("server process exited: signal: killed"));

    // The escapee is outside the server's process group and may end slightly later than the rest,
    // so its end is waited for.
    for (int i = 0; i < 3000 && CountProcesses(marker_) > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(CountProcesses(marker_), 0);
    sc->Stop();
  }
}

TEST_F(ExternalTest, AStoppedServerIsNotListedAsRunning) {
  Save("srv", Fake());
  auto sc = std::make_shared<ServerContainer>(Quick());
  ASSERT_TRUE(sc->StartServer("srv"));
  // The signal has to go to the server itself; the connector's own pid would stop the supervisor
  // instead.
  const int server = ChildWithMarker(sc->ConnectorForTesting("srv")->PidForTesting(), marker_);
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  std::string status;
  // The state is not known at once after the signal, so the listing is asked until it changes, for
  // about 30 s at most. The last status read is kept for the check below.
  for (int i = 0; i < 3000 && (status = GetAllMCPServersWithTools(sc.get())->at("srv").status) == "running"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // A stopped process can go on, so it is listed as "error" and not as "failed", the state of a
  // server whose process has ended.
  EXPECT_EQ(status, "error");
  EXPECT_EQ(GetAllMCPServersWithTools(sc.get())->at("srv").error, "server process is stopped");
  // Continued before the container is stopped, and listed as running again without a restart.
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  for (int i = 0; i < 3000 && (status = GetAllMCPServersWithTools(sc.get())->at("srv").status) != "running"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, "running");
  sc->Stop();
  EXPECT_EQ(CountProcesses(marker_), 0);
}

TEST_F(ExternalTest, HealthMonitorRestartsOnlyBuiltInServersWithALimit) {
  config::MCPServerConfig builtin = Fake({}, "built-in");
  Save("watched", builtin);
  Save("ignored", Fake());
  Save("hopeless", config::MCPServerConfig{.command = "tolvar-no-such-server", .type = "built-in"});
  auto sc = std::make_shared<ServerContainer>(Quick());
  auto monitor = std::make_shared<HealthMonitor>(
      sc, HealthMonitorTimings{.check_interval = 1h, .max_restart_tries = 3, .restart_delay = 0ms});
  // The monitor is never started here. Each call is one round of checks on this thread, which
  // makes the restart counts exact.
  monitor->checkAllServers();
  // The server was never started by the test, so it is the check itself that brought it up.
  EXPECT_TRUE(sc->IsServerRunning("watched"));
  EXPECT_FALSE(sc->IsServerRunning("ignored"));
  EXPECT_FALSE(monitor->GetServerStatus("ignored").has_value());
  // The hopeless one: 1, 2, 3 failures, then the count starts over (it never
  // came up, so there is no hour to wait for).
  std::vector<int> counts{monitor->GetServerStatus("hopeless")->restart_count};
  for (int i = 0; i < 3; ++i) {
    monitor->checkAllServers();
    counts.push_back(monitor->GetServerStatus("hopeless")->restart_count);
  }
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 1}));
  EXPECT_FALSE(monitor->GetServerStatus("hopeless")->is_healthy);
  EXPECT_TRUE(monitor->GetServerStatus("hopeless")->last_error.has_value());
  EXPECT_TRUE(monitor->GetServerStatus("watched")->is_healthy);
  sc->Stop();
  EXPECT_EQ(CountProcesses(marker_), 0);
}

TEST_F(ExternalTest, HealthMonitorStopCutsShortARestartAndEndsTheLoop) {
  Save("silent", Fake({"--no-initialize"}, "built-in"));
  auto sc = std::make_shared<ServerContainer>(Quick());
  // Although the interval is an hour, the first check comes right after Start; otherwise the wait
  // below would run out.
  auto monitor = std::make_shared<HealthMonitor>(sc, HealthMonitorTimings{.check_interval = 1h, .restart_delay = 0ms});
  monitor->Start();
  // The loop's restart is under way once the server's process runs.
  for (auto end = std::chrono::steady_clock::now() + 120s; CountProcesses(marker_) == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(CountProcesses(marker_), 1);
  monitor->Stop();
  // The loop has ended, and the start it was waiting for went with it.
  EXPECT_EQ(CountProcesses(marker_), 0);
  EXPECT_FALSE(sc->IsServerRunning("silent"));
  // An attempt that was cut short still counts as one restart.
  EXPECT_EQ(monitor->GetServerStatus("silent")->restart_count, 1);
  sc->Stop();
}

}  // namespace
}  // namespace tolvar::mcp::external
