/*
 * Runs the conversation search container, its resumable reindex and the on-disk list of waiting
 * conversations against real index folders, with hashing vectors in place of a model service in
 * nearly all tests. The fixture gives a test its own data folder, settings and secrets; tests
 * write conversation files there, open a container with Make and poll the background run through
 * WaitFor. Folder, settings and keyring are process-wide, so the tests must run one after another.
 * Where another process is needed, the test binary is started again with an environment variable
 * that selects a child test, and that child test skips itself in a normal run.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "norvek/db.h"
#include "norvek/test_support.h"
#include "pkg/search/container.h"
#include "pkg/search/norvek_engine.h"
#include "pkg/search/shared_index.h"
#include "pkg/search/embeddings/simple_embedder.h"
#include "pkg/secrets/keyring.h"
#include "pkg/secrets/secrets.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"
#include "tests/support/fake_embedder.h"

// POSIX leaves the declaration of this variable to the program. The kill test copies its entries
// and adds one for the child.
extern char** environ;

namespace tolvar::search {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Context Bg() { return Context::Background(); }

// Hashing vectors for every model; a text holding the block word waits
// until its request is cancelled (or for ever when nothing cancels it).
class TestEmbedder final : public embeddings::Embedder {
 public:
  // Members are initialised in the order they are declared, hash_ before model_, so hash_ copies
  // the model before it is moved away. Swapping the two declarations would hand hash_ a moved-from
  // model.
  TestEmbedder(embeddings::Model model, std::shared_ptr<std::atomic<int>> calls, std::string block)
      : hash_(model), model_(std::move(model)), calls_(std::move(calls)), block_(std::move(block)) {}
  std::int64_t Dimension() const override { return model_.dimension; }
  Result<embeddings::Vector> Embed(const Context& ctx, std::string_view text, embeddings::EmbeddingType t) const override {
    // Counted before the block is looked at, so a text that is about to wait is already in the
    // count. The tests rely on this to know that a run has reached the blocked text.
    ++*calls_;
    // An empty block word must be ruled out first: find with an empty string matches at position 0
    // and would make every text wait.
    if (!block_.empty() && text.find(block_) != std::string_view::npos) {
      ctx.Wait();
      return Fail(ctx.Err().error());
    }
    return hash_.Embed(ctx, text, t);
  }
  // Batches go straight to the hashing embedder and are neither counted nor blocked. The counts
  // the tests expect hold only because indexing a document reaches Embed once.
  Result<std::vector<embeddings::Vector>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                                     embeddings::EmbeddingType t) const override {
    return hash_.EmbedBatch(ctx, texts, t);
  }
  embeddings::Model ModelInfo() const override { return model_; }

 private:
  embeddings::SimpleEmbedder hash_;
  embeddings::Model model_;
  std::shared_ptr<std::atomic<int>> calls_;
  std::string block_;
};

class TestFactory final : public embeddings::Factory {
 public:
  // The block word is copied into the embedder while the counter is shared. Changing block later
  // therefore affects only embedders made afterwards, and the count runs on across all models and
  // containers of one factory.
  Result<std::shared_ptr<embeddings::Embedder>> CreateEmbedder(const embeddings::Model& m) const override {
    return std::make_shared<TestEmbedder>(m, calls, block);
  }
  Status DownloadModel(const Context&, std::string_view) const override { return Ok(); }
  std::vector<embeddings::Model> ListAvailableModels() const override { return embeddings::BuiltinModels(); }

  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::string block;
};

convo::Message Text(std::string role, std::string text) {
  convo::Message m{.role = std::move(role)};
  m.content.content.push_back(aiclient::TextContent{std::move(text)});
  return m;
}

// Fixture shared by the container and the pending list tests. Its helpers use ASSERT in void
// functions, which ends only the helper: a failed write marks the test as failed, but the test
// body goes on.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A child process gets its parent's folder through this variable and works on the same files;
    // otherwise the folder name carries a fresh id, so runs side by side do not meet.
    const char* child = std::getenv("TOLVAR_REINDEX_CHILD_DIR");
    base_ = child ? fs::path(child) : fs::temp_directory_path() / ("tolvar-search-" + NewKsuid());
    fs::create_directories(base_);
    // The provider is swapped before the cache is reset, so that settings read from here on come
    // from this test's folder and not from the previous test. The memory keyring keeps test keys
    // out of the user's own keyring.
    config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
    config::testing::ResetSettingsCache();
    secrets::SetDefaultKeyring(std::make_shared<secrets::MemoryKeyring>());
    factory_ = std::make_shared<TestFactory>();
  }
  void TearDown() override {
    // The child must leave the folder alone, because the parent test goes on to check it and
    // removes it in its own TearDown.
    if (std::getenv("TOLVAR_REINDEX_CHILD_DIR")) return;
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path Data() const { return *config::GetConfigProvider().GetUserDataFilePath(""); }
  fs::path StateFile() const { return Data() / "search_state" / "reindex_state.json"; }

  // Opens a container on the fixture's folder without the default 100 ms pause between batches. On
  // failure it records the error and returns null, so a caller has to check before use. The
  // streamed message is evaluated only when the check fails, so error() is not touched on success.
  std::shared_ptr<Container> Make() {
    auto c = Container::New(config::GetConfigProvider(), ContainerOptions{.factory = factory_, .batch_pause = std::chrono::milliseconds(0)});
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  // Conversation files, the first given the newest modification time.
  void WriteConversations(int n, const std::string& project = "", const std::string& prefix = "conv-") {
    // One reading of the clock serves all files, so file i is exactly i seconds older than the
    // first. The listing is newest first, which makes the order conv-00, conv-01, conv-02 and so
    // on; the batch and resume checks depend on it.
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < n; ++i) {
      std::string id = fmt::format("{}{:02}", prefix, i);
      Conversation c{.id = id, .title = "title of " + id, .project_id = project,
                     .message_history = {Text("user", "message of " + id)}};
      // Conversations without a project lie directly in the data folder, the others under
      // projects/<project>/conversations.
      fs::path file = project.empty() ? Data() / (id + ".yaml") : Data() / "projects" / project / "conversations" / (id + ".yaml");
      fs::create_directories(file.parent_path());
      ASSERT_TRUE(WriteFileAtomic(file, convo::EncodeConversationYAML(c)));
      // Set after the write, since writing gives the file the current time.
      fs::last_write_time(file, now - std::chrono::seconds(i));
    }
  }

  // Waits (with a generous bound, so a broken build fails instead of hanging)
  // until the state satisfies `done`.
  std::optional<ReindexState> WaitFor(Container& c, const std::function<bool(const ReindexState&)>& done) {
    // Polls a snapshot every 10 ms, so a state that lasts less than that can be missed; wait only
    // for states that stay. After 120 seconds it returns whatever the state is then, possibly
    // none, and leaves the judgement to the caller's checks.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < end;) {
      auto s = c.GetReindexState();
      if (s && done(*s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return c.GetReindexState();
  }

  fs::path base_;
  // Kept by the fixture so that a test can set the block word before Make and read the call count
  // while a run is under way.
  std::shared_ptr<TestFactory> factory_;
};

// ---- documents of a conversation ----------------------------------------------------

TEST(ConversationDocumentsTest, TitleAndMessagesWithTheirPositions) {
  convo::Message assistant = Text("assistant", "Here it is");
  assistant.model = "m1";
  assistant.content.content.push_back(aiclient::ToolUseContent{.id = "t1", .name = "read_file", .input = Json::object()});
  convo::Message result{.role = "user"};
  result.content.content.push_back(aiclient::ToolResultContent{.tool_use_id = "t1", .content = "file text"});
  // An image carries no text and yields no document, but it still takes up its position: the ids
  // go from msg_0 to msg_2. An id thus names the place in the history and not the number of the
  // document.
  convo::Message image{.role = "user"};
  image.content.content.push_back(aiclient::ImageContent{});
  Conversation c{.id = "c1", .title = "Cats", .project_id = "p",
                 .message_history = {Text("user", "hello"), image, assistant, result}};
  auto docs = ConversationDocuments(c);
  ASSERT_EQ(docs.size(), 4u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& d : docs) got.emplace_back(d.id, d.content);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::string>{"conv_c1_title", "Cats"},
                               std::pair<std::string, std::string>{"conv_c1_msg_0", "hello"},
                               std::pair<std::string, std::string>{"conv_c1_msg_2", "Here it is [Tool: read_file]"},
                               std::pair<std::string, std::string>{"conv_c1_msg_3", "file text"}));
  // Title documents are marked by content_type and have no role. The model appears only for a
  // message that names one, so readers of the metadata must allow for missing keys.
  EXPECT_EQ(docs[0].metadata["content_type"], "title");
  EXPECT_FALSE(docs[0].metadata.contains("role"));
  EXPECT_EQ(docs[2].metadata["model"], "m1");
  EXPECT_EQ(docs[2].metadata["message_index"], 2);
  EXPECT_EQ(docs[1].metadata["project_id"], "p");
  EXPECT_FALSE(docs[1].metadata.contains("model"));

  // Without a title there is no title document, yet the message documents still carry the title
  // key, with an empty value.
  c.title.clear();
  docs = ConversationDocuments(c);
  EXPECT_EQ(docs.front().id, "conv_c1_msg_0");
  EXPECT_EQ(docs.front().metadata["title"], "");
}

TEST(ConversationDocumentsTest, FileNamesThatAreConversations) {
  // An empty id means that the file is no conversation. The ending must be exactly .yaml in lower
  // case, something must stand before it, and a leading dot rules the file out.
  for (auto [name, id] : std::vector<std::pair<std::string, std::string>>{
           {"a.yaml", "a"}, {".yaml", ""}, {".notes.yaml", ""}, {"a.yml", ""}, {"a.YAML", ""}, {"a.yaml.bak", ""}}) {
    EXPECT_EQ(ConversationIDFromFileName(name), id) << name;
  }
}

// ---- the container -------------------------------------------------------------------

// The program's own embedders against the fake service: a local model
// needs no key, the Voyage model the stored one.
TEST_F(ContainerTest, SearchesThroughTheServiceEmbedders) {
  fake_http::FakeHttpServer server;
  fake_http::ServeEmbeddings(server);
  ASSERT_TRUE(config::UpdateOllamaSettings(true, server.base_url()));
  // Both models run on the same data folder, one after the other, and each fills the index folder
  // of its own id. The conversations of the first round are therefore indexed anew in the second.
  for (std::string model : {"nomic-embed-text", "voyage-3.5-lite"}) {
    ASSERT_TRUE(config::UpdateSearchEmbeddingModel(model));
    auto factory = embeddings::NewFactory(config::GetConfigProvider(), {.voyage_base_url = server.base_url()});
    if (model.starts_with("voyage")) {
      // The same factory fails before the key is stored and works after it, so the key is looked
      // up when an embedder is made and not when the factory is. Opening a container fails as a
      // whole when its embedder cannot be made.
      auto without = Container::New(config::GetConfigProvider(), {.factory = factory});
      ASSERT_FALSE(without);
      EXPECT_EQ(without.error().message(), "failed to create embedder: voyage API key not configured");
      ASSERT_TRUE(secrets::SaveSecret("voyage", "pa-test-key-0000000000"));
    }
    auto c = Container::New(config::GetConfigProvider(), {.factory = factory});
    ASSERT_TRUE(c) << c.error().message();
    Conversation bread{.id = "bread", .title = "Bread", .message_history = {Text("user", "let the dough ferment overnight")}};
    Conversation sea{.id = "sea", .title = "Tides", .message_history = {Text("user", "the moon pulls the oceans")}};
    auto indexed = (*c)->IndexConversation(Bg(), &bread);
    ASSERT_TRUE(indexed) << model << ": " << indexed.error().message();
    ASSERT_TRUE((*c)->IndexConversation(Bg(), &sea));
    auto hits = (*c)->Search(Bg(), "dough ferment", {});
    ASSERT_TRUE(hits) << hits.error().message();
    // Each conversation gives a title and a message document; the message holds the words of the
    // query and has to come before its own title.
    EXPECT_EQ(hits->front().id, "conv_bread_msg_0") << model;
  }
}

TEST_F(ContainerTest, OpensTheModelOfTheSettingsOrTheFirst) {
  for (auto [setting, expected] : std::vector<std::pair<std::string, std::string>>{
           {"", "voyage-3.5-lite"}, {"unknown", "voyage-3.5-lite"}, {"../escape", "voyage-3.5-lite"},
           {"nomic-embed-text", "nomic-embed-text"}}) {
    // The container falls back to the first listed model for an empty, unknown or malformed id,
    // but leaves the setting as it was written, which the last check of the loop confirms.
    ASSERT_TRUE(config::UpdateSearchEmbeddingModel(setting));
    auto c = Make();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->GetCurrentModel().id, expected) << setting;
    EXPECT_TRUE(fs::is_directory(Data() / ("search_index_" + expected)));
    EXPECT_EQ(config::GetSearchEmbeddingModel(), setting);
  }
  // An id with a path separator counts as an unknown model, so no folder is made from it, neither
  // inside the data folder nor above it.
  EXPECT_FALSE(fs::exists(Data() / "search_index_..") || fs::exists(base_ / "escape"));
  EXPECT_EQ(IndexFolderName("a/b").error().message(), "invalid embedding model id: \"a/b\" must be a single path component");
}

TEST_F(ContainerTest, FindsConversationsByMeaningWithinTheAskedBounds) {
  auto c = Make();
  Conversation cats{.id = "cats", .title = "Cats", .project_id = "p1",
                    .message_history = {Text("user", "my cat sleeps on the warm windowsill all day")}};
  Conversation taxes{.id = "taxes", .title = "Taxes", .project_id = "p2",
                     .message_history = {Text("user", "how to file the quarterly tax return")}};
  // On an empty index even an empty query succeeds with no hits. The same query is an error
  // further down, once the index holds documents, so an empty query must not be used to find out
  // whether an index works.
  ASSERT_TRUE(c->Search(Bg(), "", {}));  // empty index: nothing, no error
  EXPECT_TRUE(c->Search(Bg(), "", {})->empty());
  ASSERT_TRUE(c->IndexConversation(Bg(), &cats));
  ASSERT_TRUE(c->IndexConversation(Bg(), &taxes));
  EXPECT_EQ(c->IndexConversation(Bg(), nullptr).error().message(), "conversation is nil");

  auto hits = c->Search(Bg(), "cat sleeps on the windowsill", {});
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().id, "conv_cats_msg_0");
  EXPECT_EQ(hits->front().metadata.at("conversation_id"), "cats");

  auto in_p2 = c->SearchInProject(Bg(), "cat sleeps", "p2", 20);
  ASSERT_TRUE(in_p2);
  for (const auto& h : *in_p2) EXPECT_EQ(h.metadata.at("project_id"), "p2");
  // An empty project id sets no bound: two conversations with a title and one message each give 4
  // documents, and all of them come back.
  EXPECT_EQ(c->SearchInProject(Bg(), "cat", "", 20)->size(), 4u);

  struct Case {
    std::string query;
    int limit, offset;
    std::size_t want;
  };
  // The index holds 4 documents. A limit of 0, a negative one and INT_MAX all return the 4, so a
  // limit below 1 is not taken literally. Offset 3 leaves 4 - 3 = 1 hit, and an offset at or past
  // the end gives an empty result and no error. The last case is a query of one MiB.
  for (const Case& k : std::vector<Case>{{"cat", 0, 0, 4}, {"cat", -5, 0, 4}, {"cat", INT_MAX, 0, 4}, {"cat", 1, 0, 1},
                                         {"cat", 20, 3, 1}, {"cat", 20, 4, 0}, {"cat", 20, 1000, 0},
                                         {std::string(1 << 20, 'x'), 20, 0, 4}}) {
    auto r = c->Search(Bg(), k.query, SearchOptions{.limit = k.limit, .offset = k.offset});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), k.want) << k.limit << " " << k.offset;
  }
  auto empty = c->Search(Bg(), "", {});
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message(), HasSubstr("search failed"));
  EXPECT_THAT(empty.error().message(), HasSubstr("queryText is empty"));

  ASSERT_TRUE(c->RemoveConversation(Bg(), "cats"));
  // Removing an unknown conversation succeeds, so callers need not ask first whether it was
  // indexed. After the two removals 4 - 2 = 2 documents remain, those of the other conversation.
  ASSERT_TRUE(c->RemoveConversation(Bg(), "never-indexed"));
  EXPECT_EQ(c->Search(Bg(), "cat", {})->size(), 2u);
}

TEST_F(ContainerTest, ChangingTheModelSwitchesIndexAndClearsTheReindex) {
  auto c = Make();
  WriteConversations(3);
  ASSERT_TRUE(c->StartOrResumeReindex());
  ASSERT_EQ(WaitFor(*c, [](const ReindexState& s) { return s.status == "completed"; })->processed_count, 3);

  // The id is looked up among the listed models before anything is switched: after a refused
  // change the current model and the finished reindex are both still there.
  for (std::string bad : {"a/b", "..", "nope"}) {
    EXPECT_EQ(c->ChangeEmbeddingModel(Bg(), bad).error().message(), "model not found: " + bad);
  }
  EXPECT_EQ(c->GetCurrentModel().id, "voyage-3.5-lite");
  EXPECT_TRUE(c->GetReindexState());

  ASSERT_TRUE(c->ChangeEmbeddingModel(Bg(), "nomic-embed-text"));
  EXPECT_EQ(c->GetCurrentModel().id, "nomic-embed-text");
  EXPECT_EQ(config::GetSearchEmbeddingModel(), "nomic-embed-text");
  // Reindex progress describes one index only. Carried over to the new model it would claim
  // conversations that the new index does not hold, so both the state and its file go.
  EXPECT_FALSE(c->GetReindexState());
  EXPECT_FALSE(fs::exists(StateFile()));
  EXPECT_TRUE(c->Search(Bg(), "message", {})->empty());

  ASSERT_TRUE(c->ChangeEmbeddingModel(Bg(), "voyage-3.5-lite"));
  // Each model keeps its own folder. Going back finds the old index still filled, with no second
  // reindex.
  EXPECT_EQ(c->Search(Bg(), "message of conv-01", {})->front().metadata.at("conversation_id"), "conv-01");
}

// A full index runs without the container lock: a model change gets
// through while one conversation's embedding is still under way.
TEST_F(ContainerTest, FullIndexingLeavesTheContainerFree) {
  factory_->block = "block-me";
  WriteConversations(2);
  // The two ordinary conversations need 2 x 2 = 4 embedding calls and this title is one more. Once
  // the counter shows 5, the full index run is waiting inside this embedding, which is the moment
  // the model is changed.
  Conversation blocked{.id = "zz", .title = "block-me", .message_history = {}};
  ASSERT_TRUE(WriteFileAtomic(Data() / "zz.yaml", convo::EncodeConversationYAML(blocked)));
  auto c = Make();
  auto [ctx, cancel] = WithCancel(Bg());
  // The thread gets its own copy of the context. The result is dropped, because the run ends with
  // a cancellation, and the checks are about the other calls.
  std::jthread full([&, ctx = ctx] { (void)c->IndexAllConversations(ctx); });
  while (factory_->calls->load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(c->ChangeEmbeddingModel(Bg(), "nomic-embed-text"));
  EXPECT_TRUE(c->Search(Bg(), "anything", {}));
  // Has to come before the end of the scope: the jthread joins there, and the blocked embedding
  // returns only when its context is cancelled.
  cancel();
}

TEST_F(ContainerTest, ReindexRunsInBatchesAndResumesAfterTheLastSuccess) {
  WriteConversations(45);
  WriteConversations(2, "proj", "p-");
  // Unreadable YAML is still listed, because the listing goes by the file name. It fails only when
  // the run loads it, which is how the one expected failure comes about.
  ASSERT_TRUE(WriteFileAtomic(Data() / "broken.yaml", "id: [unclosed"));
  ASSERT_TRUE(WriteFileAtomic(Data() / ".hidden.yaml", "ignored"));
  ASSERT_TRUE(WriteFileAtomic(Data() / "notes.txt", "ignored"));
  // The program's own files beside them are no conversations.
  ASSERT_TRUE(WriteFileAtomic(*config::GetConfigProvider().GetMRUFilePath(), "- id: conv-00\n"));
  // Saving a setting writes the settings file, so that it really lies among the conversations when
  // the listing is made; the next line makes sure of it.
  ASSERT_TRUE(config::UpdateSearchEmbeddingModel(""));
  ASSERT_TRUE(fs::exists(*config::GetConfigProvider().GetUserConfigFilePath()));
  auto c = Make();
  auto listed = c->getAllConversationsSorted();
  ASSERT_TRUE(listed);
  // 45 without a project, 2 in the project and the broken one make 48. With batches of 20 the run
  // takes three: 20, 20 and 8.
  EXPECT_EQ(listed->size(), 48u);

  auto started = c->StartOrResumeReindex();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, "running");
  EXPECT_EQ(started->total_conversations, 48);
  EXPECT_EQ(started->session_id.size(), 36u);
  auto done = WaitFor(*c, [](const ReindexState& s) { return s.status == "completed"; });
  ASSERT_TRUE(done);
  // Processed and failed are counted apart and add up to the total: 47 + 1 = 48. A single bad file
  // does not keep the run from ending as completed.
  EXPECT_EQ(done->processed_count, 47);
  EXPECT_EQ(done->failed_count, 1);
  ASSERT_EQ(done->errors.size(), 1u);
  EXPECT_EQ(done->errors[0].conversation_id, "broken");
  EXPECT_THAT(done->errors[0].error, HasSubstr("failed to unmarshal conversation"));
  // 47 indexed conversations with a title and one message each: 47 x 2 = 94.
  EXPECT_EQ(c->GetStats(Bg())->document_count, 94);
  EXPECT_EQ(c->SearchInProject(Bg(), "message of p-01", "proj", 1)->front().metadata.at("conversation_id"), "p-01");

  // The file is the record, two-space JSON; it reads back the same.
  auto text = ReadFile(StateFile());
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("{\n  \"session_id\": \"" + started->session_id + "\",\n  \"status\": \"completed\""));
  EXPECT_EQ(*DecodeReindexState(*text), *done);

  EXPECT_EQ(c->PauseReindex().error().message(), "no reindex operation is running");
  // Clearing removes the state and its file together. A second call finds no state and is refused,
  // just like one made during a run.
  ASSERT_TRUE(c->ClearCompletedReindex());
  EXPECT_FALSE(fs::exists(StateFile()));
  EXPECT_EQ(c->ClearCompletedReindex().error().message(), "can only clear completed or failed reindex operations");
}

// Pausing cuts the run off at a conversation whose embedding is under way:
// that one is no failure and is indexed by the resumed run; a new run waits
// for the old task, so nothing is counted twice.
TEST_F(ContainerTest, PauseAndResumeLoseNothingAndCountNothingTwice) {
  WriteConversations(30);
  // Only the title holds the block word, and the document of the title comes first, so the run
  // stops at this conversation before its message is embedded.
  Conversation blocked{.id = "conv-25", .title = "block-me", .message_history = {Text("user", "message of conv-25")}};
  const fs::path file = Data() / "conv-25.yaml";
  const auto when = fs::last_write_time(file);
  ASSERT_TRUE(WriteFileAtomic(file, convo::EncodeConversationYAML(blocked)));
  // Rewriting made the file the newest. With its old time back it is again number 26 of the
  // listing, in the second batch behind conv-20 to conv-24.
  fs::last_write_time(file, when);
  factory_->block = "block-me";
  auto c = Make();
  ASSERT_TRUE(c->StartOrResumeReindex());
  // The second batch is on conv-25 once the first batch is saved and 5 more went.
  auto first = WaitFor(*c, [](const ReindexState& s) { return s.processed_count == 20; });
  // The saved count stays at 20, since the second batch cannot end while conv-25 waits. The loop
  // below then waits for 2 x 25 + 1 = 51 embedding calls: two for each of the 25 conversations
  // before it, and the blocked title.
  ASSERT_TRUE(first);
  while (factory_->calls->load() < 2 * 25 + 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string session = first->session_id;
  ASSERT_TRUE(c->PauseReindex());
  EXPECT_EQ(c->PauseReindex().error().message(), "no reindex operation is running");
  factory_->block.clear();  // new embedders only; the container keeps its own
  // The resumed run keeps its session and starts from 25, because the five conversations finished
  // in the interrupted batch (20 + 5) are counted and conv-24 is the resume point. The interrupted
  // conv-25 is in neither count.
  auto again = c->StartOrResumeReindex();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, session);
  EXPECT_EQ(again->processed_count, 25);
  EXPECT_EQ(again->last_processed_id, "conv-24");
  EXPECT_EQ(again->failed_count, 0);
  // The same embedder still blocks conv-25: cancel it this time.
  ASSERT_TRUE(c->CancelReindex());
  EXPECT_FALSE(c->GetReindexState());
  EXPECT_FALSE(fs::exists(StateFile()));

  // The old container goes first, with its task and its blocking embedder. The next one gets an
  // embedder made after the block word was cleared.
  c = nullptr;
  auto fresh = Make();  // embedders without the block
  auto run = fresh->StartOrResumeReindex();
  ASSERT_TRUE(run);
  // Cancelling dropped the saved state, so this start has nothing to resume. It goes through all
  // 30 again and replaces documents already in the index: 30 x 2 = 60, not more.
  EXPECT_NE(run->session_id, session);
  auto done = WaitFor(*fresh, [](const ReindexState& s) { return s.status == "completed"; });
  EXPECT_EQ(done->processed_count, 30);
  EXPECT_EQ(done->failed_count, 0);
  EXPECT_EQ(fresh->GetStats(Bg())->document_count, 60);
}

TEST_F(ContainerTest, StateFilesReadAtStart) {
  fs::create_directories(StateFile().parent_path());
  WriteConversations(2);
  // A file that is no state is kept beside; a state in its place says so and
  // a start makes a new run over the whole listing.
  for (std::string garbage : std::vector<std::string>{
           "not json", "", "[1,2]", "{\"status\": 5}", "{\"start_time\": \"yesterday\"}",
           std::string(600, '[') + std::string(600, ']'), "{\"session_id\": \"s\", \"status\": \"exploded\"}",
           "{\"status\": \"paused\"}", "{\"session_id\": \"s\", \"status\": \"paused\", \"processed_count\": -2}",
           std::string("{\"session_id\": \"s\", \0\xff", 16)}) {
    SCOPED_TRACE(garbage);
    // Takes away the files set aside in the previous case, so that each case starts with the state
    // file alone.
    for (const auto& e : fs::directory_iterator(StateFile().parent_path())) {
      if (e.path() != StateFile()) fs::remove(e.path());
    }
    ASSERT_TRUE(WriteFileAtomic(StateFile(), garbage));
    auto c = Make();
    ASSERT_TRUE(c);
    // A damaged state is reported as a failed run that names the file set aside. The checks below
    // want the old bytes unchanged in that file and a readable record in its place, so the next
    // start does not meet the damage again.
    auto state = c->GetReindexState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, "failed");
    ASSERT_FALSE(state->damaged_file.empty());
    EXPECT_EQ(*ReadFile(StateFile().parent_path() / state->damaged_file), garbage) << "kept as it was";
    ASSERT_EQ(state->errors.size(), 1u);
    EXPECT_NE(state->errors[0].error.find(state->damaged_file), std::string::npos);
    EXPECT_EQ(DecodeReindexState(*ReadFile(StateFile()))->damaged_file, state->damaged_file);
    // A failed state is not resumed. The start opens a new session without the damaged file's name
    // and counts from zero.
    auto run = c->StartOrResumeReindex();
    ASSERT_TRUE(run);
    EXPECT_NE(run->session_id, state->session_id);
    EXPECT_TRUE(run->damaged_file.empty());
    auto done = WaitFor(*c, [](const ReindexState& s) { return s.status == "completed"; });
    EXPECT_EQ(done->total_conversations, 2);
    EXPECT_EQ(done->processed_count, 2);
  }
  // Counts past the total are cut to it.
  ASSERT_TRUE(WriteFileAtomic(StateFile(), "{\"session_id\": \"s\", \"status\": \"completed\", \"total_conversations\": 3, "
                                           "\"processed_count\": 9, \"failed_count\": 2}"));
  {
    auto c = Make();
    auto state = c->GetReindexState();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->damaged_file.empty());
    // Processed is cut first, from 9 to the total of 3. Failed may then take only what is left, 3
    // - 3 = 0, so the 2 in the file becomes 0 and the sum does not pass the total.
    EXPECT_EQ(state->processed_count, 3);
    EXPECT_EQ(state->failed_count, 0);
  }
  // A file that still says running when a container opens belongs to a run that was cut off, since
  // a pause would have written its own status. It is loaded as paused and written back at once.
  ReindexState running{.session_id = "11111111-2222-4333-8444-555555555555", .status = "running",
                       .total_conversations = 9, .processed_count = 1, .last_processed_id = "conv-00"};
  ASSERT_TRUE(WriteFileAtomic(StateFile(), EncodeReindexState(running)));
  auto c = Make();
  auto state = c->GetReindexState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "paused");
  EXPECT_FALSE(state->last_update_time.IsZero());
  EXPECT_EQ(DecodeReindexState(*ReadFile(StateFile()))->status, "paused");
  ASSERT_TRUE(c->StartOrResumeReindex());
  auto done = WaitFor(*c, [](const ReindexState& s) { return s.status == "completed"; });
  EXPECT_EQ(done->session_id, running.session_id);
  // A resumed run keeps the total from the file, although only two conversations are listed. It
  // ends when the listing is used up and not when the counts reach the total: 1 from the file and
  // 1 for conv-01 make 2 of 9.
  EXPECT_EQ(done->total_conversations, 9);
  EXPECT_EQ(done->processed_count, 2);  // conv-01 only, after the resume point

  // A resume point no longer listed: the run goes through the listing
  // again and counts it afresh, never past its total.
  ReindexState lost{.session_id = "11111111-2222-4333-8444-666666666666", .status = "paused",
                    .total_conversations = 2, .processed_count = 2, .failed_count = 0, .last_processed_id = "conv-gone"};
  // The previous container must be gone before the file is replaced, or it could write its own
  // state over the one prepared here.
  c = nullptr;
  ASSERT_TRUE(WriteFileAtomic(StateFile(), EncodeReindexState(lost)));
  c = Make();
  ASSERT_TRUE(c->StartOrResumeReindex());
  auto again = WaitFor(*c, [](const ReindexState& s) { return s.status == "completed"; });
  EXPECT_EQ(again->session_id, lost.session_id);
  EXPECT_EQ(again->total_conversations, 2);
  // The 2 from the file is dropped when the run starts over. Added to the second pass it would
  // give 4, twice the total.
  EXPECT_EQ(again->processed_count, 2);
}

// Killed during a batch: the next start resumes after the last saved batch,
// and the index holds every conversation once.
TEST_F(ContainerTest, KilledDuringABatchResumesFromTheLastSavedOne) {
  if (std::getenv("TOLVAR_REINDEX_CHILD_DIR")) GTEST_SKIP();
  WriteConversations(45);
  // Number 25 of the listing, so the child finishes and saves conv-00 to conv-19 and then waits in
  // its second batch. The parent sets no block word, and its own embedder treats this title like
  // any other text.
  Conversation blocked{.id = "conv-24", .title = "block-me", .message_history = {Text("user", "message of conv-24")}};
  const fs::path file = Data() / "conv-24.yaml";
  const auto when = fs::last_write_time(file);
  ASSERT_TRUE(WriteFileAtomic(file, convo::EncodeConversationYAML(blocked)));
  fs::last_write_time(file, when);

  std::string env_dir = "TOLVAR_REINDEX_CHILD_DIR=" + base_.string();
  // posix_spawn wants an array of pointers ended by a null pointer. The entries point into the
  // current environment and into env_dir, so env_dir must stay alive and unchanged until the call
  // has returned.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env_dir.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=ContainerTest.ReindexChild";
  // Linux resolves this path to the running binary, so the child is this same test program,
  // narrowed by the filter to one test. The filter must match the name of the child test exactly.
  char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  // The child saves its first batch and blocks inside the second.
  bool saved = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       !saved && std::chrono::steady_clock::now() < end;) {
    // The file does not exist at first, and a read or decode that fails just means another try.
    // The count of 20 can be waited for, because the child cannot get past its second batch.
    if (auto text = ReadFile(StateFile())) {
      auto s = DecodeReindexState(*text);
      saved = s && s->processed_count == 20;
    }
    if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(saved);
  ::kill(pid, SIGKILL);
  // The signal leaves the child no chance to save or close anything. Waiting for its end matters
  // beyond collecting the status: a process that is still alive would hold the index folder that
  // is opened next.
  int status = 0;
  ::waitpid(pid, &status, 0);

  auto c = Make();
  ASSERT_TRUE(c);
  auto state = c->GetReindexState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "paused");
  // Only whole batches had reached the state file. Conversations from conv-20 on that the child
  // had already indexed are not in the count and are done again.
  EXPECT_EQ(state->last_processed_id, "conv-19");
  ASSERT_TRUE(c->StartOrResumeReindex());
  auto done = WaitFor(*c, [](const ReindexState& s) { return s.status == "completed"; });
  EXPECT_EQ(done->processed_count, 45);
  EXPECT_EQ(done->failed_count, 0);
  // 45 x 2 = 90: the repeated conversations replaced their documents and did not add a second set.
  EXPECT_EQ(c->GetStats(Bg())->document_count, 90);
  EXPECT_EQ(c->Search(Bg(), "block-me", SearchOptions{.limit = 1})->front().id, "conv_conv-24_title");
}

// The killed process of the test above.
TEST_F(ContainerTest, ReindexChild) {
  if (!std::getenv("TOLVAR_REINDEX_CHILD_DIR")) GTEST_SKIP();
  factory_->block = "block-me";
  auto c = Make();
  ASSERT_TRUE(c->StartOrResumeReindex());
  // Returning would destroy the container, which stops the run in an orderly way. The process has
  // to stay in the middle of its batch until it is killed.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace
}  // namespace tolvar::search

namespace tolvar::search {
namespace {

// The other window of the next test: holds the index folder named in the
// environment open until its standard input ends.
TEST(OtherWindowChild, HoldIndex) {
  // A plain TEST without the fixture, so the child neither makes a data folder nor removes one; it
  // needs only the index folder it is given.
  const char* dir = std::getenv("TOLVAR_HOLD_INDEX_DIR");
  if (!dir) GTEST_SKIP() << "run by ContainerTest.IndexHeldByAnotherWindowIsSaidSoAndCaughtUp";
  auto db = norvek::NewPersistentDB(dir, false);
  ASSERT_TRUE(db) << db.error().message();
  // The database stays open while this call waits and is let go when db leaves its scope
  // afterwards.
  norvek::testing::OtherWindow::HoldUntilInputEnds();
}

TEST_F(ContainerTest, IndexHeldByAnotherWindowIsSaidSoAndCaughtUp) {
  if (std::getenv("TOLVAR_REINDEX_CHILD_DIR")) GTEST_SKIP();
  // With no model set the container opens the first listed one, so this is the very folder it will
  // ask for.
  const fs::path index = Data() / ("search_index_" + embeddings::BuiltinModels().front().id);
  norvek::testing::OtherWindow other("OtherWindowChild.HoldIndex", "TOLVAR_HOLD_INDEX_DIR", index.string());
  ASSERT_TRUE(other.holding()) << other.output();

  WriteConversations(1);
  // The index is tried again every 20 ms, where the default is 2 seconds, so the test does not
  // wait long after the other window lets go.
  auto made = Container::New(config::GetConfigProvider(),
                             ContainerOptions{.factory = factory_, .batch_pause = {}, .index_retry = std::chrono::milliseconds(20)});
  ASSERT_TRUE(made) << "a second window still gets search: " << made.error().message();
  auto c = *made;
  // A held index gives an error of its own and not an empty result, so that callers can tell
  // "nothing found" from "not available yet". Starting a reindex is refused with the same error.
  auto found = c->Search(Bg(), "message of conv-00", SearchOptions{.limit = 5});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), kIndexInUse);
  EXPECT_EQ(c->StartOrResumeReindex().error().message(), kIndexInUse);
  Conversation later{.id = "conv-late", .title = "a later turn", .message_history = {Text("user", "the harvest moon rises")}};
  EXPECT_TRUE(c->IndexConversation(Bg(), &later)) << "kept until the index is free";

  other.LetGo();
  // Begins as a failure so that the loop is entered, and ends with the first search that succeeds.
  // 6000 tries with 10 ms between them bound the wait to about a minute.
  Result<std::vector<SearchResult>> hits = Fail("not yet");
  for (int i = 0; i < 6000 && !hits; ++i) {
    hits = c->Search(Bg(), "the harvest moon rises", SearchOptions{.limit = 5});
    if (!hits) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_FALSE(hits->empty()) << "the change made while it was held is caught up";
  EXPECT_EQ(hits->front().metadata.at("conversation_id"), "conv-late");
  // Once the window has the index, nothing waits on disk either.
  for (int i = 0; i < 6000 && fs::exists(Data() / kPendingConversationsPath); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(Data() / kPendingConversationsPath));
  auto run = c->StartOrResumeReindex();
  ASSERT_TRUE(run) << run.error().message();
  // Only conv-00 has a file. The reindex goes by files, so conv-late, which was handed over in
  // memory, is not counted.
  EXPECT_EQ(WaitFor(*c, [](const ReindexState& s) { return s.status == "completed"; })->processed_count, 1);
}

// A window that closes while another holds the index loses none of the
// changes it was told of: the next window to open the index catches up,
// indexing the changed from their files and dropping the deleted.
TEST_F(ContainerTest, ChangesOfAWindowClosedWhileTheIndexWasHeldAreCaughtUpByTheNextStart) {
  if (std::getenv("TOLVAR_REINDEX_CHILD_DIR")) GTEST_SKIP();
  const ContainerOptions options{.factory = factory_, .batch_pause = {}, .index_retry = std::chrono::milliseconds(20)};
  WriteConversations(2);
  const fs::path index = Data() / ("search_index_" + embeddings::BuiltinModels().front().id);
  // This window lets the index go once closed, so the other can take it.
  SetLoadedIndexIdle(std::chrono::milliseconds(0));
  // The idle time applies to the whole process. A destructor puts it back even when a failed
  // ASSERT leaves the test early.
  struct RestoreIdle {
    ~RestoreIdle() { SetLoadedIndexIdle(kLoadedIndexIdle); }
  } restore;
  {
    auto first = Container::New(config::GetConfigProvider(), options);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE((*first)->IndexAllConversations(Bg()));
    ASSERT_TRUE((*first)->Close());
  }
  // The index may stay loaded for a moment after Close. Starting the other window before the
  // folder is free would make its open fail.
  for (int i = 0; i < 6000 && norvek::FolderInUseElsewhere(index.string()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    norvek::testing::OtherWindow other("OtherWindowChild.HoldIndex", "TOLVAR_HOLD_INDEX_DIR", index.string());
    ASSERT_TRUE(other.holding()) << other.output();
    // Declared after the other window and so destroyed before it: this container does not get the
    // index at any point in its life, and its changes can survive only through the list on disk.
    auto blocked = Container::New(config::GetConfigProvider(), options);
    ASSERT_TRUE(blocked) << blocked.error().message();
    // A new turn saved to a project's conversation, and a conversation deleted.
    Conversation later{.id = "conv-late", .title = "a later turn", .project_id = "garden",
                       .message_history = {Text("user", "the harvest moon rises")}};
    // The list holds ids and projects, not content. The next start reads the conversation from
    // this file, so it must be saved before the window closes.
    fs::path file = Data() / "projects" / "garden" / "conversations" / "conv-late.yaml";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(WriteFileAtomic(file, convo::EncodeConversationYAML(later)));
    EXPECT_TRUE((*blocked)->IndexConversation(Bg(), &later));
    fs::remove(Data() / "conv-01.yaml");
    EXPECT_TRUE((*blocked)->RemoveConversation(Bg(), "conv-01"));
    EXPECT_TRUE(fs::exists(Data() / kPendingConversationsPath)) << "noted on disk while only in memory";
    ASSERT_TRUE((*blocked)->Close());
  }  // closed first; the other window lets go after

  auto next = Container::New(config::GetConfigProvider(), options);
  ASSERT_TRUE(next) << next.error().message();
  auto c = *next;
  auto holds = [&](const std::string& query, const std::string& conversation) {
    auto hits = c->Search(Bg(), query, SearchOptions{.limit = 10});
    if (!hits) return false;
    return std::any_of(hits->begin(), hits->end(),
                       [&](const SearchResult& r) { return r.metadata.at("conversation_id") == conversation; });
  };
  // Waits for both signs, the list gone and the new conversation found. A search that fails while
  // the index is not open yet counts as not found, so the loop simply goes on.
  for (int i = 0; i < 6000 && (fs::exists(Data() / kPendingConversationsPath) || !holds("the harvest moon rises", "conv-late")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(holds("the harvest moon rises", "conv-late")) << "the changed conversation is indexed";
  // The filter shows that the project was carried through the list and the file into the document
  // metadata.
  auto late = c->Search(Bg(), "the harvest moon rises", SearchOptions{.limit = 1, .filter = {.project_id = "garden"}});
  ASSERT_TRUE(late) << late.error().message();
  ASSERT_EQ(late->size(), 1u) << "indexed with its project";
  EXPECT_FALSE(holds("message of conv-01", "conv-01")) << "the deleted conversation is gone";
  EXPECT_TRUE(holds("message of conv-00", "conv-00")) << "the others stay";
  EXPECT_FALSE(fs::exists(Data() / kPendingConversationsPath));
}

// What waits on disk survives a damaged file and merges with what another
// window noted meanwhile; a removal keeps the project of an earlier change.
TEST_F(ContainerTest, PendingConversationsMergeAndSetADamagedListAside) {
  PendingConversations pending(config::GetConfigProvider());
  const fs::path file = Data() / kPendingConversationsPath;
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(WriteFileAtomic(file, "{not json"));
  // Adding works although the list is unreadable: the old file is renamed aside and a new list
  // takes its place.
  ASSERT_TRUE(pending.Add({"a", "p1", false}));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    kept = kept || e.path().filename().string().starts_with("pending_conversations.json.damaged-");
  }
  EXPECT_TRUE(kept) << "the unreadable list is kept beside";
  PendingConversations other_window(config::GetConfigProvider());
  ASSERT_TRUE(other_window.Add({"b", "", false}));
  // The removal comes without a project. It replaces the earlier entry for the same id but keeps
  // its "p1", so the list ends with one entry for a and one for b. The object shares nothing with
  // other_window except the file, so b shows that the file is read again.
  ASSERT_TRUE(pending.Add({"a", "", true}));
  auto list = pending.List();
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::tuple<std::string, std::string, bool>> entries;
  for (const auto& e : *list) entries.emplace_back(e.id, e.project_id, e.removed);
  EXPECT_EQ(entries, (std::vector<std::tuple<std::string, std::string, bool>>{{"a", "p1", true}, {"b", "", false}}));
}

// A list that cannot be read, whatever is wrong with it, never waits on a
// FIFO or reads a device: it is kept beside, the user is told, and the
// catch-up takes again every conversation saved since the index last took
// it, and takes out those whose files are gone, leaving the rest alone.
TEST_F(ContainerTest, ADamagedPendingListIsRedoneFromTheConversationFiles) {
  const fs::path file = Data() / kPendingConversationsPath;
  // Five minutes back is clearly before the moment the index takes the conversation, so such a
  // file does not look changed since then.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  auto save = [&](const Conversation& c, fs::file_time_type written) {
    const fs::path path = Data() / (c.id + ".yaml");
    ASSERT_TRUE(WriteFileAtomic(path, convo::EncodeConversationYAML(c)));
    fs::last_write_time(path, written);
  };
  auto conversation = [](const std::string& id, const std::string& words) {
    return Conversation{.id = id, .title = "title of " + id, .message_history = {Text("user", words)}};
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  // Returns the damage as a function to be run later. The text is captured by value, because the
  // parameter is gone by the time the function runs.
  auto write = [&](std::string text) { return [&, text] { ASSERT_TRUE(WriteFileAtomic(file, text)); }; };
  const std::vector<Case> cases = {
      {"empty", write("")},
      {"truncated", write(R"({"conversations": [{"id": "conv-01", "proj)")},
      {"garbage", write("\x01\x02 not a list at all")},
      {"of the wrong shape", write(R"({"conversations": {"id": "conv-01"}})")},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", file); }},
      {"far too large", [&] {
         // Starts like a real list and is then stretched to one byte over the limit, so that its
         // size alone must rule it out.
         ASSERT_TRUE(WriteFileAtomic(file, R"({"conversations": [)"));
         fs::resize_file(file, kOwnFileLimit + 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty data folder. The index gets a new name each time as well,
    // and the settings cache must not answer from files that were just deleted.
    fs::remove_all(Data());
    fs::create_directories(file.parent_path());
    config::testing::ResetSettingsCache();
    auto embedder = factory_->CreateEmbedder(embeddings::BuiltinModels().front());
    ASSERT_TRUE(embedder);
    auto opened = NewNorvekEngine((Data() / ("index-" + NewKsuid())).string(), *embedder);
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<Engine> engine = *opened;
    ConversationIndexer indexer(engine, config::GetConfigProvider());
    // Taken by the index after its last save; saved again after the index
    // took it; never taken; taken, and its file deleted since.
    save(conversation("conv-kept", "the quiet lake at dawn"), long_ago);
    ASSERT_TRUE(indexer.IndexConversationByID(Bg(), "conv-kept", ""));
    save(conversation("conv-changed", "an old first draft"), long_ago);
    ASSERT_TRUE(indexer.IndexConversationByID(Bg(), "conv-changed", ""));
    // Two seconds ahead, so the file counts as newer than the index entry even where file times
    // are coarse.
    save(conversation("conv-changed", "the harvest moon rises"), fs::file_time_type::clock::now() + std::chrono::seconds(2));
    save(conversation("conv-new", "swallows nesting under the roof"), long_ago);
    auto gone = conversation("conv-gone", "a deleted conversation");
    // Indexed straight from memory, so no file for it ever exists. To the catch-up this looks the
    // same as a conversation deleted since.
    ASSERT_TRUE(indexer.IndexConversation(Bg(), &gone));
    c.damage();

    PendingConversations pending(config::GetConfigProvider());
    const int calls_before = *factory_->calls;
    ASSERT_TRUE(pending.CatchUp(Bg(), engine));
    auto indexed = engine->IndexedConversations(Bg());
    ASSERT_TRUE(indexed) << indexed.error().message();
    std::vector<std::string> ids;
    for (const auto& [id, at] : *indexed) ids.push_back(id);
    EXPECT_THAT(ids, ElementsAre("conv-changed", "conv-kept", "conv-new"));
    // conv-changed and conv-new take 2 x 2 = 4 calls. conv-kept is not embedded again, and
    // dropping conv-gone needs no embedding. The count is read before the search below, which may
    // embed its query.
    EXPECT_EQ(*factory_->calls - calls_before, 4) << "two conversations of two documents each, no more";
    auto hits = engine->Search(Bg(), "the harvest moon rises", SearchOptions{.limit = 1});
    ASSERT_TRUE(hits && hits->size() == 1u);
    EXPECT_EQ((*hits)[0].content, "the harvest moon rises");
    // symlink_status looks at the entry itself and does not follow it. A link left behind would be
    // noticed as a link and not judged by its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "done: no list is left";
    int kept = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
      kept += e.path().filename().string().starts_with("pending_conversations.json.damaged-");
    }
    EXPECT_EQ(kept, 1);
    auto notices = config::SettingsNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_THAT(notices[0], HasSubstr("The list of conversations waiting for the search index could not be read"));
    EXPECT_THAT(notices[0], HasSubstr("pending_conversations.json.damaged-"));
  }
}

// Until the conversations are found again the list says they are to be
// found, so a program that ends first does it at its next start; a change
// noted meanwhile is kept with it.
TEST_F(ContainerTest, ADamagedListIsRedoneAfterAnEndBeforeTheCatchUp) {
  const fs::path file = Data() / kPendingConversationsPath;
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(WriteFileAtomic(file, "{not json"));
  {
    PendingConversations first(config::GetConfigProvider());
    // Reading sets the damaged file aside and returns an empty list that asks for a rescan. The
    // request is kept on disk, which the second object further down confirms by reading it back
    // together with the added entry.
    auto read = first.Read();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(read->rescan);
    ASSERT_TRUE(first.Add({"conv-00", "", false}));
  }
  WriteConversations(2);
  auto embedder = factory_->CreateEmbedder(embeddings::BuiltinModels().front());
  ASSERT_TRUE(embedder);
  auto opened = NewNorvekEngine((Data() / "index").string(), *embedder);
  ASSERT_TRUE(opened) << opened.error().message();
  PendingConversations next(config::GetConfigProvider());
  auto read = next.Read();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->rescan);
  ASSERT_EQ(read->entries.size(), 1u);
  ASSERT_TRUE(next.CatchUp(Bg(), *opened));
  auto indexed = (*opened)->IndexedConversations(Bg());
  ASSERT_TRUE(indexed);
  // Only conv-00 was noted. conv-01 is indexed because the rescan goes through the conversation
  // files.
  EXPECT_EQ(indexed->size(), 2u);
  EXPECT_FALSE(fs::exists(file));
}

// An engine that runs a hook before its first stored batch.
class HookedEngine final : public Engine {
 public:
  HookedEngine(std::shared_ptr<Engine> inner, std::function<void()> hook) : inner_(std::move(inner)), hook_(std::move(hook)) {}
  Status BatchIndex(const Context& ctx, const std::vector<Document>& docs) override {
    // The hook is taken out before it is called, so it runs once even if it led back into this
    // method.
    if (auto h = std::exchange(hook_, nullptr)) h();
    return inner_->BatchIndex(ctx, docs);
  }
  Status Clear(const Context& ctx) override { return inner_->Clear(ctx); }
  Status Close() override { return inner_->Close(); }
  Status Delete(const Context& ctx, const std::string& id) override { return inner_->Delete(ctx, id); }
  Status DeleteByFilter(const Context& ctx, const Filter& f) override { return inner_->DeleteByFilter(ctx, f); }
  Result<IndexStats> GetStats(const Context& ctx) override { return inner_->GetStats(ctx); }
  // Goes through this class's own BatchIndex and not to the inner engine, so the hook also fires
  // when a single document is stored.
  Status Index(const Context& ctx, const Document& doc) override { return BatchIndex(ctx, {doc}); }
  Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& q, const SearchOptions& o) override {
    return inner_->Search(ctx, q, o);
  }

 private:
  std::shared_ptr<Engine> inner_;
  std::function<void()> hook_;
};

// Another window's change whose file is not saved yet waits for it (and is
// given up only after a long time); a conversation noted again while a
// catch-up works on it stays for the next one.
TEST_F(ContainerTest, PendingConversationsOfAnotherWindowWaitForTheirFileAndALaterNoteStays) {
  auto embedder = factory_->CreateEmbedder(embeddings::BuiltinModels().front());
  ASSERT_TRUE(embedder);
  auto opened = NewNorvekEngine((Data() / "index").string(), *embedder);
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<Engine> engine = *opened;
  PendingConversations other_window(config::GetConfigProvider());
  PendingConversations this_window(config::GetConfigProvider());
  // An unreadable list gives no ids either, so an empty answer alone does not tell the two apart.
  auto ids = [&] {
    std::vector<std::string> out;
    if (auto list = this_window.List()) {
      for (const auto& e : *list) out.push_back(e.id);
    }
    return out;
  };
  auto holds = [&](const std::string& query, const std::string& conversation) {
    auto hits = engine->Search(Bg(), query, SearchOptions{.limit = 10});
    return hits && std::any_of(hits->begin(), hits->end(), [&](const SearchResult& r) {
             return r.metadata.at("conversation_id") == conversation;
           });
  };

  ASSERT_TRUE(other_window.Add({"conv-new", "garden", false}));
  // The catch-up succeeds but keeps the entry. Dropping it would lose the conversation if the
  // other window saves its file a moment later.
  ASSERT_TRUE(this_window.CatchUp(Bg(), engine));
  EXPECT_THAT(ids(), ElementsAre("conv-new")) << "its file is not saved yet";

  Conversation later{.id = "conv-new", .title = "a new one", .project_id = "garden",
                     .message_history = {Text("user", "the harvest moon rises")}};
  const fs::path file = Data() / "projects" / "garden" / "conversations" / "conv-new.yaml";
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(WriteFileAtomic(file, convo::EncodeConversationYAML(later)));
  ASSERT_TRUE(other_window.Add({"conv-new", "garden", false}));
  // Noted again by the other window (its next turn) while this catch-up indexes it.
  auto hooked = std::make_shared<HookedEngine>(engine, [&] { ASSERT_TRUE(other_window.Add({"conv-new", "garden", false})); });
  ASSERT_TRUE(this_window.CatchUp(Bg(), hooked));
  EXPECT_TRUE(holds("the harvest moon rises", "conv-new"));
  EXPECT_THAT(ids(), ElementsAre("conv-new")) << "the later note is not taken for the one done";
  ASSERT_TRUE(this_window.CatchUp(Bg(), engine));
  EXPECT_THAT(ids(), ElementsAre());

  // A note whose file never came, from long ago or from a list of before.
  const std::string old_note = FormatRFC3339Nano(FromTimePoint(std::chrono::system_clock::now() - kPendingFileWait -
                                                                std::chrono::hours(1)));
  ASSERT_TRUE(WriteFileAtomic(Data() / kPendingConversationsPath,
                              R"({"conversations": [{"id": "conv-ghost", "project_id": "garden", "removed": false,
                                  "noted_at": ")" + old_note + R"(", "window": "gone"},
                                 {"id": "conv-older", "project_id": "garden"}]})"));
  ASSERT_TRUE(this_window.CatchUp(Bg(), engine));
  EXPECT_THAT(ids(), ElementsAre()) << "given up, not replayed for ever";
}

// Windows note at the same time without losing each other's notes.
TEST_F(ContainerTest, PendingConversationsNotedByTwoWindowsAtOnceAreAllKept) {
  constexpr int kEach = 40;
  PendingConversations first(config::GetConfigProvider());
  PendingConversations second(config::GetConfigProvider());
  auto note = [](PendingConversations& window, const std::string& prefix) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(window.Add({fmt::format("{}-{:02}", prefix, i), "p", false}));
  };
  {
    // Each note reads, changes and rewrites the whole file, so without exclusion between the two
    // objects one would overwrite the other's entries. The threads join at the end of the block,
    // before the list is read, and std::ref is needed because thread arguments are otherwise
    // copied.
    std::jthread a(note, std::ref(first), "a");
    std::jthread b(note, std::ref(second), "b");
  }
  auto list = first.List();
  ASSERT_TRUE(list) << list.error().message();
  // The prefixes keep the ids apart, a-00 to a-39 and b-00 to b-39, so no entry replaces another
  // and 2 x 40 = 80 must remain.
  EXPECT_EQ(list->size(), 2u * kEach);
}

}  // namespace
}  // namespace tolvar::search
