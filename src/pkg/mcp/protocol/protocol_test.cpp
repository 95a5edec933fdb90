/*
 * Drives a Protocol through an in-memory transport: a test feeds lines as the peer, reads back
 * what was sent and checks what each caller gets. Requests that need an answer run on threads of
 * their own inside an inner block, and the joins at its end make the results readable. SentLine is
 * the usual meeting point: once it returns, the request is written and its id is fixed, so the
 * answer, cancellation or close that follows cannot come too early. Two lifetime tests drop the
 * protocol while its receive loop is busy, and the last test checks the log limit with made-up
 * times.
 */
#include "pkg/mcp/protocol/protocol.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvar::mcp::protocol {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::StartsWith;

// A transport in memory: the test feeds what the peer says and reads what
// the protocol sent.
class FakeTransport : public transport::Transport {
 public:
  Status Start() override { return start_error_ ? Fail(*start_error_) : Ok(); }
  Status Send(std::string_view message) override {
    std::lock_guard l(mu_);
    if (closed_) return Fail("transport is closed");
    sent_.emplace_back(message);
    // All waits in this class share one condition variable, so notify_all is needed to reach the
    // right waiter.
    cv_.notify_all();
    return Ok();
  }
  Result<std::optional<std::string>> Receive() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !inbox_.empty(); });
    // The close is looked at before the queue, so lines fed but not yet taken are dropped once the
    // transport closes.
    if (closed_) return std::optional<std::string>{};
    auto item = std::move(inbox_.front());
    inbox_.pop_front();
    std::size_t n = taken_++;
    if (!item) {
      if (auto it = errors_.find(n); it != errors_.end()) return Fail(it->second);
      return Fail(Error("read failed"));
    }
    return std::optional<std::string>(std::move(*item));
  }
  bool IsRunning() override {
    std::unique_lock l(mu_);
    if (hold_is_running_) {
      in_is_running_ = true;
      cv_.notify_all();
      // The wait gives up the mutex, so Feed and Close still work meanwhile. Close ends it too,
      // which lets the protocol's destructor close the transport and then join a loop held here.
      cv_.wait(l, [&] { return closed_ || !hold_is_running_; });
    }
    return running_;
  }
  Status Close() override {
    std::lock_guard l(mu_);
    ++close_calls_;
    closed_ = true;
    running_ = false;
    cv_.notify_all();
    return Ok();
  }

  // From the peer; none stands for a receive error.
  void Feed(std::optional<std::string> line) {
    std::lock_guard l(mu_);
    inbox_.push_back(std::move(line));
    cv_.notify_all();
  }
  void FeedError(Error e) {
    std::lock_guard l(mu_);
    errors_[inbox_.size()] = std::move(e);
    inbox_.push_back(std::nullopt);
    cv_.notify_all();
  }
  // The end of the peer's output is played by closing the transport itself, so it also adds to
  // close_calls_ and makes later sends fail.
  void FeedEnd() { Close(); }
  void SetRunning(bool running) {
    std::lock_guard l(mu_);
    running_ = running;
  }
  // IsRunning, asked by the loop after a receive error, then waits until the
  // transport is closed or released, so the loop is held inside a message.
  void HoldIsRunning() {
    std::lock_guard l(mu_);
    hold_is_running_ = true;
  }
  void WaitUntilHeld() {
    std::unique_lock l(mu_);
    // in_is_running_ is never set back, so this can wait for the first hold only.
    cv_.wait(l, [&] { return in_is_running_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    hold_is_running_ = false;
    cv_.notify_all();
  }
  // Waits for the n-th line sent (0-based).
  std::string SentLine(std::size_t n) {
    std::unique_lock l(mu_);
    // There is no time-out: a line that is never sent hangs the test instead of failing it.
    cv_.wait(l, [&] { return sent_.size() > n; });
    return sent_[n];
  }
  std::size_t SentCount() {
    std::lock_guard l(mu_);
    return sent_.size();
  }
  int CloseCalls() {
    std::lock_guard l(mu_);
    return close_calls_;
  }

  std::optional<Error> start_error_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<std::string>> inbox_;
  std::map<std::size_t, Error> errors_;  // by position among all lines fed
  std::size_t taken_ = 0;
  std::vector<std::string> sent_;
  bool closed_ = false;
  bool running_ = true;
  int close_calls_ = 0;
  bool hold_is_running_ = false;
  bool in_is_running_ = false;
};

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = std::make_shared<FakeTransport>();
    protocol_ = NewProtocol(transport_);
    ASSERT_TRUE(protocol_->Start());
  }
  void TearDown() override { protocol_.reset(); }

  // Runs the request on a thread of its own.
  std::jthread Request(Result<jsonrpc::Response>& out, std::chrono::milliseconds timeout = 120s,
                       const Context& ctx = Context::Background()) {
    // `out` is written by the new thread, so it must outlive the thread and not be read before the
    // join. The context is captured by value, as the default argument is a temporary that is gone
    // when this returns.
    return std::jthread([this, &out, timeout, ctx] { out = protocol_->SendRequest(ctx, "m", std::nullopt, timeout); });
  }

  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<Protocol> protocol_;
};

