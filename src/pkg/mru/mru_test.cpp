#include "pkg/mru/mru.h"

#include <filesystem>
#include <thread>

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
    base_ = fs::temp_directory_path() / ("tolvar-mru-" + NewKsuid());
    fs::create_directories(base_);
    config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
    path_ = base_ / "mru.yaml";
  }
  void TearDown() override { fs::remove_all(base_); }

  std::vector<std::string> Ids(const std::string& project) {
    std::vector<std::string> out;
    auto entries = LoadMRU(project).value();
    for (auto& e : entries) out.push_back(e.id + "@" + e.project_id);
    return out;
  }

  fs::path base_, path_;
};

TEST_F(MRUTest, MissingFile) {
  EXPECT_TRUE(LoadMRU("").value().empty());
  EXPECT_TRUE(DeleteMRU("a", "").has_value());
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(UpdateMRU("a", "A", "p").has_value());
  EXPECT_TRUE(fs::exists(path_));
}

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
  ASSERT_TRUE(DeleteMRU("a", "").has_value());
  EXPECT_EQ(Ids(""), (std::vector<std::string>{"b@p"}));
}

TEST_F(MRUTest, KeepsAtMostHundred) {
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(UpdateMRU("c" + std::to_string(i), "t", "p").has_value());
  auto all = LoadMRU("").value();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().id, "c100");
  for (auto& e : all) EXPECT_NE(e.id, "c0");
}

TEST_F(MRUTest, DamagedFile) {
  ASSERT_TRUE(WriteFileAtomic(path_, "- [unclosed\n", 0644).has_value());
  EXPECT_TRUE(LoadMRU("").value().empty());
  EXPECT_FALSE(DeleteMRU("a", "").has_value());
  ASSERT_TRUE(UpdateMRU("a", "A", "").has_value());
  EXPECT_EQ(Ids(""), (std::vector<std::string>{"a@"}));
  // Entries without a project are not among those of "default".
  EXPECT_TRUE(LoadMRU("default").value().empty());
}

TEST_F(MRUTest, FileFormRoundTripsAndOmitsEmptyProject) {
  ASSERT_TRUE(UpdateMRU("a", "123", "").has_value());
  auto text = ReadFile(path_).value();
  EXPECT_EQ(text.find("project_id"), std::string::npos);
  EXPECT_LT(text.find("lastupdated"), text.find("title"));
  auto back = DecodeMRU(text).value();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].title, "123");
  auto j = ToJson(back[0]);
  EXPECT_EQ(j["Title"], "123");
  EXPECT_EQ(j["ProjectID"], "");
}

TEST_F(MRUTest, ConcurrentUpdatesLoseNothing) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(UpdateMRU(fmt::format("t{}-{}", t, i), "x", "p").has_value());
    });
  }
  threads.clear();
  EXPECT_EQ(LoadMRU("p").value().size(), 40u);
}

}  // namespace
}  // namespace tolvar::mru
