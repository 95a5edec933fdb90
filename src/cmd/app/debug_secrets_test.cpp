#include "cmd/app/debug_secrets.h"

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/mcp/config/store.h"
#include "pkg/secrets/keyring.h"
#include "pkg/secrets/secrets.h"
#include "pkg/utils/ksuid.h"

namespace tolvar::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

class DebugSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("tolvar-debug-secrets-" + NewKsuid());
    fs::create_directories(base_);
    config::testing::SetConfigProvider(
        std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
    secrets::SetDefaultKeyring(std::make_shared<secrets::MemoryKeyring>());
  }
  void TearDown() override {
    secrets::SetDefaultKeyring(nullptr);
    fs::remove_all(base_);
  }
  static std::string Run() {
    std::FILE* f = std::tmpfile();
    debugMCPSecrets(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  fs::path base_;
};

TEST_F(DebugSecretsTest, WithoutAConfigurationEverySectionStillRuns) {
  std::string out = Run();
  EXPECT_THAT(out, HasSubstr("=== MCP Secrets Debug Tool ===\n"
                             "Server name 'Image Generator' -> Server ID: 'image_generator'\n"
                             "Server name 'image_generator' -> Server ID: 'image_generator'\n"
                             "\n=== Checking server config for ID: image_generator ===\n"
                             "Error getting server config: "));
  EXPECT_THAT(out, HasSubstr("\n=== Testing secret retrieval ===\nError retrieving OPENAI_API_KEY secret: "));
  EXPECT_THAT(out, EndsWith("\n=== Testing environment preparation ===\n"));
}

TEST_F(DebugSecretsTest, SecretValuesAreMaskedAndLongEntriesCut) {
  const std::string long_value(60, 'v');
  ASSERT_TRUE(mcp::config::saveMCPServerConfig(
      "image_generator", mcp::config::MCPServerConfig{.name = "Image Generator", .command = "img",
                                              .env = {{"LONG", long_value}, {"MODE", "fast"}},
                                              .secret_keys = {"OPENAI_API_KEY", "EMPTY_ONE"}}));
  ASSERT_TRUE(secrets::SaveMCPSecret("image_generator", "OPENAI_API_KEY", "sk-the-real-secret-value"));
  std::string out = Run();
  EXPECT_THAT(out, HasSubstr("Server config found:\n  Name: Image Generator\n  Command: img\n"
                             "  Env variables: map[LONG:" + long_value + " MODE:fast]\n"
                             "  Secret keys: [OPENAI_API_KEY EMPTY_ONE]\n"));
  EXPECT_THAT(out, HasSubstr("OPENAI_API_KEY secret found (length: 24)\n"));
  EXPECT_THAT(out, HasSubstr("  LONG=" + std::string(45, 'v') + "...\n"));
  EXPECT_THAT(out, HasSubstr("  MODE=fast\n"));
  EXPECT_THAT(out, HasSubstr("  OPENAI_API_KEY=********\n"));
  EXPECT_THAT(out, HasSubstr("  EMPTY_ONE=\n"));
  EXPECT_THAT(out, Not(HasSubstr("sk-the-real")));
}

}  // namespace
}  // namespace tolvar::cmd