TEST_F(ProtocolTest, RequestsAreNumberedFromTwoAndMatchedByValue) {
  Result<jsonrpc::Response> a, b;
  {
    std::jthread ta([&] { a = protocol_->SendRequest(Context::Background(), "tools/list", std::nullopt, 10s); });
    EXPECT_EQ(transport_->SentLine(0), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    std::jthread tb([&] { b = protocol_->SendRequest(Context::Background(), "x", Json{{"k", 1}}, 10s); });
    EXPECT_EQ(transport_->SentLine(1), R"({"jsonrpc":"2.0","id":3,"method":"x","params":{"k":1}})");
    // Answered out of order, with the ids in other forms.
    transport_->Feed(R"({"jsonrpc":"2.0","id":3.0,"result":"three"})");
    // The string "2" must find request 2, as 3.0 must find request 3: ids are matched by value and
    // not by their JSON spelling.
    transport_->Feed(R"({"jsonrpc":"2.0","id":"2","result":{"n":2}})");
  }
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(*a->result, Json::parse(R"({"n":2})"));
  EXPECT_EQ(*b->result, "three");
}

TEST_F(ProtocolTest, ErrorResponseFailsAndCarriesTheResponse) {
  Result<jsonrpc::Response> r;
  {
    auto t = Request(r);
    transport_->SentLine(0);
    // The error decides the outcome although a result is present too; the payload keeps the whole
    // response, so the caller can still reach both.
    transport_->Feed(R"({"jsonrpc":"2.0","id":2,"result":{"a":1},"error":{"code":-32000,"message":"bad thing"}})");
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "server returned error: bad thing");
  const auto* response = r.error().Payload<jsonrpc::Response>();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->error->code, -32000);
  EXPECT_EQ(*response->result, Json::parse(R"({"a":1})"));
}

TEST_F(ProtocolTest, TimeOutForgetsTheRequestAndDropsALateResponse) {
  // Nothing is fed, so the request ends by its own time-out. The answer that comes later for id 2
  // finds no waiter and must not disturb request 3.
  Result<jsonrpc::Response> r = protocol_->SendRequest(Context::Background(), "slow", std::nullopt, 15ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "request timed out after 15ms");
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded));
  transport_->Feed(R"({"jsonrpc":"2.0","id":2,"result":1})");
  // The loop goes on: the next request is answered.
  Result<jsonrpc::Response> next;
  {
    auto t = Request(next);
    EXPECT_THAT(transport_->SentLine(1), ::testing::HasSubstr(R"("id":3)"));
    transport_->Feed(R"({"jsonrpc":"2.0","id":3,"result":2})");
  }
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next->result, 2);
}

