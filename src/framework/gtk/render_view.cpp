// The render view on WebKitGTK: per render a GtkOffscreenWindow (never mapped on any screen)
// holding a new web view; the HTML is loaded without a base address and, once loaded,
// printed by a WebKitPrintOperation into the output file as an A4 PDF.
//
// `VantiroDocRender` is the per-render delegate: it owns the render's `DocRenderState` and
// receives the view's and the print operation's signals. GObject signals take a plain
// function and a data pointer, so no class has to be defined at run time: the static
// handlers below, connected with the delegate as their data, stand in for the registered
// class, and the delegate's lifetime is the list's shared_ptr.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "base/fatal.h"
#include "framework/gtk/app_core.h"
#include "framework/gtk/gobject_ptr.h"
#include "framework/render_view.h"

namespace vantiro::fw {

namespace {

using gtk::GCharsPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

constexpr const char* kNotOnMainThread = "Not on the main thread.";
constexpr const char* kNotDrawn = "The document could not be drawn.";

// The page-setup margin on every side. With no margin at all, WebKitGTK cuts table rows at
// the page breaks so that a row's last line can be lost from both pages (measured with a
// 600-row invoice: 14 rows lost at 0 mm, 3 at 3 mm, none at 5 mm).
constexpr double kPageMarginMm = 5.0;

// Renders share the web process of one hidden host view: a new view of its own would start a
// fresh web process for every render (about 250 ms before anything is drawn). A web process
// keeps what its pages leave behind (memory cache, script heap, font and image caches), so
// the host is replaced after this many renders, or at once when a render in its process hung
// or the process ended; the old process ends when its last view has gone.
constexpr unsigned kRendersPerHost = 40;

// A script that never returns holds the shared web process, and with it every render in
// that process. While renders are in flight the host's own page is asked a trivial question
// (whether it could copy) every kProbeEvery; when it has not answered after kStuckAfter, the process
// is busy with something that is not drawing (nothing of a normal render holds it that
// long). The host is then retired, so new renders go to a fresh one, and when it holds more
// than one unfinished render, each of them starts again in a web process of its own (we
// cannot tell which one holds the process) and the stuck process is ended. A render that
// is alone in its process is left to finish or to time out.
constexpr guint kProbeEveryMs = 250;
constexpr gint64 kStuckAfterUs = 1000 * 1000;

// A GtkWidget toplevel that we hold a reference on; closing destroys it, then releases it.
struct WindowRef {
  GtkWidget* widget = nullptr;
  void close() {
    if (widget == nullptr) return;
    gtk_widget_destroy(widget);
    g_object_unref(widget);
    widget = nullptr;
  }
};

struct RenderHost {
  WindowRef window;
  GObjectPtr<WebKitWebView> view;
  unsigned renders = 0;
  bool retired = false;
  uint64_t generation = 0;
  gint64 probe_sent = 0;  // monotonic time of the unanswered probe; 0 when none

  ~RenderHost() {
    view.reset();
    window.close();
  }
};

struct DocRenderState {
  std::string output_path;
  uint64_t key = 0;
  std::optional<RenderReplySender> reply;
  std::optional<WindowRef> window;
  std::optional<GObjectPtr<WebKitWebView>> web_view;
  std::optional<GObjectPtr<WebKitPrintOperation>> print_operation;
  uint64_t host_generation = 0;  // 0: a web process of the render's own
  gint64 started_us = 0;         // monotonic times, for render_view_stats
  gint64 loaded_us = 0;
  gtk::GBytesPtr html;           // kept to start again elsewhere
};

class VantiroDocRender {
 public:
  explicit VantiroDocRender(DocRenderState state) : state(std::move(state)) {}
  ~VantiroDocRender() {
    // A render that was never closed (the process is ending) still lets go of its widgets.
    if (state.print_operation) state.print_operation->reset();
    if (state.web_view) state.web_view->reset();
    if (state.window) state.window->close();
  }
  VantiroDocRender(const VantiroDocRender&) = delete;
  VantiroDocRender& operator=(const VantiroDocRender&) = delete;

