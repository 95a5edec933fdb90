/*
 * Tests the engine through its public calls on a temporary folder, with an embedder that knows
 * four fixed two-dimensional vectors. The fixture opens an engine on the subfolder "index" before
 * each test; the tests store documents and read them back through Search and GetStats, some of
 * them through a second engine on the same folder. Most vectors are built so that the score
 * against "q", which is (1, 0), is known beforehand, and so is the order of the results. The
 * embedder records its calls, which shows when the engine asked for a vector and when it did
 * without. The last tests cover a folder that cannot be made and the JSON form of the search
 * records.
 */
#include "pkg/search/norvek_engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvek/test_support.h"

namespace tolvar::search {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;
using norvek::testing::TempDir;

Context Bg() { return Context::Background(); }

// Fixed vectors per text; an unknown text fails. Records each call.
class TableEmbedder final : public Embedder {
 public:
  // A text left out of the table is how a test makes an embedding fail.
  explicit TableEmbedder(std::map<std::string, std::vector<float>> table) : table_(std::move(table)) {}

  // The table and the vectors given with documents all have two components to match.
  std::int64_t Dimension() const override { return 2; }
  // The call is recorded before the lookup, so a text without a vector appears in Calls too. The
  // failure test needs this to see at which document a batch stopped.
  Result<embeddings::Vector> Embed(const Context&, std::string_view text, embeddings::EmbeddingType type) const override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(std::string(text), std::string(type));
    auto it = table_.find(std::string(text));
    if (it == table_.end()) return Fail(fmt::format("no vector for {}", text));
    return it->second;
  }
  // Fails for any input, so documents indexed by text get their vectors only if the engine asks
  // Embed for them one at a time.
  Result<std::vector<embeddings::Vector>> EmbedBatch(const Context&, const std::vector<std::string>&,
                                                     embeddings::EmbeddingType) const override {
    return Fail("not used");
  }
  embeddings::Model ModelInfo() const override { return {}; }

  std::vector<std::pair<std::string, std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::map<std::string, std::vector<float>> table_;
  // Embed is const in the interface, yet it records its calls; hence the mutable lock and list.
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, std::string>> calls_;
};

// A unit vector at cosine `s` from the query direction (1, 0).
std::vector<float> AtScore(float s) { return {s, std::sqrt(1 - s * s)}; }

// Keeps the order of the results, so comparing ids with ElementsAre checks the ranking and not
// just which documents were found.
std::vector<std::string> Ids(const std::vector<SearchResult>& results) {
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.id);
  return ids;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "q" and "east" share a vector and score 1 against each other; "north" is at right angles to
    // them and scores 0. "northeast" is not of length 1, so its score of about 0.707 comes out
    // only if lengths are divided away.
    embedder_ = std::make_shared<TableEmbedder>(std::map<std::string, std::vector<float>>{
        {"q", {1, 0}}, {"north", {0, 1}}, {"east", {1, 0}}, {"northeast", {1, 1}}});
    engine_ = Open();
  }

  // Each call makes another engine on the same folder with the same embedder, so the calls of all
  // of them end up in one record. A failed open is noted with EXPECT, since ASSERT works only in
  // functions returning void, and null is returned.
  std::shared_ptr<NorvekEngine> Open() {
    auto e = NewNorvekEngine((dir_.path() / "index").string(), embedder_);
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : nullptr;
  }

  // Documents "d0".."d<n-1>" with falling scores against "q": 0.99, 0.98, ...
  void IndexRanked(int n, const std::function<Json(int)>& metadata = nullptr) {
    // Each document brings its own vector, so the embedder is not asked. For i = 3 the score is
    // 0.99 - 0.03 = 0.96 and the vector (0.96, 0.28). Scores fall by 0.01 a step and reach about 0
    // at d99.
    std::vector<Document> docs;
    for (int i = 0; i < n; ++i) {
      docs.push_back(Document{.id = fmt::format("d{}", i),
                              .content = fmt::format("text {}", i),
                              .metadata = metadata ? metadata(i) : Json::object(),
                              .embedding = AtScore(0.99f - 0.01f * static_cast<float>(i))});
    }
    // A failure here leaves only this helper; the test that called it runs on.
    ASSERT_TRUE(engine_->BatchIndex(Bg(), docs));
  }

  // -1 equals no real count, so a comparison in the calling test fails too when the stats cannot
  // be had.
  int Count() {
    auto stats = engine_->GetStats(Bg());
    EXPECT_TRUE(stats);
    return stats ? stats->document_count : -1;
  }

  // Declared first and so destroyed last: the fixture's engine goes before the folder it works in.
  TempDir dir_;
  std::shared_ptr<TableEmbedder> embedder_;
  std::shared_ptr<NorvekEngine> engine_;
};