TEST_F(ProtocolTest, CancelledCallerStopsWaiting) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<jsonrpc::Response> r;
  {
    auto t = Request(r, 10s, ctx);
    transport_->SentLine(0);
    // Cancelled only after the line was sent, so the caller is let go from a request already
    // written.
    cancel();
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled));
}

TEST_F(ProtocolTest, CloseWakesEveryWaiterAndIsFinal) {
  Result<jsonrpc::Response> r[3];
  {
    std::vector<std::jthread> waiters;
    for (auto& out : r) waiters.push_back(Request(out));
    transport_->SentLine(2);
    ASSERT_TRUE(protocol_->Close());
  }
  for (const auto& out : r) {
    ASSERT_FALSE(out.has_value());
    // Close both raises the stop signal and wakes the tracked waiters, and whichever a waiter
    // notices first decides its text.
    EXPECT_THAT(out.error().message(), AnyOf("protocol stopped", "request canceled"));
  }
  EXPECT_TRUE(protocol_->Close());
  EXPECT_EQ(transport_->CloseCalls(), 1);
  EXPECT_EQ(protocol_->SendRequest(Context::Background(), "m", std::nullopt, 1s).error().message(),
            "protocol is closed");
  EXPECT_EQ(protocol_->SendNotification("n", std::nullopt).error().message(), "protocol is closed");
}

TEST_F(ProtocolTest, PeerRequestsAreAnsweredByTheirHandlers) {
  protocol_->RegisterRequestHandler("ok", [](const jsonrpc::Request& r) -> Result<std::optional<Json>> {
    return Json{{"echo", *r.params}};
  });
  protocol_->RegisterRequestHandler("none", [](const jsonrpc::Request&) -> Result<std::optional<Json>> {
    return std::nullopt;
  });
  protocol_->RegisterRequestHandler("fails", [](const jsonrpc::Request&) -> Result<std::optional<Json>> {
    return Fail("no can do");
  });
  struct Case {
    const char* in;
    const char* out;
  };
  // Ids come back as they were sent, be it null, a string or 7.5; a null id still marks a request
  // that gets an answer. An unknown method gives -32601, a handler's error -32603, and a handler
  // without a value an answer with neither result nor error.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":null,"method":"roots/list"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not found: roots/list"}})"},
      {R"({"jsonrpc":"2.0","id":"s1","method":"ok","params":[1]})", R"({"jsonrpc":"2.0","id":"s1","result":{"echo":[1]}})"},
      {R"({"jsonrpc":"2.0","id":7.5,"method":"none"})", R"({"jsonrpc":"2.0","id":7.5})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"fails"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"no can do"}})"},
  };
  std::size_t n = 0;
  // Each answer is awaited before the next request is fed: handlers run on tasks, so answers to
  // several requests at once could come in any order.
  for (const auto& c : cases) {
    transport_->Feed(c.in);
    EXPECT_EQ(transport_->SentLine(n++), c.out) << c.in;
  }
}

TEST_F(ProtocolTest, NotificationsReachTheirHandlerAndBadLinesAreSkipped) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  protocol_->RegisterNotificationHandler("notifications/tools/list_changed", [&](const jsonrpc::Notification& n) {
    std::lock_guard l(mu);
    seen.push_back(n.method);
    cv.notify_all();
    return Status{};
  });
  transport_->Feed("");
  transport_->Feed("not json");
  transport_->Feed(R"({"jsonrpc":"1.0","method":"x"})");
  transport_->Feed(R"({"jsonrpc":"2.0","method":"unhandled/thing"})");
  transport_->Feed(std::nullopt);  // a passing receive error while the peer runs
  // Fed last, and the loop takes lines in order: once this handler has run, the loop has got past
  // all the bad lines and the receive error before it.
  transport_->Feed(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !seen.empty(); });
  }
  EXPECT_EQ(seen, std::vector<std::string>{"notifications/tools/list_changed"});
  EXPECT_FALSE(protocol_->IsClosed());
  EXPECT_EQ(transport_->SentCount(), 0u);  // nothing is answered
}

