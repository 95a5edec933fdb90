/*
 * Runs whole chat turns against scripted fake clients and tools, then checks three results: the
 * records sent to the page, the conversation in memory and the file on disk. The fixture gives
 * each test its own data folder, and a second store built on that folder shows what a restart
 * would read back. Other tests compare the file's encoder and decoder with the generic YAML writer
 * and the node tree. The crash tests start this same program again as a child, kill it and inspect
 * what it left. The config provider and the atomic-write hook are process-wide, so they are set
 * before a test's work, and the hook is cleared before the locals it captures go away.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/config/user_settings.h"
#include "pkg/convo/attachments.h"
#include "pkg/convo/container.h"
#include "pkg/convo/recovery.h"
#include "pkg/convo/test_fakes.h"
#include "pkg/mru/mru.h"
#include "pkg/project/container.h"
#include "pkg/project/project.h"
#include "pkg/context/context.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/grow_ahead.h"
#include "pkg/utils/ksuid.h"
#include "platform/yaml/yaml.h"

// POSIX leaves the declaration of this variable to the program. SpawnChildTest copies it, so a
// child gets the parent's environment plus two variables of its own.
extern char** environ;

namespace tolvar::convo {
namespace {

namespace fs = std::filesystem;
using namespace ::testing;
using namespace fakes;

// Has the 27 characters of a generated id. The crash tests' child processes use it too, which is
// how the parent knows which file to look for after the kill.
constexpr const char* kId = "2NxVq3kD0kVbB6pQmWv4UuJd9aS";

// Without the environment variable the path is relative to the working folder, so the test program
// must then be started from the source root.
std::string ReadTestdata(const std::string& name) {
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  return ReadFile(fs::path(root ? root : ".") / "src/pkg/convo/testdata" / name).value();
}

// A record that carries one tool call together with the counts of its request. The runner copies
// these counts into the tool_usage of both the call and its result, as TurnWithToolCall shows with
// 10 and 5.
aiclient::StreamingCallbackData ToolCalls(std::string id, std::string name, Json input, aiclient::Usage usage) {
  return {.type = "tool_calls",
          .tool_calls = {aiclient::ToolCall{std::move(id), "function", std::move(name), std::move(input)}},
          .usage = usage};
}

// The record that closes a request's stream with the model and the counts. Scripts put it last,
// after any tool call, because the runner passes records on to the page in the order they arrive.
aiclient::StreamingCallbackData Complete(std::string model, int in, int out) {
  return {.type = "complete", .model = std::move(model), .usage = aiclient::Usage{in, out}};
}

// The settings a store is handed; tests change the record between turns, or
// make it unreadable.
struct HandedSettings : config::SettingsSource {
  // The error wins over the record, so a test can make the settings unreadable without touching
  // the prompts already set. A copy is returned, and a later change of the record shows up at the
  // next call.
  Result<config::UserSettings> Current() const override {
    if (error) return Fail(*error);
    return record;
  }
  config::UserSettings record = config::DefaultUserSettings();
  std::optional<Error> error;
};

// Each test gets an empty data folder, fakes for the client factory and the tool source, and a
// project and settings it can alter between turns. The services hand these out by pointer or read
// them at the call, so a change made after a store was built still reaches its next turn.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("tolvar-convo-" + NewKsuid());
    fs::create_directories(base_);
    // The provider is global and decides where the conversation files and the recently-used list
    // lie. It must point at this test's folder before a store or a list function runs, or the test
    // would work on data outside it.
    config::testing::SetConfigProvider(
        std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
    factory_ = std::make_shared<FakeFactory>();
    tools_ = std::make_shared<FakeToolSource>();
    // Tool selection is not set here; a test that wants tools offered to the client sets
    // has_tool_selection itself.
    project_ = TurnProject{.default_model = "project-model", .context_text = "CTX"};
  }
  void TearDown() override {
    // Hooks capture locals of the test by reference, and a failing ASSERT leaves a test before its
    // own reset. Clearing the hook here keeps later writes from calling into a dead frame.
    tolvar::testing::SetAtomicWriteHook(nullptr);
    fs::remove_all(base_);
  }

  // The project loader captures this fixture and reads project_ and project_error_ at each call,
  // so stores must not outlive the test. It notes the id it was asked for before it decides
  // between error and project.
  TurnServices Services() {
    return TurnServices{factory_,
                        [this](const std::string& id) -> Result<TurnProject> {
                          loaded_projects_.push_back(id);
                          if (project_error_) return Fail(*project_error_);
                          return project_;
                        },
                        settings_};
  }
  // Each call makes a store with an empty cache on the same folder. What such a store returns for
  // a saved conversation has therefore been read from the file, which is why tests call this again
  // to check what was really saved.
  std::unique_ptr<ConversationContainer> Container(bool with_tools = true) {
    return std::make_unique<ConversationContainer>(with_tools ? tools_ : nullptr, Services());
  }
  // The project must be spelled out here: an empty string is not turned into "default", unlike in
  // the store's own calls.
  fs::path FileOf(const std::string& id, const std::string& project = "default") {
    return base_ / "projects" / project / "conversations" / (id + ".yaml");
  }
  // Changes the record that stores already share, and writes nothing to disk. An empty prompt
  // stands for none set, and the turn then uses the built-in text.
  void WriteSettings(const std::string& tool_use, const std::string& all_conversations) {
    settings_->record.prompts.tool_use = tool_use;
    settings_->record.prompts.all_conversations = all_conversations;
  }
  // The exchange id is random: records and files show a placeholder.
  static std::string Masked(std::string text, const std::string& exchange) {
    // The search starts over after each replacement and ends because the placeholder does not
    // contain the 12-character id. An empty exchange must be ruled out first: find would match it
    // at position 0 again and again.
    for (size_t at; !exchange.empty() && (at = text.find(exchange)) != std::string::npos;) {
      text.replace(at, exchange.size(), "EXCHANGE");
    }
    return text;
  }

  fs::path base_;
  std::shared_ptr<FakeFactory> factory_;
  std::shared_ptr<FakeToolSource> tools_;
  std::shared_ptr<HandedSettings> settings_ = std::make_shared<HandedSettings>();
  TurnProject project_;
  std::optional<Error> project_error_;
  std::vector<std::string> loaded_projects_;
  Page page_;
};

// Two requests with one tool call between them: the records in order with
// their exact JSON, the blocks of the answer, the summed usage, the file.
TEST_F(StoreTest, TurnWithToolCall) {
  // The project names the tool "weather.lookup" while the client is offered "weather_lookup"; the
  // checks below cover both spellings.
  project_.has_tool_selection = true;
  project_.selected_tools = {"weather.lookup"};
  // The title comes from a separate request with a script of its own. The blanks and the line end
  // around it must be trimmed before the title is shown and saved.
  factory_->title_script = {Step{.response = aiclient::MessageResponse{
                                     .content = {{.type = "text", .text = "  Weather in Paris \n"}}}}};
  // One step answers one request. The first step contains a tool call, so the runner runs the tool
  // and sends a second request; the second has none and ends the turn.
  factory_->script = {
      Step{.records = {Rec("start"), Rec("chunk", "Let me "), Rec("chunk", "check."),
                       ToolCalls("call_1", "weather_lookup", Json{{"city", "Paris"}}, {10, 5}),
                       Complete("fake-model", 10, 5)},
           .response = Resp("fake-model", 10, 5)},
      Step{.records = {Rec("start"), Rec("chunk", "It is sunny."), Complete("fake-model", 20, 7)},
           .response = Resp("fake-model", 20, 7)},
  };
  tools_->execute = [](const Context&, const Json&) -> Result<Json> { return Json("sunny, 21 C"); };
  auto store = Container();

  auto result = store->StreamingConversationWithOptions(Context::Background(), &page_, kId,
                                                        {.message = "Weather in Paris?"}, "");
  ASSERT_TRUE(result) << result.error().message();
  // The counts are summed over both requests: 10 + 20 = 30 in and 5 + 7 = 12 out.
  EXPECT_EQ(aiwrapper::ToJson(*result).dump(),
            R"({"id":"","model":"fake-model","stop_reason":"","usage":{"input_tokens":30,"output_tokens":12}})");

  auto convo = store->GetConversation(kId, "").value();
  const auto data = convo->Snapshot();
  // A turn leaves one user and one assistant message, however many requests it took. The tool call
  // and its result are blocks inside the assistant message.
  ASSERT_EQ(data.message_history.size(), 2u);
  // The id is made anew for each turn, so the test takes it from the saved answer and then looks
  // for that same id in the records, the tool source's log and the file.
  const std::string exchange = data.message_history[1].exchange_id;
  EXPECT_EQ(exchange.size(), 12u);

  std::vector<std::string> lines;
  for (auto& r : page_.Records()) lines.push_back(Masked(r.dump(), exchange));
  // The empty tool fields are written out even in records that have nothing to do with tools, so
  // the expected lines share this piece.
  const std::string none = R"("tool_call":{"id":"","type":"","name":"","input":null},"tool_result":{"type":"","tool_use_id":""})";
  EXPECT_THAT(lines,
              ElementsAre(R"({"type":"title_update",)" + none + R"(,"title_update":"Weather in Paris","messageID":""})",
                          R"({"type":"start",)" + none + R"(,"messageID":"","exchange_id":"EXCHANGE"})",
                          R"({"type":"chunk","content":"Let me ",)" + none + R"(,"messageID":""})",
                          R"({"type":"chunk","content":"check.",)" + none + R"(,"messageID":""})",
                          R"({"type":"tool_call","tool_call":{"id":"call_1","type":"function","name":"weather_lookup","input":{"city":"Paris"}},"tool_result":{"type":"","tool_use_id":""},"messageID":"","token_usage":{"input_tokens":10,"output_tokens":5},"tool_usage":{"tool_id":"call_1","tool_name":"weather_lookup","operation_type":"tool_use","input_tokens":10,"output_tokens":5}})",
                          R"({"type":"tool_result","tool_call":{"id":"","type":"","name":"","input":null},"tool_result":{"type":"tool_result","tool_use_id":"call_1","content":"sunny, 21 C"},"messageID":"","token_usage":{"input_tokens":10,"output_tokens":5},"tool_usage":{"tool_id":"call_1","tool_name":"weather_lookup_result","operation_type":"tool_result","input_tokens":10,"output_tokens":5}})",
                          R"({"type":"complete","model":"fake-model",)" + none + R"(,"messageID":"","token_usage":{"input_tokens":10,"output_tokens":5}})",
                          R"({"type":"start",)" + none + R"(,"messageID":"","exchange_id":"EXCHANGE"})",
                          R"({"type":"chunk","content":"It is sunny.",)" + none + R"(,"messageID":""})",
                          R"({"type":"complete","model":"fake-model",)" + none + R"(,"messageID":"","token_usage":{"input_tokens":20,"output_tokens":7}})",
                          R"({"type":"end","content":"This conversation ended",)" + none + R"(,"messageID":""})"));
  // The event name ties the records to one conversation: its id with "stream" appended.
  for (auto& name : page_.Names()) EXPECT_EQ(name, std::string(kId) + "stream");

  // The client got the context, the built-in tool and formatting prompts,
  // the selected tools, the project's model and the growing history.
  EXPECT_THAT(factory_->log->system, ElementsAre("CTX", std::string(kDefaultToolUsePrompt),
                                                 std::string(kDefaultFormattingPrompt)));
  EXPECT_THAT(factory_->log->tool_names, ElementsAre("weather_lookup"));
  EXPECT_THAT(tools_->filtered_with, ElementsAre("weather.lookup"));
  EXPECT_THAT(factory_->models, ElementsAre("project-model"));
  ASSERT_EQ(factory_->log->histories.size(), 2u);
  // The last entry of the first request's history is the answer still without blocks. By the
  // second request it holds three: the two chunks joined into one text, the tool call and the tool
  // result.
  EXPECT_EQ(factory_->log->histories[0].back().content_blocks.content.size(), 0u);
  EXPECT_EQ(factory_->log->histories[1].back().content_blocks.content.size(), 3u);
  EXPECT_EQ(factory_->title_log->prompts.at(0), std::string(kTitlePrompt) + "Weather in Paris?");
  // The lengths pin the built-in prompts, so an accidental edit of their text fails here even
  // though the checks above compare against the constants themselves.
  EXPECT_EQ(kTitlePrompt.size(), 154u);
  EXPECT_EQ(kDefaultToolUsePrompt.size(), 451u);
  EXPECT_EQ(kDefaultFormattingPrompt.size(), 162u);

  // The tool went out with the real exchange id, registered for the turn only.
  ASSERT_EQ(tools_->calls.size(), 1u);
  // The call reaches the tool source in the same form in which the page saw it, with its id and
  // its parsed input.
  EXPECT_EQ(tools_->calls[0].dump(), R"({"id":"call_1","type":"function","name":"weather_lookup","input":{"city":"Paris"}})");
  // The order matters: the exchange is registered with its conversation and project before the
  // tool is called, and taken out again once the turn is over.
  EXPECT_THAT(tools_->exchanges, ElementsAre("+" + exchange + " " + kId + " default", "call " + exchange, "-" + exchange));

  const auto text = ReadFile(FileOf(kId)).value();
  // The stored sample covers key order, indentation and quoting of a whole file. The random id is
  // masked first, since it would differ on each run.
  EXPECT_EQ(Masked(text, exchange), ReadTestdata("turn_with_tool.yaml"));
  // A fresh store reads back the same conversation.
  auto again = Container()->GetConversation(kId, "default").value()->Snapshot();
  EXPECT_EQ(again, data);
  auto mru = mru::LoadMRU("default").value();
  // Two requests mean two saves, yet the list must hold one entry: a later save updates the entry
  // of the same conversation instead of adding another.
  ASSERT_EQ(mru.size(), 1u);
  EXPECT_EQ(mru[0].title, "Weather in Paris");
}

// The system prompts go out in a fixed order: project context, tool prompt, formatting prompt. The
// second case sets a tool prompt but no tool selection, so that prompt is dropped, and its empty
// formatting prompt is replaced by the built-in one.
TEST_F(StoreTest, SystemPromptsFollowSettingsAndTools) {
  struct Case {
    const char* name;
    bool tools;
    std::string tool_use, all_conversations;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"settings prompts", true, "TOOLS", "FORMAT", {"CTX", "TOOLS", "FORMAT"}},
      {"no tools, no tool prompt", false, "TOOLS", "", {"CTX", std::string(kDefaultFormattingPrompt)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.tool_use, c.all_conversations);
    // The log gathers what a client was given, so each case starts with a new one; otherwise the
    // prompts of the case before would still be in it.
    factory_->log = std::make_shared<ClientLog>();
    factory_->script = {Step{.records = {Rec("start"), Rec("chunk", "hi"), Complete("m", 1, 1)}}};
    // enable_all_tools stays true in both cases on purpose: without has_tool_selection it must
    // have no effect, and the client is then not given a tool list at all.
    project_.has_tool_selection = c.tools;
    project_.enable_all_tools = true;
    auto result = Container()->StreamingConversationWithOptions(Context::Background(), &page_, NewKsuid(),
                                                                {.message = "", .model_name = "asked"}, "default");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(factory_->log->system, c.want);
    EXPECT_EQ(factory_->log->with_tools_calls, c.tools ? 1 : 0);
    if (c.tools) {
      EXPECT_THAT(factory_->log->tool_names, ElementsAre("weather_lookup", "files_read"));
    }
    // The model named in the request goes before the project's own "project-model".
    EXPECT_EQ(factory_->models.back(), "asked");
  }
}

// A turn reads its prompts as they are at that turn; settings that cannot be
// read give the built-in prompts and a warning, and the turn goes on.
TEST_F(StoreTest, PromptsAreReadForEveryTurn) {
  project_.has_tool_selection = true;
  project_.enable_all_tools = true;
  auto store = Container();
  const std::string id = NewKsuid();
  // Each turn gets a new log and a new script, while the store and the conversation stay the same.
  // Differences in the prompts can then come only from the settings read at that turn.
  auto turn = [&] {
    factory_->log = std::make_shared<ClientLog>();
    factory_->script = {Step{.records = {Rec("start"), Rec("chunk", "hi"), Complete("m", 1, 1)}}};
    auto result = store->StreamingConversationWithOptions(Context::Background(), &page_, id,
                                                          {.message = "", .model_name = "asked"}, "default");
    EXPECT_TRUE(result) << result.error().message();
  };
  for (const std::string saved : {"FIRST", "SECOND"}) {
    SCOPED_TRACE(saved);
    WriteSettings(saved + " TOOLS", saved + " FORMAT");
    turn();
    EXPECT_THAT(factory_->log->system, ElementsAre("CTX", saved + " TOOLS", saved + " FORMAT"));
  }
  // The record still holds the SECOND prompts at this point. Seeing the built-in prompts in the
  // next turn therefore shows that an unreadable file does not bring back the values of the turn
  // before.
  settings_->error = Error("invalid settings file user-settings.yaml: mapping values are not allowed");
  ::testing::internal::CaptureStderr();
  turn();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(factory_->log->system,
              ElementsAre("CTX", std::string(kDefaultToolUsePrompt), std::string(kDefaultFormattingPrompt)));
  EXPECT_THAT(log, HasSubstr("Warning: Failed to load settings for prompts: invalid settings file "
                             "user-settings.yaml: mapping values are not allowed. Using defaults."));
}

// A stop pressed on another thread while text streams in.
TEST_F(StoreTest, StopMidStream) {
  // Set from the streaming thread and polled by the stopping one, so it has to be atomic. It turns
  // true after the scripted records have gone out, which makes the stop fall after both chunks on
  // each run.
  std::atomic<bool> streaming{false};
  factory_->script = {Step{
      .records = {Rec("start"), Rec("chunk", "Hello "), Rec("chunk", "world")},
      .after_records = [&](const Context& ctx) -> Result<aiclient::MessageResponse> {
        streaming = true;
        // Blocks until the stop cancels the turn's context, as a client waiting for more of the
        // stream would.
        ctx.Wait();
        // The cancellation comes wrapped in another error. The runner must still see it as a stop
        // and not as a failed request.
        return Fail(Wrap(Cancelled(), "request failed"));
      }}};
  auto store = Container();
  // The stop looks the conversation up among the loaded ones, so it is loaded before the stopping
  // thread starts. An id the container has not loaded gives an error, as LoadingAndCache checks.
  ASSERT_TRUE(store->GetConversation(kId, ""));
  std::jthread stopper([&] {
    while (!streaming) std::this_thread::yield();
    ASSERT_TRUE(store->StopConversationStream(kId));
  });
  auto result = store->StreamingConversationWithOptions(Context::Background(), &page_, kId, {.message = "Hi"}, "");
  stopper.join();
  // A stopped turn counts as a success: the caller gets a response, and the page a "stopped"
  // record followed by "end" instead of an error.
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(page_.Types(), ElementsAre("title_update", "start", "chunk", "chunk", "stopped", "end"));
  auto stopped = page_.Records()[4];
  EXPECT_EQ(stopped["content"], "Response interrupted by user");
  EXPECT_EQ(stopped["messageID"], kId);
  // The streamed text is kept, with the marker after a blank line.
  auto saved = Container()->GetConversation(kId, "").value()->Snapshot();
  ASSERT_EQ(saved.message_history.size(), 2u);
  EXPECT_EQ(saved.message_history[1].content.ToJSON(),
            R"([{"type":"text","text":"Hello world\n\n[Response interrupted by user]"}])");
}

// Covers what a stop leaves behind, depending on how the answer ended so far. The conversation is
// neither in a container nor saveable, so no file is involved and the message in memory is
// compared directly.
TEST_F(StoreTest, StopShapes) {
  struct Case {
    const char* name;
    std::vector<aiclient::StreamingCallbackData> records;
    std::string want;
  };
  // With no text yet, the empty answer is removed and the user's "x" is the last message. In an
  // open code fence, a closing fence is put before the marker so that the marker is not shown as
  // code. After a tool result there is no text to extend, so the marker becomes a block of its
  // own.
  const std::vector<Case> cases = {
      {"before any text: no empty answer", {Rec("start")}, R"([{"type":"text","text":"x"}])"},
      {"inside an open code fence",
       {Rec("start"), Rec("chunk", "```sh\nls")},
       R"([{"type":"text","text":"```sh\nls\n```\n\n[Response interrupted by user]"}])"},
      {"after a tool result",
       {Rec("start"), ToolCalls("c1", "weather_lookup", nullptr, {1, 1})},
       R"([{"type":"tool_use","id":"c1","name":"weather_lookup","input":{}},{"type":"tool_result","tool_use_id":"c1","content":"ok"},{"type":"text","text":"[Response interrupted by user]"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto convo = std::make_shared<Conversation>("", "", tools_, false, Services());
    FakeClient client({Step{.records = c.records,
                            .after_records = [&](const Context&) -> Result<aiclient::MessageResponse> {
                              // The stop comes from inside the request on the same thread, after
                              // the records were handled. No second thread or waiting is needed,
                              // and the tool of the third case has already run by then.
                              convo->StopStreaming();
                              return Fail(Cancelled());
                            }}},
                      std::make_shared<ClientLog>());
    Collector out;
    auto result = convo->SendRequest(Context::Background(), {.message = "x"}, out, client, nullptr);
    ASSERT_TRUE(result);
    // Only the last two types are compared, because the records before them differ from case to
    // case.
    EXPECT_THAT(std::vector(out.types.end() - 2, out.types.end()), ElementsAre("stopped", "end"));
    EXPECT_EQ(convo->Snapshot().message_history.back().content.ToJSON(), c.want);
  }
}

// The stop source exists from the turn's start: a stop during the title
// request ends the turn before any request is sent.
TEST_F(StoreTest, StopDuringTitle) {
  auto store = Container();
  auto convo = store->GetConversation(kId, "").value();
  std::atomic<bool> titling{false};
  // The title request reports that it has begun and then waits for the cancellation. If the turn
  // stored its stop source only when the main request started, this wait would not end.
  factory_->title_script = {Step{.after_records = [&](const Context& ctx) -> Result<aiclient::MessageResponse> {
    titling = true;
    ctx.Wait();
    return Fail(ctx.Err().error());
  }}};
  std::jthread stopper([&] {
    while (!titling) std::this_thread::yield();
    convo->StopStreaming();
  });
  auto result = store->StreamingConversationWithOptions(Context::Background(), &page_, kId, {.message = "Hi"}, "");
  ASSERT_TRUE(result) << result.error().message();
  // The page still gets a title: the cancelled request falls back to the dated one. Then the turn
  // ends as stopped, without a "start".
  EXPECT_THAT(page_.Types(), ElementsAre("title_update", "stopped", "end"));
  EXPECT_THAT(page_.Records()[0]["title_update"].get<std::string>(), StartsWith("Conversation "));
  // Each request to the main client would have logged its history, so an empty log shows that none
  // was sent.
  EXPECT_TRUE(factory_->log->histories.empty());
}

TEST_F(StoreTest, TitleFallbackAndEmptyTitle) {
  auto store = Container();
  // The client for the title cannot be made. That must not fail the turn, which goes on with the
  // dated fallback title.
  factory_->light_error = Error("Claude is not enabled");
  factory_->script = {Step{.records = {Rec("start"), Complete("m", 1, 1)}}};
  ASSERT_TRUE(store->StreamingConversationWithOptions(Context::Background(), &page_, kId, {.message = "Hi"}, ""));
  const std::string title = page_.Records()[0]["title_update"];
  // Accepts a month in three letters, a day without a leading zero and a 24-hour time, as in
  // "Conversation Mar 7, 09:05". The clock is not faked, so only the form can be checked.
  EXPECT_TRUE(std::regex_match(title, std::regex(R"(Conversation [A-Z][a-z]{2} [1-9]\d?, \d\d:\d\d)"))) << title;

  // A title that comes back blank: a record without it, and the next turn tries again.
  factory_->light_error.reset();
  // Trimming leaves nothing of this title. The conversation stays untitled, and so the second turn
  // below asks for a title again.
  factory_->title_script = {Step{.response = aiclient::MessageResponse{.content = {{.type = "text", .text = " \n"}}}}};
  const std::string other = NewKsuid();
  ASSERT_TRUE(store->StreamingConversationWithOptions(Context::Background(), &page_, other, {.message = "Hi"}, ""));
  ASSERT_TRUE(store->StreamingConversationWithOptions(Context::Background(), &page_, other, {.message = "Hi"}, ""));
  // The page holds the records of all three turns. The first turn's update carries the fallback
  // title and is not counted; each of the two blank ones lacks the key, which gives 2.
  int blank_updates = 0;
  for (auto& r : page_.Records()) {
    if (r["type"] == "title_update" && !r.contains("title_update")) ++blank_updates;
  }
  EXPECT_EQ(blank_updates, 2);
}

// A failed request: one "error" record from the store after the client's
// own, no "end", and the question with the text that streamed in is saved,
// the answer ending in the failure.
TEST_F(StoreTest, FailedTurn) {
  // The client reports the trouble twice, as a record in the stream and as the error it returns.
  // The page gets the record as it came, and then one more from the store with the returned
  // error's text.
  factory_->script = {Step{.records = {Rec("start"), Rec("chunk", "partial"), Rec("error", "overloaded")},
                           .response = Fail(Error("Claude API error: overloaded"))}};
  auto store = Container();
  auto result = store->StreamingConversationWithOptions(Context::Background(), &page_, kId, {.message = "Hi"}, "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Claude API error: overloaded");
  EXPECT_THAT(page_.Types(), ElementsAre("title_update", "start", "chunk", "error", "error"));
  EXPECT_EQ(page_.Records().back()["content"], "Claude API error: overloaded");
  // The marker quotes the returned error, not the shorter "overloaded" of the stream's record, and
  // stands after a blank line behind the partial text.
  const std::string want = R"([{"type":"text","text":"partial\n\n[Response failed: Claude API error: overloaded]"}])";
  auto convo = store->GetConversation(kId, "").value();
  EXPECT_EQ(convo->Snapshot().message_history.back().content.ToJSON(), want);
  // A new conversation whose first turn failed has its file and list entry.
  auto saved = Container()->GetConversation(kId, "").value()->Snapshot();
  ASSERT_EQ(saved.message_history.size(), 2u);
  EXPECT_EQ(saved.message_history[0].content.ToJSON(), R"([{"type":"text","text":"Hi"}])");
  EXPECT_EQ(saved.message_history[1].content.ToJSON(), want);
  auto entries = mru::LoadMRU("default").value();
  // The failure must not cost the user a new conversation: the list names it even though no turn
  // of it has succeeded yet.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, kId);

  // A failure before any text: the marker is the whole answer.
  Page page;
  // A new id and a new page keep this failure apart from the one above. The answer has no text to
  // follow, so the marker stands without a blank line before it.
  const std::string other = NewKsuid();
  factory_->script = {Step{.records = {Rec("start")}, .response = Fail(Error("connection reset by peer"))}};
  ASSERT_FALSE(store->StreamingConversationWithOptions(Context::Background(), &page, other, {.message = "Hi"}, ""));
  EXPECT_EQ(Container()->GetConversation(other, "").value()->Snapshot().message_history.back().content.ToJSON(),
            R"([{"type":"text","text":"[Response failed: connection reset by peer]"}])");
}

// A long answer in pieces that are awkward for the page's JSON and for YAML
// (quotes, backslashes, line ends, tabs, control bytes, multi-byte text,
// YAML indicators): every piece reaches the page in order and unchanged,
// the saved answer holds exactly their text and a fresh store reads the
// file back as it was; cut off by a failure, the long text is saved with
// the failure's marker.
TEST_F(StoreTest, LongAwkwardAnswerIsShownAndSavedWhole) {
  // The length is given for the piece with control bytes so that exactly its five characters are
  // taken. Several pieces end in blanks or line breaks, so when they are joined the awkward
  // characters land in ever new surroundings.
  const std::string pieces[] = {"plain words ", "\"quoted\" \\ back\\slash", "\n\n- list: item\n", "\ttab\r\n",
                                "Grüße aus Zürich — ✓ 🎉", std::string("ctl\x01\x1f", 5), "# not a comment: ",
                                "'single' ", "  lead and trail  ", "{\"json\": [1, 2]}"};
  std::vector<aiclient::StreamingCallbackData> records = {Rec("start")};
  std::string answer;
  // Builds 700 KiB, well past the size at which a save starts to write in pieces. Each 97th piece
  // also gets a long run of one letter: piece 97 is "'single' " followed by 5000 + 97 = 5097 times
  // 't'. As 97 and 10 share no factor, the runs follow each of the ten pieces in turn.
  for (int i = 0; answer.size() < (700u << 10); ++i) {
    std::string piece = pieces[i % 10];
    if (i % 97 == 0) piece += std::string(5000 + i % 300, static_cast<char>('a' + i % 26));
    answer += piece;
    records.push_back(Rec("chunk", piece));
  }
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut);
    Page page;
    const std::string id = NewKsuid();
    // A copy, because both passes add their own ending to the same stream and the comparison below
    // still needs the records without it.
    auto steps = records;
    if (cut) {
      steps.push_back(Rec("error", "stream cut"));
      factory_->script = {Step{.records = steps, .response = Fail(Error("error reading stream: cut"))}};
    } else {
      steps.push_back(Complete("fake-model", 1, 2));
      factory_->script = {Step{.records = steps, .response = Resp("fake-model", 1, 2)}};
    }
    auto store = Container();
    auto result = store->StreamingConversationWithOptions(Context::Background(), &page, id, {.message = "Go"}, "");
    ASSERT_EQ(static_cast<bool>(result), !cut);

    std::string shown;
    std::size_t chunks = 0;
    for (const Json& r : page.Records()) {
      if (r["type"] != "chunk") continue;
      // The index is raised before it is used, which skips the "start" record at position 0.
      // Stopping at the first difference avoids thousands of follow-up failures.
      ASSERT_EQ(r["content"].get_ref<const std::string&>(), records[++chunks].content);
      shown += r["content"].get<std::string>();
    }
    // All records but the leading "start" are chunks, so each must have reached the page once,
    // with none joined or dropped.
    EXPECT_EQ(chunks, records.size() - 1);
    EXPECT_EQ(shown, answer);
    EXPECT_EQ(page.Types().back(), cut ? "error" : "end");

    const std::string want = cut ? answer + "\n\n[Response failed: error reading stream: cut]" : answer;
    const auto data = store->GetConversation(id, "").value()->Snapshot();
    ASSERT_EQ(data.message_history.size(), 2u);
    // The many chunks grow a single text block; a block per chunk would change both the file and
    // the next request's history.
    ASSERT_EQ(data.message_history[1].content.content.size(), 1u);
    EXPECT_EQ(data.message_history[1].content.ToJSON(), Json::array({Json{{"type", "text"}, {"text", want}}}).dump());
    const std::string file = ReadFile(FileOf(id)).value();
    // Written in pieces as it is encoded: the same bytes as encoded whole.
    EXPECT_EQ(file, EncodeConversationYAML(data));
    auto again = Container()->GetConversation(id, "").value()->Snapshot();
    EXPECT_EQ(again, data);
    // Saving what was read back writes the same bytes.
    ASSERT_TRUE(Container()->GetConversation(id, "").value()->Save());
    // Reading the file and writing it again must not alter a byte, or files would drift with each
    // load and save.
    EXPECT_EQ(ReadFile(FileOf(id)).value(), file);
  }
  // A short conversation saved after the long ones holds nothing of theirs.
  const std::string id = NewKsuid();
  factory_->script = {Step{.records = {Rec("start"), Rec("chunk", "short"), Complete("fake-model", 1, 2)},
                           .response = Resp("fake-model", 1, 2)}};
  auto store = Container();
  ASSERT_TRUE(store->StreamingConversationWithOptions(Context::Background(), &page_, id, {.message = "Go"}, ""));
  EXPECT_EQ(ReadFile(FileOf(id)).value(), EncodeConversationYAML(store->GetConversation(id, "").value()->Snapshot()));
}

// A long answer is written to its file in pieces as it is encoded: in every
// style its text takes (double-quoted, a literal block, one quoted by a
// late control character or separator, trailing line breaks, no line break
// at all), across a tool call and after a failed stream, the saved file is
// byte for byte the encoding of what is saved, and no temporary is left.
TEST_F(StoreTest, LongAnswersInEveryStyleAreSavedExactly) {
  // The lead stands at the start, where it settles the style the text begins in, and the tail
  // comes after some 420 KiB. By then a save has already encoded large parts, so a tail that
  // forces another style tests that the earlier parts are put right.
  auto lines = [](std::string lead, std::string tail, std::size_t size = 420u << 10) {
    const std::string pieces[] = {"The quick brown fox", " jumps over the \"lazy\" dog,\n", "Grüße — ✓ 🎉 ",
                                  "\n\n- item: one\n", "  indented\n", "back\\slash # not: a comment"};
    std::vector<std::string> out = {lead};
    std::size_t n = lead.size();
    for (int i = 0; n < size; ++i) {
      out.push_back(pieces[i % 6]);
      n += out.back().size();
    }
    out.push_back(tail);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool fail = false;
    bool tool_call = false;
  };
  // The leading space forces quotes from the start. The bell and the separator U+2028, written as
  // its three UTF-8 bytes, cannot stay in a literal block, although the text before them could.
  // The endings with one and with two line breaks differ in how the block's header must record
  // them.
  std::vector<Case> cases = {
      {"double-quoted from its start", lines(" leading space", "end")},
      {"a literal block", lines("Letters first", "end")},
      {"a literal block that a late control character quotes", lines("Letters first", "bell\a at the end")},
      {"a literal block that ends in line breaks", lines("Letters first", "end\n\n")},
      {"a literal block that ends in one line break", lines("Letters first", "end\n")},
      {"a separator late in the text", lines("Letters first", "ls\xe2\x80\xa8 end")},
      {"no line break at all", {std::string(300u << 10, 'a'), std::string(200u << 10, 'b')}},
      {"a failure after the draft began", lines("Letters first", "cut here"), true},
      {"a tool call between two long texts", lines("Letters first", "before the call"), false, true},
  };
  project_.has_tool_selection = true;
  project_.selected_tools = {"weather.lookup"};
  tools_->execute = [](const Context&, const Json&) -> Result<Json> { return Json("sunny"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<aiclient::StreamingCallbackData> records = {Rec("start")};
    for (const auto& chunk : c.chunks) records.push_back(Rec("chunk", chunk));
    std::string answer;
    for (const auto& chunk : c.chunks) answer += chunk;
    if (c.fail) {
      records.push_back(Rec("error", "stream cut"));
      factory_->script = {Step{.records = records, .response = Fail(Error("error reading stream: cut"))}};
    } else if (c.tool_call) {
      records.push_back(ToolCalls("call_1", "weather_lookup", Json{{"city", "Paris"}}, {1, 1}));
      records.push_back(Complete("fake-model", 1, 1));
      // The second request repeats the same text without the tool call. From start, chunks, tool
      // call, complete, the erase takes out the tool call, the last but one, and the closing
      // record is then replaced by one with other counts.
      auto second = records;
      second.erase(second.end() - 2);
      second.back() = Complete("fake-model", 2, 2);
      factory_->script = {Step{.records = records, .response = Resp("fake-model", 1, 1)},
                          Step{.records = second, .response = Resp("fake-model", 2, 2)}};
    } else {
      records.push_back(Complete("fake-model", 1, 2));
      factory_->script = {Step{.records = records, .response = Resp("fake-model", 1, 2)}};
    }
    const std::string id = NewKsuid();
    Page page;
    auto store = Container();
    auto result = store->StreamingConversationWithOptions(Context::Background(), &page, id, {.message = "Go"}, "");
    ASSERT_EQ(static_cast<bool>(result), !c.fail);
    const auto data = store->GetConversation(id, "").value()->Snapshot();
    ASSERT_EQ(data.message_history.size(), 2u);
    const auto& blocks = data.message_history[1].content.content;
    ASSERT_FALSE(blocks.empty());
    // Compares only the beginning, since the failed case has its marker after the text.
    EXPECT_EQ(std::get<aiclient::TextContent>(blocks.front()).text.substr(0, answer.size()), answer);
    if (c.tool_call) {
      // Text, tool call, tool result, text: the second long text starts a new block instead of
      // growing the first one.
      ASSERT_EQ(blocks.size(), 4u);
      EXPECT_EQ(std::get<aiclient::TextContent>(blocks.back()).text, answer);
    }
    const std::string file = ReadFile(FileOf(id)).value();
    EXPECT_EQ(file, EncodeConversationYAML(data));
    // Reading back catches what the line above cannot: an encoding that is the same in both ways
    // of writing but does not give the text back.
    EXPECT_EQ(DecodeConversationYAML(file).value(), data);
    // A write in pieces first goes to a temporary beside the file. None may stay behind, also when
    // a late character made the draft unusable or the stream failed.
    for (const auto& e : fs::directory_iterator(FileOf(id).parent_path())) {
      EXPECT_FALSE(IsWriteTemporary(e.path().filename().string())) << e.path();
    }
  }
}

// A limit of the client that ends a silent stream is a failure, not a stop:
// no stop marker, the error is saved with the partial answer.
TEST_F(StoreTest, ClientTimeLimitIsAFailureNotAStop) {
  // The turn's own context is not cancelled here; the error merely is of the deadline kind. The
  // runner must not take that for a stop by the user.
  factory_->script = {Step{.records = {Rec("start"), Rec("chunk", "half")},
                           .response = Fail(Error("error reading stream: no response from Ollama for 300 s",
                                                  ErrorKind::kDeadlineExceeded))}};
  auto store = Container();
  auto result = store->StreamingConversationWithOptions(Context::Background(), &page_, kId, {.message = "Hi"}, "");
  ASSERT_FALSE(result);
  // The script has no error record of its own, so the single "error" comes from the store.
  EXPECT_THAT(page_.Types(), ElementsAre("title_update", "start", "chunk", "error"));
  EXPECT_EQ(Container()->GetConversation(kId, "").value()->Snapshot().message_history.back().content.ToJSON(),
            R"([{"type":"text","text":"half\n\n[Response failed: error reading stream: no response from Ollama for 300 s]"}])");
}

TEST_F(StoreTest, FailuresBeforeTheRequest) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ConversationRequest request;
    std::string want;
  };
  // Each case breaks one step between the title and the request: loading the project, making the
  // client, reading an attachment. The expected text also pins which step adds a prefix of its
  // own, as the client's does.
  const std::vector<Case> cases = {
      {"project", [&] { project_error_ = Error("error loading project p, no such project"); }, {.message = "Hi"},
       "error loading project p, no such project"},
      {"client", [&] { factory_->create_error = Error("Claude is not enabled"); }, {.message = "Hi"},
       "failed to create AI client: Claude is not enabled"},
      {"attachment", [] {}, {.message = "Hi", .file_paths = {"/nonexistent/x.png"}},
       "error reading file /nonexistent/x.png: open /nonexistent/x.png: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Errors set by an earlier case would otherwise still be in force and hide the one this case
    // is about.
    project_error_.reset();
    factory_->create_error.reset();
    c.arrange();
    Page page;
    const std::string id = NewKsuid();
    auto store = Container();
    auto result = store->StreamingConversationWithOptions(Context::Background(), &page, id, c.request, "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want);
    // The title is made before any of these steps, so the page has it by the time the turn fails.
    EXPECT_THAT(page.Types(), ElementsAre("title_update", "error"));
    EXPECT_EQ(page.Records().back()["content"], c.want);
    // Nothing of the failed turn stays in the history. The user can send the same message again
    // without it standing there twice.
    EXPECT_TRUE(store->GetConversation(id, "").value()->Snapshot().message_history.empty());
  }
}

// The final save that fails rejects the call instead of reporting success.
TEST_F(StoreTest, FailedFinalSave) {
  factory_->script = {Step{.records = {Rec("start"), Rec("chunk", "hi"), Complete("m", 1, 1)}}};
  // Lets each write go through until its rename and fails it there, so the file is never put in
  // place.
  tolvar::testing::SetAtomicWriteHook([](std::string_view stage) { return stage != "rename"; });
  auto result =
      Container()->StreamingConversationWithOptions(Context::Background(), &page_, kId, {.message = "Hi"}, "");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), StartsWith("failed to save conversation: "));
  // The end record goes out before the last save, so it is already on the page when that save
  // fails. The error after it is how the page learns that the answer was not stored.
  EXPECT_THAT(page_.Types(), ElementsAre("title_update", "start", "chunk", "complete", "end", "error"));
}

// A turn writes its file once per request, the last one's after the end
// record, with the model and the counts; one whose write failed is written
// again.
TEST_F(StoreTest, OneWritePerRequest) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    int failing_writes;  // the first writes that fail at their rename
    int want_writes;     // attempts, failed ones included
  };
  // A function and not a value, because each case needs steps of its own to put into its script.
  const auto plain = [] {
    return Step{.records = {Rec("start"), Rec("chunk", "hi"), Complete("m", 3, 4)}, .response = Resp("m", 3, 4)};
  };
  const std::vector<Case> cases = {
      {"plain answer", {plain()}, 0, 1},
      {"tool call, then an answer",
       {Step{.records = {Rec("start"), ToolCalls("c1", "t", Json::object(), {1, 1}), Complete("m", 1, 1)},
             .response = Resp("m", 1, 1)},
        Step{.records = {Rec("start"), Rec("chunk", "done"), Complete("m", 2, 3)}, .response = Resp("m", 2, 3)}},
       0,
       2},
      {"the save after the request fails", {plain()}, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory_->script = c.script;
    int writes = 0;
    // Counts a write at its rename, so failed attempts count too. With one failing write, the
    // first attempt gives 1 > 1 and fails, the second gives 2 > 1 and passes, which makes the two
    // attempts the last case wants.
    tolvar::testing::SetAtomicWriteHook([&](std::string_view stage) {
      if (stage != "rename") return true;
      return ++writes > c.failing_writes;
    });
    const std::string id = NewKsuid();
    Page page;
    auto result = Container()->StreamingConversationWithOptions(Context::Background(), &page, id, {.message = "Hi"}, "");
    // The hook refers to the counter and the case of this pass, and the reading below should run
    // without it.
    tolvar::testing::SetAtomicWriteHook(nullptr);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(writes, c.want_writes);
    auto saved = Container()->GetConversation(id, "").value()->Snapshot();
    ASSERT_EQ(saved.message_history.size(), 2u);
    const Message& answer = saved.message_history[1];
    EXPECT_EQ(answer.model, "m");
    // The last write must come after the counting. For the tool call case the sums are 1 + 2 = 3
    // in and 1 + 3 = 4 out, the same in the file and in the call's result.
    EXPECT_EQ(answer.usage, result->usage);
  }
}

// The page has the end record before the turn's last save begins (between
// the requests of a tool-use loop each is saved before the next), and the
// call answers once the file holds the whole answer.
TEST_F(StoreTest, TheEndRecordComesBeforeTheLastSave) {
  factory_->script = {
      Step{.records = {Rec("start"), ToolCalls("c1", "t", Json::object(), {1, 1}), Complete("m", 1, 1)},
           .response = Resp("m", 1, 1)},
      Step{.records = {Rec("start"), Rec("chunk", "done"), Complete("m", 2, 3)}, .response = Resp("m", 2, 3)}};
  Page page;
  std::vector<std::string> last_at_save;
  // At the moment a write begins, notes the type of the last record the page has. This gives the
  // order of saving and sending without any timing.
  tolvar::testing::SetAtomicWriteHook([&](std::string_view stage) {
    if (stage == "write") last_at_save.push_back(page.Types().back());
    return true;
  });
  const std::string id = NewKsuid();
  auto result = Container()->StreamingConversationWithOptions(Context::Background(), &page, id, {.message = "Hi"}, "");
  tolvar::testing::SetAtomicWriteHook(nullptr);
  ASSERT_TRUE(result) << result.error().message();
  // The save between the two requests comes right after the first "complete". The last one comes
  // after "end", so the user does not wait for the disk to see the answer finished.
  EXPECT_THAT(last_at_save, ElementsAre("complete", "end"));
  // Reads the file as soon as the call has returned, with no flush or wait in between: by then the
  // whole answer must be there.
  auto text = ReadFile(FileOf(id));
  ASSERT_TRUE(text) << text.error().message();
  auto saved = DecodeConversationYAML(*text);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->message_history.size(), 2u);
  EXPECT_EQ(saved->message_history[1].model, "m");
  EXPECT_EQ(saved->message_history[1].usage, result->usage);
  EXPECT_THAT(saved->message_history[1].content.ToJSON(), HasSubstr("done"));
}

// Agents hand their own callback: it sees the request's model and counts.
TEST_F(StoreTest, AfterRequestSeesTheRequestCounted) {
  auto convo = std::make_shared<Conversation>("", "", nullptr, false, Services());
  FakeClient client({Step{.records = {Rec("start"), Rec("chunk", "a"), Complete("m", 5, 6)}, .response = Resp("m", 5, 6)}},
                    std::make_shared<ClientLog>());
  Collector out;
  // Stays empty if the callback never runs, which the check below tells apart from a callback that
  // saw an empty message.
  std::optional<Message> seen;
  // The callback takes a snapshot, which locks the state. The runner must therefore not hold that
  // lock while it calls back, or this would deadlock.
  auto result = convo->SendRequest(Context::Background(), {.message = "go"}, out, client,
                                   [&] { seen = convo->Snapshot().message_history.back(); });
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->model, "m");
  EXPECT_EQ(seen->usage, (aiwrapper::Usage{5, 6}));
  EXPECT_EQ(seen->content.ToJSON(), R"([{"type":"text","text":"a"}])");
}

TEST_F(StoreTest, RequestCap) {
  // Every answer is a tool call; without a tool source each gets the error result.
  auto convo = std::make_shared<Conversation>("", "", nullptr, false, Services());
  auto log = std::make_shared<ClientLog>();
  // The single step serves each request, so the tool calls would go on forever if the runner did
  // not stop them.
  FakeClient client({Step{.records = {Rec("start"), ToolCalls("c", "t", Json::object(), {1, 2})},
                          .response = Resp("m", 1, 2)}},
                    log);
  Collector out;
  int after = 0;
  auto result = convo->SendRequest(Context::Background(), {.message = "go"}, out, client, [&] { ++after; });
  ASSERT_TRUE(result) << result.error().message();
  // The number is written out on purpose, so a change of kMaxRequestsPerTurn has to be made here
  // too. Reaching the limit ends the turn as a success with "end", and the callback runs after
  // each request, the last one included.
  EXPECT_EQ(log->histories.size(), 999u);
  EXPECT_EQ(after, 999);
  // Each request counts 1 in and 2 out, so 999 of them give 999 and 1998.
  EXPECT_EQ(result->usage, (aiwrapper::Usage{999, 1998}));
  EXPECT_EQ(out.types.back(), "end");
  auto answer = convo->Snapshot().message_history.back();
  // Each request adds two blocks, the call and its error result. The model thus gets an answer to
  // each call even without a tool source.
  ASSERT_EQ(answer.content.content.size(), 2u * 999);
  EXPECT_EQ(aiclient::ToJson(answer.content.content.back()).dump(),
            R"({"type":"tool_result","tool_use_id":"c","content":"MCP server not available","is_error":true})");
}

TEST_F(StoreTest, ToolResultForms) {
  struct Case {
    const char* name;
    Result<Json> value;
    std::string content;
    bool is_error;
    std::string tool_name;
  };
  // Text goes through as it is, while maps and lists become their JSON text. A map with an "error"
  // key is still an ordinary result; only a call that itself fails sets is_error and changes the
  // name in the usage to "error_result".
  const std::vector<Case> cases = {
      {"text", Json("plain text"), "plain text", false, "t_result"},
      {"map", Json{{"call_id", "c"}, {"error", "no server found for tool: t"}},
       R"({"call_id":"c","error":"no server found for tool: t"})", false, "t_result"},
      {"list", Json::array({{{"type", "text"}, {"text", "a"}}}), R"([{"type":"text","text":"a"}])", false,
       "t_result"},
      {"error", Fail(Error("failed to marshal tool call: bad")), "failed to marshal tool call: bad", true,
       "error_result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_->execute = [&](const Context&, const Json&) { return c.value; };
    auto convo = std::make_shared<Conversation>("", "", tools_, false, Services());
    FakeClient client({Step{.records = {Rec("start"), ToolCalls("c", "t", Json::object(), {3, 4})}},
                       Step{.records = {Rec("start"), Rec("chunk", "k"), Complete("m", 1, 1)}}},
                      std::make_shared<ClientLog>());
    Collector out;
    ASSERT_TRUE(convo->SendRequest(Context::Background(), {.message = "x"}, out, client, nullptr));
    // Record 2 is the tool result: "start" is 0 and "tool_call" is 1.
    auto& r = out.records.at(2);
    ASSERT_EQ(r.type, "tool_result");
    EXPECT_EQ(r.tool_result, (aiwrapper::ToolResultContent{"tool_result", "c", c.content, c.is_error}));
    EXPECT_EQ(r.tool_usage->tool_name, c.tool_name);
    EXPECT_EQ(r.tool_usage->operation_type, "tool_result");
    // The result comes before the second request's "start", since that request already carries it
    // in its history.
    EXPECT_THAT(out.types, ElementsAre("start", "tool_call", "tool_result", "start", "chunk", "complete", "end"));
  }
}

TEST_F(StoreTest, Attachments) {
  // The length is given because the signature is followed by zero bytes, at which a plain literal
  // would end: 8 + 4 + 4 = 16 bytes.
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  const std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n";
  const auto dir = base_ / "files";
  fs::create_directories(dir);
  ASSERT_TRUE(WriteFileAtomic(dir / "a.png", png));
  ASSERT_TRUE(WriteFileAtomic(dir / "b.pdf", pdf));
  ASSERT_TRUE(WriteFileAtomic(dir / "c.txt", "just words\n"));
  // The empty path is passed over without an error. The text file is left out silently, because no
  // list for the skipped ones is given. The blocks keep the order of the paths, and the PDF alone
  // gets a title, from its file name.
  auto m = BuildUserMessageWithFiles("look", {(dir / "a.png").string(), "", (dir / "b.pdf").string(),
                                              (dir / "c.txt").string()});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->content.ToJSON(),
            R"([{"type":"text","text":"look"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                EncodeBase64(png) + R"("}},)"
                                    R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":")" +
                EncodeBase64(pdf) + R"("},"title":"b.pdf"}])");

  // A relative path is made absolute against the working folder.
  const auto cwd = fs::current_path();
  // The working folder belongs to the whole process. It is set back right after the call and
  // before any ASSERT can leave the test, since TearDown removes the folder it points to.
  fs::current_path(dir);
  factory_->script = {Step{.records = {Rec("start"), Complete("m", 1, 1)}}};
  auto store = Container();
  auto result = store->StreamingConversationWithOptions(Context::Background(), &page_, kId,
                                                        {.message = "", .file_paths = {"c.txt", "a.png"}}, "");
  fs::current_path(cwd);
  ASSERT_TRUE(result) << result.error().message();
  auto user = factory_->log->histories.at(0).front().content_blocks;
  // The empty message still has its text block in front, so the image is the second block; the
  // text file adds none.
  ASSERT_EQ(user.content.size(), 2u);
  EXPECT_EQ(aiclient::BlockType(user.content[1]), "image");
  // The page is told what was sent and which file was left out, and why.
  EXPECT_THAT(page_.Types(), ElementsAre("title_update", "user_message", "attachment_skipped", "start", "complete", "end"));
  auto records = page_.Records();
  // The page gets the same blocks that the client was sent, before the first "start".
  EXPECT_EQ(records[1]["user_content"], Json::parse(user.ToJSON()));
  EXPECT_EQ(records[2]["content"], "Not sent: " + (dir / "c.txt").string() +
                                       " (text/plain; charset=utf-8); only images and PDF files can be attached.");
}

TEST(Sniff, Signatures) {
  // The type comes from the bytes alone. Entries with zero bytes give their length so that they
  // are not cut short. The last one has its zero byte at position 600, past the 512 that are
  // looked at, and so still counts as text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"BMxxxx", "image/bmp"},
      {"%PDF-1.4", "application/pdf"},
      {"hello", "text/plain; charset=utf-8"},
      {std::string("\0\1\2\3", 4), "application/octet-stream"},
      {std::string(600, 'a') + std::string("\0", 1), "text/plain; charset=utf-8"},  // only 512 bytes count
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(SniffMediaType(bytes), want) << bytes.substr(0, 8);
  // Seven bytes are two groups of three and one byte left over, so the encoding ends in two
  // padding characters.
  EXPECT_EQ(EncodeBase64("hello!?"), "aGVsbG8hPw==");
}

TEST_F(StoreTest, LoadingAndCache) {
  auto store = Container();
  // Missing file: a new empty conversation with the asked project, nothing on disk.
  auto fresh = store->GetConversation(kId, "work").value();
  EXPECT_EQ(fresh->ProjectID(), "work");
  EXPECT_FALSE(fs::exists(FileOf(kId, "work")));
  // The cache is keyed by project and id: the same id under another project
  // is refused rather than handed out or made a second time.
  EXPECT_EQ(store->GetConversation(kId, "work").value(), fresh);
  EXPECT_EQ(store->GetConversation(kId, "other").error().message(),
            "conversation does not belong to specified project");
  // Only a conversation that exists is "existing".
  auto missing = store->GetExistingConversation(NewKsuid(), "work");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_THAT(missing.error().message(), StartsWith("conversation not found: "));
  // A conversation that is loaded but has no file yet counts as existing, so the page can go on
  // working with a new one.
  EXPECT_EQ(store->GetExistingConversation(kId, "work").value(), fresh);  // cached, not yet saved

  const std::string other = NewKsuid();
  fs::create_directories(FileOf(other).parent_path());
  // The file lies in the default folder but names "work". When the default project is asked for,
  // the file's own project is taken; when another one is asked for, as with "third" below, the
  // mismatch is an error.
  ASSERT_TRUE(WriteFileAtomic(FileOf(other), "id: " + other + "\ntitle: T\nproject_id: work\nmessage_history: []\n"));
  EXPECT_EQ(store->LoadConversation(other, "default").value()->ProjectID(), "work");
  fs::create_directories(FileOf(other, "third").parent_path());
  ASSERT_TRUE(WriteFileAtomic(FileOf(other, "third"), "id: " + other + "\ntitle: T\nproject_id: work\n"));
  EXPECT_EQ(store->LoadConversation(other, "third").error().message(),
            "conversation does not belong to specified project");
  // A file without a project id belongs to the default project, and a history left null is read as
  // empty. The same id gave "work" a few lines above, so LoadConversation reads the file again
  // instead of answering from a cache.
  ASSERT_TRUE(WriteFileAtomic(FileOf(other), "id: " + other + "\ntitle: T\nmessage_history:\n"));
  EXPECT_EQ(store->LoadConversation(other, "").value()->ProjectID(), "default");

  // Ids pass the single-component check, from callers and from files.
  EXPECT_THAT(store->GetConversation("../x", "").error().message(), HasSubstr("single path component"));
  // The project id is checked just like the conversation id, as both become parts of a path.
  EXPECT_THAT(store->GetConversation(other, "..").error().message(), HasSubstr("single path component"));
  // The id inside a file is checked as well. A later save would build its path from it, and this
  // one would lead out of the folder.
  ASSERT_TRUE(WriteFileAtomic(FileOf(other), "id: ../../evil\ntitle: T\n"));
  EXPECT_THAT(store->LoadConversation(other, "").error().message(),
              AllOf(StartsWith("failed to parse conversation file: "), HasSubstr("single path component")));
  ASSERT_TRUE(WriteFileAtomic(FileOf(other), "id: [unclosed\n"));
  EXPECT_THAT(store->GetConversation(other, "").error().message(), StartsWith("failed to parse conversation file: "));

  EXPECT_EQ(store->StopConversationStream("never-loaded").error().message(),
            "conversation not found in container: never-loaded");
  EXPECT_NE(store->CreateUniqueConversationID(), store->CreateUniqueConversationID());
}

TEST_F(StoreTest, Delete) {
  auto store = Container();
  auto convo = store->GetConversation(kId, "").value();
  // There is no file yet, so the delete fails, and a failed delete must leave the loaded
  // conversation where it was.
  EXPECT_THAT(store->DeleteConversation(kId, "").error().message(), StartsWith("conversation file does not exist: "));
  EXPECT_EQ(store->GetConversation(kId, "").value(), convo);  // still cached

  ASSERT_TRUE(convo->Save());
  ASSERT_TRUE(store->DeleteConversation(kId, ""));
  EXPECT_FALSE(fs::exists(FileOf(kId)));
  // After the delete the id gives a new object. The old one is still held by convo here, so its
  // address cannot have been used again and the comparison means what it says.
  EXPECT_NE(store->GetConversation(kId, "").value(), convo);
}

// A move while the answer streams: the turn goes on and its saves land in
// the new project; the old project keeps no file and no list entry.
TEST_F(StoreTest, MoveDuringTurn) {
  auto store = Container();
  // The move needs a file in the old project, so the conversation is saved once before the turn.
  ASSERT_TRUE(store->GetConversation(kId, "").value()->Save());
  factory_->script = {Step{.records = {Rec("start"), Rec("chunk", "streamed "), Rec("chunk", "answer")},
                           .after_records = [&](const Context&) -> Result<aiclient::MessageResponse> {
                             // The move runs inside the request, on the turn's own thread. It must
                             // not wait for the turn to end, or neither would; it takes only the
                             // lock that saves take.
                             EXPECT_TRUE(store->MoveConversation(kId, "", "work"));
                             return aiclient::MessageResponse{};
                           }}};
  ASSERT_TRUE(store->StreamingConversationWithOptions(Context::Background(), &page_, kId, {.message = "Hi"}, ""));
  EXPECT_FALSE(fs::exists(FileOf(kId)));
  auto saved = Container()->GetConversation(kId, "work").value()->Snapshot();
  EXPECT_EQ(saved.project_id, "work");
  ASSERT_EQ(saved.message_history.size(), 2u);
  EXPECT_EQ(saved.message_history[1].content.ToJSON(), R"([{"type":"text","text":"streamed answer"}])");
  // An empty project lists the entries of all projects, so a second entry left under the old one
  // would show up here.
  auto entries = mru::LoadMRU("").value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].project_id, "work");
  // The cache follows the move.
  EXPECT_EQ(store->GetConversation(kId, "").error().message(), "conversation does not belong to specified project");
  EXPECT_TRUE(store->GetExistingConversation(kId, "work"));
}

// What a crash leaves, put right at start: a conversation in two projects
// stays in the newer file (and the list names it there), list entries
// without a file go, old temporaries go and fresh ones stay.
TEST_F(StoreTest, RecoveryAtStart) {
  // Sets the file's time back by the given age after writing it, because the repair goes by
  // modification times.
  auto write = [&](const fs::path& file, const std::string& text, std::chrono::seconds age) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(WriteFileAtomic(file, text));
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
  };
  const std::string moved = NewKsuid();
  // Both files have the same id. This one is 60 seconds old and the one in "work" 30, so the
  // repair must keep the latter, as after a move that was cut off before the old file was removed.
  write(FileOf(moved, "default"), "id: " + moved + "\ntitle: Old\nproject_id: default\nmessage_history: []\n",
        std::chrono::seconds(60));
  write(FileOf(moved, "work"), "id: " + moved + "\ntitle: Moved\nproject_id: work\nmessage_history: []\n",
        std::chrono::seconds(30));
  ASSERT_TRUE(mru::UpdateMRU(moved, "Old", "default"));
  ASSERT_TRUE(mru::UpdateMRU("gone", "Gone", "default"));
  // The name is that of a temporary: the target's name, ".tmp-" and 16 lower-case hex digits. The
  // next two differ in folder and age, to show that the data folder itself is swept too and that a
  // recent temporary stays.
  const fs::path stale = FileOf("x", "work").parent_path() / "x.yaml.tmp-0123456789abcdef";
  const fs::path settings_stale = base_ / "user-settings.yaml.tmp-fedcba9876543210";
  const fs::path fresh = FileOf("y", "work").parent_path() / "y.yaml.tmp-00000000000000ff";
  write(stale, "half", std::chrono::seconds(120));
  write(settings_stale, "half", std::chrono::seconds(120));
  write(fresh, "in flight", std::chrono::seconds(0));

  // The cut-off lies 10 seconds back. The temporaries aged 120 seconds are older and go, while the
  // fresh one is newer and may belong to a write still under way.
  ASSERT_TRUE(RecoverStoredConversations(std::chrono::system_clock::now() - std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(FileOf(moved, "default")));
  EXPECT_TRUE(fs::exists(FileOf(moved, "work")));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(settings_stale));
  EXPECT_TRUE(fs::exists(fresh));
  std::vector<std::string> entries;
  const auto listed = mru::LoadMRU("").value();
  for (const auto& e : listed) entries.push_back(e.id + "@" + e.project_id + " " + e.title);
  // One entry remains: the moved conversation with the project and title of the file that was
  // kept. The entry named "gone" had no file and was dropped.
  EXPECT_THAT(entries, ElementsAre(moved + "@work Moved"));

  EXPECT_TRUE(IsWriteTemporary("a.yaml.tmp-0123456789abcdef"));
  // Upper-case digits or a shorter ending are not the form that writes use. A user's file with
  // such a name must not be removed as a leftover.
  EXPECT_FALSE(IsWriteTemporary("a.yaml.tmp-0123456789ABCDEF"));
  EXPECT_FALSE(IsWriteTemporary("notes.tmp-1"));
  EXPECT_FALSE(IsWriteTemporary("a.yaml"));
}

// A save's list update is queued and has no sync of its own: a crash can leave the list
// as it was before the save (no entry, or one with the old title and time),
// or, after a power loss, empty or gone. The start lists the conversation
// again with the title and time of its file.
TEST_F(StoreTest, StaleListAfterCrashIsPutRightAtStart) {
  const fs::path list = base_ / "mru.yaml";
  struct Case {
    const char* name;
    bool saved_before;                        // a save that reached the list
    std::function<void(const std::string&)> leave;  // the list as the crash left it
  };
  // In the first case the list knows only the other conversation; in the second it has this one
  // with its first title. The last two lose both entries, so both must be taken back from the
  // files.
  const std::vector<Case> cases = {
      {"list as before a first save", false, [&](const std::string& before) { ASSERT_TRUE(WriteFileAtomic(list, before)); }},
      {"entry of the save before", true, [&](const std::string& before) { ASSERT_TRUE(WriteFileAtomic(list, before)); }},
      {"empty list file", true, [&](const std::string&) { ASSERT_TRUE(WriteFileAtomic(list, "")); }},
      {"no list file", true, [&](const std::string&) { fs::remove(list); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with no conversations and no list; entries or files of the case before
    // would change the counts below.
    fs::remove_all(base_ / "projects");
    fs::remove(list);
    auto store = Container();
    auto other = store->CreateConversation(NewKsuid(), "");
    other->SetTitle("Other");
    // Saved before the conversation under test, so its file is the older one and its entry must
    // come second at the end.
    ASSERT_TRUE(other->Save());
    const std::string id = NewKsuid();
    auto convo = store->CreateConversation(id, "work");
    convo->SetTitle("First title");
    if (c.saved_before) {
      ASSERT_TRUE(convo->Save());
    }
    // List updates are queued, so the file has to be brought up to date before it is read as the
    // state to go back to.
    ASSERT_TRUE(mru::FlushMRU());
    const std::string before = ReadFile(list).value();
    convo->SetTitle("Acknowledged title");
    ASSERT_TRUE(convo->Save());
    // A queued update landing after the list was set back would repair it by itself, and the test
    // would prove nothing.
    ASSERT_TRUE(mru::FlushMRU());
    c.leave(before);

    ASSERT_TRUE(RecoverStoredConversations(std::chrono::system_clock::now()));
    const auto listed = mru::LoadMRU("work").value();
    // Exactly one entry under "work": the stale one must be replaced, not joined by a second.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, id);
    EXPECT_EQ(listed[0].title, "Acknowledged title");
    const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(FileOf(id, "work")));
    // The entry's time must be at least that of the file; otherwise the next start would take the
    // entry for stale again.
    EXPECT_FALSE(listed[0].last_updated.Before(FromTimePoint(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(written))));
    // The other conversation's entry is kept or taken back from its file.
    const auto all = mru::LoadMRU("").value();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, id);  // the newer file first
    // A list that is whole is left as it is.
    const std::string put_right = ReadFile(list).value();
    // A second run finds nothing to mend and must leave the list byte for byte as the first one
    // made it.
    ASSERT_TRUE(RecoverStoredConversations(std::chrono::system_clock::now()));
    EXPECT_EQ(ReadFile(list).value(), put_right);
  }
}

// A full list does not take back files older than all its entries, so a
// start reads no conversation file in the usual case.
TEST_F(StoreTest, FullListSkipsOlderUnlistedFiles) {
  const std::string old_id = NewKsuid();
  const fs::path old_file = FileOf(old_id, "default");
  fs::create_directories(old_file.parent_path());
  ASSERT_TRUE(WriteFileAtomic(old_file, "id: " + old_id + "\ntitle: Old\nmessage_history: []\n"));
  // An hour back makes this file older than each entry saved below, which is the condition under
  // which an unlisted file may be passed over.
  fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto store = Container();
  // Fills the list to its limit. A full list lacks older conversations in normal use, so a missing
  // entry is then no sign of a crash.
  for (size_t i = 0; i < mru::kMaxEntries; ++i) {
    auto c = store->CreateConversation(NewKsuid(), "");
    c->SetTitle("t");
    ASSERT_TRUE(c->Save());
  }
  ASSERT_TRUE(RecoverStoredConversations(std::chrono::system_clock::now()));
  const auto listed = mru::LoadMRU("").value();
  EXPECT_EQ(listed.size(), mru::kMaxEntries);
  for (const auto& e : listed) EXPECT_NE(e.id, old_id);
}

// A turn still running when its conversation is deleted does not write it back.
TEST_F(StoreTest, DeleteDuringTurn) {
  auto store = Container();
  auto convo = store->GetConversation(kId, "").value();
  // Gives the delete a file to remove; without one it would fail, as the Delete test shows.
  ASSERT_TRUE(convo->Save());
  factory_->script = {Step{.records = {Rec("start"), Rec("chunk", "a")},
                           .after_records = [&](const Context&) -> Result<aiclient::MessageResponse> {
                             // The delete happens inside the request, so the save after the
                             // request comes later. That save must notice the deletion, write
                             // nothing and still let the turn succeed.
                             EXPECT_TRUE(store->DeleteConversation(kId, ""));
                             return aiclient::MessageResponse{};
                           }}};
  ASSERT_TRUE(store->StreamingConversationWithOptions(Context::Background(), &page_, kId, {.message = "Hi"}, ""));
  EXPECT_FALSE(fs::exists(FileOf(kId)));
}

TEST_F(StoreTest, UnsavedWrapperForAgents) {
  auto store = Container();
  auto wrapper = store->CreateAIWrapper().value();
  // Agents get the wrapper through its base class; the cast reaches the conversation's own methods
  // for the checks.
  auto* convo = dynamic_cast<Conversation*>(wrapper.get());
  ASSERT_NE(convo, nullptr);
  EXPECT_EQ(convo->ProjectID(), "default");
  EXPECT_EQ(convo->ID().size(), 27u);
  FakeClient client({Step{.records = {Rec("start"), Rec("chunk", "done"), Complete("m", 1, 1)},
                          .response = Resp("m", 1, 1)}},
                    std::make_shared<ClientLog>());
  Collector out;
  int saves = 0;
  auto result = wrapper->SendRequest(Context::Background(), {.message = "x"}, out, client, [&] {
    ++saves;
    // For a conversation that is not saveable, Save reports success without writing, so agents can
    // use the same callback as a chat.
    EXPECT_TRUE(convo->Save());
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(result->model, "m");
  // Not even the folder may appear, and the list below stays empty: nothing of an agent's run is
  // to show among the user's conversations.
  EXPECT_FALSE(fs::exists(base_ / "projects"));
  EXPECT_TRUE(mru::LoadMRU("").value().empty());
}

// A long answer keeps its text in room of its own size: the room it grew in
// while streaming comes back for the next stream, whether the turn saved it
// (a chat) or not (the agents' wrapper), and the text is whole either way.
TEST_F(StoreTest, ALongAnswerGivesBackTheRoomItStreamedInto) {
  std::vector<aiclient::StreamingCallbackData> records = {Rec("start")};
  std::string answer;
  // 600 KiB in small pieces make the text outgrow its room many times, with multi-byte characters
  // and quotes in each line.
  for (int i = 0; answer.size() < (600u << 10); ++i) {
    std::string piece = "Grüße — line ";
    piece += std::to_string(i);
    piece += " of the \"answer\"\n";
    answer += piece;
    records.push_back(Rec("chunk", std::move(piece)));
  }
  records.push_back(Complete("m", 1, 2));
  // The first pass goes through a chat turn, where a save moves the text into its own room. The
  // second never saves, so the end of the turn has to do it.
  for (const bool saved : {true, false}) {
    SCOPED_TRACE(saved);
    // Empties the store of kept rooms, which is shared in the process. A large one left by an
    // earlier test or by the first pass would otherwise satisfy the last check.
    while (KeptRoom::Take().capacity() >= kGrowAheadFrom) {
    }
    auto store = Container();
    ConversationData data;
    if (saved) {
      factory_->script = {Step{.records = records, .response = Resp("m", 1, 2)}};
      const std::string id = NewKsuid();
      ASSERT_TRUE(store->StreamingConversationWithOptions(Context::Background(), &page_, id, {.message = "Go"}, ""));
      data = store->GetConversation(id, "").value()->Snapshot();
      EXPECT_EQ(ReadFile(FileOf(id)).value(), EncodeConversationYAML(data));
    } else {
      auto wrapper = store->CreateAIWrapper().value();
      FakeClient client({Step{.records = records, .response = Resp("m", 1, 2)}}, std::make_shared<ClientLog>());
      Collector out;
      ASSERT_TRUE(wrapper->SendRequest(Context::Background(), {.message = "x"}, out, client, nullptr));
      data = dynamic_cast<Conversation&>(*wrapper).Snapshot();
    }
    ASSERT_EQ(data.message_history.size(), 2u);
    EXPECT_EQ(data.message_history[1].content.ToJSON(), Json::array({Json{{"type", "text"}, {"text", answer}}}).dump());
    // The room handed out now is at least as large as the answer, so it can only be the one the
    // answer streamed into.
    EXPECT_GE(KeptRoom::Take().capacity(), answer.size());
  }
}

// FNV-1a: any changed byte changes it.
uint64_t Fingerprint(std::string_view bytes) {
  // The bytes are taken as unsigned, because a negative char would be extended over the upper bits
  // and give another result for text outside ASCII. The multiplication wraps at 64 bits, which is
  // well defined for unsigned numbers.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The bytes of a saved file stay those of earlier versions: a conversation
// with every large scalar a save writes in pieces (an attachment's Base64,
// a long answer as a literal block, a long quoted line) and many short
// messages, loaded from its file and saved again.
TEST_F(StoreTest, ASavedFileKeepsItsBytes) {
  std::string picture(900 << 10, '\0');
  // A fixed start value makes the same bytes on each run, which the pinned fingerprint needs. It
  // must not be zero, as shifting and xoring zero gives zero forever.
  uint32_t x = 2463534242u;
  for (char& c : picture) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::string answer, quoted;
  // Line breaks make this text a literal block. The tabs without line breaks in the next one make
  // it a single long quoted line, so each style appears at a size that is written in pieces.
  for (int i = 0; answer.size() < (300 << 10); ++i) answer += fmt::format("Line {}: a \"quoted\" word, a # mark: end.\n", i);
  for (int i = 0; quoted.size() < (200 << 10); ++i) quoted += fmt::format("tab\there \"{}\" \\ ", i);
  ConversationData d{.id = "2NxVq3kD0kVbB6pQmWv4UuJd9aS", .title = "Fixture: bytes", .project_id = "default"};
  Message user{.role = "user"};
  user.content.AddMessage("What is on this picture?");
  // 900 KiB are 921,600 bytes, a multiple of three, so the Base64 text has 1,228,800 characters
  // and no padding.
  user.content.AddImageBase64("image/png", EncodeBase64(picture));
  d.message_history.push_back(std::move(user));
  Message reply{.role = "assistant", .model = "m", .usage = aiwrapper::Usage{12, 34}, .exchange_id = "x1"};
  reply.content.AddMessage(answer);
  reply.content.AddMessage(quoted);
  d.message_history.push_back(std::move(reply));
  // Two thousand short messages, by turns from user and assistant, so that many small scalars are
  // covered as well as the few large ones.
  for (int i = 0; i < 2000; ++i) {
    Message m{.role = i % 2 ? "assistant" : "user"};
    m.content.AddMessage(fmt::format("Message {}: some text of a usual length,\nwith \"quotes\" and # marks.", i));
    d.message_history.push_back(std::move(m));
  }
  // Size and fingerprint belong to the fixture above: any change to its texts changes both. If
  // they differ with the fixture untouched, the form of saved files has changed.
  const uint64_t want = 14920793588017817352ull;
  const std::string encoded = EncodeConversationYAML(d);
  EXPECT_EQ(encoded.size(), 2261426u);
  EXPECT_EQ(Fingerprint(encoded), want);
  fs::create_directories(FileOf(d.id).parent_path());
  ASSERT_TRUE(WriteFileAtomic(FileOf(d.id), encoded));
  auto store = Container();
  auto convo = store->GetConversation(d.id, "default");
  ASSERT_TRUE(convo) << convo.error().message();
  // Save writes the file even though nothing changed since the load. This covers the decoder and
  // the writing in pieces, where the check above covers only the encoder.
  ASSERT_TRUE((*convo)->Save());
  const std::string saved = ReadFile(FileOf(d.id)).value();
  EXPECT_EQ(saved.size(), encoded.size());
  EXPECT_EQ(Fingerprint(saved), want);
  // The fingerprint tells only that something changed. This readable beginning shows where keys,
  // indentation or quoting went wrong.
  EXPECT_THAT(saved, StartsWith("id: 2NxVq3kD0kVbB6pQmWv4UuJd9aS\ntitle: \"Fixture: bytes\"\nproject_id: default\n"
                                "message_history:\n    - role: user\n      content:\n          - type: text\n"
                                "            text: What is on this picture?\n          - type: image\n"
                                "            source:\n                type: base64\n"
                                "                media_type: image/png\n                data: " +
                                EncodeBase64(picture) + "\n"));
}

TEST(ConversationFile, OmitsEmptyFieldsAndReadsBack) {
  // The title "yes" must be quoted, as some YAML readers take the bare word for a boolean. The
  // empty project id is left out, while an empty history is written as a list.
  ConversationData d{.id = "c1", .title = "yes", .project_id = ""};
  EXPECT_EQ(EncodeConversationYAML(d), "id: c1\ntitle: \"yes\"\nmessage_history: []\n");
  Message user{.role = "user"};
  user.content.AddMessage("007");
  Message answer{.role = "assistant", .model = "m", .usage = aiwrapper::Usage{1, 2},
                 .tool_usage = {{"t", "n", "tool_use", 3, 4}}, .exchange_id = "x"};
  // The last message was never given blocks. The file holds an empty list for it and the JSON a
  // null, and reading back must still give an equal record.
  d.message_history = {user, answer, Message{.role = "assistant"}};
  auto back = DecodeConversationYAML(EncodeConversationYAML(d));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(ToJson(d).dump(),
            R"({"id":"c1","title":"yes","message_history":[{"role":"user","content":[{"type":"text","text":"007"}]},)"
            R"({"role":"assistant","content":null,"model":"m","usage":{"input_tokens":1,"output_tokens":2},)"
            R"("tool_usage":[{"tool_id":"t","tool_name":"n","operation_type":"tool_use","input_tokens":3,"output_tokens":4}],"exchange_id":"x"},)"
            R"({"role":"assistant","content":null}]})");
}

// The file is written straight from the record: its text is the one the
// generic writer gives for the same record as a value, for every block kind
// and for strings that need quoting, escapes or a literal block.
TEST(ConversationFile, WrittenAsTheGenericWriterWritesTheValue) {
  const std::vector<std::string> awkward = {"", "plain", "007", "yes", "null", "- dash", "a: b", "x #y", "two\nlines",
                                            "\n\nblank first", "tab\there", "quote \" and \\", "bad \xff utf8",
                                            " lead", "trail ", "bell \a", std::string(5000, 'Q')};
  ConversationData d{.id = "c2", .title = "two\nlines", .project_id = "work"};
  // Puts each string in every place of a message that holds free text: blocks, model, exchange id,
  // tool names, and even a key of the tool's input. Quoting rules depend on the place, so one
  // place would not do.
  for (const std::string& text : awkward) {
    Message user{.role = "user"};
    user.content.AddMessage(text);
    user.content.AddImageBase64("image/png", text);
    user.content.AddDocumentURL("application/pdf", text);
    d.message_history.push_back(std::move(user));
    // A negative count and 2 to the power of 40, which does not fit in 32 bits, check that the
    // numbers are written whole.
    Message answer{.role = "assistant", .model = text, .usage = aiwrapper::Usage{-1, 1LL << 40},
                   .tool_usage = {{text, "n", "tool_use", 3, 4}, {"t2", text, "op", 0, 0}}, .exchange_id = text};
    answer.content.AddToolUse("id", text, Json{{text, Json::array({1.5, nullptr, true, text})}, {"e", Json::object()}});
    answer.content.AddToolResult("id", text, true);
    answer.content.AddToolResult("id", "", false);
    d.message_history.push_back(std::move(answer));
  }
  d.message_history.push_back(Message{.role = "assistant"});  // never given blocks: an empty list in the file
  Json value = ToJson(d);
  for (size_t i = 0; i < d.message_history.size(); ++i) {
    // The page's JSON differs from the file in the content, for instance null against an empty
    // list. The content is replaced by its file form before the generic writer gets the value.
    value["message_history"][i]["content"] = d.message_history[i].content.ToYamlValue();
  }
  EXPECT_EQ(EncodeConversationYAML(d), yaml::Emit(value));
  // The same again for the smallest record, where the project id is left out and the history is
  // empty.
  d.project_id.clear();
  d.message_history.clear();
  value = ToJson(d);
  EXPECT_EQ(EncodeConversationYAML(d), yaml::Emit(value));
}

// The load reads the usual file straight from libyaml's events and leaves
// the rest to the node tree: every file reads as through the tree alone,
// records (with whether a list was ever given blocks) and errors alike.
TEST(ConversationFile, ReadStraightFromEventsAsThroughTheTree) {
  // Long enough to take the decoder's separate path for long unbroken runs, which the last cases
  // place as text, title, comment, quoted scalar and continued line.
  const std::string run(6000, 'Q');
  const std::string head = "id: c3\ntitle: t\nmessage_history:\n";
  // Puts one message into an otherwise valid file. The message begins behind "    - ", so its
  // further lines in the cases are indented by six blanks to stay in the same mapping.
  auto one = [&](const std::string& message) { return head + "    - " + message + "\n"; };
  // The cases name no expected result, as the tree reader is the measure. A new case needs only a
  // name and a text, valid or not.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"usual", "id: c3\ntitle: Some title\nproject_id: work\nmessage_history:\n"
                "    - role: user\n      content:\n          - type: text\n            text: |-\n"
                "                two\n                lines\n"
                "    - role: assistant\n      content: []\n      model: m\n"
                "      usage:\n          input_tokens: 1\n          output_tokens: 2\n"
                "      tool_usage:\n          - tool_id: t\n            input_tokens: 0x10\n      exchange_id: x\n"},
      {"nulls and zero values", "id: c3\ntitle:\nproject_id: ~\nmessage_history:\n    -\n    - ~\n"
                                "    - role: null\n      content:\n      model: \"\"\n      usage: ~\n"},
      {"scalars of other types as text", "id: c3\ntitle: 123\nmessage_history:\n"
                                         "    - {role: true, model: 1.5, exchange_id: 0x1F, content: [{type: text, text: 007}]}\n"},
      {"no history", "id: c3\ntitle: t\n"},
      {"null history", "id: c3\nmessage_history: ~\n"},
      {"flow style", "{id: c3, title: \"a: b\", message_history: [{role: user, content: [{text: hi, type: text}]}]}\n"},
      {"quoted keys and values", one("\"role\": 'user'\n      'content': [{\"type\": \"text\", 'text': ''}]")},
      {"block keys in other order and missing text", one("content: [{text: x, type: text}, {type: text}]")},
      {"block of text with a null text", one("content: [{type: text, text: ~}, {type: text, text: null}]")},
      {"other blocks", one("role: assistant\n      content:\n"
                           "          - {type: tool_use, id: a, name: n, input: {q: [1, 2.5, true, ~, x], e: {}}}\n"
                           "          - {type: tool_result, tool_use_id: a, content: out, is_error: yes}\n"
                           "          - {type: image, source: {type: base64, media_type: image/png, data: AAAA}}\n"
                           "          - {type: document, source: {type: url, media_type: application/pdf, data: u}}\n"
                           "          - {type: text, text: after, extra: [1]}\n"
                           "          - {type: text, text: after, extra: 1}")},
      {"anchors and aliases", head + "    - role: &r user\n      content: &c [{type: text, text: &t hi}]\n"
                                     "    - role: *r\n      content: *c\n      model: *t\n"
                                     "    - &m {role: assistant}\n    - *m\n"},
      {"anchored block aliased", one("content: [&b {type: text, text: x}, *b]")},
      {"anchored root", "&root\nid: c3\ntitle: t\n"},
      {"anchored history", "id: c3\nmessage_history: &h\n    - role: user\n"},
      {"tags", "id: c3\ntitle: !!str 12\nmessage_history:\n    - role: !!str user\n      model: !!null ''\n"
               "      content: !!seq [!!map {type: text, text: !!str 1}]\n"},
      {"tag that does not fit", one("role: !!int x")},
      {"unknown keys", "id: c3\nnotes: {a: [1]}\nmessage_history:\n    - role: user\n      seen: true\n"},
      {"repeated key, root", "id: c3\ntitle: a\ntitle: b\n"},
      {"repeated key, message", one("role: user\n      role: user")},
      {"repeated key, block", one("content: [{type: text, text: a, text: b}]")},
      {"repeated key, unknown", "id: c3\nx: 1\nx: 2\n"},
      {"title as mapping", "id: c3\ntitle: {a: b}\n"},
      {"history as scalar", "id: c3\nmessage_history: abc\n"},
      {"message as scalar", one("abc")},
      {"message as list", one("[a]")},
      {"content as scalar", one("content: abc")},
      {"block as scalar", one("content: [abc]")},
      {"block as null", one("content: [~]")},
      {"block of unknown type", one("content: [{type: video}]")},
      {"block type as list", one("content: [{type: [text]}]")},
      {"text as mapping", one("content: [{type: text, text: {a: b}}]")},
      {"usage as scalar", one("usage: 3")},
      {"usage of a bad number", one("usage: {input_tokens: x}")},
      {"tool usage as mapping", one("tool_usage: {a: b}")},
      {"unknown alias", one("role: *nowhere")},
      {"alias as key", head + "    - role: &k model\n      *k : m\n"},
      {"mapping as key", one("? [a]\n      : b")},
      {"syntax error late", head + "    - role: user\n    - role: [unclosed\n"},
      {"bad indentation", head + "    - role: user\n   content: []\n"},
      {"nested past the limit", one("content: [{type: tool_use, input: " + std::string(600, '[') +
                                    std::string(600, ']') + "}]")},
      {"empty file", ""},
      {"comment only", "# nothing\n"},
      {"root as scalar", "abc\n"},
      {"root as list", "- a\n"},
      {"bad id", "id: ../x\n"},
      {"bad project id", "id: c3\nproject_id: a/b\n"},
      {"second document ignored", "id: c3\n---\n[broken\n"},
      {"explicit document", "--- \nid: c3\n...\n"},
      {"long run as text", one("content:\n          - type: text\n            text: " + run)},
      {"long run as image data", one("content:\n          - type: image\n            source:\n"
                                     "                type: base64\n                media_type: image/png\n"
                                     "                data: " + run)},
      {"long run in a block read as a node", one("content:\n          - type: text\n            text: " + run +
                                                 "\n            extra: [1]")},
      {"long run as title", "id: c3\ntitle: " + run + "\n"},
      {"long run in a comment", "id: c3\ntitle: t # " + run + "\n"},
      {"long run continued", "id: c3\ntitle: a " + run + "\n    more\n"},
      {"long runs twice", one("role: " + run + "\n      model: " + run)},
      {"stand-in text written out", one("role: tolvar-long-scalar-0\n      model: " + run)},
      {"stand-in text in a block", one("content: [{type: text, text: tolvar-long-scalar-0}]\n      model: " + run)},
      {"long run in a quoted scalar", one("role: \"a " + run + "\"\n      model: " + run)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto events = DecodeConversationYAML(text);
    auto tree = internal::DecodeConversationTree(text);
    // When only one reader fails, the message shows that one's error: the tree's if the events
    // were read, otherwise the events'.
    ASSERT_EQ(events.has_value(), tree.has_value()) << (events ? tree.error() : events.error()).message();
    if (!tree) {
      // Comparing the texts makes sure that users see the same explanation, whichever reader met
      // the fault.
      EXPECT_EQ(events.error().message(), tree.error().message());
      continue;
    }
    EXPECT_EQ(*events, *tree);
    // The JSON shows content that was never given blocks as null, so this also compares what the
    // records hold beyond their values.
    EXPECT_EQ(ToJson(*events).dump(), ToJson(*tree).dump());
  }
}

// Starts this test program again to run only `test`, with the data folder
// `base` in `child_var` and the write end `fd` of a pipe in `fd_var`, its
// output on /dev/null. 0 when it could not be started.
pid_t SpawnChildTest(const std::string& test, const char* child_var, const std::string& base, const char* fd_var,
                     int fd) {
  // The link names the running program itself, whatever the working folder or the way it was
  // started. It exists on Linux only.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string env_child = std::string(child_var) + "=" + base;
  std::string env_fd = std::string(fd_var) + "=" + std::to_string(fd);
  // Holds plain pointers, so the two strings above must live until the child has been started. The
  // list must end in a null pointer.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env_child.data());
  envp.push_back(env_fd.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's test output would mix with the parent's. The pipe's descriptor is not touched and
  // is inherited under the same number, which is why passing the number is enough.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  pid_t pid = 0;
  // The call returns an error number on failure and then leaves the process id without a meaning,
  // so it is set to the 0 the callers check for.
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A child saving in a loop is killed at random moments: the file on disk
// always loads.
TEST_F(StoreTest, CrashWhileSaving) {
  if (std::getenv("TOLVAR_CONVO_CRASH_CHILD") != nullptr) GTEST_SKIP();
  const std::string base = base_.string();
  // The rounds share one folder, so from the second on the child replaces a file that already
  // exists. The delay before the kill grows from 0 to 24 * 200 = 4800 microseconds.
  for (int round = 0; round < 25; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = SpawnChildTest("CrashChild.SaveLoop", "TOLVAR_CONVO_CRASH_CHILD", base, "TOLVAR_CONVO_CRASH_FD", ready[1]);
    ASSERT_NE(pid, 0);
    // The parent must give up its copy of the write end. Otherwise the read below would wait
    // forever, instead of seeing the end of the pipe, if the child died early.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);  // the first save is done
    close(ready[0]);
    // Let it run for a varying number of further saves before the kill.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so no write of its own can still change the file that
    // is read next.
    waitpid(pid, &status, 0);
    // Reads the file without the start-up repair: each save replaces the file in one step, so a
    // kill may leave the old or the new state but no broken one.
    auto text = ReadFile(FileOf(kId));
    ASSERT_TRUE(text) << text.error().message();
    auto data = DecodeConversationYAML(*text);
    ASSERT_TRUE(data) << "round " << round << ": " << data.error().message();
    EXPECT_EQ(data->id, kId);
    EXPECT_FALSE(data->message_history.empty());
  }
}

TEST(CrashChild, SaveLoop) {
  // In an ordinary run of the tests the variable is not set and this is skipped. It does its work
  // only in a process started by CrashWhileSaving.
  const char* base = std::getenv("TOLVAR_CONVO_CRASH_CHILD");
  if (base == nullptr) GTEST_SKIP();
  // There is no fixture here, so the child points the config at the parent's folder itself.
  config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(base, config::FolderCandidates{}));
  Conversation convo(kId, "", nullptr, true);
  const int fd = std::atoi(std::getenv("TOLVAR_CONVO_CRASH_FD"));
  for (int i = 0;; ++i) {
    // Each message is 37 bytes longer than the one before and the history grows with it. Later
    // saves take longer, which gives the kill a better chance to fall into one.
    convo.AddUserMessage(std::string(1000 + i * 37, 'x'));
    // Leaves at once without cleaning up. If this happens at the first save, the parent reads the
    // end of the pipe instead of a byte and fails.
    if (!convo.Save()) _exit(3);
    // The parent is told once, after the first save; from then on a file must exist at any moment.
    if (i == 0) {
      (void)!write(fd, "r", 1);
      close(fd);
    }
  }
}

// The kill loop over a conversation's life: turns, renames, moves between
// two projects and edits of the project's context, killed at a different
// point each round and started again on what it left. After each kill and
// the start-up repair, every file loads, the conversation is in one place,
// and everything acknowledged before the kill is there.
constexpr const char* kLifeChild = "TOLVAR_CONVO_LIFE_CHILD";
// Names the variable with the number of the pipe's write end, on which the child reports each
// finished operation.
constexpr const char* kLifeFd = "TOLVAR_CONVO_LIFE_FD";

// What the child has reported as done, which is the least the disk must hold after a kill. It is
// kept over the rounds, because each child goes on from what the last one left.
struct LifeState {
  int last = -1;  // index of the last acknowledged operation
  int answers = 0;
  std::string title;
  std::string project = "default";
  int folders = 0;
};

// Operation i: 0 turn, 1 rename, 2 move, 3 context edit.
int LifeOp(int i) { return i % 4; }

TEST_F(StoreTest, KillLoopOverTurnsMovesRenamesAndContext) {
  if (std::getenv(kLifeChild) != nullptr) GTEST_SKIP();
  const std::string base = base_.string();
  LifeState acked;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    pid_t pid = SpawnChildTest("LifeChild.Run", kLifeChild, base, kLifeFd, acks[1]);
    ASSERT_NE(pid, 0);
    close(acks[1]);

    // Each acknowledgement is one line "<index> <value>"; the kill comes
    // after a number of them that differs from round to round.
    const int wanted = 1 + (round * 3) % 7;
    // A stream over the pipe's read end gives whole lines. The number of lines waited for is 1, 4,
    // 7, 3, 6, 2, 5 in the first seven rounds and then repeats, so the kill follows each of the
    // four kinds of operation.
    FILE* in = fdopen(acks[0], "r");
    char line[256];
    // Takes one report into the expected state. The index tells which operation it was and so what
    // its value means: a count of answers, a title, a project or a count of folders.
    auto take = [&](const char* text) {
      int index = 0;
      char value[200] = {};
      // The width in the format leaves room for the closing zero in the buffer. A line without a
      // number is ignored.
      if (std::sscanf(text, "%d %199s", &index, value) < 1) return;
      acked.last = index;
      switch (LifeOp(index)) {
        case 0:
          acked.answers = std::atoi(value);
          if (acked.title.empty()) acked.title = "A title";  // the first turn names it
          break;
        case 1: acked.title = value; break;
        case 2: acked.project = value; break;
        default: acked.folders = std::atoi(value); break;
      }
    };
    for (int seen = 0; seen < wanted && std::fgets(line, sizeof line, in) != nullptr; ++seen) take(line);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // The child runs until it is killed, so an exit of its own means that an operation failed; the
    // status it left with says which one.
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
    while (std::fgets(line, sizeof line, in) != nullptr) take(line);  // written before the kill
    fclose(in);

    // What the next start does first.
    ASSERT_TRUE(RecoverStoredConversations(std::chrono::system_clock::now()));
    // Collects each file of the conversation in any project. After the repair exactly one must be
    // left, even when the kill fell between the two halves of a move.
    std::vector<fs::path> copies;
    for (const auto& e : fs::recursive_directory_iterator(base_ / "projects")) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(IsWriteTemporary(name)) << e.path();
      if (name == std::string(kId) + ".yaml") copies.push_back(e.path());
      if (name == "project.yaml") {
        EXPECT_TRUE(project::ProjectFromYaml(ReadFile(e.path()).value())) << e.path();
      }
      if (name == "context.yaml") {
        EXPECT_TRUE(context::LoadContext(e.path().parent_path().string())) << e.path();
      }
    }
    // Without any report there is nothing the disk is known to hold, so the checks below would
    // have no basis.
    if (acked.last < 0) continue;  // killed before the first save finished
    ASSERT_EQ(copies.size(), 1u);
    auto data = DecodeConversationYAML(ReadFile(copies[0]).value());
    ASSERT_TRUE(data) << data.error().message();
    // The operation in flight at the kill may or may not have landed.
    const int in_flight = LifeOp(acked.last + 1);
    const std::string other = acked.project == "default" ? "work" : "default";
    const std::string project = copies[0].parent_path().parent_path().filename().string();
    // Operations run in a fixed order, so the one in flight is known. After a reported rename,
    // index 5, comes index 6, and 6 % 4 = 2 is a move: the conversation may then be in either
    // project.
    EXPECT_TRUE(project == acked.project || (in_flight == 2 && project == other)) << project;
    EXPECT_EQ(data->project_id, project);
    // A rename writes "T" and its index. With operation 4 the last one reported, "T5" on disk is
    // the rename that landed without its report.
    EXPECT_TRUE(data->title == acked.title || (in_flight == 1 && data->title == "T" + std::to_string(acked.last + 1)))
        << data->title << " on disk; acknowledged " << acked.title << " up to operation " << acked.last;
    int answers = 0;
    std::string last_answer;
    for (const auto& m : data->message_history) {
      if (m.role == "assistant") {
        ++answers;
        last_answer = m.content.ToJSON();
      }
    }
    // More answers than reported are fine, as the turn in flight may have been saved; fewer would
    // mean that a confirmed answer was lost.
    EXPECT_GE(answers, acked.answers);
    // With equal numbers the last answer is the reported one, so its text is known as well.
    if (acked.answers > 0 && answers == acked.answers) {
      EXPECT_THAT(last_answer, HasSubstr("answer " + std::to_string(acked.answers)));
    }
    // The child edits the context of the default project, wherever the conversation itself is at
    // the time.
    auto folders = context::LoadContext((base_ / "projects" / "default" / "context").string());
    ASSERT_TRUE(folders);
    const int count = static_cast<int>(folders->folders.size());
    // An edit adds the one folder or takes it away, so the count is 0 or 1 and an edit in flight
    // may have turned it into 1 minus the old count.
    EXPECT_TRUE(count == acked.folders || (in_flight == 3 && count == 1 - acked.folders)) << count;
    const auto listed = mru::LoadMRU("").value();
    // An entry without its file would be a dead link for the user, so each one is looked up on
    // disk.
    for (const auto& e : listed) EXPECT_TRUE(fs::exists(FileOf(e.id, e.project_id))) << e.id << "@" << e.project_id;
    // The list names it where its file is, with the file's title.
    EXPECT_THAT(listed, Contains(AllOf(Field(&mru::MRUEntry::id, kId), Field(&mru::MRUEntry::project_id, project),
                                       Field(&mru::MRUEntry::title, data->title))));
    // An operation that landed unacknowledged is part of what the next run
    // starts from (it resumes from the answers on disk and never repeats it).
    acked.title = data->title;
    acked.project = project;
    acked.answers = answers;
    acked.folders = count;
  }
  // Guards against a loop that proves nothing because the children hardly got anywhere: operation
  // 9 or a later one must have been reported, which takes at least two full cycles.
  EXPECT_GT(acked.last, 8);
}

TEST(LifeChild, Run) {
  // As with CrashChild, only a process that the kill loop started has this variable and goes
  // further.
  const char* base = std::getenv(kLifeChild);
  if (base == nullptr) GTEST_SKIP();
  config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(base, config::FolderCandidates{}));
  (void)RecoverStoredConversations(std::chrono::system_clock::now());
  const int fd = std::atoi(std::getenv(kLifeFd));
  auto factory = std::make_shared<FakeFactory>();
  // No tool source and no settings source are given, and each project is an empty record: the
  // turns here need only text and saves.
  ConversationContainer store(nullptr, TurnServices{factory, [](const std::string&) -> Result<TurnProject> {
                                                      return TurnProject{};
                                                    }});
  auto projects = project::NewProjectContainer(config::GetConfigProvider(), nullptr).value();
  // The context edits below work on the default project, so it has to exist before the first one.
  // The exit codes from 3 to 10 differ by operation, so the parent's message tells which one
  // failed.
  if (!projects->EnsureDefaultProject()) _exit(3);

  // Where the last run left things.
  std::string project = "default";
  // The file's place decides, not a note kept elsewhere. The repair above has already reduced two
  // copies to one, so a file in "work" means that the conversation lives there.
  if (fs::exists(fs::path(base) / "projects" / "work" / "conversations" / (std::string(kId) + ".yaml"))) {
    project = "work";
  }
  int answers = 0;
  if (auto c = store.GetExistingConversation(kId, project)) {
    // Adds 1 for each assistant message; a conversation that is not there yet leaves the count at
    // 0.
    for (const auto& m : (*c)->Snapshot().message_history) answers += m.role == "assistant";
  }
  auto ack = [&](int i, const std::string& value) {
    // The line goes out in a single write, and so small a write to a pipe is not split. A kill
    // therefore leaves either a whole line or none.
    const std::string text = fmt::format("{} {}\n", i, value);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
  };
  // The index goes on from the answers so far, so acknowledgements of
  // different runs never clash.
  for (int i = answers * 4;; ++i) {
    // Each run starts with a turn, as the first index is a multiple of 4. With two answers on disk
    // it is 8, above 4 to 7, the indices that followed the second answer, so a rename's title is
    // not used twice.
    switch (LifeOp(i)) {
      case 0: {
        // The text carries the number the answer will have, by which the parent recognizes the
        // last confirmed one.
        factory->script = {Step{.records = {Rec("start"), Rec("chunk", fmt::format("answer {}", answers + 1)),
                                            Complete("m", 1, 1)},
                                .response = Resp("m", 1, 1)}};
        if (!store.StreamingConversationWithOptions(Context::Background(), nullptr, kId, {.message = "question"},
                                                     project)) {
          _exit(5);
        }
        // The report goes out only after the turn has returned, when its file is written. The
        // other operations keep the same order, since a report sent earlier would promise what a
        // kill could still undo.
        ack(i, std::to_string(++answers));
        break;
      }
      case 1: {
        auto c = store.GetExistingConversation(kId, project);
        if (!c) _exit(6);
        (*c)->SetTitle("T" + std::to_string(i));
        // SetTitle changes only the memory, so the rename counts as done only with this save.
        if (!(*c)->Save()) _exit(7);
        ack(i, "T" + std::to_string(i));
        break;
      }
      case 2: {
        const std::string to = project == "default" ? "work" : "default";
        if (!store.MoveConversation(kId, project, to)) _exit(8);
        // Follows the move, because the next lookups must name the project the conversation is now
        // in.
        project = to;
        ack(i, project);
        break;
      }
      default: {
        auto folders = projects->ListContextFolders("default");
        if (!folders) _exit(9);
        // Adds the data folder as a context folder when there is none and takes it away otherwise,
        // so the edit works from whatever state the last run left.
        Status st = folders->empty() ? projects->AddContextFolder("default", base, 0, {})
                                     : projects->RemoveContextFolder("default", base);
        if (!st) _exit(10);
        // The list was fetched before the edit. If it was empty, there is one folder now; if not,
        // there is none.
        ack(i, folders->empty() ? "1" : "0");
        break;
      }
    }
  }
}

}  // namespace
}  // namespace tolvar::convo