TEST_F(EngineTest, NewFolderIsAnEmptyIndex) {
  EXPECT_TRUE(fs::is_directory(dir_.path() / "index"));
  // With nothing stored even the empty query succeeds. Once there is a document the same query is
  // an error, as EmbedderFailuresAreClearAndStoreNothing shows.
  for (const std::string query : {"q", ""}) {
    auto r = engine_->Search(Bg(), query, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(*r, IsEmpty());
  }
  auto stats = engine_->GetStats(Bg());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->document_count, 0);
  EXPECT_TRUE(stats->last_updated.IsZero());
  EXPECT_TRUE(engine_->Delete(Bg(), "nothing"));
  // An unrestricted delete passes here, where nothing was ever stored; a collection that exists
  // refuses it, even when it is empty.
  EXPECT_TRUE(engine_->DeleteByFilter(Bg(), {}));
  EXPECT_TRUE(engine_->Clear(Bg()));
  EXPECT_TRUE(engine_->BatchIndex(Bg(), {}));
  // The search for "q" asked for no vector either: an empty index answers without the embedder.
  EXPECT_THAT(embedder_->Calls(), IsEmpty());
}

TEST_F(EngineTest, IndexesTextsAndFindsThemByMeaning) {
  ASSERT_TRUE(engine_->Index(Bg(), {.id = "n", .content = "north",
                                   .metadata = {{"project_id", "p"}, {"created", 1700000000},
                                                {"final", true}, {"ratio", 0.5}}}));
  ASSERT_TRUE(engine_->BatchIndex(Bg(), {{.id = "e", .content = "east"}, {.id = "ne", .content = "northeast"}}));
  // Documents are embedded in the order given and with the type "document"; the query below uses
  // "query". A model may treat the two differently, so mixing them up would spoil the scores.
  EXPECT_THAT(embedder_->Calls(), ElementsAre(Pair("north", "document"), Pair("east", "document"),
                                              Pair("northeast", "document")));

  auto r = engine_->Search(Bg(), "q", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(embedder_->Calls().back(), Pair("q", "query"));
  ASSERT_THAT(Ids(*r), ElementsAre("e", "ne", "n"));
  EXPECT_FLOAT_EQ((*r)[0].score, 1);
  // (1, 1) has length √2, so its cosine with (1, 0) is 1/√2, about 0.707.
  EXPECT_NEAR((*r)[1].score, std::sqrt(0.5), 1e-6);
  EXPECT_NEAR((*r)[2].score, 0, 1e-6);
  EXPECT_EQ((*r)[1].content, "northeast");
  // Values come back as text whatever their JSON type was. The map is sorted by key, so "created"
  // comes before "project_id" although it was given after it.
  EXPECT_THAT((*r)[2].metadata, ElementsAre(Pair("created", "1700000000"), Pair("final", "true"),
                                            Pair("project_id", "p"), Pair("ratio", "0.5")));
  EXPECT_THAT((*r)[2].highlights, IsEmpty());
  EXPECT_EQ(Count(), 3);

  // Still there, and searchable, for an engine opened later on the folder.
  auto again = Open();
  // The first engine is still alive, so two engines have the folder open at once here.
  auto r2 = again->Search(Bg(), "q", {.limit = 1});
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_THAT(Ids(*r2), ElementsAre("e"));
}

TEST_F(EngineTest, SameIdReplacesTheEntry) {
  ASSERT_TRUE(engine_->Index(Bg(), {.id = "x", .content = "north", .metadata = {{"v", 1}}}));
  ASSERT_TRUE(engine_->Index(Bg(), {.id = "x", .content = "east", .metadata = {{"v", 2}}}));
  EXPECT_EQ(Count(), 1);
  auto r = engine_->Search(Bg(), "q", {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].content, "east");
  // "north" would score 0 against "q", so a score of 1 shows that the vector was replaced along
  // with the text.
  EXPECT_FLOAT_EQ((*r)[0].score, 1);
  EXPECT_THAT((*r)[0].metadata, ElementsAre(Pair("v", "2")));
}

TEST_F(EngineTest, GivenVectorsAreNotEmbeddedAgain) {
  // The text is not in the table, so asking for its vector would make this call fail. The given
  // vector has length 3 and still scores 1 below, so a caller need not bring it to length 1.
  ASSERT_TRUE(engine_->Index(Bg(), {.id = "a", .content = "unknown text", .embedding = {0, 3}}));
  // Checked before the search, which does ask the embedder for "north".
  EXPECT_THAT(embedder_->Calls(), IsEmpty());
  auto r = engine_->Search(Bg(), "north", {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_FLOAT_EQ((*r)[0].score, 1);
}

// Neighbours in a batch that share most of their metadata still keep each
// their own values, whether the batch is copied or given up.
TEST_F(EngineTest, EachDocumentOfABatchKeepsItsOwnMetadata) {
  // Neighbouring rows mostly differ in one respect: a value, a key, the key order or the number
  // type. Some pairs are easily taken for equal: 2 and 2.0, or -0.0 and 0.0, are equal as numbers,
  // and the largest 64-bit unsigned value has the same bits as -1. The null row must not pick up
  // anything from the rows around it, and the last two rows are the same on purpose.
  const std::vector<Json> metadata = {
      {{"a", "x"}, {"n", 1}, {"f", true}},
      {{"a", "x"}, {"n", 2}, {"f", true}},
      {{"a", "x"}, {"n", 2.0}, {"f", true}},
      {{"a", "x"}, {"n", 2}, {"f", false}},
      {{"n", 2}, {"a", "x"}, {"f", false}},
      {{"a", "x"}, {"n", 2}},
      {{"a", "y"}, {"n", 2}, {"g", false}},
      Json(),
      {{"a", "y"}, {"n", 2}, {"g", false}},
      {{"a", {{"o", 1}}}, {"n", -0.0}, {"g", false}},
      {{"a", {{"o", 2}}}, {"n", 0.0}, {"g", false}},
      {{"a", "y"}, {"n", std::numeric_limits<std::uint64_t>::max()}, {"g", false}},
      {{"a", "y"}, {"n", -1}, {"g", false}},
      {{"a", "y"}, {"n", -1}, {"g", false}},
  };
  for (const bool taken : {false, true}) {
    // Both rounds use the same ids; without this, entries of the copied round could stand in for
    // ones the second round failed to store.
    ASSERT_TRUE(engine_->Clear(Bg()));
    std::vector<Document> docs;
    // Falling scores bring the results back in the order of the table, so result i can be compared
    // with row i. The documents are built anew each round because the taking call may use them up.
    for (std::size_t i = 0; i < metadata.size(); ++i) {
      docs.push_back(Document{.id = fmt::format("d{:02}", i),
                              .content = fmt::format("text {}", i),
                              .metadata = metadata[i],
                              .embedding = AtScore(0.99f - 0.01f * static_cast<float>(i))});
    }
    ASSERT_TRUE(taken ? engine_->BatchIndexTaking(Bg(), std::move(docs)) : engine_->BatchIndex(Bg(), docs));
    // The limit has to exceed the 14 rows; a limit of 0 would return only 10.
    auto r = engine_->Search(Bg(), "q", {.limit = 100});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), metadata.size());
    for (std::size_t i = 0; i < metadata.size(); ++i) {
      // Stays empty for the null row: such a document comes back without metadata.
      std::map<std::string, std::string> want;
      if (metadata[i].is_object()) {
        for (const auto& [key, value] : metadata[i].items()) want[key] = MetadataText(value);
      }
      EXPECT_EQ((*r)[i].id, fmt::format("d{:02}", i));
      EXPECT_EQ((*r)[i].metadata, want) << "document " << i << ", taken " << taken;
      EXPECT_EQ((*r)[i].content, fmt::format("text {}", i));
    }
  }
}

TEST_F(EngineTest, MetadataFiltersRestrictResults) {
  // d7 and d42 are the only ones in p1. 7 % 3 = 1 and 7 is odd, so d7 is a title in c1; 42 % 3 = 0
  // and 42 is even, so d42 is a message in c0.
  IndexRanked(100, [](int i) {
    return Json{{"project_id", i == 7 || i == 42 ? "p1" : "p2"},
                {"conversation_id", fmt::format("c{}", i % 3)},
                {"content_type", i % 2 == 0 ? "message" : "title"}};
  });
  struct Case {
    Filter filter;
    std::vector<std::string> want;
  };
  const Timestamp past = FromUnixNanos(0), later = FromUnixNanos(1'000'000'000);
  // The searches below use a limit of 3, while d42 ranks 43rd of 100. It is found only if the
  // filter applies before the limit; the other way round, d0 to d2 would be picked and then
  // dropped. Titles in c0 are the odd multiples of 3, of which 3, 9 and 15 rank highest.
  const std::vector<Case> cases = {
      {{.project_id = "p1"}, {"d7", "d42"}},
      {{.project_id = "p1", .content_type = "message"}, {"d42"}},
      {{.project_id = "p1", .conversation_id = "c1"}, {"d7"}},
      {{.conversation_id = "c0", .content_type = "title"}, {"d3", "d9", "d15"}},
      {{.project_id = "none"}, {}},
      // Time bounds are carried, not applied.
      {{.project_id = "p1", .start_time = past, .end_time = later}, {"d7", "d42"}},
  };
  for (const auto& c : cases) {
    auto r = engine_->Search(Bg(), "q", {.limit = 3, .filter = c.filter});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(Ids(*r), ElementsAreArray(c.want)) << DumpJson(Json(c.filter), -1);
  }
}

TEST_F(EngineTest, LimitOffsetAndMinimumScore) {
  // Two more than the 10 results that a limit of zero or less stands for, so that case shows a
  // cut.
  IndexRanked(12);
  auto ranks = [](int from, int to) {
    std::vector<std::string> ids;
    for (int i = from; i <= to; ++i) ids.push_back(fmt::format("d{}", i));
    return ids;
  };
  struct Case {
    SearchOptions options;
    std::vector<std::string> want;
  };
  // The limit counts from the top of the ranking and the offset then skips within it: limit 5 with
  // offset 2 takes d0 to d4 and shows d2 to d4, three results and not five. To show a page of n
  // results, a caller asks for offset + n. A negative offset counts as 0.
  const std::vector<Case> cases = {
      {{.limit = 0}, ranks(0, 9)},
      {{.limit = -3}, ranks(0, 9)},
      {{.limit = 50}, ranks(0, 11)},
      {{.limit = 5, .offset = 2}, ranks(2, 4)},
      {{.limit = 10, .offset = 5}, ranks(5, 9)},
      {{.limit = 5, .offset = -1}, ranks(0, 4)},
      // An offset at or past the end of the hits leaves nothing to show.
      {{.limit = 5, .offset = 5}, {}},
      {{.limit = 5, .offset = 7}, {}},
      // 0.99 - 0.01 i: d4 scores 0.95.
      {{.limit = 50, .min_score = 0.95f}, ranks(0, 4)},
      {{.limit = 50, .offset = 1, .min_score = 0.95f}, ranks(1, 4)},
      {{.limit = 50, .min_score = -1}, ranks(0, 11)},
  };
  for (const auto& c : cases) {
    auto r = engine_->Search(Bg(), "q", c.options);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(Ids(*r), ElementsAreArray(c.want)) << DumpJson(Json(c.options), -1);
  }
}

TEST_F(EngineTest, MinimumScoreKeepsAnEqualScore) {
  // 0.25 + 0.75 = 1, so the first vector has length 1 and its score is 0.5, a number a float holds
  // exactly. Equality is tested without rounding deciding the outcome.
  ASSERT_TRUE(engine_->BatchIndex(Bg(), {{.id = "half", .content = "a", .embedding = {0.5f, std::sqrt(0.75f)}},
                                         {.id = "less", .content = "b", .embedding = AtScore(0.49f)}}));
  auto r = engine_->Search(Bg(), "q", {.min_score = 0.5f});
  ASSERT_TRUE(r);
  EXPECT_THAT(Ids(*r), ElementsAre("half"));
}

TEST_F(EngineTest, EmbedderFailuresAreClearAndStoreNothing) {
  auto single = engine_->Index(Bg(), {.id = "a", .content = "mystery"});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "failed to generate embedding: no vector for mystery");

  // "a" gets its vector before "b" fails, yet the count below is 0: a batch whose embedding fails
  // stores none of its documents, not even the earlier ones.
  auto batch = engine_->BatchIndex(Bg(), {{.id = "a", .content = "north"}, {.id = "b", .content = "mystery"},
                                          {.id = "c", .content = "east"}});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "failed to generate embedding for doc b: no vector for mystery");
  // The batch ends at the first failure.
  EXPECT_EQ(embedder_->Calls().back().first, "mystery");
  EXPECT_EQ(Count(), 0);

  // The index needs a document first, since a search on an empty one returns no results without
  // asking for a vector and could not fail this way.
  ASSERT_TRUE(engine_->Index(Bg(), {.id = "n", .content = "north"}));
  auto query = engine_->Search(Bg(), "mystery", {});
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(), "search failed: couldn't create embedding of query: no vector for mystery");
  auto empty = engine_->Search(Bg(), "", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "search failed: queryText is empty");
  // Still usable after the failures.
  EXPECT_TRUE(engine_->Search(Bg(), "q", {}));
}

