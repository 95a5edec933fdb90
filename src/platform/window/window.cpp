#include "platform/window/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/utils/fs.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/shim.h"
#include "platform/desktop/log.h"
#include "platform/webpage/webpage.h"
#include "platform/window/gtk_desktop.h"
#include "platform/window/main_thread.h"

namespace tolvar::window {

namespace {

constexpr char kScheme[] = "tolvar";
constexpr std::string_view kOrigin = "tolvar://app";
constexpr char kStartPage[] = "tolvar://app/index.html";

// Test hook: with TOLVAR_WINDOW_PROBE=<file> the page reports through its
// title what it got over the bridge, and About is clicked once the version
// has arrived and the start hook has finished. The page then reloads itself
// twice (counted in window.name, which a reload keeps), so the JavaScript
// engines drop their old contexts while the test watches. Where the chat box
// is and what it attached go to the file as well, for the drop test.
constexpr char kProbeScript[] = R"JS((function () {
  var load = (Number(window.name.replace('probe-load:', '')) || 0) + 1;
  window.name = 'probe-load:' + load;
  var s = document.createElement('script');
  s.textContent = 'window.__tolvarInlineRan = true';
  document.head.appendChild(s);
  var csp = window.__tolvarInlineRan ? 'open' : 'enforced';
  var away = document.createElement('a');
  away.href = 'tolvar://elsewhere/index.html';
  document.body.appendChild(away);
  away.click();  // must be refused: the page stays and reports below
  tolvarRuntime.on('menu:show-about', function (v) { document.title = 'probe:about:' + JSON.stringify(v); });
  // Where the chat box is and what it attached, each change once (titles
  // set in quick succession would be merged).
  var said = {};
  function say(key, text) {
    if (said[key] !== text) window.webkit.messageHandlers.probe.postMessage('probe:' + key + ':' + (said[key] = text));
  }
  function look() {
    var box = document.querySelector('[data-testid=chat-input]');
    if (!box) return;
    var r = box.getBoundingClientRect();
    say('chat-input', [r.left, r.top, r.width, r.height].map(Math.round).join(' '));
    var paths = Array.prototype.map.call(box.querySelectorAll('[data-role=attachments] [title]:not(button)'),
                                         function (e) { return e.title; });
    if (paths.length) say('attached', JSON.stringify(paths));
    var error = box.querySelector('[data-role=error]');
    if (error) say('chat-error', error.textContent);
    say('drop-overlay', box.querySelector('[data-role=drop-overlay]') ? 'shown' : 'hidden');
  }
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true });
  window.addEventListener('resize', look);
  var version;
  tolvarBindings.cmd.App.GetVersion()
    .then(function (v) { version = v; return tolvarRuntime.clipboardText(); })
    .then(function (clip) {
      document.title = 'probe:version:' + JSON.stringify(version) + ' csp:' + csp + ' clipboard:' + typeof clip +
        ' load:' + load;
      if (load < 3) setTimeout(function () { location.reload(); }, 4000);
    }, function (e) { document.title = 'probe:error:' + e; });
})();)JS";

