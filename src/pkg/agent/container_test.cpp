/*
 * Drives the agent store through its public methods over a folder tree under root_ and checks both
 * what comes back and what lies on disk. Tests write or damage files by hand where a state cannot
 * be reached through the store, then compare error texts word for word, so the prefixes added by
 * each layer are part of the contract. Where a call must change nothing, a Tree() snapshot or the
 * stored config is taken before it and compared after. Tests of events swap container_ for a
 * second store over the same folder with a bus attached, and shut the bus down before reading what
 * it delivered. The last tests need no store and parse page requests and stored records directly.
 */
#include "pkg/agent/container.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/test_support.h"
#include "pkg/utils/fs.h"

namespace tolvar::agent {
namespace {

namespace fs = std::filesystem;

// Returns the part of a generated id that depends on the name, by cutting the last 9 characters:
// the hyphen and the 8 random ones. The suffix is checked with EXPECT because ASSERT returns
// without a value and cannot be used in a function that returns one.
std::string Slug(const std::string& name) {
  std::string id = generateAgentID(name);
  EXPECT_TRUE(std::regex_search(id, std::regex("-[0-9A-Za-z]{8}$"))) << id;
  return id.substr(0, id.size() - 9);
}

TEST_F(AgentStoreTest, CreateReadUpdateListDeleteWithTheStoredFile) {
  Agent a = MustCreate(" My Agent ", "about: it");
  // Two hyphens stand before the suffix: the first is the trailing space of the name, the second
  // separates the suffix. The name is not trimmed for the id, nor for the stored record below.
  EXPECT_TRUE(std::regex_match(a.id, std::regex("-my-agent--[0-9A-Za-z]{8}"))) << a.id;
  EXPECT_EQ(a.name, " My Agent ");
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_TRUE(std::regex_match(FormatRFC3339Nano(a.created_at),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")));
  // The starting template holds the placeholders themselves and not the values, so a later change
  // of name or description needs no rewrite of prompt.md.
  EXPECT_EQ(ReadFile(Dir(a.id) / "prompt.md").value(), "# {{name}}\n\n{{description}}\n\n");
  EXPECT_TRUE(fs::is_directory(Dir(a.id) / "files"));
  EXPECT_TRUE(fs::is_directory(Dir(a.id) / "context/memories"));
  EXPECT_TRUE(fs::is_directory(Dir(a.id) / "context/instructions"));
  EXPECT_TRUE(fs::exists(Dir(a.id) / "context/context.yaml"));
  EXPECT_EQ(fs::status(Dir(a.id) / "config.yaml").permissions(), fs::perms(0644));

  // Kept as text because the creation stamp must reappear unchanged in the config after the
  // updates below.
  const std::string t0 = FormatRFC3339Nano(a.created_at);
  // The whole file is compared, so key order and quoting count too. The name is quoted for its
  // outer spaces and the description for its ": ", which plain YAML would read as a key. With no
  // model and no tool settings set, their keys are left out, while empty lists are written as [].
  EXPECT_EQ(Config(a.id), "id: \"" + a.id + "\"\n" +
                              "name: \" My Agent \"\n"
                              "description: \"about: it\"\n"
                              "variables: []\n"
                              "enable_all_mcp_tools: false\n"
                              "selected_mcp_tools: []\n"
                              "expose_as_mcp_tool: false\n"
                              "created_at: \"" + t0 + "\"\n" +
                              "updated_at: \"" + t0 + "\"\n");

  auto got = container_->GetAgent(a.id);
  // What follows << is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(ToJson(*got), ToJson(a)) << "nanoseconds and zone survive the file";
  EXPECT_EQ(ToJson(a), (Json{{"id", a.id}, {"name", " My Agent "}, {"description", "about: it"},
                             {"variables", Json::array()}, {"enable_all_mcp_tools", false},
                             {"selected_mcp_tools", Json::array()}, {"expose_as_mcp_tool", false},
                             {"created_at", t0}, {"updated_at", t0}}));

  ASSERT_TRUE(container_->UpdateAgentModel(a.id, "claude-x").has_value());
  // The second variable leaves its default and type empty to show which keys the writer drops: the
  // file below has no default_value or type for it, but keeps the empty description and the false
  // required flag.
  ASSERT_TRUE(container_->UpdateAgentVariables(a.id, {{"topic", "The topic", "news", true, "string"}, {"n", "", "", false, ""}})
                  .has_value());
  ASSERT_TRUE(container_->UpdateAgentMCPToolSelection({a.id, true, {"srv.tool"}}).has_value());
  auto last = container_->UpdateAgentMCPExposure(a.id, {true, MCPToolSettings{"", "runs it"}});
  ASSERT_TRUE(last.has_value()) << last.error().message();
  // Not strictly later: two calls may fall on the same clock reading, so an equal stamp is
  // accepted.
  EXPECT_FALSE(last->updated_at.Before(a.updated_at));
  EXPECT_EQ(last->created_at, a.created_at);
  // The variable name n comes out in quotes because YAML 1.1 readers take a bare n for a boolean.
  // The model and the tool settings now appear at their fixed places between the other keys, not
  // at the end.
  EXPECT_EQ(Config(a.id), "id: \"" + a.id + "\"\n" +
                              "name: \" My Agent \"\n"
                              "description: \"about: it\"\n"
                              "model: claude-x\n"
                              "variables:\n"
                              "    - name: topic\n"
                              "      description: The topic\n"
                              "      default_value: news\n"
                              "      required: true\n"
                              "      type: string\n"
                              "    - name: \"n\"\n"
                              "      description: \"\"\n"
                              "      required: false\n"
                              "enable_all_mcp_tools: true\n"
                              "selected_mcp_tools:\n"
                              "    - srv.tool\n"
                              "expose_as_mcp_tool: true\n"
                              "mcp_tool_settings:\n"
                              "    tool_id: \"\"\n"
                              "    description: runs it\n"
                              "created_at: \"" + t0 + "\"\n" +
                              "updated_at: \"" + FormatRFC3339Nano(last->updated_at) + "\"\n");
  got = container_->GetAgent(a.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ToJson(*got), ToJson(*last));
  EXPECT_EQ(ToJson(*got)["variables"][1], (Json{{"name", "n"}, {"description", ""}, {"required", false}}));
  // The raw empty tool id is stored and returned as it is; the agent id that stands in for it is
  // worked out when tool ids are compared, not written here.
  EXPECT_EQ(ToJson(*got)["mcp_tool_settings"], (Json{{"tool_id", ""}, {"description", "runs it"}}));
  EXPECT_EQ(ToJson(container_->GetAgentMCPToolSelection(a.id).value()),
            (Json{{"agent_id", a.id}, {"enable_all_tools", true}, {"selected_tools", {"srv.tool"}}}));

  ASSERT_TRUE(container_->UpdateAgentPromptTemplate(a.id, "Hello {{topic}}").has_value());
  EXPECT_EQ(container_->GetAgentPromptTemplate(a.id).value(), "Hello {{topic}}");

  Agent b = MustCreate("Beta");
  auto list = container_->ListAgents();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const auto& x : *list) ids.push_back(x.id);
  // The listing is ordered by id, not by time of creation, so the expected ids are sorted instead
  // of being written in the order the agents were made.
  std::vector<std::string> want = {a.id, b.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  ASSERT_TRUE(container_->DeleteAgent(a.id).has_value());
  EXPECT_FALSE(fs::exists(Dir(a.id)));
  EXPECT_EQ(container_->GetAgent(a.id).error().message(), "agent not found: " + a.id);
  // A second delete is an error, not a silent success, and carries one more prefix than GetAgent
  // gives for the same missing agent.
  EXPECT_EQ(container_->DeleteAgent(a.id).error().message(), "failed to find agent: agent not found: " + a.id);
  EXPECT_EQ(container_->ListAgents()->size(), 1u);
}

TEST_F(AgentStoreTest, NamesAndIds) {
  // Letters outside ASCII are dropped, not transliterated: "Größe" loses ö and ß and leaves "gre".
  // Upper case is lowered, spaces become hyphens, and dots and both kinds of slash vanish, so a
  // name cannot put a path separator into a folder name.
  EXPECT_EQ(Slug("Größe"), "gre");
  EXPECT_EQ(Slug("ABC"), "abc");
  EXPECT_EQ(Slug(" My Agent "), "-my-agent-");
  EXPECT_EQ(Slug("../x\\y"), "xy");
  // A name with nothing usable is still accepted; its id is then just the hyphen and the random
  // suffix.
  EXPECT_EQ(Slug("!!!"), "");
  // Tool ids follow other rules than agent ids: a space becomes an underscore and a hyphen is
  // dropped, so "Agent-2" turns into "agent2".
  EXPECT_EQ(ToolIDBase("My Agent-2 Größe"), "my_agent2_gre");

  std::string hundred;
  // Each é takes two bytes in UTF-8, so the name is 200 bytes but 100 characters. It would be
  // refused if the limit counted bytes.
  for (int i = 0; i < 100; ++i) hundred += "\xC3\xA9";
  // With the two spaces and the tab the name has 103 characters, yet it passes: the length is
  // measured without the outer white space.
  EXPECT_TRUE(container_->CreateAgent("  " + hundred + "\t", "").has_value());
  // Taken after the successful create, so the comparison at the end covers just the two refused
  // names.
  auto before = Tree();
  EXPECT_EQ(container_->CreateAgent(hundred + "x", "").error().message(),
            "agent name too long (maximum 100 characters)");
  EXPECT_EQ(container_->CreateAgent(" \t\n", "").error().message(), "agent name cannot be empty");
  EXPECT_EQ(Tree(), before);
}

TEST_F(AgentStoreTest, NameAndDescriptionChanges) {
  Agent a = MustCreate("Alpha", "first");
  auto r = container_->UpdateAgentNameAndDescription(a.id, "", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, "Alpha");
  EXPECT_EQ(r->description, "first");
  r = container_->UpdateAgentNameAndDescription(a.id, " Renamed ", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, " Renamed ");
  EXPECT_EQ(r->description, "first");
  EXPECT_EQ(r->id, a.id) << "the id stays";

  const std::string stored = Config(a.id);
  // Three spaces are not the empty string that means "keep the old name"; they count as a new name
  // that is blank. The refusal covers the whole call, so the valid description "new" is not stored
  // either.
  EXPECT_EQ(container_->UpdateAgentNameAndDescription(a.id, "   ", "new").error().message(), "agent name cannot be empty");
  EXPECT_EQ(Config(a.id), stored);
  EXPECT_EQ(container_->UpdateAgentNameAndDescription("nobody", "x", "").error().message(),
            "failed to load agent: agent not found: nobody");
  EXPECT_EQ(container_->UpdateAgentVariables("nobody", {}).error().message(),
            "failed to load agent: agent not found: nobody");
  // This method hands on the load error without a prefix of its own, unlike its neighbours.
  // Callers see these texts, so the difference is pinned here.
  EXPECT_EQ(container_->UpdateAgentMCPToolSelection({"nobody", true, {}}).error().message(), "agent not found: nobody");
  EXPECT_EQ(container_->UpdateAgentPromptTemplate("nobody", "x").error().message(),
            "failed to find agent: agent not found: nobody");
  // None of the failed calls may leave a folder behind, or an unknown id would start to show up as
  // a directory of the store.
  EXPECT_FALSE(fs::exists(Dir("nobody")));

  // A template at the limit is kept; one byte more is refused and the old one stays.
  const std::string largest(kMaxPromptTemplateBytes, 'x');
  ASSERT_TRUE(container_->UpdateAgentPromptTemplate(a.id, largest));
  // The limit is 512 * 1024 = 524288 bytes, and the message reports the size that was offered,
  // here one more.
  EXPECT_EQ(container_->UpdateAgentPromptTemplate(a.id, largest + "y").error().message(),
            "prompt template too large: 524289 bytes (maximum 524288 bytes)");
  EXPECT_EQ(container_->GetAgentPromptTemplate(a.id).value_or(""), largest);
}

TEST_F(AgentStoreTest, ListingSkipsWhatIsNoAgentShowsTheDamagedAndGetRepairsTheContext) {
  Agent good = MustCreate("Good");
  // Three entries that are not healthy agents: a folder without a config, a folder whose config
  // does not parse, and a plain file lying beside the folders.
  fs::create_directories(Dir("empty"));
  fs::create_directories(Dir("broken"));
  std::ofstream(Dir("broken") / "config.yaml") << "name: [unclosed\n";
  std::ofstream(root_ / "agents" / "plain-file") << "x";

  ::testing::internal::CaptureStderr();
  auto list = container_->ListAgents();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);  // the folder without a config is no agent
  // The positions are certain although the id of the good agent has a random suffix: "broken"
  // sorts before "good-".
  EXPECT_EQ((*list)[0].id, "broken");
  EXPECT_THAT((*list)[0].damaged_error, ::testing::StartsWith("failed to parse agent config: "));
  EXPECT_EQ((*list)[1].id, good.id);
  EXPECT_EQ((*list)[1].damaged_error, "");
  // The folder without a config is left out of the result but still logged, while the damaged one
  // is both listed and logged.
  EXPECT_NE(log.find("Error loading agent empty: agent not found: empty"), std::string::npos) << log;
  EXPECT_NE(log.find("Error loading agent broken: failed to parse agent config: "), std::string::npos) << log;

  // Simulates an agent whose context folder has gone. Opening the agent rebuilds it, and the
  // AddMemory at the end shows that the rebuilt store can be written and is not just an empty
  // directory.
  fs::remove_all(Dir(good.id) / "context");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(container_->GetAgent(good.id).has_value());
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Created context directory for existing agent: " + good.id), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(Dir(good.id) / "context/context.yaml"));
  EXPECT_TRUE(container_->AddMemory(good.id, "remember").has_value());
}

// A config that cannot be read is listed by its folder with the file's path
// and the error, nothing in the folder is changed by listing or opening it,
// and deleting it removes the folder.
TEST_F(AgentStoreTest, DamagedAgentsAreListedUntouchedAndCanBeDeleted) {
  Agent good = MustCreate("Good");
  struct Case {
    std::string folder, config, error_start;
    bool config_is_folder = false;
  };
  // The cases fail at different steps: broken syntax, a list where a map is needed, a value of the
  // wrong type, a file that parses to nothing and so has no id, and a config.yaml that is a
  // directory and cannot be read at all. Just the last one gives a read error instead of a parse
  // error.
  const std::vector<Case> cases = {
      {"broken-yaml", "name: [unclosed\n", "failed to parse agent config: "},
      {"a-list", "- a\n- b\n", "failed to parse agent config: "},
      {"bad-variables", "id: bad-variables\nname: B\nvariables: many\n", "failed to parse agent config: "},
      {"bad-flag", "id: bad-flag\nname: F\nexpose_as_mcp_tool: perhaps\n", "failed to parse agent config: "},
      {"empty-file", "", "failed to parse agent config: agent config has no id"},
      {"config-folder", "", "failed to read agent config: ", true},
  };
  for (const auto& c : cases) {
    fs::create_directories(Dir(c.folder));
    if (c.config_is_folder) {
      fs::create_directories(Dir(c.folder) / "config.yaml");
    } else {
      std::ofstream(Dir(c.folder) / "config.yaml") << c.config;
    }
  }
  // The snapshot must precede both the listing and the GetAgent calls, since GetAgent is the one
  // that creates a missing context folder for a readable agent.
  const auto before = Tree();
  ::testing::internal::CaptureStderr();
  auto list = container_->ListAgents();
  for (const auto& c : cases) EXPECT_FALSE(container_->GetAgent(c.folder)) << c.folder;
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(Tree(), before) << "listing and opening write nothing, not even a context folder";
  ASSERT_EQ(list->size(), cases.size() + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto it = std::find_if(list->begin(), list->end(), [&](const Agent& a) { return a.id == c.folder; });
    ASSERT_NE(it, list->end());
    // The name comes from the folder even where the file holds a readable one: "bad-variables" has
    // "name: B", yet nothing is taken from a config that failed to parse.
    EXPECT_EQ(it->name, c.folder);
    EXPECT_THAT(it->damaged_error, ::testing::StartsWith(c.error_start));
    EXPECT_EQ(it->damaged_path, (Dir(c.folder) / "config.yaml").string());
    // A damaged agent must not be offered as a tool, whatever its file says about exposure.
    EXPECT_FALSE(it->expose_as_mcp_tool);
    Json j = ToJson(*it);
    EXPECT_EQ(j["damaged"]["path"], (Dir(c.folder) / "config.yaml").string());
    EXPECT_EQ(j["damaged"]["error"], it->damaged_error);
  }
  EXPECT_FALSE(ToJson(*container_->GetAgent(good.id)).contains("damaged"));
  // Ids are sorted, so the first entry is "a-list", a damaged one. The damage is a finding of this
  // listing and must not reach the YAML, or it would be stored as part of the agent.
  EXPECT_EQ(AgentToYaml(*list->begin()).find("damaged"), std::string::npos);

  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // Deleting works although the config cannot be loaded; otherwise a damaged agent could not be
    // removed through the store.
    auto st = container_->DeleteAgent(c.folder);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(st.has_value()) << c.folder << ": " << st.error().message();
    EXPECT_FALSE(fs::exists(Dir(c.folder))) << c.folder;
  }
  auto after = container_->ListAgents();
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].id, good.id);
}