TEST_F(EngineTest, CancelledCallsReturnTheCancellation) {
  IndexRanked(3);
  auto [ctx, cancel] = WithCancel(Bg());
  cancel();
  // "q" has a vector and there are documents to find, so only the cancelled context can make this
  // fail. It is cancelled before the call, so a cancellation in the middle of one is not covered.
  auto r = engine_->Search(ctx, "q", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled)) << r.error().message();
  auto index = engine_->BatchIndex(ctx, {{.id = "n", .content = "north"}});
  ASSERT_FALSE(index);
  EXPECT_TRUE(index.error().Is(ErrorKind::kCancelled)) << index.error().message();
  // The document of the cancelled batch was not added.
  EXPECT_EQ(Count(), 3);
}

TEST_F(EngineTest, DeleteDeleteByFilterAndClear) {
  IndexRanked(6, [](int i) { return Json{{"project_id", i < 2 ? "gone" : "kept"}}; });
  ASSERT_TRUE(engine_->Delete(Bg(), "d5"));
  ASSERT_TRUE(engine_->Delete(Bg(), "unknown"));
  ASSERT_TRUE(engine_->DeleteByFilter(Bg(), {.project_id = "gone"}));
  auto r = engine_->Search(Bg(), "q", {});
  ASSERT_TRUE(r);
  EXPECT_THAT(Ids(*r), ElementsAre("d2", "d3", "d4"));

  // Time bounds are not applied, so this filter restricts nothing. It is refused; taking it as a
  // match for everything would empty the index.
  auto refused = engine_->DeleteByFilter(Bg(), {.start_time = FromUnixNanos(0)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "must have at least one of where, whereDocument or ids");
  EXPECT_EQ(Count(), 3);

  // Counts the subfolders of the index: one while the collection exists, none after Clear, and one
  // again with the next document stored.
  auto folders = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path() / "index")) n += e.is_directory() ? 1 : 0;
    return n;
  };
  EXPECT_EQ(folders(), 1);
  ASSERT_TRUE(engine_->Clear(Bg()));
  EXPECT_EQ(folders(), 0);
  auto cleared = engine_->Search(Bg(), "q", {});
  ASSERT_TRUE(cleared);
  EXPECT_THAT(*cleared, IsEmpty());
  EXPECT_TRUE(engine_->GetStats(Bg())->last_updated.IsZero());

  ASSERT_TRUE(engine_->Index(Bg(), {.id = "n", .content = "north"}));
  EXPECT_EQ(folders(), 1);
  EXPECT_EQ(Count(), 1);
  // The emptied collection still refuses an unrestricted delete.
  ASSERT_TRUE(engine_->Delete(Bg(), "n"));
  // Deleting the last document leaves the collection in place, unlike Clear.
  EXPECT_FALSE(engine_->DeleteByFilter(Bg(), {}));
}

