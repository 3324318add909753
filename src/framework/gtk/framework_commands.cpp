// The framework's own page commands: application information, events, paths, the opener,
// window and web-view queries and the two window actions. The permission table has already
// allowed each call; these answer it on the UI thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/json_text.h"
#include "base/url.h"
#include "framework/gtk/app_core.h"
#include "framework/gtk/ipc_scheme.h"
#include "framework/gtk/web_window.h"
#include "framework/opener.h"

namespace vantiro::fw::gtk {

namespace {

using json = nlohmann::json;
using Args = const json&;
using Handler = std::function<void(App, const std::shared_ptr<Invoke>&, Args)>;
using HandlerTable = std::map<std::string, Handler, std::less<>>;

// Nesting limit for parse_json_text on command arguments; a body nested deeper fails to parse and
// the call is answered with an error.
constexpr size_t kMaxDepth = 128;

// Listeners registered by pages, by event name. Each receives {event, id, payload} on the
// channel its page handed over; a listener whose page has gone is dropped at the next emit.
struct Listener {
  // Given out by Events::add from 1 upward and never reused, so 0 never names a listener.
  uint64_t id;
  std::string event;
  // The label of the window whose page registered the listener; emit_to matches on it.
  std::string window;
  Channel channel;
};

class Events {
 public:
  uint64_t add(std::string event, std::string window, Channel channel) {
    std::lock_guard lock(mutex_);
    uint64_t id = next_++;
    listeners_.push_back(Listener{id, std::move(event), std::move(window), std::move(channel)});
    return id;
  }
  void remove(std::string_view event, uint64_t id) {
    std::lock_guard lock(mutex_);
    // Both the id and the event name must match; a pair that matches nothing is ignored without an
    // error.
    std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
  }
  // `window` empty: every listener of the event.
  void emit(const std::string& event, const json& payload, std::string_view window) {
    std::vector<Listener> targets;
    {
      std::lock_guard lock(mutex_);
      // Listeners whose channel has closed are pruned on every emit, even for an event that has no
      // listeners.
      std::erase_if(listeners_, [](const Listener& l) { return !l.channel.is_open(); });
      for (const auto& l : listeners_) {
        // The targets are copied out so that the sends below run after the lock is released, and
        // no send holds up add or remove on another thread.
        if (l.event == event && (window.empty() || l.window == window)) targets.push_back(l);
      }
    }
    for (const auto& l : targets) {
      // Each listener gets its own id back, as in {"event":"saved","id":3,"payload":...}, so the
      // page can tell which registration fired.
      json message = {{"event", event}, {"id", l.id}, {"payload", payload}};
      l.channel.send(message);
    }
  }