  DocRenderState state;
};

// The UI thread's list of live render delegates, in the order of creation, and its host.
// Both are left alone at process exit: WebKit's objects must not be torn down after its
// own shutdown has begun.
std::vector<std::shared_ptr<VantiroDocRender>>& live_list() {
  thread_local auto* list = new std::vector<std::shared_ptr<VantiroDocRender>>;
  return *list;
}
thread_local RenderHost* host = nullptr;
thread_local uint64_t hosts_made = 0;
thread_local int64_t last_load_us = 0;
thread_local int64_t last_print_us = 0;

void send_render_result(VantiroDocRender& render, Status result) {
  std::optional<RenderReplySender> reply = std::exchange(render.state.reply, std::nullopt);
  if (!reply) return;  // the one reply has been sent
  (void)std::move(*reply).send(std::move(result));
}

void retire_host(uint64_t generation) {
  if (host != nullptr && host->generation == generation) host->retired = true;
}

void on_host_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  retire_host(reinterpret_cast<uintptr_t>(data));
}

RenderHost& current_host(App app) {
  if (host != nullptr && !host->retired && host->renders < kRendersPerHost) return *host;
  delete std::exchange(host, nullptr);
  auto made = std::make_unique<RenderHost>();
  made->generation = ++hosts_made;
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.core().web_context.get(), nullptr));
  made->view = GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Renders print only to GTK's file printer. Left to itself, each print operation loads
  // every print backend, lists the CUPS queues and, without a session bus, starts
  // dbus-launch to look for one: that was more than half of a one-page render's print time
  // (the application's own printing goes through libcups, not GTK).
  if (GtkSettings* gtk_settings = gtk_settings_get_default()) {
    g_object_set(gtk_settings, "gtk-print-backends", "file", nullptr);
  }
  GtkWidget* window = gtk_offscreen_window_new();
  made->window.widget = GTK_WIDGET(g_object_ref(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_host_process_ended),
                   reinterpret_cast<gpointer>(static_cast<uintptr_t>(made->generation)));
  // Loading something starts the web process that the renders then share.
  gtk::GBytesPtr blank(g_bytes_new_static("<!doctype html>", 15));
  webkit_web_view_load_bytes(view, blank.get(), "text/html", "UTF-8", nullptr);
  host = made.release();
  return *host;
}


// The shared host's renders that have not replied yet.
std::vector<std::shared_ptr<VantiroDocRender>> unfinished_on(uint64_t generation) {
  std::vector<std::shared_ptr<VantiroDocRender>> out;
  for (auto& r : live_list()) {
    if (r->state.host_generation == generation && r->state.reply && r->state.web_view) out.push_back(r);
  }
  return out;
}

void attach_view(App app, VantiroDocRender& render, WebKitWebView* related);
thread_local bool probing = false;

thread_local uint64_t renders_isolated = 0;

void on_probe_answered(GObject* source, GAsyncResult* result, gpointer data) {
  // Only that it answered matters, not the value; the data is the host's generation.
  GError* error = nullptr;
  (void)webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(source), result, &error);
  GErrorPtr owned(error);
  const auto generation = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  if (host != nullptr && host->generation == generation) host->probe_sent = 0;
}

// Every renderer of the stuck host starts again, each in a web process of its own.
void isolate_renders_of(App app, RenderHost& stuck) {
  stuck.retired = true;
  auto renders = unfinished_on(stuck.generation);
  if (renders.size() < 2) return;
  for (auto& render : renders) {
    DocRenderState& st = render->state;
    if (st.web_view && *st.web_view) g_signal_handlers_disconnect_by_data(st.web_view->get(), render.get());
    if (st.print_operation && *st.print_operation) {
      g_signal_handlers_disconnect_by_data(st.print_operation->get(), render.get());
    }
    st.print_operation.reset();
    st.web_view.reset();
    if (st.window) st.window->close();
    st.window.reset();
    st.host_generation = 0;
    ++renders_isolated;
    attach_view(app, *render, nullptr);
  }
  // Nothing that still counts runs in the stuck process; end it rather than let it spin.
  if (stuck.view) webkit_web_view_terminate_web_process(stuck.view.get());
}

