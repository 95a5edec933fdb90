#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/inhouse_mcp/framework/collection.h"
#include "pkg/inhouse_mcp/framework/server.h"
#include "pkg/inhouse_mcp/framework/transport.h"
#include "pkg/mcp/client/client.h"
#include "pkg/mcp/protocol/protocol.h"

namespace tolvar::inhouse_mcp::framework {
namespace {

using namespace std::chrono_literals;
namespace jsonrpc = mcp::jsonrpc;
using ::testing::AnyOf;
using ::testing::HasSubstr;

// The limit for one request, not a delay: an answered call returns at once, and one left without
// an answer fails after ten seconds.
constexpr std::chrono::milliseconds kTimeout = 10s;

// With is_error set this builds the soft failure: the call itself succeeds and the result reports
// the problem.
ToolResult TextResult(std::string text, bool is_error = false) {
  return ToolResult{{ToolContent{.type = "text", .text = std::move(text)}}, is_error};
}

// Waits for one message and unwraps two layers: a failed Receive, and an empty optional that means
// the stream has ended. Either one fails the test but yields an empty string, so nothing empty is
// dereferenced. EXPECT is used because ASSERT can't appear in a function that returns a value.
std::string NextMessage(Transport& end) {
  auto received = end.Receive();
  EXPECT_TRUE(received.has_value());
  EXPECT_TRUE(received && received->has_value());
  return received && *received ? **received : std::string{};
}

// --- The transport pair on its own ---

TEST(TransportTest, MessagesCrossInOrderAndAreCopied) {
  auto pair = NewTransportPair();
  ASSERT_TRUE(pair.client->Start());
  ASSERT_TRUE(pair.server->Start());
  std::string buffer = "first";
  ASSERT_TRUE(pair.client->Send(buffer));
  buffer = "second";  // the sender may reuse its buffer
  ASSERT_TRUE(pair.client->Send(buffer));
  // Sent while two client messages are still unread, to show that each direction has its own
  // queue.
  ASSERT_TRUE(pair.server->Send("answer"));
  EXPECT_EQ(NextMessage(*pair.server), "first");
  EXPECT_EQ(NextMessage(*pair.server), "second");
  EXPECT_EQ(NextMessage(*pair.client), "answer");
}

TEST(TransportTest, AnEndThatIsNotRunningDropsAndEndsAtOnce) {
  auto pair = NewTransportPair();
  // Only the server end is started, so whatever happens to the client's messages is due to its own
  // flag.
  ASSERT_TRUE(pair.server->Start());
  EXPECT_FALSE(pair.client->IsRunning());
  // A dropped message is still reported as success, so callers can't tell from Send that it was
  // lost.
  EXPECT_TRUE(pair.client->Send("lost"));
  auto received = pair.client->Receive();
  ASSERT_TRUE(received);
  EXPECT_FALSE(received->has_value());
  ASSERT_TRUE(pair.client->Start());
  ASSERT_TRUE(pair.client->Send("kept"));
  EXPECT_EQ(NextMessage(*pair.server), "kept");  // "lost" never reached the queue
}

TEST(TransportTest, ClosingEitherEndStopsBothAndWakesBlockedCalls) {
  for (bool close_client : {true, false}) {
    SCOPED_TRACE(close_client ? "client closes" : "server closes");
    auto pair = NewTransportPair();
    ASSERT_TRUE(pair.client->Start());
    ASSERT_TRUE(pair.server->Start());
    // All the blocked calls sit on `other`, the end that does not close, so they can only be woken
    // across the pair.
    auto& closing = close_client ? *pair.client : *pair.server;
    auto& other = close_client ? *pair.server : *pair.client;

    // Both a receiver with nothing to read and a sender on a full queue wait.
    for (std::size_t i = 0; i < kQueueCapacity; ++i) ASSERT_TRUE(other.Send("m" + std::to_string(i)));
    std::atomic<bool> receive_ended{false};
    std::atomic<bool> send_ended{false};
    // Nothing was ever sent towards `other`, so this Receive has nothing to return until the
    // close.
    std::jthread receiver([&] {
      auto r = other.Receive();
      EXPECT_TRUE(r && !r->has_value());
      receive_ended = true;
    });
    // The queue leaving `other` was filled to kQueueCapacity above and nobody reads it, so one
    // more Send has to wait. Once woken it reports success, although its message is never
    // delivered.
    std::jthread sender([&] {
      EXPECT_TRUE(other.Send("beyond capacity"));
      send_ended = true;
    });
    // Nothing ensures that both threads are already blocked here. The outcome is the same either
    // way, since a call begun after the close ends at once too, as the checks below show.
    EXPECT_TRUE(closing.Close());
    receiver.join();
    sender.join();
    EXPECT_TRUE(receive_ended && send_ended);

    EXPECT_FALSE(closing.IsRunning());
    EXPECT_TRUE(other.IsRunning());  // only its own flag
    EXPECT_TRUE(other.Send("after stop"));
    // Queued messages are no longer handed out once the pair has stopped.
    auto queued = closing.Receive();
    ASSERT_TRUE(queued);
    EXPECT_FALSE(queued->has_value());
    auto r = other.Receive();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    // The stop signal stays raised: a restarted end carries nothing.
    EXPECT_TRUE(closing.Close());
    // Start succeeds again and sets the flag, yet Receive still ends at once: a running end does
    // not mean a usable pair.
    ASSERT_TRUE(closing.Start());
    EXPECT_TRUE(closing.IsRunning());
    auto again = closing.Receive();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
  }
}

// Fills the queue with "0" to "9", so the message "10" is the one that has to wait.
TEST(TransportTest, EleventhSendWaitsForRoom) {
  auto pair = NewTransportPair();
  ASSERT_TRUE(pair.client->Start());
  ASSERT_TRUE(pair.server->Start());
  for (std::size_t i = 0; i < kQueueCapacity; ++i) ASSERT_TRUE(pair.client->Send(std::to_string(i)));
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(pair.client->Send("10"));
    sent = true;
  });
  // Can't fail by bad timing: until a message is read there is no room, however far the sender has
  // got. A Send that wrongly didn't wait might go unnoticed here on a slow run.
  EXPECT_FALSE(sent.load());
  // Reading "0" frees one place, which is what lets the sender finish and the join below return.
  EXPECT_EQ(NextMessage(*pair.server), "0");
  sender.join();
  EXPECT_TRUE(sent.load());
  // The message that waited comes out last, after "1" to "9", so waiting does not change the
  // order.
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(NextMessage(*pair.server), std::to_string(i));
}

