/*
 * Checks collections through their public calls: documents go in with vectors or with text for a
 * table-driven embedding function, then queries, lookups and deletes are compared with
 * hand-written results or with a reference computed in the test. The references score with the
 * same dotProduct and normalizeVector that the library offers and expect exactly equal floats, so
 * a change in the arithmetic of the scan shows up as a failure. Random data comes from fixed seeds
 * and repeats from run to run. Most tests use an in-memory collection; the concurrency test uses a
 * folder and opens it a second time to compare disk with memory.
 */
#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <cmath>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvek/db.h"
#include "norvek/test_support.h"
#include "norvek/vector.h"

namespace tolvar::norvek {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::TableEmbedder;
using testing::TempDir;

// Keeps the order of the hits, so a comparison with a list of ids checks the ranking too.
std::vector<std::string> Ids(const std::vector<Result>& results) {
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.id);
  return ids;
}

// The database is a temporary here; the returned shared pointer is what keeps the collection
// alive. With the default empty table no text has a vector, so tests that use it must pass vectors
// themselves.
std::shared_ptr<Collection> NewCollection(EmbeddingFunc embed = TableEmbedder({})) {
  auto c = NewDB()->CreateCollection("c", {}, std::move(embed));
  EXPECT_TRUE(c);
  return *c;
}

// Five documents whose vectors already have unit length, so their scores can be worked out by
// hand. d5 has no metadata, and "kind" is missing from d2 and d4 as well, which the filter cases
// depend on.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = NewCollection();
    const std::vector<Document> docs = {
        {"d1", {{"lang", "en"}, {"kind", "a"}}, {1, 0, 0}, "alpha apple"},
        {"d2", {{"lang", "en"}}, {0.8f, 0.6f, 0}, "beta banana"},
        {"d3", {{"lang", "de"}, {"kind", "b"}}, {0, 1, 0}, "gamma apple"},
        {"d4", {{"lang", "de"}}, {0, 0, 1}, "delta"},
        {"d5", {}, {-1, 0, 0}, "epsilon"},
    };
    // Being fatal, this assertion makes GoogleTest skip the test body when the documents could not
    // be stored.
    ASSERT_TRUE(c_->AddDocuments(Context::Background(), docs, 2));
  }
  std::shared_ptr<Collection> c_;
};

TEST_F(QueryTest, CasesOfOrderFiltersAndLimits) {
  // After normalising, this query scores about 0.995 for d1, 0.856 for d2, 0.0995 for d3, 0 for d4
  // and -0.995 for d5. The small second component is what separates d3 from d4, so no expected
  // order rests on a tie.
  const Embedding q = {1, 0.1f, 0};
  struct Case {
    std::string name;
    Embedding query;
    int n;
    Metadata where;
    Metadata where_document;
    std::vector<std::string> want;
    std::string error;  // substring; empty: success
  };
  // The limit on n is the size of the whole collection, not the number of matches: 6 is refused
  // for five documents, while a filter that matches nothing succeeds with an empty list. An empty
  // string is contained in every content, hence the two cases with empty operands. The text for
  // the dimension mismatch stops before the id, so the case does not depend on which document is
  // reported.
  const std::vector<Case> cases = {
      {"best three", q, 3, {}, {}, {"d1", "d2", "d3"}, ""},
      {"all five, opposite last", q, 5, {}, {}, {"d1", "d2", "d3", "d4", "d5"}, ""},
      {"query not of unit length", {10, 1, 0}, 3, {}, {}, {"d1", "d2", "d3"}, ""},
      {"where", q, 2, {{"lang", "de"}}, {}, {"d3", "d4"}, ""},
      {"where empty value matches a missing key", q, 5, {{"kind", ""}}, {}, {"d2", "d4", "d5"}, ""},
      {"contains", q, 5, {}, {{"$contains", "apple"}}, {"d1", "d3"}, ""},
      {"not contains", q, 5, {}, {{"$not_contains", "apple"}}, {"d2", "d4", "d5"}, ""},
      {"contains empty matches all", q, 5, {}, {{"$contains", ""}}, {"d1", "d2", "d3", "d4", "d5"}, ""},
      {"not contains empty matches none", q, 5, {}, {{"$not_contains", ""}}, {}, ""},
      {"contains is case-sensitive", q, 5, {}, {{"$contains", "Apple"}}, {}, ""},
      {"where and contains together", q, 5, {{"lang", "en"}}, {{"$contains", "apple"}}, {"d1"}, ""},
      {"nothing matches", q, 2, {{"lang", "fr"}}, {}, {}, ""},
      {"as many as the candidates", q, 2, {{"lang", "en"}}, {}, {"d1", "d2"}, ""},
      {"more than the collection", q, 6, {{"lang", "en"}}, {}, {}, "nResults must be <= the number of documents in the collection"},
      {"zero results", q, 0, {}, {}, {}, "nResults must be > 0"},
      {"unknown operator", q, 1, {}, {{"$regex", "a"}}, {}, "unsupported operator"},
      {"empty query", {}, 1, {}, {}, {}, "queryEmbedding is empty"},
      {"dimension mismatch", {1, 0}, 1, {}, {}, {},
       "couldn't get most similar docs: couldn't calculate similarity for document '"},
  };
  for (const Case& tc : cases) {
    auto got = c_->QueryEmbedding(Context::Background(), tc.query, tc.n, tc.where, tc.where_document);
    // A failed query has no hits to look at, so an error case ends after its message is checked.
    if (!tc.error.empty()) {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_THAT(got.error().message(), HasSubstr(tc.error)) << tc.name;
      continue;
    }
    ASSERT_TRUE(got) << tc.name << ": " << got.error().message();
    EXPECT_THAT(Ids(*got), ElementsAreArray(tc.want)) << tc.name;
  }
}