// An index searched once stays loaded: engines opened on it later read
// nothing from disk, see every write made through them, and an open for
// indexing, or a folder removed and made again, makes the next engine read
// the folder afresh.
TEST_F(EngineTest, ASearchedIndexStaysLoadedAndFollowsWrites) {
  IndexRanked(3);
  ASSERT_TRUE(engine_->Search(Bg(), "q", {}));
  // No engine is left now, so whatever stays loaded is held outside the engines.
  engine_.reset();
  const fs::path index = dir_.path() / "index";
  // Collects every regular file except 00000000.gob, which stays on disk. The list is finished
  // before the first removal, because a directory iterator need not reflect changes made while it
  // runs.
  auto documents = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(index)) {
      if (e.is_regular_file() && e.path().filename() != "00000000.gob") out.push_back(e.path());
    }
    return out;
  };
  // Gone from disk behind the index's back: a fresh read would miss them.
  for (const auto& f : documents()) fs::remove(f);

  engine_ = Open();
  auto loaded = engine_->Search(Bg(), "q", {});
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_THAT(Ids(*loaded), ElementsAre("d0", "d1", "d2"));
  ASSERT_TRUE(engine_->Index(Bg(), {.id = "e", .content = "east"}));
  ASSERT_TRUE(engine_->Delete(Bg(), "d1"));
  engine_.reset();
  auto later = Open()->Search(Bg(), "q", {});
  ASSERT_TRUE(later);
  // "e" scores 1 and goes before d0 at 0.99; d1 was deleted through the engine before this one.
  EXPECT_THAT(Ids(*later), ElementsAre("e", "d0", "d2"));

  // Indexing opens the folder for adding only; the next search reads it.
  {
    // Sync is not called, so the batch is only sure to be on disk once this engine is gone. The
    // block ends its life before the folder is opened again.
    auto adding = NewNorvekEngineForIndexing(index.string(), embedder_);
    ASSERT_TRUE(adding) << adding.error().message();
    ASSERT_TRUE((*adding)->BatchIndex(Bg(), {{.id = "n", .content = "north"}}));
  }
  auto reread = Open()->Search(Bg(), "q", {});
  ASSERT_TRUE(reread);
  // d0 and d2 lived on in memory alone, as their files were removed above. Their absence proves a
  // fresh read, which finds just the two documents stored since.
  EXPECT_THAT(Ids(*reread), ElementsAre("e", "n"));

  // A folder removed and made again is another index.
  fs::remove_all(index);
  // The path is the same as before, so the path alone cannot tell that this is another index.
  fs::create_directories(index);
  auto fresh = Open()->Search(Bg(), "q", {});
  ASSERT_TRUE(fresh);
  EXPECT_THAT(*fresh, IsEmpty());
}

