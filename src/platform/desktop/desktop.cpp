/*
 * Decides which addresses may be opened, and implements an in-memory desktop and dialogs that
 * record requests instead of showing anything. Each of the two classes guards its state with one
 * mutex and hands out copies, so results can be read while other threads still call. Dialog
 * answers are queued beforehand and taken from the front, one per dialog.
 */
#include "platform/desktop/desktop.h"

#include <cctype>

#include "platform/desktop/fakes.h"

namespace tolvar::desktop {

bool IsOpenableURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;  // no blanks or control characters
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
  if (scheme == "mailto") return !rest.empty();
  return false;
}

// A refused address returns before it is recorded, so OpenedURLs lists accepted ones only.
Status RecordingDesktop::OpenURL(const std::string& url) {
  if (!IsOpenableURL(url)) return Failf("refused to open address: {}", url);
  std::lock_guard lock(mu_);
  urls_.push_back(url);
  return Ok();
}

Status RecordingDesktop::OpenFolder(const std::string& path) {
  std::lock_guard lock(mu_);
  folders_.push_back(path);
  return Ok();
}

Result<std::string> RecordingDesktop::ClipboardText(const Context& ctx) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  std::lock_guard lock(mu_);
  return clipboard_;
}

void RecordingDesktop::SetClipboard(std::string text) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(text);
}

std::vector<std::string> RecordingDesktop::OpenedURLs() const {
  std::lock_guard lock(mu_);
  return urls_;
}

std::vector<std::string> RecordingDesktop::OpenedFolders() const {
  std::lock_guard lock(mu_);
  return folders_;
}

// The options are recorded even when no answer is queued.
Result<std::vector<std::string>> ScriptedDialogs::Next(const DialogOptions& options) {
  std::lock_guard lock(mu_);
  opened_.push_back(options);
  if (answers_.empty()) return std::vector<std::string>{};
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

// Shares the queue with the file dialogs, so answers must be queued in the order the dialogs open,
// whatever their kind.
Result<std::string> ScriptedDialogs::OpenDirectory(const Context& ctx, const DialogOptions& options) {
  return OpenFile(ctx, options);
}

// A cancelled context returns before Next, so it uses up no answer and records nothing. Of a
// longer answer only the first path is returned.
Result<std::string> ScriptedDialogs::OpenFile(const Context& ctx, const DialogOptions& options) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto answer = Next(options);
  if (!answer) return std::unexpected(answer.error());
  return answer->empty() ? std::string() : answer->front();
}

Result<std::vector<std::string>> ScriptedDialogs::OpenMultipleFiles(const Context& ctx, const DialogOptions& options) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  return Next(options);
}

void ScriptedDialogs::Queue(Result<std::vector<std::string>> answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

std::vector<DialogOptions> ScriptedDialogs::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace tolvar::desktop
