#include "framework/gtk/web_window.h"

#include <unistd.h>

#include <libsoup/soup.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "framework/download_name.h"
#include "framework/gtk/app_core.h"
#include "framework/gtk/gobject_ptr.h"
#include "framework/gtk/ipc_scheme.h"
#include "framework/gtk/menu_bar.h"

namespace vantiro::fw::gtk {

namespace {

// What one download carries between its signals.
struct DownloadState {
  App app;
  std::weak_ptr<WebWindow> window;
  std::string url;
  std::string file_name;  // the name it was to have on disk
  std::optional<std::string> destination;
  bool failed = false;
  bool refused = false;  // cancelled because no policy let it go on
  std::string error;     // why it failed
};

std::string request_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// WebKit writes a download to its destination with this appended and renames the file when
// the transfer is complete, so a destination's name must leave room for it.
constexpr std::string_view kPartialSuffix = ".wkdownload";

// The longest file name the folder's file system takes.
size_t name_max(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    if (std::filesystem::exists(p, ec)) {
      long n = ::pathconf(p.c_str(), _PC_NAME_MAX);
      return n > 0 && static_cast<size_t>(n) < kFileNameMaxBytes ? static_cast<size_t>(n) : kFileNameMaxBytes;
    }
    if (p == p.parent_path()) break;
  }
  return kFileNameMaxBytes;
}

// Where the framework proposes to put a download: the user's download folder under the last
// component of the suggested name (cut to the file system's limit, less the room of WebKit's
// partial file), numbered " (1)", " (2)", ... rather than overwriting a file that is already
// there.
std::string proposed_destination(std::string_view suggested) {
  namespace fs = std::filesystem;
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path folder = downloads != nullptr ? fs::path(downloads) : fs::path(g_get_home_dir()) / "Downloads";
  size_t max = name_max(folder) - kPartialSuffix.size();
  std::string name = download_file_name(suggested, max);
  fs::path candidate = folder / name;
  std::error_code ec;
  if (!fs::exists(candidate, ec)) return candidate.string();
  for (int n = 1; n < 10000; ++n) {
    candidate = folder / numbered_file_name(name, n, max);
    if (!fs::exists(candidate, ec)) break;
  }
  return candidate.string();
}

// Tells the policy that the download ended without a file, and why.
void report_failure(DownloadState* st, std::string why) {
  st->failed = true;
  if (st->error.empty()) st->error = std::move(why);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* st = static_cast<DownloadState*>(data);
  auto window = st->window.lock();
  if (!window || !window->spec().on_download) {
    st->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Requested;
  event.url = st->url;
  event.suggested_name = suggested ? suggested : "";
  event.destination = proposed_destination(event.suggested_name);
  st->file_name = std::filesystem::path(*event.destination).filename().string();
  bool allow = window->spec().on_download(event);
  if (!allow || !event.destination) {
    st->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  st->destination = event.destination;
  st->file_name = std::filesystem::path(*event.destination).filename().string();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*event.destination).parent_path(), ec);
  GCharsPtr uri(g_filename_to_uri(event.destination->c_str(), nullptr, nullptr));
  if (!uri) {
    report_failure(st, "its file name cannot be used");
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  report_failure(static_cast<DownloadState*>(data),
                 error != nullptr && error->message != nullptr ? error->message : "the transfer failed");
}

void on_download_finished(WebKitDownload*, gpointer data) {
  auto* st = static_cast<DownloadState*>(data);
  auto window = st->window.lock();
  // A download the policy refused ends without a word; every other one that fails is
  // reported, so that it never ends in silence.
  if (!window || !window->spec().on_download || st->refused || (!st->destination && !st->failed)) return;
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Finished;
  event.url = st->url;
  event.suggested_name = st->file_name;
  event.destination = st->failed ? std::nullopt : st->destination;
  event.success = !st->failed;
  event.error = st->error;
  window->spec().on_download(event);
}

}  // namespace

Result<std::shared_ptr<WebWindow>> WebWindow::create(App app, WindowSpec spec) {
  std::shared_ptr<WebWindow> self(new WebWindow(app, std::move(spec)));
  AppCore& core = app.core();

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  {
    const std::string carrier = ipc_bridge_script(core.ipc_key);
    WebKitUserScript* s =
        webkit_user_script_new_for_world(carrier.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), s);
    webkit_user_script_unref(s);
  }
  for (const auto& script : core.context.global_scripts) {
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), s);
    webkit_user_script_unref(s);
  }
  if (self->spec_.init_script) {
    WebKitUserScript* s =
        webkit_user_script_new(self->spec_.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), s);
    webkit_user_script_unref(s);
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context.get(),
                                            "user-content-manager", content.get(), nullptr));
  if (view == nullptr) return fail("The web view could not be created.");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return fail("The window could not be created.");
  self->window_ = window;
  self->view_ = WEBKIT_WEB_VIEW(view);

  WebKitSettings* settings = webkit_web_view_get_settings(self->view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  gtk_window_set_title(GTK_WINDOW(window), self->spec_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), self->spec_.width, self->spec_.height);
  if (self->spec_.min_size) {
    GdkGeometry hints{};
    hints.min_width = self->spec_.min_size->first;
    hints.min_height = self->spec_.min_size->second;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (self->spec_.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // A vertical box so that the application's menu bar can stand above the web view.
  self->box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(self->box_), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), self->box_);

  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), self.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), self.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), self.get());
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), self.get());
  if (core.menu) self->attach_menu();
  return self;
}

