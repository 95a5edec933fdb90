/*
 * Drives the conversations service by name through a bridge registry, the way the page does, so
 * argument decoding and error texts are tested along with the work itself. The fixture puts real
 * project and conversation containers on a temporary folder, a recording emitter in place of the
 * window, and an empty search slot. Tests that need a model point the Ollama settings at a fake
 * HTTP server, and tests that need search put a FakeSearch into the slot, which logs calls as
 * short strings to compare. The configuration and the settings cache are process-wide, so SetUp
 * installs them before it builds the containers.
 */
#include "cmd/services/conversations_service.h"
#include "cmd/services/projects_service.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "pkg/tool_source/empty_collection.h"
#include "pkg/mru/mru.h"
#include "pkg/utils/ksuid.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/recording_emitter.h"

namespace tolvar::cmd {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records what the service hands the index; each call can be awaited.
class FakeSearch : public SearchContainer {
 public:
  Result<std::vector<SearchResult>> Search(const Context&, const std::string& query,
                                           const SearchOptions& options) override {
    // The limit is part of the note, so a test can see the value the service settled on and not
    // just that a search took place.
    Note("Search " + query + " " + std::to_string(options.limit));
    return std::vector<SearchResult>{{.id = "r1", .content = "hit", .score = 0.5}};
  }
  Result<std::vector<SearchResult>> SearchInProject(const Context&, const std::string& query,
                                                    const std::string& project_id, int limit) override {
    Note("SearchInProject " + query + " " + project_id + " " + std::to_string(limit));
    return std::vector<SearchResult>{};
  }
  Status IndexConversation(const Context&, const IndexedConversation& c) override {
    // Id, project and title in this order. Tests match on the whole text, so a change of format
    // here must be made there too.
    Note("Index " + c.id + " " + c.project_id + " " + c.title);
    return Ok();
  }
  Status RemoveConversation(const Context&, const std::string& id) override {
    Note("Remove " + id);
    return Ok();
  }
  Status IndexAllConversations(const Context&) override {
    Note("IndexAll");
    return Ok();
  }
  Result<ReindexState> StartOrResumeReindex() override { return ReindexState{.session_id = "s", .status = "running"}; }
  // Fails on purpose, so a test can check that the container's own message reaches the page
  // unchanged.
  Status PauseReindex() override { return Fail("no reindex operation is running"); }
  Status CancelReindex() override { return Ok(); }
  std::optional<ReindexState> GetReindexState() override { return std::nullopt; }
  Status ClearCompletedReindex() override { return Ok(); }
  // Size is left unset, which lets a test check that the JSON for such a model has no size key.
  Model GetCurrentModel() override { return {.id = "voyage-3", .name = "Voyage 3", .dimension = 1024, .type = "api"}; }
  // Refuses each id, which also tells this path from the maker's: the text can only come from the
  // container.
  Status ChangeEmbeddingModel(const Context&, const std::string& id) override { return Failf("model not found: {}", id); }
  std::vector<Model> ListAvailableModels() override {
    // Carries a size, unlike the model before it, so both JSON shapes are covered.
    return {GetCurrentModel(), {.id = "local", .name = "L", .dimension = 8, .type = "local", .size = 99}};
  }
  Status Close() override { return Ok(); }

