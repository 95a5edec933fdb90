/*
 * Tests the standard-stream transport over real pipes: the test writes raw bytes where the
 * transport reads its input and reads back what the transport writes. Table cases check how input
 * is cut into messages, one test checks that Close ends a Receive blocked on another thread, and
 * one drives the framework's server through a handshake, a ping and a tool call. Each reply is
 * taken with one blocking read, so requests and reads must stay in step.
 */
#include "pkg/inhouse_mcp/framework/stdio_server_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/inhouse_mcp/framework/server.h"

namespace tolvar::inhouse_mcp::framework {
namespace {

using namespace std::chrono_literals;

// Owns both ends of one pipe and closes them on destruction. -1 marks an end as closed, so
// CloseWrite may run in the test and again from the destructor.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWrite();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  void Write(std::string_view bytes) { ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  std::string ReadSome() {
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

// What Receive hands over, message by message, until the input ends:
// "!" marks a receive error.
std::vector<std::string> ReceiveAll(StdioServerTransport& t) {
  std::vector<std::string> out;
  // The bound keeps a Receive that fails forever from hanging the test; the longest case needs
  // four calls: short, the error, after and the end.
  for (int i = 0; i < 100; ++i) {
    auto r = t.Receive();
    if (!r) {
      out.push_back("!");
      continue;
    }
    if (!r->has_value()) break;
    out.push_back(**r);
  }
  return out;
}

TEST(StdioServerTransportTest, SplitsInputIntoMessages) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  // 40 bytes against the limit of 16 passed to the transport below; the longest line that must be
  // kept, {"a":1}, has 7.
  const std::string too_long(40, 'x');
  const std::vector<Case> cases = {
      {"lines", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"carriage returns and blank lines", "one\r\n\r\n\ntwo\n", {"one", "two"}},
      {"last line without its line feed", "one\ntwo", {"one", "two"}},
      {"an overlong line is skipped, the next one kept", "short\n" + too_long + "\nafter\n", {"short", "!", "after"}},
      {"an overlong last line is dropped", "short\n" + too_long, {"short"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in, out;
    StdioServerTransport t(in.fds[0], out.fds[1], 16);
    ASSERT_TRUE(t.Start());
    in.Write(c.input);
    // Without this the input does not end, and the last Receive would keep waiting for more.
    in.CloseWrite();
    EXPECT_EQ(ReceiveAll(t), c.want);
    // The end of the input alone stops the transport; Close is not called here.
    EXPECT_FALSE(t.IsRunning());
  }
}

TEST(StdioServerTransportTest, SendWritesOneLineAndCloseWakesAWaitingReceive) {
  Pipe in, out;
  StdioServerTransport t(in.fds[0], out.fds[1]);
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.Send("{\"jsonrpc\":\"2.0\"}"));
  EXPECT_EQ(out.ReadSome(), "{\"jsonrpc\":\"2.0\"}\n");

  auto waiting = std::async(std::launch::async, [&] { return t.Receive(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);  // no input yet
  // The input's write end is still open, so only Close can end the wait.
  ASSERT_TRUE(t.Close());
  ASSERT_EQ(waiting.wait_for(120s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // Unlike the in-process Transport, whose Send reports Ok after the stop, this one fails.
  EXPECT_FALSE(t.Send("late"));
}

// The framework's server over the standard-stream end: the handshake that
// clients of the current protocol send, ping, and a tool call.
TEST(StdioServerTransportTest, ServesTheFrameworkServer) {
  Pipe in, out;
  auto t = std::make_shared<StdioServerTransport>(in.fds[0], out.fds[1]);
  auto server = NewServer(t, tool_source::MCPServerInfo{.id = "echo", .name = "echo"});
  server->RegisterTool("echo", "echoes", std::nullopt, [](const ToolInput& in) -> Result<ToolResult> {
    return ToolResult{{ToolContent{.type = "text", .text = in.input ? in.input->dump() : "none"}}};
  });
  ASSERT_TRUE(server->Start());
  in.Write(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"
      "\n");
  auto first = Json::parse(out.ReadSome());
  EXPECT_EQ(first["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(first["result"]["serverInfo"]["name"], "echo");
  // A notification carries no id and gets no reply, so the next read must yield the answer to the
  // ping.
  in.Write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  in.Write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  auto ping = Json::parse(out.ReadSome());
  EXPECT_EQ(ping["id"], 2);
  EXPECT_EQ(ping["result"], Json::object());
  in.Write(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"x":1}}})" "\n");
  auto call = Json::parse(out.ReadSome());
  EXPECT_EQ(call["result"]["content"][0]["text"], "{\"x\":1}");
  server->Stop();
}

TEST(StdioServerTransportTest, NegotiatesTheProtocolVersion) {
  EXPECT_EQ(NegotiatedProtocolVersion("2024-11-05"), "2024-11-05");
  // A version the server does not know, or an empty one, is answered with 2025-06-18 instead of
  // being echoed.
  EXPECT_EQ(NegotiatedProtocolVersion("2099-01-01"), "2025-06-18");
  EXPECT_EQ(NegotiatedProtocolVersion(""), "2025-06-18");
}

}  // namespace
}  // namespace tolvar::inhouse_mcp::framework
