/*
 * Tests the joined tool collection: naming, routing, selection, result texts, and the life of
 * servers whose definitions change. One fixture puts a scripted in-process family behind a real
 * collection and checks what that family received; the other starts real fake-server processes
 * through the external container. Both work in a fresh temporary folder with an in-memory keyring,
 * and both stop the servers before that folder is removed. Two small tests cover the exchange
 * registry alone and a factory that fails.
 */
#include "pkg/mcp_collection/collection.h"

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/mcp/config/store.h"
#include "pkg/secrets/keyring.h"
#include "pkg/secrets/secrets.h"
#include "pkg/utils/ksuid.h"

namespace tolvar::mcp_collection {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// An in-process family with fixed servers that records the calls it gets.
class ScriptedFamily : public tool_source::MCPServerCollection {
 public:
  // Maps a server id to its tool names. The names feed the listing only; ExecuteTool answers any
  // name, listed or not.
  explicit ScriptedFamily(std::map<std::string, std::vector<std::string>> tools) : tools_(std::move(tools)) {}

  Result<tool_call::ToolResult> ExecuteTool(const Context&, const tool_call::ToolCall& call, const std::string& exchange_id) override {
    std::lock_guard l(mu_);
    // Recorded before the outcome is chosen, so failing calls are seen too. The form is
    // server|tool|exchange, as in "fs|read_file|ex-1".
    calls.push_back(call.server_id + "|" + call.name + "|" + exchange_id);
    // Certain tool names choose the outcome: "fails" is a failed call, "own_error" a call that
    // worked but whose result is marked as an error, and "two" a result with two texts, which must
    // stay a list. Any other name gives one text.
    if (call.name == "fails") return Fail("the family failed");
    if (call.name == "own_error") {
      return tool_call::ToolResult{.call_id = call.id, .is_error = true, .content = {{.type = "text", .text = "no such file"}}};
    }
    if (call.name == "two") {
      return tool_call::ToolResult{.call_id = call.id, .content = {{.type = "text", .text = "a"}, {.type = "text", .text = "b"}}};
    }
    return tool_call::ToolResult{.call_id = call.id, .content = {{.type = "text", .text = "ran " + call.name}}};
  }
  std::vector<tool_call::ToolDefinition> GetAllTools() override { return {}; }
  Result<tool_source::MCPServerDetailsMap> GetServers() override {
    tool_source::MCPServerDetailsMap m;
    for (const auto& [id, names] : tools_) {
      // The type "internal" is what makes the collection refuse to delete these servers, and the
      // status is fixed because nothing really runs.
      tool_source::MCPServerDetails d{.info = {.id = id, .name = id, .type = "internal"}, .status = "running"};
      for (const auto& n : names) d.tools.push_back({.name = n, .description = "the " + n});
      m[id] = d;
    }
    return m;
  }
  Status Start() override { return Ok(); }
  Status StartServer(const std::string&) override { return Ok(); }
  void Stop() override {}
  Status StopServer(const std::string&) override { return Fail("in-process servers cannot be stopped"); }

  std::mutex mu_;
  std::vector<std::string> calls;

 private:
  std::map<std::string, std::vector<std::string>> tools_;
};

// Builds a collection over the scripted family and an external family that has no definitions at
// first.
class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("tolvar-collection-" + NewKsuid());
    fs::create_directories(base_);
    // The definition store finds its folder through this provider, so it must be set before the
    // collection is made, which already reads the definitions for its first id map.
    config::testing::SetConfigProvider(
        std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
    secrets::SetDefaultKeyring(std::make_shared<secrets::MemoryKeyring>());
    // The ids and tools are chosen to clash. Server fs with tools_list and server fs_tools with
    // list both make fs_tools_list; a with b_c and a_b with c both make a_b_c. The tool read.file
    // has a dot, so its model name is refused, while its selection entry folds to the same name as
    // read_file.
    family_ = std::make_shared<ScriptedFamily>(std::map<std::string, std::vector<std::string>>{
        {"fs", {"read_file", "tools_list", "read.file", "fails", "two"}},
        {"fs_tools", {"list"}},
        {"a", {"b_c"}},
        {"a_b", {"c"}}});
    auto c = NewMCPCollection([this](std::shared_ptr<exchange::ExchangeContextManager> registry)
                                  -> Result<std::shared_ptr<tool_source::MCPServerCollection>> {
      // Kept so that a test can check that the factory got the very registry the collection hands
      // out.
      registry_seen_ = registry;
      return family_;
    });
    ASSERT_TRUE(c.has_value()) << c.error().message();
    collection_ = *c;
  }
  void TearDown() override {
    collection_->StopAllServers();
    secrets::SetDefaultKeyring(nullptr);
    fs::remove_all(base_);
  }

