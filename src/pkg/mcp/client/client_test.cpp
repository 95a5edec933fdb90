/*
 * Drives the client against a fake tool server that runs as a child process over stdio, and checks
 * the results and error texts a caller sees and, in one test, the exact lines on the wire. The
 * fixture's Make wires transport, protocol and client, Connected adds the handshake, and Call and
 * MustCall build and run tool calls. Command-line flags choose what the fake server offers and how
 * it starts; the name of the called tool chooses how it answers. Error texts are compared
 * literally in many places, so rewording one in a lower layer breaks tests here.
 */
#include "pkg/mcp/client/client.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/mcp/transport/stdio_transport.h"
#include "pkg/utils/fs.h"

namespace tolvar::mcp::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One fake tool server with its transport, protocol and client, made the way
// the connector makes them.
struct Server {
  // The test keeps its own references to the lower layers so that it can ask the transport for the
  // pid, or close it directly when the client never got connected.
  std::shared_ptr<transport::StdioTransport> transport;
  std::shared_ptr<protocol::Protocol> protocol;
  std::unique_ptr<Client> client;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give a test its own directory, so test processes running
    // at the same time don't delete each other's files.
    dir_ = fs::temp_directory_path() / ("mcp-client-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds the three layers but starts no process: an unknown command passes here and fails in
  // Connect, which FailedHandshakesLeaveTheClientUnconnected relies on.
  Server Make(std::vector<std::string> args = {}, std::string command = FAKE_MCP_SERVER) {
    auto t = transport::NewStdioTransport(std::move(command), std::move(args), {}, "fake", "");
    EXPECT_TRUE(t.has_value());
    Server s;
    s.transport = std::shared_ptr<transport::StdioTransport>(std::move(*t));
    s.transport->SetExitGraceForTesting(200ms);
    s.protocol = protocol::NewProtocol(s.transport);
    s.client = std::make_unique<Client>(s.transport, s.protocol);
    return s;
  }

  Server Connected(std::vector<std::string> args = {}) {
    Server s = Make(std::move(args));
    auto c = s.client->Connect(Context::Background());
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return s;
  }

  static tool_call::ToolCall Call(std::string name, Json input = Json::object(), std::string id = "call-1") {
    return tool_call::ToolCall{.id = std::move(id), .name = std::move(name), .input = std::move(input)};
  }

  // A failed call is recorded as a test failure and gives back a default result, and the test goes
  // on; tests that expect an error use CallTool directly.
  static tool_call::ToolResult MustCall(Client& c, tool_call::ToolCall call) {
    auto r = c.CallTool(Context::Background(), call);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(tool_call::ToolResult{});
  }

  std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
};

TEST_F(ClientTest, HandshakeListAndCallOnTheWire) {
  fs::path record = dir_ / "wire.txt";
  Server s = Connected({"--record", record.string()});
  EXPECT_TRUE(s.client->IsConnected());
  EXPECT_EQ(s.client->GetServerInfo()->name, "fake-mcp");
  EXPECT_EQ(s.client->GetServerInfo()->version, "0.1.2");
  // The second Connect is refused before anything is sent: the record below has one initialize
  // line and no gap in the ids.
  EXPECT_EQ(s.client->Connect(Context::Background()).error().message(), "client is already connected");

  auto tools = s.client->ListTools(Context::Background());
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  ASSERT_FALSE(tools->empty());
  EXPECT_EQ((*tools)[0].name, "echo");
  EXPECT_EQ((*tools)[0].description, "the echo tool");
  EXPECT_EQ((*tools)[0].input_schema, Json::parse(R"({"type":"object"})"));

  // call_id is the caller's own id and does not travel: toolu_1 appears in none of the recorded
  // lines, where this request has id 5.
  tool_call::ToolResult r = MustCall(*s.client, Call("echo", {{"text", "hi"}}, "toolu_1"));
  EXPECT_EQ(r.call_id, "toolu_1");
  EXPECT_FALSE(r.is_error);
  ASSERT_EQ(r.content.size(), 1u);
  EXPECT_EQ(r.content[0].type, "text");
  EXPECT_EQ(r.content[0].text, "hi");
  // Empty input, to show in the last recorded line that "arguments" is left out rather than sent
  // as an empty object.
  MustCall(*s.client, Call("echo"));
  // Close ends the server process, so the record is complete before it is read.
  ASSERT_TRUE(s.client->Close());

  // Both pages of the list, in the server's order.
  ASSERT_EQ(tools->size(), 14u);
  EXPECT_EQ(tools->back().name, "close_stdout");

  auto lines = Lines(record);
  ASSERT_EQ(lines.size(), 6u);
  // Compared as text, not as parsed JSON, so the order of keys is checked too. The request ids run
  // from 2 to 6, and the notification has none because it expects no answer.
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("clientInfo":{"name":"tolvar","version":"1.0.0"},)"
            R"("capabilities":{"tools":{"listChanged":true},"resources":{"listChanged":true},"prompts":{"listChanged":true}}}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"cursor":"page-2"}})");
  EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
  EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo"}})");
}

