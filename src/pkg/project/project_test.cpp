/*
 * Exercises ProjectContainer on real files: a test calls the container, then compares its answers,
 * its exact error messages and often the bytes left on disk. The fixture gives each test its own
 * temporary root, with the projects one level below it so that a test can also place files outside
 * them. Several tests write damaged records by hand to check that these are reported and kept, not
 * overwritten. Others run threads against one container, or attach an event bus, and join or shut
 * down before they read the results.
 */
#include "pkg/project/container.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/utils/fs.h"

namespace tolvar::project {
namespace {

namespace fs = std::filesystem;

// Owns the temporary root and a container whose model list holds two ids. SetProjectDefaultModel
// is checked against that list, so tests that set a model use one of these.
class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test runs that overlap and the counter separates tests within one
    // process. The folder is still cleared first, since an earlier process may have had the same
    // id and left files behind.
    static int n = 0;
    root_ = fs::temp_directory_path() / ("project-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
    container_ = std::make_shared<ProjectContainer>(root_ / "projects", [] {
      return std::vector<std::string>{"claude-test", "openai/gpt-test"};
    });
    fs::create_directories(root_ / "projects");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Dir(const std::string& id) const { return root_ / "projects" / id; }
  // A missing file reads as "<missing>", so a comparison fails with readable text instead of an
  // exception.
  std::string ProjectFile(const std::string& id) const { return ReadFile(Dir(id) / "project.yaml").value_or("<missing>"); }

  fs::path root_;
  std::shared_ptr<ProjectContainer> container_;
};

TEST_F(ProjectTest, CreateStoresTheNameAsGivenAndMakesTheFolders) {
  auto p = container_->CreateProject("  My Project ", "about it");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // Both leading spaces and the trailing one turn into "-", and generateProjectID adds one more
  // before the eight characters, hence two dashes on either side of "my-project".
  EXPECT_TRUE(std::regex_match(p->id, std::regex("--my-project--[0-9A-Za-z]{8}"))) << p->id;
  EXPECT_EQ(p->name, "  My Project ");
  EXPECT_TRUE(fs::is_directory(Dir(p->id) / "context/memories"));
  EXPECT_TRUE(fs::is_directory(Dir(p->id) / "context/instructions"));
  EXPECT_TRUE(fs::exists(Dir(p->id) / "context/context.yaml"));
  EXPECT_EQ(p->created_at, p->updated_at);

  auto loaded = container_->LoadProject(p->id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->name, "  My Project ");
  EXPECT_EQ(loaded->description, "about it");
  EXPECT_EQ(loaded->created_at, p->created_at) << "nanoseconds and zone survive the file";
  EXPECT_FALSE(loaded->mcp_tool_selection.has_value());
  // The context's path is not in the record; loading derives it from the project's folder.
  EXPECT_EQ(loaded->context->path, (Dir(p->id) / "context").string());
  Json j = ToJson(*loaded);
  EXPECT_EQ(j["created_at"], FormatRFC3339Nano(p->created_at));
  // A context without folders shows as an empty array, not null.
  EXPECT_EQ(j["context"]["folders"], Json::array());
  EXPECT_FALSE(j.contains("mcp_tool_selection"));
  EXPECT_FALSE(j.contains("default_model"));
  EXPECT_EQ(ProjectFile(p->id).find("context"), std::string::npos);
}

TEST_F(ProjectTest, IdsAndNames) {
  // Cuts off the eight changing characters but leaves the "-" before them, so each expected value
  // ends in a dash.
  auto slug = [](const std::string& name) {
    std::string id = generateProjectID(name);
    return id.substr(0, id.size() - 8);
  };
  EXPECT_EQ(slug("Hello World"), "hello-world-");
  EXPECT_EQ(slug("\xC4\xB0stanbul \xE2\x84\xAA!"), "istanbul-k-");  // İ and the Kelvin sign lower to ASCII
  // Dots, slashes and backslashes are dropped, not replaced, so no path separator from a name
  // reaches the folder's name.
  EXPECT_EQ(slug("../x\\y"), "xy-");
  EXPECT_EQ(slug("!!!"), "-");

  // Each "é" takes two bytes, so this name is 200 bytes long but exactly 100 code points, which
  // shows that the limit does not count bytes.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\xC3\xA9";
  EXPECT_TRUE(container_->CreateProject(hundred, "").has_value());
  // With two spaces and a tab this is 103 code points, and it passes because the ends are trimmed
  // before counting. The next name has 101 after trimming and fails.
  EXPECT_TRUE(container_->CreateProject("  " + hundred + "\t", "").has_value());
  EXPECT_EQ(container_->CreateProject(hundred + "x", "").error().message(),
            "project name too long (maximum 100 characters)");
  EXPECT_EQ(container_->CreateProject(" \t\n", "").error().message(), "project name cannot be empty");
}

// Eight threads make 20 projects each, so 160 distinct ids are expected. A set is used because a
// repeated id would make it smaller.
TEST_F(ProjectTest, SameNameInTheSameSecondGetsDistinctIds) {
  constexpr int kThreads = 8, kEach = 20;
  std::mutex mu;
  std::set<std::string> ids;
  {
    // The threads join when this vector goes out of scope, which is why the ids can be read below
    // without the lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < kEach; ++j) {
          auto p = container_->CreateProject("Same", "");
          // A failed assertion here returns only from this thread's lambda, so the counts after
          // the join would come up short as well.
          ASSERT_TRUE(p.has_value()) << p.error().message();
          std::lock_guard lock(mu);
          ids.insert(p->id);
        }
      });
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  // The folders on disk are counted too: two projects sharing one folder would make the list
  // shorter.
  EXPECT_EQ(container_->ListProjects()->size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(ProjectTest, IdsOutsideTheFolderAreNotFound) {
  // A complete record beside the projects folder. If "../outside" were simply joined to the path,
  // it would be found, so the errors below show that the id itself is refused.
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside/project.yaml") << "id: outside\nname: x\n";
  // Covers both kinds of separator, the two dot names and the empty id. The operations add
  // different prefixes to the same inner message.
  for (std::string id : {"../outside", "..\\outside", "a/b", "..", ".", ""}) {
    EXPECT_EQ(container_->LoadProject(id).error().message(), "project not found: " + id);
    EXPECT_EQ(container_->DeleteProject(id).error().message(), "failed to find project: project not found: " + id);
    EXPECT_EQ(container_->GetMCPToolSelection(id).error().message(), "project not found: " + id);
    EXPECT_EQ(container_->AddMemory(id, "x").error().message(), "failed to load project: project not found: " + id);
  }
  EXPECT_TRUE(fs::exists(root_ / "outside/project.yaml"));
  // An id read back from a file names a folder too.
  fs::create_directories(Dir("evil"));
  // The folder name is fine and the record loads, but saving goes by the id inside the record. The
  // id therefore has to be checked on writing too, or this update would replace
  // outside/project.yaml.
  std::ofstream(Dir("evil") / "project.yaml") << "id: ../outside\nname: evil\n";
  EXPECT_EQ(container_->UpdateProject("evil", {"renamed", ""}).error().message(),
            "failed to save updated project: project not found: ../outside");
  EXPECT_EQ(ReadFile(root_ / "outside/project.yaml").value(), "id: outside\nname: x\n");
}

// Follows the default project through creation, a repeated call, a refused delete, a broken record
// and a missing one. Each stage builds on the files the stage before it left.
TEST_F(ProjectTest, DefaultProject) {
  ASSERT_TRUE(container_->EnsureDefaultProject().has_value());
  std::string first = ProjectFile("default");
  auto p = container_->LoadProject("default");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->name, "default");
  EXPECT_EQ(p->description, "Default project for quick conversations");
  ASSERT_TRUE(p->mcp_tool_selection.has_value());
  EXPECT_FALSE(p->mcp_tool_selection->enable_all_tools);
  // The false value is written out, so a stored selection with everything off stays different from
  // having no selection.
  EXPECT_NE(first.find("enable_all_tools: false"), std::string::npos) << first;
  EXPECT_EQ(ToJson(*p)["mcp_tool_selection"], (Json{{"enable_all_tools", false}, {"selected_tools", nullptr}}));

  ASSERT_TRUE(container_->EnsureDefaultProject().has_value());
  // Comparing the whole text also catches a rewrite that changes nothing but the timestamps.
  EXPECT_EQ(ProjectFile("default"), first);
  EXPECT_EQ(container_->DeleteProject("default").error().message(), "cannot delete the default project");
  EXPECT_TRUE(fs::exists(Dir("default")));

  // A record that cannot be parsed makes the call fail. It is not treated as missing, and the
  // broken text has to remain.
  std::ofstream(Dir("default") / "project.yaml") << "name: [broken\n";
  auto err = container_->EnsureDefaultProject();
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().message().starts_with("failed to parse project file: ")) << err.error().message();
  EXPECT_EQ(ProjectFile("default"), "name: [broken\n");

