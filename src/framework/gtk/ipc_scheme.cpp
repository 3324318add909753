// The transport of page command calls.
//
// Why a custom scheme answered with fetch: the permission check needs the origin of the frame
// that made the call, and it must come from the web engine, not from anything the page can
// write. A fetch POST on a scheme that WebKit treats as cross-origin carries an Origin request
// header that WebKit itself sets for the calling frame (a cross-origin iframe's call carries
// the iframe's origin; pages cannot set or change the header, it is a forbidden header name).
// WebKitGTK 2.40 and later hand the scheme handler the request's method, headers and body
// (webkit_uri_scheme_request_get_http_method/_headers/_body). A script message handler would
// tell us only the web view, not the frame or its origin. The scheme is registered secure
// (so https pages may call it) and CORS-enabled; an answer carries Access-Control-Allow-Origin
// for the calling origin only, so another origin can never read it.
//
// Requests without an Origin header, or with "null" (sandboxed frames, data: and file:
// documents), are refused without an answer the page could read.
//
// Why a carrier in a script world of its own: the body of a fetch with a Blob, a File or a
// FormData holding a file is a reference that only WebKit's network process can resolve, and
// reading it in this process (webkit_uri_scheme_request_get_http_body) ends the process inside
// WebKit's own code. Nothing in the public API tells such a body apart before it is read: an
// untyped Blob comes with the headers of an ArrayBuffer, a typed one with any content type it
// likes, and no length is given. So the scheme reads only the bodies of calls that carry the
// bridge's key. The key lives in the carrier script, which runs in every frame of a window in
// a script world apart from the page's (the page's scripts cannot reach its variables or
// replace its functions) and sends nothing but text or an ArrayBuffer; the page's API hands
// it each call as a message to their window. A call without the key (the page's own fetch, a worker's,
// a document being rendered) is refused before its body is touched, and so is one from a
// window and origin that the permission table grants nothing, and any request of a view that
// belongs to no window. The key travels as a parameter of the content type, which keeps the
// request a simple one that needs no preflight.
//
// Channel messages travel as answers to long-polling requests on the same scheme: the page
// keeps one request open per channel, the native side answers it with every message queued
// so far, and the page asks again. This keeps messages in order (one request at a time, each
// batch in queue order), needs nothing from the UI thread per message, and ties the channel to
// the page: when the web view commits a new page, the view's channels close and later
// messages are dropped.
#include "framework/gtk/ipc_scheme.h"

#include <libsoup/soup.h>

#include <sys/random.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "base/json_text.h"
#include "framework/gtk/app_core.h"
#include "framework/gtk/gobject_ptr.h"
#include "framework/gtk/web_window.h"

