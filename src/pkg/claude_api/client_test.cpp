#include "pkg/claude_api/client.h"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/utils/wake_hold.h"
#include "tests/support/fake_http_server.h"

namespace tolvar::claude_api {
namespace {

using aiclient::ContentBlocks;
using aiclient::Message;
using aiclient::MessageHistoryItem;
using aiclient::StreamingCallbackData;
using fake_http::FakeHttpServer;
using fake_http::Reply;

constexpr char kKey[] = "sk-ant-test-key-0123456789";
constexpr char kModel[] = "claude-sonnet-4-20250514";

std::string ReadText(const std::string& rel) {
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
std::string Fixture(const std::string& name) { return ReadText("tests/support/testdata/anthropic/" + name); }

class RecordingLogger final : public aiclient::MessageLogger {
 public:
  Status LogRequest(const std::string& id, const std::string& model, const std::string& body) override {
    request_id = id;
    request_model = model;
    request_body = body;
    return Fail("disk full");  // never fails the request
  }
  Status LogResponse(const std::string& id, const aiclient::MessageResponse& r, const std::string& raw_text) override {
    response_id = id;
    response_text = r.content.empty() ? "" : r.content[0].text;
    raw = raw_text;
    return Ok();
  }
  std::string request_id, request_model, request_body, response_id, response_text, raw;
};

class ClaudeClientTest : public ::testing::Test {
 protected:
  ClaudeClientTest()
      : limiter_(rate_limiter::Clock{[this] { return now_; }, [this](rate_limiter::Duration d) { now_ += d; }}) {
    limiter_.AddCallback([this](std::string_view event, const std::string& model, rate_limiter::Duration wait) {
      events_.push_back(fmt::format("{} {} {}ms", event, model,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    });
  }

  std::unique_ptr<Client> Make(ClientOptions options = {}) {
    options.base_url = server_.base_url();
    options.limiter = &limiter_;
    auto c = NewClient(kKey, options);
    c->WithModel(kModel).WithMaxTokens(64000);
    return c;
  }

  // Streams one request and keeps every record.
  Result<aiclient::MessageResponse> Stream(Client& c, const std::vector<MessageHistoryItem>& history,
                                           const Context& ctx = Context::Background()) {
    records_.clear();
    return c.SendStreamingRequestWithHistory(ctx, history, [this](StreamingCallbackData d) {
      records_.push_back(std::move(d));
    });
  }

  std::vector<std::string> RecordTypes() const {
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.type);
    return out;
  }

  static std::vector<MessageHistoryItem> Ask(std::string text) {
    ContentBlocks b;
    b.AddMessage(std::move(text));
    return {MessageHistoryItem{"user", b}};
  }

  rate_limiter::TimePoint now_ = std::chrono::system_clock::now();
  rate_limiter::RateLimiter limiter_;
  std::vector<std::string> events_;
  std::vector<StreamingCallbackData> records_;
  FakeHttpServer server_;
};

std::vector<MessageHistoryItem> GoldenHistory() {
  ContentBlocks user;
  user.AddMessage("What is in this picture, and what is the weather?");
  user.AddImageBase64("image/png", "iVBORw0KGgo=");
  user.AddMessage("");  // refused by the service, so never sent
  user.AddPDFBase64("JVBERi0=");
  ContentBlocks answer;
  answer.AddMessage("Let me look.");
  answer.AddToolUse("toolu_1", "weather_get_forecast", Json{{"city", "Zürich"}});
  answer.AddToolResult("toolu_1", "Sunny, 21°C", false);
  answer.AddToolUse("toolu_2", "files_list", Json());
  answer.AddToolResult("toolu_2", "", true);
  answer.AddMessage("A cat in the sun; it is sunny.");
  ContentBlocks again;
  again.AddMessage("Thanks!");
  return {MessageHistoryItem{"user", user}, MessageHistoryItem{"assistant", answer},
          MessageHistoryItem{"user", again}, MessageHistoryItem{"assistant", ContentBlocks()}};
}

TEST_F(ClaudeClientTest, GoldenStreamedRequest) {
  server_.Enqueue("POST", "/v1/messages", Reply::Sse(Fixture("text_multibyte.sse")));
  server_.Enqueue("POST", "/v1/messages", Reply::Sse(Fixture("text_multibyte.sse")));
  auto c = Make();
  c->AddSystemMessage("You are helpful.");
  c->AddSystemMessage("");
  c->AddSystemMessage("Answer in Markdown.");
  c->WithTools({{"weather_get_forecast", "Forecast for a city",
                 Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}},
                {"files_list", "List files", Json{{"type", "object"}}}});
  ASSERT_TRUE(Stream(*c, GoldenHistory()));
  ASSERT_TRUE(Stream(*c, GoldenHistory()));

  auto want = ParseJson(ReadText("src/pkg/claude_api/testdata/golden_request.json"));
  ASSERT_TRUE(want);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, DumpJson(*want));  // the second carries the same single tool mark
    EXPECT_EQ(r.Header("x-api-key"), kKey);
    EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("accept"), "text/event-stream");
  }
}