// After 100 pages the client returns an error rather than the tools gathered so far, and the
// connection stays usable. The ask tool makes the server send a request of its own with the given
// method, and returns the client's raw answer as text.
TEST_F(ClientTest, ServerPingIsAnsweredAndEndlessPagesAreRefused) {
  Server s = Connected({"--endless-pages"});
  auto tools = s.client->ListTools(Context::Background());
  ASSERT_FALSE(tools.has_value());
  EXPECT_EQ(tools.error().message(), "failed to list tools: more than 100 pages");
  // The server's ping gets an empty result.
  EXPECT_EQ(MustCall(*s.client, Call("ask", {{"method", "ping"}})).content[0].text,
            R"({"jsonrpc":"2.0","id":"srv-1","result":{}})");
  ASSERT_TRUE(s.client->Close());
}

TEST_F(ClientTest, ServersWithoutToolsOrListChanges) {
  Server none = Connected({"--capabilities", "{}"});
  EXPECT_TRUE(none.client->IsConnected());
  EXPECT_EQ(none.client->ListTools(Context::Background()).error().message(), "server does not support tools");
  EXPECT_EQ(none.client->CallTool(Context::Background(), Call("echo")).error().message(),
            "server does not support tools");
  EXPECT_EQ(none.client->RegisterToolsListChangedHandler([] {}).error().message(),
            "server does not support tools list changed notifications");
  ASSERT_TRUE(none.client->Close());

  // "tools" without "listChanged" allows calls but not the handler, so the two are checked
  // separately.
  Server plain = Connected({"--capabilities", R"({"tools":{}})"});
  EXPECT_EQ(plain.client->RegisterToolsListChangedHandler([] {}).error().message(),
            "server does not support tools list changed notifications");
  // Its notifications are only logged; calls go on.
  EXPECT_EQ(MustCall(*plain.client, Call("notify")).content[0].text, "notified");
  ASSERT_TRUE(plain.client->Close());
}

TEST_F(ClientTest, ShapesOfToolResults) {
  Server s = Connected();
  struct Case {
    const char* result;
    bool is_error;
    std::size_t items;
    const char* error;
  };
  // raw_result makes the server answer with the given JSON. In the first case the error text is
  // that of the first text item, past the image; with no text item it stays empty. Cases three and
  // four have a string where content or isError needs another kind, and there a non-empty "error"
  // becomes the result. Case five is well formed without content, so its "error" is ignored and
  // the call succeeds with 0 items.
  const Case cases[] = {
      {R"({"isError":true,"content":[{"type":"image","data":"AAA=","mimeType":"image/png"},{"type":"text","text":"second"}]})",
       true, 2, "second"},
      {R"({"isError":true,"content":[{"type":"image","data":"AAA="}]})", true, 1, ""},
      {R"({"content":"a string","error":"it broke"})", true, 1, "it broke"},
      {R"({"isError":"yes","error":"not a bool"})", true, 1, "not a bool"},
      {R"({"error":"ignored beside no content"})", false, 0, ""},
      {R"({"content":[{"type":"resource","resource":{"uri":"file:///a","text":"body"}}]})", false, 1, ""},
  };
  for (const auto& c : cases) {
    tool_call::ToolResult r = MustCall(*s.client, Call("raw_result", {{"result", Json::parse(c.result)}}, "id-7"));
    EXPECT_EQ(r.call_id, "id-7") << c.result;
    EXPECT_EQ(r.is_error, c.is_error) << c.result;
    EXPECT_EQ(r.content.size(), c.items) << c.result;
    EXPECT_EQ(r.error, c.error) << c.result;
  }
  // For such a fallback the one content item is made from the error text, so the "x" in content is
  // dropped.
  tool_call::ToolResult bare = MustCall(*s.client, Call("raw_result", {{"result", Json::parse(R"({"content":"x","error":"e"})")}}));
  EXPECT_EQ(bare.content[0].type, "text");
  EXPECT_EQ(bare.content[0].text, "e");

  // Wrong shapes with no usable "error" text: absent, empty, or a result that isn't an object. The
  // call itself then fails instead of giving an error result.
  for (const char* bad : {R"({"content":"a string"})", R"({"content":"s","error":""})", R"("just text")"}) {
    auto r = s.client->CallTool(Context::Background(), Call("raw_result", {{"result", Json::parse(bad)}}));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().message(), StartsWith("failed to parse tool result: ")) << bad;
  }
  // A JSON-RPC error is a failed call, while a tool that reports isError is a successful call
  // whose result has is_error set.
  auto rpc = s.client->CallTool(Context::Background(), Call("rpc_error", {{"message", "boom"}}));
  ASSERT_FALSE(rpc.has_value());
  EXPECT_EQ(rpc.error().message(), "failed to call tool: server returned error: boom");
  ASSERT_TRUE(s.client->Close());
}

