/*
 * Lets a browser test steer the shell through bridge calls: hold a call open until another
 * releases it, force an error, emit events and drive the fake desktop and dialogs. Hold and
 * Release meet in a map of values by key, under one mutex and condition variable.
 */
#include "test_service.h"

namespace tolvar::devshell {

void TestService::BindTo(bridge::Registry& r) {
  r.Bind("DevShell", "Hold", &TestService::Hold, this);
  r.Bind("DevShell", "Release", &TestService::Release, this);
  r.Bind("DevShell", "Fail", &TestService::Fail, this);
  r.Bind("DevShell", "Emit", &TestService::Emit, this);
  r.Bind("DevShell", "SetClipboard", &TestService::SetClipboard, this);
  r.Bind("DevShell", "OpenedURLs", &TestService::OpenedURLs, this);
  r.Bind("DevShell", "QueueDialog", &TestService::QueueDialog, this);
}

Result<Json> TestService::Hold(const Context& ctx, const std::string& key) {
  ScopedOnCancel wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // A released value wins over a cancelled context. It is used up, so a second Hold on the same
  // key waits for another Release.
  cv_.wait(lock, [&] { return released_.contains(key) || ctx.Done(); });
  if (auto it = released_.find(key); it != released_.end()) {
    Json v = std::move(it->second);
    released_.erase(it);
    return v;
  }
  return std::unexpected(ctx.Err().error());
}

void TestService::Release(const std::string& key, const Json& value) {
  std::lock_guard lock(mu_);
  // A second Release before any Hold replaces the first value.
  released_[key] = value;
  cv_.notify_all();
}

// Qualified, because plain Fail would name this method.
Status TestService::Fail(const std::string& text) { return tolvar::Fail(text); }

void TestService::Emit(const std::string& name, const Json& value) { events_.Emit(name, value); }

void TestService::SetClipboard(const std::string& text) { desktop_.SetClipboard(text); }

std::vector<std::string> TestService::OpenedURLs() { return desktop_.OpenedURLs(); }

void TestService::QueueDialog(const std::vector<std::string>& paths) { dialogs_.Queue(paths); }

}  // namespace tolvar::devshell