TEST_F(AgentStoreTest, RefusedIdsTouchNothing) {
  Agent a = MustCreate("Real");
  // A complete agent folder beside agents/, which "../outside" would reach if ids were simply
  // joined to the base path. It has a valid config and a file, so a lookup that got there would
  // succeed and the test would notice.
  fs::create_directories(root_ / "outside/files");
  std::ofstream(root_ / "outside/config.yaml") << "id: outside\nname: outside\n";
  std::ofstream(root_ / "outside/files/secret.txt") << "s";
  std::ofstream(root_ / "source.txt") << "data";
  const std::string src = (root_ / "source.txt").string();
  auto before = Tree();
  // "." and the empty id would both resolve to agents/ itself and ".." to its parent, so a delete
  // that accepted them would take in far more than one agent. The backslash form is refused as
  // well, although it is no separator on POSIX systems.
  for (std::string id : {"..", ".", "", "a/b", "../outside", "..\\outside"}) {
    const std::string nf = "agent not found: " + id;
    EXPECT_EQ(container_->GetAgent(id).error().message(), nf);
    EXPECT_EQ(container_->UpdateAgentModel(id, "m").error().message(), "failed to load agent: " + nf);
    EXPECT_EQ(container_->UpdateAgentMCPExposure(id, {true, {}}).error().message(), "failed to load agent: " + nf);
    EXPECT_EQ(container_->UpdateAgentMCPToolSelection({id, true, {}}).error().message(), nf);
    EXPECT_EQ(container_->UpdateAgentPromptTemplate(id, "x").error().message(), "failed to find agent: " + nf);
    EXPECT_EQ(container_->GetAgentPromptTemplate(id).error().message(), "failed to read prompt template: " + nf);
    EXPECT_EQ(container_->DeleteAgent(id).error().message(), "failed to find agent: " + nf);
    EXPECT_EQ(container_->AddMemory(id, "x").error().message(), "failed to load agent: " + nf);
    // The words appear twice because this method puts "agent not found: " in front of an error
    // that already begins with them.
    EXPECT_EQ(container_->GetAgentContext(id).error().message(), "agent not found: " + nf);
    EXPECT_EQ(container_->GenerateDefaultToolID(id).error().message(), "failed to get agent: " + nf);
    EXPECT_EQ(container_->AddAgentFile(id, src, "").error().message(), "failed to find agent: " + nf);
    EXPECT_EQ(container_->GetAgentFile(id, "secret.txt").error().message(), "failed to find agent: " + nf);
    EXPECT_EQ(container_->RemoveAgentFile(id, "secret.txt").error().message(), "failed to find agent: " + nf);
  }
  EXPECT_EQ(Tree(), before);

  // An id in the file is never followed: the folder that was read is the
  // agent, and the one written.
  fs::create_directories(Dir("evil"));
  std::ofstream(Dir("evil") / "config.yaml") << "id: ../outside\nname: evil\n";
  auto evil = container_->GetAgent("evil");  // repairs its context first
  ASSERT_TRUE(evil.has_value()) << evil.error().message();
  // The id comes from the folder that was opened and replaces the one in the file. The update
  // below then writes "id: evil" into that folder, so the stored value is corrected by the first
  // save.
  EXPECT_EQ(evil->id, "evil");
  ASSERT_TRUE(container_->UpdateAgentModel("evil", "m").has_value());
  EXPECT_EQ(ReadFile(root_ / "outside/config.yaml").value_or(""), "id: outside\nname: outside\n");
  EXPECT_NE(Config("evil").find("id: evil\n"), std::string::npos);
  EXPECT_NE(Config("evil").find("model: m\n"), std::string::npos);
  EXPECT_TRUE(container_->GetAgent(a.id).has_value());
}