 private:
  std::mutex mutex_;  // guards listeners_ and next_
  std::vector<Listener> listeners_;
  uint64_t next_ = 1;
};

Events& events() {
  // Built on first use; this one registry serves every window and page.
  static Events e;
  return e;
}

// Event names: letters, digits and "-", "/", ":", "_", as the page API documents them.
bool valid_event_name(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return false;
  // "app:ready" and "editor/saved" pass, while "a b", "a.b" or a byte of a non-ASCII letter fail.
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

std::string text_arg(Args a, const char* key) {
  // A missing key, a non-string value and a non-object argument all read as "", so callers cannot
  // tell them apart from an empty string.
  if (!a.is_object() || !a.contains(key) || !a[key].is_string()) return {};
  return a[key].get<std::string>();
}

std::shared_ptr<WebWindow> target_window(App app, const Invoke& call, Args a) {
  std::string label = text_arg(a, "label");
  // Without a "label" the command acts on the window of the page that made the call.
  if (label.empty()) label = call.window;
  AppCore& core = app.core();
  std::lock_guard lock(core.windows_mutex);
  auto it = core.windows.find(label);
  // A window that is closed but still listed counts as missing.
  if (it == core.windows.end() || it->second->is_closed()) return nullptr;
  // The returned shared pointer keeps the window alive after the lock is released.
  return it->second;
}

// The target window's web view in device pixels; nothing when there is no such view.
std::optional<GtkAllocation> view_pixels(App app, const Invoke& call, Args a) {
  auto w = target_window(app, call, a);
  if (!w || w->view() == nullptr) return std::nullopt;
  GtkAllocation r{};
  gtk_widget_get_allocation(GTK_WIDGET(w->view()), &r);
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w->view()));
  // Logical pixels times the scale: an 800×600 view at scale 2 gives 1600×1200. The x and y are
  // the view's offset inside its window.
  return GtkAllocation{r.x * s, r.y * s, r.width * s, r.height * s};
}

json monitor_json(GdkMonitor* m) {
  // A monitor GDK could not find becomes JSON null.
  if (m == nullptr) return nullptr;
  GdkRectangle g{}, w{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  // GDK reports geometry in logical pixels; multiplying by the monitor's own scale gives device
  // pixels, so a 1920×1080 logical monitor at scale 2 reports 3840×2160.
  int scale = gdk_monitor_get_scale_factor(m);
  // The model string is the only name GDK gives, and it may be absent, which becomes a null name.
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? json(model) : json(nullptr)},
          {"size", {{"width", g.width * scale}, {"height", g.height * scale}}},
          {"position", {{"x", g.x * scale}, {"y", g.y * scale}}},
          {"workArea",
           {{"position", {{"x", w.x * scale}, {"y", w.y * scale}}},
            {"size", {{"width", w.width * scale}, {"height", w.height * scale}}}}},
          {"scaleFactor", scale}};
}

GdkWindowState window_state(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  // Before the window is realized there is no GdkWindow, and every state flag then reads as false.
  return g ? gdk_window_get_state(g) : static_cast<GdkWindowState>(0);
}

using WindowQuery = std::function<json(WebWindow&, GtkWindow*, Args)>;

