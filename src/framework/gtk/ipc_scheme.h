#pragma once
// The IPC scheme that carries page command calls and channel messages. Private to
// src/framework/gtk.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/invoke.h"

namespace vantiro::fw::gtk {

inline constexpr const char* kIpcScheme = "vantiro-ipc";

// Registers the scheme on the application's web context and makes the bridge's key. Before
// any web view loads.
Status register_ipc_scheme(App app);

// The script world in which the bridge's carrier runs, apart from every page's own scripts.
inline constexpr const char* kBridgeWorld = "vantiro-bridge";

// The carrier of the command bridge, for every frame of a window, in kBridgeWorld. It alone
// knows the key that the scheme requires of a call.
std::string ipc_bridge_script(const std::string& key);

// The framework's own commands ("plugin:<family>|<command>"), already allowed by the
// permission table. Answers whether the key names one of them. UI thread.
bool run_framework_command(App app, const std::shared_ptr<Invoke>& call);

// The label of the window that owns the web view; empty for a view of no window.
std::string window_label_of(App app, WebKitWebView* view);

}  // namespace vantiro::fw::gtk