// A folder copied by hand is an agent of its own: changing the copy leaves
// the original alone, and the listing holds two ids.
TEST_F(AgentStoreTest, ACopiedFolderIsWrittenWhereItLies) {
  Agent a = MustCreate("Original", "first");
  // The copied config still holds the original's id. A store that trusted that value would write
  // the change below into the original folder and list the same id twice.
  fs::copy(Dir(a.id), Dir("copy"), fs::copy_options::recursive);
  const std::string original = Config(a.id);
  auto changed = container_->UpdateAgentNameAndDescription("copy", "Copy", "second");
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_EQ(changed->id, "copy");
  EXPECT_EQ(Config(a.id), original);
  auto list = container_->ListAgents();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_NE((*list)[0].id, (*list)[1].id);
  // Deleting goes by folder as well; the original must survive the removal of a copy whose config
  // once named it.
  ASSERT_TRUE(container_->DeleteAgent("copy").has_value());
  EXPECT_TRUE(fs::exists(Dir(a.id) / "config.yaml"));
}

// Each writer changes its own field over and over, half of them through a
// second container over the same folder; the last value of each survives.
TEST_F(AgentStoreTest, ConcurrentChangesLoseNothing) {
  Agent a = MustCreate("Busy");
  // The second container has its own read/write lock, which does not exclude the first one.
  // Between the two, it is the lock on the config file that keeps one load-change-save from
  // overwriting another. It gets null run tools because no agent is run here.
  auto other = NewAgentContainer(root_ / "agents", nullptr).value();
  constexpr int kRounds = 40;
  {
    // The threads are joined when the vector is destroyed at the end of this block, so the checks
    // after it see the finished state.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      // A failed ASSERT in a lambda returns from that lambda, so it ends this writer and lets the
      // others go on.
      for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(container_->UpdateAgentModel(a.id, fmt::format("m{}", i)));
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(other->UpdateAgentMCPToolSelection({a.id, false, {fmt::format("s.t{}", i)}}));
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(container_->UpdateAgentVariables(a.id, {{fmt::format("v{}", i), "", "", false, ""}}));
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The tool id changes each round and passes the check for duplicates, because there is no
        // other exposed agent in the store.
        ASSERT_TRUE(other->UpdateAgentMCPExposure(a.id, {true, MCPToolSettings{fmt::format("t{}", i), ""}}));
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(other->AddMemory(a.id, "note " + std::to_string(i)));
    });
  }
  auto got = container_->GetAgent(a.id);
  ASSERT_TRUE(got.has_value());
  // Each field has a single writer, so its final value is known: with 40 rounds the last index is
  // 39, giving "m39", "s.t39", "v39" and "t39". An older value would mean that another writer
  // saved a stale record over it.
  const std::string last = std::to_string(kRounds - 1);
  EXPECT_EQ(got->model, "m" + last);
  EXPECT_EQ(got->selected_mcp_tools, std::vector<std::string>{"s.t" + last});
  ASSERT_EQ(got->variables.size(), 1u);
  EXPECT_EQ(got->variables[0].name, "v" + last);
  ASSERT_TRUE(got->mcp_tool_settings.has_value());
  EXPECT_EQ(got->mcp_tool_settings->tool_id, "t" + last);
  // Memories add up instead of replacing one another, so a lost update would show as fewer than
  // 40.
  EXPECT_EQ(container_->ListMemories(a.id)->size(), static_cast<std::size_t>(kRounds));
}