TEST_F(ClientTest, MisbehavingServers) {
  Server s = Connected();
  // Garbage on the line is skipped; huge answers come through whole.
  EXPECT_EQ(MustCall(*s.client, Call("garbage")).content[0].text, "after garbage");
  EXPECT_EQ(MustCall(*s.client, Call("huge", {{"size", 500000}})).content[0].text.size(), 500000u);
  // The second value is the time-out for a call, as the 40ms in the message below shows.
  s.client->SetTimeoutsForTesting(1s, 40ms);
  auto hung = s.client->CallTool(Context::Background(), Call("hang"));
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().message(), "failed to call tool: request timed out after 40ms");
  // The server's own requests are refused; the client has no handlers.
  s.client->SetTimeoutsForTesting(30s, 30s);
  std::string answer = MustCall(*s.client, Call("ask", {{"method", "roots/list"}})).content.at(0).text;
  s.client->SetTimeoutsForTesting(1s, 40ms);
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":"srv-1","error":{"code":-32601,"message":"method not found: roots/list"}})");
  // An answer past the line limit fails its own call only; the server goes on.
  s.client->SetTimeoutsForTesting(30s, 30s);
  // 17 * 1024 * 1024 is 17825792 bytes of text, past the limit of 16777216, which is 16 MiB; the
  // 500000 above stays well within it.
  auto too_long = s.client->CallTool(Context::Background(), Call("huge", {{"size", 17 * 1024 * 1024}}));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_THAT(too_long.error().message(), HasSubstr("exceeds the limit of 16777216 bytes"));
  EXPECT_EQ(MustCall(*s.client, Call("echo", {{"text", "still here"}})).content[0].text, "still here");
  // A crash ends the output: the call in flight fails at once, and so does
  // every later one, without waiting out a time-out, each with the reason.
  auto crashed = s.client->CallTool(Context::Background(), Call("crash"));
  ASSERT_FALSE(crashed.has_value());
  EXPECT_EQ(crashed.error().message(), "failed to call tool: transport closed: server process exited: exit status 3");
  EXPECT_EQ(s.client->CallTool(Context::Background(), Call("echo")).error().message(),
            "failed to call tool: protocol is closed: transport closed: server process exited: exit status 3");
  // Read before Close. The /proc entry goes away only once the child has been waited for, so its
  // absence shows that no zombie is left either.
  int pid = s.transport->PidForTesting();
  ASSERT_TRUE(s.client->Close());
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(ClientTest, CallsRunSideBySideAndCloseEndsThoseInFlight) {
  Server s = Connected();
  // Declared outside the inner blocks: the jthreads join at the end of their blocks, so the reads
  // after them can't race with the writes.
  Result<tool_call::ToolResult> held, stuck;
  {
    std::jthread a([&] { held = s.client->CallTool(Context::Background(), Call("hold", {}, "a")); });
    // hold is answered only once release has come.
    EXPECT_EQ(MustCall(*s.client, Call("release", {}, "b")).content[0].text, "released");
  }
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->call_id, "a");
  EXPECT_EQ(held->content[0].text, "held");

  // The handler may run on another thread than the test's, so the flag is guarded, and the
  // predicate covers a notification that arrives before the wait begins.
  std::mutex mu;
  std::condition_variable cv;
  bool changed = false;
  ASSERT_TRUE(s.client->RegisterToolsListChangedHandler([&] {
    std::lock_guard l(mu);
    changed = true;
    cv.notify_all();
  }));
  MustCall(*s.client, Call("notify"));
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return changed; });
  }

  {
    std::jthread c([&] { stuck = s.client->CallTool(Context::Background(), Call("hang")); });
    // Usually the hanging call is in flight by now; when the close wins the
    // race to the pipe, the call fails at its send instead. Either way it ends.
    MustCall(*s.client, Call("echo"));
    ASSERT_TRUE(s.client->Close());
  }
  ASSERT_FALSE(stuck.has_value());
  EXPECT_THAT(stuck.error().message(),
              AnyOf("failed to call tool: protocol stopped", "failed to call tool: request canceled",
                    "failed to call tool: protocol is closed", "client is not connected",
                    "failed to call tool: failed to send request: transport is closed"));
  EXPECT_FALSE(s.client->IsConnected());
  EXPECT_EQ(s.client->CallTool(Context::Background(), Call("echo")).error().message(), "client is not connected");
  EXPECT_EQ(s.client->ListTools(Context::Background()).error().message(), "client is not connected");
  EXPECT_EQ(s.client->RegisterToolsListChangedHandler([] {}).error().message(), "client is not connected");
  // Closing a second time succeeds and does nothing more.
  EXPECT_TRUE(s.client->Close());
}

