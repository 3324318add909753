// The global page scripts: added to every frame of every window at document start, before
// the page's own scripts. They only carry calls to the native side; every decision about
// what a page may do is made there, so nothing here needs to be hidden from the page.
#include "framework/invoke.h"
#include "framework/page_scripts.h"

#include "framework/embedded_scripts.h"

namespace vantiro::fw {

namespace {

// The page API. A call is a fetch POST on the IPC scheme (see gtk/ipc_scheme.cpp for why):
// the body is the command's name as a JSON string, a line feed, then the arguments as JSON
// text, or the raw bytes when the page passes an ArrayBuffer or typed array. Text bodies go as
// text/plain and byte bodies without a content type, so the request stays a "simple" one and
// needs no preflight. A channel receives its messages by long-polling: one request at a time,
// answered with every message queued since the last one, which keeps them in order.
constexpr const char* kCoreScript = R"JS((function () {
  "use strict";
  if (window.__VANTIRO_INTERNALS__) return;
  var IPC = "vantiro-ipc://localhost/";
  var encoder = new TextEncoder();

  function isBytes(v) { return v instanceof ArrayBuffer || ArrayBuffer.isView(v); }

  function read(cmd) {
    return function (r) {
      var type = r.headers.get("Content-Type") || "";
      if (r.ok) {
        if (type.indexOf("application/octet-stream") === 0) return r.arrayBuffer();
        return r.text().then(function (t) { return t === "" ? null : JSON.parse(t); });
      }
      return r.text().then(function (t) {
        var m;
        try { m = JSON.parse(t); } catch (e) { m = "The application refused the command " + cmd + "."; }
        throw m;
      });
    };
  }

  function invoke(cmd, args) {
    cmd = String(cmd);
    var head = JSON.stringify(cmd) + "\n";
    var body, path;
    if (isBytes(args)) {
      var bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
                                              : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      var h = encoder.encode(head);
      body = new Uint8Array(h.length + bytes.length);
      body.set(h);
      body.set(bytes, h.length);
      path = "invoke-raw";
    } else {
      try {
        body = head + JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject("The arguments of command " + cmd + " cannot be written as JSON.");
      }
      path = "invoke";
    }
    return fetch(IPC + path, { method: "POST", body: body, cache: "no-store", credentials: "omit", mode: "cors" })
      .then(read(cmd), function () { throw "The application did not answer the command " + cmd + "."; });
  }

  function randomId() {
    var a = new Uint8Array(16);
    crypto.getRandomValues(a);
    var s = "";
    for (var i = 0; i < a.length; i++) s += (a[i] < 16 ? "0" : "") + a[i].toString(16);
    return s;
  }

  function Channel(onmessage) {
    this.id = "__CHANNEL__:" + randomId();
    this.onmessage = typeof onmessage === "function" ? onmessage : function () {};
    this._started = false;
  }
  Channel.prototype.toJSON = function () { this._start(); return this.id; };
  Channel.prototype._start = function () {
    if (this._started) return;
    this._started = true;
    var self = this;
    (function poll() {
      fetch(IPC + "channel", { method: "POST", body: self.id, cache: "no-store", credentials: "omit", mode: "cors" })
        .then(function (r) {
          if (!r.ok) return;  // the channel was closed or refused: it ends here
          return r.json().then(function (list) {
            for (var i = 0; i < list.length; i++) {
              try { self.onmessage(list[i]); } catch (e) { console.error(e); }
            }
            poll();
          });
        }, function () {});
    })();
  };

  var event = {
    listen: function (name, handler, options) {
      var channel = new Channel(function (m) { handler(m); });
      var target = options && options.target !== undefined ? options.target : null;
      return invoke("plugin:event|listen", { event: name, target: target, handler: channel }).then(function (id) {
        return function () { return invoke("plugin:event|unlisten", { event: name, eventId: id }); };
      });
    },
    once: function (name, handler, options) {
      var stop = null, fired = false;
      return event.listen(name, function (m) {
        if (fired) return;
        fired = true;
        if (stop) stop();
        handler(m);
      }, options).then(function (unlisten) { stop = unlisten; if (fired) unlisten(); return unlisten; });
    },
    emit: function (name, payload) {
      return invoke("plugin:event|emit", { event: name, payload: payload === undefined ? null : payload });
    },
    emitTo: function (target, name, payload) {
      return invoke("plugin:event|emit_to", { target: target, event: name, payload: payload === undefined ? null : payload });
    }
  };

  function family(prefix, names, extra) {
    var out = {};
    names.forEach(function (n) {
      out[n] = function (args) { return invoke("plugin:" + prefix + "|" + n, Object.assign({}, extra || {}, args || {})); };
    });
    return out;
  }

