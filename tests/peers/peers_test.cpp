// The program's tool-server stack against the reference servers from npm,
// installed in this folder from its lock file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/mcp/config/store.h"
#include "pkg/mcp/external/connector.h"
#include "pkg/mcp/external/container.h"
#include "pkg/mcp_collection/collection.h"
#include "pkg/secrets/keyring.h"
#include "pkg/secrets/secrets.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"

namespace tolvar::mcp::external {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tool_call::ToolCall;
using tool_call::ToolResult;

// Path of a reference server's launcher. Without TOLVAR_SOURCE_DIR it is relative to the working
// directory, so the tests must then run from the root of the source tree.
std::string Peer(const std::string& name) {
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  return (fs::path(root ? root : ".") / "tests/peers/node_modules/.bin" / name).string();
}

// Live members of the process group, zombies left out.
int GroupMembers(int pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Entries of /proc whose names are all digits are processes; others, such as /proc/meminfo,
    // are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    // A process may end between the listing and this read. It is then skipped, being no longer
    // live.
    if (!std::getline(in, stat)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one. In "42 (a) b) S 1 40" what follows is "S 1 40": state S,
    // parent 1, group 40.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

// Live processes (zombies left out) whose environment holds `mark`.
int CountMarked(const std::string& mark) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string stat;
    if (!std::getline(st, stat)) continue;
    auto close = stat.rfind(')');
    // The size is checked before the state letter is read, so a cut-off line is skipped and not
    // read past its end.
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    // This is the environment the process was started with. Children inherit it, so the count
    // includes those that left the process group, which GroupMembers cannot see. A file that
    // cannot be read gives an empty string and is not counted.
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), {});
    if (env.find(mark) != std::string::npos) ++n;
  }
  return n;
}

// Bounded so that a fault fails instead of hanging.
template <typename F>
bool Eventually(F done) {
  // 3000 tries with 10 ms between them give about 30 s, plus the time done() itself takes.
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Gives each test a new folder, a configuration provider rooted in it and a keyring held in
// memory, so servers saved by one test are not found by the next and the user's own keyring is not
// used.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so without the install a test stops
    // at this message.
    ASSERT_TRUE(fs::exists(Peer("mcp-server-everything"))) << "run scripts/install-deps first";
    base_ = fs::temp_directory_path() / ("tolvar-peers-" + NewKsuid());
    fs::create_directories(base_);
    tolvar::config::testing::SetConfigProvider(
        std::make_unique<tolvar::config::ProductionConfig>(base_.string(), tolvar::config::FolderCandidates{}));
    secrets::SetDefaultKeyring(std::make_shared<secrets::MemoryKeyring>());
  }
  void TearDown() override {
    secrets::SetDefaultKeyring(nullptr);
    fs::remove_all(base_);
  }

  // No server_id is set, as these calls go straight to one connector; calls through a
  // ServerContainer name their server.
  static ToolCall Call(std::string name, Json input = Json::object()) {
    return ToolCall{.id = "toolu_1", .name = std::move(name), .input = std::move(input)};
  }
  // A call that fails outright is a test failure, while a tool's own error comes back as a result
  // with is_error set, for the caller to check. The check is not fatal: the test goes on with a
  // default ToolResult.
  static ToolResult Must(ServerConnector& c, const ToolCall& call) {
    auto r = c.ExecuteTool(Context::Background(), call, "ex");
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(ToolResult{});
  }

  fs::path base_;
};

TEST_F(PeersTest, EverythingServerListsAndRunsItsTools) {
  auto c = ServerConnector::New("everything", config::MCPServerConfig{.command = Peer("mcp-server-everything")});
  ASSERT_TRUE(c->Connect(Context::Background()));
  std::vector<std::string> names;
  for (const auto& t : c->GetTools()) names.push_back(t.name);
  EXPECT_THAT(names, Contains("echo"));
  EXPECT_THAT(names, Contains("get-sum"));
  EXPECT_FALSE(c->GetServerInfo()->name.empty());

  ToolResult echo = Must(*c, Call("echo", {{"message", "hello peers"}}));
  EXPECT_FALSE(echo.is_error);
  EXPECT_THAT(mcp_collection::formatToolResultForAPI(echo).get<std::string>(), HasSubstr("hello peers"));
  ToolResult sum = Must(*c, Call("get-sum", {{"a", 2}, {"b", 3}}));
  EXPECT_THAT(sum.content.at(0).text, HasSubstr("5"));

  ToolResult image = Must(*c, Call("get-tiny-image"));
  Json shown = mcp_collection::formatToolResultForAPI(image);
  ASSERT_TRUE(shown.is_array());
  // The checks in the loop run only for image items, so without this flag a list holding no image
  // would pass.
  bool has_image = false;
  for (const auto& item : shown) {
    if (item["type"] == "image") {
      has_image = true;
      EXPECT_EQ(item["mime_type"], "image/png");
      EXPECT_FALSE(item["data"].get<std::string>().empty());
    }
  }
  EXPECT_TRUE(has_image);

  // Arguments the tool refuses: the tool's own failure, the process stays.
  int pid = c->PidForTesting();
  ToolResult refused = Must(*c, Call("echo"));
  EXPECT_TRUE(refused.is_error);
  EXPECT_FALSE(refused.error.empty());
  // The same pid shows that a refused call did not make the connector start a new process.
  EXPECT_EQ(c->PidForTesting(), pid);
  ASSERT_TRUE(c->Disconnect());
  // The pid serves as the group id too, and had to be read while the server was still connected.
  EXPECT_EQ(GroupMembers(pid), 0);
}

