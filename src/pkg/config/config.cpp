/*
 * Keeps one process-wide configuration provider and forwards path and settings requests to it. The
 * first use builds a production provider from the process environment, even if that use is a test
 * installing its own. Forwarded requests run under a shared lock, so they can overlap each other,
 * while replacing the provider takes the lock exclusively and waits for them to finish.
 */
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "pkg/config/config_provider.h"
#include "pkg/config/production_config.h"

namespace tolvar::config {
namespace {

struct Holder {
  std::shared_mutex mu;
  ConfigProvider* current = nullptr;
  // Providers are never destroyed, so a reference handed out stays valid.
  std::vector<std::unique_ptr<ConfigProvider>> all;
};

Holder& Get() {
  // Allocated and never freed, so calls made during static destruction at exit still find it.
  // Initialization of a function-local static runs once even when threads race here.
  static auto* h = [] {
    auto* holder = new Holder();
    holder->all.push_back(ProductionConfig::FromEnvironment(ProcessEnvironment()));
    holder->current = holder->all.back().get();
    return holder;
  }();
  return *h;
}

// The lock is held while f runs, so f must not replace the provider: that would deadlock. Plain
// auto returns by value, never a reference.
template <typename F>
auto Shared(F&& f) {
  auto& h = Get();
  std::shared_lock lock(h.mu);
  return f(*h.current);
}

}  // namespace

// The lock covers only the pointer read; a caller that keeps the reference goes on using the old
// provider after a swap.
ConfigProvider& GetConfigProvider() {
  auto& h = Get();
  std::shared_lock lock(h.mu);
  return *h.current;
}

Result<Path> GetUserDataFilePath(std::string_view name) {
  return Shared([&](ConfigProvider& p) { return p.GetUserDataFilePath(name); });
}
Result<Path> GetConversationPath(std::string_view conversation_id, std::string_view project_id) {
  return Shared([&](ConfigProvider& p) { return p.GetConversationPath(conversation_id, project_id); });
}
Result<Path> GetMCPServersConfigFolder() {
  return Shared([](ConfigProvider& p) { return p.GetMCPServersConfigFolder(); });
}
Result<Path> GetMCPLogsDirectoryPath() {
  return Shared([](ConfigProvider& p) { return p.GetMCPLogsDirectoryPath(); });
}
Result<Path> GetConvoArchivePath() {
  return Shared([](ConfigProvider& p) { return p.GetConvoArchivePath(); });
}
Result<Path> GetAgentArchivePath() {
  return Shared([](ConfigProvider& p) { return p.GetAgentArchivePath(); });
}
Result<Path> GetApplicationLogFilePath() {
  return Shared([](ConfigProvider& p) { return p.GetApplicationLogFilePath(); });
}
Result<Path> GetMRUFilePath() {
  return Shared([](ConfigProvider& p) { return p.GetMRUFilePath(); });
}
Status SaveSettings(const UserSettings& settings) {
  return Shared([&](ConfigProvider& p) { return p.SaveSettings(settings); });
}
Result<UserSettings> LoadSettings() {
  return Shared([](ConfigProvider& p) { return p.LoadSettings(); });
}

namespace testing {
void SetConfigProvider(std::unique_ptr<ConfigProvider> provider) {
  auto& h = Get();
  std::unique_lock lock(h.mu);
  // Must come before the move, which leaves provider null.
  h.current = provider.get();
  h.all.push_back(std::move(provider));
}
}  // namespace testing

}  // namespace tolvar::config