  // The answer, or for a failed tool result {"failed": its text}.
  Json Run(const std::string& name) {
    // A call that could not be routed comes back as a value, not as a failure, so it is returned
    // unwrapped; this is how the cases tell the two apart.
    auto r = collection_->ExecuteTool(Context::Background(), Json{{"id", "t1"}, {"type", "tool_use"},
                                                                  {"name", name}, {"input", Json::object()}},
                                      "ex-1");
    if (!r) return Json{{"failed", r.error().message()}};
    return *r;
  }

  fs::path base_;
  std::shared_ptr<ScriptedFamily> family_;
  std::shared_ptr<exchange::ExchangeContextManager> registry_seen_;
  std::shared_ptr<MCPCollection> collection_;
};

// Each case checks both the answer and what the family received, since a right-looking answer
// could still come from the wrong server.
TEST_F(CollectionTest, ModelNamesRouteToTheLongestServerId) {
  struct Case {
    const char* model_name;
    Json answer;
    const char* call;  // what the family got, or "" for none
  };
  // The case a_b_c leaves "c" for server a_b, not "b_c" for server a. "fs_" leaves an empty tool
  // name, which is still passed on. own_error is not among the listed tools of fs and yet reaches
  // the server, as routing goes by the id alone.
  const Case cases[] = {
      {"fs_read_file", "ran read_file", "fs|read_file|ex-1"},
      {"fs_tools_list", "ran list", "fs_tools|list|ex-1"},  // the longer id wins
      {"a_b_c", "ran c", "a_b|c|ex-1"},
      {"fs_", "ran ", "fs||ex-1"},
      {"fs_two", Json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"), "fs|two|ex-1"},
      // A failure on the server and a result the server marks as an error
      // are both failed tool results.
      {"fs_fails", Json{{"failed", R"({"call_id":"t1","error":"the family failed"})"}}, "fs|fails|ex-1"},
      {"fs_own_error", Json{{"failed", "no such file"}}, "fs|own_error|ex-1"},
      {"nowhere_tool", Json{{"call_id", "t1"}, {"error", "no server found for tool: nowhere_tool"}}, ""},
  };
  for (const auto& c : cases) {
    // The record lives as long as the fixture, so it is emptied before each case; otherwise
    // ElementsAre would also see earlier calls.
    family_->calls.clear();
    EXPECT_EQ(Run(c.model_name), c.answer) << c.model_name;
    if (*c.call) {
      EXPECT_THAT(family_->calls, ElementsAre(c.call)) << c.model_name;
    } else {
      EXPECT_TRUE(family_->calls.empty());
    }
  }
  // An input that is a number cannot be decoded, so the call fails before any routing. Just the
  // start of the message is compared, as the rest is the decoder's own text.
  auto bad = collection_->ExecuteTool(Context::Background(), Json{{"id", "t"}, {"name", "x"}, {"input", 5}}, "e");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("failed to unmarshal tool call: ", 0), 0u);
}

