// Agent runs through the real request runner with a scripted model client,
// and their saved executions on disk.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/test_support.h"
#include "pkg/convo/container.h"
#include "pkg/convo/test_fakes.h"

namespace tolvar::agent {
namespace {

namespace fs = std::filesystem;
using convo::fakes::Rec;
using convo::fakes::Step;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A scripted closing record. The collector takes the saved run's model and token counts from it.
aiclient::StreamingCallbackData Complete(std::string model, int in, int out) {
  aiclient::StreamingCallbackData r{.type = "complete", .model = std::move(model)};
  r.usage = aiclient::Usage{in, out};
  return r;
}

// Runs go through the real conversation container, and just the model client and the tool source
// are fakes. A test sets factory_->script or create_error to choose the next outcome, then looks
// at factory_->log for what was sent and at the disk for what was saved.
class AgentRunTest : public AgentStoreTest {
 protected:
  void SetUp() override {
    AgentStoreTest::SetUp();
    factory_ = std::make_shared<convo::fakes::FakeFactory>();
    // The default exchange: two chunks that join to "Hello", then the model and the counts. Tests
    // that make several runs set the script again before each one.
    factory_->script = {Step{.records = {Rec("chunk", "Hel"), Rec("chunk", "lo"), Complete("m", 10, 5)},
                             .response = convo::fakes::Resp("m", 10, 5)}};
    aimaker::testing::SetAIMaker(std::shared_ptr<aimaker::AIMaker>(factory_));
    tools_ = std::make_shared<convo::fakes::FakeToolSource>();
    creator_ = std::make_shared<convo::ConversationContainer>(tools_);
    // The container under test reaches the runner and the tools through these holders; left
    // unfilled, Run would stop with "AIWrapper not initialized".
    run_tools_->creator.Fill(creator_);
    run_tools_->tools.Fill(tools_);
  }