TEST_F(AgentStoreTest, SameNameAtOnceGetsDistinctFolders) {
  constexpr int kThreads = 6, kEach = 10;
  std::mutex mu;
  std::set<std::string> ids;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < kEach; ++j) {
          // Called outside the mutex, which guards just the set of ids; holding it here would put
          // the creates in a row and the test would prove nothing. All names give the same slug,
          // so the ids differ by suffix alone.
          auto a = container_->CreateAgent("Same", "");
          ASSERT_TRUE(a.has_value()) << a.error().message();
          std::lock_guard lock(mu);
          ids.insert(a->id);
        }
      });
    }
  }
  // The set drops duplicates, so reaching 6 * 10 = 60 proves that no two creates shared a folder.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(container_->ListAgents()->size(), ids.size());
}

TEST_F(AgentStoreTest, DefaultToolIds) {
  Agent writer = MustCreate("Writer");
  Agent writer2 = MustCreate("Writer 2");
  Agent third = MustCreate("Writer");
  ASSERT_TRUE(container_->UpdateAgentMCPExposure(writer.id, {true, MCPToolSettings{"writer", ""}}));
  ASSERT_TRUE(container_->UpdateAgentMCPExposure(writer2.id, {true, MCPToolSettings{"", ""}}));
  // "writer" is taken by the first agent, so counting starts at 2. The agent named "Writer 2" does
  // not block "writer_2": its raw tool id is empty, so it counts under its agent id, which is
  // spelled with hyphens and has a random suffix.
  EXPECT_EQ(container_->GenerateDefaultToolID(third.id).value(), "writer_2");
  EXPECT_EQ(container_->GenerateDefaultToolID(writer.id).value(), "writer") << "its own tool id is free for it";

  // Takes "writer_2" to "writer_10" on top of "writer". With all of these used, the id gets a
  // random suffix of 8 characters instead of a further number.
  for (int n = 2; n <= 10; ++n) {
    Agent taker = MustCreate("Taker");
    ASSERT_TRUE(container_->UpdateAgentMCPExposure(taker.id, {true, MCPToolSettings{"writer_" + std::to_string(n), ""}}));
  }
  EXPECT_TRUE(std::regex_match(container_->GenerateDefaultToolID(third.id).value(), std::regex("writer_[0-9A-Za-z]{8}")));
  // The effective tool id of an agent whose raw one is empty is its agent id.
  fs::create_directories(Dir("helper"));
  // Written by hand because a created agent gets a random suffix, and this case needs an agent id
  // that is exactly "helper".
  std::ofstream(Dir("helper") / "config.yaml")
      << "id: helper\nname: Other\nexpose_as_mcp_tool: true\nmcp_tool_settings:\n    tool_id: \"\"\n";
  EXPECT_EQ(container_->GenerateDefaultToolID(MustCreate("Helper").id).value(), "helper_2");
  // A name without usable characters gives an empty tool id and no error, so a caller must be
  // ready for an empty string here.
  EXPECT_EQ(container_->GenerateDefaultToolID(MustCreate("!!!").id).value(), "");
  // Exposed without settings, or not exposed: not considered.
  fs::create_directories(Dir("plain"));
  std::ofstream(Dir("plain") / "config.yaml") << "id: plain\nname: P\nexpose_as_mcp_tool: true\n";
  fs::create_directories(Dir("quiet-1"));
  std::ofstream(Dir("quiet-1") / "config.yaml") << "id: quiet-1\nname: Q\nmcp_tool_settings:\n    tool_id: quiet\n";
  EXPECT_EQ(container_->GenerateDefaultToolID(MustCreate("Plain").id).value(), "plain");
  EXPECT_EQ(container_->GenerateDefaultToolID(MustCreate("Quiet").id).value(), "quiet");
}