TEST_F(ClaudeClientTest, BodyKeysAndCacheMarks) {
  server_.SetHandler("POST", "/v1/messages", [](const auto&) { return Reply::Text(200, R"({"content":[]})"); });
  struct Case {
    const char* model;
    bool system_and_tools;
    bool cached;
  } cases[] = {{"claude-3-sonnet-20240229", true, false},
               {"claude-unknown", true, false},
               {"claude-3-haiku-20240307", true, true},
               {"claude-3-haiku-20240307", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto client = Make();
    client->WithModel(c.model);
    if (c.system_and_tools) {
      client->AddSystemMessage("a");
      client->AddSystemMessage("b");
      client->WithTools({{"t1", "d", Json::object()}, {"t2", "d", Json::object()}});
    }
    ASSERT_TRUE(client->SendRequest(Context::Background(), {Message{"user", Json("hi")}}));
    auto body = ParseJson(server_.Requests().back().body);
    ASSERT_TRUE(body);
    EXPECT_FALSE(body->contains("stream"));
    EXPECT_EQ(server_.Requests().back().Header("accept"), "");
    EXPECT_EQ(body->contains("system"), c.system_and_tools);
    EXPECT_EQ(body->contains("tools"), c.system_and_tools);
    if (!c.system_and_tools) continue;
    EXPECT_FALSE((*body)["system"][0].contains("cache_control"));
    EXPECT_FALSE((*body)["tools"][0].contains("cache_control"));
    EXPECT_EQ((*body)["system"][1].contains("cache_control"), c.cached);
    EXPECT_EQ((*body)["tools"][1].contains("cache_control"), c.cached);
  }
}

TEST(ClaudeHistoryTest, ConversionCases) {
  auto blocks = [](std::initializer_list<std::function<void(ContentBlocks&)>> adds) {
    ContentBlocks b;
    for (const auto& add : adds) add(b);
    return b;
  };
  auto text = [](std::string t) { return [t](ContentBlocks& b) { b.AddMessage(t); }; };
  auto call = [](std::string id) { return [id](ContentBlocks& b) { b.AddToolUse(id, "s_t", Json{{"a", 1}}); }; };
  auto result = [](std::string id) { return [id](ContentBlocks& b) { b.AddToolResult(id, "r", false); }; };
  struct Case {
    const char* name;
    std::string role;
    ContentBlocks blocks;
    std::string want;  // the messages as JSON
  } cases[] = {
      {"one text block is a plain string", "assistant", blocks({text("hi")}),
       R"([{"role":"assistant","content":"hi"}])"},
      {"text and a call share one message", "assistant", blocks({text("hi"), call("c1")}),
       R"([{"role":"assistant","content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"c1","name":"s_t","input":{"a":1}}]}])"},
      {"a user item keeps no calls", "user", blocks({call("c1")}), R"([{"role":"user","content":[]}])"},
      {"an empty answer gives no message", "assistant", ContentBlocks(), "[]"},
      {"two tool rounds give four messages", "assistant",
       blocks({text("a"), call("c1"), result("c1"), text("b"), call("c2"), result("c2")}),
       R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"c1","name":"s_t","input":{"a":1}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"b"},{"type":"tool_use","id":"c2","name":"s_t","input":{"a":1}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"r"}]}])"},
      {"an empty assistant text is still written", "assistant", blocks({text(""), call("c1")}),
       R"([{"role":"assistant","content":[{"type":"text","text":""},{"type":"tool_use","id":"c1","name":"s_t","input":{"a":1}}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json got = Json::array();
    for (const auto& m : ToClaudeAPIMessages(c.role, c.blocks)) got.push_back(aiclient::ToJson(m));
    EXPECT_EQ(DumpJson(got), c.want);
  }
}