// A loaded index holds its folder's lock; once it has gone unsearched for a
// while it is let go, so another window can index that folder.
TEST_F(EngineTest, AnIdleLoadedIndexLetsItsFolderGo) {
  IndexRanked(2);
  ASSERT_TRUE(engine_->Search(Bg(), "q", {}));
  engine_.reset();
  const fs::path index = dir_.path() / "index";
  // Tries for the folder's lock without waiting. A flock belongs to the open file it was taken on,
  // so this second open conflicts with a lock held in the same process. Closing the descriptor
  // gives up a lock that was gained, which keeps the probe itself from holding the folder.
  auto lockable = [&] {
    int fd = ::open(index.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  };
  auto searched = Open();
  ASSERT_TRUE(searched->Search(Bg(), "q", {}));
  searched.reset();
  EXPECT_FALSE(lockable()) << "a searched index stays loaded";

  // Must also reach the folder that is loaded already, not just later opens; otherwise the wait
  // below would last the usual minute.
  SetLoadedIndexIdle(std::chrono::milliseconds(50));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Ends as soon as the lock is free; the full 120 seconds pass only if it is not let go.
  while (!lockable() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The idle time is shared by the whole process. It is put back before any check that could end
  // the test, so later tests do not run with 50 ms.
  SetLoadedIndexIdle(kLoadedIndexIdle);
  EXPECT_TRUE(lockable());
  // Letting go loses nothing: the next open reads both documents from disk again.
  auto again = Open()->Search(Bg(), "q", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
}

TEST(EngineOpen, AFolderThatCannotBeMadeFails) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so "index" cannot be created below it.
  std::ofstream(dir.path() / "file") << "x";
  auto e = NewNorvekEngine((dir.path() / "file" / "index").string(), std::make_shared<TableEmbedder>(
                                                                           std::map<std::string, std::vector<float>>{}));
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().message(), ::testing::StartsWith("failed to create norvek db: "));
}

TEST(SearchRecords, JsonForms) {
  // The score is a float and must print as 0.1; widened to double it would read
  // 0.10000000149011612. Empty highlights are left out, while empty metadata is written as {}.
  EXPECT_EQ(DumpJson(Json(SearchResult{.id = "a", .content = "t", .score = 0.1f, .metadata = {{"k", "v"}}}), -1),
            R"({"id":"a","content":"t","score":0.1,"metadata":{"k":"v"}})");
  EXPECT_EQ(DumpJson(Json(SearchResult{.id = "a", .highlights = {"h"}}), -1),
            R"({"id":"a","content":"","score":0.0,"metadata":{},"highlights":["h"]})");
  // A document without a vector has no "embedding" key at all.
  EXPECT_EQ(DumpJson(Json(Document{.id = "a", .content = "t"}), -1), R"({"id":"a","content":"t","metadata":{}})");
  EXPECT_EQ(DumpJson(Json(Document{.id = "a", .embedding = {0.5f, 0.1f}}), -1),
            R"({"id":"a","content":"","metadata":{},"embedding":[0.5,0.1]})");
  // Unset time bounds are still written, as the first day of year 1, whereas the empty
  // conversation and content type are left out.
  EXPECT_EQ(DumpJson(Json(SearchOptions{.limit = 5, .filter = {.project_id = "p"}, .min_score = 0.3f}), -1),
            R"({"limit":5,"offset":0,"filter":{"project_id":"p","start_time":"0001-01-01T00:00:00Z",)"
            R"("end_time":"0001-01-01T00:00:00Z"},"min_score":0.3})");
  EXPECT_EQ(DumpJson(Json(IndexStats{.document_count = 2}), -1),
            R"({"document_count":2,"index_size":0,"last_updated":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace tolvar::search
