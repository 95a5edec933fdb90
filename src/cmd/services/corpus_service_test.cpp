#include "cmd/services/corpus_service.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/utils/ksuid.h"

namespace tolvar::cmd {
namespace {
namespace fs = std::filesystem;

class CorpusServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("tolvar-corpus-" + NewKsuid());
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(CorpusServiceTest, CreatesItsFolderAndAnswersUnavailable) {
  config::ProductionConfig cfg(base_.string(), {});
  auto svc = NewCorpusService(cfg);
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((base_ / "corpus").c_str(), &st), 0) << (*svc)->corpus_dir();
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(NewCorpusService(cfg).has_value());  // an existing folder is fine

  bridge::Registry registry;
  (*svc)->Register(registry);
  const std::pair<const char*, Json> calls[] = {
      {"ListCorpus", Json::array()},
      {"CreateCorpus", Json::array({{{"name", "n"}, {"description", ""}}})},
      {"AddCorpusFolder", Json::array({"c", "/tmp", true})},
      {"SearchInCorpus", Json::array({"c", "q", 5})},
      {"UpdateCorpus", Json::array({"c", Json::object()})},
  };
  for (const auto& [method, args] : calls) {
    auto r = registry.Call(Context::Background(), bridge::Registry::FullName("CorpusService", method), args);
    ASSERT_FALSE(r.has_value()) << method;
    EXPECT_EQ(r.error().message(), kCorpusUnavailable) << method;
  }
  EXPECT_EQ(registry.Names().size(), 17u);
  auto bad = registry.Call(Context::Background(), "cmd.CorpusService.AddCorpusFolder", Json::array({"c", "/tmp", "yes"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("argument 3"), std::string::npos) << bad.error().message();
}

TEST_F(CorpusServiceTest, FolderThatCannotBeMade) {
  // A file where the folder should be.
  config::ProductionConfig cfg(base_.string(), {});
  std::FILE* f = std::fopen((base_ / "corpus").c_str(), "w");
  std::fclose(f);
  auto svc = NewCorpusService(cfg);
  ASSERT_FALSE(svc.has_value());
  EXPECT_TRUE(svc.error().message().starts_with("failed to initialize corpus container: failed to create corpus directory: "))
      << svc.error().message();
}

}  // namespace
}  // namespace tolvar::cmd