// --- The server over raw messages ---

class RawServerTest : public ::testing::Test {
 protected:
  // The client end is started by hand because these tests write to it directly, with no protocol
  // object in between.
  void SetUp() override {
    pair_ = NewTransportPair();
    server_ = NewServer(pair_.server, {.id = "test", .name = "Test Server"});
    ASSERT_TRUE(pair_.client->Start());
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override { server_->Stop(); }

  // Takes the next message as the answer without comparing ids. It therefore suits one request at
  // a time, and an unexpected extra message shows up as a wrong answer to the next question.
  Json Ask(const Json& message) {
    EXPECT_TRUE(pair_.client->Send(DumpJson(message)));
    auto parsed = ParseJson(NextMessage(*pair_.client));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : Json{};
  }

  TransportPair pair_;
  std::shared_ptr<Server> server_;
};

TEST_F(RawServerTest, InitializeAnswersTheDialectAndNothingElse) {
  Json answer = Ask({{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "initialize"},
                     {"params", {{"clientInfo", {{"name", "tolvar"}, {"version", "1.0.0"}}}, {"capabilities", {}}}}});
  // Compares the whole object, so an additional field such as protocolVersion would fail the test.
  EXPECT_EQ(answer, Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"serverInfo":{"name":"Test Server",
      "version":"1.0.0"},"capabilities":{"tools":{"listChanged":true}}}})"));
}