TEST(ClaudeHistoryTest, LongHistoriesAreTrimmedToTheNewest) {
  std::vector<MessageHistoryItem> history;
  for (int i = 0; i < 12; ++i) {
    ContentBlocks b;
    b.AddMessage(fmt::format("message {}", i));
    history.push_back({i % 2 == 0 ? "user" : "assistant", b});
  }
  auto messages = MessageHistoryToClaudeMessages(history);
  ASSERT_EQ(messages.size(), 10u);
  EXPECT_EQ(DumpJson(aiclient::ToJson(messages.back())), R"({"role":"assistant","content":"message 11"})");
}

TEST(ClaudeHistoryTest, TokenEstimate) {
  ContentBlocks b;
  b.AddMessage(std::string(400, 'x'));
  auto messages = MessageHistoryToClaudeMessages({MessageHistoryItem{"user", b}});
  EXPECT_EQ(EstimateMessageTokens(messages), 154);
  b.AddImageBase64("image/png", "AAAA");
  messages = MessageHistoryToClaudeMessages({MessageHistoryItem{"user", b}});
  EXPECT_EQ(EstimateMessageTokens(messages), 304);
  EXPECT_EQ(EstimateMessageTokens({Message{"assistant", Json(std::string(40, 'y'))}}), 50 + 10 + 4);
  aiclient::BlockRecords records{{Json{{"type", "text"}, {"text", "abc"}}}};
  // [{"type":"text","text":"abc"}] is 30 bytes.
  EXPECT_EQ(EstimateMessageTokens({Message{"assistant", records}}), 50 + 10 + 4);
}