WebWindow::~WebWindow() = default;

void WebWindow::start() {
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, spec_.url.c_str());
}

void WebWindow::attach_menu() {
  if (closed_ || box_ == nullptr) return;
  if (menu_bar_ != nullptr) {
    gtk_widget_destroy(menu_bar_);
    menu_bar_ = nullptr;
  }
  if (accel_group_ != nullptr) {
    gtk_window_remove_accel_group(GTK_WINDOW(window_), accel_group_);
    accel_group_ = nullptr;
  }
  AppCore& core = app_.core();
  if (!core.menu) return;
  GObjectPtr<GtkAccelGroup> accel(gtk_accel_group_new());
  GtkWidget* bar = build_menu_bar(app_, weak_from_this(), *core.menu, accel.get());
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel.get());  // the window keeps its own reference
  accel_group_ = accel.get();
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  menu_bar_ = bar;
}

Status WebWindow::on_ui(std::function<void(WebWindow&)> action) {
  if (app_.is_ui_thread()) {
    if (closed_) return fail("The window is closed.");
    action(*this);
    return {};
  }
  std::weak_ptr<WebWindow> weak = weak_from_this();
  app_.post([weak, action = std::move(action)] {
    if (auto self = weak.lock(); self && !self->closed_) action(*self);
  });
  return {};
}

Status WebWindow::eval(std::string script) {
  return on_ui([script = std::move(script)](WebWindow& w) { w.run_script(Script{script, nullptr}); });
}

void WebWindow::eval_with_result(std::string script, std::function<void(Result<std::string>)> done) {
  auto shared = std::make_shared<std::function<void(Result<std::string>)>>(std::move(done));
  auto status = on_ui([script = std::move(script), shared](WebWindow& w) {
    w.run_script(Script{script, std::move(*shared)});
  });
  if (!status) (*shared)(fail(status.error()));
}

void WebWindow::run_script(Script script) {
  if (!page_loaded_) {
    held_scripts_.push_back(std::move(script));
    return;
  }
  evaluate_now(std::move(script));
}

void WebWindow::evaluate_now(Script script) {
  if (!script.done) {
    webkit_web_view_evaluate_javascript(view_, script.text.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  auto* callback = new std::function<void(Result<std::string>)>(std::move(script.done));
  webkit_web_view_evaluate_javascript(
      view_, script.text.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* raw = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw);
        GErrorPtr error(raw);
        if (value == nullptr) {
          (*cb)(fail(error ? error.get()->message : "The script failed."));
          return;
        }
        GObjectPtr<JSCValue> owned(value);
        GCharsPtr json(jsc_value_to_json(value, 0));
        (*cb)(std::string(json ? json.get() : "null"));
      },
      callback);
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->page_loaded_ = false;
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  // A failed load finishes too: the scripts then meet the error page, as they would have
  // met any page the window was showing.
  self->page_loaded_ = true;
  std::vector<Script> held = std::exchange(self->held_scripts_, {});
  for (auto& script : held) {
    if (self->closed_) {
      if (script.done) script.done(fail("The window is closed."));
      continue;
    }
    self->evaluate_now(std::move(script));
  }
}

Status WebWindow::navigate(std::string url) {
  return on_ui([url = std::move(url)](WebWindow& w) { webkit_web_view_load_uri(w.view_, url.c_str()); });
}

Status WebWindow::reload() {
  return on_ui([](WebWindow& w) { webkit_web_view_reload(w.view_); });
}

Status WebWindow::close() {
  return on_ui([](WebWindow& w) { gtk_widget_destroy(w.window_); });
}

