// The global page scripts: added to every frame of every window at document start, before
// the page's own scripts. They only carry calls to the native side; every decision about
// what a page may do is made there, so nothing here needs to be hidden from the page.
#include "framework/invoke.h"
#include "framework/page_scripts.h"

#include "framework/embedded_scripts.h"

namespace vantiro::fw {

namespace {

// The page API. A call is a POST on the IPC scheme (see gtk/ipc_scheme.cpp for why), made for
// the page by the bridge's carrier, which runs apart from the page's scripts and alone holds
// the key the scheme asks for; the page's API and the carrier pass calls and answers as
// messages to their own window, taken by listeners that come before any of the page's (a
// MessageChannel would be neater, but WebKit carries its messages through another process,
// which made a small call three times slower). The body is the command's name as a
// JSON string, a line feed, then the arguments as JSON text, or the raw bytes when the page
// passes an ArrayBuffer or typed array. A channel receives its messages by long-polling: one
// request at a time, answered with every message queued since the last one, which keeps them
// in order.
constexpr const char* kCoreScript = R"JS((function () {
  "use strict";
  if (window.__VANTIRO_INTERNALS__) return;
  var encoder = new TextEncoder();
  var pending = {}, nextId = 1;

  function isBytes(v) { return v instanceof ArrayBuffer || ArrayBuffer.isView(v); }

  // The carrier's answers, posted to this window; no listener of the page's sees them.
  addEventListener("message", function (e) {
    var d = e.data;
    if (e.source !== window || d === null || typeof d !== "object" || !d.__vantiro_answer) return;
    e.stopImmediatePropagation();
    var a = d.__vantiro_answer, done = pending[a.id];
    if (!done) return;
    delete pending[a.id];
    done(a);
  }, true);

  // One POST on `path` with a string or an ArrayBuffer (handed over, not copied); answers
  // {status, ok, type, body} or {failed: true} when no answer came.
  function send(path, body) {
    return new Promise(function (resolve) {
      var id = nextId++;
      pending[id] = resolve;
      window.postMessage({ __vantiro_call: { id: id, path: path, body: body } }, "*",
                         body instanceof ArrayBuffer ? [body] : []);
    });
  }

  function read(cmd) {
    return function (a) {
      if (a.failed) throw "The application did not answer the command " + cmd + ".";
      if (a.ok) {
        if (a.type.indexOf("application/octet-stream") === 0) return a.body;
        return a.body === "" ? null : JSON.parse(a.body);
      }
      var m;
      try { m = JSON.parse(a.body); } catch (e) { m = "The application refused the command " + cmd + "."; }
      throw m;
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
      var whole = new Uint8Array(h.length + bytes.length);
      whole.set(h);
      whole.set(bytes, h.length);
      body = whole.buffer;
      path = "invoke-raw";
    } else {
      try {
        body = head + JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject("The arguments of command " + cmd + " cannot be written as JSON.");
      }
      path = "invoke";
    }
    return send(path, body).then(read(cmd));
  }

  // The transport itself, for a page that wants to send its own text or bytes: they are
  // copied, and the answer comes as {status, ok, type, body} or {failed: true}.
  function request(path, body) {
    if (isBytes(body)) {
      var v = body instanceof ArrayBuffer ? new Uint8Array(body) : new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
      body = v.slice().buffer;
    } else {
      body = String(body);
    }
    return send(String(path), body);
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
      send("channel", self.id).then(function (a) {
        if (a.failed || !a.ok) return;  // the channel was closed or refused: it ends here
        var list = JSON.parse(a.body);
        for (var i = 0; i < list.length; i++) {
          try { self.onmessage(list[i]); } catch (e) { console.error(e); }
        }
        poll();
      });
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
  Object.defineProperty(window, "__VANTIRO_INTERNALS__", { value: Object.freeze({ invoke: invoke, request: request }) });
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
