/*
 * Exercises the most-recently-used list through its public calls against a real mru.yaml in a
 * temporary folder. The fixture gives each test its own folder and points the global config
 * provider at it, so each update, delete and load works on that folder's file. Tests mostly
 * compare "id@project" strings from Ids, which show membership and order at once; some read the
 * file directly to check what was stored. Between them they cover queued writes, ordering, the
 * size cap, damage recovery, pruning, file form and concurrent updates.
 */
#include "pkg/mru/mru.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"

namespace tolvar::mru {
namespace {
namespace fs = std::filesystem;

class MRUTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh KSUID keeps folders of parallel or aborted runs apart, so a test starts without a
    // list file.
    base_ = fs::temp_directory_path() / ("tolvar-mru-" + NewKsuid());
    fs::create_directories(base_);
    // The provider is process-wide state, so it must be replaced before the first MRU call of each
    // test; otherwise that call would work on the folder of the test before.
    config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
    path_ = base_ / "mru.yaml";
  }
  void TearDown() override { fs::remove_all(base_); }

  // Joins id and project because one id may appear under several projects. An empty project
  // argument lists the entries of all projects, as the tests below rely on.
  std::vector<std::string> Ids(const std::string& project) {
    std::vector<std::string> out;
    auto entries = LoadMRU(project).value();
    for (auto& e : entries) out.push_back(e.id + "@" + e.project_id);
    return out;
  }

  fs::path base_, path_;
};

// A queued update is seen by every call at once, lands in order with the
// calls after it, and is in the file after a flush.
TEST_F(MRUTest, QueuedUpdates) {
  UpdateMRUSoon("a", "A", "p");
  UpdateMRUSoon("b", "B", "p");
  EXPECT_EQ(Ids("p"), (std::vector<std::string>{"b@p", "a@p"}));
  UpdateMRUSoon("c", "C", "p");
  ASSERT_TRUE(DeleteMRU("c", "").has_value());  // after the queued update, so it goes
  UpdateMRUSoon("a", "A2", "p");
  ASSERT_TRUE(FlushMRU().has_value());
  // Decoding the file itself, not calling LoadMRU, proves the flush wrote it: a load would also
  // show updates still waiting in the queue.
  auto stored = DecodeMRU(ReadFile(path_).value()).value();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, "a");
  EXPECT_EQ(stored[0].title, "A2");
  EXPECT_EQ(stored[1].id, "b");
  // One queued for another folder's list is not written into this one.
  const fs::path other = base_ / "other";
  fs::create_directories(other);
  config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(other.string(), config::FolderCandidates{}));
  UpdateMRUSoon("x", "X", "p");
  // The provider changes back while "x" may still be queued. The update has to stay bound to the
  // folder configured when it was made, so the list here is still a, b.
  config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
  EXPECT_EQ(Ids("p"), (std::vector<std::string>{"a@p", "b@p"}));
}

TEST_F(MRUTest, MissingFile) {
  EXPECT_TRUE(LoadMRU("").value().empty());
  // Deleting from a list that does not exist succeeds and must not create the file; the first
  // update does.
  EXPECT_TRUE(DeleteMRU("a", "").has_value());
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(UpdateMRU("a", "A", "p").has_value());
  EXPECT_TRUE(fs::exists(path_));
}

// An entry is identified by id and project together. The second a@p replaces the first and moves
// to the front, while a@q stays a separate entry, giving a@p, a@q, b@p.
TEST_F(MRUTest, UpdateReplacesSamePairAndKeepsNewestFirst) {
  ASSERT_TRUE(UpdateMRU("a", "A", "p").has_value());
  ASSERT_TRUE(UpdateMRU("b", "B", "p").has_value());
  ASSERT_TRUE(UpdateMRU("a", "A2", "q").has_value());
  ASSERT_TRUE(UpdateMRU("a", "A3", "p").has_value());
  EXPECT_EQ(Ids(""), (std::vector<std::string>{"a@p", "a@q", "b@p"}));
  EXPECT_EQ(LoadMRU("p").value().front().title, "A3");
  EXPECT_EQ(Ids("q"), (std::vector<std::string>{"a@q"}));
}

TEST_F(MRUTest, DeleteByProjectOrEverywhere) {
  ASSERT_TRUE(UpdateMRU("a", "A", "p").has_value());
  ASSERT_TRUE(UpdateMRU("a", "A", "q").has_value());
  ASSERT_TRUE(UpdateMRU("b", "B", "p").has_value());
  ASSERT_TRUE(DeleteMRU("a", "q").has_value());
  EXPECT_EQ(Ids(""), (std::vector<std::string>{"b@p", "a@p"}));
  ASSERT_TRUE(UpdateMRU("a", "A", "q").has_value());
  // An empty project removes the id from every project, so both a@p and a@q go and b@p stays.
  ASSERT_TRUE(DeleteMRU("a", "").has_value());
  EXPECT_EQ(Ids(""), (std::vector<std::string>{"b@p"}));
}

TEST_F(MRUTest, KeepsAtMostHundred) {
  // Adds c0 to c100, one more than the cap, so just the oldest entry, c0, has to fall out.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(UpdateMRU(fmt::format("c{}", i), "t", "p").has_value());
  auto all = LoadMRU("").value();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().id, "c100");
  for (auto& e : all) EXPECT_NE(e.id, "c0");
}