namespace vantiro::fw::gtk {

namespace {

// A request reference that is always released on the UI thread: WebKit's objects are not
// safe to finalise elsewhere, and an answer may be sent (and dropped) by a worker.
using RequestRef = std::shared_ptr<WebKitURISchemeRequest>;

RequestRef hold_request(App app, WebKitURISchemeRequest* request) {
  g_object_ref(request);
  return RequestRef(request, [app](WebKitURISchemeRequest* r) {
    if (app.is_ui_thread()) {
      g_object_unref(r);
    } else {
      app.post([r] { g_object_unref(r); });
    }
  });
}

// Finishes a request with a body. `allow_origin` empty: no CORS grant, the page cannot read it.
void finish(WebKitURISchemeRequest* request, guint status, const std::string& allow_origin, std::string body,
            const char* content_type) {
  auto* copy = new std::string(std::move(body));
  GBytesPtr bytes(g_bytes_new_with_free_func(copy->data(), copy->size(),
                                             [](gpointer s) { delete static_cast<std::string*>(s); }, copy));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The content type goes into the header list too: a response's own header list replaces
  // what set_content_type recorded, and the page tells bytes from JSON by it.
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (!allow_origin.empty()) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
    soup_message_headers_append(headers, "Vary", "Origin");
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_answer(WebKitURISchemeRequest* request, const std::string& origin, Answer answer) {
  switch (answer.kind) {
    case Answer::Kind::Json:
      finish(request, 200, origin, std::move(answer.body), "application/json");
      break;
    case Answer::Kind::Bytes:
      finish(request, 200, origin, std::move(answer.body), "application/octet-stream");
      break;
    case Answer::Kind::Error:
      finish(request, 400, origin, compact_json(nlohmann::json(answer.body)),
             "application/json");
      break;
  }
}

// A fresh key of 128 random bits, as hexadecimal text.
Result<std::string> make_key() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("No random bytes for the command bridge could be had.");
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

constexpr const char* kKeyParameter = "vantiro-bridge";

// Whether the request's content type carries the bridge's key, compared in constant time.
bool carries_key(SoupMessageHeaders* headers, const std::string& key) {
  if (headers == nullptr || key.empty()) return false;
  GHashTable* params = nullptr;
  if (soup_message_headers_get_content_type(headers, &params) == nullptr || params == nullptr) {
    if (params != nullptr) g_hash_table_destroy(params);
    return false;
  }
  const auto* given = static_cast<const char*>(g_hash_table_lookup(params, kKeyParameter));
  bool same = given != nullptr && std::strlen(given) == key.size();
  if (same) {
    unsigned char diff = 0;
    for (size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
    same = diff == 0;
  }
  g_hash_table_destroy(params);
  return same;
}

// The request's body, or nothing when it is larger than a call may carry. The size is known
// from the stream (a memory stream) before anything is copied; a stream that cannot tell is
// read until the limit is passed.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  std::string out;
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return out;
  // One allocation of the right size saves copying megabytes of byte arrays while the string
  // grows.
  if (G_IS_SEEKABLE(stream.get()) && g_seekable_can_seek(G_SEEKABLE(stream.get()))) {
    GSeekable* seekable = G_SEEKABLE(stream.get());
    goffset start = g_seekable_tell(seekable);
    if (g_seekable_seek(seekable, 0, G_SEEK_END, nullptr, nullptr)) {
      goffset end = g_seekable_tell(seekable);
      if (end > start && static_cast<guint64>(end - start) > kMaxCallBytes) return std::nullopt;
      if (g_seekable_seek(seekable, start, G_SEEK_SET, nullptr, nullptr) && end > start) {
        out.reserve(static_cast<size_t>(end - start));
      }
    }
  }
  char buffer[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxCallBytes) return std::nullopt;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// One channel: its queue of JSON texts and, on the UI thread, the page's open poll request.
class ChannelCore final : public Channel::Sink, public std::enable_shared_from_this<ChannelCore> {
 public:
  ChannelCore(App app, uintptr_t view, std::string origin) : app_(std::move(app)), view_(view), origin_(std::move(origin)) {}

  uintptr_t view() const { return view_; }
  const std::string& origin() const { return origin_; }

  bool push(std::string json_text) override { return enqueue(std::move(json_text), false); }

  bool push_waiting(std::string json_text) override {
    // The UI thread delivers what is queued, so it never waits for room itself.
    return enqueue(std::move(json_text), !app_.is_ui_thread());
  }

  void release() override {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    room_.notify_all();
  }

  bool is_open() const override {
    std::lock_guard lock(mutex_);
    return open_;
  }

  // UI thread: the page asks for the next messages.
  void attach_poll(RequestRef request) {
    if (poll_) finish(poll_.get(), 200, origin_, "[]", "application/json");  // an older poll gives way
    poll_ = std::move(request);
    flush();
  }

  // UI thread: the page has gone.
  void close() {
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      queue_.clear();
      queued_bytes_ = 0;
    }
    room_.notify_all();
    if (poll_) {
      finish(poll_.get(), 410, origin_, "\"The channel is closed.\"", "application/json");
      poll_.reset();
    }
  }

 private:
  bool enqueue(std::string json_text, bool wait_for_room) {
    {
      std::unique_lock lock(mutex_);
      if (wait_for_room) {
        // Held up while the page has a full load to take; the batch in flight to it is the
        // only other copy, so what a channel holds stays within about twice the load.
        room_.wait(lock, [&] {
          return !open_ || released_ || queue_.empty() ||
                 (queue_.size() < kChannelBacklogMessages && queued_bytes_ + json_text.size() <= kChannelBacklogBytes);
        });
      }
      if (!open_) return false;
      queued_bytes_ += json_text.size();
      queue_.push_back(std::move(json_text));
      if (flush_posted_) return true;
      flush_posted_ = true;
    }
    std::weak_ptr<ChannelCore> weak = weak_from_this();
    app_.post([weak] {
      if (auto self = weak.lock()) self->flush();
    });
    return true;
  }

  // UI thread.
  void flush() {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(mutex_);
      flush_posted_ = false;
      if (!poll_ || queue_.empty()) return;
      batch.swap(queue_);
      queued_bytes_ = 0;
    }
    room_.notify_all();
    size_t total = 2;
    for (const auto& m : batch) total += m.size() + 1;
    std::string body;
    body.reserve(total);
    body.push_back('[');
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i) body.push_back(',');
      body += batch[i];
    }
    body.push_back(']');
    RequestRef request = std::move(poll_);
    finish(request.get(), 200, origin_, std::move(body), "application/json");
  }

