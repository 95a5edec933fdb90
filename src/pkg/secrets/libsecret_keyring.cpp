#include "pkg/secrets/libsecret_keyring.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <libsecret/secret.h>

namespace tolvar::secrets {
namespace {

constexpr const char* kSchemaAttribute = "xdg:schema";
constexpr const char* kSchemaName = "org.tolvar.Secret";

// GLib would otherwise try to autolaunch a bus (or wait on one that never
// comes); without a session bus there is no Secret Service to reach.
Status CheckSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return Ok();
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    struct stat st {};
    std::string bus = std::string(runtime) + "/bus";
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return Ok();
  }
  return Fail(Error("secret service unavailable: no D-Bus session bus", ErrorKind::kUnavailable));
}

// Cancels the calls of one operation once the time is up.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), thread_([this, timeout] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, timeout, [this] { return finished_; })) {
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

class Session {
 public:
  explicit Session(std::chrono::milliseconds timeout) : timeout_(timeout), watchdog_(timeout) {}
  ~Session() {
    if (service_ != nullptr) g_object_unref(service_);
  }

  Status Open() {
    if (auto bus = CheckSessionBus(); !bus) return bus;
    GError* err = nullptr;
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, watchdog_.get(), &err);
    if (service_ == nullptr) return Fail(Convert(err));
    return Ok();
  }

  // Every item whose attributes are exactly those of the key.
  Result<std::vector<SecretItem*>> Find(const EntryKey& key, GList** owner) {
    GHashTable* wanted = Attributes(key);
    GError* err = nullptr;
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(service_, nullptr, wanted, flags, watchdog_.get(), &err);
    if (err != nullptr) {
      g_hash_table_unref(wanted);
      return Fail(Convert(err));
    }
    *owner = items;
    std::vector<SecretItem*> exact;
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      GHashTable* have = secret_item_get_attributes(item);
      if (SameAttributes(wanted, have)) exact.push_back(item);
      g_hash_table_unref(have);
    }
    g_hash_table_unref(wanted);
    return exact;
  }

  Error Convert(GError* raw) const {
    std::unique_ptr<GError, GErrorFree> err(raw);
    if (err == nullptr) return Error("secret service error: unknown failure", ErrorKind::kUnavailable);
    if (g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return Error(fmt::format("secret service did not answer within {} seconds",
                               std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()),
                   ErrorKind::kDeadlineExceeded);
    }
    // Failures to reach the service at all, as opposed to its own answers.
    bool unreachable = err->domain == G_IO_ERROR || err->domain == G_DBUS_ERROR;
    return Error(fmt::format("secret service {}: {}", unreachable ? "unavailable" : "error", err->message),
                 ErrorKind::kUnavailable);
  }

  static GHashTable* Attributes(const EntryKey& key) {
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto& [name, value] : key.attributes) {
      g_hash_table_replace(t, g_strdup(name.c_str()), g_strdup(value.c_str()));
    }
    g_hash_table_replace(t, g_strdup("service"), g_strdup(key.service.c_str()));
    g_hash_table_replace(t, g_strdup("account"), g_strdup(key.account.c_str()));
    g_hash_table_replace(t, g_strdup(kSchemaAttribute), g_strdup(kSchemaName));
    return t;
  }

  static bool SameAttributes(GHashTable* a, GHashTable* b) {
    if (b == nullptr || g_hash_table_size(a) != g_hash_table_size(b)) return false;
    GHashTableIter it;
    gpointer k = nullptr;
    gpointer v = nullptr;
    g_hash_table_iter_init(&it, a);
    while (g_hash_table_iter_next(&it, &k, &v)) {
      auto* other = static_cast<const char*>(g_hash_table_lookup(b, k));
      if (other == nullptr || g_strcmp0(other, static_cast<const char*>(v)) != 0) return false;
    }
    return true;
  }

  SecretService* service() const { return service_; }
  GCancellable* cancellable() const { return watchdog_.get(); }

 private:
  std::chrono::milliseconds timeout_;
  Watchdog watchdog_;
  SecretService* service_ = nullptr;
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

Error Locked() { return Error("secret service error: the keyring is locked", ErrorKind::kUnavailable); }

}  // namespace

LibsecretKeyring::LibsecretKeyring(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<std::string> LibsecretKeyring::DoGet(const EntryKey& key) {
  Session s(timeout_);
  if (auto open = s.Open(); !open) return Fail(open.error());
  ItemList owner;
  auto found = s.Find(key, &owner.items);
  if (!found) return Fail(found.error());
  if (found->empty()) return Fail(NotFoundError());
  SecretValue* value = secret_item_get_secret(found->front());
  if (value == nullptr) return Fail(Locked());
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes, length);
  secret_value_unref(value);
  return secret;
}

Status LibsecretKeyring::DoSet(const EntryKey& key, std::string_view secret) {
  Session s(timeout_);
  if (auto open = s.Open(); !open) return open;
  ItemList owner;
  auto found = s.Find(key, &owner.items);
  if (!found) return Fail(found.error());
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* err = nullptr;
  bool ok = false;
  if (!found->empty()) {
    // Replace in place, wherever the entry lives; drop any duplicates.
    ok = secret_item_set_secret_sync(found->front(), value, s.cancellable(), &err);
    for (std::size_t i = 1; ok && i < found->size(); ++i) {
      ok = secret_item_delete_sync((*found)[i], s.cancellable(), &err);
    }
  } else {
    GHashTable* attributes = Session::Attributes(key);
    std::string label = fmt::format("{}:{}", key.service, key.account);
    ok = secret_service_store_sync(s.service(), nullptr, attributes, nullptr, label.c_str(), value,
                                   s.cancellable(), &err);
    g_hash_table_unref(attributes);
  }
  secret_value_unref(value);
  if (!ok) return Fail(s.Convert(err));
  return Ok();
}

Status LibsecretKeyring::DoDelete(const EntryKey& key) {
  Session s(timeout_);
  if (auto open = s.Open(); !open) return open;
  ItemList owner;
  auto found = s.Find(key, &owner.items);
  if (!found) return Fail(found.error());
  if (found->empty()) return Fail(NotFoundError());
  for (SecretItem* item : *found) {
    GError* err = nullptr;
    if (!secret_item_delete_sync(item, s.cancellable(), &err)) return Fail(s.Convert(err));
  }
  return Ok();
}

}  // namespace tolvar::secrets