  // A missing record is made again around the context that exists.
  const fs::path context_file = Dir("default") / "context" / "context.yaml";
  fs::remove(Dir("default") / "project.yaml");
  ASSERT_TRUE(container_->EnsureDefaultProject().has_value());
  // Puts a folder into the context first, so that replacing it with a new, empty context would be
  // noticed.
  ASSERT_TRUE(container_->AddContextFolder("default", root_.string(), 0, {}));
  const std::string context_before = ReadFile(context_file).value();
  fs::remove(Dir("default") / "project.yaml");
  ASSERT_TRUE(container_->EnsureDefaultProject().has_value());
  EXPECT_EQ(ReadFile(context_file).value(), context_before);
  EXPECT_EQ(container_->ListContextFolders("default").value().size(), 1u);
  // Also when that context cannot be read: it is kept, not written over.
  fs::remove(Dir("default") / "project.yaml");
  // Whether the next call succeeds is left open; what counts is that the unreadable bytes are
  // still there afterwards.
  ASSERT_TRUE(WriteFileAtomic(context_file, "folders: [broken\n"));
  (void)container_->EnsureDefaultProject();
  EXPECT_EQ(ReadFile(context_file).value(), "folders: [broken\n");
}

TEST_F(ProjectTest, UpdateAndDelete) {
  auto p = container_->CreateProject("Alpha", "first");
  ASSERT_TRUE(p.has_value());
  // An empty field means "keep the old value", so this call changes neither the name nor the
  // description.
  auto same = container_->UpdateProject(p->id, {"", ""});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->name, "Alpha");
  EXPECT_EQ(same->description, "first");
  // Equality is allowed because the clock may not have moved between two quick calls.
  EXPECT_TRUE(p->updated_at.Before(same->updated_at) || p->updated_at == same->updated_at);
  EXPECT_EQ(same->created_at, p->created_at);
  auto renamed = container_->UpdateProject(p->id, {" Beta ", "second"});
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(container_->LoadProject(p->id)->name, " Beta ");
  // Spaces are not the same as empty: "   " counts as a new name, goes through the name check and
  // is refused.
  EXPECT_EQ(container_->UpdateProject(p->id, {"   ", ""}).error().message(), "project name cannot be empty");
  EXPECT_EQ(container_->UpdateProject("nope", {}).error().message(), "failed to load project: project not found: nope");

  // Adds a folder and a file that creating the project did not make, to show that deleting removes
  // the whole tree.
  fs::create_directories(Dir(p->id) / "conversations");
  std::ofstream(Dir(p->id) / "conversations/c.yaml") << "x";
  ASSERT_TRUE(container_->DeleteProject(p->id).has_value());
  EXPECT_FALSE(fs::exists(Dir(p->id)));
}

