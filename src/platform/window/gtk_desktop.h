// The desktop and its dialogs as GTK provides them.
#pragma once

#include <gtk/gtk.h>

#include "platform/desktop/desktop.h"
#include "platform/desktop/dialogs.h"

namespace tolvar::window {

class GtkDesktop : public desktop::Desktop {
 public:
  Status OpenURL(const std::string& url) override;
  Status OpenFolder(const std::string& path) override;
  Result<std::string> ClipboardText(const Context& ctx) override;
};

// GtkFileChooserNative on the main thread, modal to the window; the calling
// worker waits.
class GtkDialogs : public desktop::Dialogs {
 public:
  explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}
  Result<std::string> OpenDirectory(const Context& ctx, const desktop::DialogOptions& options) override;
  Result<std::string> OpenFile(const Context& ctx, const desktop::DialogOptions& options) override;
  Result<std::vector<std::string>> OpenMultipleFiles(const Context& ctx, const desktop::DialogOptions& options) override;

 private:
  Result<std::vector<std::string>> Open(const Context& ctx, GtkFileChooserAction action, bool multiple,
                                        const desktop::DialogOptions& options);
  GtkWindow* parent_;
};

}  // namespace tolvar::window
