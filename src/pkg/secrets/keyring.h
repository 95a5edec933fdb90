// The credential store behind one seam: the system's Secret Service in the
// program, an in-memory store in tests.
//
// Thread safety: every keyring may be called from any thread at once:
// MemoryKeyring under its mu_, the Secret Service one with one synchronous
// libsecret call per operation.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace tolvar::secrets {

// Longest secret any store accepts, in bytes.
inline constexpr std::size_t kMaxSecretBytes = 2560;

// Further attributes an entry is stored and found under, beside service and
// account. An entry matches only when all of them are equal, no more, no less.
using Attributes = std::map<std::string, std::string>;

struct EntryKey {
  std::string service;
  std::string account;
  Attributes attributes;

  auto operator<=>(const EntryKey&) const = default;
};

// Values go in and come out byte for byte. A missing entry is an error of
// kind kNotFound; no operation logs, and no error text holds a secret.
class Keyring {
 public:
  virtual ~Keyring() = default;

  Result<std::string> Get(std::string_view service, std::string_view account,
                          const Attributes& attributes = {});
  // Replaces an existing entry; a secret over kMaxSecretBytes is refused
  // before anything is written.
  Status Set(std::string_view service, std::string_view account, std::string_view secret,
             const Attributes& attributes = {});
  Status Delete(std::string_view service, std::string_view account,
                const Attributes& attributes = {});

 protected:
  virtual Result<std::string> DoGet(const EntryKey& key) = 0;
  virtual Status DoSet(const EntryKey& key, std::string_view secret) = 0;
  virtual Status DoDelete(const EntryKey& key) = 0;
};

Error NotFoundError();

// For tests: entries live in this object only.
class MemoryKeyring : public Keyring {
 public:
  // While set, every operation fails with this error (a store that broke).
  void SetFailure(std::optional<Error> failure);
  std::size_t size() const;

 protected:
  Result<std::string> DoGet(const EntryKey& key) override;
  Status DoSet(const EntryKey& key, std::string_view secret) override;
  Status DoDelete(const EntryKey& key) override;

 private:
  mutable std::mutex mu_;
  std::map<EntryKey, std::string> entries_;
  std::optional<Error> failure_;
};

// The process-wide keyring: the Secret Service unless composition or a test
// chose another one.
std::shared_ptr<Keyring> DefaultKeyring();
void SetDefaultKeyring(std::shared_ptr<Keyring> keyring);

}  // namespace tolvar::secrets