gboolean on_probe_tick(gpointer data) {
  App app = *static_cast<App*>(data);
  if (host == nullptr || host->retired || unfinished_on(host->generation).empty()) {
    probing = false;
    return G_SOURCE_REMOVE;
  }
  const gint64 now = g_get_monotonic_time();
  if (host->probe_sent == 0) {
    host->probe_sent = now;
    // Answered by the web process's main thread, like a script, without a script value
    // (and so without a JavaScript engine) on our side.
    webkit_web_view_can_execute_editing_command(host->view.get(), WEBKIT_EDITING_COMMAND_COPY, nullptr,
                                                on_probe_answered,
                                                reinterpret_cast<gpointer>(static_cast<uintptr_t>(host->generation)));
  } else if (now - host->probe_sent > kStuckAfterUs) {
    isolate_renders_of(app, *host);
    probing = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void start_probing(App app) {
  if (probing) return;
  probing = true;
  g_timeout_add_full(G_PRIORITY_DEFAULT, kProbeEveryMs, on_probe_tick, new App(app),
                     [](gpointer data) { delete static_cast<App*>(data); });
}

GObjectPtr<GtkPrintSettings> render_print_settings(const std::string& output_path) {
  GObjectPtr<GtkPrintSettings> settings(gtk_print_settings_new());
  // The file printer of GTK's "file" print backend; its name is GTK's own, translated.
  gtk_print_settings_set_printer(settings.get(), g_dgettext("gtk30", "Print to File"));
  GErrorPtr error;
  GError* raw = nullptr;
  GCharsPtr uri(g_filename_to_uri(output_path.c_str(), nullptr, &raw));
  error.reset(raw);
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri ? uri.get() : "");
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  // No scale of our own: WebKit shrinks the page, laid out at the view's width, to fit the
  // printable width.
  return settings;
}

GObjectPtr<GtkPageSetup> render_page_setup() {
  GObjectPtr<GtkPageSetup> setup(gtk_page_setup_new());
  GtkPaperSize* a4 =
      gtk_paper_size_new_custom("vantiro-a4", "A4", kRenderPageWidthPt, kRenderPageHeightPt, GTK_UNIT_POINTS);
  gtk_page_setup_set_paper_size(setup.get(), a4);
  gtk_paper_size_free(a4);
  gtk_page_setup_set_orientation(setup.get(), GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_page_setup_set_top_margin(setup.get(), kPageMarginMm, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(setup.get(), kPageMarginMm, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(setup.get(), kPageMarginMm, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(setup.get(), kPageMarginMm, GTK_UNIT_MM);
  return setup;
}

void on_print_finished(WebKitPrintOperation*, gpointer data) {
  auto* render = static_cast<VantiroDocRender*>(data);
  if (render->state.reply && render->state.loaded_us != 0) {
    last_load_us = render->state.loaded_us - render->state.started_us;
    last_print_us = g_get_monotonic_time() - render->state.loaded_us;
  }
  send_render_result(*render, {});
}

// WebKit emits "finished" after "failed" as well; the failure, sent first, is the reply.
void on_print_failed(WebKitPrintOperation*, GError*, gpointer data) {
  send_render_result(*static_cast<VantiroDocRender*>(data), fail(kNotDrawn));
}

VantiroDocRender* find_live(VantiroDocRender* raw) {
  for (auto& r : live_list()) {
    if (r.get() == raw) return raw;
  }
  return nullptr;
}

void on_load_finished(VantiroDocRender& render, WebKitWebView* view) {
  // A closed render prints nothing; neither does one whose reply has gone (a failed load).
  if (!render.state.window || !render.state.reply) return;
  render.state.loaded_us = g_get_monotonic_time();
  // The print call may run a nested main loop while GTK looks up its printers, so a queued
  // close of this very render can run inside it: keep the delegate alive across the call.
  std::shared_ptr<VantiroDocRender> keep;
  for (auto& r : live_list()) {
    if (r.get() == &render) keep = r;
  }
  GObjectPtr<WebKitPrintOperation> operation(webkit_print_operation_new(view));
  auto settings = render_print_settings(render.state.output_path);
  auto setup = render_page_setup();
  webkit_print_operation_set_print_settings(operation.get(), settings.get());
  webkit_print_operation_set_page_setup(operation.get(), setup.get());
  g_signal_connect(operation.get(), "finished", G_CALLBACK(on_print_finished), &render);
  g_signal_connect(operation.get(), "failed", G_CALLBACK(on_print_failed), &render);
  GObjectPtr<WebKitPrintOperation> op(WEBKIT_PRINT_OPERATION(g_object_ref(operation.get())));
  // A previous operation of this view (a page that navigated itself) keeps running, but its
  // result no longer reaches this render.
  if (render.state.print_operation && *render.state.print_operation) {
    g_signal_handlers_disconnect_by_data(render.state.print_operation->get(), &render);
  }
  render.state.print_operation = std::move(operation);
  webkit_print_operation_print(op.get());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* render = find_live(static_cast<VantiroDocRender*>(data));
  if (render != nullptr) on_load_finished(*render, view);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* render = static_cast<VantiroDocRender*>(data);
  const char* text = error != nullptr && error->message != nullptr ? error->message : kNotDrawn;
  send_render_result(*render, fail(text));
  return TRUE;  // no error page: nothing more is drawn for this render
}

// A web process that crashed or was ended never finishes the load or the print; answering at
// once spares the caller the whole wait.
void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* render = static_cast<VantiroDocRender*>(data);
  if (render->state.host_generation != 0) retire_host(render->state.host_generation);
  send_render_result(*render, fail(kNotDrawn));
}

// A document never opens windows of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// What a document being rendered may load as itself or in its frames: what it carries (about:,
// data: and blob: documents). A document has no host of its own, so every web address is
// another host's: neither the document nor any frame of it goes there, and nothing is asked of
// that host (the rule of window "main" for a page without a host, less the browser). This also
// keeps the frames of other programs on this computer from calling page commands from inside
// a render.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const char* scheme = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;
  const std::string_view s = scheme != nullptr ? scheme : "";
  if (s == "about" || s == "data" || s == "blob") {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace

namespace {

// A new off-screen window and view for the render, related to `related` (sharing its web
// process) or in a web process of its own, loading the render's HTML.
void attach_view(App app, VantiroDocRender& render, WebKitWebView* related) {
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), kRenderViewWidth, kRenderViewHeight);
  WindowRef window_ref{GTK_WIDGET(g_object_ref(window))};

  auto* view = related != nullptr
                   ? WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(related))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                  app.core().web_context.get(), nullptr));
  GObjectPtr<WebKitWebView> view_ref(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
  if (related == nullptr) {
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), FALSE);
  }
  gtk_widget_set_size_request(GTK_WIDGET(view), kRenderViewWidth, kRenderViewHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // An offscreen window is drawn into memory only; showing it maps nothing on any screen,
  // and the view needs a realized, sized widget to lay the page out.
  gtk_widget_show_all(window);

  render.state.window = window_ref;
  render.state.web_view = std::move(view_ref);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &render);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &render);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_ended), &render);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &render);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // The whole text, NUL characters included, as UTF-8 HTML with no base address.
  webkit_web_view_load_bytes(view, render.state.html.get(), "text/html", "UTF-8", nullptr);
}

}  // namespace

