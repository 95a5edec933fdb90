#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/secrets/keyring.h"
#include "pkg/secrets/keyring_contract_test.h"
#include "pkg/secrets/libsecret_keyring.h"
#include "pkg/secrets/secrets.h"

namespace tolvar::secrets {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, KeyringContract,
                         ::testing::Values(KeyringFactory([] { return std::make_shared<MemoryKeyring>(); })));

TEST(SecretsTest, StoreFailuresComeBackUnchanged) {
  auto keyring = std::make_shared<MemoryKeyring>();
  SetDefaultKeyring(keyring);
  ASSERT_TRUE(SaveSecret(kAnthropicAccount, "sk-ant-stored"));
  keyring->SetFailure(Error("keyring daemon went away", ErrorKind::kUnavailable));
  for (const Error& e : {GetSecret(kAnthropicAccount).error(), SaveSecret(kOpenAIAccount, "k").error(),
                         GetMCPSecret("srv", "VAR").error(), DeleteMCPSecret("srv", "VAR").error()}) {
    EXPECT_EQ(e.message(), "keyring daemon went away");
    EXPECT_EQ(e.kind(), ErrorKind::kUnavailable);
  }
  keyring->SetFailure(std::nullopt);
  EXPECT_EQ(GetSecret(kAnthropicAccount).value_or("<error>"), "sk-ant-stored");
  SetDefaultKeyring(nullptr);
}

// Puts an environment variable back as it was.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LibsecretKeyringTest, FailsAtOnceWithoutASessionBus) {
  auto runtime = std::filesystem::temp_directory_path() / "tolvar-secrets-no-bus";
  std::filesystem::create_directories(runtime);
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.c_str());
  ScopedEnv display("DISPLAY", nullptr);
  const char* addresses[] = {nullptr, "unix:path=/nonexistent/tolvar-test-bus"};
  for (const char* address : addresses) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
    LibsecretKeyring keyring;
    const std::string secret = "sk-never-stored-in-the-clear";
    auto set = keyring.Set(kService, "anthropic", secret);
    auto get = keyring.Get(kService, "anthropic");
    auto del = keyring.Delete(kService, "anthropic");
    ASSERT_FALSE(set);
    ASSERT_FALSE(get);
    ASSERT_FALSE(del);
    for (const Error& e : {set.error(), get.error(), del.error()}) {
      EXPECT_EQ(e.kind(), ErrorKind::kUnavailable) << e.message();
      EXPECT_NE(e.message().find("secret service unavailable"), std::string::npos) << e.message();
      EXPECT_EQ(e.message().find(secret), std::string::npos);
    }
  }
  std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace tolvar::secrets