// One delivered event reduced to what the tests compare. The defaulted equality covers both name
// and payload, so a missing or extra key in the data fails the comparison.
struct Seen {
  std::string name;
  Json data;
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Seen;
// it makes a failed comparison of the vectors readable.
void PrintTo(const Seen& s, std::ostream* os) { *os << s.name << " " << s.data.dump(); }

TEST_F(AgentStoreTest, EventsOfCreateExposureAndDelete) {
  auto bus = events::NewEventBus(64);
  std::mutex mu;
  std::vector<Seen> seen;
  // The handler takes the mutex because delivery may happen on a thread other than the one running
  // the test.
  bus->SubscribeToNames({"agent.created", "agent.deleted", "agent.mcp.enabled", "agent.mcp.disabled", "agent.mcp.updated"},
                        [&](const events::Event& e) {
                          EXPECT_EQ(e.source, "agent.container");
                          std::lock_guard lock(mu);
                          seen.push_back({e.name, e.data});
                          return Ok();
                        });
  Agent quiet = MustCreate("Quiet");  // no bus yet
  // The same folder through a store that has the bus.
  container_ = NewAgentContainer(root_ / "agents", run_tools_, bus).value();

  Agent a = MustCreate("Tool", "does things");
  const std::string id = a.id;
  // Optional settings are passed on as they are: none means "keep what is stored" while the agent
  // is exposed, which differs from settings with an empty tool id.
  auto expose = [&](bool on, std::optional<MCPToolSettings> s) {
    ASSERT_TRUE(container_->UpdateAgentMCPExposure(id, {on, std::move(s)}).has_value());
  };
  expose(true, std::nullopt);                        // enabled, no settings
  expose(true, MCPToolSettings{"", "first"});        // raw tool id "" both times: nothing
  expose(true, MCPToolSettings{"", "second"});       // description alone: nothing
  ASSERT_TRUE(container_->UpdateAgentNameAndDescription(id, "Tool Renamed", "new").has_value());  // nothing
  expose(true, MCPToolSettings{"x", "desc"});        // updated "" -> "x"
  expose(true, std::nullopt);                        // settings kept: nothing
  expose(false, MCPToolSettings{"ignored", ""});     // disabled, settings dropped
  expose(false, std::nullopt);                       // nothing
  expose(true, MCPToolSettings{"y", "again"});       // enabled with settings
  ASSERT_TRUE(container_->DeleteAgent(id).has_value());
  ASSERT_TRUE(container_->DeleteAgent(quiet.id).has_value());
  ASSERT_TRUE(bus->Shutdown(Context::Background()).has_value());  // delivers what is queued

  const std::string name = "Tool Renamed";
  std::lock_guard lock(mu);
  // Each payload shows the agent as it was at that moment, so the new name appears from the second
  // exposure event on. The disabled event reports "x", which proves that the call without settings
  // had kept them. Tool keys are present just where settings exist, and the delete of the agent
  // that was never exposed has no wasMCPTool key at all.
  EXPECT_EQ(seen, (std::vector<Seen>{
                      {"agent.created", {{"agentId", id}, {"agentName", "Tool"}, {"description", "does things"}}},
                      {"agent.mcp.enabled", {{"agentId", id}, {"agentName", "Tool"}, {"description", "does things"}}},
                      {"agent.mcp.updated",
                       {{"agentId", id}, {"agentName", name}, {"oldToolId", ""}, {"newToolId", "x"}, {"toolDescription", "desc"}}},
                      {"agent.mcp.disabled", {{"agentId", id}, {"agentName", name}, {"oldToolId", "x"}}},
                      {"agent.mcp.enabled",
                       {{"agentId", id}, {"agentName", name}, {"description", "new"}, {"toolId", "y"}, {"toolDescription", "again"}}},
                      {"agent.deleted", {{"agentId", id}, {"agentName", name}, {"wasMCPTool", true}, {"toolId", "y"}}},
                      {"agent.deleted", {{"agentId", quiet.id}, {"agentName", "Quiet"}}},
                  }));
}

TEST_F(AgentStoreTest, DisablingDropsTheSettingsAndFailedChangesPublishNothing) {
  auto bus = events::NewEventBus(16);
  std::atomic<int> count{0};
  bus->Subscribe([&](const events::Event&) {
    ++count;
    return Ok();
  });
  // Made before the bus is attached, so its creation is not counted.
  Agent a = MustCreate("A");
  container_ = NewAgentContainer(root_ / "agents", run_tools_, bus).value();
  auto r = container_->UpdateAgentMCPExposure(a.id, {true, MCPToolSettings{"t", "d"}});
  ASSERT_TRUE(r.has_value());
  // Settings sent along with a switch-off are not stored, and the old ones go too; exposing the
  // agent again therefore starts without a tool id.
  r = container_->UpdateAgentMCPExposure(a.id, {false, MCPToolSettings{"t2", "d2"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->mcp_tool_settings.has_value());
  EXPECT_EQ(Config(a.id).find("mcp_tool_settings"), std::string::npos);

  // A save that fails leaves the file and publishes nothing.
  const std::string stored = Config(a.id);
  ::tolvar::testing::SetAtomicWriteHook([](std::string_view stage) { return stage != "rename"; });
  // The hook answers false at the "rename" stage, so the write breaks off before the new content
  // takes the place of the old file. It is cleared right after this call so that later writes are
  // not affected.
  auto failed = container_->UpdateAgentMCPExposure(a.id, {true, MCPToolSettings{"t3", ""}});
  ::tolvar::testing::SetAtomicWriteHook(nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to save updated agent: failed to write agent config: "))
      << failed.error().message();
  EXPECT_EQ(Config(a.id), stored);
  ASSERT_TRUE(bus->Shutdown(Context::Background()).has_value());
  // One event for enabling and one for disabling. The failed change would have made it three, and
  // shutting the bus down first ensures that a late delivery is not missed.
  EXPECT_EQ(count.load(), 2);
}

TEST_F(AgentStoreTest, TheAgentsOwnContext) {
  Agent a = MustCreate("Ctx");
  auto mem = container_->AddMemory(a.id, "likes tea");
  ASSERT_TRUE(mem.has_value()) << mem.error().message();
  EXPECT_TRUE(mem->starts_with("mem-"));
  EXPECT_TRUE(fs::exists(Dir(a.id) / "context/memories" / (*mem + ".md")));
  ASSERT_TRUE(container_->UpdateMemory(a.id, *mem, "likes coffee").has_value());
  EXPECT_EQ(container_->GetMemory(a.id, *mem)->content, "likes coffee");
  auto ins = container_->AddInstruction(a.id, "be brief");
  ASSERT_TRUE(ins.has_value());
  ASSERT_EQ(container_->ListInstructions(a.id)->size(), 1u);
  EXPECT_EQ(container_->GetInstruction(a.id, *ins)->content, "be brief");
  auto text = container_->BuildAgentContext(a.id);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_NE(text->find("be brief"), std::string::npos) << *text;
  EXPECT_NE(text->find("likes coffee"), std::string::npos) << *text;
  ASSERT_TRUE(container_->DeleteMemory(a.id, *mem).has_value());
  ASSERT_TRUE(container_->DeleteInstruction(a.id, *ins).has_value());
  // With neither memories nor instructions nor folders left, the text is fully empty: no headings
  // or wrappers remain.
  EXPECT_EQ(container_->BuildAgentContext(a.id).value(), "");
  EXPECT_EQ(container_->GetMemory(a.id, *mem).error().message(), "memory not found: " + *mem);
  EXPECT_EQ(container_->ListMemories("gone").error().message(), "failed to load agent: agent not found: gone");
  auto ctx = container_->GetAgentContext(a.id);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->path, (Dir(a.id) / "context").string());

  // A context file that exists but does not parse is reported, not replaced, unlike the missing
  // context folder that opening an agent rebuilds.
  std::ofstream(Dir(a.id) / "context/context.yaml") << "folders: [unclosed\n";
  EXPECT_TRUE(container_->ListMemories(a.id).error().message().starts_with("failed to load agent context: "));
}

TEST_F(AgentStoreTest, ContextFoldersAndTheirTokens) {
  Agent a = MustCreate("Folders");
  std::vector<std::string> paths;
  for (std::string n : {"one", "two", "three"}) {
    fs::path p = root_ / "src" / n;
    fs::create_directories(p);
    std::ofstream(p / "a.txt") << "some words in a file " << n;
    paths.push_back(p.string());
    ASSERT_TRUE(container_->AddContextFolder(a.id, p.string(), context::kAlwaysInclude, {}).has_value());
  }
  // The path identifies a folder in the context, so adding it twice is refused even with the same
  // mode and patterns.
  EXPECT_EQ(container_->AddContextFolder(a.id, paths[0], context::kAlwaysInclude, {}).error().message(),
            "folder " + paths[0] + " already exists in context");
  auto est = container_->EstimateFolderTokens(a.id, paths[1]);
  ASSERT_TRUE(est.has_value()) << est.error().message();
  EXPECT_GT(*est, 0);
  EXPECT_EQ(container_->ListContextFolders(a.id)->at(1).estimated_tokens, 0) << "an estimate is not stored";
  EXPECT_EQ(container_->EstimateFolderTokens(a.id, "/nowhere").error().message(), "folder not found in context: /nowhere");

  // The second folder has gone: the loop stops there and leaves the third.
  fs::rename(paths[1], paths[1] + ".away");
  auto st = container_->RefreshFolderTokens(a.id);
  ASSERT_FALSE(st.has_value());
  // The index in the message counts from 0, so folder 1 is the second one, the one just moved
  // away.
  EXPECT_TRUE(st.error().message().starts_with("failed to refresh tokens for folder 1: ")) << st.error().message();
  auto folders = container_->ListContextFolders(a.id).value();
  // The first folder keeps its fresh count although the call as a whole failed: progress made
  // before the failure is stored and not rolled back.
  EXPECT_GT(folders[0].estimated_tokens, 0);
  EXPECT_GT(folders[0].last_token_update, 0);
  EXPECT_EQ(folders[2].estimated_tokens, 0);
  EXPECT_EQ(folders[2].last_token_update, 0);
  fs::rename(paths[1] + ".away", paths[1]);
  ASSERT_TRUE(container_->RefreshFolderTokens(a.id).has_value());
  EXPECT_GT(container_->ListContextFolders(a.id)->at(2).estimated_tokens, 0);

  ASSERT_TRUE(container_->UpdateContextFolderSettings(a.id, paths[2], context::kDoNotInclude, {}).has_value());
  // A folder that is not to be included counts 0 tokens, which replaces the positive count stored
  // by the refresh above.
  EXPECT_EQ(container_->RefreshFolderTokensByIndex(a.id, 2).value(), 0);
  EXPECT_EQ(container_->ListContextFolders(a.id)->at(2).inclusion_mode, context::kDoNotInclude);
  EXPECT_EQ(container_->RefreshFolderTokensByIndex(a.id, 7).error().message(),
            "failed to refresh tokens for folder 7: invalid folder index");
  // Returns the state after the toggle, not the one before: the folder was visible and is now
  // hidden.
  EXPECT_EQ(container_->ToggleFolderVisibility(a.id, 1).value(), true);
  EXPECT_EQ(container_->ToggleFolderVisibility(a.id, -1).error().message(),
            "failed to toggle visibility for folder -1: invalid folder index");
  EXPECT_TRUE(container_->ListContextFolders(a.id)->at(1).is_hidden);

  ASSERT_TRUE(container_->RemoveContextFolder(a.id, paths[1]).has_value());
  EXPECT_EQ(container_->RemoveContextFolder(a.id, paths[1]).error().message(), "folder " + paths[1] + " not found in context");
  EXPECT_EQ(container_->ListContextFolders(a.id)->size(), 2u);
}

TEST(AgentRecords, PageRequestsFromJson) {
  auto sel = UpdateMCPToolSelectionRequestFromJson(
      Json{{"agent_id", "a-1"}, {"enable_all_tools", true}, {"selected_tools", {"s.t", "s.u"}}});
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->agent_id, "a-1");
  EXPECT_TRUE(sel->enable_all_tools);
  EXPECT_EQ(sel->selected_tools, (std::vector<std::string>{"s.t", "s.u"}));
  // A null list is read as empty and the missing flag is accepted, while a plain string where the
  // list belongs is refused on the next line and not wrapped into a list of one.
  EXPECT_TRUE(UpdateMCPToolSelectionRequestFromJson(Json{{"agent_id", "a"}, {"selected_tools", nullptr}})->selected_tools.empty());
  EXPECT_FALSE(UpdateMCPToolSelectionRequestFromJson(Json{{"selected_tools", "s.t"}}).has_value());

  auto exp = UpdateAgentMCPExposureDataFromJson(Json{{"expose_as_mcp_tool", true}});
  ASSERT_TRUE(exp.has_value());
  // Missing settings must stay distinct from empty ones, because the store keeps the stored
  // settings in the first case and overwrites them in the second.
  EXPECT_FALSE(exp->mcp_tool_settings.has_value());
  exp = UpdateAgentMCPExposureDataFromJson(
      Json{{"expose_as_mcp_tool", true}, {"mcp_tool_settings", {{"tool_id", "t"}, {"description", "d"}}}});
  ASSERT_TRUE(exp.has_value());
  EXPECT_EQ(exp->mcp_tool_settings, (MCPToolSettings{"t", "d"}));
  EXPECT_FALSE(UpdateAgentMCPExposureDataFromJson(Json{{"expose_as_mcp_tool", "yes"}}).has_value());

  auto vars = AgentVariablesFromJson(Json::parse(
      R"([{"name":"topic","description":"d","default_value":"news","required":true,"type":"text"},{"name":"x"}])"));
  ASSERT_TRUE(vars.has_value());
  // Keys that are missing become empty strings and false, so a variable with nothing but a name is
  // valid. The type is carried over as given.
  EXPECT_EQ(*vars, (std::vector<AgentVariable>{{"topic", "d", "news", true, "text"}, {"x", "", "", false, ""}}));
  EXPECT_EQ(ToJson((*vars)[0]), (Json{{"name", "topic"}, {"description", "d"}, {"default_value", "news"},
                                      {"required", true}, {"type", "text"}}));
  // A single variable outside an array is refused, as is a flag given as text; neither is
  // converted.
  EXPECT_FALSE(AgentVariablesFromJson(Json{{"name", "x"}}).has_value());
  EXPECT_FALSE(AgentVariablesFromJson(Json::parse(R"([{"required":"yes"}])")).has_value());
}

TEST(AgentRecords, StoredFilesWithMissingOrWrongKeys) {
  // Configs with few keys must still load: lists come back empty, the times are zero and the tool
  // settings are absent instead of being empty.
  auto a = AgentFromYaml("id: x\nname: n\n");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->variables.empty());
  EXPECT_TRUE(a->created_at.IsZero());
  EXPECT_FALSE(a->mcp_tool_settings.has_value());
  // One value of the wrong shape fails the whole record. Falling back to a default would lose the
  // user's value at the next save, since the file is written back whole.
  for (std::string bad : {"variables: 3\n", "expose_as_mcp_tool: maybe\n", "created_at: yesterday\n",
                          "mcp_tool_settings: [1]\n", "- a\n", "selected_mcp_tools: {a: b}\n"}) {
    EXPECT_FALSE(AgentFromYaml(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tolvar::agent