// The query points the same way as d2, which must therefore win.
TEST_F(QueryTest, HitsCarryTheStoredFieldsAndTheirSimilarity) {
  auto got = c_->QueryEmbedding(Context::Background(), {0.8f, 0.6f, 0}, 1, {}, {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const Result& r = (*got)[0];
  EXPECT_EQ(r.id, "d2");
  EXPECT_EQ(r.content, "beta banana");
  EXPECT_EQ(r.metadata, (Metadata{{"lang", "en"}}));
  // The expected score is computed again instead of written as 1, because 0.8f and 0.6f are
  // rounded and their squares need not add up to exactly 1.
  EXPECT_EQ(r.similarity, *dotProduct(r.embedding, normalizeVector(std::vector<float>{0.8f, 0.6f, 0})));
}

TEST_F(QueryTest, ACancelledQueryReturnsTheCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the query starts, and the other arguments are valid, so the cancellation is
  // the one reason left for a failure.
  cancel();
  auto got = c_->QueryEmbedding(ctx, {1, 0, 0}, 2, {}, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled));
}

TEST(CollectionQueryTest, EmptyCollectionAndTextQueries) {
  // Declared before the collection so that it outlives the embedding function that counts into it.
  std::atomic<int> calls{0};
  auto c = NewCollection(TableEmbedder({{"north", {0, 1}}, {"east", {1, 0}}}, &calls));
  // With no documents even n = 1 is above the limit, so an empty collection gives an error and not
  // an empty list.
  EXPECT_EQ(c->QueryEmbedding(Context::Background(), {1, 0}, 1, {}, {}).error().message(),
            "nResults must be <= the number of documents in the collection");

  ASSERT_TRUE(c->AddDocument(Context::Background(), {"n", {}, {}, "north"}));
  ASSERT_TRUE(c->AddDocument(Context::Background(), {"e", {}, {}, "east"}));
  // One call for each document given as text; the query before them brought its own vector and
  // made none.
  EXPECT_EQ(calls.load(), 2);
  auto got = c->Query(Context::Background(), "east", 2, {}, {});
  ASSERT_TRUE(got);
  EXPECT_THAT(Ids(*got), ElementsAre("e", "n"));
  EXPECT_EQ(c->Query(Context::Background(), "", 1, {}, {}).error().message(), "queryText is empty");
  // The embedding function's own message is kept behind a prefix that tells which step failed.
  EXPECT_EQ(c->Query(Context::Background(), "west", 1, {}, {}).error().message(),
            "couldn't create embedding of query: no vector for west");
}

TEST(CollectionQueryTest, NegativeQueries) {
  auto c = NewCollection(TableEmbedder({{"cats", {1, 0, 0}}, {"dogs", {0, 1, 0}}}));
  // Lies halfway between cats and dogs at unit length, scoring about 0.707 against both.
  const Embedding s = {std::sqrt(0.5f), std::sqrt(0.5f), 0};
  ASSERT_TRUE(c->Add(Context::Background(), {"cat", "dog", "both"}, {{1, 0, 0}, {0, 1, 0}, s}, {}, {}));

  // Cats minus dogs points along (1, -1, 0): "cat" scores above zero, "both" about zero and "dog"
  // below zero, which gives the expected order.
  QueryOptions subtract{.query_text = "cats", .n_results = 3, .negative = {.mode = "subtract", .text = "dogs"}};
  auto got = c->QueryWithOptions(Context::Background(), subtract);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(Ids(*got), ElementsAre("cat", "both", "dog"));

  // "filter" drops documents too close to the negative (default threshold 0.5).
  QueryOptions filter{.query_embedding = {1, 0, 0}, .n_results = 3,
                      .negative = {.mode = "filter", .embedding = {0, 2, 0}}};
  // Against the negative direction "cat" scores 0, "both" about 0.707 and "dog" 1, so 0.5 leaves
  // "cat" alone. Fewer hits than n_results is a success here.
  got = c->QueryWithOptions(Context::Background(), filter);
  ASSERT_TRUE(got);
  EXPECT_THAT(Ids(*got), ElementsAre("cat"));
  // Raising the threshold to 0.9 brings back "both" with its 0.707. This also shows that the
  // negative vector is normalised first: with its given length of 2 the score would be about 1.414
  // and "both" would still be dropped.
  filter.negative.filter_threshold = 0.9f;
  got = c->QueryWithOptions(Context::Background(), filter);
  ASSERT_TRUE(got);
  EXPECT_THAT(Ids(*got), ElementsAre("cat", "both"));

  QueryOptions bad{.query_embedding = {1, 0, 0}, .n_results = 1, .negative = {.mode = "invert", .text = "dogs"}};
  EXPECT_EQ(c->QueryWithOptions(Context::Background(), bad).error().message(), "unsupported negative mode: \"invert\"");
  EXPECT_EQ(c->QueryWithOptions(Context::Background(), QueryOptions{.n_results = 1}).error().message(),
            "QueryText and QueryEmbedding options are empty");
  // The mode is left at its default, "subtract"; the positive text has a vector, so the message
  // must name the negative one as the cause.
  QueryOptions unknown{.query_text = "cats", .n_results = 1, .negative = {.text = "birds"}};
  EXPECT_EQ(c->QueryWithOptions(Context::Background(), unknown).error().message(),
            "couldn't create embedding of negative: no vector for birds");
}

TEST(CollectionQueryTest, TiesKeepTheFirstAndNaNComesLast) {
  auto c = NewCollection();
  // The zero vector is stored with NaN components; added first, it still
  // keeps no real hit out of a full result list.
  ASSERT_TRUE(c->AddDocument(Context::Background(), {"zero", {}, {0, 0}, ""}));
  ASSERT_TRUE(c->AddDocument(Context::Background(), {"a", {}, {1, 0}, ""}));
  ASSERT_TRUE(c->AddDocument(Context::Background(), {"b", {}, {1, 0}, ""}));
  ASSERT_TRUE(c->AddDocument(Context::Background(), {"c", {}, {0, 1}, ""}));
  // Dividing by a length of zero gives 0/0, which is NaN. The document is stored all the same and
  // can be looked up.
  auto stored = c->GetByID(Context::Background(), "zero");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::isnan(stored->embedding[0]));

  // "a" and "b" both score 1, and with room for one hit the earlier one stays.
  auto one = c->QueryEmbedding(Context::Background(), {1, 0}, 1, {}, {});
  ASSERT_TRUE(one);
  EXPECT_THAT(Ids(*one), ElementsAre("a"));
  // Here "c" scores 1, and "a" and "b" tie at 0. The second place must go to one of these real
  // scores although "zero" was added before them.
  auto two = c->QueryEmbedding(Context::Background(), {0, 1}, 2, {}, {});
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0].id, "c");
  EXPECT_NE((*two)[1].id, "zero");
  // Asking for as many hits as there are documents leaves no room to drop the NaN one, so it must
  // appear, in last place.
  auto all = c->QueryEmbedding(Context::Background(), {1, 0}, 4, {}, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[3].id, "zero");
  EXPECT_TRUE(std::isnan((*all)[3].similarity));
}

