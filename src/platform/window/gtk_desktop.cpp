/*
 * Opens addresses and folders in the user's default programs, reads the clipboard and shows file
 * choosers, with the GTK work done on the main thread. A worker's call goes through RunOnMain,
 * which queues the work and blocks until its done function is called, the context is cancelled or
 * the window closes. Clipboard text and dialog answers arrive in later GTK callbacks, so their
 * done functions are kept on the heap until then. Opening an address or folder also works from the
 * main thread; the clipboard and dialogs return an error there.
 */
#include "platform/window/gtk_desktop.h"

#include <filesystem>
#include <sstream>

#include "platform/process/process.h"
#include "platform/window/main_thread.h"

namespace tolvar::window {

namespace {

Status LaunchURI(const std::string& uri) {
  // Holds its own copy of uri, because a worker can stop waiting when the window closes while the
  // queued call still refers to it.
  auto launch = [uri]() -> Status {
    GError* error = nullptr;
    gboolean launched = FALSE;
    // The browser lives on by itself; it is no orphan of ours to end at quit.
    process::RunDetached([&] { launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error); });
    if (!launched) {
      std::string msg = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return Fail(msg);
    }
    return Ok();
  };
  // RunOnMain refuses calls from the main thread, and the window's navigation handler opens web
  // links from there.
  if (OnMainThread()) return launch();
  auto r = RunOnMain<bool>(Context::Background(), [launch](auto done) {
    auto st = launch();
    done(st ? Result<bool>(true) : std::unexpected(st.error()));
  });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

using Done = std::function<void(Result<std::vector<std::string>>)>;

}  // namespace

Status GtkDesktop::OpenURL(const std::string& url) {
  if (!desktop::IsOpenableURL(url)) return Failf("refused to open address: {}", url);
  return LaunchURI(url);
}

Status GtkDesktop::OpenFolder(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return Failf("{} is not a directory", path);
  GError* error = nullptr;
  // g_filename_to_uri fails on relative paths, so the path is made absolute first.
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(path, ec).c_str(), nullptr, &error);
  if (!uri) {
    std::string msg = error ? error->message : "invalid path";
    if (error) g_error_free(error);
    return Fail(msg);
  }
  std::string u(uri);
  g_free(uri);
  return LaunchURI(u);
}

Result<std::string> GtkDesktop::ClipboardText(const Context& ctx) {
  return RunOnMain<std::string>(ctx, [](std::function<void(Result<std::string>)> done) {
    // Owned by the pending request: the callback calls it once and then deletes it. Null text
    // becomes an empty string, not an error.
    auto* heap = new std::function<void(Result<std::string>)>(std::move(done));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          auto* d = static_cast<std::function<void(Result<std::string>)>*>(data);
          (*d)(std::string(text ? text : ""));
          delete d;
        },
        heap);
  });
}

Result<std::string> GtkDialogs::OpenDirectory(const Context& ctx, const desktop::DialogOptions& options) {
  auto r = Open(ctx, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, options);
  if (!r) return std::unexpected(r.error());
  // A cancelled dialog is a success with an empty string, so callers have to test for that apart
  // from errors.
  return r->empty() ? std::string() : r->front();
}

Result<std::string> GtkDialogs::OpenFile(const Context& ctx, const desktop::DialogOptions& options) {
  auto r = Open(ctx, GTK_FILE_CHOOSER_ACTION_OPEN, false, options);
  if (!r) return std::unexpected(r.error());
  return r->empty() ? std::string() : r->front();
}

Result<std::vector<std::string>> GtkDialogs::OpenMultipleFiles(const Context& ctx,
                                                               const desktop::DialogOptions& options) {
  return Open(ctx, GTK_FILE_CHOOSER_ACTION_OPEN, true, options);
}

Result<std::vector<std::string>> GtkDialogs::Open(const Context& ctx, GtkFileChooserAction action, bool multiple,
                                                  const desktop::DialogOptions& options) {
  // With a local copy, [=] captures the pointer itself and not this. The options are copied as
  // well, since the worker may have returned before the dialog is built.
  GtkWindow* parent = parent_;
  return RunOnMain<std::vector<std::string>>(ctx, [=](Done done) {
    bool folder = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.c_str(), parent, action,
                                                               folder ? "_Select" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_create_folders(chooser, FALSE);
    gtk_file_chooser_set_show_hidden(chooser, FALSE);
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.display_name.c_str());
      std::stringstream patterns(f.pattern);
      std::string p;
      while (std::getline(patterns, p, ';')) {
        // "*.*" means every file; here it would hide names without a dot.
        if (p == "*.*") p = "*";
        // "*.png;;*.jpg" splits into three pieces, and the empty middle one is skipped.
        if (!p.empty()) gtk_file_filter_add_pattern(filter, p.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          // Stays empty for any response but accept, which is how cancelling reaches the callers.
          std::vector<std::string> paths;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* n = names; n; n = n->next) {
              paths.emplace_back(static_cast<char*>(n->data));
              // The caller owns both the names and the list, so each name is freed once copied and
              // the list after the loop.
              g_free(n->data);
            }
            g_slist_free(names);
          }
          (*static_cast<Done*>(data))(std::move(paths));
          // Releases the reference held since creation. When the dialog goes, its handler is
          // disconnected and the Done deleted, so the answer has to be delivered before this.
          g_object_unref(d);
        }),
        new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
        GConnectFlags(0));
    // Returns at once; the worker goes on waiting until the response handler runs.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace tolvar::window