TEST_F(ProjectTest, ListSkipsWhatCannotBeLoaded) {
  auto b = container_->CreateProject("b", "");
  auto a = container_->CreateProject("a", "");
  // A folder without a record is skipped and reported on standard output, while the stray file
  // below is passed over silently. The exact comparison of the output covers both.
  fs::create_directories(Dir("empty-folder"));
  std::ofstream(root_ / "projects/stray.txt") << "x";
  ::testing::internal::CaptureStdout();
  auto list = container_->ListProjects();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, a->id);
  EXPECT_EQ((*list)[1].id, b->id);
  EXPECT_EQ(out, "Error loading project empty-folder: project not found: empty-folder\n");
  // Comparing the whole object also shows that a readable project has no "damaged" key.
  EXPECT_EQ(ToJson((*list)[0]), (Json{{"id", a->id}, {"name", "a"}, {"description", ""}, {"created_at", FormatRFC3339Nano(a->created_at)}}));
}

// Whatever cannot be read is listed by its folder with the reason, its files
// left as they are, and it can still be deleted.
TEST_F(ProjectTest, DamagedProjectsAreListedAndCanBeDeleted) {
  auto good = container_->CreateProject("good", "");
  ASSERT_TRUE(good.has_value());
  // An empty context_yaml means that no context file is written at all, whereas an empty
  // project_yaml still creates an empty record file.
  struct Case {
    std::string folder, project_yaml, context_yaml, error_start;
  };
  // The cases fail at different stages. Broken YAML and a top-level list fail in parsing; an empty
  // record parses into a default Project and fails for its missing id; "other-id" is well formed
  // but disagrees with its folder; the last has a good record and an unreadable context.
  const std::vector<Case> cases = {
      {"broken-yaml", "name: [broken\n", "", "failed to parse project file: "},
      {"empty-record", "", "", "project file has no id"},
      {"wrong-type", "- a\n- b\n", "", "failed to parse project file: "},
      {"other-id", "id: good\nname: copy\n", "", "project file names id \"good\", but its folder is \"other-id\""},
      {"broken-context", "id: broken-context\nname: c\n", "folders: [broken\n", "failed to load context: "},
  };
  for (const auto& c : cases) {
    fs::create_directories(Dir(c.folder) / "context");
    std::ofstream(Dir(c.folder) / "project.yaml") << c.project_yaml;
    if (!c.context_yaml.empty()) std::ofstream(Dir(c.folder) / "context/context.yaml") << c.context_yaml;
  }
  ::testing::internal::CaptureStdout();
  auto list = container_->ListProjects();
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(list.has_value());
  // Five damaged projects and the good one make six entries, so no damaged folder is skipped.
  ASSERT_EQ(list->size(), cases.size() + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto it = std::find_if(list->begin(), list->end(), [&](const ProjectSummary& s) { return s.id == c.folder; });
    ASSERT_NE(it, list->end());
    // The folder's name stands in for the project's name, even for "other-id", whose record can be
    // read and says "copy".
    EXPECT_EQ(it->name, c.folder);
    EXPECT_TRUE(it->damaged_error.starts_with(c.error_start)) << it->damaged_error;
    EXPECT_EQ(it->damaged_path, Dir(c.folder).string());
    Json j = ToJson(*it);
    EXPECT_EQ(j["damaged"]["path"], Dir(c.folder).string());
    EXPECT_EQ(ProjectFile(c.folder), c.project_yaml);
  }
  EXPECT_FALSE(ToJson(*std::find_if(list->begin(), list->end(), [&](auto& s) { return s.id == good->id; }))
                   .contains("damaged"));
  for (const auto& c : cases) {
    // Deleting goes by the folder and does not need a readable record. An id without a folder
    // still fails, as the last check shows.
    ASSERT_TRUE(container_->DeleteProject(c.folder).has_value()) << c.folder;
    EXPECT_FALSE(fs::exists(Dir(c.folder)));
  }
  EXPECT_TRUE(container_->LoadProject(good->id).has_value());
  EXPECT_EQ(container_->DeleteProject("gone").error().message(), "failed to find project: project not found: gone");
}