const std::map<std::string, WindowQuery, std::less<>>& window_queries() {
  // Built once. Each entry receives the window and its GTK toplevel and returns the JSON answer;
  // add_window_commands registers it as "plugin:window|" plus its name.
  static const std::map<std::string, WindowQuery, std::less<>> q = {
      {"title", [](WebWindow&, GtkWindow* w, Args) { const char* t = gtk_window_get_title(w); return json(t ? t : ""); }},
      {"theme",
       [](WebWindow&, GtkWindow*, Args) {
         gboolean dark = FALSE;
         // Reads GTK's own dark-theme preference setting.
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
         return json(dark ? "dark" : "light");
       }},
      {"inner_position",
       [](WebWindow& ww, GtkWindow* w, Args) {
         int x = 0, y = 0;
         // Screen coordinates of the web view's GDK window; they stay 0,0 until the view is
         // realized.
         if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(ww.view()))) gdk_window_get_origin(g, &x, &y);
         int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
         return json{{"x", x * s}, {"y", y * s}};
       }},
      {"outer_position",
       [](WebWindow&, GtkWindow* w, Args) {
         int x = 0, y = 0;
         gtk_window_get_position(w, &x, &y);
         int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
         return json{{"x", x * s}, {"y", y * s}};
       }},
      {"inner_size",
       [](WebWindow& ww, GtkWindow* w, Args) {
         GtkAllocation a{};
         gtk_widget_get_allocation(GTK_WIDGET(ww.view()), &a);
         int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
         return json{{"width", a.width * s}, {"height", a.height * s}};
       }},
      {"outer_size",
       [](WebWindow&, GtkWindow* w, Args) {
         int width = 0, height = 0;
         gtk_window_get_size(w, &width, &height);
         if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) {
           GdkRectangle r{};
           // Once realized, the frame extents, which include the decorations, replace the size
           // gtk_window_get_size gave.
           gdk_window_get_frame_extents(g, &r);
           width = r.width;
           height = r.height;
         }
         int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
         return json{{"width", width * s}, {"height", height * s}};
       }},
      {"scale_factor", [](WebWindow&, GtkWindow* w, Args) { return json(gtk_widget_get_scale_factor(GTK_WIDGET(w))); }},
      {"cursor_position",
       [](WebWindow&, GtkWindow* w, Args) {
         int x = 0, y = 0;
         GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
         if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
           // The default seat's pointer in root coordinates; with no pointer device the answer is
           // 0,0.
           gdk_device_get_position(pointer, nullptr, &x, &y);
         }
         int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
         return json{{"x", x * s}, {"y", y * s}};
       }},
      {"current_monitor",
       [](WebWindow&, GtkWindow* w, Args) {
         GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
         return g ? monitor_json(gdk_display_get_monitor_at_window(gdk_display_get_default(), g)) : json(nullptr);
       }},
      {"primary_monitor",
       [](WebWindow&, GtkWindow*, Args) { return monitor_json(gdk_display_get_primary_monitor(gdk_display_get_default())); }},
      {"available_monitors",
       [](WebWindow&, GtkWindow*, Args) {
         json out = json::array();
         GdkDisplay* d = gdk_display_get_default();
         for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
         return out;
       }},
      {"monitor_from_point",
       [](WebWindow&, GtkWindow*, Args a) {
         // Missing or non-numeric coordinates default to 0; the point goes to GDK as given, not
         // divided by any scale.
         int x = a.is_object() && a.contains("x") && a["x"].is_number() ? a["x"].get<int>() : 0;
         int y = a.is_object() && a.contains("y") && a["y"].is_number() ? a["y"].get<int>() : 0;
         return monitor_json(gdk_display_get_monitor_at_point(gdk_display_get_default(), x, y));
       }},
      {"is_always_on_top", [](WebWindow&, GtkWindow* w, Args) { return json((window_state(GTK_WIDGET(w)) & GDK_WINDOW_STATE_ABOVE) != 0); }},
      {"is_closable", [](WebWindow&, GtkWindow* w, Args) { return json(gtk_window_get_deletable(w) != FALSE); }},
      {"is_decorated", [](WebWindow&, GtkWindow* w, Args) { return json(gtk_window_get_decorated(w) != FALSE); }},
      {"is_enabled", [](WebWindow&, GtkWindow* w, Args) { return json(gtk_widget_is_sensitive(GTK_WIDGET(w)) != FALSE); }},
      {"is_focused", [](WebWindow&, GtkWindow* w, Args) { return json(gtk_window_is_active(w) != FALSE); }},
      {"is_fullscreen", [](WebWindow&, GtkWindow* w, Args) { return json((window_state(GTK_WIDGET(w)) & GDK_WINDOW_STATE_FULLSCREEN) != 0); }},
      {"is_maximizable", [](WebWindow&, GtkWindow* w, Args) { return json(gtk_window_get_resizable(w) != FALSE); }},
      {"is_maximized", [](WebWindow&, GtkWindow* w, Args) { return json(gtk_window_is_maximized(w) != FALSE); }},
      {"is_minimizable", [](WebWindow&, GtkWindow*, Args) { return json(true); }},
      {"is_minimized", [](WebWindow&, GtkWindow* w, Args) { return json((window_state(GTK_WIDGET(w)) & GDK_WINDOW_STATE_ICONIFIED) != 0); }},
      {"is_resizable", [](WebWindow&, GtkWindow* w, Args) { return json(gtk_window_get_resizable(w) != FALSE); }},
      {"is_visible", [](WebWindow&, GtkWindow* w, Args) { return json(gtk_widget_is_visible(GTK_WIDGET(w)) != FALSE); }},
      {"start_dragging",
       [](WebWindow&, GtkWindow* w, Args) {
         int x = 0, y = 0;
         GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
         if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
         // Starts a window-manager move with button 1 at the pointer's current root position,
         // stamped with the time of the event being handled.
         gtk_window_begin_move_drag(w, 1, x, y, gtk_get_current_event_time());
         return json(nullptr);
       }},
      {"toggle_maximize",
       [](WebWindow&, GtkWindow* w, Args) {
         // Alternates: a maximized window is restored, any other one is maximized.
         if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
         else gtk_window_maximize(w);
         return json(nullptr);
       }},
  };
  return q;
}