TEST_F(PeersTest, FilesystemServerReadsAMegabyteFile) {
  fs::path root = base_ / "files";
  fs::create_directories(root);
  std::string big;
  // Stops at the first line that brings the text to 1,048,576 bytes or more. The lines are
  // numbered, so a lost, repeated or swapped piece of the reply shows in the comparison below.
  for (int i = 0; big.size() < 1024 * 1024; ++i) big += "line " + std::to_string(i) + " of a large file\n";
  ASSERT_TRUE(WriteFileAtomic(root / "big.txt", big));
  // The allowed folder and the path asked for are both in canonical form, so they agree even where
  // the temporary directory is reached through a symbolic link.
  auto c = ServerConnector::New("fs", config::MCPServerConfig{.command = Peer("mcp-server-filesystem"),
                                                       .args = {fs::canonical(root).string()}});
  ASSERT_TRUE(c->Connect(Context::Background()));
  ToolResult read = Must(*c, Call("read_text_file", {{"path", (fs::canonical(root) / "big.txt").string()}}));
  ASSERT_FALSE(read.is_error) << read.error;
  EXPECT_EQ(read.content.at(0).text, big);
  // Outside its folder it refuses, as a result.
  ToolResult outside = Must(*c, Call("read_text_file", {{"path", "/etc/hostname"}}));
  EXPECT_TRUE(outside.is_error);
  ASSERT_TRUE(c->Disconnect());
}

TEST_F(PeersTest, AKilledServerIsStartedAgainAndTheMemoryFileIsKept) {
  const fs::path memory = base_ / "memory.json";
  // Must come before StartServer, which is given only the name and needs the saved entry.
  ASSERT_TRUE(config::saveMCPServerConfig("memory", config::MCPServerConfig{.command = Peer("mcp-server-memory"),
                                                            .env = {{"MEMORY_FILE_PATH", memory.string()}}}));
  // Waits of zero or 100 ms keep the restarts below short; only the limit for starting is
  // generous.
  auto sc = std::make_shared<ServerContainer>(ContainerTimings{
      .after_stop = 0ms, .before_start = 0ms, .start_limit = 30s, .stay_up = 100ms, .max_retries = 3,
      .retry_delay = 100ms});
  ASSERT_TRUE(sc->StartServer("memory"));
  ToolCall create{.id = "c1", .name = "create_entities",
                  .input = Json::parse(R"({"entities":[{"name":"Tolvar","entityType":"program",)"
                                       R"("observations":["keeps its tool servers running"]}]})"),
                  .server_id = "memory"};
  auto created = sc->ExecuteTool(Context::Background(), create, "ex");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_FALSE(created->is_error);

  // Killed behind our back: the next call starts it again and is answered.
  int pid = sc->ConnectorForTesting("memory")->PidForTesting();
  // A positive pid signals that one process and not its group, so the others have to end by
  // themselves.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The server itself ends a moment after its supervisor, and the client
  // sees the end a moment after that; a call written before either would be
  // lost with the server, and is rightly not sent again.
  const std::string marked = "MEMORY_FILE_PATH=" + memory.string();
  // Both counts are needed: the first covers the group, the second finds a server process outside
  // it by the memory path in its environment.
  ASSERT_TRUE(Eventually([&] { return GroupMembers(pid) == 0 && CountMarked(marked) == 0; }));
  ASSERT_TRUE(Eventually([&] { return !sc->ConnectorForTesting("memory")->TransportRunningForTesting(); }));
  ToolCall read{.id = "c2", .name = "read_graph", .server_id = "memory"};
  auto graph = sc->ExecuteTool(Context::Background(), read, "ex");
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  EXPECT_THAT(graph->content.at(0).text, HasSubstr("keeps its tool servers running"));
  // The graph came from a new process, so the entity must have been read back from the file.
  EXPECT_NE(sc->ConnectorForTesting("memory")->PidForTesting(), pid);

  // A restart keeps what the server wrote to its file.
  ASSERT_TRUE(sc->RestartServer("memory"));
  graph = sc->ExecuteTool(Context::Background(), read, "ex");
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  EXPECT_THAT(graph->content.at(0).text, HasSubstr("Tolvar"));
  EXPECT_TRUE(fs::exists(memory));
  // Stop the server before TearDown removes the folder its memory file is in.
  sc->Stop();
}