TEST_F(ProtocolTest, ReceiveErrorOfAStoppedTransportClosesTheProtocol) {
  Result<jsonrpc::Response> r;
  {
    auto t = Request(r);
    transport_->SentLine(0);
    // The peer is marked as gone before the error is fed, because the loop asks IsRunning when it
    // takes the error. The same error with a running peer is passed over, as the test above shows.
    transport_->SetRunning(false);
    transport_->Feed(std::nullopt);
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), AnyOf("protocol stopped", "transport closed"));
  EXPECT_TRUE(protocol_->IsClosed());
}

TEST_F(ProtocolTest, EndOfStreamFailsEveryWaiterAtOnce) {
  Result<jsonrpc::Response> r[3];
  {
    std::vector<std::jthread> waiters;
    // With a time-out of an hour, a waiter that the end of the stream did not wake would hang the
    // test rather than pass by timing out.
    for (auto& out : r) waiters.push_back(Request(out, 1h));
    transport_->SentLine(2);
    transport_->FeedEnd();
  }
  for (const auto& out : r) {
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().message(), AnyOf("transport closed", "protocol stopped"));
  }
  EXPECT_TRUE(protocol_->IsClosed());
}

TEST_F(ProtocolTest, ALostAnswerFailsOnlyItsOwnRequest) {
  Result<jsonrpc::Response> lost, kept;
  {
    auto a = Request(lost);
    transport_->SentLine(0);
    auto b = Request(kept);
    transport_->SentLine(1);
    // The LostLine payload names id 2, so that waiter gets the error with its message unchanged.
    // The answer to request 3 comes after both errors and arrives only if the loop survived them.
    transport_->FeedError(Error("message of 99 bytes from the server exceeds the limit")
                              .WithPayload(transport::LostLine{Json(2)}));
    // One whose id could not be read fails nothing.
    transport_->FeedError(Error("message too long").WithPayload(transport::LostLine{}));
    transport_->Feed(R"({"jsonrpc":"2.0","id":3,"result":"ok"})");
  }
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message(), "message of 99 bytes from the server exceeds the limit");
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_FALSE(protocol_->IsClosed());
}

TEST_F(ProtocolTest, AnAnswerNestedTooDeepFailsOnlyItsOwnRequest) {
  Result<jsonrpc::Response> deep, kept;
  {
    auto a = Request(deep);
    transport_->SentLine(0);
    auto b = Request(kept);
    transport_->SentLine(1);
    // 100000 levels against a limit of 512: the line cannot be parsed, yet its id must still be
    // found, or request 2 would be left waiting for its time-out.
    transport_->Feed(R"({"jsonrpc":"2.0","id":2,"result":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
    transport_->Feed(R"({"jsonrpc":"2.0","id":3,"result":"ok"})");
  }
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "unreadable answer from the server: invalid JSON: JSON nested deeper than 512 levels");
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->result, Json("ok"));
  EXPECT_FALSE(protocol_->IsClosed());
}

// No handler is registered, so the protocol has to answer ping by itself. The result is an empty
// object, unlike the missing key of a handler that returns nothing.
TEST_F(ProtocolTest, PingIsAnsweredWithAnEmptyResult) {
  transport_->Feed(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})");
  EXPECT_EQ(transport_->SentLine(0), R"({"jsonrpc":"2.0","id":"p1","result":{}})");
}

