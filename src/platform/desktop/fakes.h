// Scripted stand-ins for the desktop and its dialogs, for tests and the dev shell.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/desktop/dialogs.h"

namespace tolvar::desktop {

// Records what it is asked to open; answers the clipboard with a set text.
class RecordingDesktop : public Desktop {
 public:
  Status OpenURL(const std::string& url) override;
  Status OpenFolder(const std::string& path) override;
  Result<std::string> ClipboardText(const Context& ctx) override;

  void SetClipboard(std::string text);
  std::vector<std::string> OpenedURLs() const;
  std::vector<std::string> OpenedFolders() const;

 private:
  mutable std::mutex mu_;
  std::string clipboard_;
  std::vector<std::string> urls_;
  std::vector<std::string> folders_;
};

// Answers each dialog with the next queued answer (a cancel when none is
// queued) and records the options it was opened with.
class ScriptedDialogs : public Dialogs {
 public:
  Result<std::string> OpenDirectory(const Context& ctx, const DialogOptions& options) override;
  Result<std::string> OpenFile(const Context& ctx, const DialogOptions& options) override;
  Result<std::vector<std::string>> OpenMultipleFiles(const Context& ctx, const DialogOptions& options) override;

  // An empty list stands for a cancelled dialog.
  void Queue(Result<std::vector<std::string>> answer);
  std::vector<DialogOptions> Opened() const;

 private:
  Result<std::vector<std::string>> Next(const DialogOptions& options);

  mutable std::mutex mu_;
  std::deque<Result<std::vector<std::string>>> answers_;
  std::vector<DialogOptions> opened_;
};

}  // namespace tolvar::desktop