// A damaged list is kept beside and rebuilt from the conversation files,
// whichever operation meets it first; the next save adds to the rebuilt list.
TEST_F(MRUTest, DamagedFileIsKeptAndRebuilt) {
  auto conversation = [&](const std::string& project, const std::string& id, const std::string& text) {
    fs::create_directories(base_ / "projects" / project / "conversations");
    ASSERT_TRUE(WriteFileAtomic(base_ / "projects" / project / "conversations" / (id + ".yaml"), text));
  };
  conversation("default", "c1", "id: c1\ntitle: First\nproject_id: default\nmessage_history: []\n");
  conversation("work", "c2", "id: c2\ntitle: Second\nproject_id: work\nmessage_history: []\n");
  conversation("work", "c3", "id: c3\ntitle: [broken\n");  // unreadable: left out
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"load", [] { EXPECT_TRUE(LoadMRU("").has_value()); }},
      {"delete", [] { EXPECT_TRUE(DeleteMRU("zz", "").has_value()); }},
      {"update", [] { EXPECT_TRUE(UpdateMRU("c9", "New", "default").has_value()); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // Copies kept by the previous operation are cleared first, so what is found afterwards comes
    // from this one alone.
    for (const auto& e : fs::directory_iterator(base_)) {
      if (e.path().filename().string().starts_with("mru.yaml.damaged-")) fs::remove(e.path());
    }
    ASSERT_TRUE(WriteFileAtomic(path_, "- [unclosed\n", 0644).has_value());
    operation();
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(base_)) {
      if (e.path().filename().string().starts_with("mru.yaml.damaged-")) kept.push_back(ReadFile(e.path()).value());
    }
    // Exactly one copy with the original bytes: the damaged text is preserved, not rewritten or
    // duplicated.
    EXPECT_EQ(kept, std::vector<std::string>{"- [unclosed\n"});
    // A FIFO in its place is damaged too, never waited on.
    for (const auto& e : fs::directory_iterator(base_)) {
      if (e.path().filename().string().starts_with("mru.yaml.damaged-")) fs::remove(e.path());
    }
    // mkfifo fails on an existing path, so the list rebuilt by the first round has to go first.
    // This also drops its c9 entry, which has no conversation file to be rebuilt from.
    fs::remove(path_);
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    operation();
    int fifos = 0;
    for (const auto& e : fs::directory_iterator(base_)) {
      fifos += e.path().filename().string().starts_with("mru.yaml.damaged-") && fs::is_fifo(e.path());
    }
    EXPECT_EQ(fifos, 1);
    auto ids = Ids("");
    // Sorted because the order of rebuilt entries is not part of this check.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want{"c1@default", "c2@work"};
    if (std::string(name) == "update") want.push_back("c9@default");
    EXPECT_EQ(ids, want);
    EXPECT_EQ(LoadMRU("work").value().front().title, "Second");
  }
  // Entries without a project are not among those of "default".
  ASSERT_TRUE(UpdateMRU("a", "A", "").has_value());
  const auto listed = LoadMRU("default").value();
  for (const auto& e : listed) EXPECT_NE(e.id, "a");
}

TEST_F(MRUTest, ProjectEntriesAndEntriesWithoutFile) {
  fs::create_directories(base_ / "projects" / "p" / "conversations");
  ASSERT_TRUE(WriteFileAtomic(base_ / "projects" / "p" / "conversations" / "kept.yaml", "id: kept\n"));
  ASSERT_TRUE(UpdateMRU("kept", "K", "p").has_value());
  ASSERT_TRUE(UpdateMRU("gone", "G", "p").has_value());
  ASSERT_TRUE(UpdateMRU("other", "O", "q").has_value());
  // Checks entries of all projects: "gone" in p and "other" in q both lack a conversation file, so
  // only "kept" survives.
  ASSERT_TRUE(DropMRUEntriesWithoutFile().has_value());
  EXPECT_EQ(Ids(""), (std::vector<std::string>{"kept@p"}));
  ASSERT_TRUE(UpdateMRU("other", "O", "q").has_value());
  // Removal by project ignores files: "kept" goes although its file exists, and "other" stays
  // without one.
  ASSERT_TRUE(DeleteProjectMRU("p").has_value());
  EXPECT_EQ(Ids(""), (std::vector<std::string>{"other@q"}));
}

TEST_F(MRUTest, FileFormRoundTripsAndOmitsEmptyProject) {
  // The title "123" would read as a number in plain YAML, so it shows that a title comes back as
  // the same string.
  ASSERT_TRUE(UpdateMRU("a", "123", "").has_value());
  auto text = ReadFile(path_).value();
  EXPECT_EQ(text.find("project_id"), std::string::npos);
  EXPECT_LT(text.find("lastupdated"), text.find("title"));
  auto back = DecodeMRU(text).value();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].title, "123");
  auto j = ToJson(back[0]);
  EXPECT_EQ(j["Title"], "123");
  // The JSON form still carries the empty project, which the YAML form leaves out.
  EXPECT_EQ(j["ProjectID"], "");
}

TEST_F(MRUTest, ConcurrentUpdatesLoseNothing) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(UpdateMRU(fmt::format("t{}-{}", t, i), "x", "p").has_value());
    });
  }
  // Destroying a jthread joins it, so all writers have finished before the count. The 8 × 5 ids
  // are distinct and stay under the cap of 100, so fewer than 40 means a lost update.
  threads.clear();
  EXPECT_EQ(LoadMRU("p").value().size(), 40u);
}

}  // namespace
}  // namespace tolvar::mru