// Many documents spread over several workers give exactly the order of a
// plain sort over every similarity.
TEST(CollectionQueryTest, LargeCollectionMatchesABruteForceReference) {
  auto c = NewCollection();
  std::mt19937 rng(11);
  std::normal_distribution<float> dist;
  // Half of the documents pass the filter below, so 3000 candidates compete for 25 places.
  const int kDocs = 6000, kDim = 24;
  std::vector<Document> docs;
  for (int i = 0; i < kDocs; ++i) {
    Embedding v(kDim);
    for (auto& x : v) x = dist(rng);
    docs.push_back({"doc" + std::to_string(i), {{"even", i % 2 ? "no" : "yes"}}, v, ""});
  }
  ASSERT_TRUE(c->AddDocuments(Context::Background(), docs, 4));
  ASSERT_EQ(c->Count(), static_cast<std::size_t>(kDocs));
  Embedding q(kDim);
  for (auto& x : q) x = dist(rng);
  // The documents were passed in without unit length, so the reference normalises both sides as
  // the collection does.
  auto qn = normalizeVector(q);

  std::vector<std::pair<float, std::string>> ref;
  for (const auto& d : docs) {
    if (d.metadata.at("even") != "yes") continue;
    ref.emplace_back(*dotProduct(qn, normalizeVector(d.embedding)), d.id);
  }
  // This sort is not stable, which is good enough because equal scores among random vectors are
  // very unlikely. The test on thread counts below covers ties.
  std::sort(ref.begin(), ref.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> want;
  for (int i = 0; i < 25; ++i) want.push_back(ref[i].second);

  auto got = c->QueryEmbedding(Context::Background(), q, 25, {{"even", "yes"}}, {});
  ASSERT_TRUE(got);
  EXPECT_THAT(Ids(*got), ElementsAreArray(want));
  EXPECT_EQ((*got)[0].similarity, ref[0].first);
}

// A query's scan is split into pieces over the threads; the hits, their
// scores and their order must not depend on how many threads take part. Equal
// scores come in the order the documents were added, NaN ones last.
TEST(CollectionQueryTest, EveryThreadCountGivesTheSameHits) {
  struct Case {
    std::string name;
    int docs;
    int dim;
    int distinct;      // 0: random vectors; k: each one of k vectors (ties)
    int zeros_every;   // every k-th vector is all zeros (NaN scores); 0: none
    int n;
    Metadata where;
    float negative;    // > 0: a negative query in "filter" mode, this threshold
    int delete_every;  // every k-th document deleted before the query; 0: none
  };
  // The sizes range from fewer documents than threads to several thousand, with counts that do not
  // divide evenly. A few distinct vectors shared by thousands of documents force ties across the
  // pieces of a scan. Where n equals the number of documents, the complete order including the NaN
  // scores is compared.
  const std::vector<Case> cases = {
      {"fewer documents than threads", 5, 8, 0, 0, 5, {}, 0, 0},
      {"one partial block", 20, 16, 0, 0, 7, {}, 0, 0},
      {"many blocks", 5000, 20, 0, 0, 25, {}, 0, 0},
      {"ties in every piece", 5000, 4, 3, 0, 40, {}, 0, 0},
      {"ties and NaN, every document returned", 700, 4, 2, 5, 700, {}, 0, 0},
      {"count not a multiple of a block", 4001, 8, 0, 7, 4001, {}, 0, 0},
      {"filtered, with ties", 5000, 12, 4, 0, 30, {{"even", "yes"}}, 0, 0},
      {"negative filter", 3000, 6, 5, 0, 20, {}, 0.3f, 0},
      {"after deletes", 3000, 10, 6, 0, 50, {}, 0, 3},
  };
  // The thread cap is shared by the whole process. A destructor puts it back even when a fatal
  // assertion leaves the test early, so later tests run with the default.
  struct ResetThreads {
    ~ResetThreads() { internal::SetQueryThreads(0); }
  } reset;
  const Context bg = Context::Background();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Seeded from the case itself, so its data does not change when other cases are added, removed
    // or moved.
    std::mt19937 rng(tc.docs + tc.dim);
    std::normal_distribution<float> dist;
    auto random = [&] {
      Embedding v(static_cast<std::size_t>(tc.dim));
      for (auto& x : v) x = dist(rng);
      return v;
    };
    std::vector<Embedding> pool;
    for (int k = 0; k < tc.distinct; ++k) pool.push_back(random());
    std::vector<Document> docs;
    for (int i = 0; i < tc.docs; ++i) {
      // Zero vectors take precedence over the pool. With zeros_every = 5 and 700 documents, i = 0,
      // 5, 10 and so on give 140 NaN scores, and the other 560 documents share two vectors.
      Embedding v = tc.zeros_every > 0 && i % tc.zeros_every == 0 ? Embedding(static_cast<std::size_t>(tc.dim), 0.0f)
                    : tc.distinct > 0                            ? pool[rng() % pool.size()]
                                                                 : random();
      docs.push_back({fmt::format("doc{}", i), {{"even", i % 2 ? "no" : "yes"}}, std::move(v), ""});
    }
    auto c = NewCollection();
    ASSERT_TRUE(c->AddDocuments(bg, docs, 2));
    // With 3000 documents and a step of 3, the ids of i = 0, 3, ..., 2997 go: 1000 deleted, 2000
    // left.
    if (tc.delete_every > 0) {
      std::vector<std::string> gone;
      for (int i = 0; i < tc.docs; i += tc.delete_every) gone.push_back(docs[static_cast<std::size_t>(i)].id);
      ASSERT_TRUE(c->Delete(bg, {}, {}, gone));
    }
    // Both vectors get unit length here because the reference below multiplies them directly and
    // then compares bits with the query's scores.
    const Embedding q = normalizeVector(random());
    const Embedding neg = normalizeVector(random());
    auto query = [&] {
      QueryOptions o{.query_embedding = q, .n_results = tc.n, .where = tc.where};
      // A threshold of 0 would be read as 0.5 by the query, so in the table 0 can stand for "no
      // negative query".
      if (tc.negative > 0) o.negative = {.mode = "filter", .embedding = neg, .filter_threshold = tc.negative};
      return c->QueryWithOptions(bg, o);
    };
    // NaN is unequal to itself, so comparing floats would fail on the NaN hits; comparing bit
    // patterns works for them and is stricter for the rest.
    auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };

    // The result with one thread is first checked against the reference, then serves as the
    // standard for the other thread counts.
    internal::SetQueryThreads(1);
    auto one = query();
    ASSERT_TRUE(one) << one.error().message();
    // A delete moves the last document into the freed place, so ties no longer follow the order of
    // adding. That case is compared across thread counts alone.
    if (tc.delete_every == 0) {
      // Without deletes the documents sit in the order they were added.
      std::vector<std::pair<float, std::string>> ref;
      for (const Document& d : docs) {
        bool match = true;
        for (const auto& [k, v] : tc.where) match = match && d.metadata.at(k) == v;
        const Embedding stored = c->GetByID(bg, d.id)->embedding;
        // The comparison is strict: a document whose score equals the threshold stays in.
        if (!match || (tc.negative > 0 && *dotProduct(neg, stored) > tc.negative)) continue;
        ref.emplace_back(*dotProduct(q, stored), d.id);
      }
      // The stable sort keeps tied documents in the order they were added. NaN is handled
      // explicitly because a plain a > b with NaN is not a valid ordering for a sort; here NaN
      // scores rank after the numbers and equal to one another.
      std::stable_sort(ref.begin(), ref.end(), [](const auto& a, const auto& b) {
        return !std::isnan(a.first) && (std::isnan(b.first) || a.first > b.first);
      });
      // A filter may leave fewer matches than n, so the reference is cut but never padded.
      ref.resize(std::min(ref.size(), static_cast<std::size_t>(tc.n)));
      ASSERT_EQ(one->size(), ref.size());
      for (std::size_t k = 0; k < ref.size(); ++k) {
        EXPECT_EQ((*one)[k].id, ref[k].second) << "hit " << k;
        EXPECT_EQ(bits((*one)[k].similarity), bits(ref[k].first)) << "hit " << k;
      }
    }
    // 0 stands for one thread per processor, so that run depends on the machine while its result
    // must not.
    for (std::size_t threads : {2, 3, 8, 0}) {
      internal::SetQueryThreads(threads);
      auto got = query();
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->size(), one->size()) << threads << " threads";
      for (std::size_t k = 0; k < got->size(); ++k) {
        EXPECT_EQ((*got)[k].id, (*one)[k].id) << threads << " threads, hit " << k;
        EXPECT_EQ(bits((*got)[k].similarity), bits((*one)[k].similarity)) << threads << " threads, hit " << k;
      }
    }
    internal::SetQueryThreads(0);
  }
}

