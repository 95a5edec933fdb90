/*
 * Checks the Ollama client and the model cache against a fake HTTP server that answers with queued
 * replies. A streaming test queues a reply, runs a Client on the server's address and compares the
 * result, the callback records and, where it matters, the request body the server received. The
 * conversion tests call the client's converters directly and send nothing. The cache tests write
 * below a temporary folder that is removed after each test. Sample replies are read from the
 * source tree, found through TOLVAR_SOURCE_DIR or the working directory.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/config/config_provider.h"
#include "pkg/config/production_config.h"
#include "pkg/logger/logger.h"
#include "pkg/ollama_api/client.h"
#include "pkg/ollama_api/model_cache.h"
#include "pkg/utils/fs.h"
#include "tests/support/fake_http_server.h"

namespace tolvar::ollama_api {
namespace {

namespace fs = std::filesystem;

using aiclient::ContentBlock;
using aiclient::ContentBlocks;
using aiclient::MessageHistoryItem;
using aiclient::MessageResponse;
using aiclient::StreamingCallbackData;
using fake_http::FakeHttpServer;
using fake_http::Reply;
using ::testing::StartsWith;

// A file that cannot be opened gives an empty string and no failure here. With a wrong root the
// tests therefore fail later, on an expectation about the answer, and not at the point of reading.
// Binary mode keeps the line feeds exactly as stored, which matters because the stream is split on
// them.
std::string Testdata(const std::string& name) {
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/support/testdata/ollama/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Marks the reply as chunked, the way a streamed answer of unknown length travels.
Reply Ndjson(std::string body) {
  Reply r = Reply::Text(200, std::move(body), "application/x-ndjson");
  r.chunked = true;
  return r;
}

// Records what the client hands to its logger. LogRequest stores its arguments and then returns an
// error, so a test that uses this logger and still gets a good answer also shows that a logging
// failure does not fail the request.
struct RequestLogger : aiclient::MessageLogger {
  Status LogRequest(const std::string& id, const std::string& model, const std::string& body) override {
    ids.push_back(id);
    // The parameters hide the members of the same name, hence the explicit this.
    this->model = model;
    this->body = body;
    return Fail("ignored");
  }
  Status LogResponse(const std::string&, const MessageResponse&, const std::string&) override {
    ++responses;
    return Ok();
  }
  std::vector<std::string> ids;
  std::string model, body;
  int responses = 0;
};

// What one streaming call produced: the callback records in order of arrival and the final result.
// The result starts as an error, so an Outcome that was never filled in cannot pass for a success.
struct Outcome {
  std::vector<StreamingCallbackData> records{};
  Result<MessageResponse> result = Fail("not run");
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.type);
    return out;
  }
};

std::vector<MessageHistoryItem> Hello() {
  ContentBlocks blocks;
  blocks.AddMessage("Hi");
  return {MessageHistoryItem{.role = "user", .content_blocks = blocks}};
}

// Each test gets its own server, so queued replies and recorded requests do not carry over from
// one test to the next. Tests that loop over cases with different replies create a further server
// inside the loop.
class OllamaClientTest : public ::testing::Test {
 protected:
  Client MakeClient(std::string model = "llama3.2") {
    return Client(ClientOptions{.base_url = server_.base_url(), .model = std::move(model)});
  }
  Outcome Run(Client& client, const std::vector<MessageHistoryItem>& history = Hello(),
              const Context& ctx = Context::Background()) {
    Outcome out;
    // The callback writes into the local out through a reference. That works because the call
    // delivers its records before it returns, and out leaves this function only afterwards.
    out.result = client.SendStreamingRequestWithHistory(
        ctx, history, [&](StreamingCallbackData d) { out.records.push_back(std::move(d)); });
    return out;
  }
  Json LastBody() {
    auto reqs = server_.Requests();
    EXPECT_FALSE(reqs.empty());
    // The expectation above does not stop the function, so the empty case is handled again here;
    // calling back() on an empty vector would be undefined. A body that does not parse comes back
    // as a null Json.
    auto body = ParseJson(reqs.empty() ? "" : reqs.back().body);
    return body ? *body : Json();
  }
  FakeHttpServer server_;
};

// Compares the dumped JSON text, so the order of keys and messages counts as well as the values.
TEST_F(OllamaClientTest, HistoryConversion) {
  struct Case {
    std::string name;
    std::vector<std::string> system;
    std::vector<MessageHistoryItem> history;
    std::string want;
  };
  ContentBlocks two_texts;
  // The empty text in the middle must add neither a message nor a second space: the result is "one
  // two".
  two_texts.AddMessage("one").AddMessage("").AddMessage("two");
  ContentBlocks media;
  // Only the base64 image reaches the "images" array. The image given by URL leaves no trace in
  // the expected message, and the PDF turns into marker text joined to "see" by a space.
  media.AddMessage("see").AddImageBase64("image/png", "iVBOR").AddImageURL("image/png", "https://x/y.png");
  media.AddPDFBase64("JVBER");
  ContentBlocks results;
  results.AddToolResult("t1", "fine", false);
  results.AddToolResult("t2", "boom", true);
  ContentBlocks only_call;
  // The input is a JSON string, not an object, and must be sent as empty arguments, {}. The
  // message also keeps an empty "content" beside its tool call.
  only_call.AddToolUse("tool_0", "files_read", Json("not an object"));
  ContentBlocks turn;
  // One assistant item becomes three messages: the text with its call, the tool result, then
  // "Done." as a second assistant message. The result has to stand between them to follow the call
  // it answers.
  turn.AddMessage("Looking.").AddToolUse("tool_0", "files_read", Json{{"path", "/a"}});
  turn.AddToolResult("tool_0", "content", false);
  turn.AddMessage("Done.");
  ContentBlocks user_call;
  // Neither a tool call in a user item nor an item without blocks yields a message, so this case
  // expects an empty array.
  user_call.AddToolUse("x", "y", Json::object());

  std::vector<Case> cases = {
      {"an empty system prompt is sent", {"A", ""}, {},
       R"([{"role":"system","content":"A"},{"role":"system","content":""}])"},
      {"texts joined by one space", {}, {{"user", two_texts}}, R"([{"role":"user","content":"one two"}])"},
      {"base64 images only, documents as a marker", {}, {{"user", media}},
       R"([{"role":"user","content":"see [Document content]","images":["iVBOR"]}])"},
      {"two results, the second an error", {}, {{"user", results}},
       R"([{"role":"tool","content":"fine"},{"role":"tool","content":"Error: boom"}])"},
      {"a call alone, input not an object", {}, {{"assistant", only_call}},
       R"([{"role":"assistant","content":"","tool_calls":[{"function":{"name":"files_read","arguments":{}}}]}])"},
      {"a result splits the assistant's blocks", {}, {{"assistant", turn}},
       R"([{"role":"assistant","content":"Looking.","tool_calls":[{"function":{"name":"files_read",)"
       R"("arguments":{"path":"/a"}}}]},{"role":"tool","content":"content"},)"
       R"({"role":"assistant","content":"Done."}])"},
      {"calls outside assistant items are dropped", {}, {{"user", user_call}, {"user", ContentBlocks{}}}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // System messages accumulate on the client, so a shared one would carry the prompts of the
    // first case into the later ones.
    Client client = MakeClient();
    for (const auto& s : c.system) client.AddSystemMessage(s);
    EXPECT_EQ(DumpJson(client.ConvertMessageHistory(c.history)), c.want);
  }
}

// The plain message form follows other rules than the history form: texts are joined by a line
// feed, and tool results are turned into JSON. A result that already is JSON passes unchanged,
// leading space included; "plain" becomes {"result":"plain"}; an error becomes an object with
// "error" and "error_message". Texts on either side of the results stay separate messages, here
// "a\nb" before and "c" after. Empty string content and an empty block list produce nothing.
TEST_F(OllamaClientTest, PlainConversion) {
  std::vector<aiclient::Message> messages = {
      {.role = "user", .content = Json("plain")},
      {.role = "user", .content = Json("")},
      {.role = "user",
       .content = std::vector<ContentBlock>{{.type = "text", .text = "a"},
                                            {.type = "text", .text = "b"},
                                            {.type = "tool_result", .tool_use_id = "1", .content = " {\"k\":1}"},
                                            {.type = "tool_result", .tool_use_id = "2", .content = "plain"},
                                            {.type = "tool_result", .tool_use_id = "3", .content = "bad",
                                             .is_error = true},
                                            {.type = "text", .text = "c"}}},
      {.role = "assistant",
       .content = std::vector<ContentBlock>{
           {.type = "tool_use", .tool_calls = {{.id = "i", .type = "function", .name = "n", .input = Json{{"q", 1}}}}}}},
      {.role = "user", .content = ContentBlocks{}},
  };
  Client client = MakeClient();
  EXPECT_EQ(DumpJson(client.ConvertMessages(messages)),
            R"([{"role":"user","content":"plain"},{"role":"user","content":"a\nb"},)"
            R"({"role":"tool","content":" {\"k\":1}"},{"role":"tool","content":"{\"result\":\"plain\"}"},)"
            R"({"role":"tool","content":"{\"error\":true,\"error_message\":\"bad\"}"},)"
            R"({"role":"user","content":"c"},)"
            R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"n","arguments":{"q":1}}}]}])");
}

TEST_F(OllamaClientTest, StreamsTextWithUsage) {
  server_.Enqueue("POST", "/api/chat", Ndjson(Testdata("text.ndjson")));
  auto logger = std::make_shared<RequestLogger>();
  // This client is built by hand because MakeClient passes no logger.
  Client client(ClientOptions{.base_url = server_.base_url(), .model = "llama3.2"}, logger);
  client.AddSystemMessage("Be brief.");
  client.WithTools({{.name = "files_read", .description = "Reads", .input_schema = Json{{"type", "object"}}}});
  auto out = Run(client);
  ASSERT_TRUE(out.result) << out.result.error().message();

  // One "chunk" per piece of text, framed by a single "start" and "complete".
  EXPECT_EQ(out.Types(), (std::vector<std::string>{"start", "chunk", "chunk", "chunk", "complete"}));
  EXPECT_EQ(out.records[1], (StreamingCallbackData{.type = "chunk", .content = "Hel", .model = "llama3.2"}));
  EXPECT_EQ(out.records[2].content, "lo, wörld");
  // The last record carries the token usage but no text, so a receiver has to collect the text
  // from the chunks.
  EXPECT_EQ(out.records[4], (StreamingCallbackData{.type = "complete", .model = "llama3.2",
                                                   .usage = aiclient::Usage{26, 298}}));
  // The result holds the pieces joined into one block: "Hel", "lo, wörld" and the final "!" give
  // "Hello, wörld!".
  EXPECT_EQ(*out.result, (MessageResponse{.content = {{.type = "text", .text = "Hello, wörld!"}},
                                          .model = "llama3.2",
                                          .role = "assistant",
                                          .usage = {26, 298}}));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/chat");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Compared as text, which also fixes the key order: model, messages, tools, stream. The system
  // prompt comes ahead of the history.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"llama3.2","messages":[{"role":"system","content":"Be brief."},)"
            R"({"role":"user","content":"Hi"}],"tools":[{"type":"function","function":{"name":"files_read",)"
            R"("description":"Reads","parameters":{"type":"object"}}}],"stream":true})");
  // Requests only, under "ollama-<nanoseconds>".
  ASSERT_EQ(logger->ids.size(), 1u);
  EXPECT_THAT(logger->ids[0], StartsWith("ollama-"));
  // The prefix takes 7 characters, so a length above 15 asks for at least 9 more after it.
  EXPECT_GT(logger->ids[0].size(), 15u);
  EXPECT_EQ(logger->model, "llama3.2");
  // The logger must see the very bytes that went to the server.
  EXPECT_EQ(logger->body, reqs[0].body);
  EXPECT_EQ(logger->responses, 0);
}

// Each turn sends the whole history: the application log keeps a head of
// it, the server and the turn log get all of it.
TEST_F(OllamaClientTest, TheApplicationLogKeepsAHeadOfTheRequestBody) {
  std::string tmpl = (fs::temp_directory_path() / "ollama_log_test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable string, and the path may be
  // taken from it only afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path data = tmpl;
  // The log file path is asked of the config provider, so the provider has to be set before
  // logging is initialised.
  config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(data.string(), config::FolderCandidates{}));
  ASSERT_TRUE(logger::InitializeLogging(config::GetApplicationLogFilePath()));
  server_.Enqueue("POST", "/api/chat", Ndjson(Testdata("text.ndjson")));
  auto turn_log = std::make_shared<RequestLogger>();
  Client client(ClientOptions{.base_url = server_.base_url(), .model = "llama3.2"}, turn_log);
  ContentBlocks blocks;
  // 1 << 20 is 1048576 letters. With the JSON around them the body is longer still, which the size
  // check below relies on.
  blocks.AddMessage(std::string(1 << 20, 'q'));
  auto out = Run(client, {MessageHistoryItem{.role = "user", .content_blocks = blocks}});
  // Logging is closed before the file is read back and before its folder is removed.
  logger::CloseLogging();
  ASSERT_TRUE(out.result) << out.result.error().message();

  const std::string sent = server_.Requests().at(0).body;
  EXPECT_GT(sent.size(), 1u << 20);
  EXPECT_EQ(turn_log->body, sent);
  auto log = ReadFile(data / "logs/application.log");
  ASSERT_TRUE(log);
  const std::string tag = "Ollama API: Request body: ";
  const auto at = log->find(tag);
  ASSERT_NE(at, std::string::npos);
  // The text starts after the tag and runs up to the line feed. The tag is 26 characters long: if
  // it starts at 10 and the line feed is at 100, the text starts at 36 and is 100 - 10 - 26 = 64
  // long.
  const std::string line = log->substr(at + tag.size(), log->find('\n', at) - at - tag.size());
  // The logged line is the first kMaxBodyBytes bytes of the body, followed by the number of bytes
  // left out.
  EXPECT_EQ(line, sent.substr(0, logger::kMaxBodyBytes) +
                      fmt::format("... ({} more bytes not logged)", sent.size() - logger::kMaxBodyBytes));
  // Bounds the whole log and not just the tagged line, so large copies of the body under another
  // tag would be noticed too.
  EXPECT_LT(log->size(), 3 * logger::kMaxBodyBytes);
  fs::remove_all(data);
}

TEST_F(OllamaClientTest, ToolCallsOnTwoLinesAndNumberingPerRequest) {
  server_.Enqueue("POST", "/api/chat", Ndjson(Testdata("tool_calls.ndjson")));
  Client client = MakeClient("qwen2.5:7b");
  // The same client asks twice and the one queued reply serves both requests. The ids must begin
  // at tool_0 again in the second round, so the counter may not live on from one request to the
  // next.
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request);
    auto out = Run(client);
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_EQ(out.Types(), (std::vector<std::string>{"start", "chunk", "tool_calls", "tool_calls", "complete"}));
    aiclient::ToolCall first{"tool_0", "function", "weather_get_forecast", Json{{"city", "Zürich"}, {"days", 3}}};
    aiclient::ToolCall second{"tool_1", "function", "files_read_file", Json{{"path", "/tmp/a.txt"}}};
    // Each "tool_calls" record brings exactly one call and, unlike a chunk, leaves the model
    // empty.
    EXPECT_EQ(out.records[2], (StreamingCallbackData{.type = "tool_calls", .tool_calls = {first}}));
    EXPECT_EQ(out.records[3], (StreamingCallbackData{.type = "tool_calls", .tool_calls = {second}}));
    const auto& content = out.result->content;
    // The text comes first, then one tool_use block for each call, in the order the calls arrived.
    ASSERT_EQ(content.size(), 3u);
    EXPECT_EQ(content[0], (ContentBlock{.type = "text", .text = "Checking both."}));
    EXPECT_EQ(content[1], (ContentBlock{.type = "tool_use", .tool_calls = {first}}));
    EXPECT_EQ(content[2], (ContentBlock{.type = "tool_use", .tool_calls = {second}}));
    EXPECT_EQ(out.result->usage, (aiclient::Usage{120, 33}));
  }
}

// A last line without its "\n" is not read, even a "done" one; without a
// "done" line read the answer is cut, however cleanly the stream closed.
TEST_F(OllamaClientTest, AStreamWithoutADoneLineIsACutAnswer) {
  // A complete line that is not the last one. The cases built on it therefore deliver "Partial"
  // before the stream ends.
  const std::string first = R"({"model":"mistral","message":{"role":"assistant","content":"Partial"},"done":false})" "\n";
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the done line without its line feed", Testdata("unterminated.ndjson")},
      {"no done line", first},
      {"a done line cut short", first + R"({"model":"mistral","done":tr)"},
      {"only a false done", first + R"({"model":"mistral","message":{"content":""},"done":false})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A queued reply can answer more than one request, so each case gets a server of its own.
    FakeHttpServer server;
    server.Enqueue("POST", "/api/chat", Ndjson(c.body));
    Client client(ClientOptions{.base_url = server.base_url(), .model = "mistral"});
    auto out = Run(client);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(),
              "error reading stream: the answer was cut off: Ollama closed the stream before its \"done\" line");
    // The text already streamed stays delivered, but no "complete" follows. A receiver must take
    // the outcome from the result and not from the records.
    EXPECT_EQ(out.Types(), (std::vector<std::string>{"start", "chunk"}));
    EXPECT_EQ(out.records[1].content, "Partial");
  }
}

// Bytes that are not UTF-8 and lone surrogate escapes come through as
// U+FFFD, the rest of their piece kept; a line that cannot be read at all
// fails the answer, after what streamed before it.
TEST_F(OllamaClientTest, EveryPieceIsKeptOrTheAnswerFails) {
  auto piece = [](std::string content) {
    return R"({"model":"m","message":{"role":"assistant","content":")" + content + R"("},"done":false})" "\n";
  };
  const std::string done = R"({"model":"m","message":{"role":"assistant","content":""},"done":true})" "\n";
  struct Case {
    std::string name, body;
    std::vector<std::string> chunks;
    std::string error;  // empty: the answer is whole
  };
  const std::vector<Case> cases = {
      {"invalid bytes", piece("caf\xc3 au \xff\xfelait") + done, {"caf\uFFFD au \uFFFD\uFFFDlait"}, ""},
      {"lone surrogates", piece(R"(a\ud800b\udc00c\ud83d\u0041)") + done, {"a\uFFFDb\uFFFDc\uFFFDA"}, ""},
      {"a pair stays whole", piece(R"(\ud83d\ude00)") + done, {"\U0001F600"}, ""},
      {"pieces of them alone", piece("one ") + "\n" + piece("\xed\xa0\x80") + piece(R"(\udfff)") + done,
       {"one ", "\uFFFD\uFFFD\uFFFD", "\uFFFD"}, ""},
      {"a line that is no JSON", piece("kept ") + "not json at all\n" + piece("after") + done, {"kept "},
       "error reading stream: Ollama sent a line that cannot be read: "},
      {"a line of another shape", piece("kept ") + R"({"message":{"content":5},"done":false})" "\n" + done,
       {"kept "}, "error reading stream: Ollama sent a line that cannot be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.Enqueue("POST", "/api/chat", Ndjson(c.body));
    Client client(ClientOptions{.base_url = server.base_url(), .model = "m"});
    auto out = Run(client);
    std::vector<std::string> chunks;
    for (const auto& r : out.records) {
      // Other record types are left out, since only the pieces of text matter here.
      if (r.type == "chunk") chunks.push_back(r.content);
    }
    // Checked for failing cases too: "kept " must have arrived, and "after", which follows the
    // unreadable line, must not.
    EXPECT_EQ(chunks, c.chunks);
    if (c.error.empty()) {
      ASSERT_TRUE(out.result) << out.result.error().message();
      std::string all;
      for (const auto& p : c.chunks) all += p;
      ASSERT_FALSE(out.result->content.empty());
      // The final text must equal the streamed pieces put together, so a repaired character looks
      // the same in both.
      EXPECT_EQ(out.result->content[0].text, all);
    } else {
      ASSERT_FALSE(out.result);
      // Only the beginning is compared; the message goes on after the colon with details that this
      // test leaves open.
      EXPECT_THAT(out.result.error().message(), StartsWith(c.error));
    }
  }
}

// The expected record types show how far each request got. An error status fails before "start",
// so no record is delivered at all. An overlong line fails after "start" but before any text, and
// an error line inside the stream comes after a chunk. The messages are compared by their
// beginning only.
TEST_F(OllamaClientTest, Failures) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
    std::vector<std::string> types;
  };
  // The overlong line is 10 bytes above kMaxLineBytes and has no line feed, so the reader must
  // give up at its limit and not go on collecting.
  std::vector<Case> cases = {
      {"model not found", Reply::Text(404, Testdata("error_404.json")),
       R"(ollama error: model "llama9" not found, try pulling it first)", {}},
      {"a body that is not JSON", Reply::Text(500, "Internal Server Error", "text/plain"),
       "ollama request failed with status 500: Internal Server Error", {}},
      {"an error line inside the stream", Ndjson(Testdata("mid_stream_error.ndjson")),
       "ollama error: an error was encountered while running the model: unexpected EOF", {"start", "chunk"}},
      {"an endless line", Ndjson(std::string(http::kMaxLineBytes + 10, 'x')),
       "error reading stream: ", {"start"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.Enqueue("POST", "/api/chat", c.reply);
    Client client(ClientOptions{.base_url = server.base_url(), .model = "llama9"});
    auto out = Run(client);
    ASSERT_FALSE(out.result);
    EXPECT_THAT(out.result.error().message(), StartsWith(c.want));
    EXPECT_EQ(out.Types(), c.types);
  }
}

TEST_F(OllamaClientTest, CancelAndTimeOut) {
  // The server sends one full line and then neither continues nor closes. Without a cancel or a
  // time limit the read would have nothing to end it.
  Reply stalled = Ndjson(R"({"model":"m","message":{"role":"assistant","content":"one"},"done":false})" "\n");
  stalled.end = Reply::End::kStall;
  server_.Enqueue("POST", "/api/chat", stalled);

  Client client = MakeClient();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Outcome out;
  out.result = client.SendStreamingRequestWithHistory(ctx, Hello(), [&](StreamingCallbackData d) {
    // Cancels from inside the callback, while the request is still running. The chunk is recorded
    // after that, so it appears among the records although the request then fails.
    if (d.type == "chunk") cancel();
    out.records.push_back(std::move(d));
  });
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(out.result.error().Is(ErrorKind::kCancelled)) << out.result.error().message();
  EXPECT_EQ(out.Types(), (std::vector<std::string>{"start", "chunk"}));

  // Meets the same stalled reply, but here the client's own limit of 200 ms ends the read.
  Client quick(ClientOptions{.base_url = server_.base_url(), .model = "m", .timeout = 200ms});
  auto timed = Run(quick);
  ASSERT_FALSE(timed.result);
  EXPECT_THAT(timed.result.error().message(), StartsWith("error reading stream: "));
  // The error kind must survive the added "error reading stream: " prefix, because callers tell a
  // time-out from a cancel by the kind.
  EXPECT_TRUE(timed.result.error().Is(ErrorKind::kDeadlineExceeded)) << timed.result.error().message();
}

TEST_F(OllamaClientTest, SendMessageRequestIsNotStreamed) {
  server_.Enqueue("POST", "/api/chat",
                  Reply::Text(200, R"({"model":"llama3.2","message":{"role":"assistant","content":"A title"},)"
                                   R"("done":true,"prompt_eval_count":9,"eval_count":3})"));
  Client client = MakeClient();
  client.AddSystemMessage("S");
  // A limit of 0 means none is sent: the expected body has no "options" key at all.
  auto r = client.SendMessageRequest(Context::Background(), "Name this", 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (MessageResponse{.content = {{.type = "text", .text = "A title"}},
                                 .model = "llama3.2",
                                 .role = "assistant",
                                 .usage = {9, 3}}));
  EXPECT_EQ(server_.Requests().back().body,
            R"({"model":"llama3.2","messages":[{"role":"system","content":"S"},)"
            R"({"role":"user","content":"Name this"}],"stream":false})");

  // With a limit of 200 the body gains an "options" object holding num_predict, again answered by
  // the reply queued above.
  ASSERT_TRUE(client.SendMessageRequest(Context::Background(), "Name this", 200));
  EXPECT_EQ(LastBody()["options"], (Json{{"num_predict", 200}}));
}

TEST(OllamaModelNameTest, DisplayForm) {
  // Only the first entry names std::pair; the element type is deduced from it and the braced ones
  // convert to it. "ärger" begins with a byte outside a to z and stays as it is, and an empty name
  // must not be indexed.
  for (auto [name, want] : {std::pair{"llama3.2:latest", "Llama3.2 (latest)"}, {"mistral", "Mistral"},
                            {"a:b:c", "A (b)"}, {"", ""}, {"Already:x", "Already (x)"}, {"ärger", "ärger"}}) {
    EXPECT_EQ(FormatModelName(name), want) << name;
  }
}

// Gives each test a fresh temporary root. data_ lies two levels below it and is not created here,
// so saving has to create both levels, and reading before any save meets a missing folder.
class ModelCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A char array and not a pointer to the literal, since mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/ollama_cache_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ / "data" / "Tolvar";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, data_;
  FakeHttpServer server_;
};

TEST_F(ModelCacheTest, RefreshListsTheServerAndWritesTheFile) {
  server_.Enqueue("GET", "/api/tags", Reply::Text(200, Testdata("tags.json")));
  auto models = RefreshModelCache(Context::Background(), server_.base_url(), data_);
  ASSERT_TRUE(models) << models.error().message();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].id, "ollama/llama3.2:latest");
  // "llama3.2:latest" becomes "Llama3.2 (latest)", then gets "Ollama " in front and " - 3.2B", its
  // parameter size, behind. The next entry shows the form without a size, where the dash is left
  // out too.
  EXPECT_EQ((*models)[0].display_name, "Ollama Llama3.2 (latest) - 3.2B");
  EXPECT_EQ((*models)[1].display_name, "Ollama Mistral");
  EXPECT_EQ((*models)[1].provider, "ollama");
  EXPECT_EQ((*models)[1].type, "chat");

  auto text = ReadFile(data_ / "ollama_models.json");
  ASSERT_TRUE(text);
  auto json = ParseJson(*text);
  ASSERT_TRUE(json);
  // The server's own times, nanoseconds and offset kept.
  EXPECT_EQ(DumpJson((*json)["models"][0]),
            R"({"id":"ollama/llama3.2:latest","display_name":"Ollama Llama3.2 (latest) - 3.2B","provider":"ollama",)"
            R"("type":"chat","created_at":"2024-10-01T14:38:31.837534823-07:00"})");
  EXPECT_EQ((*json)["models"][1]["created_at"], "2024-05-20T08:00:00.5Z");
  // The time of writing changes with every run, so the test only asks that it parses.
  ASSERT_TRUE(ParseRFC3339((*json)["cached_at"].get<std::string>()));
  EXPECT_THAT(*text, StartsWith("{\n  \"models\": [\n    {\n"));

  auto cached = GetCachedModels(data_);
  ASSERT_TRUE(cached) << cached.error().message();
  // A full round trip: each field, created_at included, must come back from the file equal to what
  // the refresh returned.
  EXPECT_EQ(*cached, *models);

  // A failed listing leaves the file as it was.
  server_.SetHandler("GET", "/api/tags", [](const auto&) { return Reply::Text(500, "down"); });
  auto failed = RefreshModelCache(Context::Background(), server_.base_url(), data_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to list models: status 500");
  // Compares the whole file, "cached_at" included, so even a rewrite with the same models would
  // normally show. The empty fallback makes a vanished file count as a difference.
  EXPECT_EQ(ReadFile(data_ / "ollama_models.json").value_or(""), *text);
}

TEST_F(ModelCacheTest, ReadingTheFile) {
  auto missing = GetCachedModels(data_);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());

  // An empty list has to be written as [] and read back as empty, without being taken for a
  // missing file.
  ASSERT_TRUE(SaveModelsToCache(data_, {}));
  auto text = ReadFile(data_ / "ollama_models.json");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, StartsWith("{\n  \"models\": [],\n  \"cached_at\": \""));
  EXPECT_TRUE(GetCachedModels(data_).value().empty());
  // The expected bits are 0644: the owner reads and writes, everyone else only reads.
  EXPECT_EQ(fs::status(data_ / "ollama_models.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Valid JSON of the wrong shape. It must be reported under the same prefix as text that does not
  // parse, and not read as an empty list.
  ASSERT_TRUE(WriteFileAtomic(data_ / "ollama_models.json", "{\"models\": 3}"));
  auto bad = GetCachedModels(data_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("failed to parse cache file: "));
}

// Separates the two error prefixes: "failed to list models" when no good reply arrived, "failed to
// decode model list" when a 200 reply cannot be used. A single unreadable date is enough to reject
// the whole list.
TEST_F(ModelCacheTest, ListModelsFailures) {
  struct Case {
    Reply reply;
    std::string want;
  };
  std::vector<Case> cases = {
      {Reply::Text(404, "404 page not found", "text/plain"), "failed to list models: status 404"},
      {Reply::Text(200, "<html>"), "failed to decode model list: "},
      {Reply::Text(200, R"({"models":[{"name":"x","modified_at":"yesterday"}]})"), "failed to decode model list: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeHttpServer server;
    server.Enqueue("GET", "/api/tags", c.reply);
    Client client(ClientOptions{.base_url = server.base_url()});
    auto r = client.ListModels(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.want));
  }
  // Declared outside the block so that the address outlives the server, which is destroyed at the
  // closing brace.
  std::string url;
  {
    FakeHttpServer gone;
    url = gone.base_url();
  }
  Client client(ClientOptions{.base_url = url});  // nobody listens there any more
  auto r = client.ListModels(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("failed to list models: "));
}

}  // namespace
}  // namespace tolvar::ollama_api