TEST_F(ClaudeClientTest, StreamsAnAnswerWithToolCalls) {
  server_.Enqueue("POST", "/v1/messages", Reply::Sse(Fixture("tool_use.sse")));
  auto logger = std::make_shared<RecordingLogger>();
  auto c = Make();
  c->WithLogger(logger);
  auto resp = Stream(*c, Ask("weather?"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(RecordTypes(), (std::vector<std::string>{"start", "chunk", "tool_calls", "tool_calls", "complete"}));
  ASSERT_EQ(resp->content.size(), 1u);
  EXPECT_EQ(resp->content[0].tool_calls.size(), 2u);
  EXPECT_EQ(resp->usage.output_tokens, 89);

  EXPECT_EQ(logger->request_body, server_.Requests()[0].body);
  EXPECT_EQ(logger->request_model, kModel);
  EXPECT_EQ(logger->request_id, logger->response_id);
  EXPECT_FALSE(logger->request_id.empty());
  EXPECT_EQ(logger->response_text, "Let me check.");
  std::string fixture = Fixture("tool_use.sse");
  EXPECT_EQ(logger->raw + "\n", fixture);
  // The answer's real counts join the day's total.
  EXPECT_GE(limiter_.State().daily_tokens_used, 472 + 89);
}

TEST_F(ClaudeClientTest, TooManyRequestsThenSuccessResendsTheSameBody) {
  server_.Enqueue("POST", "/v1/messages", Reply::Text(429, Fixture("error_429.json")).With("retry-after", "2"));
  server_.Enqueue("POST", "/v1/messages", Reply::Sse(Fixture("text_multibyte.sse")));
  auto c = Make();
  auto resp = Stream(*c, Ask("hi"));
  ASSERT_TRUE(resp) << resp.error().message();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(reqs[0].Header("x-api-key"), reqs[1].Header("x-api-key"));
  EXPECT_EQ(events_, (std::vector<std::string>{std::string("received_429 ") + kModel + " 2000ms",
                                               std::string("retrying ") + kModel + " 2000ms"}));
  EXPECT_EQ(RecordTypes(), (std::vector<std::string>{"start", "chunk", "chunk", "chunk", "complete"}));
}

TEST_F(ClaudeClientTest, FailedStatusesGiveTheirTexts) {
  struct Case {
    int status;
    std::string body;
    std::string error;
    std::string record;
  } cases[] = {
      {529, Fixture("error_529.json"), "Claude API error (status 529): Overloaded", ""},
      {401, Fixture("error_401.json"), "Claude API error (status 401): invalid x-api-key", ""},
      {500, R"({"type":"error","message":"top","error":{"type":"api_error","message":"inner"}})",
       "Claude API error (status 500): top", ""},
      {503, "", "unexpected status code: 503, body: ", ""},
      {502, "<html>bad gateway %s %d</html>", "unexpected status code: 502, body: <html>bad gateway %s %d</html>", ""},
      {400, Fixture("error_400.json"), "Claude API error: messages.0.content: 100% of blocks are empty", ""},
      {400, "plain words", "Bad request (400): plain words", ""},
      {400, Fixture("error_400_cloudflare.html"), "rate limit exceeded (429), try again in 1m0s",
       "Cloudflare rate limit detected (400 Bad Request). Please wait before trying again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server_.Enqueue("POST", "/v1/messages", Reply::Text(c.status, c.body));
    auto client = Make();
    auto resp = Stream(*client, Ask("hi"));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), c.error);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].type, "error");
    EXPECT_EQ(records_[0].content, c.record.empty() ? c.error : c.record);
  }
  // The CDN case is a rate-limit refusal the caller can wait out.
  server_.Enqueue("POST", "/v1/messages", Reply::Text(400, "Cloudflare"));
  auto client = Make();
  auto resp = Stream(*client, Ask("hi"));
  ASSERT_FALSE(resp);
  const auto* limit = resp.error().Payload<rate_limiter::RateLimitError>();
  ASSERT_NE(limit, nullptr);
  EXPECT_TRUE(limit->is_429);
  EXPECT_EQ(limit->wait_time, std::chrono::seconds(60));
  EXPECT_EQ(limit->model, kModel);
}

TEST_F(ClaudeClientTest, ErrorEventInTheStreamFailsTheRequest) {
  server_.Enqueue("POST", "/v1/messages", Reply::Sse(Fixture("stream_error.sse")));
  auto c = Make();
  auto resp = Stream(*c, Ask("hi"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Claude API stream error (overloaded_error): Overloaded");
  EXPECT_EQ(RecordTypes(), (std::vector<std::string>{"start", "chunk", "error"}));
  const auto* partial = resp.error().Payload<aiclient::MessageResponse>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->content[0].text, "Partial");
}

TEST_F(ClaudeClientTest, CancelDuringAStallEndsWithTheCancellation) {
  Reply reply = Reply::Sse(
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"m1","model":"x","usage":{"input_tokens":3}}})"
      "\n\n");
  reply.end = Reply::End::kStall;
  server_.Enqueue("POST", "/v1/messages", reply);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> started;
  std::jthread canceller([&, cancel = cancel, started = started.get_future()] {
    started.wait();
    server_.WaitForStall();
    cancel();
  });
  auto c = Make();
  auto resp = c->SendStreamingRequestWithHistory(ctx, Ask("hi"), [&](StreamingCallbackData d) {
    if (d.type == "start") started.set_value();
    records_.push_back(std::move(d));
  });
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::kCancelled)) << resp.error().message();
  EXPECT_EQ(RecordTypes(), std::vector<std::string>{"start"});
}

