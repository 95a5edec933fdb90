// The in-process servers called as models call them: through the program's
// MCP client over the in-process pair, against the real stores in a fresh
// data folder whose files are checked.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/convo/container.h"
#include "pkg/convo/test_fakes.h"
#include "pkg/inhouse_mcp/servers/agent_management.h"
#include "pkg/inhouse_mcp/servers/agent_tools.h"
#include "pkg/inhouse_mcp/servers/context_tools.h"
#include "pkg/inhouse_mcp/servers/project_tools.h"
#include "pkg/inhouse_mcp/servers/servers.h"
#include "pkg/utils/fs.h"

namespace tolvar::inhouse_mcp::servers {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture for the context and project servers alone, made by their own factories, so no agent
// store or event bus is needed. Tests reach the same data in two ways: through collection_, as a
// tool call, and directly on projects_, the container the servers were given. What one way writes
// can thus be checked by the other.
class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the counter does the same
    // for the tests within one program. The remove_all clears what an earlier process with the
    // same id may have left.
    static int n = 0;
    root_ = fs::temp_directory_path() / ("servers-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "projects");
    projects_ = std::make_shared<project::ProjectContainer>(root_ / "projects", [] { return std::vector<std::string>{}; });
    exchanges_ = std::make_shared<exchange::ExchangeContextManager>();
    auto ctx = NewContextToolsServer(collection_, projects_);
    // A failed ASSERT returns from SetUp, so the dereference below is reached only with a value.
    // The test body is then skipped, but TearDown still runs.
    ASSERT_TRUE(ctx) << ctx.error().message();
    context_server_ = *ctx;
    auto prj = NewProjectToolsServer(collection_, projects_, exchanges_);
    ASSERT_TRUE(prj) << prj.error().message();
    project_server_ = *prj;
  }
  void TearDown() override {
    // The servers work on files under root_, so the collection is stopped before the folder is
    // removed.
    collection_.Stop();
    fs::remove_all(root_);
  }

  // The one text of the answer, with "!" in front when it is an error result.
  std::string Call(const std::string& server, const std::string& tool, Json args, const std::string& exchange = "") {
    tool_call::ToolCall call{.id = "call-1", .name = tool, .input = std::move(args), .server_id = server};
    // Two kinds of failure are kept apart. A call that fails as a whole gives "call failed: ..."
    // without the mark, while a tool that answers with a failure gives "!...". A test that expects
    // a tool's own refusal therefore does not pass on a call that broke down earlier.
    auto r = collection_.ExecuteTool(Context::Background(), call, exchange);
    if (!r) return "call failed: " + r.error().message();
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. Execution goes on
    // after a mismatch, hence the check for empty content before content[0] is read.
    EXPECT_EQ(r->content.size(), 1u);
    if (r->content.empty()) return "<no content>";
    return (r->is_error ? "!" : "") + r->content[0].text;
  }
  std::string Ctx(const std::string& tool, Json args) { return Call(kContextServerID, tool, std::move(args)); }
  std::string Prj(const std::string& tool, Json args, const std::string& exchange = "") {
    return Call(kProjectServerID, tool, std::move(args), exchange);
  }
  // Goes straight to the store, so a test of other tools does not depend on create_project. On
  // failure the test is marked as failed and the id is empty.
  std::string NewProject(const std::string& name, const std::string& description = "") {
    auto p = projects_->CreateProject(name, description);
    EXPECT_TRUE(p) << p.error().message();
    return p ? p->id : "";
  }
  // Repeats the store's folder layout, so that tests can read the file itself instead of trusting
  // what the store reports.
  fs::path MemoryFile(const std::string& project_id, const std::string& id) const {
    return root_ / "projects" / project_id / "context" / "memories" / (id + ".md");
  }
  // "ID: <id>" out of a success text.
  static std::string IdIn(const std::string& text) {
    // Takes the first match, which in the add and create answers is the new item's own line, ahead
    // of "Project ID: ". From "ID: mem-1\nProject ID: p" it returns "mem-1". If no newline
    // follows, the length computed from npos is larger than what remains, and substr stops at the
    // end of the text.
    auto at = text.find("ID: ");
    return at == std::string::npos ? "" : text.substr(at + 4, text.find('\n', at) - at - 4);
  }

  fs::path root_;
  std::shared_ptr<project::ProjectContainer> projects_;
  std::shared_ptr<exchange::ExchangeContextManager> exchanges_;
  framework::InternalMCPServerCollection collection_;
  // SetUp makes no Keep call, so the fixture holds the two references that
  // InitializeInternalServers would hand to the collection.
  std::shared_ptr<ContextToolsServer> context_server_;
  std::shared_ptr<ProjectToolsServer> project_server_;
};