  void Note(std::string s) {
    // Needed because indexing after a rename arrives on a background thread while the test thread
    // reads the list.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Waits for a call with that prefix (background tasks).
  bool WaitFor(const std::string& prefix) {
    std::unique_lock lock(mu_);
    // The predicate runs before the first wait, so a call noted earlier is found at once. The 120
    // seconds are only an upper bound for a slow machine; on expiry the result is false and the
    // test fails.
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] {
      for (auto& c : calls_) {
        if (c.starts_with(prefix)) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Calls() {
    // Returns a copy, so the matchers work on a list that a late background call can't change.
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// Body for a streamed model reply: one JSON object per line, sent chunked.
fake_http::Reply Ndjson(std::string body) {
  auto r = fake_http::Reply::Text(200, std::move(body), "application/x-ndjson");
  r.chunked = true;
  return r;
}

class ConversationsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh id in the name gives each test its own folder, so tests running side by side don't
    // see each other's files.
    base_ = fs::temp_directory_path() / ("tolvar-convs-" + NewKsuid());
    fs::create_directories(base_);
    // Must come before the containers are built, because the project container takes the provider
    // just below.
    config::testing::SetConfigProvider(
        std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
    // Drops settings cached by an earlier test, such as the address of a fake server that is gone.
    config::testing::ResetSettingsCache();
    projects_ = project::NewProjectContainer(config::GetConfigProvider(), [] {
                  return std::vector<std::string>{"ollama/qwen2.5:7b"};
                }).value();
    store_ = std::make_shared<convo::ConversationContainer>(std::make_shared<tool_source::EmptyMCPCollection>());
    search_ = std::make_shared<SearchContainerSlot>();
    // Looks at make_search_ when called and not now, so a test can set it after the service is
    // built. While it is unset, the lambda answers with the same text the service gives when it
    // has no maker.
    svc_ = std::make_unique<ConversationsService>(store_, projects_, search_, [this](const std::string& id) -> Status {
      if (!make_search_) return Fail(kSearchUnavailable);
      return make_search_(id);
    });
    svc_->AttachWindow(page_);
    svc_->Register(registry_);
  }
  void TearDown() override {
    // Joins the indexing tasks before the folder goes. In the other order, a task could still be
    // reading files while they are removed.
    svc_.reset();
    fs::remove_all(base_);
  }

  // Goes through the registry and not the C++ method, so wrong types and wrong argument counts can
  // be tested as well. A braced list such as {id, "", "t"} becomes the JSON argument array.
  Result<Json> Call(const std::string& method, Json args) {
    return registry_.Call(Context::Background(), bridge::Registry::FullName("ConversationsService", method), args);
  }
  // Within the fixture this hides the free function Ok(), so a test body that needs a plain
  // success status has to qualify the name.
  Json Ok(const std::string& method, Json args) {
    auto r = Call(method, std::move(args));
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().message();
    // A failed call is recorded and null returned, so the test goes on and its later checks may
    // fail as a result. The first reported failure is the one to read.
    return r ? *r : Json();
  }
  std::string Err(const std::string& method, Json args) {
    auto r = Call(method, std::move(args));
    // The answer is dumped only if the check fails, which is just when there is a value to dump.
    EXPECT_FALSE(r.has_value()) << method << " answered " << r->dump();
    return r ? "" : r.error().message();
  }
  // Spells out the expected layout by hand, so the tests would notice if the stored path changed.
  fs::path ConvFile(const std::string& project, const std::string& id) {
    return base_ / "projects" / project / "conversations" / (id + ".yaml");
  }
  std::vector<std::string> MRU(const std::string& project) {
    std::vector<std::string> out;
    // Reads the list through the bound call, so entries whose file is gone are already left out.
    // Each entry becomes "id@project" for easy comparison.
    for (auto& e : Ok("LoadMRU", {project})) out.push_back(e["ID"].get<std::string>() + "@" + e["ProjectID"].get<std::string>());
    return out;
  }
  // A stored conversation with one exchange, written as a turn would.
  std::string Stored(const std::string& project, const std::string& title) {
    auto c = std::make_shared<convo::Conversation>(NewKsuid(), project, nullptr, true);
    c->SetTitle(title);
    c->AddUserMessage("hi");
    // Saving also enters the conversation in the recently-used list; tests that call MRU() after
    // Stored() rely on that.
    EXPECT_TRUE(c->Save());
    return c->ID();
  }

  fs::path base_;
  std::shared_ptr<project::ProjectContainer> projects_;
  std::shared_ptr<testing::RecordingEmitter> page_ = std::make_shared<testing::RecordingEmitter>();
  std::shared_ptr<convo::ConversationContainer> store_;
  // Where the search service would put its container, and what it does
  // when a model is chosen before there is one.
  std::shared_ptr<SearchContainerSlot> search_;
  // Declared before svc_ and so destroyed after it, as the service's maker reads it through the
  // fixture.
  SearchMaker make_search_;
  std::unique_ptr<ConversationsService> svc_;
  bridge::Registry registry_;
};

// Takes one conversation through its whole life, each step building on the state the last one
// left: a turn in the default project, a rename, a move, and a deletion without naming the
// project.
TEST_F(ConversationsServiceTest, ChatTurnRenameMoveDeleteThroughThePage) {
  fake_http::FakeHttpServer server;
  ASSERT_TRUE(config::UpdateOllamaSettings(true, server.base_url()));
  // Two records: the first carries the text, the second ends the turn and brings the token counts.
  server.Enqueue("POST", "/api/chat",
                 Ndjson(R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":"Hello back."},"done":false})"
                        "\n"
                        R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":""},"done":true,"prompt_eval_count":7,"eval_count":3})"
                        "\n"));
  const std::string target = projects_->CreateProject("Trip", "").value().id;

  const std::string id = Ok("CreateUniqueConversationID", Json::array());
  Json reply = Ok("StreamingConversationWithOptions",
                  {id, {{"message", "Hello"}, {"file_paths", Json::array()}, {"model_name", "ollama/qwen2.5:7b"}}, ""});
  // The request names "ollama/qwen2.5:7b", while the reply has the model without the provider
  // prefix.
  EXPECT_EQ(reply["model"], "qwen2.5:7b");
  ASSERT_TRUE(fs::exists(ConvFile("default", id)));
  EXPECT_TRUE(fs::exists(base_ / "projects" / "default" / "project.yaml"));  // made for the turn
  // An assertion and not an expectation, because calling back() on an empty list is undefined.
  ASSERT_FALSE(page_->Records().empty());
  // The page listens on a name made of the conversation id followed by "stream", and the last
  // record has to be the end mark.
  EXPECT_EQ(page_->Records().back().name, id + "stream");
  EXPECT_EQ(page_->Records().back().value["type"], "end");
  EXPECT_EQ(MRU(""), std::vector<std::string>{id + "@default"});

  // Renamed with an empty project and read back with "default", which shows that both reach the
  // same conversation.
  Ok("UpdateConversationTitle", {id, "", "Greetings"});
  EXPECT_EQ(Ok("LoadConversation", {id, "default"})["title"], "Greetings");
  EXPECT_EQ(Ok("LoadMRU", {"default"})[0]["Title"], "Greetings");

  Ok("MoveConversationToProject", {id, "", target});
  EXPECT_FALSE(fs::exists(ConvFile("default", id)));
  ASSERT_TRUE(fs::exists(ConvFile(target, id)));
  // One entry and not two: the move rewrites the entry's project and leaves no second one behind.
  EXPECT_EQ(MRU(""), std::vector<std::string>{id + "@" + target});
  Json moved = Ok("LoadConversation", {id, target});
  EXPECT_EQ(moved["project_id"], target);
  // The user's message and the assistant's reply both survive the move.
  EXPECT_EQ(moved["message_history"].size(), 2u);

  Ok("DeleteConversation", {id, ""});  // the project comes from the recently-used list
  EXPECT_FALSE(fs::exists(ConvFile(target, id)));
  EXPECT_TRUE(MRU("").empty());
}

// The turn of a bare message: the project's default model answers it.
TEST_F(ConversationsServiceTest, StreamingConversationSendsTheMessageAlone) {
  fake_http::FakeHttpServer server;
  ASSERT_TRUE(config::UpdateOllamaSettings(true, server.base_url()));
  ASSERT_TRUE(projects_->EnsureDefaultProject());
  // The default project has to exist before its model can be set, hence the call before this one.
  // The bare message names no model, so this setting picks it.
  ASSERT_TRUE(projects_->SetProjectDefaultModel("default", "ollama/qwen2.5:7b"));
  server.Enqueue("POST", "/api/chat",
                 Ndjson(R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":"Hi."},"done":false})"
                        "\n"
                        R"({"model":"qwen2.5:7b","message":{"role":"assistant","content":""},"done":true,"prompt_eval_count":2,"eval_count":1})"
                        "\n"));
  const std::string id = NewKsuid();
  Json reply = Ok("StreamingConversation", {id, "Hello there", ""});
  EXPECT_EQ(reply["model"], "qwen2.5:7b");
  // Comes from the last record of the stream: prompt_eval_count 2 and eval_count 1.
  EXPECT_EQ(reply["usage"], (Json{{"input_tokens", 2}, {"output_tokens", 1}}));
  ASSERT_EQ(server.Requests().size(), 1u);
  Json sent = Json::parse(server.Requests()[0].body);
  EXPECT_EQ(sent["model"], "qwen2.5:7b");
  EXPECT_EQ(sent["messages"].back()["content"], "Hello there");
  Json stored = Ok("LoadConversation", {id, ""});
  ASSERT_EQ(stored["message_history"].size(), 2u);
  EXPECT_EQ(stored["message_history"][1]["content"][0]["text"], "Hi.");
  // Refused while the arguments are decoded: the number 5 stands where the message string belongs.
  EXPECT_THAT(Err("StreamingConversation", {id, 5, ""}), HasSubstr("argument 2: expected a string"));
}

// Covers the refusals that come before a turn starts: unknown project, bad conversation id, a
// request that is no object, and a missing argument. The checks at the end show that neither a
// record nor a project folder came of them.
TEST_F(ConversationsServiceTest, TurnRefusedBeforeAnyRecord) {
  EXPECT_THAT(Err("StreamingConversationWithOptions", {"c1", {{"message", "x"}}, "no-such"}),
              StartsWith("invalid project ID: project not found"));
  EXPECT_THAT(Err("StreamingConversationWithOptions", {"../c1", {{"message", "x"}}, ""}),
              HasSubstr("must be a single path component"));
  EXPECT_THAT(Err("StreamingConversationWithOptions", {"c1", "hello", ""}), HasSubstr("argument 2"));
  // Only two arguments are given. The project id can't be left out; an empty string stands for the
  // default.
  EXPECT_THAT(Err("StreamingConversationWithOptions", {"c1", {{"message", "x"}}}), HasSubstr("expected 3 arguments"));
  EXPECT_TRUE(page_->Records().empty());
  EXPECT_FALSE(fs::exists(base_ / "projects" / "no-such"));
}

TEST_F(ConversationsServiceTest, MoveAndRenameRefusals) {
  const std::string id = Stored("default", "Keep");
  EXPECT_EQ(Err("UpdateConversationTitle", {id, "", ""}), "conversation title cannot be empty");
  // Both directions, since an empty id and "default" are different strings for one project.
  for (auto [from, to] : {std::pair{"default", ""}, std::pair{"", "default"}}) {
    EXPECT_EQ(Err("MoveConversationToProject", {id, from, to}), "conversation is already in the specified project");
  }
  EXPECT_THAT(Err("MoveConversationToProject", {id, "", "nowhere"}), StartsWith("target project does not exist: "));
  EXPECT_THAT(Err("MoveConversationToProject", {id, "", "../default"}), HasSubstr("single path component"));
  EXPECT_THAT(Err("LoadConversation", {"a/b", ""}), StartsWith("failed to load conversation: "));
  EXPECT_THAT(Err("DeleteConversation", {"..", ""}), HasSubstr("single path component"));
  EXPECT_THAT(Err("UpdateConversationTitle", {id, 3, "t"}), HasSubstr("argument 2: expected a string"));
  EXPECT_THAT(Err("GetConversationLog", {"../" + id, "x"}), HasSubstr("single path component"));
  EXPECT_THAT(Err("GetConversationLog", {id, "../../mru"}), HasSubstr("single path component"));
  EXPECT_THAT(Err("StopConversationStream", {"never-loaded"}), HasSubstr("conversation not found"));
  // An id that names no conversation is not found, and nothing is made for it.
  const std::string ghost = NewKsuid();
  // A real target, so the move below gets past the project check and is refused for the missing
  // conversation.
  const std::string other = projects_->CreateProject("Other", "").value().id;
  const std::string not_found = "failed to load conversation: conversation not found: " + ghost;
  EXPECT_EQ(Err("LoadConversation", {ghost, ""}), not_found);
  EXPECT_EQ(Err("UpdateConversationTitle", {ghost, "", "Title"}), not_found);
  EXPECT_EQ(Err("MoveConversationToProject", {ghost, "", other}), not_found);
  EXPECT_FALSE(fs::exists(ConvFile("default", ghost)));
  EXPECT_FALSE(fs::exists(ConvFile(other, ghost)));
  // After all the refusals, the one real conversation still has its file, its title and its place
  // in the list.
  EXPECT_TRUE(fs::exists(ConvFile("default", id)));
  EXPECT_EQ(Ok("LoadConversation", {id, ""})["title"], "Keep");
  EXPECT_EQ(MRU(""), std::vector<std::string>{id + "@default"});
}

TEST_F(ConversationsServiceTest, DeleteWithMissingFileStillClearsTheLists) {
  auto search = std::make_shared<FakeSearch>();
  search_->Put(search);
  const std::string id = Stored("default", "Gone");
  // Removed behind the service's back, so the file step fails while the list and the index still
  // hold the conversation.
  fs::remove(ConvFile("default", id));
  // The call reports an error although the rest was cleaned up. The wording tells the page that
  // the list no longer has the entry.
  EXPECT_THAT(Err("DeleteConversation", {id, "default"}),
              StartsWith("failed to delete conversation file, but MRU updated: conversation file does not exist"));
  EXPECT_TRUE(MRU("").empty());
  // No waiting is needed, as the index entry is removed within the call itself.
  EXPECT_THAT(search->Calls(), ::testing::Contains("Remove " + id));
}

// A deleted project takes its conversations along: out of the list, out of
// the cache, not found when opened. Entries whose file is gone are not listed.
TEST_F(ConversationsServiceTest, DeletedProjectAndVanishedFilesLeaveNoEntries) {
  const std::string project = projects_->CreateProject("Gone", "").value().id;
  const std::string id = Stored(project, "In gone");
  const std::string kept = Stored("default", "Kept");
  const std::string vanished = Stored("default", "Vanished");
  // Puts the conversation into the container's memory. Without this, the last check would pass on
  // the missing file alone and prove nothing about the cache.
  ASSERT_TRUE(Ok("LoadConversation", {id, project}).is_object());  // cached now
  fs::remove(ConvFile("default", vanished));
  // Latest save first: "Vanished" was saved last but is left out for want of a file, then come
  // "Kept" and "In gone". Loading the conversation above did not move it to the front.
  EXPECT_EQ(MRU(""), (std::vector<std::string>{kept + "@default", id + "@" + project}));

  // The callback tells the conversation container to forget the project, which is what keeps the
  // cached copy from being served afterwards.
  ProjectsService projects(projects_, [this](const std::string& p) { store_->ForgetProject(p); });
  ASSERT_TRUE(projects.DeleteProject(project));
  EXPECT_EQ(MRU(""), std::vector<std::string>{kept + "@default"});
  EXPECT_EQ(Err("LoadConversation", {id, project}), "failed to load conversation: conversation not found: " + id);
}

TEST_F(ConversationsServiceTest, SearchCallsWithoutAndWithAContainer) {
  // Calls that must refuse while the slot is empty, with arguments that decode properly, so the
  // error can only be the missing search.
  for (const auto& [method, args] : std::vector<std::pair<std::string, Json>>{
           {"SearchConversations", {"q", 5}},
           {"SearchInProject", {"q", "p", 5}},
           {"StartOrResumeReindex", Json::array()},
           {"PauseReindex", Json::array()},
           {"CancelReindex", Json::array()},
           {"ClearCompletedReindex", Json::array()},
           {"GetCurrentEmbeddingModel", Json::array()},
           {"ReindexAllConversations", Json::array()},
           {"ChangeEmbeddingModel", {"m"}}}) {
    EXPECT_EQ(Err(method, args), kSearchUnavailable) << method;
  }
  EXPECT_TRUE(Ok("GetReindexState", Json::array()).is_null());
  // Indexing one conversation without search is no failure: turns call it.
  EXPECT_TRUE(Ok("IndexConversation", {Stored("default", "Unindexed"), ""}).is_null());
  // The models to choose from are listed before search is set up, and
  // choosing one is handed to what sets search up.
  EXPECT_EQ(Ok("GetAvailableEmbeddingModels", Json::array())[1]["id"], "nomic-embed-text");
  std::string made;
  make_search_ = [&](const std::string& id) -> Status {
    made = id;
    return Fail("failed to create search container: index in use");
  };
  // The maker's failure reaches the page word for word, and the slot is still empty afterwards.
  EXPECT_EQ(Err("ChangeEmbeddingModel", {"nomic-embed-text"}), "failed to create search container: index in use");
  EXPECT_EQ(made, "nomic-embed-text");

  auto search = std::make_shared<FakeSearch>();
  // The same service finds the container from here on; it was not rebuilt.
  search_->Put(search);
  EXPECT_EQ(Ok("SearchConversations", {"q", 0})[0]["id"], "r1");
  Ok("SearchInProject", {"q", "p", -3});
  Ok("SearchConversations", {"q", 7});
  // An exact match of the whole log: limits 0 and -3 both became 20, and 7 was kept. It must stay
  // ahead of the calls below, which add more entries.
  EXPECT_THAT(search->Calls(), ::testing::ElementsAre("Search q 20", "SearchInProject q p 20", "Search q 7"));
  Json models = Ok("GetAvailableEmbeddingModels", Json::array());
  EXPECT_EQ(models[0], (Json{{"id", "voyage-3"}, {"name", "Voyage 3"}, {"type", "api"}, {"dimension", 1024}}));
  EXPECT_EQ(models[1]["size"], 99);
  EXPECT_EQ(Ok("StartOrResumeReindex", Json::array())["status"], "running");
  EXPECT_EQ(Err("PauseReindex", Json::array()), "no reindex operation is running");
  // With a container in the slot the request goes there. The maker set above would have answered
  // with its own error text.
  EXPECT_EQ(Err("ChangeEmbeddingModel", {"x"}), "model not found: x");
  Ok("ReindexAllConversations", Json::array());
  EXPECT_THAT(search->Calls(), ::testing::Contains("IndexAll"));
  const std::string listed = Stored("default", "Listed");
  Ok("IndexConversation", {listed, "default"});
  // Checked without waiting, as this bound call indexes before it returns.
  EXPECT_THAT(search->Calls(), ::testing::Contains("Index " + listed + " default Listed"));
  EXPECT_THAT(Err("IndexConversation", {NewKsuid(), ""}),
              StartsWith("failed to load conversation for indexing: conversation not found: "));
  EXPECT_THAT(Err("IndexConversation", {"../x", ""}), HasSubstr("single path component"));

  // A rename is re-indexed in the background.
  const std::string id = Stored("default", "Old");
  Ok("UpdateConversationTitle", {id, "default", "New"});
  // The rename returns before its task has run, so the test has to wait. Reading the log at once
  // would fail now and then.
  EXPECT_TRUE(search->WaitFor("Index " + id + " default New"));
}

}  // namespace
}  // namespace tolvar::cmd