// With TOLVAR_WINDOW_PROBE_PASSIVE=1 as well, the probe only reports when
// the first bound call is answered, where the chat bar's parts and the
// theme button lie, which sidebar panel is open and whether the drop-downs'
// text fits them, and does nothing to the page, so a measurement of the
// window sees the program as a user starts it. Its look walks the whole page
// and lays it out at every change: a benchmark script that has read what it
// needs sets window.__tolvarProbeLayoutDone, and the looking stops.
constexpr char kPassiveProbeScript[] = R"JS((function () {
  tolvarBindings.cmd.App.GetVersion().then(function (v) { document.title = 'probe:version:' + JSON.stringify(v); },
                                          function (e) { document.title = 'probe:error:' + e; });
  function box(selector) {
    var e = document.querySelector(selector);
    if (!e) return '-';
    var r = e.getBoundingClientRect();
    return [r.left, r.top, r.right, r.bottom].map(Math.round).join(',');
  }
  // For each drop-down shown: the width of its chosen text and the room
  // inside its box, in pixels, and whether the toolkit draws it.
  var ruler = document.createElement('canvas').getContext('2d');
  function selects() {
    var out = [];
    document.querySelectorAll('select').forEach(function (e) {
      if (!e.offsetParent) return;
      var s = getComputedStyle(e);
      ruler.font = s.font;
      var o = e.options[e.selectedIndex];
      var room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      var native = (s.appearance || s.webkitAppearance || 'auto') !== 'none';  // the toolkit's arrow lies inside
      out.push(Math.ceil(ruler.measureText(o ? o.text : '').width) + '/' + Math.floor(room) + (native ? '/native' : ''));
    });
    return out.join(',') || '-';
  }
  var said = '';
  var watcher;
  function look() {
    if (window.__tolvarProbeLayoutDone) {
      watcher.disconnect();
      window.removeEventListener('resize', look);
      document.removeEventListener('transitionend', look, true);
      document.removeEventListener('transitioncancel', look, true);
      return;
    }
    var panel = document.querySelector('[data-testid=panel-header]');
    var text = 'view:' + innerWidth + ',' + innerHeight + ' send:' + box('[data-testid=send-button]') +
      ' hint:' + box('[data-role=send-hint]') + ' model:' + box('[data-testid=model-select]') +
      ' theme:' + box('[data-testid=theme-toggle]') + ' dark:' + document.documentElement.classList.contains('dark') +
      ' options:' + document.querySelectorAll('[data-testid=model-select] option').length +
      ' panel:' + (panel ? panel.textContent.trim().toLowerCase().replace(/\s+/g, '-') : '-') + ' selects:' + selects();
    if (text !== said) window.webkit.messageHandlers.probe.postMessage('probe:layout:' + (said = text));
  }
  watcher = new MutationObserver(look);
  watcher.observe(document.documentElement, { subtree: true, childList: true, attributes: true });
  window.addEventListener('resize', look);
  // A panel slides open, and on a busy machine its last change to the page
  // can come before the slide has ended: the end of a slide is looked at too.
  document.addEventListener('transitionend', look, true);
  document.addEventListener('transitioncancel', look, true);
})();)JS";

// With TOLVAR_WINDOW_PROBE_SCRIPT=<file> as well, the script in the file runs in
// the page after the probe's own, so a benchmark can drive the real window;
// it reports through the probe's message handler.

struct State {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<bridge::Bridge> bridge;
  GtkDesktop desktop;
  std::unique_ptr<GtkDialogs> dialogs;
  desktop::Shell shell;
  bool startup_done = false;  // main thread only
  std::map<std::string, GtkWidget*> menu_items;
  std::string probe_file;
  bool probe_version = false;
  bool probe_clicked = false;
  bool probe_passive = false;
  bool probe_geometry = false;
  std::string probe_script;
};

State* g_state = nullptr;  // one window per process, never destroyed
std::thread::id g_main_thread;

std::pair<Context, CancelFunc>& WindowScope() {
  static auto* scope = new std::pair<Context, CancelFunc>(WithCancel(Context::Background()));
  return *scope;
}

bool IsOwnPage(std::string_view uri) {
  return uri == kOrigin || (uri.starts_with(kOrigin) && uri.substr(kOrigin.size()).starts_with('/'));
}