// Pins what a client is told about the tools. Schemas are compared as parsed JSON, so the layout
// of the literals does not matter, but the order inside a "required" array does.
TEST_F(ServersTest, BothServersListTheirToolsWithSchemas) {
  auto servers = collection_.GetServers();
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->at(kContextServerID).info.name, "Tolvar Context Tools");
  EXPECT_EQ(servers->at(kProjectServerID).info.name, "Tolvar Project Tools");
  EXPECT_EQ(servers->at(kContextServerID).tools.size(), 8u);
  EXPECT_EQ(servers->at(kProjectServerID).tools.size(), 7u);
  for (const auto& t : servers->at(kContextServerID).tools) {
    if (t.name != "update_memory") continue;
    EXPECT_EQ(t.description, "Updates an existing memory in a project context");
    EXPECT_EQ(t.input_schema, Json::parse(R"({"type":"object","properties":{
      "project_id":{"type":"string","description":"ID of the project"},
      "memory_id":{"type":"string","description":"ID of the memory to update"},
      "content":{"type":"string","description":"Updated content of the memory"}},
      "required":["project_id","memory_id","content"]})"));
  }
  for (const auto& t : servers->at(kProjectServerID).tools) {
    // A tool without parameters still has an object schema, with empty properties and no
    // "required" key.
    if (t.name == "list_projects") {
      EXPECT_EQ(t.input_schema, Json::parse(R"({"type":"object","properties":{}})"));
    }
    if (t.name == "create_project") {
      // Only name is required, so a project can be made without a description, as the Kitchen one
      // is further down.
      EXPECT_EQ(t.input_schema["required"], Json::parse(R"(["name"])"));
    }
  }
}

// Follows one memory through add, update and get, with a look at its file after each write, then
// checks the previews in the listing, and then takes an instruction along a similar path.
TEST_F(ServersTest, ContextToolsAddListGetAndUpdateOnDisk) {
  const std::string p = NewProject("Notes");
  const std::string added = Ctx("add_memory", {{"project_id", p}, {"content", "likes tea"}});
  ASSERT_THAT(added, StartsWith("Memory added successfully.\nID: mem-"));
  EXPECT_THAT(added, HasSubstr("\nProject ID: " + p));
  const std::string mem = IdIn(added);
  EXPECT_EQ(ReadFile(MemoryFile(p, mem)).value_or("<missing>"), "likes tea");

  EXPECT_EQ(Ctx("update_memory", {{"project_id", p}, {"memory_id", mem}, {"content", "likes green tea"}}),
            "Memory updated successfully.\nID: " + mem + "\nProject ID: " + p);
  EXPECT_EQ(ReadFile(MemoryFile(p, mem)).value_or("<missing>"), "likes green tea");
  EXPECT_EQ(Ctx("get_memory", {{"project_id", p}, {"memory_id", mem}}), "Memory ID: " + mem + "\n\nlikes green tea");

  // The two sides of the preview limit. The text of 100 bytes is shown whole, with the line ending
  // directly after it. The one of 101 bytes loses its final "c" and gets "..." instead.
  const std::string hundred(100, 'a');
  const std::string longer = std::string(100, 'b') + "c";
  ASSERT_THAT(Ctx("add_memory", {{"project_id", p}, {"content", hundred}}), StartsWith("Memory added"));
  ASSERT_THAT(Ctx("add_memory", {{"project_id", p}, {"content", longer}}), StartsWith("Memory added"));
  const std::string listing = Ctx("list_memories", {{"project_id", p}});
  // Three entries are the tea memory and the two just added. Which comes first is left open, since
  // only the start of entry 1 is compared.
  EXPECT_THAT(listing, StartsWith("Found 3 memories in project:\n\n1. Memory ID: "));
  EXPECT_THAT(listing, HasSubstr("   Content preview: " + hundred + "\n\n"));
  EXPECT_THAT(listing, HasSubstr("   Content preview: " + std::string(100, 'b') + "...\n\n"));

  const std::string ins = IdIn(Ctx("add_instruction", {{"project_id", p}, {"content", "be brief"}}));
  ASSERT_THAT(ins, StartsWith("ins-"));
  EXPECT_EQ(Ctx("update_instruction", {{"project_id", p}, {"instruction_id", ins}, {"content", "be briefer"}}),
            "Instruction updated successfully.\nID: " + ins + "\nProject ID: " + p);
  EXPECT_EQ(Ctx("get_instruction", {{"project_id", p}, {"instruction_id", ins}}),
            "Instruction ID: " + ins + "\n\nbe briefer");
  EXPECT_THAT(Ctx("list_instructions", {{"project_id", p}}),
              StartsWith("Found 1 instructions in project:\n\n1. Instruction ID: " + ins + "\n"));
  // The 43 bytes reach just past the first letter of the id, the "b" made from "Bare". The rest of
  // the id is not known ahead.
  EXPECT_EQ(Ctx("list_instructions", {{"project_id", NewProject("Bare")}}).substr(0, 43),
            "No instructions found in project with ID: b");
}