// A server that is gone takes its tools out of every selection, and only its
// own: "fs2.read" is another server's tool, "fs.read" one of the server "fs".
TEST_F(ProjectTest, ForgettingAServersToolsDropsThemFromEverySelection) {
  auto a = container_->CreateProject("First", "");
  auto b = container_->CreateProject("Second", "");
  auto c = container_->CreateProject("All Tools", "");
  ASSERT_TRUE(a && b && c);
  // The first project loses one tool of three, the second loses its only one, and the third has
  // none from "fs" and should not be written at all.
  ASSERT_TRUE(container_->UpdateMCPToolSelection({a->id, false, std::vector<std::string>{"fs.read", "fs2.read", "web.get"}}));
  ASSERT_TRUE(container_->UpdateMCPToolSelection({b->id, false, std::vector<std::string>{"fs.write"}}));
  ASSERT_TRUE(container_->UpdateMCPToolSelection({c->id, true, std::vector<std::string>{"web.get"}}));
  const std::string untouched = ProjectFile(c->id);
  fs::create_directories(Dir("broken"));
  // A record that cannot be parsed must neither stop the call for the other projects nor be
  // changed by it.
  ASSERT_TRUE(WriteFileAtomic(Dir("broken") / "project.yaml", "name: [broken\n"));

  ASSERT_TRUE(container_->ForgetServerTools("fs"));
  EXPECT_EQ(ToJson(*container_->GetMCPToolSelection(a->id))["selected_tools"], (Json{"fs2.read", "web.get"}));
  // Removing "fs.write" leaves an empty list, which ProjectToYaml does not write, so it reads back
  // as null.
  EXPECT_EQ(ToJson(*container_->GetMCPToolSelection(b->id))["selected_tools"], nullptr);
  EXPECT_EQ(ProjectFile(c->id), untouched);
  EXPECT_EQ(ReadFile(Dir("broken") / "project.yaml").value(), "name: [broken\n");
}