// The loop may hold the last reference when the owner lets go; the protocol
// must then end without touching freed memory (run under the sanitizers).
TEST(ProtocolLifetimeTest, DroppedWhileItsLoopHandlesMessages) {
  // The outcome depends on thread timing, so it is tried 200 times; the yield in every second
  // round gives the loop a chance to get further before the reset.
  for (int round = 0; round < 200; ++round) {
    auto transport = std::make_shared<FakeTransport>();
    auto protocol = NewProtocol(transport);
    protocol->RegisterNotificationHandler("n", [](const jsonrpc::Notification&) { return Status{}; });
    ASSERT_TRUE(protocol->Start());
    // Queues 60 lines: notifications and pings, whose tasks hold references of their own, and
    // answers to id 5, which nobody awaits. The last reference may thus go here or on a task's
    // thread.
    for (int i = 0; i < 20; ++i) {
      transport->Feed(R"({"jsonrpc":"2.0","method":"n"})");
      transport->Feed(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
      transport->Feed(R"({"jsonrpc":"2.0","id":5,"result":1})");
    }
    if (round % 2 == 0) std::this_thread::yield();
    protocol.reset();
  }
}

// The last owner lets go while the loop is inside a message: the loop must
// be gone when the owner's reset returns, never running on past its object.
TEST(ProtocolLifetimeTest, LoopIsGoneWhenTheLastOwnerLetsGo) {
  auto transport = std::make_shared<FakeTransport>();
  auto protocol = NewProtocol(transport);
  ASSERT_TRUE(protocol->Start());
  // Set before the error is fed, otherwise the loop could pass IsRunning before it can be held
  // there.
  transport->HoldIsRunning();
  transport->FeedError(Error("read failed"));
  transport->WaitUntilHeld();
  // The destructor closes the transport, which ends the hold, and then joins the loop. A loop with
  // a reference of its own would keep the protocol alive, and the count read next would be above
  // 1.
  protocol.reset();
  const long holders = transport.use_count();
  const int closes = transport->CloseCalls();
  transport->Release();  // lets a loop that kept the protocol alive go on
  EXPECT_EQ(holders, 1) << "the receive loop outlived its protocol";
  EXPECT_EQ(closes, 1);
}

TEST_F(ProtocolTest, ManyConcurrentRequestsEachGetTheirOwnResponse) {
  constexpr int kCount = 40;
  // Sized up front, so each thread writes to its own element and the storage never moves under
  // them.
  std::vector<Result<jsonrpc::Response>> results(kCount);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCount; ++i) {
      callers.emplace_back([&, i] {
        results[i] = protocol_->SendRequest(Context::Background(), "m", Json{{"i", i}}, 10s);
      });
    }
    // Answer every request with its own params, last first.
    std::vector<Json> sent;
    // Lines need not come in the order of the threads, so callers are matched through the params:
    // if the thread with i = 3 sent id 9, id 9 is answered with 3, which must land in results[3].
    for (int i = 0; i < kCount; ++i) sent.push_back(Json::parse(transport_->SentLine(i)));
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      transport_->Feed(DumpJson(Json{{"jsonrpc", "2.0"}, {"id", (*it)["id"]}, {"result", (*it)["params"]["i"]}}));
    }
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(results[i].has_value());
    EXPECT_EQ(*results[i]->result, i);
  }
}

