#pragma once
// The GTK backend's application state. Private to src/framework/gtk.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/gtk/gobject_ptr.h"
#include "framework/menu.h"
#include "framework/single_instance.h"

namespace vantiro::fw {

namespace gtk {
class WebWindow;
}

// The custom scheme and host of the application's own pages. The host lies under the
// reserved ".invalid" domain, so it can never name a real web host.
inline constexpr const char* kAssetScheme = "vantiro";
inline constexpr const char* kAssetHost = "app.invalid";

class AppCore {
 public:
  AppCore(AppContext context, std::shared_ptr<StateStore> state, std::vector<std::string> args);

  AppContext context;
  std::shared_ptr<StateStore> state;
  TaskRuntime runtime;
  std::unique_ptr<Paths> paths;
  std::vector<std::string> args;
  std::string executable;  // resolved at start, before an update can replace the file
  std::thread::id ui_thread;
  std::unique_ptr<SingleInstance> single_instance;
  SetupHandler setup;
  InvokeHandler invoke_handler;
  RunEventHandler on_event;
  bool opener = false;
  bool dialogs = false;

  gtk::GObjectPtr<WebKitWebContext> web_context;
  // The command bridge's key (see ipc_scheme.cpp); made once, before any web view exists.
  std::string ipc_key;

  // The application-wide menu and its listener (UI thread only); every window carries it.
  std::optional<Menu> menu;
  MenuHandler menu_handler;

  std::mutex windows_mutex;  // guards `windows`
  std::map<std::string, std::shared_ptr<gtk::WebWindow>, std::less<>> windows;

  // UI thread only.
  bool exiting = false;
  int exit_code = 0;
  std::atomic<bool> restart_requested{false};

  void request_exit(App app, int code);
  void window_destroyed(App app, const std::string& label);
};

}  // namespace vantiro::fw
