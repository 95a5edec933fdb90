// The system's Secret Service (GNOME Keyring, KWallet) through libsecret.
//
// Thread safety: every operation may be called from any thread at once. The
// keyring keeps only its timeout; each operation opens a session of its own,
// makes blocking libsecret calls on the calling thread, and has a watchdog
// thread of its own that cancels them once the time is up. Changes of one
// entry at once are ordered by the service, not here.
#pragma once

#include <chrono>

#include "pkg/secrets/keyring.h"

namespace tolvar::secrets {

// Entries carry the attributes service, account and the caller's further
// ones, and are matched on exactly that set. Without a D-Bus session bus every
// operation fails at once (kUnavailable); a service that does not answer in
// time (a prompt nobody sees) fails with kDeadlineExceeded. There is never a
// fallback to anything stored in the clear.
class LibsecretKeyring : public Keyring {
 public:
  explicit LibsecretKeyring(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 protected:
  Result<std::string> DoGet(const EntryKey& key) override;
  Status DoSet(const EntryKey& key, std::string_view secret) override;
  Status DoDelete(const EntryKey& key) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace tolvar::secrets