// The scripted family lists eight tools and five are offered: read.file falls out for its dot, and
// tools_list of fs and b_c of a lose their names to servers with longer ids.
TEST_F(CollectionTest, SelectionsPickModelNames) {
  auto names = [](const std::vector<tool_call::LLMToolDefinition>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
  };
  // Of two tools with one model name only the one its calls reach is
  // offered (providers refuse a request that names a tool twice).
  EXPECT_THAT(names(collection_->GetAllTools()),
              UnorderedElementsAre("fs_read_file", "fs_fails", "fs_two", "fs_tools_list", "a_b_c"));
  // An empty selection means no tools, not all of them.
  EXPECT_TRUE(collection_->GetFilteredToolsList({}).empty());
  // Both fs entries become fs_read_file once their dots are replaced, so the tool comes back once;
  // nope.x matches nothing and causes no error.
  EXPECT_THAT(names(collection_->GetFilteredToolsList({"fs.read_file", "fs.read.file", "nope.x"})),
              ElementsAre("fs_read_file"));
  // The entry names server a, but the name it folds to belongs to a_b, so the definition returned
  // is the one for tool c.
  EXPECT_THAT(names(collection_->GetFilteredToolsList({"a.b_c"})), ElementsAre("a_b_c"));
  auto listed = collection_->ListAllServers();
  EXPECT_EQ(listed.at("a").tools.at(0).refused,
            "its model name a_b_c is also that of tool c of server a_b, which calls of that name reach");
  // The winner of a clash carries no refusal; only the tool that calls cannot reach is marked.
  EXPECT_EQ(listed.at("a_b").tools.at(0).refused, "");
  EXPECT_EQ(listed.at("fs").tools.at(1).refused,
            "its model name fs_tools_list is also that of tool list of server fs_tools, which calls of that name "
            "reach");
}

// Uses a collection of its own, apart from the fixture's, and so has to stop it itself at the end.
TEST_F(CollectionTest, ToolNamesAProviderWouldRefuseAreNotOffered) {
  // The limit counts the whole model name, server id and underscore included: this one fits
  // exactly at 64, and one more letter makes 65.
  const std::string longest(64 - 4, 'x');  // "odd_" + 60 = 64
  auto family = std::make_shared<ScriptedFamily>(std::map<std::string, std::vector<std::string>>{
      {"odd", {"fine-one", "has space", "dot.ted", "ümlaut", longest, longest + "y", "ok", ""}}});
  auto made = NewMCPCollection([&](auto) -> Result<std::shared_ptr<tool_source::MCPServerCollection>> { return family; });
  ASSERT_TRUE(made.has_value());
  std::vector<std::string> offered;
  for (const auto& t : (*made)->GetAllTools()) offered.push_back(t.name);
  EXPECT_THAT(offered, UnorderedElementsAre("odd_fine-one", "odd_" + longest, "odd_ok"));
  // What every provider takes, Claude's pattern included.
  for (const auto& name : offered) {
    EXPECT_LE(name.size(), 64u);
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
              std::string::npos);
  }
  // The replacement of dots does not touch the space, so the first entry becomes "odd_has space".
  // That tool was never offered, so a selection cannot bring it back; only odd_ok remains.
  EXPECT_THAT((*made)->GetFilteredToolsList({"odd.has space", "odd.ok"}).size(), 1u);

  // The details say which are left out and why.
  auto listed = (*made)->ListAllServers().at("odd");
  std::map<std::string, std::string> refused;
  // Keyed by the bare tool name, as the details carry it, without the server's prefix.
  for (const auto& t : listed.tools) refused[t.name] = t.refused;
  EXPECT_EQ(refused["ok"], "");
  EXPECT_THAT(refused["has space"], ::testing::HasSubstr("other than letters, digits"));
  EXPECT_THAT(refused["dot.ted"], ::testing::HasSubstr("other than letters, digits"));
  EXPECT_THAT(refused["ümlaut"], ::testing::HasSubstr("other than letters, digits"));
  EXPECT_THAT(refused[longest + "y"], ::testing::HasSubstr("longer than 64"));
  // A model could only call it by its server's name and "_".
  EXPECT_EQ(refused[""], "it has no name");
  Json page = ToJson(listed);
  // Index 1 is "has space" and index 0 is "fine-one", in the order the family lists them. The
  // field is left out of the JSON for a tool that is offered, rather than sent empty.
  EXPECT_EQ(page["tools"][1]["refused"], refused["has space"]);
  EXPECT_FALSE(page["tools"][0].contains("refused"));
  (*made)->StopAllServers();
}