void ServePage(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "/";
  if (path.empty() || path == "/") path = "/index.html";
  const webpage::File* file = IsOwnPage(uri) ? webpage::Find(path) : nullptr;
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(),
                                                             static_cast<gssize>(file->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // WebKit takes the bare type here; parameters such as charset make it
  // refuse style sheets.
  std::string_view mime = file->mime.substr(0, file->mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", webpage::kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // With headers of its own the response takes its type from them.
  soup_message_headers_append(headers, "Content-Type", std::string(file->mime).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean DrainToPage(gpointer) {
  // Main thread only: the same buffer for every hand-over, the batch
  // written into its script in one copy.
  static std::string script;
  bridge::DrainDeliveryScript(*g_state->bridge, script);
  if (script.empty() || !g_state->view) return G_SOURCE_REMOVE;
  webkit_web_view_evaluate_javascript(g_state->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  g_state->bridge->HandleMessage(text);
  g_free(text);
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsOwnPage(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Web links go to the system browser; every other address stays closed.
  std::string_view u(uri);
  if ((u.starts_with("http://") || u.starts_with("https://")) && desktop::IsOpenableURL(u)) {
    if (auto st = g_state->desktop.OpenURL(uri); !st) desktop::Log("[Window] Failed to open {}: {}", uri, st.error());
  } else {
    desktop::Log("[Window] Refused navigation to {}", uri);
  }
  return TRUE;
}

// Files dropped from outside: WebKit hides their paths from the page and,
// where the page does not take the drop, would open the file in place of the
// page. So a drop that carries local files is taken here and handed to the
// page as "window:files-dropped" with the paths and the point of the drop.
constexpr char kDroppedPaths[] = "tolvar-dropped-paths";

void OnDragDataReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                        gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);  // null unless the data is a URI list
  if (!uris) return;
  auto* paths = new std::vector<std::string>();
  for (gchar** u = uris; *u; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths->emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  // Kept with the drag itself, so it goes when the drag does.
  g_object_set_data_full(G_OBJECT(context), kDroppedPaths, paths,
                         [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
}

gboolean OnDragDrop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  auto* paths = static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(context), kDroppedPaths));
  if (!paths || paths->empty()) return FALSE;  // not files: the page has it as usual
  double zoom = webkit_web_view_get_zoom_level(g_state->view);
  g_state->bridge->Emit("window:files-dropped", Json{{"paths", *paths}, {"x", x / zoom}, {"y", y / zoom}});
  gtk_drag_finish(context, TRUE, FALSE, time);
  return TRUE;
}

void ProbeLine(const std::string& line) {
  if (FILE* f = std::fopen(g_state->probe_file.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void ProbeMaybeClickAbout() {
  if (!g_state->probe_version || !g_state->startup_done || g_state->probe_clicked || g_state->probe_passive) return;
  auto it = g_state->menu_items.find("About Tolvar");
  if (it == g_state->menu_items.end()) return;
  g_state->probe_clicked = true;
  gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
}

void OnTitle(GObject*, GParamSpec*, gpointer) {
  const gchar* title = webkit_web_view_get_title(g_state->view);
  std::string t = title ? title : "";
  if (!t.starts_with("probe:")) return;
  if (!g_state->probe_geometry) {
    g_state->probe_geometry = true;
    GtkWidget* view = GTK_WIDGET(g_state->view);
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    gint x = 0, y = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(view, g_state->window, 0, 0, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(g_state->window), &ox, &oy);
    ProbeLine(fmt::format("geometry {} {} {} {}", x + ox, y + oy, a.width, a.height));
  }
  ProbeLine(t);
  if (t.starts_with("probe:version:")) {
    g_state->probe_version = true;
    ProbeMaybeClickAbout();
  }
}

GtkWidget* BuildMenuBar(const std::vector<Menu>& menus) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& menu : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(menu.label.c_str());
    GtkWidget* sub = gtk_menu_new();
    for (const auto& item : menu.items) {
      if (item.label.empty()) {
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      g_state->menu_items[item.label] = w;
      if (item.action) {
        g_signal_connect_data(
            w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
            new std::function<void()>(item.action),
            [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), w);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

// The page's process measures its own footprint by reading /proc/self/smaps
// on its main thread, every 30 s by default. With a long conversation on the
// page (thousands of mappings, hundreds of MB) one read holds the page for
// 100 to 300 ms, and a key typed then waits for it. The measure is acted on
// only past a third of the process's limit (about 1 GB), and a machine
// running low on memory still reaches the page through the monitor of our
// own process, which reads the system's figures on a thread of its own; so
// the page measures itself once an hour.
constexpr double kPageMemoryPollSeconds = 3600;

WebKitWebContext* NewWebContext() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kPageMemoryPollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  return context;
}

WebKitWebView* BuildWebView(const Options& options) {
  // Kept for the life of the program, as the window is.
  WebKitWebContext* context = NewWebContext();
  webkit_web_context_register_uri_scheme(context, kScheme, ServePage, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::tolvar", G_CALLBACK(OnScriptMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "tolvar");
  std::string shim = bridge::BridgeScript(options.registry ? options.registry->Names() : std::vector<std::string>{},
                                          bridge::Carrier::kWebKit);
  // The bindings exist only in our own page, whatever else might load.
  static const gchar* const kOwnPageOnly[] = {"tolvar://app/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPageOnly, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!g_state->probe_file.empty()) {
    g_signal_connect(content, "script-message-received::probe",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                       gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                       ProbeLine(text);
                       g_free(text);
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "probe");
    WebKitUserScript* probe = webkit_user_script_new(g_state->probe_passive ? kPassiveProbeScript : kProbeScript,
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kOwnPageOnly, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
    if (!g_state->probe_script.empty()) {
      WebKitUserScript* extra = webkit_user_script_new(g_state->probe_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kOwnPageOnly, nullptr);
      webkit_user_content_manager_add_script(content, extra);
      webkit_user_script_unref(extra);
    }
  }

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (!g_state->probe_file.empty()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  GdkRGBA bg{options.background[0] / 255.0, options.background[1] / 255.0, options.background[2] / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  // Ahead of the web view's own handlers.
  g_signal_connect(view, "drag-data-received", G_CALLBACK(OnDragDataReceived), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(OnDragDrop), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // no new windows
                   }),
                   nullptr);
  if (!g_state->probe_file.empty()) g_signal_connect(view, "notify::title", G_CALLBACK(OnTitle), nullptr);
  // A crashed page would leave the window blank; start it again.
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                     desktop::Log("[Window] The page's process ended unexpectedly; reloading");
                     webkit_web_view_load_uri(v, kStartPage);
                   }),
                   nullptr);
  return view;
}

}  // namespace

const Context& WindowContext() { return WindowScope().first; }

bool OnMainThread() { return std::this_thread::get_id() == g_main_thread; }

void PrepareEnvironment() {
  // Some graphics stacks show a blank web view with the DMA-BUF renderer.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
  // The page's start-up code runs a few thousand times at most: compiling it
  // to machine code gains nothing and costs the page's process some 6 MB
  // (the compilers' own code paged in, the code they write). Code that stays
  // hot, such as long answers being rendered, is still compiled, after ten
  // times the engine's usual number of runs. Read by the page's process,
  // which inherits them; a value set outside wins.
  for (const auto& [name, runs] : {std::pair{"JSC_thresholdForJITSoon", "1000"},
                                   {"JSC_thresholdForJITAfterWarmUp", "5000"},
                                   {"JSC_thresholdForOptimizeSoon", "10000"},
                                   {"JSC_thresholdForOptimizeAfterWarmUp", "10000"}}) {
    setenv(name, runs, /*overwrite=*/0);
  }
}

Status Run(const Options& options) {
  if (g_state) return Fail("the window is already open");
  if (!gtk_init_check(nullptr, nullptr)) return Fail("cannot open the window: no display available");
  g_main_thread = std::this_thread::get_id();
  std::string probe_script;
  if (const char* script = std::getenv("TOLVAR_WINDOW_PROBE_SCRIPT"); script && *script) {
    auto text = ReadFile(script);
    if (!text) return std::unexpected(Wrap(text.error(), "window probe script"));
    probe_script = std::move(*text);
  }

  g_state = new State();
  if (const char* probe = std::getenv("TOLVAR_WINDOW_PROBE"); probe && *probe) g_state->probe_file = probe;
  if (const char* passive = std::getenv("TOLVAR_WINDOW_PROBE_PASSIVE")) {
    g_state->probe_passive = passive == std::string_view("1");
  }
  g_state->probe_script = std::move(probe_script);
  static const bridge::Registry kEmpty;
  g_state->bridge = std::make_unique<bridge::Bridge>(options.registry ? *options.registry : kEmpty, g_state->desktop,
                                                     [] { g_idle_add(DrainToPage, nullptr); });

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_state->window = window;
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  gtk_widget_set_size_request(window, options.min_width, options.min_height);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);

  g_state->dialogs = std::make_unique<GtkDialogs>(GTK_WINDOW(window));
  g_state->shell = desktop::Shell{g_state->bridge.get(), g_state->dialogs.get(), &g_state->desktop};

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (!options.menu.empty()) gtk_box_pack_start(GTK_BOX(box), BuildMenuBar(options.menu), FALSE, FALSE, 0);
  WebKitWebView* view = BuildWebView(options);
  g_state->view = view;
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_state->view = nullptr; }), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  // A polite stop from the terminal or the session closes the window, so
  // the stop hook still runs.
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      if (g_state->window) gtk_window_close(GTK_WINDOW(g_state->window));
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_state->window = nullptr; }), nullptr);

  if (options.maximised) gtk_window_maximize(GTK_WINDOW(window));
  webkit_web_view_load_uri(view, kStartPage);
  gtk_widget_show_all(window);

  std::jthread startup([&options] {
    if (options.on_startup) options.on_startup(g_state->shell);
    g_idle_add([](gpointer) -> gboolean {
      g_state->startup_done = true;
      if (!g_state->probe_file.empty()) ProbeMaybeClickAbout();
      return G_SOURCE_REMOVE;
    }, nullptr);
  });

  gtk_main();

  // Closed: wake every worker that waits for the main thread, drop what is
  // still on its way to the page, then wait for the start hook.
  WindowScope().second();
  g_state->bridge->Close();
  startup.join();
  if (options.on_shutdown) options.on_shutdown();
  return Ok();
}

}  // namespace tolvar::window