  App app_;
  const uintptr_t view_;
  const std::string origin_;
  mutable std::mutex mutex_;  // guards queue_, queued_bytes_, open_, released_, flush_posted_
  std::condition_variable room_;  // the page took the queue, the page went, or release()
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool open_ = true;
  bool released_ = false;
  bool flush_posted_ = false;
  RequestRef poll_;  // UI thread only
};

class ChannelRegistry {
 public:
  explicit ChannelRegistry(App app) : app_(std::move(app)) {}

  // Any thread. The channel of that identifier, made on first use and bound to the page
  // (web view and origin) that used it first.
  Result<std::shared_ptr<ChannelCore>> get(std::string_view id, uintptr_t view, const std::string& origin) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end()) {
      auto core = std::make_shared<ChannelCore>(app_, view, origin);
      channels_.emplace(std::string(id), core);
      return core;
    }
    if (it->second->view() != view || it->second->origin() != origin) {
      return fail("The channel belongs to another page.");
    }
    return it->second;
  }

  // UI thread: every channel of the view closes.
  void close_view(uintptr_t view) {
    std::vector<std::shared_ptr<ChannelCore>> closing;
    {
      std::lock_guard lock(mutex_);
      for (auto it = channels_.begin(); it != channels_.end();) {
        if (it->second->view() == view) {
          closing.push_back(it->second);
          it = channels_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : closing) c->close();
  }

 private:
  App app_;
  std::mutex mutex_;  // guards channels_
  std::map<std::string, std::shared_ptr<ChannelCore>, std::less<>> channels_;
};

struct IpcState {
  explicit IpcState(App a) : app(a), channels(a) {}
  App app;
  ChannelRegistry channels;
};

uintptr_t view_key(WebKitWebView* view) { return reinterpret_cast<uintptr_t>(view); }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<IpcState*>(data)->channels.close_view(view_key(view));
}

void on_view_destroy(GtkWidget* view, gpointer data) {
  static_cast<IpcState*>(data)->channels.close_view(view_key(WEBKIT_WEB_VIEW(view)));
}

// The first request from a view ties the view's page changes to its channels.
void watch_view(IpcState* st, WebKitWebView* view) {
  if (g_object_get_data(G_OBJECT(view), "vantiro-ipc-watched") != nullptr) return;
  g_object_set_data(G_OBJECT(view), "vantiro-ipc-watched", GINT_TO_POINTER(1));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), st);
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroy), st);
}

