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

aiclient::StreamingCallbackData Complete(std::string model, int in, int out) {
  aiclient::StreamingCallbackData r{.type = "complete", .model = std::move(model)};
  r.usage = aiclient::Usage{in, out};
  return r;
}

class AgentRunTest : public AgentStoreTest {
 protected:
  void SetUp() override {
    AgentStoreTest::SetUp();
    factory_ = std::make_shared<convo::fakes::FakeFactory>();
    factory_->script = {Step{.records = {Rec("chunk", "Hel"), Rec("chunk", "lo"), Complete("m", 10, 5)},
                             .response = convo::fakes::Resp("m", 10, 5)}};
    aimaker::testing::SetAIMaker(std::shared_ptr<aimaker::AIMaker>(factory_));
    tools_ = std::make_shared<convo::fakes::FakeToolSource>();
    creator_ = std::make_shared<convo::ConversationContainer>(tools_);
    container_->SetAIWrapperCreator(creator_);
    container_->SetMCPServer(tools_);
  }

  // An agent with the template and variables given.
  Agent MakeAgent(const std::string& prompt, std::vector<AgentVariable> variables = {}) {
    Agent a = MustCreate("Writer");
    EXPECT_TRUE(container_->UpdateAgentPromptTemplate(a.id, prompt));
    if (!variables.empty()) {
      EXPECT_TRUE(container_->UpdateAgentVariables(a.id, variables));
    }
    return a;
  }
  std::string LastPrompt() {
    std::lock_guard l(factory_->log->mu);
    if (factory_->log->histories.empty()) return "<no request>";
    const auto& history = factory_->log->histories.back();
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
  Agent a = MakeAgent("Write about {{topic}} for {{reader}}.",
                      {{.name = "topic", .default_value = "news", .required = true},
                       {.name = "reader", .default_value = "kids", .required = false}});
  convo::fakes::Page page;
  auto e = container_->ExecuteAndSaveAgent(&page, "exec-one", a.id, AgentInput{}, "proj-1");
  ASSERT_TRUE(e) << e.error().message();
  // A required variable takes its default; an optional one renders empty.
  EXPECT_EQ(LastPrompt(), "Write about news for .");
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
  EXPECT_THAT(page.Types(), ElementsAre("chunk", "chunk", "complete", "end"));
  {
    std::lock_guard l(factory_->log->mu);
    ASSERT_FALSE(factory_->log->system.empty());
    EXPECT_EQ(factory_->log->system[0], "Follow the instructions in the user message. Respond in plain text.");
    EXPECT_EQ(factory_->log->with_tools_calls, 0);  // no tool selection: no tools
  }

  // Saved as YAML with the response's field names, read back the same.
  EXPECT_THAT(ExecutionFiles(a.id), ElementsAre("exec-one.yaml"));
  const std::string file = ReadFile(Dir(a.id) / "executions" / "exec-one.yaml").value_or("");
  EXPECT_THAT(file, HasSubstr("inputtokens: 10"));
  EXPECT_THAT(file, HasSubstr("project_id: proj-1"));
  auto back = container_->GetAgentExecution("exec-one", a.id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->response->content[0].text, "Hello");
  EXPECT_EQ(ToJson(*back)["response"]["usage"], Json::parse(R"({"input_tokens":10,"output_tokens":5})"));

  // Without a window the run still saves and sends nothing anywhere.
  auto quiet = container_->ExecuteAndSaveAgent(nullptr, "exec-two", a.id, AgentInput{{{"topic", ""}}}, "");
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(LastPrompt(), "Write about  for .");  // an empty value counts as given
  EXPECT_EQ(page.Names().size(), 4u);
  EXPECT_EQ(container_->CountAgentExecutions(a.id).value_or(-1), 2);
}

TEST_F(AgentRunTest, ContextAndToolsGoWithTheRequest) {
  Agent a = MakeAgent("Do {{thing}}", {});
  ASSERT_TRUE(container_->AddMemory(a.id, "remember tea"));
  ASSERT_TRUE(container_->UpdateAgentMCPToolSelection({a.id, false, {"files.read"}}));
  convo::fakes::Collector collector;
  AgentInput in{{{"thing", "a < b"}}};
  auto r = container_->ExecuteAgent(a.id, in, collector);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(LastPrompt(), HasSubstr("remember tea"));
  EXPECT_THAT(LastPrompt(), ::testing::EndsWith("\n\nDo a &lt; b"));
  std::lock_guard l(factory_->log->mu);
  EXPECT_THAT(factory_->log->tool_names, ElementsAre("files_read"));
  EXPECT_TRUE(fs::exists(Dir(a.id) / "executions") == false);  // nothing saved
}

TEST_F(AgentRunTest, FailedRunsAreClearErrorsAndSaveNothing) {
  Agent plain = MakeAgent("Hi {{name}}", {{.name = "topic", .required = true}});
  Agent broken = MakeAgent("{{#if x}}never closed", {});
  Agent bad_model = MakeAgent("Hi", {});
  ASSERT_TRUE(container_->UpdateAgentModel(bad_model.id, "no-such-model"));

  struct Case {
    std::string agent_id, execution_id;
    std::string want;
    std::optional<Error> create_error{};
  };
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
    factory_->create_error = c.create_error;
    auto e = container_->ExecuteAndSaveAgent(nullptr, c.execution_id, c.agent_id, AgentInput{}, "");
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().message(), StartsWith(c.want));
  }
  for (const auto& a : {plain, broken, bad_model}) EXPECT_TRUE(ExecutionFiles(a.id).empty()) << a.id;
  EXPECT_FALSE(fs::exists(root_ / "agents" / "exec-f.yaml"));
  EXPECT_EQ(ReadFile(Dir(broken.id) / "prompt.md").value_or(""), "{{#if x}}never closed");  // unchanged

  // A model whose stream breaks off fails the run; what streamed is not saved.
  factory_->create_error.reset();
  factory_->script = {Step{.records = {Rec("chunk", "half")}, .response = Fail("unexpected EOF")}};
  auto cut = container_->ExecuteAndSaveAgent(nullptr, "exec-g", bad_model.id, AgentInput{}, "");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
  EXPECT_TRUE(ExecutionFiles(bad_model.id).empty());
}