  var app = {
    getName: function () { return invoke("plugin:app|name"); },
    getVersion: function () { return invoke("plugin:app|version"); },
    getIdentifier: function () { return invoke("plugin:app|identifier"); },
    getFrameworkVersion: function () { return invoke("plugin:app|framework_version"); },
    getBundleType: function () { return invoke("plugin:app|bundle_type"); }
  };

  var path = family("path", ["resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                             "is_absolute"]);

  var WINDOW_COMMANDS = ["title", "theme", "inner_position", "outer_position", "inner_size", "outer_size",
    "scale_factor", "cursor_position", "current_monitor", "primary_monitor", "available_monitors",
    "monitor_from_point", "activity_name", "scene_identifier", "is_always_on_top", "is_closable", "is_decorated",
    "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
    "is_resizable", "is_visible", "start_dragging", "toggle_maximize"];
  var windowApi = {
    getCurrentWindow: function () {
      var w = family("window", WINDOW_COMMANDS);
      return w;
    },
    getAllWindows: function () { return invoke("plugin:window|get_all_windows"); }
  };
  var webview = family("webview", ["get_all_webviews", "webview_position", "webview_size", "print",
                                   "internal_toggle_devtools"]);

  var core = { invoke: invoke, Channel: Channel, isBytes: isBytes };
  Object.defineProperty(window, "__VANTIRO_INTERNALS__", { value: Object.freeze({ invoke: invoke }) });
  window.__VANTIRO__ = { core: core, event: event, app: app, path: path, window: windowApi, webview: webview };
})();
)JS";

// The facilities' page scripts. Dialogs, the process and updates serve native code only: the
// permission table refuses their page functions, which exist so that a page calling them gets
// the framework's refusal rather than a missing function.
constexpr const char* kOpenerScript = R"JS((function () {
  "use strict";
  var v = window.__VANTIRO__, i = window.__VANTIRO_INTERNALS__;
  if (!v || !i || v.opener) return;
  v.opener = {
    openUrl: function (url, openWith) { return i.invoke("plugin:opener|open_url", { url: url, "with": openWith }); },
    revealItemInDir: function (path) { return i.invoke("plugin:opener|reveal_item_in_dir", { path: path }); }
  };
})();
)JS";

constexpr const char* kDialogScript = R"JS((function () {
  "use strict";
  var v = window.__VANTIRO__, i = window.__VANTIRO_INTERNALS__;
  if (!v || !i || v.dialog) return;
  v.dialog = {
    open: function (options) { return i.invoke("plugin:dialog|open", { options: options || {} }); },
    save: function (options) { return i.invoke("plugin:dialog|save", { options: options || {} }); },
    message: function (message, options) { return i.invoke("plugin:dialog|message", { message: message, options: options || {} }); },
    ask: function (message, options) { return i.invoke("plugin:dialog|ask", { message: message, options: options || {} }); },
    confirm: function (message, options) { return i.invoke("plugin:dialog|confirm", { message: message, options: options || {} }); }
  };
})();
)JS";

constexpr const char* kProcessScript = R"JS((function () {
  "use strict";
  var v = window.__VANTIRO__, i = window.__VANTIRO_INTERNALS__;
  if (!v || !i || v.process) return;
  v.process = {
    exit: function (code) { return i.invoke("plugin:process|exit", { code: code === undefined ? 0 : code }); },
    relaunch: function () { return i.invoke("plugin:process|restart"); }
  };
})();
)JS";

constexpr const char* kUpdaterScript = R"JS((function () {
  "use strict";
  var v = window.__VANTIRO__, i = window.__VANTIRO_INTERNALS__;
  if (!v || !i || v.updater) return;
  v.updater = {
    check: function (options) { return i.invoke("plugin:updater|check", options || {}); },
    download: function (options) { return i.invoke("plugin:updater|download", options || {}); },
    install: function (options) { return i.invoke("plugin:updater|install", options || {}); },
    downloadAndInstall: function (options) { return i.invoke("plugin:updater|download_and_install", options || {}); }
  };
})();
)JS";

}  // namespace

std::string_view opener_page_script() noexcept { return embedded::opener_page_js_text(); }

// The framework's page API first, then the facilities' scripts: dialogs, the opener (its
// page functions and its link-click handling), the process and the updater.
std::vector<std::string> global_page_scripts() {
  return {kCoreScript, kDialogScript, std::string(kOpenerScript) + "\n" + std::string(opener_page_script()),
          kProcessScript, kUpdaterScript};
}

}  // namespace vantiro::fw