// Calls the conversion directly, which reaches combinations the scripted family does not produce.
TEST_F(CollectionTest, ResultsAsTheModelGetsThem) {
  struct Case {
    tool_call::ToolResult result;
    Json want;
  };
  // An error text wins over the content, and counts even when the result is not marked as an
  // error. An error result skips the image to find its first text. In the mixed list the resource
  // has no MIME type, so that key is absent, and the resource item without data and the audio item
  // keep just their type.
  const Case cases[] = {
      {tool_call::ToolResult{.is_error = true, .content = {{.type = "text", .text = "t"}}, .error = "e"}, "e"},
      {tool_call::ToolResult{.is_error = true, .content = {{.type = "image"}, {.type = "text", .text = "t"}}}, "t"},
      {tool_call::ToolResult{.is_error = true}, ""},
      {tool_call::ToolResult{.error = "odd"}, "odd"},
      {tool_call::ToolResult{}, ""},
      {tool_call::ToolResult{.content = {{.type = "text", .text = "one"}}}, "one"},
      {tool_call::ToolResult{.content = {{.type = "image", .data = "QQ==", .mime_type = "image/png"},
                              {.type = "resource", .resource = tool_call::ToolResource{.uri = "u", .text = "x"}},
                              {.type = "resource"},
                              {.type = "audio"}}},
       Json::parse(R"([{"type":"image","data":"QQ==","mime_type":"image/png"},{"type":"resource","uri":"u","text":"x"},)"
                   R"({"type":"resource"},{"type":"audio"}])")},
  };
  for (const auto& c : cases) EXPECT_EQ(formatToolResultForAPI(c.result), c.want) << DumpJson(c.want);
}

// Goes through the refusals first, then a create whose start fails, its delete, and last the
// exchange registry.
TEST_F(CollectionTest, ServersByFamilyExchangesAndRefusals) {
  // Written straight to the store, behind the collection's back, so the id map built in the set-up
  // does not know these two servers.
  ASSERT_TRUE(mcp::config::saveMCPServerConfig("ext", mcp::config::MCPServerConfig{.command = "tolvar-no-such-server"}));
  ASSERT_TRUE(mcp::config::saveMCPServerConfig("tmpl", mcp::config::MCPServerConfig{.command = "tolvar-no-such-server",
                                                                     .type = "built-in"}));
  auto listed = collection_->ListAllServers();
  // Four scripted servers and the two definitions just saved: the listing asks the families afresh
  // and needs no rebuild of the map.
  EXPECT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed.at("ext").status, "stopped");
  EXPECT_EQ(listed.at("fs").status, "running");

  // Three different refusals: a built-in definition in the external family, an in-process server,
  // and an id that neither the listing nor a damaged definition knows.
  EXPECT_EQ(collection_->DeleteAndStopExternalServer("tmpl").error().message(),
            "cannot delete tmpl server (type: built-in)");
  EXPECT_EQ(collection_->DeleteAndStopExternalServer("fs").error().message(),
            "cannot delete fs server (type: internal)");
  EXPECT_EQ(collection_->DeleteAndStopExternalServer("zzz").error().message(), "server zzz not found");
  EXPECT_EQ(collection_->RestartServer("fs").error().message(), "internal MCP servers cannot be restarted");
  // Written after the last rebuild, still restartable: the start tells why it fails.
  EXPECT_EQ(collection_->RestartServer("ext").error().message(),
            "failed to start server ext: executable file not found in $PATH: tolvar-no-such-server");
  // With no entry in the map, no connector and no stored definition, FamilyFor finds nothing.
  EXPECT_EQ(collection_->StartServer("zzz").error().message(), "server zzz not found in any collection");

  // A create whose start fails keeps its file and reports the start.
  auto created = collection_->CreateAndStartExternalServer(
      "newer", tool_source::MCPServerConfigDetails{.name = "Newer", .command = "tolvar-no-such-server"});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(),
            "server created but failed to start: executable file not found in $PATH: tolvar-no-such-server");
  // The definition has to outlive the failed start, so that the user can mend the command and try
  // again.
  EXPECT_TRUE(fs::exists(base_ / "mcp-servers" / "newer.yaml"));
  EXPECT_EQ(collection_->ListAllServers().at("newer").status, "failed");
  // The start-up rebuilds the map; a delete then removes the file.
  EXPECT_FALSE(collection_->StartExternalServers().has_value());
  // The server never ran, yet the delete must succeed and take the file with it.
  ASSERT_TRUE(collection_->DeleteAndStopExternalServer("newer"));
  EXPECT_FALSE(fs::exists(base_ / "mcp-servers" / "newer.yaml"));

  collection_->RegisterExchangeContext("ex-9", "conv", "proj");
  // The factory was given this same object, so what the collection registers is visible to the
  // in-process tools.
  ASSERT_EQ(registry_seen_, collection_->GetExchangeManager());
  auto seen = registry_seen_->GetContext("ex-9");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->project_id, "proj");
  collection_->UnregisterExchangeContext("ex-9");
  // A finished exchange leaves no record behind; looking it up gives null.
  EXPECT_EQ(registry_seen_->GetContext("ex-9"), nullptr);
}