TEST_F(ProjectTest, ToolSelectionAndDefaultModel) {
  auto p = container_->CreateProject("Tools", "");
  ASSERT_TRUE(p.has_value());
  auto none = container_->GetMCPToolSelection(p->id);
  ASSERT_TRUE(none.has_value());
  // A project that never stored a selection answers with [], unlike a stored selection without
  // tools, which answers with null further down.
  EXPECT_EQ(ToJson(*none), (Json{{"enable_all_tools", false}, {"selected_tools", Json::array()}}));

  EXPECT_EQ(container_->UpdateMCPToolSelection({"", true, {}}).error().message(), "project ID is required");
  ASSERT_TRUE(container_->UpdateMCPToolSelection({p->id, false, std::vector<std::string>{"fs.read", "web.get"}}).has_value());
  auto sel = container_->GetMCPToolSelection(p->id);
  EXPECT_EQ(ToJson(*sel), (Json{{"enable_all_tools", false}, {"selected_tools", {"fs.read", "web.get"}}}));
  // An empty list is accepted and replaces the two tools stored before; the key then disappears
  // from the file.
  ASSERT_TRUE(container_->UpdateMCPToolSelection({p->id, true, std::vector<std::string>{}}).has_value());
  EXPECT_EQ(ProjectFile(p->id).find("selected_tools"), std::string::npos);
  EXPECT_EQ(ToJson(*container_->GetMCPToolSelection(p->id))["selected_tools"], nullptr);
  // "nope" is a well-formed id, so this call gets as far as reading the file and reports that. Ids
  // that could leave the folder are refused earlier with "project not found".
  EXPECT_TRUE(container_->GetMCPToolSelection("nope").error().message().starts_with("failed to read project file: "));

  ASSERT_TRUE(container_->EnsureDefaultProject().has_value());
  // Reading with an empty id falls back to the default project, as the later "claude-test" answer
  // confirms, but setting with an empty id is an error.
  EXPECT_EQ(container_->GetProjectDefaultModel("").value(), "");
  EXPECT_EQ(container_->SetProjectDefaultModel("", "claude-test").error().message(), "project ID is required");
  ASSERT_TRUE(container_->SetProjectDefaultModel("default", "claude-test").has_value());
  EXPECT_EQ(container_->GetProjectDefaultModel("").value(), "claude-test");
  std::string before = ProjectFile("default");
  // An id that is not in the fixture's list is refused before anything is written, hence the
  // unchanged file.
  EXPECT_EQ(container_->SetProjectDefaultModel("default", "gpt-nothing").error().message(), "invalid model ID: gpt-nothing");
  EXPECT_EQ(ProjectFile("default"), before);
  // The empty string clears the model and is accepted although it is not in the model list.
  ASSERT_TRUE(container_->SetProjectDefaultModel("default", "").has_value());
  EXPECT_EQ(ProjectFile("default").find("default_model"), std::string::npos);
  EXPECT_FALSE(ToJson(*container_->LoadProject("default")).contains("default_model"));
}