TEST_F(RawServerTest, ErrorAnswers) {
  struct Case {
    const char* request;
    int code;
    const char* message;
  };
  // The codes are JSON-RPC's own: -32601 for an unknown method, -32602 for bad parameters. A tool
  // that does not exist counts as a bad parameter of tools/call, not as an unknown method.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", -32601, "method not supported: resources/list"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize"})", -32602, "invalid initialize params"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":[1]})", -32602, "invalid initialize params"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"clientInfo":{"name":5}}})", -32602,
       "invalid initialize params"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})", -32602, "invalid tool call params"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"x","arguments":[1]}})", -32602,
       "invalid tool call params"},
      {R"({"jsonrpc":"2.0","id":"seven","method":"tools/call","params":{"name":"nope"}})", -32602,
       "tool not found: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Json request = Json::parse(c.request);
    Json answer = Ask(request);
    // The id is compared as it was sent, so the text "seven" has to come back as text and a number
    // as a number.
    EXPECT_EQ(answer, (Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", {{"code", c.code}, {"message", c.message}}}}));
  }
}

TEST_F(RawServerTest, ToolInputCarriesIdArgumentsAndExchange) {
  std::mutex mu;
  std::vector<ToolInput> seen;
  server_->RegisterTool("echo", "", std::nullopt, [&](const ToolInput& in) -> Result<ToolResult> {
    // The handler runs on the server's side, not on the test's thread, hence the lock around the
    // shared vector.
    std::lock_guard l(mu);
    seen.push_back(in);
    return TextResult("ok");
  });
  // Three shapes of arguments: a text exchange id beside a real argument, an exchange id that is a
  // number, and no arguments at all.
  const char* requests[] = {
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"a":1,"__exchange_id":"ex1"}}})",
      R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"name":"echo","arguments":{"__exchange_id":42}}})",
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo"}})",
  };
  for (const char* r : requests) {
    Json answer = Ask(Json::parse(r));
    EXPECT_EQ(answer["result"], Json::parse(R"({"content":[{"type":"text","text":"ok"}]})"));
  }
  // Ask waited for each reply, so all three handlers have run by now and `seen` is in request
  // order.
  ASSERT_EQ(seen.size(), 3u);
  // Ids reach the handler as plain text: the number 7 becomes "7", and the text id below stays "q"
  // without JSON quotes.
  EXPECT_EQ(seen[0].call_id, "7");
  EXPECT_EQ(seen[0].name, "echo");
  EXPECT_EQ(seen[0].exchange_id, "ex1");
  // The exchange id was lifted out of the arguments; the handler sees only its own {"a": 1}.
  EXPECT_EQ(seen[0].input, Json({{"a", 1}}));
  EXPECT_EQ(seen[1].call_id, "q");
  EXPECT_EQ(seen[1].exchange_id, "");
  // The number 42 is not accepted as an exchange id, so it stays among the arguments and
  // exchange_id is left empty.
  EXPECT_EQ(seen[1].input, Json({{"__exchange_id", 42}}));
  EXPECT_EQ(seen[2].call_id, "9");
  // Missing arguments stay distinct from an empty object: the input has no value at all.
  EXPECT_FALSE(seen[2].input.has_value());
}