Status WebWindow::unminimize() {
  return on_ui([](WebWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

Status WebWindow::show() {
  return on_ui([](WebWindow& w) { gtk_widget_show_all(w.window_); });
}

Status WebWindow::set_focus() {
  return on_ui([](WebWindow& w) {
    gtk_window_present(GTK_WINDOW(w.window_));
    gtk_widget_grab_focus(GTK_WIDGET(w.view_));
  });
}

void WebWindow::snapshot_png(std::string path, std::function<void(Status)> done) {
  struct Job {
    std::string path;
    std::function<void(Status)> done;
  };
  auto* job = new Job{std::move(path), std::move(done)};
  auto status = on_ui([job](WebWindow& w) {
    webkit_web_view_get_snapshot(
        w.view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          GError* raw = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw);
          GErrorPtr error(raw);
          if (surface == nullptr) {
            job->done(fail(error ? error.get()->message : "The page could not be drawn."));
            return;
          }
          cairo_status_t st = cairo_surface_write_to_png(surface, job->path.c_str());
          cairo_surface_destroy(surface);
          if (st != CAIRO_STATUS_SUCCESS) {
            job->done(fail("The picture could not be written."));
          } else {
            job->done({});
          }
        },
        job);
  });
  if (!status) {
    std::unique_ptr<Job> owned(job);
    owned->done(fail(status.error()));
  }
}

std::string WebWindow::url() const {
  if (closed_ || view_ == nullptr) return {};
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* raw = static_cast<WebWindow*>(data);
  std::shared_ptr<WebWindow> self = raw->shared_from_this();  // keeps it alive to the end
  g_signal_handlers_disconnect_by_data(self->view_, raw);
  g_signal_handlers_disconnect_by_data(self->window_, raw);
  self->closed_ = true;
  self->view_ = nullptr;
  self->window_ = nullptr;
  self->box_ = nullptr;
  self->menu_bar_ = nullptr;
  self->accel_group_ = nullptr;
  // Scripts held for a page that never finished loading: their callers hear that it is gone.
  std::vector<Script> held = std::exchange(self->held_scripts_, {});
  for (auto& script : held) {
    if (script.done) script.done(fail("The window is closed."));
  }
  self->app_.core().window_destroyed(self->app_, self->spec_.label);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The window never opens a second window; the policy decides where the address goes.
      if (self->spec_.on_new_window) self->spec_.on_new_window(NewWindowRequest{url});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (self->spec_.on_navigation) {
      // WebKitGTK's navigation policy does not say which frame navigates (its frame name is
      // only the target of a link or window.open), so the policy is asked with the frame
      // unknown; a navigation it lets go on is asked about again at its response, which does
      // tell the page's main resource from a frame's. Server redirects come through here too,
      // as navigations marked as redirects.
      NavigationRequest req{url, true, webkit_navigation_action_is_user_gesture(action) != FALSE, false};
      const char* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
      req.carries_body = method != nullptr && std::string_view(method) != "GET" && std::string_view(method) != "HEAD";
      req.redirect = webkit_navigation_action_is_redirect(action) != FALSE;
      // A redirect's request has been through the network once and carries the destination
      // that the engine's fetch metadata names for it, which tells the page from a frame.
      if (req.redirect) {
        SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
        const char* dest = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
        if (dest != nullptr) {
          std::string_view d(dest);
          req.frame_known = true;
          req.main_frame = d == "document";
        }
      }
      if (!self->spec_.on_navigation(req)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && self->spec_.on_navigation) {
    // Every response to a navigation, the page's or a frame's, before anything of it is shown.
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
    if (uri == nullptr) {
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
      uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    }
    NavigationRequest req{uri ? uri : "", webkit_response_policy_decision_is_main_frame_main_resource(response_decision) != FALSE,
                          false, true};
    if (!self->spec_.on_navigation(req)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // responses that go on: WebKit's own handling (unsupported types become downloads)
}

gboolean WebWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // Before the window's own handling, which gives Control+Tab to focus movement.
  if (self->menu_bar_ != nullptr && menu_bar_key_press(self->menu_bar_, event)) return TRUE;
  return FALSE;
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // window.open comes here without a new-window policy decision first (links with a target
  // come through decide-policy, which ignores them, so they never reach this signal). No web
  // view is ever made: the policy decides where the address goes.
  auto* self = static_cast<WebWindow*>(data);
  WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (self->spec_.on_new_window) self->spec_.on_new_window(NewWindowRequest{uri ? uri : ""});
  return nullptr;
}

void WebWindow::attach_download(App app, WebKitWebView* view, WebKitDownload* download) {
  std::shared_ptr<WebWindow> owner;
  {
    AppCore& core = app.core();
    std::lock_guard lock(core.windows_mutex);
    for (auto& [label, w] : core.windows) {
      if (w->view_ == view && view != nullptr) owner = w;
    }
  }
  auto* st = new DownloadState{app, owner, request_url(download), {}, std::nullopt, false, false, {}};
  g_object_set_data_full(G_OBJECT(download), "vantiro-download", st,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), st);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), st);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), st);
}

}  // namespace vantiro::fw::gtk