// Text records are passed on under a wake hold, as the bridge wants them;
// when the answer pauses, what came before the pause is handed over while
// the reader waits, not held until more comes.
TEST_F(ClaudeClientTest, TextBeforeAPauseIsHandedOverWhileTheReaderWaits) {
  std::string body =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"m1","model":"x","usage":{"input_tokens":3}}})"
      "\n\nevent: content_block_start\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n";
  for (int i = 0; i < 40; ++i) {
    // Past the first thousand bytes these take the reader's shortcut.
    body += "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word "}})"
            "\n\nevent: ping\ndata: {\"type\": \"ping\"}\n\n";
  }
  Reply reply = Reply::Sse(body);
  reply.end = Reply::End::kStall;
  server_.Enqueue("POST", "/v1/messages", reply);

  std::mutex mu;
  std::condition_variable cv;
  int held = 0, given = 0;
  bool given_in_pause = false;
  std::jthread watcher([&] {
    server_.WaitForStall();
    {
      std::unique_lock lock(mu);
      // Guards against a hang only: the wakes come as soon as the reader waits.
      given_in_pause = cv.wait_for(lock, std::chrono::seconds(60), [&] { return given == 40; });
    }
    server_.ReleaseStalls();
  });
  auto c = Make();
  auto resp = c->SendStreamingRequestWithHistory(Context::Background(), Ask("hi"), [&](StreamingCallbackData d) {
    if (d.type != "chunk" || !WakeHold::Active()) return;
    std::lock_guard lock(mu);
    ++held;
    WakeHold::Defer([&] {
      std::lock_guard lock(mu);
      ++given;
      cv.notify_all();
    });
  });
  watcher.join();
  EXPECT_EQ(held, 40);
  EXPECT_TRUE(given_in_pause) << "the text's wakes waited for the end of the answer";
  ASSERT_FALSE(resp);  // the answer never ended
}

// Through the real client and the network: text with bytes that are not
// UTF-8 and with lone surrogate escapes reaches the records and the answer
// with U+FFFD in their place, nothing else of it lost.
TEST_F(ClaudeClientTest, InvalidTextInAPieceBecomesReplacementCharacters) {
  auto delta = [](const std::string& text) {
    return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
           "\"text_delta\",\"text\":\"" + text + "\"}}\n\n";
  };
  const std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\",\"model\":\"mod\","
      "\"role\":\"assistant\",\"type\":\"message\",\"usage\":{\"input_tokens\":7}}}\n\n" +
      delta("caf\xc3 au lait ") + delta("\xff") + delta(R"(a\ud800b \udc00 \ud83d\ude00)") +
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  server_.Enqueue("POST", "/v1/messages", Reply::Sse(body));
  auto c = Make();
  auto resp = Stream(*c, Ask("hi"));
  ASSERT_TRUE(resp) << resp.error().message();
  std::vector<std::string> chunks;
  for (const auto& r : records_) {
    if (r.type == "chunk") chunks.push_back(r.content);
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"caf\uFFFD au lait ", "\uFFFD", "a\uFFFDb \uFFFD \U0001F600"}));
  EXPECT_EQ(resp->content[0].text, "caf\uFFFD au lait \uFFFDa\uFFFDb \uFFFD \U0001F600");
}