TEST_F(RawServerTest, StrayMessagesAreDroppedAndTheLoopGoesOn) {
  // A response, broken JSON and two notifications: none may produce an answer or end the loop.
  ASSERT_TRUE(pair_.client->Send(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
  ASSERT_TRUE(pair_.client->Send("not json"));
  ASSERT_TRUE(pair_.client->Send(R"({"jsonrpc":"2.0","method":"initialized"})"));
  ASSERT_TRUE(pair_.client->Send(R"({"jsonrpc":"2.0","method":"notifications/other"})"));
  // Had any stray message been answered, Ask would read that answer first and the comparison with
  // id 4 would fail.
  Json answer = Ask(Json::parse(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"));
  EXPECT_EQ(answer, Json::parse(R"({"jsonrpc":"2.0","id":4,"result":{"tools":[]}})"));
}

TEST_F(RawServerTest, StartTwiceFailsAndKeepsServing) {
  auto again = server_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "server already running");
  // The refused second Start must not have disturbed the loop of the first one.
  Json answer = Ask(Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_TRUE(answer.contains("result"));
}

TEST(ServerLifecycleTest, ClosedClientEndsTheLoopAndStopIsFinal) {
  auto pair = NewTransportPair();
  auto server = NewServer(pair.server, {.id = "t", .name = "T"});
  ASSERT_TRUE(pair.client->Start());
  ASSERT_TRUE(server->Start());
  // The close ends the server's loop from the other side, before Stop is called.
  ASSERT_TRUE(pair.client->Close());
  server->Stop();  // joins nothing, fails nothing
  // Start after Stop succeeds, but the server never answers again.
  ASSERT_TRUE(server->Start());
  server->Stop();
  // Send reports success because messages to a stopped pair are dropped silently; the empty
  // Receive below is the proof that no answer comes.
  EXPECT_TRUE(pair.client->Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  auto r = pair.client->Receive();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

// A transport whose Receive, once woken by Close, takes a while to return,
// as a read that is still unwinding does.
class LingeringTransport : public mcp::transport::Transport {
 public:
  Status Start() override { return Ok(); }
  Status Send(std::string_view) override { return Ok(); }
  bool IsRunning() override { return !closed_; }
  // The flag is set under the mutex, so a Receive that has just tested it can't miss the
  // notification and sleep on.
  Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }
  // The counter goes up before the wait and down only after the delay, so it stays at 1 for as
  // long as a call is inside.
  Result<std::optional<std::string>> Receive() override {
    ++receiving_;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return closed_.load(); });
    }
    // Holds the call open for 100 ms after the wake-up; a Stop that merely closed the transport
    // would return while the counter is still 1.
    std::this_thread::sleep_for(100ms);
    --receiving_;
    return std::optional<std::string>{};
  }
  std::atomic<int> receiving_ = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> closed_ = false;
};

TEST(ServerLifecycleTest, StopReturnsOnceTheLoopHasEnded) {
  auto transport = std::make_shared<LingeringTransport>();
  auto server = NewServer(transport, {.id = "t", .name = "T"});
  ASSERT_TRUE(server->Start());
  while (transport->receiving_ == 0) std::this_thread::yield();
  // By now the loop is known to be inside Receive, so Stop has to both wake it and wait out its
  // delay.
  server->Stop();
  // A server kept for the program's life must leave no loop running.
  EXPECT_EQ(transport->receiving_, 0);
}

// --- The server through the protocol layer, as the MCP client uses it ---

class ServerOverProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = NewTransportPair();
    server_ = NewServer(pair_.server, {.id = "test", .name = "Test Server"});
    protocol_ = mcp::protocol::NewProtocol(pair_.client);
    ASSERT_TRUE(server_->Start());
    ASSERT_TRUE(protocol_->Start());
  }
  void TearDown() override {
    (void)protocol_->Close();
    server_->Stop();
  }

  // Returns the raw response instead of a tool result. An error answer from the server becomes a
  // failed Result whose payload is that response.
  Result<jsonrpc::Response> Call(const std::string& name, Json arguments = Json::object()) {
    return protocol_->SendRequest(Context::Background(), "tools/call",
                                  Json{{"name", name}, {"arguments", std::move(arguments)}}, kTimeout);
  }

  TransportPair pair_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<mcp::protocol::Protocol> protocol_;
};

TEST_F(ServerOverProtocolTest, HandshakeAndToolList) {
  mcp::protocol::ClientCapabilities caps{.tools = {{true}}, .resources = {{true}}, .prompts = {{true}}};
  auto init = protocol_->Initialize(Context::Background(), "tolvar", "1.0.0", caps, {});
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_EQ(init->server_info.name, "Test Server");
  EXPECT_EQ(init->server_info.version, "1.0.0");
  ASSERT_TRUE(init->capabilities.tools);
  EXPECT_TRUE(init->capabilities.tools->list_changed);

  const Json schema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
  // The second registration of "search" replaces the first, so only "Finds things" may show up in
  // the list. The null handlers are never run, since this test calls no tool.
  server_->RegisterTool("search", "old", std::nullopt, nullptr);
  server_->RegisterTool("search", "Finds things", schema, [](const ToolInput&) { return Result<ToolResult>{}; });
  server_->RegisterTool("plain", "", std::nullopt, [](const ToolInput&) { return Result<ToolResult>{}; });
  server_->RegisterTool("gone", "x", std::nullopt, nullptr);
  server_->UnregisterTool("gone");
  // Removing an unknown name has no effect and reports nothing.
  server_->UnregisterTool("never registered");

  auto list = protocol_->SendRequest(Context::Background(), "tools/list", std::nullopt, kTimeout);
  ASSERT_TRUE(list) << list.error().message();
  Json tools = (*list->result)["tools"];
  ASSERT_EQ(tools.size(), 2u);
  // Indexed by name because the order in which the server lists its tools is not part of the
  // check.
  std::map<std::string, Json> by_name;
  for (const auto& t : tools) by_name[t["name"].get<std::string>()] = t;
  EXPECT_EQ(by_name["search"], (Json{{"name", "search"}, {"description", "Finds things"}, {"inputSchema", schema}}));
  // A tool without a schema has no inputSchema key at all, while an empty description is still
  // sent.
  EXPECT_EQ(by_name["plain"], (Json{{"name", "plain"}, {"description", ""}}));
  EXPECT_EQ(server_->GetToolDefinitions().size(), 2u);
}