Result<std::string> known_dir(App app, const std::string& name) {
  const Paths& p = app.paths();
  auto xdg = [](GUserDirectory d) -> Result<std::string> {
    const char* s = g_get_user_special_dir(d);
    if (s == nullptr) return fail("That folder is not set on this computer.");
    return std::string(s);
  };
  // appData and appLocalData name the same folder, as do data and localData below.
  if (name == "appData" || name == "appLocalData") return p.app_data_dir();
  if (name == "appConfig") return p.app_config_dir();
  // The cache folder is the user cache folder plus "/" and the configured identifier; appLog
  // likewise adds the identifier and "/logs" under the user state folder.
  if (name == "appCache") return std::string(g_get_user_cache_dir()) + "/" + app.context().config.identifier;
  if (name == "appLog") return std::string(g_get_user_state_dir()) + "/" + app.context().config.identifier + "/logs";
  if (name == "resource") return p.resource_dir();
  if (name == "temp") return p.temp_dir();
  if (name == "home") return std::string(g_get_home_dir());
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "runtime") {
    // Only the environment variable is consulted; when it is unset the call fails.
    const char* r = g_getenv("XDG_RUNTIME_DIR");
    if (r == nullptr) return fail("That folder is not set on this computer.");
    return std::string(r);
  }
  if (name == "desktop") return xdg(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return xdg(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return xdg(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return xdg(G_USER_DIRECTORY_PICTURES);
  if (name == "audio") return xdg(G_USER_DIRECTORY_MUSIC);
  if (name == "video") return xdg(G_USER_DIRECTORY_VIDEOS);
  if (name == "public") return xdg(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return xdg(G_USER_DIRECTORY_TEMPLATES);
  // An empty name, as from a missing "directory" argument, also ends here.
  return fail("The folder \"" + name + "\" is not known.");
}

// Application information, and the application events that this platform never sends.
void add_app_commands(HandlerTable& m) {
  m["plugin:app|name"] = [](App app, const auto& c, Args) { c->responder.json_value(app.context().package.name); };
  m["plugin:app|version"] = [](App app, const auto& c, Args) { c->responder.json_value(app.context().config.version); };
  m["plugin:app|identifier"] = [](App app, const auto& c, Args) { c->responder.json_value(app.context().config.identifier); };
  m["plugin:app|framework_version"] = [](App, const auto& c, Args) { c->responder.json_value(std::string(kFrameworkVersion)); };
  // The running program knows no package format of its own: the same binary ships in any.
  m["plugin:app|bundle_type"] = [](App, const auto& c, Args) { c->responder.json("null"); };
  // Answered with raw JSON text; json_value, used above, serialises a C++ value instead.
  m["plugin:app|supports_multiple_windows"] = [](App, const auto& c, Args) { c->responder.json("true"); };
  // Application events (back button, scene changes) do not exist on this platform: a
  // listener may register and will never be called.
  m["plugin:app|register_listener"] = [](App, const auto& c, Args) { c->responder.json("null"); };
  m["plugin:app|remove_listener"] = [](App, const auto& c, Args) { c->responder.json("null"); };
}

// Events between pages: listen, unlisten, emit to all or to one window.
void add_event_commands(HandlerTable& m) {
  m["plugin:event|listen"] = [](App, const auto& c, Args a) {
    // `value` yields JSON null for a missing "event", which the name check rejects.
    if (!a.is_object() || !valid_event_name(a.value("event", json()))) {
      c->responder.error("The event name is not valid.");
      return;
    }
    if (!a.contains("handler") || !a["handler"].is_string()) {
      c->responder.error("The listener needs a channel.");
      return;
    }
    // The "handler" string names a channel the page handed over with this call; a name that does
    // not resolve is answered with the lookup's error.
    auto channel = c->channel(a["handler"].get<std::string>());
    if (!channel) {
      c->responder.error(channel.error());
      return;
    }
    // The listener belongs to the calling page's window, which emit_to reaches by label; the
    // answer is the new id.
    uint64_t id = events().add(a["event"].get<std::string>(), c->window, *channel);
    c->responder.json_value(id);
  };
  m["plugin:event|unlisten"] = [](App, const auto& c, Args a) {
    // Malformed arguments are not an error: unlisten always answers null.
    if (a.is_object() && a.contains("eventId") && a["eventId"].is_number_unsigned() && a.contains("event") &&
        a["event"].is_string()) {
      events().remove(a["event"].get<std::string>(), a["eventId"].get<uint64_t>());
    }
    c->responder.json("null");
  };
  m["plugin:event|emit"] = [](App, const auto& c, Args a) {
    if (!a.is_object() || !valid_event_name(a.value("event", json()))) {
      c->responder.error("The event name is not valid.");
      return;
    }
    // A missing "payload" is sent as null, and the empty window label reaches every listener of
    // the event.
    events().emit(a["event"].get<std::string>(), a.value("payload", json()), "");
    c->responder.json("null");
  };
  m["plugin:event|emit_to"] = [](App, const auto& c, Args a) {
    if (!a.is_object() || !valid_event_name(a.value("event", json()))) {
      c->responder.error("The event name is not valid.");
      return;
    }
    std::string target;
    // The target is a window label, given either as a string or as the "label" field of an object,
    // so "main" and {"label":"main"} are equivalent.
    if (a.contains("target") && a["target"].is_string()) target = a["target"].get<std::string>();
    else if (a.contains("target") && a["target"].is_object()) target = text_arg(a["target"], "label");
    if (target.empty()) {
      c->responder.error("The event target is not valid.");
      return;
    }
    events().emit(a["event"].get<std::string>(), a.value("payload", json()), target);
    c->responder.json("null");
  };
}

// Paths: the known folders, and the path arithmetic of the page API.
void add_path_commands(HandlerTable& m) {
  namespace fs = std::filesystem;
  m["plugin:path|resolve_directory"] = [](App app, const auto& c, Args a) {
    auto dir = known_dir(app, text_arg(a, "directory"));
    if (!dir) return c->responder.error(dir.error());
    std::string rest = text_arg(a, "path");
    // The rest is appended and normalized lexically, without touching the file system: folder
    // /home/u with path "docs/./a" gives /home/u/docs/a.
    c->responder.json_value(rest.empty() ? *dir : (fs::path(*dir) / rest).lexically_normal().string());
  };
  m["plugin:path|resolve"] = [](App, const auto& c, Args a) {
    // Starts from the process's working directory; an absolute element replaces everything before
    // it, so ["a", "/b", "c"] gives "/b/c".
    fs::path out = fs::current_path();
    if (a.is_object() && a.contains("paths") && a["paths"].is_array()) {
      for (const auto& p : a["paths"]) {
        // Elements that are not strings are skipped without an error.
        if (p.is_string()) out /= p.get<std::string>();
      }
    }
    c->responder.json_value(out.lexically_normal().string());
  };
  m["plugin:path|normalize"] = [](App, const auto& c, Args a) {
    std::string p = text_arg(a, "path");
    // Purely lexical: "a/../b" becomes "b", and "" becomes ".".
    c->responder.json_value(p.empty() ? std::string(".") : fs::path(p).lexically_normal().string());
  };
  m["plugin:path|join"] = [](App, const auto& c, Args a) {
    fs::path out;
    if (a.is_object() && a.contains("paths") && a["paths"].is_array()) {
      for (const auto& p : a["paths"]) {
        if (p.is_string()) out /= p.get<std::string>();
      }
    }
    // With no usable element the answer is "." rather than "".
    c->responder.json_value(out.empty() ? std::string(".") : out.lexically_normal().string());
  };
  m["plugin:path|dirname"] = [](App, const auto& c, Args a) {
    fs::path p(text_arg(a, "path"));
    // A bare name such as "file.txt" has no parent, so the call fails instead of answering "".
    if (!p.has_parent_path()) return c->responder.error("The path has no parent folder.");
    c->responder.json_value(p.parent_path().string());
  };
  m["plugin:path|extname"] = [](App, const auto& c, Args a) {
    fs::path p(text_arg(a, "path"));
    auto ext = p.extension().string();
    // extension() keeps the dot, so "a.txt" gives ".txt" and then "txt"; "a." gives "." and "a"
    // gives "", and both are errors.
    if (ext.size() < 2) return c->responder.error("The path has no extension.");
    c->responder.json_value(ext.substr(1));
  };
  m["plugin:path|basename"] = [](App, const auto& c, Args a) {
    std::string name = fs::path(text_arg(a, "path")).filename().string();
    std::string ext = text_arg(a, "ext");
    // The suffix is cut only if something remains: "a.txt" with ".txt" gives "a", while ".txt"
    // itself stays whole.
    if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
    // A path ending in "/" has an empty file name and fails here.
    if (name.empty()) return c->responder.error("The path has no base name.");
    c->responder.json_value(name);
  };
  m["plugin:path|is_absolute"] = [](App, const auto& c, Args a) {
    // An empty or missing path counts as not absolute.
    c->responder.json_value(fs::path(text_arg(a, "path")).is_absolute());
  };
}

// Resources and the opener.
void add_resource_and_opener_commands(HandlerTable& m) {
  // Resources: pages are handed none, so there is nothing to close.
  m["plugin:resources|close"] = [](App, const auto& c, Args) { c->responder.error("No resource has that identifier."); };

  // The opener, within its global scope.
  m["plugin:opener|open_url"] = [](App app, const auto& c, Args a) {
    std::string url = text_arg(a, "url");
    // Any "with" value other than null is refused.
    if (a.is_object() && a.contains("with") && !a["with"].is_null()) {
      return c->responder.error("Opening an address with a chosen program is not supported.");
    }
    // The address is checked and launched in its serialised form, never as the page wrote it.
    auto parsed = parse_url(url);
    std::string href = parsed ? parsed->href() : std::string();
    // Without an authority nothing is allowed, and an address that does not parse is refused the
    // same way.
    if (!parsed || !app.context().authority || !app.context().authority->opener_allows(href)) {
      return c->responder.error("The address is not allowed by the opener's scope.");
    }
    if (auto ok = open_url(href); !ok) return c->responder.error(ok.error());
    c->responder.json("null");
  };
  m["plugin:opener|reveal_item_in_dir"] = [](App, const auto& c, Args a) {
    std::vector<std::string> paths;
    if (a.is_object() && a.contains("paths") && a["paths"].is_array()) {
      for (const auto& p : a["paths"]) {
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
    }
    // A single "path" is added after the array, so both forms may be given together.
    if (std::string p = text_arg(a, "path"); !p.empty()) paths.push_back(p);
    if (paths.empty()) return c->responder.error("No path to reveal was given.");
    // Every path is checked before any is shown.
    for (const auto& p : paths) {
      if (auto ok = check_revealable(p); !ok) return c->responder.error(ok.error());
    }
    for (const auto& p : paths) {
      if (auto ok = reveal_path(p); !ok) return c->responder.error(ok.error());
    }
    c->responder.json("null");
  };
}

// Windows: the queries and actions of window_queries, and the list of windows.
void add_window_commands(HandlerTable& m) {
  // One command per query: "title" becomes "plugin:window|title".
  for (const auto& [name, query] : window_queries()) {
    m["plugin:window|" + name] = [query](App app, const auto& c, Args a) {
      auto w = target_window(app, *c, a);
      // An unknown label, a closed window or a window without a widget all give this error.
      if (!w || w->widget() == nullptr) return c->responder.error("The window does not exist.");
      // The query's JSON is dumped and sent as raw text.
      c->responder.json(query(*w, GTK_WINDOW(w->widget()), a).dump());
    };
  }
  m["plugin:window|get_all_windows"] = [](App app, const auto& c, Args) {
    json out = json::array();
    AppCore& core = app.core();
    std::lock_guard lock(core.windows_mutex);
    // Unlike target_window, this lists every label in the map, closed windows included, in the
    // map's sorted order.
    for (const auto& [label, _] : core.windows) out.push_back(label);
    c->responder.json(out.dump());
  };
  for (const char* mobile : {"activity_name", "scene_identifier"}) {
    m["plugin:window|" + std::string(mobile)] = [](App, const auto& c, Args) {
      c->responder.error("Activities and scenes exist only on mobile systems.");
    };
  }
}

// Web views: one per window, filling it.
void add_webview_commands(HandlerTable& m) {
  m["plugin:webview|get_all_webviews"] = [](App app, const auto& c, Args) {
    json out = json::array();
    AppCore& core = app.core();
    std::lock_guard lock(core.windows_mutex);
    // Each window has exactly one web view under its own label, so both fields carry the same
    // value.
    for (const auto& [label, _] : core.windows) out.push_back({{"label", label}, {"windowLabel", label}});
    c->responder.json(out.dump());
  };
  m["plugin:webview|webview_position"] = [](App app, const auto& c, Args a) {
    auto r = view_pixels(app, *c, a);
    if (!r) return c->responder.error("The web view does not exist.");
    c->responder.json(json{{"x", r->x}, {"y", r->y}}.dump());
  };
  m["plugin:webview|webview_size"] = [](App app, const auto& c, Args a) {
    auto r = view_pixels(app, *c, a);
    if (!r) return c->responder.error("The web view does not exist.");
    c->responder.json(json{{"width", r->width}, {"height", r->height}}.dump());
  };
  m["plugin:webview|print"] = [](App app, const auto& c, Args a) {
    auto w = target_window(app, *c, a);
    if (!w || w->view() == nullptr) return c->responder.error("The web view does not exist.");
    // Answered at once; the print dialog runs its own loop until the user closes it, so it
    // opens from the event loop rather than inside the request's handler.
    c->responder.json("null");
    // The weak pointer lets a window that closes before the task runs be skipped instead of kept
    // alive.
    std::weak_ptr<WebWindow> weak = w;
    app.post([weak] {
      auto window = weak.lock();
      if (!window || window->view() == nullptr) return;
      // The operation is released once the dialog returns.
      GObjectPtr<WebKitPrintOperation> op(webkit_print_operation_new(window->view()));
      webkit_print_operation_run_dialog(op.get(), GTK_WINDOW(window->widget()));
    });
  };
  m["plugin:webview|internal_toggle_devtools"] = [](App, const auto& c, Args) {
    c->responder.error("The developer tools are not part of this build.");
  };
}

const HandlerTable& handlers() {
  // Built on the first command and reused afterwards; the add functions write into the same map,
  // so a later one would replace an earlier entry of the same name.
  static const HandlerTable h = [] {
    HandlerTable m;
    add_app_commands(m);
    add_event_commands(m);
    add_path_commands(m);
    add_resource_and_opener_commands(m);
    add_window_commands(m);
    add_webview_commands(m);
    return m;
  }();
  return h;
}

// Families with no counterpart here: one sentence for each.
std::optional<std::string> unsupported(std::string_view command) {
  if (command.starts_with("plugin:image|")) return "Images for pages are not available on this platform.";
  if (command.starts_with("plugin:menu|")) return "Menus built by the page are not available on this platform.";
  if (command.starts_with("plugin:tray|")) return "Tray icons are not available on this platform.";
  return std::nullopt;
}

}  // namespace

bool run_framework_command(App app, const std::shared_ptr<Invoke>& call) {
  // These prefixes are answered before the table is consulted.
  if (auto sentence = unsupported(call->command)) {
    call->responder.error(*sentence);
    return true;
  }
  const auto& h = handlers();
  auto it = h.find(call->command);
  // false tells the caller the command is not one of the framework's; nothing has been answered.
  if (it == h.end()) return false;
  json args = json::object();
  // A raw body is not parsed; the handler then sees an empty object, in which every text_arg reads
  // "".
  if (!call->raw) {
    auto parsed = parse_json_text(call->body, kMaxDepth);
    if (!parsed) {
      // A parse failure is answered here and counts as handled.
      call->responder.error("The arguments of command " + call->command + " could not be read: " + parsed.error());
      return true;
    }
    args = std::move(*parsed);
  }
  it->second(app, call, args);
  return true;
}

}  // namespace vantiro::fw::gtk