// Deletes move the last document into the freed place and replacements may
// change a vector's length: every document keeps its own vector through
// both, and queries still score exactly those.
TEST(CollectionQueryTest, DeletesAndReplacementsKeepEachDocumentsVector) {
  const Context bg = Context::Background();
  auto c = NewCollection();
  std::mt19937 rng(3);
  std::normal_distribution<float> dist;
  auto random = [&](std::size_t dim) {
    Embedding v(dim);
    for (auto& x : v) x = dist(rng);
    // Vectors are made with unit length so that what is stored can be compared exactly with what
    // was passed in.
    return normalizeVector(v);
  };
  // Mirrors what the collection should hold; each delete and replacement below is applied to both.
  std::map<std::string, Document> want;
  std::vector<Document> docs;
  for (int i = 0; i < 150; ++i) {
    // A few vectors of another length from the start.
    Document d{fmt::format("d{}", i), {{"dim", i % 37 == 5 ? "3" : "5"}}, random(i % 37 == 5 ? 3 : 5), ""};
    want[d.id] = d;
    docs.push_back(d);
  }
  ASSERT_TRUE(c->AddDocuments(bg, docs, 3));
  std::vector<std::string> gone;
  // Removes 0, 7, ..., 147, which is 22 of the 150 documents and includes d42, one of those with
  // three components.
  for (int i = 0; i < 150; i += 7) gone.push_back(fmt::format("d{}", i));
  ASSERT_TRUE(c->Delete(bg, {}, {}, gone));
  for (const auto& id : gone) want.erase(id);
  // None of these is a multiple of 7, so they are still present and the count stays at 128. The
  // even ones, 40 and 64, change from five components to three; 1 and 149 keep five.
  for (int i : {1, 40, 64, 149}) {
    const bool other = i % 2 == 0;
    Document d{fmt::format("d{}", i), {{"dim", other ? "3" : "5"}}, random(other ? 3 : 5), "replaced"};
    ASSERT_TRUE(c->AddDocument(bg, d));
    want[d.id] = d;
  }
  ASSERT_EQ(c->Count(), want.size());
  for (const auto& [id, d] : want) {
    auto got = c->GetByID(bg, id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(*got, d) << id;
  }

  const Embedding q = random(5);
  std::vector<std::pair<float, std::string>> ref;
  for (const auto& [id, d] : want) {
    // Documents with three components are left out, as they have no dot product with a query of
    // five.
    if (d.metadata.at("dim") == "5") ref.emplace_back(*dotProduct(q, d.embedding), id);
  }
  std::sort(ref.begin(), ref.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The filter on "dim" keeps documents of the other length from being scored, so the query
  // succeeds in a collection of mixed lengths.
  auto hits = c->QueryEmbedding(bg, q, 20, {{"dim", "5"}}, {});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 20u);
  for (std::size_t k = 0; k < 20; ++k) {
    EXPECT_EQ((*hits)[k].id, ref[k].second);
    EXPECT_EQ((*hits)[k].similarity, ref[k].first);
    // Checks that the hit carries the vector it was scored with, and not one left behind by a
    // moved document.
    EXPECT_EQ((*hits)[k].embedding, want[ref[k].second].embedding);
  }
  // Without the filter the same query meets vectors of three components and fails as a whole; they
  // are not skipped silently.
  auto mixed = c->QueryEmbedding(bg, q, 5, {}, {});
  ASSERT_FALSE(mixed);
  EXPECT_THAT(mixed.error().message(), HasSubstr("vectors must have the same length"));

  // Emptied, the collection takes vectors of any length again.
  std::vector<std::string> all;
  for (const auto& [id, d] : want) all.push_back(id);
  ASSERT_TRUE(c->Delete(bg, {}, {}, all));
  // Two components, a length not used before in this collection.
  ASSERT_TRUE(c->AddDocument(bg, {"new", {}, {0, 1}, ""}));
  auto one = c->QueryEmbedding(bg, {0, 1}, 1, {}, {});
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].id, "new");
  EXPECT_EQ((*one)[0].similarity, 1.0f);
}

