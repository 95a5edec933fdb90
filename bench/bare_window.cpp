// The reference for the window's memory and start-up: a bare GTK 3 +
// WebKitGTK 4.1 window showing a one-line page from a custom scheme. Writes
// "ready <epoch ms>" to the file given as its argument once the page has run
// its script, and "frame <epoch ms>" once it has shown its first frame.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title></head>"
    "<body>Bare window<script>document.title = 'ready';"
    "requestAnimationFrame(function () { setTimeout(function () { document.title = 'frame' }, 0) })"
    "</script></body></html>";
const char* g_marker = nullptr;

void Serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, std::strlen(kPage), "text/html");
  g_object_unref(stream);
}

void OnTitle(GObject* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  if (!g_marker || !title || (std::strcmp(title, "ready") != 0 && std::strcmp(title, "frame") != 0)) return;
  if (FILE* f = std::fopen(g_marker, "a")) {
    std::fprintf(f, "%s %lld\n", title, static_cast<long long>(g_get_real_time() / 1000));
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);  // as the program does
  if (!gtk_init_check(&argc, &argv)) return 1;
  g_marker = argc > 1 ? argv[1] : nullptr;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", Serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "notify::title", G_CALLBACK(OnTitle), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
