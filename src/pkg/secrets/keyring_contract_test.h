// What every keyring must do, run against the in-memory store by the unit
// tests and against a real Secret Service by the integration test. Include in
// one file per test binary and instantiate KeyringContract with a factory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/secrets/keyring.h"
#include "pkg/secrets/secrets.h"

namespace tolvar::secrets {

using KeyringFactory = std::function<std::shared_ptr<Keyring>()>;

class KeyringContract : public ::testing::TestWithParam<KeyringFactory> {
 protected:
  void SetUp() override {
    keyring_ = GetParam()();
    SetDefaultKeyring(keyring_);
    // A real store keeps entries across tests: each test has accounts of its own.
    prefix_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : prefix_) {
      if (c == '/') c = '-';
    }
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    std::string logged = ::testing::internal::GetCapturedStderr();
    for (const auto& secret : used_secrets_) {
      EXPECT_EQ(logged.find(secret), std::string::npos) << "a secret reached standard error";
    }
    SetDefaultKeyring(nullptr);
  }

  std::string Account(std::string_view name) const { return prefix_ + "-" + std::string(name); }
  // Remembers a secret so that the test fails if it shows up in a log or error.
  std::string Secret(std::string value) {
    used_secrets_.push_back(value);
    return value;
  }
  void ExpectNoSecretIn(const Error& e) const {
    for (const auto& secret : used_secrets_) {
      EXPECT_EQ(e.message().find(secret), std::string::npos) << e.message();
    }
  }

  std::shared_ptr<Keyring> keyring_;
  std::string prefix_;
  std::vector<std::string> used_secrets_;
};

TEST_P(KeyringContract, ValuesComeBackByteForByte) {
  std::string all_bytes;
  for (int i = 0; all_bytes.size() < kMaxSecretBytes; ++i) all_bytes.push_back(static_cast<char>(i % 255 + 1));
  struct Case {
    const char* name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"plain", Secret("sk-ant-api03-plain-key-value")},
      {"spaces", Secret("  padded key\t\n")},
      {"non-ascii", Secret("cl\xc3\xa9-\xe5\xaf\x86\xe9\x92\xa5-\xf0\x9f\x94\x91")},
      {"nul", Secret(std::string("before\0after-nul", 16))},
      {"longest", Secret(all_bytes)},
  };
  for (const auto& c : cases) {
    auto saved = SaveSecret(Account(c.name), c.value);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();
  }
  for (const auto& c : cases) {
    auto got = GetSecret(Account(c.name));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.value) << c.name;
    EXPECT_EQ(got->size(), c.value.size()) << c.name;
  }
}

TEST_P(KeyringContract, WritingAgainReplacesAndTooLongIsRefused) {
  const std::string account = Account("key");
  ASSERT_TRUE(SaveSecret(account, Secret("first-value")));
  ASSERT_TRUE(SaveSecret(account, Secret("second-value")));
  EXPECT_EQ(GetSecret(account).value_or("<error>"), "second-value");

  auto refused = SaveSecret(account, Secret(std::string(kMaxSecretBytes + 1, 'x')));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kInvalidArgument));
  ExpectNoSecretIn(refused.error());
  EXPECT_EQ(GetSecret(account).value_or("<error>"), "second-value");

  auto fresh = SaveSecret(Account("never"), std::string(kMaxSecretBytes + 1, 'y'));
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(GetSecret(Account("never")).error().Is(ErrorKind::kNotFound));
}

TEST_P(KeyringContract, MissingAndEmptyEntriesAreNotFound) {
  auto missing = GetSecret(Account("never-written"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  // A cleared key is stored empty: the store keeps it, readers see no key.
  ASSERT_TRUE(SaveSecret(Account("cleared"), ""));
  EXPECT_EQ(keyring_->Get(kService, Account("cleared")).value_or("<error>"), "");
  EXPECT_TRUE(GetSecret(Account("cleared")).error().Is(ErrorKind::kNotFound));

  // Service and account both select the entry.
  ASSERT_TRUE(keyring_->Set("another-service", Account("k"), Secret("elsewhere")));
  EXPECT_TRUE(GetSecret(Account("k")).error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(keyring_->Get("another-service", Account("k")).value_or("<error>"), "elsewhere");
  ASSERT_TRUE(keyring_->Delete("another-service", Account("k")));
  EXPECT_TRUE(keyring_->Delete("another-service", Account("k")).error().Is(ErrorKind::kNotFound));
}

TEST_P(KeyringContract, ToolServerSecretsNeverShareAnEntry) {
  // Both pairs spell the same account text.
  const std::string first_server = prefix_ + "a_b";
  const std::string second_server = prefix_ + "a";
  ASSERT_EQ(MCPAccount(first_server, "c"), MCPAccount(second_server, "b_c"));

  ASSERT_TRUE(SaveMCPSecret(first_server, "c", Secret("value-of-first")));
  ASSERT_TRUE(SaveMCPSecret(second_server, "b_c", Secret("value-of-second")));
  EXPECT_EQ(GetMCPSecret(first_server, "c").value_or("<error>"), "value-of-first");
  EXPECT_EQ(GetMCPSecret(second_server, "b_c").value_or("<error>"), "value-of-second");
  // The bare account text finds neither.
  EXPECT_TRUE(GetSecret(MCPAccount(first_server, "c")).error().Is(ErrorKind::kNotFound));

  ASSERT_TRUE(DeleteMCPSecret(first_server, "c"));
  EXPECT_TRUE(GetMCPSecret(first_server, "c").error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(GetMCPSecret(second_server, "b_c").value_or("<error>"), "value-of-second");

  auto again = DeleteMCPSecret(first_server, "c");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::kNotFound));
  ASSERT_TRUE(DeleteMCPSecret(second_server, "b_c"));
}

}  // namespace tolvar::secrets