TEST_F(ServerOverProtocolTest, ResultsAndBothFailureStyles) {
  server_->RegisterTool("ok", "", std::nullopt, [](const ToolInput& in) -> Result<ToolResult> {
    return TextResult("hello " + in.input->value("who", ""));
  });
  server_->RegisterTool("soft", "", std::nullopt, [](const ToolInput&) -> Result<ToolResult> {
    return TextResult("project not found", true);
  });
  server_->RegisterTool("hard", "", std::nullopt,
                        [](const ToolInput&) -> Result<ToolResult> { return Fail(Wrap(Error("boom"), "failed to run")); });
  // A handler runs without the server's lock, so it may change its own tools.
  server_->RegisterTool("grow", "", std::nullopt, [this](const ToolInput&) -> Result<ToolResult> {
    server_->RegisterTool("grown", "added from a handler", std::nullopt, nullptr);
    return ToolResult{};
  });

  auto ok = Call("ok", {{"who", "you"}});
  ASSERT_TRUE(ok) << ok.error().message();
  tool_call::ToolResult shared;
  // Parses the server's answer into the result type the rest of the program uses, showing that
  // both sides agree on the JSON form.
  ASSERT_TRUE(FromJson(*ok->result, shared));
  ASSERT_EQ(shared.content.size(), 1u);
  EXPECT_EQ(shared.content[0].text, "hello you");
  EXPECT_FALSE(shared.is_error);

  auto soft = Call("soft");
  ASSERT_TRUE(soft) << soft.error().message();  // an error result is a success of the call
  // isError is written only when it is true; the successful answers in this file are compared
  // without it.
  EXPECT_EQ(*soft->result, Json::parse(R"({"content":[{"type":"text","text":"project not found"}],"isError":true})"));

  auto hard = Call("hard");
  ASSERT_FALSE(hard);
  // Read from right to left: the handler's "boom", its own wrapping "failed to run", the server's
  // "tool execution failed", and the protocol layer's "server returned error".
  EXPECT_EQ(hard.error().message(), "server returned error: tool execution failed: failed to run: boom");
  // The payload gives access to the numeric code, which the message does not contain.
  const auto* response = hard.error().Payload<jsonrpc::Response>();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->error->code, jsonrpc::kInternalError);

  auto missing = Call("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "server returned error: tool not found: missing");

  auto grow = Call("grow");
  ASSERT_TRUE(grow) << grow.error().message();
  // A result with no items still carries an empty content array.
  EXPECT_EQ(*grow->result, Json::parse(R"({"content":[]})"));
  // The four tools registered above plus "grown", which the handler of "grow" added during its
  // call.
  EXPECT_EQ(server_->GetToolDefinitions().size(), 5u);
}

TEST_F(ServerOverProtocolTest, ConcurrentCallsRunTogetherAndGetTheirOwnAnswers) {
  constexpr int kCalls = 24;  // more than a queue holds
  // Opens only when four handlers have arrived. A server that ran handlers one after another would
  // leave the first one waiting, and its caller would run into the timeout.
  std::latch together(4);
  server_->RegisterTool("meet", "", std::nullopt, [&](const ToolInput&) -> Result<ToolResult> {
    together.arrive_and_wait();  // only returns once four handlers run at once
    return TextResult("met");
  });
  server_->RegisterTool("echo", "", std::nullopt, [](const ToolInput& in) -> Result<ToolResult> {
    return TextResult(in.input->at("n").dump());
  });
  std::vector<std::jthread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto r = Call("meet");
      if (r && (*r->result)["content"][0]["text"] == "met") ++good;
    });
  }
  for (int i = 0; i < kCalls; ++i) {
    // `i` is copied, because the loop variable moves on while the thread runs.
    callers.emplace_back([&, i] {
      auto r = Call("echo", {{"n", i}});
      // Each caller counts only its own number, so two swapped answers would lower the total.
      if (r && (*r->result)["content"][0]["text"] == std::to_string(i)) ++good;
    });
  }
  // Destroying the jthreads joins them, so the count is final before it is compared: 24 echoes and
  // 4 meetings make 28.
  callers.clear();
  EXPECT_EQ(good.load(), kCalls + 4);
}