TEST(CollectionAddTest, StoredVectorsAndReplacement) {
  auto c = NewCollection();
  // These two lie on either side of the tolerance for unit length: a vector about 5e-7 too long is
  // stored unchanged, one 2e-6 too long is scaled.
  const Embedding near_unit = {1.0000005f, 0};
  const Embedding too_long = {1.000002f, 0};
  ASSERT_TRUE(c->AddDocument(Context::Background(), {"near", {}, near_unit, ""}));
  ASSERT_TRUE(c->AddDocument(Context::Background(), {"long", {}, too_long, ""}));
  EXPECT_EQ(c->GetByID(Context::Background(), "near")->embedding, near_unit);
  EXPECT_EQ(c->GetByID(Context::Background(), "long")->embedding, normalizeVector(too_long));

  // The same id replaces vector, metadata and content together, so the count stays at 2.
  ASSERT_TRUE(c->AddDocument(Context::Background(), {"near", {{"v", "2"}}, {0, 1}, "second"}));
  EXPECT_EQ(c->Count(), 2u);
  auto back = c->GetByID(Context::Background(), "near");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content, "second");
  EXPECT_EQ(back->metadata.at("v"), "2");

  EXPECT_EQ(c->GetByID(Context::Background(), "").error().message(), "document ID is empty");
  EXPECT_EQ(c->GetByID(Context::Background(), "nope").error().message(), "document with ID 'nope' not found");
  EXPECT_EQ(c->AddDocument(Context::Background(), {"", {}, {1}, ""}).error().message(), "document ID is empty");
  EXPECT_EQ(c->AddDocument(Context::Background(), {"x", {}, {}, ""}).error().message(),
            "either document embedding or content must be filled");
}