// A value must fit its variable's type before anything is sent or saved;
// the defaults that a run fills in are checked too.
TEST_F(AgentRunTest, ValuesMustFitTheirVariablesType) {
  Agent a = MakeAgent("{{count}} {{on}} {{note}}", {{.name = "count", .type = "number"},
                                                   {.name = "on", .type = "boolean"},
                                                   {.name = "note", .type = "text"}});
  Agent with_default = MakeAgent("{{n}}", {{.name = "n", .default_value = "many", .required = true, .type = "int"}});
  struct Case {
    std::string agent_id;
    std::map<std::string, std::string> values;
    std::string error;  // empty: the run goes ahead
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.empty() ? "accepted" : c.error);
    const std::size_t before = factory_->log->histories.size();
    factory_->script = {Step{.records = {Rec("chunk", "ok"), Complete("m", 1, 1)}, .response = convo::fakes::Resp("m", 1, 1)}};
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
  EXPECT_EQ(ExecutionFiles(a.id).size(), 3u);
  EXPECT_TRUE(ExecutionFiles(with_default.id).empty());
}

TEST_F(AgentRunTest, RunsNestOnlyFiveDeep) {
  Agent a = MakeAgent("Hi", {});
  convo::fakes::Collector collector;
  AgentInput in;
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
  std::ofstream(dir / "notes.txt") << "id: x\n";
  std::ofstream(dir / "x.YAML") << "id: x\nagent_id: " << a.id << "\n";
  std::ofstream(dir / "exec-0.yaml") << "id: [unclosed\n";
  std::ofstream(dir / "exec-3.yaml") << "id: exec-3\nagent_id: someone-else\n";
  fs::create_directories(dir / "exec-4.yaml");

  auto list = container_->ListAgentExecutions(a.id);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "exec-1");
  EXPECT_EQ((*list)[1].id, "exec-2");
  auto all = container_->ListAllAgentExecutions();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);  // the other agent's record counts there

  EXPECT_EQ(container_->GetAgentExecution("exec-9", a.id).error().message(), "execution not found: exec-9");
  EXPECT_EQ(container_->GetAgentExecution("..", a.id).error().message(), "execution not found: ..");
  EXPECT_EQ(container_->DeleteAgentExecution("../exec-1", a.id).error().message(), "execution not found: ../exec-1");
  EXPECT_TRUE(container_->DeleteAgentExecution("exec-1", a.id));
  EXPECT_EQ(container_->ListAgentExecutions(a.id)->size(), 1u);
  EXPECT_TRUE(container_->ListAgentExecutions(MustCreate("Fresh").id)->empty());
}

TEST_F(AgentRunTest, ALongVariableValueRunsAndIsSavedWhole) {
  Agent a = MakeAgent("{{{text}}}", {{.name = "text", .required = true}});
  const std::string big(10 * 1024 * 1024, 'v');
  auto e = container_->ExecuteAndSaveAgent(nullptr, "exec-big", a.id, AgentInput{{{"text", big}}}, "");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(LastPrompt().size(), big.size());
  auto back = container_->GetAgentExecution("exec-big", a.id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->variables.at("text"), big);
  // Written whole through a temporary: nothing else lies beside it.
  EXPECT_THAT(ExecutionFiles(a.id), ElementsAre("exec-big.yaml"));
}

}  // namespace
}  // namespace tolvar::agent