// Three threads each change a different field of one record, 30 times. Every change reads the
// whole file and writes it back, so without a lock around both steps one thread could restore
// another's old value.
TEST_F(ProjectTest, ConcurrentChangesOfOneProjectFileAllLand) {
  auto p = container_->CreateProject("Busy", "");
  ASSERT_TRUE(p.has_value());
  {
    std::jthread models([&] {
      for (int i = 0; i < 30; ++i) ASSERT_TRUE(container_->SetProjectDefaultModel(p->id, i % 2 ? "claude-test" : "openai/gpt-test").has_value());
    });
    std::jthread tools([&] {
      for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(container_->UpdateMCPToolSelection({p->id, false, std::vector<std::string>{"s.t" + std::to_string(i)}}).has_value());
      }
    });
    std::jthread names([&] {
      for (int i = 0; i < 30; ++i) ASSERT_TRUE(container_->UpdateProject(p->id, {"Busy " + std::to_string(i), ""}).has_value());
    });
  }
  auto loaded = container_->LoadProject(p->id);
  ASSERT_TRUE(loaded.has_value());
  // The last round has i = 29. That is odd, so the model is "claude-test", and the tool and the
  // name end in 29. All three must be present together.
  EXPECT_EQ(loaded->default_model, "claude-test");
  EXPECT_EQ(loaded->mcp_tool_selection->selected_tools, std::vector<std::string>{"s.t29"});
  EXPECT_EQ(loaded->name, "Busy 29");
}

TEST_F(ProjectTest, ContextOperationsByProjectId) {
  auto p = container_->CreateProject("Ctx", "");
  ASSERT_TRUE(p.has_value());
  fs::create_directories(root_ / "src");
  // AddMemory returns the new id, which the following calls use to read, change and delete the
  // same memory.
  auto mem = container_->AddMemory(p->id, "remember");
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ(container_->GetMemory(p->id, *mem)->content, "remember");
  ASSERT_TRUE(container_->UpdateMemory(p->id, *mem, "changed").has_value());
  EXPECT_EQ(container_->ListMemories(p->id)->at(0).content, "changed");
  ASSERT_TRUE(container_->DeleteMemory(p->id, *mem).has_value());
  EXPECT_EQ(container_->GetMemory(p->id, *mem).error().message(), "memory not found: " + *mem);
  auto ins = container_->AddInstruction(p->id, "do");
  ASSERT_TRUE(ins.has_value());
  EXPECT_EQ(container_->ListInstructions(p->id)->size(), 1u);

  ASSERT_TRUE(container_->AddContextFolder(p->id, (root_ / "src").string(), context::kLoadAsRequired, {}).has_value());
  EXPECT_EQ(container_->ListContextFolders(p->id)->at(0).inclusion_mode, context::kLoadAsRequired);
  ASSERT_TRUE(container_->UpdateContextFolderSettings(p->id, (root_ / "src").string(), context::kDoNotInclude, {}).has_value());
  // The folder is empty and set to kDoNotInclude, so its token count is 0.
  EXPECT_EQ(container_->RefreshProjectFolderTokens(p->id, 0).value(), 0);
  EXPECT_EQ(container_->ToggleProjectFolderVisibility(p->id, -1).error().message(), "invalid folder index");
  // The call returns the new state, not the old one: the visible folder becomes hidden and the
  // answer is true.
  EXPECT_TRUE(container_->ToggleProjectFolderVisibility(p->id, 0).value());
  EXPECT_TRUE(container_->ListContextFolders(p->id)->at(0).is_hidden);

  // Saving replaces the whole folder list and takes it as given, including a path that appears
  // twice and its token estimate of 5.
  context::ProjectContext replacement{{{"/anything", 9, {}, 5, false, 3}, {"/anything", 0, {}, 0, true, 0}}};
  ASSERT_TRUE(container_->SaveProjectContext(p->id, replacement).has_value());
  auto folders = container_->ListContextFolders(p->id);
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ(folders->at(0).estimated_tokens, 5);
  // Two entries share this path and one is left, so a call removes a single match, not all of
  // them.
  ASSERT_TRUE(container_->RemoveContextFolder(p->id, "/anything").has_value());
  EXPECT_EQ(container_->ListContextFolders(p->id)->size(), 1u);

  // An unreadable context fails the load, and with it even a call that only wants the memories.
  // Each layer adds its prefix, giving a chain of three before the parser's own text.
  std::ofstream(Dir(p->id) / "context/context.yaml") << "folders: {bad\n";
  EXPECT_TRUE(container_->ListMemories(p->id).error().message().starts_with(
      "failed to load project: failed to load context: failed to parse context file: "));

  // Uses one object through both of its interfaces. Context operations wrap the load error in
  // "failed to load project: ", while LoadProject returns it bare.
  ContextContainer& for_context_tools = *container_;
  ProjectContainerInterface& for_project_tools = *container_;
  EXPECT_EQ(for_context_tools.GetInstruction("nope", "x").error().message(), "failed to load project: project not found: nope");
  EXPECT_EQ(for_project_tools.LoadProject("nope").error().message(), "project not found: nope");
}