std::string not_found(std::string_view command) { return "Command " + std::string(command) + " not found."; }

void dispatch(IpcState* st, RequestRef request, const std::string& origin, std::string label, WebKitWebView* view,
              bool raw, std::string body) {
  App app = st->app;
  // The command's name: a JSON string on the first line.
  size_t newline = body.find('\n');
  std::string command;
  if (newline != std::string::npos) {
    auto head = nlohmann::json::parse(std::string_view(body).substr(0, newline), nullptr, false);
    if (head.is_string()) command = head.get<std::string>();
    else newline = std::string::npos;
  }
  if (newline == std::string::npos) {
    finish_answer(request.get(), origin, Answer{Answer::Kind::Error, "The command call is malformed."});
    return;
  }
  body.erase(0, newline + 1);

  const auto& authority = app.context().authority;  // there: serve_ipc asked it already
  if (auto refusal = authority->check(command, label, origin)) {
    finish_answer(request.get(), origin, Answer{Answer::Kind::Error, *refusal});
    return;
  }

  auto call = std::make_shared<Invoke>();
  call->command = command;
  call->window = std::move(label);
  call->origin = origin;
  call->raw = raw;
  call->body = std::move(body);
  call->responder = Responder([app, request, origin](Answer answer) {
    auto deliver = [request, origin, answer = std::move(answer)]() mutable {
      finish_answer(request.get(), origin, std::move(answer));
    };
    if (app.is_ui_thread()) {
      deliver();
    } else {
      app.post(std::move(deliver));
    }
  });
  uintptr_t key = view_key(view);
  call->channel = [st, key, origin](std::string_view id) -> Result<Channel> {
    auto core = st->channels.get(id, key, origin);
    if (!core) return fail(core.error());
    if (!(*core)->is_open()) return fail("The channel's page has gone.");
    return Channel(*core);
  };

  Responder responder = call->responder;
  try {
    bool taken = false;
    if (command.starts_with("plugin:")) {
      taken = run_framework_command(app, call);
    } else if (const auto& handler = app.core().invoke_handler) {
      taken = handler(app, call);
    }
    if (!taken) responder.error(not_found(command));
  } catch (const std::exception& e) {
    // Reading a page's value with the wrong type throws in nlohmann::json; the page gets a
    // rejection rather than a crash.
    responder.error("The arguments of command " + command + " are not valid.");
  }
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto* st = static_cast<IpcState*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);

  // Only calls made with fetch by a frame whose origin the engine vouches for. Anything else
  // (an image, a frame, a navigation, a sandboxed frame) gets nothing it could read.
  if (method == nullptr || std::string_view(method) != "POST" || origin.empty() || origin == "null" ||
      view == nullptr) {
    finish(request, 403, "", "", "text/plain");
    return;
  }
  // A view of no window (a document being rendered) has no use for page commands.
  std::string label = window_label_of(st->app, view);
  if (label.empty()) {
    finish(request, 403, "", "", "text/plain");
    return;
  }
  // Nothing but the bridge's carrier sends a body that can be read safely (see the top).
  if (!carries_key(headers, st->app.core().ipc_key)) {
    finish(request, 403, origin, "\"Page commands are called through __VANTIRO__.core.invoke.\"", "application/json");
    return;
  }
  // A page that may call nothing is refused without a look at what it sent.
  const auto& authority = st->app.context().authority;
  if (!authority || !authority->grants_any(label, origin)) {
    finish_answer(request, origin,
                  Answer{Answer::Kind::Error, "No command is allowed on window \"" + label + "\" for this page."});
    return;
  }
  watch_view(st, view);
  auto read = read_body(request);
  if (!read) {
    finish_answer(request, origin, Answer{Answer::Kind::Error, std::string(kCallTooLarge)});
    return;
  }
  std::string body = std::move(*read);
  RequestRef held = hold_request(st->app, request);

  if (path == "/channel") {
    // A channel is polled only by pages that may use commands at all (every granted command
    // has the same grant, so listening for events stands for all of them).
    if (authority->check("plugin:event|listen", label, origin)) {
      finish(request, 403, origin, "\"Channels are not allowed for this page.\"", "application/json");
      return;
    }
    auto core = st->channels.get(body, view_key(view), origin);
    if (!core || !(*core)->is_open()) {
      finish(request, 410, origin, "\"The channel is closed.\"", "application/json");
      return;
    }
    (*core)->attach_poll(std::move(held));
    return;
  }
  if (path == "/invoke" || path == "/invoke-raw") {
    dispatch(st, std::move(held), origin, std::move(label), view, path == "/invoke-raw", std::move(body));
    return;
  }
  finish(request, 404, origin, "\"No such address.\"", "application/json");
}

}  // namespace