TEST_F(ServerOverProtocolTest, ClosingEitherSideWakesCallsInFlight) {
  for (bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "client closes" : "server stops");
    // The second pass calls the fixture's SetUp by hand, which replaces the pair, the server and
    // the protocol object.
    if (!client_closes) SetUp();  // a fresh pair: the first one has stopped for good
    // Shared with the handlers, which outlive this pass.
    auto entered = std::make_shared<std::latch>(2);
    auto release = std::make_shared<std::latch>(1);
    // The latches are captured by value, so each handler keeps them alive by itself.
    server_->RegisterTool("block", "", std::nullopt, [entered, release](const ToolInput&) -> Result<ToolResult> {
      entered->count_down();
      release->wait();
      return TextResult("late");
    });
    // Sized beforehand, so each thread writes to its own slot and the vector never grows under
    // them.
    std::vector<Result<jsonrpc::Response>> results(2);
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < 2; ++i) callers.emplace_back([&, i] { results[i] = Call("block"); });
      // Waits until both handlers are inside, so both requests are truly unanswered when the close
      // happens.
      entered->wait();
      if (client_closes) {
        ASSERT_TRUE(protocol_->Close());
      } else {
        server_->Stop();
      }
    }
    for (const auto& r : results) {
      ASSERT_FALSE(r);
      // A stopped server ends its output, which fails what waits at once.
      EXPECT_THAT(r.error().message(), AnyOf("request canceled", "protocol stopped", "transport closed"));
    }
    // The late answers are dropped, and the server still stops cleanly.
    release->count_down();
    server_->Stop();
    // Holds in both passes: when the server stops, the protocol object on the client's side ends
    // up closed as well.
    EXPECT_TRUE(protocol_->IsClosed());
    // A request made after the close is refused with its own message, which differs from those
    // given to requests that were waiting.
    auto after = Call("block");
    ASSERT_FALSE(after);
    EXPECT_THAT(after.error().message(), HasSubstr("closed"));
  }
}

TEST(ServerWithClientTest, TheProgramsClientWorksUnchanged) {
  auto pair = NewTransportPair();
  auto server = NewServer(pair.server, {.id = "ctx", .name = "Context Tools"});
  const Json schema = {{"type", "object"}};
  // Written by the handler and read by the test only after the call's answer has come back.
  std::string seen_exchange;
  server->RegisterTool("note", "Keeps a note", schema, [&](const ToolInput& in) -> Result<ToolResult> {
    seen_exchange = in.exchange_id;
    // Three outcomes from one tool, chosen by its arguments: a hard failure, a soft one, or a
    // normal result.
    if (in.input->value("fail", false)) return Fail("disk full");
    if (in.input->value("soft", false)) return TextResult("nothing to keep", true);
    return TextResult("kept " + in.input->value("text", ""));
  });
  ASSERT_TRUE(server->Start());
  ASSERT_TRUE(pair.client->Start());
  // The client and its protocol object are given the same end of the pair.
  mcp::client::Client client(pair.client, mcp::protocol::NewProtocol(pair.client));
  ASSERT_TRUE(client.Connect(Context::Background()));
  EXPECT_EQ(client.GetServerInfo()->name, "Context Tools");

  auto tools = client.ListTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "note");
  EXPECT_EQ((*tools)[0].description, "Keeps a note");
  EXPECT_EQ((*tools)[0].input_schema, schema);

  auto call = [&](Json input) {
    return client.CallTool(Context::Background(), tool_call::ToolCall{.id = "c1", .name = "note", .input = input});
  };
  // The exchange id travels as an ordinary argument, the form the framework's own client uses.
  auto ok = call({{"text", "a"}, {"__exchange_id", "ex-12"}});
  ASSERT_TRUE(ok) << ok.error().message();
  // The server's result holds no call id, so "c1" must have been filled in on the client's side.
  EXPECT_EQ(ok->call_id, "c1");
  EXPECT_FALSE(ok->is_error);
  ASSERT_EQ(ok->content.size(), 1u);
  EXPECT_EQ(ok->content[0].text, "kept a");
  EXPECT_EQ(seen_exchange, "ex-12");

  auto soft = call({{"soft", true}});
  ASSERT_TRUE(soft) << soft.error().message();
  EXPECT_TRUE(soft->is_error);
  // For a soft failure the client also copies the text of the content into `error`.
  EXPECT_EQ(soft->error, "nothing to keep");

  auto hard = call({{"fail", true}});
  ASSERT_FALSE(hard);
  // The client puts "failed to call tool" in front of the texts added by the protocol layer and
  // the server.
  EXPECT_EQ(hard.error().message(), "failed to call tool: server returned error: tool execution failed: disk full");

  EXPECT_TRUE(client.Close());
  server->Stop();
}


