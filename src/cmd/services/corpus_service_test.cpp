/*
 * Tests the corpus service through a bridge registry, by method name and JSON arguments, as a page
 * would reach it. Each test works in a temporary folder of its own with a real config and store.
 * One test runs without an embedder factory, one goes through the full cycle from creation to
 * deletion with a hashing embedder, and one makes construction fail.
 */
#include "cmd/services/corpus_service.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/search/embeddings/simple_embedder.h"
#include "pkg/utils/ksuid.h"

namespace tolvar::cmd {
namespace {
namespace fs = std::filesystem;

class CorpusServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh id keeps tests that run at the same time out of each other's folders.
    base_ = fs::temp_directory_path() / ("tolvar-corpus-" + NewKsuid());
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

// Hashing vectors for one listed local model.
class HashFactory final : public search::embeddings::Factory {
 public:
  // Its id is what the index test later stores as the corpus's embedding model.
  static inline const search::embeddings::Model kModel{
      .id = "hash-embed", .name = "Hash", .dimension = 256, .type = "local", .api_provider = "test"};
  Result<std::shared_ptr<search::embeddings::Embedder>> CreateEmbedder(const search::embeddings::Model& m) const override {
    return search::embeddings::NewSimpleEmbedder(m);
  }
  // Succeeds at once, because hashing needs no model files.
  Status DownloadModel(const Context&, std::string_view) const override { return Ok(); }
  std::vector<search::embeddings::Model> ListAvailableModels() const override { return {kModel}; }
};

// Wraps a registry holding one service's methods. It keeps no ownership of the service, which must
// therefore outlive it.
class BoundCorpus {
 public:
  explicit BoundCorpus(CorpusService& svc) { svc.Register(registry_); }
  Result<Json> Call(const char* method, Json args) {
    return registry_.Call(Context::Background(), bridge::Registry::FullName("CorpusService", method), args);
  }
  Json Ok(const char* method, Json args) {
    auto r = Call(method, std::move(args));
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // success. It is an EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().message();
    return r ? *r : Json();
  }
  // Polls as the page does, until the run has ended.
  Json Settled(const std::string& id) {
    for (;;) {
      Json s = Ok("GetCorpusIndexState", Json::array({id}));
      // Anything but an object ends the loop: Ok gives null both for a failed call and for a
      // corpus without state. A paused run counts as unfinished, so polling goes on.
      if (!s.is_object() || (s["status"] != "running" && s["status"] != "paused")) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  size_t size() const { return registry_.Names().size(); }

 private:
  bridge::Registry registry_;
};

TEST_F(CorpusServiceTest, StoreOperationsWorkAndIndexingWaitsForAFactory) {
  config::ProductionConfig cfg(base_.string(), {});
  auto svc = NewCorpusService(cfg);
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((base_ / "corpus").c_str(), &st), 0) << (*svc)->corpus_dir();
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(NewCorpusService(cfg).has_value());  // an existing folder is fine

  BoundCorpus bound(**svc);
  EXPECT_EQ(bound.size(), 18u);
  Json c = bound.Ok("CreateCorpus", Json::array({{{"name", "Field notes"}, {"description", "d"}}}));
  std::string id = c["id"];
  // The id starts with the name in lower case with a dash for the blank: "Field notes" gives
  // "field-notes-" and then a suffix.
  EXPECT_TRUE(id.starts_with("field-notes-")) << id;
  bound.Ok("AddCorpusFolder", Json::array({id, "/tmp/x", true}));
  EXPECT_EQ(bound.Ok("ListCorpus", Json::array())[0]["document_count"], 1);
  // All of these need the index manager, so without a factory each must give the same error, while
  // the store calls above still work.
  for (const auto& [method, args] : std::vector<std::pair<const char*, Json>>{
           {"StartCorpusIndexing", Json::array({id})},
           {"PauseCorpusIndexing", Json::array({id})},
           {"GetCorpusIndexState", Json::array({id})},
           {"ClearCompletedCorpusIndex", Json::array({id})},
           {"ReindexCorpus", Json::array({id})},
           {"SearchInCorpus", Json::array({id, "q", 5})},
       }) {
    auto r = bound.Call(method, args);
    ASSERT_FALSE(r.has_value()) << method;
    EXPECT_EQ(r.error().message(), corpus::kIndexManagerNotInitialized) << method;
  }
  EXPECT_FALSE((*svc)->indexing_enabled());
  // The string "yes" stands where a bool belongs. The message must name argument 3, counted from
  // one.
  auto bad = bound.Call("AddCorpusFolder", Json::array({"c", "/tmp", "yes"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("argument 3"), std::string::npos) << bad.error().message();
  // A model id with path separators must be refused.
  auto escaping = bound.Call("UpdateCorpus", Json::array({id, {{"embedding_model", "../../elsewhere"}}}));
  ASSERT_FALSE(escaping.has_value());
  EXPECT_NE(escaping.error().message().find("single path component"), std::string::npos);
  EXPECT_EQ(bound.Ok("CheckPDFSupport", Json::array()), true);
}

TEST_F(CorpusServiceTest, IndexPollSearchReindexAndDelete) {
  config::ProductionConfig cfg(base_.string(), {});
  // The lambda holds the factory and gives the same one at every call, so indexing is enabled from
  // the start.
  auto svc = NewCorpusService(cfg, [factory = std::make_shared<HashFactory>()] { return factory; });
  ASSERT_TRUE(svc.has_value());
  ASSERT_TRUE((*svc)->indexing_enabled());
  BoundCorpus bound(**svc);

  fs::path src = base_ / "src";
  fs::create_directories(src);
  std::ofstream(src / "a.txt") << "Otters hold hands while they sleep in the river.";
  std::ofstream(src / "b.md") << "# Bees\nBees dance to tell the hive where flowers are.";
  std::string id = bound.Ok("CreateCorpus", Json::array({{{"name", "Animals"}, {"description", "facts"}}}))["id"];
  bound.Ok("AddCorpusFolder", Json::array({id, src.string(), true}));
  EXPECT_EQ(bound.Ok("GetCorpusIndexState", Json::array({id})), Json(nullptr)) << "never indexed";

  // Having a factory is not enough: the corpus must also name its model before a run can start.
  auto unset = bound.Call("ReindexCorpus", Json::array({id}));
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().message(), "embedding model not configured for corpus");
  bound.Ok("UpdateCorpus", Json::array({id, {{"embedding_model", HashFactory::kModel.id}}}));

  Json started = bound.Ok("StartCorpusIndexing", Json::array({id}));
  EXPECT_EQ(started["status"], "running");
  Json done = bound.Settled(id);
  EXPECT_EQ(done["status"], "completed");
  // One for a.txt and one for b.md.
  EXPECT_EQ(done["processed_count"], 2);
  // The query repeats the sentence in b.md, so that file must come first.
  Json found = bound.Ok("SearchInCorpus", Json::array({id, "Bees dance to tell the hive where flowers are", 10}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0]["metadata"]["file_path"], (src / "b.md").string());
  EXPECT_TRUE(found[0]["score"].is_number());

  Json again = bound.Ok("ReindexCorpus", Json::array({id}));
  EXPECT_EQ(again["status"], "running");
  // The count starts again at 0 under a new session id and ends at 2; a run that added to the old
  // one would end at 4.
  EXPECT_EQ(again["processed_count"], 0);
  EXPECT_NE(again["session_id"], started["session_id"]);
  EXPECT_EQ(bound.Settled(id)["processed_count"], 2);

  bound.Ok("DeleteCorpus", Json::array({id}));
  // Deleting must remove the corpus's folder on disk as well as its entry in the list.
  EXPECT_FALSE(fs::exists(base_ / "corpus" / id));
  EXPECT_TRUE(bound.Ok("ListCorpus", Json::array()).empty());
}

TEST_F(CorpusServiceTest, FolderThatCannotBeMade) {
  // A file where the folder should be.
  config::ProductionConfig cfg(base_.string(), {});
  // Only the file's existence matters, so it is closed empty.
  std::FILE* f = std::fopen((base_ / "corpus").c_str(), "w");
  std::fclose(f);
  auto svc = NewCorpusService(cfg);
  ASSERT_FALSE(svc.has_value());
  // The first part is added by NewCorpusService, the second comes from the store. Only the start
  // is compared, since the rest depends on the system.
  EXPECT_TRUE(svc.error().message().starts_with("failed to initialize corpus container: failed to create corpus directory: "))
      << svc.error().message();
}

}  // namespace
}  // namespace tolvar::cmd