// The routing and the restarts follow definitions written while the program runs.
class LiveCollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("tolvar-collection-live-" + NewKsuid());
    fs::create_directories(base_);
    config::testing::SetConfigProvider(
        std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
    secrets::SetDefaultKeyring(std::make_shared<secrets::MemoryKeyring>());
    CollectionOptions options;
    // The waits around a stop and a start are set to zero to keep the tests quick. The start limit
    // stays at 20 seconds, so a slow machine does not turn a good start into a failure.
    options.container = {.after_stop = std::chrono::milliseconds(0), .before_start = std::chrono::milliseconds(0),
                         .start_limit = std::chrono::seconds(20), .stay_up = std::chrono::milliseconds(0),
                         .apply_settle = std::chrono::milliseconds(50)};
    // An hour is far longer than a test lasts, so the periodic check does not come round again in
    // the middle of one.
    options.monitor.check_interval = std::chrono::hours(1);
    // Without a factory the in-process family is an empty one, so each server in these tests is
    // external.
    auto c = NewMCPCollection(nullptr, options);
    ASSERT_TRUE(c.has_value());
    collection_ = *c;
    // The folder holds no definitions yet, so there is nothing to start that could fail.
    ASSERT_TRUE(collection_->StartExternalServers());
  }
  void TearDown() override {
    collection_->StopAllServers();
    secrets::SetDefaultKeyring(nullptr);
    fs::remove_all(base_);
  }
  // The command is a path set by the build, naming a test server that offers an echo tool. An
  // empty type is the default of the helper; "built-in" stands for a definition that came with the
  // program.
  static mcp::config::MCPServerConfig Fake(std::string type = "") {
    return mcp::config::MCPServerConfig{.command = FAKE_MCP_SERVER, .type = std::move(type)};
  }
  // Checks that the call did not fail, but an unrouted call also passes this check, since its
  // fault comes back as a value. The caller must compare the answer itself.
  Json Echo(const std::string& server, const std::string& text) {
    auto r = collection_->ExecuteTool(
        Context::Background(),
        Json{{"id", "t1"}, {"type", "tool_use"}, {"name", server + "_echo"}, {"input", {{"text", text}}}}, "ex-1");
    EXPECT_TRUE(r.has_value());
    return r.value_or(Json());
  }
  bool Offered(const std::string& name) {
    for (const auto& t : collection_->GetAllTools()) {
      if (t.name == name) return true;
    }
    return false;
  }

  fs::path base_;
  std::shared_ptr<MCPCollection> collection_;
};

// A tool that appears in the offered list has to be callable, however its server was started.
TEST_F(LiveCollectionTest, EveryToolOfferedIsReachable) {
  // Started by the health monitor or another task, not through the collection.
  ASSERT_TRUE(mcp::config::saveMCPServerConfig("filesystem", Fake("built-in")));
  // Started on the container directly, so the collection's id map still lacks the server. The call
  // below is routed because ExecuteTool also considers the ids of running servers.
  ASSERT_TRUE(collection_->container()->StartServer("filesystem"));
  ASSERT_TRUE(Offered("filesystem_echo"));
  EXPECT_EQ(Echo("filesystem", "found"), "found");

  // Written after start-up, never started: a restart starts it.
  ASSERT_TRUE(mcp::config::saveMCPServerConfig("later", Fake()));
  // The id is in no map yet; FamilyFor finds it by its stored definition, and the restart then
  // rebuilds the map.
  ASSERT_TRUE(collection_->RestartServer("later"));
  EXPECT_EQ(collection_->ListAllServers().at("later").status, "running");
  EXPECT_EQ(Echo("later", "up"), "up");
}