TEST_F(ClaudeClientTest, TransportFailuresAndTimeOuts) {
  // A stalled answer ends after the idle time-out.
  Reply reply = Reply::Sse("event: ping\n");
  reply.end = Reply::End::kStall;
  server_.Enqueue("POST", "/v1/messages", reply);
  ClientOptions options;
  options.idle_timeout = 100ms;
  auto c = Make(options);
  auto resp = Stream(*c, Ask("hi"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("error reading stream: ")) << resp.error().message();
  EXPECT_TRUE(resp.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(records_.empty());

  // Nobody listening: the exchange fails before any answer.
  auto gone = std::make_unique<FakeHttpServer>();
  options.base_url = gone->base_url();
  gone.reset();
  options.limiter = &limiter_;
  Client refused(kKey, options);
  records_.clear();
  resp = refused.SendStreamingRequestWithHistory(Context::Background(), Ask("hi"),
                                                 [this](StreamingCallbackData d) { records_.push_back(d); });
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("error sending request: POST http://127.0.0.1:"));
  EXPECT_EQ(resp.error().message().find(kKey), std::string::npos);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_TRUE(records_[0].content.starts_with("request failed (may be rate limited): POST ")) << records_[0].content;
}

TEST_F(ClaudeClientTest, PreemptiveRefusal) {
  limiter_.Configure(true, std::chrono::seconds(0));
  auto c = Make();
  auto resp = Stream(*c, Ask(std::string(80000, 'w')));  // 20000 tokens, over the safe share
  ASSERT_FALSE(resp);
  const auto* limit = resp.error().Payload<rate_limiter::RateLimitError>();
  ASSERT_NE(limit, nullptr);
  EXPECT_TRUE(limit->is_preemptive);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].content, "rate limited: " + resp.error().message());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ClaudeClientTest, MessageRequestUsesItsOwnMaximumOnce) {
  server_.Enqueue("POST", "/v1/messages",
                  Reply::Text(200, R"({"id":"msg_1","type":"message","role":"assistant","model":"m",)"
                                   R"("content":[{"type":"text","text":"A title"}],"stop_reason":"end_turn",)"
                                   R"("stop_sequence":null,"usage":{"input_tokens":9,"output_tokens":3}})"));
  server_.Enqueue("POST", "/v1/messages", Reply::Text(500, "{}"));
  auto c = Make();
  c->WithMaxTokens(8192);
  auto resp = c->SendMessageRequest(Context::Background(), "Name this", 200);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->content[0].text, "A title");
  EXPECT_EQ(resp->usage.output_tokens, 3);
  EXPECT_EQ(c->max_tokens(), 8192);
  EXPECT_FALSE(c->SendMessageRequest(Context::Background(), "Name this", 200));
  EXPECT_EQ(c->max_tokens(), 8192);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            std::string(R"({"model":")") + kModel +
                R"(","max_tokens":200,"messages":[{"role":"user","content":[{"type":"text","text":"Name this"}]}]})");

  server_.Enqueue("POST", "/v1/messages", Reply::Text(200, "not json"));
  resp = c->SendMessageRequest(Context::Background(), "x", 10);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("error decoding response: ")) << resp.error().message();
}

TEST_F(ClaudeClientTest, ModelList) {
  server_.Enqueue("GET", "/v1/models",
                  Reply::Text(200, R"({"data":[{"type":"model","id":"claude-x","display_name":"X",)"
                                   R"("created_at":"2025-01-01T00:00:00Z"}],"has_more":false,"first_id":"claude-x","last_id":"claude-x"})"));
  server_.Enqueue("GET", "/v1/models", Reply::Text(200, R"({"data":[],"has_more":false})"));
  auto c = Make();
  auto models = c->FetchModelsFromAPI(Context::Background());
  ASSERT_TRUE(models) << models.error().message();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].display_name, "X");
  EXPECT_EQ(server_.Requests()[0].Header("x-api-key"), kKey);
  models = c->FetchModelsFromAPI(Context::Background());
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().message(), "API returned empty models list");
}

TEST(ClaudeCatalogueTest, ShippedModels) {
  auto all = GetAllClaudeModels();
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all.front().id, "claude-opus-4-20250514");
  EXPECT_EQ(all.back().id, "claude-3-sonnet-20240229");
  EXPECT_EQ(Catalogue().last_updated, "2025-06-10T00:00:00Z");
  auto haiku = GetModelInfo("claude-3-5-haiku-20241022");
  ASSERT_TRUE(haiku);
  EXPECT_EQ(haiku->display_name, "Claude 3.5 Haiku");
  EXPECT_EQ(haiku->max_output_tokens, 8192);
  EXPECT_DOUBLE_EQ(haiku->pricing_input_tokens, 0.80);
  EXPECT_EQ(haiku->input_tpm, 50000);
  EXPECT_EQ(haiku->created_at, "2024-10-22T00:00:00Z");
  EXPECT_FALSE(GetModelInfo("claude-3-5-haiku"));
  EXPECT_TRUE(IsCacheControlSupported("claude-3-opus-20240229"));
  EXPECT_FALSE(IsCacheControlSupported("claude-3-sonnet-20240229"));
  EXPECT_FALSE(IsCacheControlSupported("gpt-4o"));
}

}  // namespace
}  // namespace tolvar::claude_api
