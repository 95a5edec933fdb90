// cmd.DevShell.*: controls the browser tests use (bound in the dev shell only).
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/emitter.h"
#include "platform/bridge/registry.h"
#include "platform/desktop/fakes.h"

namespace tolvar::devshell {

class TestService {
 public:
  TestService(desktop::EventEmitter& events, desktop::RecordingDesktop& desktop, desktop::ScriptedDialogs& dialogs)
      : events_(events), desktop_(desktop), dialogs_(dialogs) {}

  void BindTo(bridge::Registry& registry);

  // Answers with the value given to Release(key) (at once when it came first).
  Result<Json> Hold(const Context& ctx, const std::string& key);
  void Release(const std::string& key, const Json& value);
  Status Fail(const std::string& text);
  // Emits during the call; the reply follows the event.
  void Emit(const std::string& name, const Json& value);
  void SetClipboard(const std::string& text);
  std::vector<std::string> OpenedURLs();
  void QueueDialog(const std::vector<std::string>& paths);

 private:
  desktop::EventEmitter& events_;
  desktop::RecordingDesktop& desktop_;
  desktop::ScriptedDialogs& dialogs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Json> released_;
};

}  // namespace tolvar::devshell
