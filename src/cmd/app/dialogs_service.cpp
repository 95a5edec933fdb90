#include "cmd/app/dialogs_service.h"

#include <dirent.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "pkg/config/config_provider.h"
#include "pkg/utils/sys_error.h"

namespace tolvar::cmd {

namespace fs = std::filesystem;

namespace {

Status NoWindow() { return Fail("window not available"); }

}  // namespace

DialogsService::DialogsService(std::shared_ptr<const WindowContext> window) : window_(std::move(window)) {}

Result<std::string> DialogsService::RunDirectoryDialog(const Context& ctx, std::string title) {
  const desktop::Shell* shell = window_->Get();
  if (!shell || !shell->dialogs) return Fail(Wrap(NoWindow().error(), "failed to open directory dialog"));
  auto r = shell->dialogs->OpenDirectory(ctx, {.title = std::move(title), .filters = {}});
  if (!r) return Fail(Wrap(r.error(), "failed to open directory dialog"));
  return r;
}

Result<std::string> DialogsService::ShowProjectFolderDialog(const Context& ctx) {
  return RunDirectoryDialog(ctx, "Add folder to project");
}
Result<std::string> DialogsService::ShowSelectFolderDialog(const Context& ctx, std::string title) {
  return RunDirectoryDialog(ctx, std::move(title));
}

Result<std::string> DialogsService::ShowProjectFileDialog(const Context& ctx) {
  const desktop::Shell* shell = window_->Get();
  if (!shell || !shell->dialogs) return Fail(Wrap(NoWindow().error(), "failed to open file dialog"));
  auto r = shell->dialogs->OpenFile(ctx, {.title = "Add file to project", .filters = {}});
  if (!r) return Fail(Wrap(r.error(), "failed to open file dialog"));
  return r;
}

Result<std::vector<std::string>> DialogsService::ShowMultipleFilesDialog(const Context& ctx) {
  const desktop::Shell* shell = window_->Get();
  if (!shell || !shell->dialogs) return Fail(Wrap(NoWindow().error(), "failed to open multiple files dialog"));
  auto r = shell->dialogs->OpenMultipleFiles(ctx, {.title = "Add multiple files to project", .filters = {}});
  if (!r) return Fail(Wrap(r.error(), "failed to open multiple files dialog"));
  return r;
}

Result<std::optional<std::vector<std::string>>> DialogsService::ShowFileAttachmentDialog(const Context& ctx) {
  const desktop::Shell* shell = window_->Get();
  if (!shell || !shell->dialogs) return Fail(Wrap(NoWindow().error(), "failed to open attachment dialog"));
  desktop::DialogOptions opts{.title = "Attach files to message",
                              .filters = {{"Images & Documents (*.jpg, *.jpeg, *.png, *.gif, *.pdf)",
                                           "*.jpg;*.jpeg;*.png;*.gif;*.pdf"},
                                          {"All Files (*.*)", "*.*"}}};
  auto r = shell->dialogs->OpenMultipleFiles(ctx, opts);
  if (!r) return Fail(Wrap(r.error(), "failed to open attachment dialog"));
  if (r->empty()) return std::optional<std::vector<std::string>>();  // cancelled: the page gets null
  return std::optional<std::vector<std::string>>(std::move(*r));
}

Result<std::string> DialogsService::ShowCommandFileDialog(const Context& ctx) {
  const desktop::Shell* shell = window_->Get();
  if (!shell || !shell->dialogs) return Fail(Wrap(NoWindow().error(), "failed to open file dialog"));
  auto r = shell->dialogs->OpenFile(ctx, {.title = "Select MCP Server Executable",
                                          .filters = {{"Executable Files", "*"}}});
  if (!r) return Fail(Wrap(r.error(), "failed to open file dialog"));
  return r;
}

Status DialogsService::ValidateFolderPath(std::string path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Failf("folder does not exist: {}", path);
    return Fail(Wrap(Error(ec.message()), fmt::format("error accessing folder {}", path)));
  }
  if (st.type() == fs::file_type::not_found) return Failf("folder does not exist: {}", path);
  if (st.type() != fs::file_type::directory) return Failf("{} is not a directory", path);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Fail(Wrap(ErrnoError(errno), fmt::format("cannot access directory {}", path)));
  ::closedir(dir);
  return Ok();
}

Result<std::string> DialogsService::GetDataFolderPath() {
  auto p = config::GetUserDataFilePath("dummyfile");
  if (!p) return Fail(Wrap(p.error(), "failed to get data folder path"));
  return p->parent_path().string();
}

Result<std::string> DialogsService::GetConfigFolderPath() {
  auto p = config::GetConfigProvider().GetUserConfigFilePath();
  if (!p) return Fail(Wrap(p.error(), "failed to get config folder path"));
  return p->parent_path().string();
}

Status DialogsService::OpenFinder(std::string path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    return Fail(Wrap(Error(ec ? ec.message() : "no such file or directory"), "path does not exist"));
  }
  // A file is shown by opening the folder that holds it, never by its handler.
  fs::path folder = st.type() == fs::file_type::directory ? fs::path(path) : fs::path(path).parent_path();
  const desktop::Shell* shell = window_->Get();
  if (!shell || !shell->desktop) return Fail(Wrap(NoWindow().error(), "failed to open folder with OS-specific command"));
  if (auto r = shell->desktop->OpenFolder(folder.string()); !r) {
    return Fail(Wrap(r.error(), "failed to open folder with OS-specific command"));
  }
  return Ok();
}

void DialogsService::Register(bridge::Registry& r) {
  const char* s = "App";
  r.Bind(s, "ShowProjectFolderDialog", &DialogsService::ShowProjectFolderDialog, this);
  r.Bind(s, "ShowSelectFolderDialog", &DialogsService::ShowSelectFolderDialog, this);
  r.Bind(s, "ShowProjectFileDialog", &DialogsService::ShowProjectFileDialog, this);
  r.Bind(s, "ShowMultipleFilesDialog", &DialogsService::ShowMultipleFilesDialog, this);
  r.Bind(s, "ShowFileAttachmentDialog", &DialogsService::ShowFileAttachmentDialog, this);
  r.Bind(s, "ShowCommandFileDialog", &DialogsService::ShowCommandFileDialog, this);
  r.Bind(s, "ValidateFolderPath", &DialogsService::ValidateFolderPath, this);
  r.Bind(s, "GetDataFolderPath", &DialogsService::GetDataFolderPath, this);
  r.Bind(s, "GetConfigFolderPath", &DialogsService::GetConfigFolderPath, this);
  r.Bind(s, "OpenFinder", &DialogsService::OpenFinder, this);
}

}  // namespace tolvar::cmd