  // An agent with the template and variables given.
  Agent MakeAgent(const std::string& prompt, std::vector<AgentVariable> variables = {}) {
    // Each agent gets the same name, so tests tell them apart by id. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    Agent a = MustCreate("Writer");
    EXPECT_TRUE(container_->UpdateAgentPromptTemplate(a.id, prompt));
    if (!variables.empty()) {
      EXPECT_TRUE(container_->UpdateAgentVariables(a.id, variables));
    }
    return a;
  }
  // The text of the last user message in the newest request. The bracketed markers come back when
  // there is none, so a failed comparison says why. The log's mutex is taken here, so call this
  // without holding it.
  std::string LastPrompt() {
    std::lock_guard l(factory_->log->mu);
    if (factory_->log->histories.empty()) return "<no request>";
    const auto& history = factory_->log->histories.back();
    // Searched from the back, as a history can hold messages of other roles after the user's.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (it->role != "user") continue;
      std::string text;
      for (const auto& b : it->content_blocks.content) {
        if (const auto* t = std::get_if<aiclient::TextContent>(&b)) text += t->text;
      }
      return text;
    }
    return "<no user message>";
  }
  std::vector<std::string> ExecutionFiles(const std::string& agent_id) {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing folder sets ec and leaves the iterator at its end, so an agent that never saved a
    // run gives an empty list. The names are sorted because a directory has no fixed order.
    for (const auto& e : fs::directory_iterator(Dir(agent_id) / "executions", ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<convo::fakes::FakeFactory> factory_;
  std::shared_ptr<convo::fakes::FakeToolSource> tools_;
  std::shared_ptr<convo::ConversationContainer> creator_;  // the store holds it weakly
};

TEST_F(AgentRunTest, SavedRunCollectsTheAnswerAndStreamsOnlyToAWindow) {
  // One required and one optional variable, both with defaults, so that the single prompt shows
  // both rules.
  Agent a = MakeAgent("Write about {{topic}} for {{reader}}.",
                      {{.name = "topic", .default_value = "news", .required = true},
                       {.name = "reader", .default_value = "kids", .required = false}});
  convo::fakes::Page page;
  auto e = container_->ExecuteAndSaveAgent(&page, "exec-one", a.id, AgentInput{}, "proj-1");
  ASSERT_TRUE(e) << e.error().message();
  // A required variable left out takes its default and the saved run shows
  // it; an optional one gets nothing, not even its default.
  EXPECT_EQ(LastPrompt(), "Write about news for .");
  // The optional variable is absent from the map rather than stored as an empty text.
  EXPECT_EQ(e->variables, (std::map<std::string, std::string>{{"topic", "news"}}));
  ASSERT_TRUE(e->response);
  ASSERT_EQ(e->response->content.size(), 1u);
  EXPECT_EQ(e->response->content[0].text, "Hello");
  EXPECT_EQ(e->response->model, "m");
  EXPECT_EQ(e->response->usage, (aiclient::Usage{10, 5}));
  EXPECT_EQ(e->agent_name, "Writer");
  EXPECT_EQ(e->project_id, "proj-1");

  // The records reached the window under the execution's name, in order.
  for (const auto& name : page.Names()) EXPECT_EQ(name, "exec-onestream");
  // The script holds three records; the closing "end" arrives on top of them.
  EXPECT_THAT(page.Types(), ElementsAre("chunk", "chunk", "complete", "end"));
  {
    // The inner scope gives the lock back before LastPrompt takes it again below.
    std::lock_guard l(factory_->log->mu);
    ASSERT_FALSE(factory_->log->system.empty());
    EXPECT_EQ(factory_->log->system[0], "Follow the instructions in the user message. Respond in plain text.");
    EXPECT_EQ(factory_->log->with_tools_calls, 0);  // no tool selection: no tools
  }

  // Saved as YAML with the response's field names, read back the same.
  EXPECT_THAT(ExecutionFiles(a.id), ElementsAre("exec-one.yaml"));
  const std::string file = ReadFile(Dir(a.id) / "executions" / "exec-one.yaml").value_or("");
  // The file spells this key without an underscore and the JSON for the page spells it
  // "input_tokens". Both spellings are checked, since a change to one would break files already
  // saved and to the other the page.
  EXPECT_THAT(file, HasSubstr("inputtokens: 10"));
  EXPECT_THAT(file, HasSubstr("project_id: proj-1"));
  auto back = container_->GetAgentExecution("exec-one", a.id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->response->content[0].text, "Hello");
  // Read from the reloaded record, so the counts have gone through the file and back.
  EXPECT_EQ(ToJson(*back)["response"]["usage"], Json::parse(R"({"input_tokens":10,"output_tokens":5})"));

  // Without a window the run still saves and sends nothing anywhere.
  auto quiet = container_->ExecuteAndSaveAgent(nullptr, "exec-two", a.id, AgentInput{{{"topic", ""}}}, "");
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(LastPrompt(), "Write about  for .");  // an empty value counts as given
  // Still the four events of the first run: the run without a window added none.
  EXPECT_EQ(page.Names().size(), 4u);
  // The -1 keeps a failed count apart from a wrong one.
  EXPECT_EQ(container_->CountAgentExecutions(a.id).value_or(-1), 2);
}

// Each run reads the agents' prompt anew; settings that cannot be read give
// the built-in prompt and a warning, and the run goes on.
TEST_F(AgentRunTest, EachRunReadsTheAgentsPrompt) {
  // Stands in for the settings file. No value means that it cannot be read, and an empty string
  // means that it reads well but holds no prompt; both must end in the built-in prompt.
  struct Prompts : config::SettingsSource {
    Result<config::UserSettings> Current() const override {
      if (!prompt) return Fail("invalid settings file user-settings.yaml: did not find expected key");
      config::UserSettings s;
      s.prompts.all_agents = *prompt;
      return s;
    }
    std::optional<std::string> prompt;
  };
  auto prompts = std::make_shared<Prompts>();
  // Set after the container was built. It works because Run looks at run_tools_->settings on each
  // run.
  run_tools_->settings = prompts;
  Agent a = MakeAgent("Hi");
  // Makes one run and returns the system message it sent. The log is replaced first, so the front
  // entry belongs to this run and not to an earlier one.
  auto system_of_run = [&](const std::string& execution_id) {
    factory_->log = std::make_shared<convo::fakes::ClientLog>();
    factory_->script = {Step{.records = {Rec("chunk", "ok"), Complete("m", 1, 1)}, .response = convo::fakes::Resp("m", 1, 1)}};
    auto e = container_->ExecuteAndSaveAgent(nullptr, execution_id, a.id, AgentInput{}, "");
    EXPECT_TRUE(e) << e.error().message();
    std::lock_guard l(factory_->log->mu);
    return factory_->log->system.empty() ? std::string("<none>") : factory_->log->system.front();
  };
  const std::string built_in = "Follow the instructions in the user message. Respond in plain text.";
  prompts->prompt = "Answer as a pirate.";
  EXPECT_EQ(system_of_run("exec-one"), "Answer as a pirate.");
  prompts->prompt = "Answer as a poet.";
  EXPECT_EQ(system_of_run("exec-two"), "Answer as a poet.");
  prompts->prompt = "";
  EXPECT_EQ(system_of_run("exec-three"), built_in);
  prompts->prompt.reset();
  ::testing::internal::CaptureStderr();
  // Only this run is made with stderr captured, so the warning checked next is its own.
  EXPECT_EQ(system_of_run("exec-four"), built_in);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Warning: Failed to load settings for agent prompts: invalid settings file user-settings.yaml: "
                        "did not find expected key. Using defaults."));
}

TEST_F(AgentRunTest, ContextAndToolsGoWithTheRequest) {
  // The variable is not declared, yet its value still reaches the template; Run checks types only
  // for declared ones.
  Agent a = MakeAgent("Do {{thing}}", {});
  ASSERT_TRUE(container_->AddMemory(a.id, "remember tea"));
  // The false leaves the switch for all tools off, so the selection decides.
  ASSERT_TRUE(container_->UpdateAgentMCPToolSelection({a.id, false, {"files.read"}}));
  convo::fakes::Collector collector;
  AgentInput in{{{"thing", "a < b"}}};
  auto r = container_->ExecuteAgent(a.id, in, collector);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(LastPrompt(), HasSubstr("remember tea"));
  // The memory comes before the template with a blank line between them. Double braces escape the
  // value, which turns "<" into "&lt;".
  EXPECT_THAT(LastPrompt(), ::testing::EndsWith("\n\nDo a &lt; b"));
  std::lock_guard l(factory_->log->mu);
  // The model sees the tool under a name with an underscore where the selection has a dot.
  EXPECT_THAT(factory_->log->tool_names, ElementsAre("files_read"));
  EXPECT_TRUE(fs::exists(Dir(a.id) / "executions") == false);  // nothing saved
}

TEST_F(AgentRunTest, FailedRunsAreClearErrorsAndSaveNothing) {
  // The required variable is not the one the template uses; its absence must stop the run all the
  // same.
  Agent plain = MakeAgent("Hi {{name}}", {{.name = "topic", .required = true}});
  Agent broken = MakeAgent("{{#if x}}never closed", {});
  Agent bad_model = MakeAgent("Hi", {});
  ASSERT_TRUE(container_->UpdateAgentModel(bad_model.id, "no-such-model"));

  // create_error, when set, is what the fake factory answers instead of a client. The wanted text
  // is matched as a prefix, since what follows it may vary.
  struct Case {
    std::string agent_id, execution_id;
    std::string want;
    std::optional<Error> create_error{};
  };
  // The cases follow the checks in order. An agent id with "../" in front of a real one already
  // fails at loading the agent, so it never gets to the path check. The last two have a good agent
  // and fail on the execution id alone.
  const std::vector<Case> cases = {
      {plain.id, "exec-a", "missing required variable: topic"},
      {broken.id, "exec-b", "failed to render prompt template: template rendering error: "},
      {bad_model.id, "exec-c", "failed to create AI client: Claude is not enabled", Error("Claude is not enabled")},
      {"ghost-agent", "exec-d", "failed to load agent: agent not found: ghost-agent"},
      {"../" + plain.id, "exec-e", "failed to load agent: agent not found: ../"},
      {plain.id, "../exec-f", "failed to determine execution path: "},
      {plain.id, "a/b", "failed to determine execution path: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Assigned on each turn, also when empty, so that the error of one case does not carry over to
    // the next.
    factory_->create_error = c.create_error;
    auto e = container_->ExecuteAndSaveAgent(nullptr, c.execution_id, c.agent_id, AgentInput{}, "");
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().message(), StartsWith(c.want));
  }
  for (const auto& a : {plain, broken, bad_model}) EXPECT_TRUE(ExecutionFiles(a.id).empty()) << a.id;
  EXPECT_FALSE(fs::exists(root_ / "agents" / "exec-f.yaml"));
  // The broken template is still stored as written: a failed run must not touch the agent's own
  // files.
  EXPECT_EQ(ReadFile(Dir(broken.id) / "prompt.md").value_or(""), "{{#if x}}never closed");  // unchanged

  // A model whose stream breaks off fails the run; what streamed is not saved.
  factory_->create_error.reset();
  // The text arrives and then the stream fails, so the collector holds "half" when Run returns its
  // error.
  factory_->script = {Step{.records = {Rec("chunk", "half")}, .response = Fail("unexpected EOF")}};
  // The agent with the unknown model can serve here, because the factory no longer has an error to
  // give.
  auto cut = container_->ExecuteAndSaveAgent(nullptr, "exec-g", bad_model.id, AgentInput{}, "");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
  EXPECT_TRUE(ExecutionFiles(bad_model.id).empty());
}

// A value must fit its variable's type before anything is sent or saved;
// the defaults that a run fills in are checked too.
TEST_F(AgentRunTest, ValuesMustFitTheirVariablesType) {
  // These are optional, so blank numbers and booleans pass; the agents below have required ones,
  // for which a blank counts as missing.
  Agent a = MakeAgent("{{count}} {{on}} {{note}}", {{.name = "count", .type = "number"},
                                                   {.name = "on", .type = "boolean"},
                                                   {.name = "note", .type = "text"}});
  // The default does not fit its own type, and that shows only when a run fills it in. The type is
  // written "int" and the error still speaks of a number.
  Agent with_default = MakeAgent("{{n}}", {{.name = "n", .default_value = "many", .required = true, .type = "int"}});
  Agent required = MakeAgent("{{#if on}}on{{else}}off{{/if}} {{count}}", {{.name = "on", .required = true, .type = "boolean"},
                                                                         {.name = "count", .required = true, .type = "number"}});
  Agent required_default = MakeAgent("{{#if on}}on{{else}}off{{/if}}",
                                     {{.name = "on", .default_value = "true", .required = true, .type = "bool"}});
  struct Case {
    std::string agent_id;
    std::map<std::string, std::string> values;
    std::string error;  // empty: the run goes ahead
  };
  // The case with 80 nines and an "x" shows that a long value is cut to its first 50 characters
  // and "..." in the message. Hex and a bare exponent are refused, although some number parsers
  // would take "0x10".
  const std::vector<Case> cases = {
      {a.id, {{"count", "3"}, {"on", "true"}, {"note", "any text"}}, ""},
      {a.id, {{"count", "-2.5e+06"}, {"on", "FALSE"}}, ""},
      {a.id, {{"count", ""}, {"on", ""}}, ""},
      {a.id, {{"count", "three"}}, "variable count must be a number, got \"three\""},
      {a.id, {{"count", "1e"}}, "variable count must be a number, got \"1e\""},
      {a.id, {{"count", "0x10"}}, "variable count must be a number, got \"0x10\""},
      {a.id, {{"on", "yes"}}, "variable on must be true or false, got \"yes\""},
      {a.id, {{"count", std::string(80, '9') + "x"}}, "variable count must be a number, got \"" + std::string(50, '9') + "...\""},
      {with_default.id, {}, "variable n must be a number, got \"many\""},
      // Blanks around a number or a boolean count alike: none.
      {a.id, {{"count", " 5 "}, {"on", " true "}}, ""},
      {a.id, {{"count", "\t-1\n"}, {"on", "\tFalse "}}, ""},
      {a.id, {{"on", " yes "}}, "variable on must be true or false, got \" yes \""},
      // A required number or boolean needs a value: a blank one is missing.
      {required.id, {{"on", "true"}, {"count", "1"}}, ""},
      {required.id, {{"on", ""}, {"count", "1"}}, "missing required variable: on"},
      {required.id, {{"on", "false"}, {"count", "  "}}, "missing required variable: count"},
      {required_default.id, {{"on", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.empty() ? "accepted" : c.error);
    // The number of requests before the run; a refused value must leave it as it was.
    const std::size_t before = factory_->log->histories.size();
    factory_->script = {Step{.records = {Rec("chunk", "ok"), Complete("m", 1, 1)}, .response = convo::fakes::Resp("m", 1, 1)}};
    // The case's place in the list makes the execution id, so accepted runs of one agent do not
    // write over each other and the file counts below hold.
    auto e = container_->ExecuteAndSaveAgent(nullptr, "exec-" + std::to_string(&c - cases.data()), c.agent_id,
                                             AgentInput{c.values}, "");
    if (c.error.empty()) {
      EXPECT_TRUE(e) << (e ? "" : e.error().message());
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.error);
    EXPECT_EQ(factory_->log->histories.size(), before) << "nothing was sent";
  }
  // The five accepted cases of this agent: three without blanks around the values, or with wholly
  // blank ones, and two with blanks around them.
  EXPECT_EQ(ExecutionFiles(a.id).size(), 5u);
  EXPECT_TRUE(ExecutionFiles(with_default.id).empty());
  EXPECT_EQ(ExecutionFiles(required.id).size(), 1u);
  ASSERT_EQ(ExecutionFiles(required_default.id).size(), 1u);
  // The blank required boolean took its default, as a left out one does.
  EXPECT_THAT(LastPrompt(), ::testing::EndsWith("on"));
}

// What the caller ticked, typed or left out is what the template sees: a
// declared boolean or number is one in if, unless and each, however the
// value arrived as text; the saved run keeps the texts.
TEST_F(AgentRunTest, DeclaredTypesReachTheTemplate) {
  // One bracketed group per type. The flag group uses if, unless and the plain value together, so
  // a flag that arrived as the text "false" would show up as "yes".
  const std::string tpl =
      "[{{#if flag}}yes{{else}}no{{/if}}|{{#unless flag}}off{{/unless}}|{{flag}}]"
      "[{{#if n}}n-true{{else}}n-false{{/if}}|{{n}}]"
      "[{{#if s}}s-true{{else}}s-false{{/if}}|{{s}}]"
      "[{{#each items}}<{{this}}>{{/each}}]";
  Agent a = MakeAgent(tpl, {{.name = "flag", .type = "boolean"},
                            {.name = "n", .type = "number"},
                            {.name = "s", .type = "string"},
                            {.name = "items", .type = "array"}});
  // The optional number has the default "0" and the optional topic "news", so a default wrongly
  // filled in would be seen in the prompt.
  Agent defaults = MakeAgent("{{#if flag}}breaking{{else}}calm{{/if}} {{n}} {{#if n}}some{{else}}none{{/if}} {{topic}}",
                             {{.name = "flag", .default_value = "true", .required = true, .type = "boolean"},
                              {.name = "n", .default_value = "0", .required = false, .type = "number"},
                              {.name = "topic", .default_value = "news", .required = false, .type = "string"}});
  struct Case {
    std::string agent_id;
    std::map<std::string, std::string> values;
    std::string prompt;
  };
  // The string "false" is true in an if because it is a text that is not empty, while the boolean
  // "false" is not. Numbers are printed from their value and not from the given text: "2.50"
  // becomes 2.5, "-0" becomes 0 and "1e+06" becomes 1000000. The list counts as one only when its
  // text parses as a JSON array.
  const std::vector<Case> cases = {
      {a.id, {{"flag", "false"}, {"n", "0"}, {"s", "false"}}, "[no|off|false][n-false|0][s-true|false][]"},
      {a.id, {{"flag", "true"}, {"n", "1"}, {"s", "0"}}, "[yes||true][n-true|1][s-true|0][]"},
      {a.id, {{"flag", "FALSE"}, {"n", "2.50"}, {"s", ""}}, "[no|off|false][n-true|2.5][s-false|]"
                                                            "[]"},
      {a.id, {{"flag", ""}, {"n", ""}}, "[no|off|][n-false|][s-false|][]"},
      {a.id, {{"n", "-0"}, {"s", "text"}}, "[no|off|][n-false|0][s-true|text][]"},
      {a.id, {{"n", "1e+06"}, {"items", R"(["a","b"])"}}, "[no|off|][n-true|1000000][s-false|][<a><b>]"},
      {a.id, {{"items", "not a list"}}, "[no|off|][n-false|][s-false|][]"},  // not a list: stays text
      // Left out: a required one's default, typed too; an optional one gets
      // nothing, whatever its default. Given: what was given.
      {defaults.id, {}, "breaking  none "},
      {defaults.id, {{"flag", "false"}, {"n", "3"}, {"topic", ""}}, "calm 3 some "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    convo::fakes::Collector collector;
    // A fresh copy for each run, since ExecuteAgent writes defaults into the map it is given.
    AgentInput in{c.values};
    auto r = container_->ExecuteAgent(c.agent_id, in, collector);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(LastPrompt(), c.prompt);
  }
  // Saved runs keep the texts: the required default filled in, the optional
  // variables left out absent.
  auto e = container_->ExecuteAndSaveAgent(nullptr, "exec-typed", defaults.id, AgentInput{{{"n", "4"}}}, "");
  ASSERT_TRUE(e) << e.error().message();
  auto back = container_->GetAgentExecution("exec-typed", defaults.id);
  ASSERT_TRUE(back) << back.error().message();
  // The flag is the text "true" from its default, and the topic is absent although it has one.
  EXPECT_EQ(back->variables, (std::map<std::string, std::string>{{"flag", "true"}, {"n", "4"}}));
}

// A template that renders past the limit is refused before a request is
// made or a file saved, and the refusal names the limit.
TEST_F(AgentRunTest, APromptPastTheLimitIsRefusedBeforeAnythingIsSent) {
  std::string tpl;
  // With a value of 2048 bytes the 100000 uses come to 204800000 bytes, far past the limit of
  // 8388608, although the template and the value are both small.
  for (int i = 0; i < 100000; ++i) tpl += "{{v}}";
  Agent a = MakeAgent(tpl, {{.name = "v", .required = true}});
  // The same by way of a loop: 5000 items times 2048 bytes make 10240000. Triple braces leave out
  // the escaping, so the limit must hold on that path too. The third case passes it with one value
  // and a single item.
  Agent raw = MakeAgent("{{#each items}}{{{../v}}}{{/each}}", {{.name = "v"}, {.name = "items", .type = "array"}});
  const std::string value(2048, 'x');
  Json many = Json::array();
  for (int i = 0; i < 5000; ++i) many.push_back(i);
  struct Case {
    std::string agent_id;
    std::map<std::string, std::string> values;
  };
  const std::vector<Case> cases = {
      {a.id, {{"v", value}}},
      {raw.id, {{"v", value}, {"items", many.dump()}}},
      {raw.id, {{"v", std::string(kMaxRenderedPromptBytes + 1, 'y')}, {"items", "[1]"}}},
  };
  for (const auto& c : cases) {
    const std::size_t before = factory_->log->histories.size();
    auto e = container_->ExecuteAndSaveAgent(nullptr, "exec-huge", c.agent_id, AgentInput{c.values}, "");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(),
              "failed to render prompt template: template rendering error: the rendered text would exceed the limit "
              "of 8388608 bytes (8 MiB)");
    EXPECT_EQ(factory_->log->histories.size(), before) << "nothing was sent";
    EXPECT_TRUE(ExecutionFiles(c.agent_id).empty());
  }
  // Just under the limit still runs.
  convo::fakes::Collector collector;
  // 8388608 / 100000 is 83 in whole numbers, so the prompt has 8300000 bytes and fits.
  AgentInput fits{{{"v", std::string(kMaxRenderedPromptBytes / 100000, 'z')}}};
  auto r = container_->ExecuteAgent(a.id, fits, collector);
  ASSERT_TRUE(r) << r.error().message();
  // The exact size shows that nothing was cut off to fit.
  EXPECT_EQ(LastPrompt().size(), kMaxRenderedPromptBytes / 100000 * 100000);
}

// Runs made one after another are listed in that order, also when they fall
// in one second (their ids then sort at random); equal times go by id.
TEST_F(AgentRunTest, ExecutionsAreListedOldestFirstByTheirTime) {
  Agent a = MakeAgent("Hi", {});
  std::vector<std::string> made;
  // The ids count down while time goes on, so "exec-9" is made first. A listing sorted by id would
  // come out in the opposite order.
  for (int i = 9; i >= 0; --i) {
    factory_->script = {Step{.records = {Rec("chunk", "ok"), Complete("m", 1, 1)}, .response = convo::fakes::Resp("m", 1, 1)}};
    const std::string id = fmt::format("exec-{}", i);
    ASSERT_TRUE(container_->ExecuteAndSaveAgent(nullptr, id, a.id, AgentInput{}, ""));
    made.push_back(id);
  }
  const fs::path dir = Dir(a.id) / "executions";
  // Both files carry one time, long before the runs above, so they must come first and only their
  // ids can order them. They are written with b before a, so that the order of writing cannot give
  // the right answer.
  const std::string same_time = "created_at: 2001-02-03T04:05:06.5Z\n";
  std::ofstream(dir / "exec-b-tie.yaml") << "id: exec-b-tie\nagent_id: " << a.id << "\n" << same_time;
  std::ofstream(dir / "exec-a-tie.yaml") << "id: exec-a-tie\nagent_id: " << a.id << "\n" << same_time;
  auto list = container_->ListAgentExecutions(a.id);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& e : *list) ids.push_back(e.id);
  std::vector<std::string> want = {"exec-a-tie", "exec-b-tie"};
  // The runs follow in the order in which they were made.
  want.insert(want.end(), made.begin(), made.end());
  EXPECT_EQ(ids, want);
}

// A model whose provider is not set up fails the run with a message that
// names the provider and the two ways out.
TEST_F(AgentRunTest, AnUnavailableProviderIsNamedWithWhereToMendIt) {
  Agent local = MakeAgent("Hi", {});
  // The model's prefix decides the provider named in the message.
  ASSERT_TRUE(container_->UpdateAgentModel(local.id, "ollama/llama3.2"));
  // No model is set, so the message must show the default one and mark it as such.
  Agent by_default = MakeAgent("Hi", {});
  struct Case {
    std::string agent_id;
    Error cause;
    std::string want;
  };
  const std::vector<Case> cases = {
      {local.id, Error("Ollama is not enabled"),
       "failed to create AI client: Ollama is not enabled: the agent's model ollama/llama3.2 is served by Ollama. "
       "Set up Ollama in Settings, or choose another model in the agent's Settings"},
      {by_default.id, Error("Claude is not enabled"),
       "failed to create AI client: Claude is not enabled: the agent's model (default, claude-3-7-sonnet-20250219) "
       "is served by Claude. Set up Claude in Settings, or choose another model in the agent's Settings"},
  };
  for (const auto& c : cases) {
    // The fake gives the cause, and Run adds the model, the provider and the advice around it.
    factory_->create_error = c.cause;
    auto e = container_->ExecuteAndSaveAgent(nullptr, "exec-p", c.agent_id, AgentInput{}, "");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.want);
    EXPECT_TRUE(ExecutionFiles(c.agent_id).empty());
  }
}

// Run is handed the depth directly here; no agent really calls another.
TEST_F(AgentRunTest, RunsNestOnlyFiveDeep) {
  Agent a = MakeAgent("Hi", {});
  convo::fakes::Collector collector;
  AgentInput in;
  // The limit itself is still allowed, and one more is refused.
  EXPECT_TRUE(container_->ExecuteAgent(a.id, in, collector, kMaxAgentRunDepth));
  auto deep = container_->ExecuteAgent(a.id, in, collector, kMaxAgentRunDepth + 1);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "agent runs nest too deeply: at most 5 agent runs may run inside one another");
  // The run's exchange carries its depth for the tools it calls.
  std::lock_guard l(tools_->mu);
  EXPECT_FALSE(tools_->exchanges.empty());
}

TEST_F(AgentRunTest, ListingSkipsWhatIsNoExecutionOfThisAgent) {
  Agent a = MakeAgent("Hi", {});
  ASSERT_TRUE(container_->ExecuteAndSaveAgent(nullptr, "exec-1", a.id, AgentInput{}, ""));
  ASSERT_TRUE(container_->ExecuteAndSaveAgent(nullptr, "exec-2", a.id, AgentInput{}, ""));
  const fs::path dir = Dir(a.id) / "executions";
  // Each file is there for one rule: a wrong extension, an extension in capitals, broken YAML, a
  // record of another agent, and a folder with the right extension.
  std::ofstream(dir / "notes.txt") << "id: x\n";
  std::ofstream(dir / "x.YAML") << "id: x\nagent_id: " << a.id << "\n";
  std::ofstream(dir / "exec-0.yaml") << "id: [unclosed\n";
  std::ofstream(dir / "exec-3.yaml") << "id: exec-3\nagent_id: someone-else\n";
  fs::create_directories(dir / "exec-4.yaml");

  // The two runs, and the two .yaml files that are no run of this agent
  // shown as damaged; the rest is no execution file at all.
  auto list = container_->ListAgentExecutions(a.id);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> good, damaged;
  // An entry is good when its damaged_error is empty, and the same loop sorts out both kinds.
  for (const auto& e : *list) (e.damaged_error.empty() ? good : damaged).push_back(e.id);
  EXPECT_THAT(good, ElementsAre("exec-1", "exec-2"));
  // Unordered, because both damaged entries take their time from files written moments apart.
  EXPECT_THAT(damaged, ::testing::UnorderedElementsAre("exec-0", "exec-3"));
  auto all = container_->ListAllAgentExecutions();
  ASSERT_TRUE(all);
  // The two runs, the broken file as damaged, and the record naming another agent, which is taken
  // as it is in this list.
  EXPECT_EQ(all->size(), 4u);  // the other agent's record counts there

  EXPECT_EQ(container_->GetAgentExecution("exec-9", a.id).error().message(), "execution not found: exec-9");
  // An id that is no valid file name gets the same answer as one that does not exist.
  EXPECT_EQ(container_->GetAgentExecution("..", a.id).error().message(), "execution not found: ..");
  EXPECT_EQ(container_->DeleteAgentExecution("../exec-1", a.id).error().message(), "execution not found: ../exec-1");
  EXPECT_TRUE(container_->DeleteAgentExecution("exec-1", a.id));
  // One run and the two damaged entries are left.
  EXPECT_EQ(container_->ListAgentExecutions(a.id)->size(), 3u);
  // A new agent has no executions folder yet, and that is an empty list and not an error.
  EXPECT_TRUE(container_->ListAgentExecutions(MustCreate("Fresh").id)->empty());
}

TEST_F(AgentRunTest, ALongVariableValueRunsAndIsSavedWhole) {
  // Triple braces, so the value goes in unescaped and the prompt has its exact length.
  Agent a = MakeAgent("{{{text}}}", {{.name = "text", .required = true}});
  // 1024 bytes below the limit, so the run is allowed and both the saved file and the reading of
  // it must cope with about 8 MiB.
  const std::string big(kMaxRenderedPromptBytes - 1024, 'v');
  auto e = container_->ExecuteAndSaveAgent(nullptr, "exec-big", a.id, AgentInput{{{"text", big}}}, "");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(LastPrompt().size(), big.size());
  auto back = container_->GetAgentExecution("exec-big", a.id);
  ASSERT_TRUE(back) << back.error().message();
  // Compared in full after the trip through the file, so a cut or a changed byte would show.
  EXPECT_EQ(back->variables.at("text"), big);
  // Written whole through a temporary: nothing else lies beside it.
  EXPECT_THAT(ExecutionFiles(a.id), ElementsAre("exec-big.yaml"));
}

}  // namespace
}  // namespace tolvar::agent
