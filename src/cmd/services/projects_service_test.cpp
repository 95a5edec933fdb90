/*
 * Calls the projects service by method name through a bridge registry, with a JSON array of
 * arguments, against a real project store in a temporary folder. The fixture builds the folder,
 * store and service, then registers the service; one helper is for calls that must succeed and one
 * for calls that must fail. The fixture's tests cover a project's life, the folder estimates and
 * refused input. The last two tests do without the fixture, since they need a service with no
 * store and a store that cannot be made.
 */
#include "cmd/services/projects_service.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/utils/ksuid.h"

namespace tolvar::cmd {
namespace {
namespace fs = std::filesystem;

// Every file under a folder, to show that refused calls write nothing.
std::vector<std::string> Tree(const fs::path& root) {
  // Folders are listed as well as files, by relative name and not by content.
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no fixed order, so two listings compare equal only after sorting.
  std::sort(out.begin(), out.end());
  return out;
}

class ProjectsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh id in the name keeps tests that run side by side out of each other's folders.
    base_ = fs::temp_directory_path() / ("tolvar-projects-" + NewKsuid());
    fs::create_directories(base_);
    // The config is a local and is gone when SetUp returns, while the service lives on in svc_.
    config::ProductionConfig cfg(base_.string(), {});
    auto svc = NewProjectsService(cfg, [] { return std::vector<std::string>{"m1"}; });
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null svc_.
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    svc_ = *svc;
    svc_->Register(registry_);
  }
  void TearDown() override { fs::remove_all(base_); }

  Result<Json> Call(const std::string& method, Json args) {
    return registry_.Call(Context::Background(), bridge::Registry::FullName("ProjectsService", method), args);
  }
  Json Ok(const std::string& method, Json args) {
    auto r = Call(method, std::move(args));
    // The streamed text is evaluated only when the expectation fails, so error() is not touched on
    // a result that holds a value. The failure is not fatal: the caller goes on with a null Json.
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().message();
    return r ? *r : Json();
  }
  std::string Err(const std::string& method, Json args) {
    auto r = Call(method, std::move(args));
    EXPECT_FALSE(r.has_value()) << method << " answered " << r->dump();
    return r ? "" : r.error().message();
  }

  fs::path base_;
  std::shared_ptr<ProjectsService> svc_;
  // Declared after svc_ and so destroyed before it: the registry goes before the service
  // registered in it.
  bridge::Registry registry_;
};

// Takes one project from creation to deletion; later steps reuse the ids returned by earlier ones,
// so the order matters.
TEST_F(ProjectsServiceTest, ProjectWithContextThroughThePage) {
  Json p = Ok("CreateProject", {"Road Trip", "maps"});
  const std::string id = p["id"];
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(p["name"], "Road Trip");

  const std::string ins = Ok("AddInstruction", {id, "be brief"});
  const std::string mem = Ok("AddMemory", {id, "likes trains"});
  EXPECT_EQ(Ok("GetInstruction", {id, ins})["content"], "be brief");
  Ok("UpdateMemory", {id, mem, "likes boats"});
  Json mems = Ok("ListMemories", {id});
  ASSERT_EQ(mems.size(), 1u);
  EXPECT_EQ(mems[0]["content"], "likes boats");

  // Lies under base_, so TearDown removes it together with the store.
  fs::path folder = base_ / "src";
  fs::create_directories(folder);
  std::ofstream(folder / "a.txt") << "hello world, this is some text";
  Json patterns = {{"include_patterns", Json::array()}, {"exclude_patterns", Json::array()}};
  // Mode 2 is "do_not_include"; the context text built below depends on it.
  Ok("AddContextFolder", {id, folder.string(), 2, patterns});
  Json folders = Ok("ListContextFolders", {id});
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["path"], folder.string());
  EXPECT_EQ(folders[0]["inclusion_mode"], 2);
  // Goes to the store directly, because the service has no bound method that returns the built
  // context text.
  auto text = svc_->container()->LoadProject(id).value().context->BuildContext();
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(text->find("hello world"), std::string::npos);  // a "do not include" folder stays out
  EXPECT_EQ(Ok("ToggleProjectFolderVisibility", {id, 0}), true);
  EXPECT_TRUE(Ok("RefreshProjectFolderTokens", {id, 0}).is_number_integer());

  // "m1" is the one model that the lister given in SetUp reports.
  Ok("SetProjectDefaultModel", {id, "m1"});
  EXPECT_EQ(Ok("GetProjectDefaultModel", {id}), "m1");
  // The outer braces are the argument list and hold a single object: this method takes one
  // request, with the project id inside it.
  Ok("UpdateProjectMCPToolSelection", {{{"project_id", id}, {"enable_all_tools", false}, {"selected_tools", {"fs.read"}}}});
  EXPECT_EQ(Ok("GetProjectMCPToolSelection", {id})["selected_tools"], Json::array({"fs.read"}));

  EXPECT_EQ(Ok("UpdateProject", {id, {{"name", "Road Trip 2"}, {"description", "d"}}})["name"], "Road Trip 2");
  Json loaded = Ok("LoadProject", {id});
  EXPECT_EQ(loaded["name"], "Road Trip 2");
  EXPECT_EQ(loaded["context"]["folders"].size(), 1u);
  bool listed = false;
  // A call without arguments passes Json::array(), as a default Json is null and not an empty
  // list.
  for (auto& s : Ok("ListProjects", Json::array())) listed |= s["id"] == id;
  EXPECT_TRUE(listed);

  Ok("DeleteInstruction", {id, ins});
  EXPECT_TRUE(Ok("ListInstructions", {id}).empty());
  Ok("DeleteProject", {id});
  EXPECT_FALSE(fs::exists(base_ / "projects" / id));
}