// A project whose context folder is gone gets a new, empty one when loaded,
// and its memories and instructions work again.
TEST_F(ProjectTest, AMissingContextFolderIsMadeAnew) {
  auto p = container_->CreateProject("Lost", "");
  ASSERT_TRUE(p.has_value());
  // Only the context folder goes; project.yaml stays, so the project itself can still be found.
  fs::remove_all(Dir(p->id) / "context");
  ::testing::internal::CaptureStderr();
  auto loaded = container_->LoadProject(p->id);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_NE(log.find("Context directory not found for project " + p->id + ", creating new context"), std::string::npos)
      << log;
  EXPECT_TRUE(loaded->context->folders.empty());
  // Loading writes the new context to disk and does not just fill it in memory, which the memory
  // and instruction calls below build on.
  EXPECT_TRUE(fs::exists(Dir(p->id) / "context/context.yaml"));
  auto mem = container_->AddMemory(p->id, "kept now");
  ASSERT_TRUE(mem.has_value()) << mem.error().message();
  EXPECT_EQ(container_->ListMemories(p->id)->at(0).content, "kept now");
  ASSERT_TRUE(container_->AddInstruction(p->id, "do").has_value());
}

TEST_F(ProjectTest, NewContainerFromTheDataFolder) {
  config::ProductionConfig cfg((root_ / "base").string(), {});
  // Without a model lister no model is known, so even "claude-test", which the fixture's container
  // accepts, is refused at the end.
  auto c = NewProjectContainer(cfg, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE(fs::is_directory((*c)->projects_dir()));
  EXPECT_EQ((*c)->projects_dir().filename(), "projects");
  ASSERT_TRUE((*c)->EnsureDefaultProject().has_value());
  EXPECT_EQ((*c)->SetProjectDefaultModel("default", "claude-test").error().message(), "invalid model ID: claude-test");
}

TEST_F(ProjectTest, CreatedEventsOnlyWithABus) {
  // This container has no bus, and creating a project has to work without one.
  ASSERT_TRUE(container_->CreateProject("Quiet", "").has_value());
  auto bus = events::NewEventBus(16);
  std::mutex mu;
  std::vector<events::Event> seen;
  bus->Subscribe([&](const events::Event& e) {
    // The handler may run on another thread than the test, so the list is locked here and again
    // when it is read.
    std::lock_guard lock(mu);
    seen.push_back(e);
    return Ok();
  });
  // The same folder through a store that has the bus.
  ProjectContainer loud(root_ / "projects", [] { return std::vector<std::string>{}; }, bus);
  auto p = loud.CreateProject("Loud", "says so");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(loud.EnsureDefaultProject().has_value());
  // Shutting down has to come before the checks, since events may still be waiting in the queue
  // until then.
  ASSERT_TRUE(bus->Shutdown(Context::Background()).has_value());  // delivers what is queued
  std::lock_guard lock(mu);
  // One event comes from CreateProject and one from EnsureDefaultProject, which announces the
  // default project when it has to make it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "project.created");
  EXPECT_EQ(seen[0].source, "project.container");
  EXPECT_EQ(seen[0].data, (Json{{"projectId", p->id}, {"projectName", "Loud"}, {"description", "says so"}}));
  EXPECT_EQ(seen[1].data["projectId"], "default");
}

}  // namespace
}  // namespace tolvar::project