std::string window_label_of(App app, WebKitWebView* view) {
  AppCore& core = app.core();
  std::lock_guard lock(core.windows_mutex);
  for (const auto& [label, w] : core.windows) {
    if (w->view() == view && view != nullptr) return label;
  }
  return {};
}

// The carrier, in its own script world. It takes the calls that the page's API posts to its
// own window (only its own: a message from another frame is not a call) before any listener
// of the page's can see them, and performs each: a fetch POST with the key, whose body is only
// ever a string or an ArrayBuffer made in this world. Every call gets one answer, posted to
// the window the same way: the status, the content type and the body (an ArrayBuffer for
// bytes, else text), or "failed" when no answer came.
std::string ipc_bridge_script(const std::string& key) {
  static constexpr const char* kCarrier = R"JS((function () {
  "use strict";
  var IPC = "vantiro-ipc://localhost/";
  var TYPE = "text/plain;charset=UTF-8;vantiro-bridge=@KEY@";
  function answer(a, transfer) { window.postMessage({ __vantiro_answer: a }, "*", transfer || []); }
  addEventListener("message", function (e) {
    var d = e.data;
    if (e.source !== window || d === null || typeof d !== "object" || !d.__vantiro_call) return;
    e.stopImmediatePropagation();
    var m = d.__vantiro_call;
    if (typeof m !== "object" || typeof m.id !== "number") return;
    var id = m.id, path = m.path, body = m.body;
    if (typeof path !== "string" || !/^[a-z-]{1,32}$/.test(path) ||
        !(typeof body === "string" || body instanceof ArrayBuffer)) {
      answer({ id: id, failed: true });
      return;
    }
    fetch(IPC + path, { method: "POST", body: body, headers: { "Content-Type": TYPE }, cache: "no-store",
                        credentials: "omit", mode: "cors" })
      .then(function (r) {
        var type = r.headers.get("Content-Type") || "";
        var bytes = r.ok && type.indexOf("application/octet-stream") === 0;
        return (bytes ? r.arrayBuffer() : r.text()).then(function (b) {
          answer({ id: id, status: r.status, ok: r.ok, type: type, body: b }, bytes ? [b] : []);
        });
      })
      .catch(function () { answer({ id: id, failed: true }); });
  }, true);
})();
)JS";
  std::string script = kCarrier;
  script.replace(script.find("@KEY@"), 5, key);
  return script;
}

Status register_ipc_scheme(App app) {
  AppCore& core = app.core();
  WebKitWebContext* ctx = core.web_context.get();
  if (ctx == nullptr) return fail("The web context is not ready for the command scheme.");
  auto key = make_key();
  if (!key) return fail(key.error());
  core.ipc_key = std::move(*key);
  // Lives as long as the process: the web context is never destroyed.
  auto* st = new IpcState(app);
  webkit_web_context_register_uri_scheme(ctx, kIpcScheme, serve_ipc, st, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
  return {};
}

}  // namespace vantiro::fw::gtk