// No project is created here: the estimates work on a bare folder path.
TEST_F(ProjectsServiceTest, FolderEstimatesTakeTheModeByName) {
  fs::path folder = base_ / "src";
  fs::create_directories(folder);
  // With 400 bytes on disk, the preview's total of 0 comes from the mode and not from an empty
  // folder.
  std::ofstream(folder / "a.txt") << std::string(400, 'x');
  Json none = Ok("GetFolderPreview", {folder.string(), "do_not_include", Json::array(), Json::array()});
  EXPECT_EQ(none["total_size"], 0);
  EXPECT_GT(Ok("EstimateFolderTokens", {folder.string(), "always_include", Json::array(), Json::array()}).get<int64_t>(), 0);
  // Names must match exactly: a capital letter, a leading space or the mode's number as text is
  // refused, and the error repeats the name as given.
  for (const char* bad : {"Always_include", " always_include", "", "1"}) {
    EXPECT_EQ(Err("EstimateFolderTokens", {folder.string(), bad, Json::array(), Json::array()}),
              std::string("invalid inclusion mode: ") + bad);
    EXPECT_EQ(Err("GetFolderPreview", {folder.string(), bad, Json::array(), Json::array()}),
              std::string("invalid inclusion mode: ") + bad);
  }
}

TEST_F(ProjectsServiceTest, BadInputIsRefusedAndWritesNothing) {
  Json p = Ok("CreateProject", {"Keep", ""});
  const std::string id = p["id"];
  // Taken after the project is created, so its own files belong to the expected state.
  const auto before = Tree(base_);
  Json patterns = {{"include_patterns", Json::array()}, {"exclude_patterns", Json::array()}};
  struct Case {
    const char* method;
    Json args;
    const char* expect;  // part of the error text
  };
  // Argument numbers in the errors count from 1, so {id, 5} fails at argument 2. Types are not
  // converted: "0" and true are both refused where an integer is expected. Ids that contain path
  // steps, such as "a/b", get the same "project not found" as an unknown id.
  const Case cases[] = {
      {"CreateProject", {"only name"}, "expected 2 arguments, got 1"},
      {"AddMemory", {id, 5}, "argument 2: expected a string, got an integer"},
      {"AddContextFolder", {id, "/tmp", "0", patterns}, "argument 3: expected an integer"},
      {"AddContextFolder", {id, "/tmp", 0, "x"}, "argument 4"},
      {"SaveProjectContext", {id, 7}, "argument 2"},
      {"ToggleProjectFolderVisibility", {id, true}, "argument 2: expected an integer"},
      {"UpdateProject", {id, "name"}, "argument 2"},
      {"AddMemory", {"../" + id, "x"}, "project not found"},
      {"AddInstruction", {"a/b", "x"}, "project not found"},
      {"AddInstruction", {"..", "x"}, "project not found"},
      {"LoadProject", {"no-such-project"}, "project not found"},
      {"AddMemory", {"no-such-project", "x"}, "project not found"},
      {"DeleteProject", {"../" + id}, "project not found"},
      {"UpdateMemory", {id, "../../" + id + "/project", "x"}, ""},
      {"DeleteInstruction", {id, "../context"}, ""},
      {"UpdateProjectMCPToolSelection", {{{"project_id", "../x"}, {"enable_all_tools", true}}}, "project not found"},
  };
  for (const auto& c : cases) {
    std::string err = Err(c.method, c.args);
    EXPECT_NE(err.find(c.expect), std::string::npos) << c.method << " " << c.args.dump() << ": " << err;
  }
  // Compared once after the whole table, so a difference shows that some case added or removed an
  // entry but not which one.
  EXPECT_EQ(Tree(base_), before);
}

// With a null store the methods are still registered, and a call answers with an error text
// instead of failing at the lookup.
TEST(ProjectsServiceWithoutStore, AnswersUnavailable) {
  ProjectsService svc(nullptr);
  bridge::Registry registry;
  svc.Register(registry);
  auto r = registry.Call(Context::Background(), "cmd.ProjectsService.ListProjects", Json::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kProjectsUnavailable);
  // Five project, five memory, five instruction and seven context methods, four for tools and
  // default model, and two estimates make 28; binding another method changes this number.
  EXPECT_EQ(registry.Names().size(), 28u);
}

TEST(NewProjectsServiceTest, StoreThatCannotBeMade) {
  fs::path base = fs::temp_directory_path() / ("tolvar-projects-" + NewKsuid());
  fs::create_directories(base);
  // A plain file takes the name of the store's folder, so the folder cannot be created.
  std::ofstream(base / "projects") << "not a folder";
  config::ProductionConfig cfg(base.string(), {});
  auto svc = NewProjectsService(cfg, {});
  // Removed before the checks, because a failing ASSERT returns at once and would leave the folder
  // behind.
  fs::remove_all(base);
  ASSERT_FALSE(svc.has_value());
  EXPECT_TRUE(svc.error().message().starts_with("failed to initialize project container: ")) << svc.error().message();
  EXPECT_TRUE(svc.error().message().ends_with(" ")) << svc.error().message();
}

}  // namespace
}  // namespace tolvar::cmd