// --- The collection of pairs and their clients ---

namespace collection_test {

// The id is copied, not moved, since the name is built from it too: "notes" gives "notes name".
tool_source::MCPServerInfo Info(std::string id) {
  return {.id = id, .name = id + " name", .short_description = "s", .description = "d", .type = "internal"};
}

// A collection with a started, connected server "notes" listing one tool
// that answers its arguments, and a started, connected server "empty".
class CollectionTest : public ::testing::Test {
 protected:
  // The order matters: the tool is registered before ConnectAllClients because the client fetches
  // its tool list while connecting. "empty" has no tool, so it is connected with an empty list.
  void SetUp() override {
    auto notes = collection_.CreateServer(Info("notes"));
    ASSERT_TRUE(notes) << notes.error().message();
    notes->first->RegisterTool("echo", "Echoes", Json{{"type", "object"}}, [this](const ToolInput& in) {
      std::lock_guard lock(mu_);
      seen_.push_back(in);
      // Answers with its own input as text, so a test can tell an empty object, "{}", from missing
      // arguments, "none".
      return Result<ToolResult>(TextResult(in.input ? in.input->dump() : "none"));
    });
    ASSERT_TRUE(collection_.CreateServer(Info("empty")));
    EXPECT_TRUE(collection_.StartAllServers().empty());
    EXPECT_TRUE(collection_.ConnectAllClients().empty());
  }
  // collection_ is declared first and so destroyed last, after mu_ and seen_, which the handler
  // uses. Stopping here shuts the servers down while both still exist.
  void TearDown() override { collection_.Stop(); }

  InternalMCPServerCollection collection_;
  std::mutex mu_;
  std::vector<ToolInput> seen_;
};

TEST_F(CollectionTest, ListsServersAsInternalWithToolsOnlyWhenTheyHaveSome) {
  auto servers = collection_.GetServers();
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 2u);
  const auto& notes = servers->at("notes");
  EXPECT_EQ(notes.status, "running");
  EXPECT_EQ(notes.config.command, "internal");
  EXPECT_TRUE(notes.config.args.empty());
  EXPECT_EQ(notes.info.name, "notes name");
  ASSERT_EQ(notes.tools.size(), 1u);
  EXPECT_EQ(notes.tools[0].name, "echo");
  EXPECT_EQ(servers->at("empty").status, "stopped");  // connected, but with no tool
  EXPECT_TRUE(servers->at("empty").tools.empty());

  auto tools = collection_.GetAllTools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "echo");  // bare: the collection above adds the prefix
}