TEST_F(ProtocolTest, HandshakeLinesAndItsFailures) {
  Result<InitializeResult> r;
  ClientCapabilities caps{.tools = ListChangedCapability{true},
                          .resources = ListChangedCapability{true},
                          .prompts = ListChangedCapability{true}};
  {
    std::jthread t([&] { r = protocol_->Initialize(Context::Background(), "tolvar", "1.0.0", caps, {}); });
    EXPECT_EQ(transport_->SentLine(0),
              R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("clientInfo":{"name":"tolvar","version":"1.0.0"},)"
              R"("capabilities":{"tools":{"listChanged":true},"resources":{"listChanged":true},"prompts":{"listChanged":true}}}})");
    // An empty "tools" object counts as the capability without list changes, while a null
    // "prompts" and a missing "resources" both count as absent.
    transport_->Feed(R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-01-01","serverInfo":{"name":"srv","version":"9"},)"
                     R"("capabilities":{"tools":{},"prompts":null,"logging":{}}}})");
    EXPECT_EQ(transport_->SentLine(1), R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Whatever version the server speaks is taken.
  EXPECT_EQ(r->protocol_version, "2025-01-01");
  EXPECT_EQ(r->server_info.name, "srv");
  EXPECT_EQ(r->server_info.version, "9");
  ASSERT_TRUE(r->capabilities.tools.has_value());
  EXPECT_FALSE(r->capabilities.tools->list_changed);
  EXPECT_FALSE(r->capabilities.prompts.has_value());
  EXPECT_FALSE(r->capabilities.resources.has_value());

  struct Case {
    const char* answer;
    const char* prefix;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":ID,"result":"not an object"})", "failed to parse initialize result: "},
      {R"({"jsonrpc":"2.0","id":ID})", "failed to parse initialize result: "},
      {R"({"jsonrpc":"2.0","id":ID,"error":{"code":1,"message":"nope"}})",
       "initialize request failed: server returned error: nope"},
  };
  int id = 3;
  std::size_t line = 2;
  for (const auto& c : cases) {
    Result<InitializeResult> failed;
    {
      std::jthread t([&] { failed = protocol_->Initialize(Context::Background(), "tolvar", "1.0.0", caps, {}); });
      transport_->SentLine(line++);
      std::string answer = c.answer;
      answer.replace(answer.find("ID"), 2, std::to_string(id++));
      transport_->Feed(answer);
    }
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().message(), StartsWith(c.prefix));
  }
  EXPECT_EQ(transport_->SentCount(), line);  // no "initialized" after a failure
}

TEST(ProtocolStartTest, TransportThatFailsToStart) {
  auto transport = std::make_shared<FakeTransport>();
  transport->start_error_ = Error("failed to start process: nope");
  auto protocol = NewProtocol(transport);
  auto s = protocol->Start();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to start transport: failed to start process: nope");
}

}  // namespace
}  // namespace tolvar::mcp::protocol

namespace tolvar::mcp::protocol {
namespace {

TEST(NotificationLogLimitTest, OneLinePerMethodPerInterval) {
  NotificationLogLimit limit;
  // An hour past the clock's zero, which is what a fresh Entry holds, so the first call lies far
  // beyond the 10 s interval.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto half = NotificationLogLimit::kInterval / 2;
  struct Step {
    std::string method;
    std::chrono::steady_clock::duration at;
    bool logged;
    int suppressed;  // when logged
  };
  // Half an interval is 5 s: the line at 0 s is written, the two at 5 s are counted, and the one
  // at exactly 10 s is written and reports 2. The one at 15 s is only 5 s after that, so it is
  // counted and reported as 1 at 30 s.
  const std::vector<Step> steps = {
      {"notifications/message", {}, true, 0},
      {"notifications/message", half, false, 0},
      {"notifications/message", half, false, 0},
      {"notifications/progress", half, true, 0},  // methods are counted apart
      {"notifications/message", NotificationLogLimit::kInterval, true, 2},
      {"notifications/message", NotificationLogLimit::kInterval + half, false, 0},
      {"notifications/message", 3 * NotificationLogLimit::kInterval, true, 1},
  };
  for (const auto& s : steps) {
    // Starts at -1, so an allowed call that leaves the count unset is caught.
    int suppressed = -1;
    EXPECT_EQ(limit.Allow(s.method, t0 + s.at, suppressed), s.logged) << s.method;
    if (s.logged) {
      EXPECT_EQ(suppressed, s.suppressed);
    }
  }
  // Endless new method names share one entry once there are many.
  int logged = 0;
  // All names come at the same moment; without a cap each would be new and all 10000 would be
  // logged.
  for (int i = 0; i < 10000; ++i) {
    int suppressed = 0;
    if (limit.Allow("m" + std::to_string(i), t0, suppressed)) ++logged;
  }
  EXPECT_LE(logged, static_cast<int>(NotificationLogLimit::kMaxMethods));
}

}  // namespace
}  // namespace tolvar::mcp::protocol
