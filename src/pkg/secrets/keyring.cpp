/*
 * Packs service, account and attributes into one key and passes it from the public calls to the Do
 * methods of the keyring in use. MemoryKeyring keeps its entries in a map under a lock, and the
 * process shares one default keyring, made on first use unless another was set.
 */
#include "pkg/secrets/keyring.h"

#include "pkg/secrets/libsecret_keyring.h"

namespace tolvar::secrets {
namespace {

EntryKey MakeKey(std::string_view service, std::string_view account, const Attributes& attributes) {
  return EntryKey{std::string(service), std::string(account), attributes};
}

}  // namespace

Error NotFoundError() { return Error("secret not found in keyring", ErrorKind::kNotFound); }

Result<std::string> Keyring::Get(std::string_view service, std::string_view account,
                                 const Attributes& attributes) {
  return DoGet(MakeKey(service, account, attributes));
}

Status Keyring::Set(std::string_view service, std::string_view account, std::string_view secret,
                    const Attributes& attributes) {
  // Checked before DoSet, so an implementation is not handed a longer secret through this call;
  // exactly kMaxSecretBytes still passes.
  if (secret.size() > kMaxSecretBytes) {
    return Fail(Error(fmt::format("secret too long: {} bytes, at most {} are allowed", secret.size(),
                                  kMaxSecretBytes),
                      ErrorKind::kInvalidArgument));
  }
  return DoSet(MakeKey(service, account, attributes), secret);
}

Status Keyring::Delete(std::string_view service, std::string_view account,
                       const Attributes& attributes) {
  return DoDelete(MakeKey(service, account, attributes));
}

// Until an empty optional clears it, get, set and delete return this error and leave the entries
// unchanged.
void MemoryKeyring::SetFailure(std::optional<Error> failure) {
  std::lock_guard lock(mu_);
  failure_ = std::move(failure);
}

std::size_t MemoryKeyring::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<std::string> MemoryKeyring::DoGet(const EntryKey& key) {
  std::lock_guard lock(mu_);
  if (failure_) return Fail(*failure_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return Fail(NotFoundError());
  return it->second;
}

Status MemoryKeyring::DoSet(const EntryKey& key, std::string_view secret) {
  std::lock_guard lock(mu_);
  if (failure_) return Fail(*failure_);
  entries_[key] = std::string(secret);
  return Ok();
}

Status MemoryKeyring::DoDelete(const EntryKey& key) {
  std::lock_guard lock(mu_);
  if (failure_) return Fail(*failure_);
  // Deleting an absent entry is reported as not found, not as success.
  if (entries_.erase(key) == 0) return Fail(NotFoundError());
  return Ok();
}

namespace {

struct DefaultSlot {
  std::mutex mu;
  std::shared_ptr<Keyring> keyring;
};

DefaultSlot& Slot() {
  // Left alive so that code running while the process exits can still reach the slot.
  static auto* slot = new DefaultSlot();  // never destroyed
  return *slot;
}

}  // namespace

std::shared_ptr<Keyring> DefaultKeyring() {
  auto& slot = Slot();
  std::lock_guard lock(slot.mu);
  if (!slot.keyring) slot.keyring = std::make_shared<LibsecretKeyring>();
  return slot.keyring;
}

// Callers that already hold the former keyring keep it. A null pointer makes the next
// DefaultKeyring call create a new LibsecretKeyring.
void SetDefaultKeyring(std::shared_ptr<Keyring> keyring) {
  auto& slot = Slot();
  std::lock_guard lock(slot.mu);
  slot.keyring = std::move(keyring);
}

}  // namespace tolvar::secrets