void start_render_job(App app, RenderJob job) {
  if (!app.is_ui_thread()) {
    (void)std::move(job.reply).send(fail(kNotOnMainThread));
    return;
  }
  RenderHost& shared = current_host(app);
  ++shared.renders;

  DocRenderState state;
  state.output_path = std::move(job.output_path);
  state.key = job.key;
  state.reply.emplace(std::move(job.reply));
  state.host_generation = shared.generation;
  state.html = gtk::GBytesPtr(g_bytes_new(job.html.data(), job.html.size()));
  state.started_us = g_get_monotonic_time();
  job.html.clear();
  auto render = std::make_shared<VantiroDocRender>(std::move(state));
  live_list().push_back(render);
  attach_view(app, *render, shared.view.get());
  start_probing(app);
}

void close_render_job(App, uint64_t key) {
  auto it = std::find_if(live_list().begin(), live_list().end(),
                         [key](const std::shared_ptr<VantiroDocRender>& r) { return r->state.key == key; });
  if (it == live_list().end()) return;
  std::shared_ptr<VantiroDocRender> render = std::move(*it);
  live_list().erase(it);
  DocRenderState& st = render->state;

  std::optional<GObjectPtr<WebKitWebView>> view = std::exchange(st.web_view, std::nullopt);
  std::optional<GObjectPtr<WebKitPrintOperation>> operation = std::exchange(st.print_operation, std::nullopt);
  std::optional<WindowRef> window = std::exchange(st.window, std::nullopt);

  // No signal of the view or of its print operation reaches the delegate from here on.
  if (view && *view) g_signal_handlers_disconnect_by_data(view->get(), render.get());
  if (operation && *operation) g_signal_handlers_disconnect_by_data(operation->get(), render.get());

  // A render closed without its reply hung or took too long. When its web process has
  // stopped answering (a script that never returns), end that process, since it would
  // otherwise spin on, and move later renders to a fresh one.
  if (st.reply) {
    if (st.host_generation != 0) {
      retire_host(st.host_generation);
      if (view && *view && !webkit_web_view_get_is_web_process_responsive(view->get())) {
        webkit_web_view_terminate_web_process(view->get());
      }
    } else if (view && *view) {
      webkit_web_view_terminate_web_process(view->get());  // alone in its process
    }
  }

  operation.reset();  // released, not cancelled
  if (window) window->close();
  view.reset();
  // The delegate goes with the last reference; its reply, if still unsent, closes then.
}

RenderViewStats render_view_stats() {
  RenderViewStats stats;
  stats.live_renders = live_list().size();
  stats.hosts_made = hosts_made;
  stats.host_renders = host != nullptr ? host->renders : 0;
  stats.renders_isolated = renders_isolated;
  stats.last_load_us = last_load_us;
  stats.last_print_us = last_print_us;
  return stats;
}

}  // namespace vantiro::fw