// Follows one server from a new definition to running, and another from a failed start through a
// mended command to its removal.
TEST_F(LiveCollectionTest, ChangedDefinitionsStartRestartAndStopTheirServers) {
  auto container = collection_->container();
  // A definition written as the set-up wizard writes it, then told.
  ASSERT_TRUE(mcp::config::saveMCPServerConfig("wizard", Fake("built-in")));
  collection_->DefinitionChanged("wizard");
  // DefinitionChanged returns before the server has been brought in line, so the test must wait
  // for the container's task before it looks at the status.
  ASSERT_TRUE(container->WaitForApplied(std::chrono::seconds(30)));
  EXPECT_EQ(collection_->ListAllServers().at("wizard").status, "running");
  EXPECT_EQ(Echo("wizard", "w"), "w");

  // A first start that failed; the command mended and applied.
  ASSERT_FALSE(collection_->CreateAndStartExternalServer(
      "weather", tool_source::MCPServerConfigDetails{.name = "Weather", .command = "mcp-weather-servr"}));
  // The definition is saved, but a server that never came up has no tools to offer.
  EXPECT_FALSE(Offered("weather_echo"));
  // Changing the stored definition starts nothing by itself; the DefinitionChanged call below
  // does.
  ASSERT_TRUE(mcp::config::UpdateMCPServerConfig("weather", tool_source::MCPServerConfigDetails{.name = "Weather", .command = FAKE_MCP_SERVER}));
  collection_->DefinitionChanged("weather");
  ASSERT_TRUE(container->WaitForApplied(std::chrono::seconds(30)));
  EXPECT_EQ(collection_->ListAllServers().at("weather").status, "running");
  EXPECT_EQ(Echo("weather", "sunny"), "sunny");

  // The in-process ones are never touched; a removed definition stops its server.
  collection_->DefinitionChanged("tolvar_context");
  // Deleted through the store, not the collection, so the running server is stopped only once the
  // change is told and applied.
  ASSERT_TRUE(mcp::config::DeleteMCPServerConfig("weather"));
  collection_->DefinitionChanged("weather");
  ASSERT_TRUE(container->WaitForApplied(std::chrono::seconds(30)));
  EXPECT_FALSE(container->IsServerRunning("weather"));
  EXPECT_FALSE(Offered("weather_echo"));
  // The id is now neither in the map nor among the running servers, so the answer carries the
  // routing fault as a value and the check inside Echo still passes.
  EXPECT_EQ(Echo("weather", "x")["error"], "no server found for tool: weather_echo");
}

// Registering an id again replaces its record: x ends with p3 while y keeps p2, and the count is
// 2, not 3.
TEST(ExchangeRegistryTest, RegisterReplaceAndUnregister) {
  exchange::ExchangeContextManager m;
  EXPECT_EQ(m.GetContext("x"), nullptr);
  m.RegisterExchange({.exchange_id = "x", .project_id = "p1"});
  m.RegisterExchange({.exchange_id = "y", .project_id = "p2"});
  m.RegisterExchange({.exchange_id = "x", .project_id = "p3"});
  EXPECT_EQ(m.GetContext("x")->project_id, "p3");
  EXPECT_EQ(m.GetContext("y")->project_id, "p2");
  EXPECT_EQ(m.GetActiveCount(), 2u);
  m.UnregisterExchange("x");
  // Removing an id that was never registered is harmless and leaves the count to y alone.
  m.UnregisterExchange("never");
  EXPECT_EQ(m.GetContext("x"), nullptr);
  EXPECT_EQ(m.GetActiveCount(), 1u);
}

// The factory's error has to reach the caller with its own text after the fixed prefix, and no
// half-built collection is returned.
TEST(NewMCPCollectionTest, AFailingInProcessFamilyFailsTheCollection) {
  auto c = NewMCPCollection([](std::shared_ptr<exchange::ExchangeContextManager>)
                                -> Result<std::shared_ptr<tool_source::MCPServerCollection>> { return Fail("no project store"); });
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "error: Failed to initialize internal MCP servers: no project store");
}

}  // namespace
}  // namespace tolvar::mcp_collection