TEST_F(PeersTest, AServerThatIgnoresTheEndOfItsInputIsStoppedWithItsWholeGroup) {
  // The reference server ends with its input; the shell around it does not,
  // and leaves a child of its own in the group.
  const std::string script = "sleep 1000 & " + Peer("mcp-server-memory") + "; sleep 1000";
  auto c = ServerConnector::New("stubborn", config::MCPServerConfig{.command = "sh", .args = {"-c", script},
                                                             .env = {{"MEMORY_FILE_PATH",
                                                                      (base_ / "m.json").string()}}});
  ASSERT_TRUE(c->Connect(Context::Background()));
  int pgid = c->PidForTesting();
  // The shell and the server at least; the background sleep normally makes it more.
  EXPECT_GE(GroupMembers(pgid), 2);
  ASSERT_TRUE(c->Disconnect());
  // Checked without Eventually: the group must be gone by the time Disconnect returns.
  EXPECT_EQ(GroupMembers(pgid), 0);
}

TEST_F(PeersTest, NoProcessOfAServerOutlivesTheProgram) {
  // The reference server under a shell that ignores SIGTERM, with a child
  // that left the group with setsid and ignores SIGTERM too.
  for (const bool killed_hard : {false, true}) {
    SCOPED_TRACE(killed_hard ? "program killed with SIGKILL" : "program quits");
    const std::string mark = "run-" + NewKsuid();
    const fs::path ready = base_ / (mark + ".ready");
    // An ignored signal stays ignored across fork and exec, so the server and the sleeps inherit
    // the shell's trap. The exec turns the inner shell into the sleep, leaving one process there.
    // The ready file is touched after that child has been launched.
    const std::string script = "trap '' TERM; setsid sh -c 'trap \"\" TERM; exec sleep 1000' & touch " +
                               ready.string() + "; " + Peer("mcp-server-memory") + "; sleep 1000";
    const config::MCPServerConfig config{.command = "sh", .args = {"-c", script},
                                 .env = {{"MEMORY_FILE_PATH", (base_ / (mark + ".json")).string()},
                                         {"TOLVAR_PEERS_MARK", mark}}};
    // A new mark for each round keeps leftovers of the first from being counted in the second.
    const std::string marked = "TOLVAR_PEERS_MARK=" + mark;
    if (!killed_hard) {
      auto c = ServerConnector::New("stubborn", config);
      ASSERT_TRUE(c->Connect(Context::Background()));
      ASSERT_TRUE(Eventually([&] { return fs::exists(ready); }));
      EXPECT_GE(CountMarked(marked), 4);  // supervisor, shell, escapee, server
      ASSERT_TRUE(c->Disconnect());
      // The child with its own session is not in the server's group, so it is given time to go
      // after Disconnect.
      EXPECT_TRUE(Eventually([&] { return CountMarked(marked) == 0; })) << CountMarked(marked) << " left";
      continue;
    }
    // The program is a child of ours that starts the server and is then
    // killed, cleaning up nothing.
    const fs::path connected = base_ / (mark + ".connected");
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      auto c = ServerConnector::New("stubborn", config);
      // _exit leaves without returning into gtest, which would run the rest of the test and
      // TearDown a second time in the child. The parent then never sees the connected file and its
      // wait runs out.
      if (!c->Connect(Context::Background())) ::_exit(1);
      // The temporary stream is closed at the end of this statement, so the file is there before
      // the child starts to pause.
      std::ofstream(connected) << "yes";
      while (true) ::pause();
    }
    ASSERT_TRUE(Eventually([&] { return fs::exists(connected) && fs::exists(ready); }));
    EXPECT_GE(CountMarked(marked), 4);
    // SIGKILL cannot be caught, so no destructor and no Disconnect runs in the child.
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    int status = 0;
    // Reaps the child, which would otherwise stay a zombie of the test process.
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(Eventually([&] { return CountMarked(marked) == 0; })) << CountMarked(marked) << " left";
  }
}

}  // namespace
}  // namespace tolvar::mcp::external
