/*
 * Tests the OpenAI client against a local fake HTTP server, and the built-in catalogue directly.
 * The fixture owns the server and builds clients that point at it; each test queues a reply or
 * sets a handler, runs a request, and then compares the callback records, the returned result and
 * the request the server received. Streams come from recorded files or are written inline where
 * single bytes matter. Failures are checked as closely as successes, including which records had
 * gone out before the failure and that the key does not show up in messages or logs.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/unicode/unicode.h"

#include "pkg/openai_api/catalogue.h"
#include "pkg/openai_api/client.h"
#include "tests/support/fake_http_server.h"

namespace tolvar::openai_api {
namespace {

using aiclient::ContentBlocks;
using aiclient::MessageHistoryItem;
using aiclient::MessageResponse;
using aiclient::StreamingCallbackData;
using fake_http::FakeHttpServer;
using fake_http::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// An easily recognised value, so that a search in logs and error messages can prove its absence.
constexpr char kKey[] = "sk-test-SECRET-key-0123";

// Reads a recorded reply as raw bytes, under TOLVAR_SOURCE_DIR or else the working directory. A
// file that cannot be opened gives an empty string, so a wrong root shows up as failed
// expectations and not as a file error.
std::string Testdata(const std::string& name) {
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/support/testdata/openai/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps what the client passed to the logger. LogRequest stores its arguments and then fails on
// purpose, so each test that uses it also proves that the request goes on and LogResponse is still
// called.
struct RecordingLogger : aiclient::MessageLogger {
  Status LogRequest(const std::string& id, const std::string& model, const std::string& body) override {
    request_id = id;
    request_model = model;
    request_body = body;
    return Fail("disk full");  // a logger failure never fails the request
  }
  Status LogResponse(const std::string& id, const MessageResponse& response, const std::string& r) override {
    response_id = id;
    logged = response;
    raw = r;
    return Ok();
  }
  std::string request_id, request_model, request_body, response_id, raw;
  MessageResponse logged;
};

// Everything one request produced: the callback records in order of arrival, and the final result.
// Types() reduces the records to their kinds, so a test can compare the whole sequence at once.
struct Outcome {
  std::vector<StreamingCallbackData> records{};
  Result<MessageResponse> result;
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.type);
    return out;
  }
};

class OpenAIClientTest : public ::testing::Test {
 protected:
  // Uses the default timeout; a test that needs a short one builds its Client itself.
  Client MakeClient(std::string model = "gpt-4o") {
    return Client(kKey, std::move(model), ClientOptions{.base_url = server_.base_url()});
  }

  Outcome Run(Client& client, const std::vector<MessageHistoryItem>& history,
              const Context& ctx = Context::Background()) {
    // The placeholder is a failure, so a result that was never assigned cannot pass for a success.
    Outcome out{.result = Fail("not run")};
    out.result = client.SendStreamingRequestWithHistory(
        ctx, history, [&](StreamingCallbackData d) { out.records.push_back(std::move(d)); });
    return out;
  }

  // The smallest history that yields a message: one user item with one text block, sent as
  // {"role":"user","content":"Hi"}.
  static std::vector<MessageHistoryItem> Hello() {
    ContentBlocks blocks;
    blocks.AddMessage("Hi");
    return {MessageHistoryItem{.role = "user", .content_blocks = blocks}};
  }

  Json LastBody() {
    auto reqs = server_.Requests();
    // EXPECT is used because the ASSERT macros return without a value and so work only in
    // functions that return void.
    EXPECT_FALSE(reqs.empty());
    auto body = ParseJson(reqs.back().body);
    EXPECT_TRUE(body);
    return body ? *body : Json();
  }

  FakeHttpServer server_;
};

TEST(OpenAICatalogueTest, NineModelsInFileOrderWithTheirFacts) {
  auto catalogue = LoadModelsFromJSON();
  ASSERT_TRUE(catalogue) << catalogue.error().message();
  std::vector<std::string> ids;
  for (const auto& m : (*catalogue)->models) ids.push_back(m.id);
  // Compares the order as well as the set, and the lookup by position below relies on it.
  EXPECT_EQ(ids, (std::vector<std::string>{"gpt-4o", "gpt-4o-mini", "gpt-4-turbo", "gpt-4", "gpt-3.5-turbo",
                                           "gpt-3.5-turbo-16k", "o1-preview", "o1-mini", "o3-mini"}));
  const auto& mini = (*catalogue)->models[1];
  EXPECT_EQ(mini.display_name, "GPT-4o Mini");
  EXPECT_EQ(mini.type, "multimodal");
  EXPECT_EQ(FormatRFC3339(mini.created_at), "2024-07-18T00:00:00Z");
  EXPECT_DOUBLE_EQ(mini.cached_pricing, 0.075);
  EXPECT_EQ(mini.input_tpm, 150000000);

  // Goes through the map view, where the fields carry other names than in the file. The entry is
  // also one without system messages, the property that HistoryConversion depends on for its
  // "user" role.
  auto o3 = GetModelInfo("o3-mini");
  ASSERT_TRUE(o3);
  EXPECT_FALSE(o3->supports_system_messages);
  EXPECT_EQ(o3->context_window, 128000);
  EXPECT_EQ(o3->max_output, 65536);
  EXPECT_EQ(o3->rpm_limit, 200);
  EXPECT_EQ(o3->tpm_limit, 400000);
  EXPECT_DOUBLE_EQ(o3->input_pricing, 1.10);

  // The prefix alone is enough, even with nothing after it, while a bare id must be in the
  // catalogue letter for letter: "gpt-5" is absent and "GPT-4o" differs in case. The first entry
  // names std::pair so that the element type of the list can be deduced.
  for (auto [id, want] : {std::pair{"gpt-4o", true}, {"openai/anything", true}, {"openai/", true},
                          {"o1-mini", true}, {"claude-3-7-sonnet-20250219", false}, {"gpt-5", false}, {"", false},
                          {"GPT-4o", false}}) {
    EXPECT_EQ(IsOpenAIModel(id), want) << id;
  }
}

// Runs ConvertHistory without a server exchange. Each case gives a model, system prompts and a
// history, and the exact JSON expected from them.
TEST_F(OpenAIClientTest, HistoryConversion) {
  struct Case {
    std::string name;
    std::string model;
    std::vector<std::string> system;
    std::vector<MessageHistoryItem> history;
    std::string want;
  };
  ContentBlocks text_and_image;
  text_and_image.AddMessage("Look").AddImageBase64("image/png", "iVBOR");
  ContentBlocks no_media_type;
  // The empty second argument is the media type, which the conversion has to fill in as
  // image/jpeg.
  no_media_type.AddImage("url", "", "QUJD");
  ContentBlocks document_only;
  // A document has no form in this conversion, so an item with nothing else keeps its message but
  // has null content.
  document_only.AddPDFBase64("JVBER");
  // Calls and results alternate here on purpose. The expected output gathers both calls in the
  // assistant message and puts both results after it, in their original order.
  ContentBlocks turn;
  turn.AddMessage("Let me look. ").AddMessage("Now.");
  turn.AddToolUse("call_1", "files_read", Json{{"path", "/a"}});
  // The last argument marks an error, which shows up in the output as the prefix "Error: ".
  turn.AddToolResult("call_1", "denied", true);
  turn.AddToolUse("call_2", "files_list", Json::object());
  turn.AddToolResult("call_2", "a.txt", false);
  ContentBlocks only_call;
  only_call.AddToolUse("call_3", "x_y", Json{{"n", 1}});
  // Holds nothing but a result, so the conversion must not write a message for the item itself.
  ContentBlocks results_only;
  results_only.AddToolResult("call_3", "ok", false);
  ContentBlocks text_and_result;
  text_and_result.AddMessage("see").AddToolResult("call_4", "r", false);
  ContentBlocks hi;
  hi.AddMessage("Hi");

  std::vector<Case> cases = {
      {"system prompts joined, role system", "gpt-4o", {"A", "B"}, {}, R"([{"role":"system","content":"A\n\nB"}])"},
      {"no system messages for reasoning models", "o3-mini", {"A", "B"}, {},
       R"([{"role":"user","content":"A\n\nB"}])"},
      {"a model missing from the catalogue", "gpt-9", {"A"}, {}, R"([{"role":"system","content":"A"}])"},
      {"one text block is a plain string", "gpt-4o", {}, {{"user", hi}}, R"([{"role":"user","content":"Hi"}])"},
      {"text and image become parts", "gpt-4o", {}, {{"user", text_and_image}},
       R"([{"role":"user","content":[{"type":"text","text":"Look"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR","detail":"auto"}}]}])"},
      {"an image without media type counts as jpeg", "gpt-4o", {}, {{"user", no_media_type}},
       R"([{"role":"user","content":[{"type":"image_url",)"
       R"("image_url":{"url":"data:image/jpeg;base64,QUJD","detail":"auto"}}]}])"},
      {"a document alone gives null content", "gpt-4o", {}, {{"user", document_only}},
       R"([{"role":"user","content":null}])"},
      {"an empty item is skipped", "gpt-4o", {}, {{"user", ContentBlocks{}}, {"user", hi}},
       R"([{"role":"user","content":"Hi"}])"},
      {"a turn with calls and results", "gpt-4o", {}, {{"assistant", turn}},
       R"([{"role":"assistant","content":"Let me look. Now.","tool_calls":[)"
       R"({"id":"call_1","type":"function","function":{"name":"files_read","arguments":"{\"path\":\"/a\"}"}},)"
       R"({"id":"call_2","type":"function","function":{"name":"files_list","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"Error: denied","tool_call_id":"call_1"},)"
       R"({"role":"tool","content":"a.txt","tool_call_id":"call_2"}])"},
      {"a call without text has null content", "gpt-4o", {}, {{"assistant", only_call}},
       R"([{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"call_3","type":"function","function":{"name":"x_y","arguments":"{\"n\":1}"}}]}])"},
      {"results alone give only tool messages", "gpt-4o", {}, {{"user", results_only}},
       R"([{"role":"tool","content":"ok","tool_call_id":"call_3"}])"},
      {"text beside a result without a call", "gpt-4o", {}, {{"user", text_and_result}},
       R"([{"role":"user","content":null},{"role":"tool","content":"r","tool_call_id":"call_4"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = MakeClient(c.model);
    for (const auto& s : c.system) client.AddSystemMessage(s);
    // Were the empty prompt kept, the cases without system prompts would gain an extra first
    // message.
    client.AddSystemMessage("");  // ignored
    auto got = client.ConvertHistory(c.history);
    ASSERT_TRUE(got);
    // Comparing the dumped text checks the order of keys and messages too, not just the values.
    EXPECT_EQ(DumpJson(*got), c.want);
  }
}

TEST_F(OpenAIClientTest, StreamsTextSkippingComments) {
  server_.Enqueue("POST", "/v1/chat/completions", Reply::Sse(Testdata("text.sse")));
  Client client = MakeClient();
  auto logger = std::make_shared<RecordingLogger>();
  client.WithLogger(logger);
  client.AddSystemMessage("Be brief.");
  auto out = Run(client, Hello());
  ASSERT_TRUE(out.result) << out.result.error().message();

  // Two chunks carry text and so give two "chunk" records; the other data lines of the stream give
  // none.
  EXPECT_EQ(out.Types(), (std::vector<std::string>{"start", "chunk", "chunk", "complete"}));
  EXPECT_EQ(out.records[1].content, "  Hello");  // pieces go out untrimmed
  EXPECT_EQ(out.records[2].content, ", wörld! ");
  EXPECT_EQ(out.records[3].model, "gpt-4o-2024-08-06");  // the first model seen
  EXPECT_EQ(out.records[3].usage, (aiclient::Usage{12, 5}));

  const MessageResponse& r = *out.result;
  ASSERT_EQ(r.content.size(), 1u);
  EXPECT_EQ(r.content[0].type, "text");
  // The pieces "  Hello" and ", wörld! " joined and trimmed at both ends.
  EXPECT_EQ(r.content[0].text, "Hello, wörld!");
  EXPECT_EQ(r.stop_reason, "stop");
  EXPECT_EQ(r.usage, (aiclient::Usage{12, 5}));
  // ReadStream fills in content, model, stop reason and usage; these three fields stay at their
  // defaults.
  EXPECT_TRUE(r.id.empty() && r.role.empty() && r.type.empty());

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The whole body is compared, which also proves that temperature, tools and tool_choice are
  // absent when they were not set.
  EXPECT_EQ(reqs[0].body, R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be brief."},)"
                          R"({"role":"user","content":"Hi"}],"stream":true,"stream_options":{"include_usage":true}})");

  // The logger sees the body as sent and every data line before [DONE],
  // under one request id.
  EXPECT_EQ(logger->request_body, reqs[0].body);
  EXPECT_EQ(logger->request_model, "gpt-4o");
  EXPECT_FALSE(logger->request_id.empty());
  // One id for both calls is what lets a reader of the log match an answer to its request.
  EXPECT_EQ(logger->response_id, logger->request_id);
  EXPECT_EQ(logger->logged, r);
  std::vector<std::string> raw_lines;
  std::stringstream ss(logger->raw);
  for (std::string l; std::getline(ss, l);) raw_lines.push_back(l);
  // All data lines are logged, including those that gave no "chunk" record. The line at index 1
  // holds the first text piece.
  ASSERT_EQ(raw_lines.size(), 5u);
  EXPECT_THAT(raw_lines[1], HasSubstr(R"("delta":{"content":"  Hello"})"));
  EXPECT_THAT(logger->raw, Not(HasSubstr("[DONE]")));
}

TEST_F(OpenAIClientTest, ParallelToolCallsAreReassembledByIndex) {
  server_.Enqueue("POST", "/v1/chat/completions", Reply::Sse(Testdata("parallel_tools.sse")));
  Client client = MakeClient("gpt-4o-mini");
  // The second tool has just a name, to show that the missing description and schema leave their
  // fields out of the request.
  client.WithTools({{.name = "weather_get_forecast", .description = "Forecast",
                     .input_schema = Json{{"type", "object"}}},
                    {.name = "files_read_file"}});
  auto out = Run(client, Hello());
  ASSERT_TRUE(out.result) << out.result.error().message();

  // No text arrived, so there is no "chunk" record, and both calls are reported in a single record
  // after the stream has ended.
  EXPECT_EQ(out.Types(), (std::vector<std::string>{"start", "tool_calls", "complete"}));
  const auto& calls = out.records[1].tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (aiclient::ToolCall{"call_A", "function", "weather_get_forecast", Json{{"city", "Zürich"}}}));
  EXPECT_EQ(calls[1], (aiclient::ToolCall{"call_B", "function", "files_read_file", Json{{"path", "/tmp/a.txt"}}}));
  // Usage travels with the "complete" record alone.
  EXPECT_FALSE(out.records[1].usage);

  const MessageResponse& r = *out.result;
  ASSERT_EQ(r.content.size(), 2u);  // no text block: no text came
  EXPECT_EQ(r.content[0].type, "tool_use");
  // Each call gets a content block of its own, although the record above carried both together.
  EXPECT_EQ(r.content[0].tool_calls, std::vector<aiclient::ToolCall>{calls[0]});
  EXPECT_EQ(r.content[1].tool_calls, std::vector<aiclient::ToolCall>{calls[1]});
  EXPECT_EQ(r.stop_reason, "tool_use");
  EXPECT_EQ(r.usage, (aiclient::Usage{80, 40}));

  Json body = LastBody();
  EXPECT_EQ(DumpJson(body["tools"]),
            R"([{"type":"function","function":{"name":"weather_get_forecast","description":"Forecast",)"
            R"("parameters":{"type":"object"}}},{"type":"function","function":{"name":"files_read_file"}}])");
  // Sent along whenever tools are present; the plain text test shows that it is missing otherwise.
  EXPECT_EQ(body["tool_choice"], "auto");
}

// A model can write broken JSON as arguments. The answer still succeeds, with the text it sent and
// the call's input wrapped in an object.
TEST_F(OpenAIClientTest, ArgumentsThatDoNotParseArriveAsRawArguments) {
  server_.Enqueue("POST", "/v1/chat/completions", Reply::Sse(Testdata("bad_arguments.sse")));
  Client client = MakeClient();
  auto out = Run(client, Hello());
  ASSERT_TRUE(out.result) << out.result.error().message();
  ASSERT_EQ(out.result->content.size(), 2u);
  EXPECT_EQ(out.result->content[0].text, "Checking.");
  ASSERT_EQ(out.result->content[1].tool_calls.size(), 1u);
  // The text is handed over unchanged, so whoever handles the call can still see what the model
  // wrote.
  EXPECT_EQ(out.result->content[1].tool_calls[0].input, (Json{{"raw_arguments", "{\"a\": 1, oops"}}));
}

// The body closes cleanly after a finish reason, but without [DONE]: the
// answer may be cut, so the request fails after the text it streamed.
TEST_F(OpenAIClientTest, AStreamWithoutDoneIsACutAnswer) {
  server_.Enqueue("POST", "/v1/chat/completions", Reply::Sse(Testdata("length_no_done.sse")));
  Client client = MakeClient("gpt-3.5-turbo");
  auto out = Run(client, Hello());
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(),
            "error reading stream: the answer was cut off: OpenAI closed the stream before [DONE]");
  // The text had already been reported when the stream ended, and the missing "complete" tells a
  // listener that it is not whole.
  EXPECT_EQ(out.Types(), (std::vector<std::string>{"start", "chunk"}));
}

// Bytes that are not UTF-8 and lone surrogate escapes come through as
// U+FFFD, the rest of their piece kept; a line that cannot be read at all
// fails the answer, after what streamed before it.
TEST_F(OpenAIClientTest, EveryPieceIsKeptOrTheAnswerFails) {
  auto piece = [](std::string content) {
    return "data: {\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + content +
           "\"}}]}\n\n";
  };
  // A regular ending, finish reason first and then [DONE]. Without it each case would fail as a
  // cut answer.
  const std::string done = "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  struct Case {
    std::string name, body;
    std::vector<std::string> chunks;
    std::string error;  // empty: the answer is whole
  };
  const std::vector<Case> cases = {
      {"invalid bytes", piece("caf\xc3 au \xff\xfelait") + done, {"caf\uFFFD au \uFFFD\uFFFDlait"}, ""},
      {"a cut sequence before a quote", piece("end\xe2\x82") + done, {"end\uFFFD"}, ""},
      {"lone surrogates", piece(R"(a\ud800b\udc00c\ud83d\u0041)") + done, {"a\uFFFDb\uFFFDc\uFFFDA"}, ""},
      {"a pair stays whole", piece(R"(\ud83d\ude00)") + done, {"\U0001F600"}, ""},
      {"a piece of them alone", piece("one ") + piece("\xc3") + piece(R"(\udfff)") + done,
       {"one ", "\uFFFD", "\uFFFD"}, ""},
      {"a line that is no JSON", piece("kept ") + "data: {\"choices\": [ not json\n\n" + piece("after") + done,
       {"kept "}, "error reading stream: OpenAI sent a chunk that cannot be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue("POST", "/v1/chat/completions", Reply::Sse(c.body));
    Client client = MakeClient();
    auto out = Run(client, Hello());
    std::vector<std::string> chunks;
    for (const auto& r : out.records) {
      // The "start" and "complete" records are left out, so whole and failed answers can be
      // compared in the same way.
      if (r.type == "chunk") chunks.push_back(r.content);
    }
    EXPECT_EQ(chunks, c.chunks);
    if (c.error.empty()) {
      ASSERT_TRUE(out.result) << out.result.error().message();
      std::string all;
      for (const auto& p : c.chunks) all += p;
      ASSERT_EQ(out.result->content.size(), 1u);
      // The final text must equal the joined pieces after trimming, so no piece can be missing
      // from one and present in the other.
      EXPECT_EQ(out.result->content[0].text, std::string(unicode::TrimAsciiSpace(all)));
    } else {
      ASSERT_FALSE(out.result);
      // Only the beginning is compared, since the parser's own message follows it.
      EXPECT_THAT(out.result.error().message(), ::testing::StartsWith(c.error));
    }
  }
}

// The three bodies cover the ways a message is found: a JSON error with a message, plain text, and
// JSON without a message, where the whole body is shown.
TEST_F(OpenAIClientTest, ErrorStatusesFailWithoutRecordsAndWithoutTheKey) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  std::vector<Case> cases = {
      {401, Testdata("error_401.json"),
       "OpenAI API error: Incorrect API key provided: [REDACTED]. You can find your API key in your account "
       "settings."},
      {500, "upstream exploded", "OpenAI API error: upstream exploded"},
      {429, R"({"error":{"type":"x"}})", R"(OpenAI API error: {"error":{"type":"x"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Replaces the handler in each round. It holds `c` by reference, which is fine because the
    // request is made within the same round.
    server_.SetHandler("POST", "/v1/chat/completions", [&](const auto&) { return Reply::Text(c.status, c.body); });
    Client client = MakeClient();
    ::testing::internal::CaptureStderr();  // the application log, before it has a file
    auto out = Run(client, Hello());
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), c.want);
    // Not even "start" is reported, because the status is checked before the stream is read.
    EXPECT_TRUE(out.records.empty());
    EXPECT_THAT(log, HasSubstr(fmt::format("OpenAI Error Response (Status {}): ", c.status)));
    // The body is written to the log as well as returned, so the key has to be gone from both.
    EXPECT_THAT(log, Not(HasSubstr(kKey)));
  }
}

TEST_F(OpenAIClientTest, CancellingBetweenLinesEndsWithTheContextError) {
  Reply reply = Reply::Sse(R"(data: {"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"one"}}]})" "\n\n");
  // The server sends one event and then neither goes on nor finishes, so the request can end only
  // through the client.
  reply.end = Reply::End::kStall;
  server_.Enqueue("POST", "/v1/chat/completions", std::move(reply));
  Client client = MakeClient();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Outcome out{.result = Fail("not run")};
  out.result = client.SendStreamingRequestWithHistory(ctx, Hello(), [&](StreamingCallbackData d) {
    // Cancels from inside the callback, while the client is between two lines. The check at the
    // top of the read loop then ends the request before another read; Run cannot be used here
    // because its callback only records.
    if (d.type == "chunk") cancel();
    out.records.push_back(std::move(d));
  });
  ASSERT_FALSE(out.result);
  // The error keeps its kind, so a caller can tell a cancelled request from a broken stream.
  EXPECT_TRUE(out.result.error().Is(ErrorKind::kCancelled)) << out.result.error().message();
  EXPECT_EQ(out.Types(), (std::vector<std::string>{"start", "chunk"}));
}

TEST_F(OpenAIClientTest, TheExchangeTimeOutEndsAStreamThatRunsTooLong) {
  Reply reply = Reply::Sse(R"(data: {"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"one"}}]})" "\n\n");
  reply.end = Reply::End::kStall;
  server_.Enqueue("POST", "/v1/chat/completions", std::move(reply));
  // With 200 ms the silence after the first event soon exceeds the limit; the default of 300 s
  // would hold up the test.
  Client client(kKey, "gpt-4o", ClientOptions{.base_url = server_.base_url(), .timeout = 200ms});
  auto out = Run(client, Hello());
  ASSERT_FALSE(out.result);
  EXPECT_THAT(out.result.error().message(), ::testing::StartsWith("error reading stream: "));
  // The context has no deadline of its own, so this comes from the read. Its kind remains visible
  // through the added "error reading stream" text.
  EXPECT_TRUE(out.result.error().Is(ErrorKind::kDeadlineExceeded)) << out.result.error().message();
  EXPECT_EQ(out.Types(), (std::vector<std::string>{"start", "chunk"}));
}

TEST_F(OpenAIClientTest, SendMessageRequestAnswersWithTheModelOnly) {
  server_.Enqueue("POST", "/v1/chat/completions", Reply::Sse(Testdata("text.sse")));
  Client client = MakeClient();
  auto r = client.SendMessageRequest(Context::Background(), "Title?", 200);
  ASSERT_TRUE(r) << r.error().message();
  // The model is the id the client was made with, though this same recording reports
  // "gpt-4o-2024-08-06" to a streaming caller. Text, stop reason and usage stay at their defaults.
  EXPECT_EQ(*r, (MessageResponse{.model = "gpt-4o"}));
  // The prompt is sent as a single user message with plain string content, and no system message
  // is added.
  EXPECT_EQ(LastBody()["messages"], (Json::parse(R"([{"role":"user","content":"Title?"}])")));
}

TEST_F(OpenAIClientTest, FetchModelsChecksTheKey) {
  server_.Enqueue("GET", "/v1/models",
                  Reply::Text(200, R"({"object":"list","data":[{"id":"gpt-4o","object":"model",)"
                                   R"("created":1715367049,"owned_by":"system"}]})"));
  Client client = MakeClient("gpt-4o-mini");
  auto models = client.FetchModelsFromAPI();
  ASSERT_TRUE(models) << models.error().message();
  ASSERT_EQ(models->data.size(), 1u);
  EXPECT_EQ(models->data[0].id, "gpt-4o");
  EXPECT_EQ(models->data[0].created, 1715367049);
  // The key travels in the same header as for chat requests, so a success here says something
  // about those too.
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), std::string("Bearer ") + kKey);

  // The queued reply was used up by the first call, so this handler answers the second one.
  server_.SetHandler("GET", "/v1/models", [](const auto&) { return Reply::Text(401, Testdata("error_401.json")); });
  auto bad = client.FetchModelsFromAPI();
  ASSERT_FALSE(bad);
  // Unlike a chat error, this one carries the status and the whole body, hence the "{" at the end
  // of the expected beginning. The key is still removed from it.
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("OpenAI API error (status 401): {"));
  EXPECT_THAT(bad.error().message(), Not(HasSubstr(kKey)));
}

}  // namespace
}  // namespace tolvar::openai_api
