// Runs inside a private D-Bus session with a real, unlocked GNOME Keyring
// (tests/support/run-with-keyring).
#include <cstdlib>

#include <gtest/gtest.h>

#include "pkg/secrets/keyring_contract_test.h"
#include "pkg/secrets/libsecret_keyring.h"

namespace tolvar::secrets {
namespace {

// The process-wide default, untouched by composition, is the Secret Service.
INSTANTIATE_TEST_SUITE_P(SecretService, KeyringContract, ::testing::Values(KeyringFactory([] {
                           SetDefaultKeyring(nullptr);
                           return DefaultKeyring();
                         })));

TEST(SecretServiceSession, IsPrivate) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_NE(std::string(home).find("tolvar-keyring"), std::string::npos)
      << "run this test through tests/support/run-with-keyring";
}

}  // namespace
}  // namespace tolvar::secrets