TEST(CollectionAddTest, ArgumentChecksOfParallelLists) {
  auto c = NewCollection();
  const Context bg = Context::Background();
  struct Case {
    std::vector<std::string> ids;
    std::vector<Embedding> embeddings;
    std::vector<Metadata> metadatas;
    std::vector<std::string> contents;
    int concurrency;
    std::string error;
  };
  // The first entry has lists of different lengths as well, so it also shows that empty ids are
  // reported before a mismatch.
  const std::vector<Case> cases = {
      {{}, {{1}}, {}, {}, 1, "ids are empty"},
      {{"a"}, {}, {}, {}, 1, "either embeddings or contents must be filled"},
      {{"a", "b"}, {{1}}, {}, {}, 1, "ids and embeddings must have the same length"},
      {{"a"}, {{1}}, {{}, {}}, {}, 1, "when metadatas is not empty it must have the same length as ids"},
      {{"a"}, {{1}}, {}, {"x", "y"}, 1, "ids and contents must have the same length"},
      {{"a"}, {{1}}, {}, {}, 0, "concurrency must be at least 1"},
  };
  for (const Case& tc : cases) {
    auto s = c->AddConcurrently(bg, tc.ids, tc.embeddings, tc.metadatas, tc.contents, tc.concurrency);
    ASSERT_FALSE(s) << tc.error;
    EXPECT_EQ(s.error().message(), tc.error);
  }
  EXPECT_EQ(c->AddDocuments(bg, {}, 1).error().message(), "documents slice is nil or empty");
  // The refused calls must not have stored part of their input.
  EXPECT_EQ(c->Count(), 0u);
}

