#include "pkg/utils/redact.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tolvar {
namespace {

struct Known {
  std::shared_mutex mu;
  std::vector<std::string> values;  // longest first
  std::atomic<bool> any{false};
};

Known& Registry() {
  static Known* k = new Known();  // outlives every logging thread at exit
  return *k;
}

void AddOne(Known& k, std::string value) {
  if (value.size() < kMinSecretLength) return;
  if (std::find(k.values.begin(), k.values.end(), value) != k.values.end()) return;
  auto at = std::find_if(k.values.begin(), k.values.end(), [&](const std::string& v) { return v.size() < value.size(); });
  k.values.insert(at, std::move(value));
  k.any = true;
}

std::string Replace(std::string text, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    for (std::size_t pos = text.find(v); pos != std::string::npos; pos = text.find(v, pos + kRedacted.size())) {
      text.replace(pos, v.size(), kRedacted);
    }
  }
  return text;
}

}  // namespace

void AddKnownSecret(std::string_view value) {
  if (value.size() < kMinSecretLength) return;
  std::string escaped = Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace);
  escaped = escaped.substr(1, escaped.size() - 2);
  Known& k = Registry();
  std::unique_lock lock(k.mu);
  AddOne(k, std::string(value));
  if (escaped != value) AddOne(k, std::move(escaped));
}

std::string RedactKnownSecrets(std::string_view text) {
  Known& k = Registry();
  if (!k.any.load(std::memory_order_acquire)) return std::string(text);
  std::shared_lock lock(k.mu);
  return Replace(std::string(text), k.values);
}

Json RedactKnownSecretsInJson(const Json& value) {
  Known& k = Registry();
  if (!k.any.load(std::memory_order_acquire)) return value;
  if (value.is_string()) return Json(RedactKnownSecrets(std::string_view(value.get_ref<const std::string&>())));
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(RedactKnownSecretsInJson(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      out[RedactKnownSecrets(std::string_view(key))] = RedactKnownSecretsInJson(item);
    }
    return out;
  }
  return value;
}

bool HasKnownSecret(std::string_view text) {
  Known& k = Registry();
  if (!k.any.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(k.mu);
  return std::any_of(k.values.begin(), k.values.end(),
                     [&](const std::string& v) { return text.find(v) != std::string_view::npos; });
}

void ForgetKnownSecretsForTesting() {
  Known& k = Registry();
  std::unique_lock lock(k.mu);
  k.values.clear();
  k.any = false;
}

}  // namespace tolvar