TEST_F(ClientTest, FailedHandshakesLeaveTheClientUnconnected) {
  Server never = Make();
  EXPECT_TRUE(never.client->Close());  // never connected: nothing to close

  Server silent = Make({"--no-initialize"});
  // The server does not answer initialize, so this 50ms deadline is what ends the wait.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto c = silent.client->Connect(ctx);
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().message(), StartsWith("initialization failed: initialize request failed: "));
  EXPECT_FALSE(silent.client->IsConnected());
  EXPECT_FALSE(silent.client->GetServerInfo().has_value());
  // The client is not connected, so the test closes the transport itself to end the process that
  // was started.
  ASSERT_TRUE(silent.transport->Close());

  Server missing = Make({}, "tolvar-no-such-tool-server");
  auto m = missing.client->Connect(Context::Background());
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m.error().message(),
              StartsWith("failed to start protocol: failed to start transport: failed to start process: "));
  EXPECT_FALSE(missing.client->IsConnected());

  // A server gone at once: the end of its output fails the handshake at
  // once, with no deadline needed.
  Server exits = Make({"--exit-at-start", "0"});
  auto e = exits.client->Connect(Context::Background());
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().message(), StartsWith("initialization failed: "));
  // Which text appears depends on whether the end of the output is noticed before, during or after
  // the sending of initialize.
  EXPECT_THAT(e.error().message(), AnyOf(HasSubstr("transport closed"), HasSubstr("protocol is closed"),
                                         HasSubstr("failed to send request")));
  ASSERT_TRUE(exits.transport->Close());
}

// Needs no server. A definition without a schema parses with a null one and unknown keys are
// ignored, but a name of the wrong kind is refused.
TEST(ToolCallParamsTest, ArgumentsLeftOutWhenEmpty) {
  EXPECT_EQ(DumpJson(ToJson(ToolCallParams{.name = "t"})), R"({"name":"t"})");
  EXPECT_EQ(DumpJson(ToJson(ToolCallParams{.name = "t", .arguments = {{"a", 1}}})), R"({"name":"t","arguments":{"a":1}})");
  auto def = ParseToolDefinition(Json::parse(R"({"name":"n","description":"d","other":1})"));
  ASSERT_TRUE(def.has_value());
  EXPECT_TRUE(def->input_schema.is_null());
  EXPECT_FALSE(ParseToolDefinition(Json::parse(R"({"name":5})")).has_value());
}

}  // namespace
}  // namespace tolvar::mcp::client