TEST(CollectionAddTest, ABatchStopsAtTheFirstFailure) {
  auto c = NewCollection(TableEmbedder({{"ok", {1, 0}}}));
  // The third document's text is in the table, so it could be stored; its absence afterwards comes
  // from the batch having stopped.
  std::vector<Document> docs = {{"a", {}, {1, 0}, ""}, {"bad", {}, {}, "unknown"}, {"c", {}, {}, "ok"}};
  // A concurrency of 1 makes the outcome predictable: "a" is done before "bad" fails, and "c" has
  // not started. The document finished before the failure stays stored.
  auto s = c->AddDocuments(Context::Background(), docs, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "couldn't add document 'bad': couldn't create embedding of document: no vector for unknown");
  EXPECT_TRUE(c->GetByID(Context::Background(), "a"));
  EXPECT_FALSE(c->GetByID(Context::Background(), "c"));
}

TEST(CollectionDeleteTest, WhatEachArgumentDeletes) {
  const Context bg = Context::Background();
  auto c = NewCollection();
  EXPECT_EQ(c->Delete(bg, {}, {}, {}).error().message(), "must have at least one of where, whereDocument or ids");
  EXPECT_TRUE(c->Delete(bg, {}, {{"$bad", "x"}}, {}));  // empty: nothing to check

  // "d" gets no "k" at all, and "a" and "d" share the content "red".
  ASSERT_TRUE(c->Add(bg, {"a", "b", "c", "d"}, {{1}, {1}, {1}, {1}},
                     {{{"k", "1"}}, {{"k", "2"}}, {{"k", "1"}}, {}}, {"red", "green", "blue", "red"}));
  // The same kind of operator passed on the empty collection; with documents to test it is
  // refused.
  EXPECT_EQ(c->Delete(bg, {}, {{"$bad", "x"}}, {}).error().message(), "unsupported whereDocument operator");
  // where wins over ids
  ASSERT_TRUE(c->Delete(bg, {{"k", "1"}}, {}, {"b"}));
  // "a" and "c" matched the filter. "b" is still there although its id was given, since ids are
  // ignored next to a filter.
  EXPECT_EQ(c->Count(), 2u);
  EXPECT_TRUE(c->GetByID(bg, "b"));
  // "a" is already gone and "green" does not contain "red", so this removes "d" alone.
  ASSERT_TRUE(c->Delete(bg, {}, {{"$contains", "red"}}, {}));
  EXPECT_FALSE(c->GetByID(bg, "d"));
  // An unknown id is passed over without an error, and the known one beside it is still deleted.
  ASSERT_TRUE(c->Delete(bg, {}, {}, {"b", "unknown"}));
  EXPECT_EQ(c->Count(), 0u);
}