// Each case must come back as an error result. Some fail on a missing or wrongly typed parameter,
// some on an id the store does not have, and some on an id that climbs out of its folder with
// "../".
TEST_F(ServersTest, ContextToolsRefuseBadInputWithTheirTexts) {
  const std::string p = NewProject("Notes");
  struct Case {
    std::string tool;
    Json args;
    std::string want;  // the start of the error text
  };
  // Parameters are checked in turn: with project_id null and content absent, the answer names
  // project_id, and update_memory without memory_id and content names memory_id. An empty
  // project_id is still a string, so it passes that check and fails only when the store tries to
  // load the project.
  const std::vector<Case> cases = {
      {"add_memory", {{"project_id", 7}, {"content", "x"}}, "!Missing or invalid 'project_id' parameter"},
      {"add_memory", {{"project_id", nullptr}}, "!Missing or invalid 'project_id' parameter"},
      {"add_memory", {{"project_id", p}}, "!Missing or invalid 'content' parameter"},
      {"update_memory", {{"project_id", p}}, "!Missing or invalid 'memory_id' parameter"},
      {"get_instruction", {{"project_id", p}, {"instruction_id", false}}, "!Missing or invalid 'instruction_id' parameter"},
      {"add_memory", {{"project_id", ""}, {"content", "x"}}, "!Failed to add memory: failed to load project: "},
      {"add_memory", {{"project_id", "../" + p}, {"content", "x"}}, "!Failed to add memory: "},
      {"update_memory", {{"project_id", p}, {"memory_id", "mem-nothere"}, {"content", "x"}},
       "!Failed to update memory: memory not found: mem-nothere"},
      {"get_memory", {{"project_id", p}, {"memory_id", "../../project"}}, "!Failed to get memory: "},
      {"list_memories", {{"project_id", "ghost"}}, "!Failed to list memories: failed to load project: project not found: ghost"},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT line, so the trace is what tells them apart in a failure message.
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    EXPECT_THAT(Ctx(c.tool, c.args), StartsWith(c.want));
  }
  // Nothing was written by any of them.
  EXPECT_FALSE(fs::exists(root_ / "projects" / p / "context" / "memories" / "mem-nothere.md"));
  // The line above shows that an update does not create the memory it failed to find. This one
  // shows that no refused add left a memory in p, which does exist.
  EXPECT_TRUE(projects_->ListMemories(p)->empty());
}