TEST_F(CollectionTest, RoutesByServerIdByInternalAndByToolName) {
  const tool_call::ToolCall bare{.id = "c1", .name = "echo"};
  // One server reached by three routes: by its id, by the shared command "internal" that ExecuteOn
  // resolves, and by the tool name alone in ExecuteTool.
  for (std::string server_id : {"notes", "internal", ""}) {
    SCOPED_TRACE(server_id);
    auto call = bare;
    call.server_id = server_id;
    auto r = collection_.ExecuteTool(Context::Background(), call, "ex-1");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->content.size(), 1u);
    // With no arguments of its own the call carries only the exchange id,
    // which the server takes out again.
    EXPECT_EQ(r->content[0].text, "{}");
    // The exchange id was added to a copy, so the caller's call still has no arguments.
    EXPECT_TRUE(bare.input.empty());
  }
  std::lock_guard lock(mu_);
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].exchange_id, "ex-1");
}

TEST_F(CollectionTest, FailedRoutesAreErrorsCarryingTheErrorResult) {
  struct Case {
    tool_call::ToolCall call;
    std::string message;
  };
  // The first three fail in the collection before any server is asked. The last names a real
  // server, so the request does reach it, and the message shows what each layer on the way back
  // has added.
  const std::vector<Case> cases = {
      {{.id = "a", .name = "echo", .server_id = "ghost"}, "internal server ghost not found"},
      {{.id = "b", .name = "nothing"}, "no internal server found providing tool nothing"},
      {{.id = "c", .name = "nothing", .server_id = "internal"}, "no internal server found providing tool nothing"},
      {{.id = "d", .name = "nothing", .server_id = "notes"},
       "failed to execute tool: failed to call tool: server returned error: tool not found: nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = collection_.ExecuteTool(Context::Background(), c.call, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // The error carries a complete tool result, so a caller can report the failure under the right
    // call id without building a result of its own.
    const auto* result = r.error().Payload<tool_call::ToolResult>();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->call_id, c.call.id);
    EXPECT_TRUE(result->is_error);
    EXPECT_EQ(result->error, c.message);
    ASSERT_EQ(result->content.size(), 1u);
    EXPECT_EQ(result->content[0].text, c.message);
  }
}

TEST_F(CollectionTest, PairsAreNeverStoppedOneByOneNorCreatedTwice) {
  EXPECT_EQ(collection_.StopServer("notes").error().message(),
            "cannot stop internal server notes individually - internal servers persist for the application lifecycle");
  EXPECT_EQ(collection_.StopServer("ghost").error().message(), "internal server ghost not found");
  EXPECT_EQ(collection_.CreateServer(Info("notes")).error().message(),
            "internal MCP server with ID notes already exists");
  // StartServer passes on the server's refusal, while Start below skips running servers and
  // succeeds.
  EXPECT_EQ(collection_.StartServer("notes").error().message(), "server already running");
  EXPECT_EQ(collection_.StartServer("ghost").error().message(), "internal MCP server with ID ghost not found");
  EXPECT_EQ(collection_.GetClient("ghost").error().message(), "internal MCP client for server ID ghost not found");
  EXPECT_TRUE(collection_.Start());  // everything runs already
  auto r = collection_.ExecuteTool(Context::Background(), {.id = "x", .name = "echo", .server_id = "notes"}, "");
  EXPECT_TRUE(r) << r.error().message();  // the original pair still serves
}

TEST_F(CollectionTest, StopDisconnectsEveryClientAndAClosedClientStaysClosed) {
  auto client = collection_.GetClient("notes");
  ASSERT_TRUE(client);
  collection_.Stop();
  EXPECT_FALSE((*client)->IsConnected());
  EXPECT_EQ((*client)->GetTools().size(), 1u);  // the list is kept
  // A second Disconnect succeeds and changes nothing.
  EXPECT_TRUE((*client)->Disconnect());
  EXPECT_EQ((*client)->RefreshTools().error().message(), "client not connected");
  auto r = collection_.ExecuteTool(Context::Background(), {.id = "x", .name = "echo", .server_id = "notes"}, "");
  ASSERT_FALSE(r);
  // The entry stays in the map after Stop, which is why the call fails as "not connected" and not
  // as "not found".
  EXPECT_EQ(r.error().message(), "internal server notes is not connected");
  // GetServers asks for the connection first, so the list the client has kept is not shown.
  EXPECT_TRUE(collection_.GetServers()->at("notes").tools.empty());
  EXPECT_EQ(collection_.GetServers()->at("notes").status, "stopped");
}

}  // namespace collection_test

}  // namespace
}  // namespace tolvar::inhouse_mcp::framework