// Adds and queries from many threads at once (also run under TSan).
TEST(CollectionConcurrencyTest, AddsAndQueriesAtTheSameTime) {
  TempDir dir;
  auto db = NewPersistentDB(dir.path().string(), false);
  ASSERT_TRUE(db);
  auto c = (*db)->CreateCollection("default", {}, TableEmbedder({}));
  ASSERT_TRUE(c);
  // Stored before the threads start, because a query for one hit on an empty collection would fail
  // and be counted.
  ASSERT_TRUE((*c)->AddDocument(Context::Background(), {"seed", {}, {1, 0, 0}, ""}));
  constexpr int kWriters = 4, kPerWriter = 40;
  std::atomic<int> query_failures{0};
  {
    // The jthreads join when this block ends, so the checks after it see the finished collection.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      // The writer's number is captured by value because the loop goes on changing w while the
      // thread runs.
      threads.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          // Every writer also rewrites one shared id.
          std::string id = i % 5 == 0 ? "shared" : fmt::format("w{}-{}", w, i);
          (void)(*c)->AddDocument(Context::Background(), {id, {{"w", std::to_string(w)}}, {float(w), 1, float(i)}, ""});
        }
      });
    }
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&] {
        for (int i = 0; i < 60; ++i) {
          auto got = (*c)->QueryEmbedding(Context::Background(), {1, 1, 1}, 1, {}, {});
          if (!got || got->size() != 1) query_failures.fetch_add(1);
          // No document has this value, so the delete removes nothing but still runs against the
          // adds and queries.
          if (i % 10 == 0) (void)(*c)->Delete(Context::Background(), {{"w", "none"}}, {}, {});
        }
      });
    }
  }
  EXPECT_EQ(query_failures.load(), 0);
  // One seed, one shared id, and 4 * (40 - 8) = 128 ids of the writers' own: each writer spends 8
  // of its 40 rounds on the shared id. The total is 130.
  const std::size_t want = 1 + 1 + kWriters * (kPerWriter - kPerWriter / 5);
  EXPECT_EQ((*c)->Count(), want);
  auto reopened = NewPersistentDB(dir.path().string(), false);
  ASSERT_TRUE(reopened);
  auto rc = (*reopened)->GetCollection("default", TableEmbedder({}));
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->Count(), want);
  // Which writer came last on the shared id is not predictable, but memory and folder must agree
  // on it. They would differ if two writes of one id could reach memory and disk in different
  // orders.
  EXPECT_EQ(rc->GetByID(Context::Background(), "shared")->embedding,
            (*c)->GetByID(Context::Background(), "shared")->embedding);
}

}  // namespace
}  // namespace tolvar::norvek