// The tools tested here take no project id. The exchange id sent beside the arguments leads to the
// registered exchange, and its project_id to the project. The test covers a lookup that works and
// the ways it can fail: no exchange id, an unknown one, an exchange without a project, and one
// that has been unregistered.
TEST_F(ServersTest, CurrentProjectToolsFindTheTurnThroughItsExchange) {
  const std::string p = NewProject("Garden", "Plants and soil");
  exchanges_->RegisterExchange({.exchange_id = "ex-turn", .conversation_id = "c1", .project_id = p});
  // An empty project_id marks a conversation that belongs to no project. The exchange is found,
  // but the tools must still refuse.
  exchanges_->RegisterExchange({.exchange_id = "ex-loose", .conversation_id = "c2", .project_id = ""});

  EXPECT_EQ(Prj("add_to_current_project_memory", {{"content", "tomatoes need sun"}}, "ex-turn"),
            "Added memory to current project (ID: " + p + ")");
  auto memories = projects_->ListMemories(p);
  ASSERT_EQ(memories->size(), 1u);
  EXPECT_EQ(ReadFile(MemoryFile(p, memories->at(0).id)).value_or("<missing>"), "tomatoes need sun");
  // Empty content is accepted, because only a missing or non-string value is refused. It is stored
  // as it is and shows up below as "1. " with nothing after it.
  EXPECT_EQ(Prj("add_to_current_project_instructions", {{"content", ""}}, "ex-turn"),
            "Added instruction to current project (ID: " + p + ")");
  EXPECT_EQ(projects_->ListInstructions(p)->at(0).content, "");

  fs::create_directories(root_ / "beds");
  ASSERT_TRUE(projects_->AddContextFolder(p, (root_ / "beds").string(), context::kAlwaysInclude, {}));
  // Compares the whole text, which fixes the order of the sections (memories, instructions,
  // folders), the count in each heading and the blank lines between them.
  EXPECT_EQ(Prj("get_current_project_context", Json::object(), "ex-turn"),
            "Project: Garden\nDescription: Plants and soil\n\nMemories (1):\n1. tomatoes need sun\n"
            "\nInstructions (1):\n1. \n\nContext Folders (1):\n1. " +
                (root_ / "beds").string() + "\n");
  // Both items are shorter than the preview limit, so no cut mark may appear.
  EXPECT_EQ(Prj("get_current_project_context", Json::object(), "ex-turn").find("..."), std::string::npos);

  struct Case {
    std::string tool, exchange;
    Json args;
    std::string want;
  };
  // The first case lacks both the exchange id and the content and is told about the conversation,
  // so the project is looked up before the content is checked. The last has a good exchange, and
  // only then does the bad content decide the answer. The texts for ex-loose differ because each
  // add tool points to its own counterpart that takes a project_id.
  const std::vector<Case> cases = {
      {"add_to_current_project_memory", "", Json::object(), "!No conversation context available"},
      {"add_to_current_project_memory", "ex-gone", {{"content", "x"}}, "!Exchange context not found"},
      {"add_to_current_project_memory", "ex-loose", {{"content", "x"}},
       "!Current conversation has no project. Use add_to_project_memory with explicit project_id instead."},
      {"add_to_current_project_instructions", "ex-loose", {{"content", "x"}},
       "!Current conversation has no project. Use add_to_project_instructions with explicit project_id instead."},
      {"get_current_project_context", "ex-loose", Json::object(), "!Current conversation has no project context."},
      {"add_to_current_project_memory", "ex-turn", {{"content", 5}}, "!Missing or invalid 'content' parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.exchange);
    EXPECT_EQ(Prj(c.tool, c.args, c.exchange), c.want);
  }
  // The exchange is looked up on every call, so the id that worked above stops working once it is
  // unregistered. The count below stays at 1, the tomatoes memory, so the late call wrote nothing.
  exchanges_->UnregisterExchange("ex-turn");
  EXPECT_EQ(Prj("add_to_current_project_memory", {{"content", "late"}}, "ex-turn"), "!Exchange context not found");
  EXPECT_EQ(projects_->ListMemories(p)->size(), 1u);
}

// Works the tools that need no exchange, so no call here passes an exchange id. Projects are made
// and listed through the tools, then filled by explicit id, and the store and disk are checked
// alongside.
TEST_F(ServersTest, ProjectToolsCreateListAndAddByProjectId) {
  EXPECT_EQ(Prj("list_projects", Json::object()), "No projects found.");
  const std::string created = Prj("create_project", {{"name", "Kitchen"}});
  ASSERT_THAT(created, StartsWith("Project created successfully.\nID: kitchen-"));
  // The Description line is present even when none was given, with nothing after the colon and
  // space.
  EXPECT_THAT(created, ::testing::EndsWith("\nName: Kitchen\nDescription: "));
  const std::string id = IdIn(created);
  EXPECT_TRUE(fs::exists(root_ / "projects" / id / "project.yaml"));
  EXPECT_TRUE(fs::is_directory(root_ / "projects" / id / "context"));
  ASSERT_THAT(Prj("create_project", {{"name", "Attic"}, {"description", "Boxes"}}), StartsWith("Project created"));

  const std::string listing = Prj("list_projects", Json::object());
  // Attic is listed first though it was made second, so the listing does not follow the order of
  // creation.
  EXPECT_THAT(listing, StartsWith("Found 2 projects:\n\n1. Attic (ID: attic-"));
  // Unlike the answer to create_project, the listing leaves out the line of an empty description:
  // Kitchen's entry goes from its id straight to the blank line.
  EXPECT_THAT(listing, HasSubstr(")\n   Description: Boxes\n\n2. Kitchen (ID: " + id + ")\n\n"));

  EXPECT_EQ(Prj("add_to_project_memory", {{"project_id", id}, {"content", "knives left"}}),
            "Added memory to project " + id);
  EXPECT_EQ(projects_->ListMemories(id)->at(0).content, "knives left");
  EXPECT_EQ(Prj("add_to_project_instructions", {{"project_id", id}, {"content", "tidy"}}),
            "Added instruction to project " + id);

  // This tool refuses an empty project_id itself, with its own text. The context server's
  // add_memory passes the same value on and reports the store's failure instead.
  EXPECT_EQ(Prj("add_to_project_memory", {{"project_id", ""}, {"content", "x"}}),
            "!Missing required parameter: project_id");
  EXPECT_EQ(Prj("add_to_project_memory", {{"project_id", id}}), "!Missing or invalid 'content' parameter");
  EXPECT_THAT(Prj("add_to_project_memory", {{"project_id", "../" + id}, {"content", "x"}}),
              StartsWith("!Failed to add memory: "));
  EXPECT_EQ(Prj("create_project", {{"name", 3}}), "!Missing or invalid 'name' parameter");
  // Three spaces are a valid string for the parameter check. It is the store that turns down a
  // blank name, and its message is passed on behind the tool's prefix.
  EXPECT_THAT(Prj("create_project", {{"name", "   "}}), StartsWith("!Failed to create project: project name cannot be empty"));
  // Still Kitchen and Attic, so neither refused create left a project behind.
  EXPECT_EQ(projects_->ListProjects()->size(), 2u);
}

// The limit counts bytes, not characters. The content is 99 + 2 + 4 = 105 bytes, and the cut after
// 100 keeps the 99 letters and only the first byte of the accented one. That lone byte is not
// valid UTF-8, so U+FFFD, the bytes EF BF BD, stands in its place before "...".
TEST_F(ServersTest, PreviewsCutAtOneHundredBytes) {
  const std::string p = NewProject("Cut");
  exchanges_->RegisterExchange({.exchange_id = "ex", .project_id = p});
  // A two-byte character across the cut: the answer's writer replaces the half.
  const std::string content = std::string(99, 'x') + "\xc3\xa9" + "tail";
  ASSERT_TRUE(projects_->AddMemory(p, content));
  const std::string text = Prj("get_current_project_context", Json::object(), "ex");
  EXPECT_THAT(text, HasSubstr("1. " + std::string(99, 'x') + "\xef\xbf\xbd..."));
  // The context server's listing must cut the same memory in the same way as the project server's
  // summary.
  EXPECT_THAT(Ctx("list_memories", {{"project_id", p}}), HasSubstr(std::string(99, 'x') + "\xef\xbf\xbd...\n"));
}

// --- The four servers as start-up makes them, with the agent store ---

namespace agents_test {

using convo::fakes::Rec;
using convo::fakes::Step;

// Fixture for the whole family, made by InitializeInternalServers over a real agent store. Only
// the model and the tool source are fakes: a run goes from the tool call through the store and a
// real conversation container to the scripted answer, and the factory's log keeps what the model
// was sent.
class AgentServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root_ = fs::temp_directory_path() / ("agent-servers-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "projects");
    projects_ = std::make_shared<project::ProjectContainer>(root_ / "projects", [] { return std::vector<std::string>{}; });
    exchanges_ = std::make_shared<exchange::ExchangeContextManager>();
    // The agent store and the servers share this bus. It is how a change of an agent's exposure in
    // the store reaches the list of agent tools.
    bus_ = events::NewEventBus(100);
    factory_ = std::make_shared<convo::fakes::FakeFactory>();
    // The two chunks are streamed one after the other, and a run's answer is the two joined:
    // "Agent says hi".
    factory_->script = {Step{.records = {Rec("chunk", "Agent "), Rec("chunk", "says hi")},
                             .response = convo::fakes::Resp("m", 1, 1)}};
    aimaker::testing::SetAIMaker(std::shared_ptr<aimaker::AIMaker>(factory_));
    tools_ = std::make_shared<convo::fakes::FakeToolSource>();
    // Empties the fake's list, so that the agents' conversations are offered no tools.
    tools_->tools.clear();
    creator_ = std::make_shared<convo::ConversationContainer>(tools_);
    auto run_tools = std::make_shared<agent::RunTools>();
    run_tools->creator.Fill(creator_);
    run_tools->tools.Fill(tools_);
    auto agents = agent::NewAgentContainer(root_ / "agents", run_tools, bus_);
    ASSERT_TRUE(agents) << agents.error().message();
    agents_ = *agents;
    // Success here does not prove that the agent servers came up, since their failures are only
    // logged. The first test below checks that they are there.
    auto family = InitializeInternalServers(projects_, agents_, bus_, exchanges_);
    ASSERT_TRUE(family) << family.error().message();
    family_ = *family;
  }
  void TearDown() override {
    // Null when an ASSERT in SetUp ended it early, because TearDown runs even then. The servers
    // are stopped first, then the bus they were given, and the folder goes last.
    if (family_) family_->Stop();
    (void)bus_->Shutdown(Context::Background());
    fs::remove_all(root_);
  }

  Result<tool_call::ToolResult> Raw(const std::string& server, const std::string& tool, Json args,
                                         const std::string& exchange = "") {
    // Returns the whole Result, unlike Call in the fixture above, because the agent servers report
    // a refusal as a failed call and the tests need its message.
    tool_call::ToolCall call{.id = "c", .name = tool, .input = std::move(args), .server_id = server};
    return family_->ExecuteTool(Context::Background(), call, exchange);
  }
  // The JSON document of a management tool's answer.
  Json Manage(const std::string& tool, Json args, const std::string& exchange = "") {
    auto r = Raw(kAgentManagementServerID, tool, std::move(args), exchange);
    EXPECT_TRUE(r) << tool << ": " << r.error().message();
    if (!r || r->content.empty()) return Json();
    // An answer that is not JSON marks the test as failed and yields a null document.
    auto doc = ParseJson(r->content[0].text);
    EXPECT_TRUE(doc) << r->content[0].text;
    return doc.value_or(Json());
  }
  std::string ManageError(const std::string& tool, Json args) {
    // An unexpected success becomes a text that matches none of the expected errors, so the
    // comparison fails with a readable message.
    auto r = Raw(kAgentManagementServerID, tool, std::move(args));
    return r ? "<succeeded>" : r.error().message();
  }
  std::vector<std::string> AgentToolNames() {
    std::vector<std::string> out;
    // Reads the list held by the family's own client for the agent tools server. It is sorted, so
    // that comparisons do not depend on the order of arrival. A client that cannot be had gives an
    // empty list too.
    auto client = family_->GetClient(std::string(kAgentToolsServerID));
    if (!client) return out;
    for (const auto& t : (*client)->GetTools()) out.push_back(t.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The bus hands events over on its own thread; the refreshed list follows.
  bool WaitForAgentTools(const std::vector<std::string>& want) {
    // Polls every 10 ms and returns at the first match, so the limit of 120 seconds costs time
    // only when the list never fits. The whole list is compared, so a leftover tool keeps it
    // waiting just as a missing one does. The wanted names must be given in sorted order.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < end;) {
      if (AgentToolNames() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path root_;
  std::shared_ptr<project::ProjectContainer> projects_;
  std::shared_ptr<exchange::ExchangeContextManager> exchanges_;
  std::shared_ptr<events::EventBus> bus_;
  std::shared_ptr<agent::AgentContainer> agents_;
  std::shared_ptr<convo::fakes::FakeFactory> factory_;
  std::shared_ptr<convo::fakes::FakeToolSource> tools_;
  std::shared_ptr<convo::ConversationContainer> creator_;  // the store holds it weakly
  std::shared_ptr<framework::InternalMCPServerCollection> family_;
};

TEST_F(AgentServersTest, StartUpListsTheFourServersInTheirOrderOfMaking) {
  auto servers = family_->GetServers();
  ASSERT_TRUE(servers);
  std::vector<std::string> ids;
  for (const auto& [id, d] : *servers) ids.push_back(id);
  // The ids are compared without regard to order: what counts is that these four are there and no
  // other.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("tolvar_context", "tolvar_project", "tolvar_agents",
                                                 "tolvar_agent_management"));
  // Running, but with no exposed agent it has no tool and shows as stopped.
  EXPECT_EQ(servers->at("tolvar_agents").status, "stopped");
  EXPECT_EQ(servers->at("tolvar_agent_management").status, "running");
  EXPECT_EQ(servers->at("tolvar_agent_management").tools.size(), 9u);
  // The servers already run at this point, and starting the family once more must still succeed.
  EXPECT_TRUE(family_->Start());

  // This second family has its own collection over the same stores and bus. It is stopped here
  // because TearDown knows only family_.
  auto bare = InitializeInternalServers(projects_, nullptr, bus_, exchanges_);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->GetServers()->size(), 2u);
  (*bare)->Stop();
}

// Takes one agent from its creation through a new prompt, a memory and an instruction, comparing
// the tool's answers with the files and the store. Refused calls follow at the end, with a check
// that they changed nothing.
TEST_F(AgentServersTest, ManagementCreatesChangesAndFillsAgentsOnDisk) {
  Json created = Manage("create_agent", {{"name", "Code Reviewer"},
                                         {"description", "Reviews <code> & more"},
                                         {"prompt_template", "Review {{file}} for {{focus}}"}});
  const std::string id = created.value("agent_id", "");
  ASSERT_THAT(id, StartsWith("code-reviewer-"));
  EXPECT_EQ(created["variables"].size(), 2u);
  // The variables come from the template: each placeholder becomes a required string with a stock
  // description.
  EXPECT_EQ(created["variables"][0], Json::parse(R"({"name":"file","description":"Variable file from template",
                                                    "required":true,"type":"string"})"));
  EXPECT_EQ(ReadFile(root_ / "agents" / id / "prompt.md").value_or(""), "Review {{file}} for {{focus}}");

  // A declared variable the new template still uses keeps its declaration.
  ASSERT_TRUE(agents_->UpdateAgentVariables(id, {{.name = "file", .description = "Which file", .default_value = "a.cc",
                                                  .required = false}}));
  // Before this call the agent declares file alone, as set just above. The new template uses file
  // and style, so file keeps its description, default and optional state, and style is added. That
  // makes two, in the answer as in the store.
  Json updated = Manage("update_agent_prompt", {{"agent_id", id}, {"prompt_template", "Look at {{file}} and {{style}}"}});
  EXPECT_EQ(updated["variables"][0], Json::parse(R"({"name":"file","description":"Which file","default_value":"a.cc",
                                                    "required":false})"));
  EXPECT_EQ(updated["variables"][1]["name"], "style");
  EXPECT_EQ(agents_->GetAgent(id)->variables.size(), 2u);

  Json memory = Manage("add_agent_memory", {{"agent_id", id}, {"title", "Note"}, {"content", "abc"}});
  EXPECT_EQ(memory["success"], true);
  const std::string mem = memory.value("memory_id", "");
  // The title is not kept apart: it becomes a heading in front of the content, with a blank line
  // between, and the two are stored as one text.
  EXPECT_EQ(ReadFile(root_ / "agents" / id / "context" / "memories" / (mem + ".md")).value_or(""), "# Note\n\nabc");
  Json instruction = Manage("add_agent_instruction", {{"agent_id", id}, {"title", "Tone"}, {"content", "kind"}});
  EXPECT_EQ(agents_->ListInstructions(id)->at(0).content, "# Tone\n\nkind");
  EXPECT_EQ(instruction.value("instruction_id", ""), agents_->ListInstructions(id)->at(0).id);

  // Documents: keys in byte order at every level built here, markup escaped.
  auto raw = Raw(kAgentManagementServerID, "get_agent_prompt", {{"agent_id", id}});
  // These checks read the raw text, because parsing it as Manage does would lose the key order,
  // the indentation and the escapes.
  ASSERT_TRUE(raw);
  const std::string& text = raw->content[0].text;
  EXPECT_THAT(text, StartsWith("{\n  \"agent_id\": \"" + id + "\",\n  \"prompt_template\": "));
  auto listed = Raw(kAgentManagementServerID, "list_agents", Json::object());
  ASSERT_TRUE(listed);
  EXPECT_THAT(listed->content[0].text, HasSubstr("\"description\": \"Reviews \\u003ccode\\u003e \\u0026 more\""));
  // Six spaces are three levels of two each: the document, its list and the agent in it.
  EXPECT_THAT(listed->content[0].text, HasSubstr("{\n      \"created_at\": "));

  Json details = Manage("get_agent_details", {{"agent_id", id}});
  EXPECT_EQ(details["execution_count"], 0);
  EXPECT_EQ(details["exposed_as_mcp"], false);
  // For an agent that was never exposed and has no tools chosen, these keys are left out
  // altogether, not sent as null or empty.
  EXPECT_FALSE(details.contains("mcp_tool_settings"));
  EXPECT_FALSE(details.contains("selected_mcp_tools"));

  struct Case {
    std::string tool;
    Json args;
    std::string want;
  };
  // A name of one space passes the type check and is turned down by the store. Saving a run needs
  // a project_id, and the call is refused without one.
  const std::vector<Case> cases = {
      {"create_agent", {{"name", "x"}, {"description", "d"}}, "prompt_template must be a string"},
      {"create_agent", {{"name", " "}, {"description", "d"}, {"prompt_template", "t"}},
       "failed to create agent: agent name cannot be empty"},
      {"update_agent_prompt", {{"agent_id", "../" + id}, {"prompt_template", "x"}}, "failed to get agent: agent not found: ../"},
      {"add_agent_memory", {{"agent_id", id}, {"title", 1}}, "title must be a string"},
      {"run_agent", {{"agent_id", id}, {"variables", Json::array()}}, "variables must be an object"},
      {"run_agent", {{"agent_id", id}, {"variables", Json::object()}, {"save_execution", true}},
       "project_id is required when save_execution is true"},
      {"get_agent_details", {{"agent_id", "ghost"}}, "failed to get agent: agent not found: ghost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The tool's own message follows a fixed prefix in the failed call, where the context and
    // project servers would answer with an error result.
    EXPECT_THAT(ManageError(c.tool, c.args), HasSubstr("tool execution failed: " + c.want));
  }
  // The refused update left the prompt of the earlier one in place, and neither refused
  // create_agent added an agent.
  EXPECT_EQ(ReadFile(root_ / "agents" / id / "prompt.md").value_or(""), "Look at {{file}} and {{style}}");
  EXPECT_EQ(agents_->ListAgents()->size(), 1u);
}

// Exposes an agent, runs it as a tool, runs it again through the management server with and
// without saving, and takes the tool away. The tool list follows the store through the bus, so the
// test waits for it after each change of exposure.
TEST_F(AgentServersTest, ExposedAgentsComeAndGoAsToolsAndRunWithTheirArguments) {
  Json created = Manage("create_agent", {{"name", "Code Reviewer"}, {"description", "Reviews"},
                                         {"prompt_template", "n={{n}} ok={{ok}} list={{{list}}} big={{big}}"}});
  const std::string id = created.value("agent_id", "");
  Json exposed = Manage("expose_agent_as_mcp", {{"agent_id", id}});
  // No tool_id was given, so it is made from the name: "Code Reviewer" becomes "code_reviewer",
  // with an underscore where the agent's id has a hyphen.
  EXPECT_EQ(exposed["tool_id"], "code_reviewer");
  EXPECT_EQ(exposed["message"], "Agent 'Code Reviewer' is now exposed as MCP tool 'code_reviewer'");
  // The answer to expose_agent_as_mcp can arrive before the list has changed, and a call made too
  // soon would not find the tool.
  ASSERT_TRUE(WaitForAgentTools({"code_reviewer"}));
  auto servers = family_->GetServers();
  EXPECT_EQ(servers->at("tolvar_agents").status, "running");
  // One required argument for each placeholder: n, ok, list and big.
  EXPECT_EQ(servers->at("tolvar_agents").tools[0].input_schema["required"].size(), 4u);

  auto r = Raw(std::string(kAgentToolsServerID), "code_reviewer",
               {{"n", 3}, {"ok", true}, {"list", {"a", "b"}}, {"big", 1000000}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content[0].text, "Agent says hi");
  {
    // The fake's log has its own mutex, which must be held while the histories are read.
    std::lock_guard l(factory_->log->mu);
    const auto& history = factory_->log->histories.back();
    const auto& blocks = history[history.size() - 2].content_blocks.content;
    // Arguments are turned into text before they fill the template: 3 gives "3", true gives
    // "true", the array gives compact JSON and 1000000 gives "1e+06". The triple braces around
    // list are Mustache's form for unescaped text, and its quotes arrive as plain quotes.
    EXPECT_EQ(std::get<aiclient::TextContent>(blocks[0]).text, "n=3 ok=true list=[\"a\",\"b\"] big=1e+06");
  }

  // A second agent cannot take the same tool name.
  const std::string other = agents_->CreateAgent("Other", "")->id;
  EXPECT_THAT(ManageError("expose_agent_as_mcp", {{"agent_id", other}, {"tool_id", "code_reviewer"}}),
              HasSubstr("tool id code_reviewer is already used by agent Code Reviewer"));
  EXPECT_THAT(ManageError("expose_agent_as_mcp", {{"agent_id", other}, {"tool_id", "has space"}}),
              HasSubstr("invalid tool id \"has space\""));
  // Neither the taken tool id nor the malformed one may leave the agent exposed.
  EXPECT_FALSE(agents_->GetAgent(other)->expose_as_mcp_tool);

  // Saved runs through the management server go to the agent's folder.
  const Json vars = {{"n", 1}, {"ok", nullptr}, {"list", "x"}, {"big", 2.5}};
  Json saved =
      Manage("run_agent", {{"agent_id", id}, {"variables", vars}, {"save_execution", true}, {"project_id", "p"}});
  EXPECT_EQ(saved["response"], "Agent says hi");
  const std::string exec = saved.value("execution_id", "");
  auto e = agents_->GetAgentExecution(exec, id);
  ASSERT_TRUE(e) << e.error().message();
  // A null value counts as given and is stored as the text "<nil>".
  EXPECT_EQ(e->variables.at("ok"), "<nil>");
  EXPECT_EQ(e->variables.at("big"), "2.5");
  EXPECT_EQ(e->project_id, "p");
  EXPECT_EQ(Manage("run_agent", {{"agent_id", id}, {"variables", vars}, {"save_execution", "true"}})
                .value("response", "?"),
            "Agent says hi");  // "true" as text does not save
  // Only the run with save_execution set to a real true is stored. The call through the agent's
  // own tool left no record either.
  EXPECT_EQ(agents_->ListAgentExecutions(id)->size(), 1u);

  // Un-exposing and deleting take the tool away again.
  ASSERT_TRUE(agents_->UpdateAgentMCPExposure(id, {.expose_as_mcp_tool = false}));
  ASSERT_TRUE(WaitForAgentTools({}));
  auto gone = Raw(std::string(kAgentToolsServerID), "code_reviewer", Json::object());
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), HasSubstr("tool not found: code_reviewer"));
}

// The depth comes from the exchange that makes the call. Depths 0 and one below the cap may run,
// and a depth equal to the cap is refused.
TEST_F(AgentServersTest, NestedRunsStopAtTheDepthCap) {
  const std::string id = agents_->CreateAgent("Echo", "")->id;
  ASSERT_TRUE(agents_->UpdateAgentMCPExposure(id, {.expose_as_mcp_tool = true}));
  // Exposed in the store without a tool id, the agent gets its own id as the tool's name, not one
  // made from its name as expose_agent_as_mcp does.
  ASSERT_TRUE(WaitForAgentTools({id}));
  for (int depth : {0, agent::kMaxAgentRunDepth - 1}) {
    exchanges_->RegisterExchange({.exchange_id = "ex", .agent_depth = depth});
    auto ok = Raw(std::string(kAgentToolsServerID), id, Json::object(), "ex");
    EXPECT_TRUE(ok) << depth << ": " << ok.error().message();
  }
  // Registering the same id again replaces the earlier depth.
  exchanges_->RegisterExchange({.exchange_id = "ex", .agent_depth = agent::kMaxAgentRunDepth});
  // An agent can be started by its own tool or by run_agent, and both must keep to the limit.
  for (const auto& [server, tool, args] :
       std::vector<std::tuple<std::string, std::string, Json>>{
           {std::string(kAgentToolsServerID), id, Json::object()},
           {kAgentManagementServerID, "run_agent", {{"agent_id", id}, {"variables", Json::object()}}}}) {
    auto deep = Raw(server, tool, args, "ex");
    ASSERT_FALSE(deep);
    EXPECT_THAT(deep.error().message(),
                HasSubstr("failed to execute agent: agent runs nest too deeply: at most 5 agent runs"));
  }
}

// Eight threads call the four servers, two threads to each, while another creates, exposes and
// deletes agents. The list of agent tools thus changes while runner is being called from it, and
// no call may fail.
TEST_F(AgentServersTest, CallsOnAllFourServersWhileAgentsComeAndGo) {
  const std::string p = projects_->CreateProject("Busy", "")->id;
  const std::string runner = agents_->CreateAgent("Runner", "")->id;
  ASSERT_TRUE(agents_->UpdateAgentMCPExposure(runner, {.expose_as_mcp_tool = true}));
  ASSERT_TRUE(WaitForAgentTools({runner}));
  exchanges_->RegisterExchange({.exchange_id = "ex", .project_id = p});

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::jthread churn([&] {
    for (int i = 0; i < 20; ++i) {
      auto a = agents_->CreateAgent("Churn " + std::to_string(i), "");
      // An agent that could not be made is passed over, since failures counts only the callers'
      // calls.
      if (!a) continue;
      (void)agents_->UpdateAgentMCPExposure(a->id, {.expose_as_mcp_tool = true});
      (void)agents_->DeleteAgent(a->id);
    }
    done = true;
  });
  std::vector<std::jthread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        Result<tool_call::ToolResult> r;
        switch (t % 4) {
          case 0: r = Raw(kContextServerID, "add_memory", {{"project_id", p}, {"content", "m"}}); break;
          case 1: r = Raw(kProjectServerID, "add_to_current_project_memory", {{"content", "c"}}, "ex"); break;
          case 2: r = Raw(std::string(kAgentToolsServerID), runner, Json::object()); break;
          case 3: r = Raw(kAgentManagementServerID, "list_agents", Json::object()); break;
        }
        // Counts both kinds of failure, as the servers differ in how they report one.
        if (!r || r->is_error) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so every call has ended before the counts are read.
  callers.clear();
  churn.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(failures.load(), 0);
  // Cases 0 and 1 write to the same project: 4 threads with 5 calls each make 20. A smaller number
  // would mean that writes running side by side had lost one another.
  EXPECT_EQ(projects_->ListMemories(p)->size(), 20u);
  // The temporary agents are gone from the store by now, but the events about them may still be on
  // their way, so the list is given time to settle on runner alone.
  EXPECT_TRUE(WaitForAgentTools({runner}));
}

}  // namespace agents_test

}  // namespace
}  // namespace tolvar::inhouse_mcp::servers
