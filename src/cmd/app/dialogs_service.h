// The bound dialogs service: the window's file and folder dialogs, the
// checks of a chosen folder, the data and configuration folders, and
// showing a folder on the desktop.
//
// Thread safety: every method may run on any thread at once; the only
// shared state is the window context (atomic). A dialog runs on the
// window's thread while the calling thread waits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/app/window_context.h"
#include "platform/bridge/registry.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::cmd {

class DialogsService {
 public:
  explicit DialogsService(std::shared_ptr<const WindowContext> window);

  Result<std::string> ShowProjectFolderDialog(const Context& ctx);
  Result<std::string> ShowSelectFolderDialog(const Context& ctx, std::string title);
  Result<std::string> ShowProjectFileDialog(const Context& ctx);
  Result<std::vector<std::string>> ShowMultipleFilesDialog(const Context& ctx);
  Result<std::optional<std::vector<std::string>>> ShowFileAttachmentDialog(const Context& ctx);
  Result<std::string> ShowCommandFileDialog(const Context& ctx);

  Status ValidateFolderPath(std::string path);
  Result<std::string> GetDataFolderPath();
  Result<std::string> GetConfigFolderPath();
  Status OpenFinder(std::string path);

  // Binds the operations under "App".
  void Register(bridge::Registry& registry);

 private:
  Result<std::string> RunDirectoryDialog(const Context& ctx, std::string title);

  const std::shared_ptr<const WindowContext> window_;
};

}  // namespace tolvar::cmd
