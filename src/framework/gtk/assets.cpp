/*
 * Serves the application's bundled, Brotli-compressed pages to WebKit under the custom asset
 * scheme, and prepares the one shared web context that every window's view uses. init_web_context
 * must run once, before any view loads a page: it registers serve_asset for the scheme, marks the
 * scheme with the security manager, connects the download hook and sets the default window icon.
 * One heap AssetSchemeData holding the App handle is shared by the scheme handler and the download
 * callback. Each request looks up its path in the context's asset list, decompresses the page with
 * brotli_decode and answers with the whole body.
 */
#include "framework/gtk/assets.h"

#include <brotli/decode.h>

#include "framework/gtk/app_core.h"
#include "framework/gtk/web_window.h"

namespace vantiro::fw::gtk {

namespace {

// User data for the WebKit callbacks; the App handle is their way to the context and the windows.
struct AssetSchemeData {
  App app;
};

// Scans the list with exact, case-sensitive comparison; the first match wins, and null means the
// path is not bundled.
const Asset* find_asset(const AppContext& ctx, std::string_view path) {
  for (const auto& a : ctx.assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

// The type comes from the path's ending alone; anything unlisted, such as ".json" or ".woff2", is
// sent as an opaque byte stream.
std::string_view mime_for(std::string_view path) {
  auto ends = [&](std::string_view s) { return path.size() >= s.size() && path.substr(path.size() - s.size()) == s; };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Serves the application's own pages: a known path gets its page, every other path
// (the root included) gets "index.html". No content security policy is added.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* d = static_cast<AssetSchemeData*>(data);
  const AppContext& ctx = d->app.context();
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  const Asset* asset = find_asset(ctx, path);
  if (asset == nullptr) {
    // The fallback also replaces `path`, so the type below comes from "/index.html": a request for
    // "/settings" gets the index page as text/html.
    path = "/index.html";
    asset = find_asset(ctx, path);
  }
  if (asset == nullptr) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The page does not exist."));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto body = brotli_decode(asset->brotli);
  if (!body) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, body.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The decoded body moves to the heap and the GBytes owns it; its free function deletes the
  // string once the stream and response let go, after this function has returned.
  auto* copy = new std::string(std::move(*body));
  GBytesPtr bytes(g_bytes_new_with_free_func(copy->data(), copy->size(),
                                             [](gpointer s) { delete static_cast<std::string*>(s); }, copy));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  std::string mime(mime_for(path));
  webkit_uri_scheme_response_set_content_type(response.get(), (mime + "; charset=utf-8").c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* d = static_cast<AssetSchemeData*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  WebWindow::attach_download(d->app, view, download);
}

}  // namespace

Result<std::string> brotli_decode(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("The page could not be unpacked.");
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t avail_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[16384];
  // Each pass fills at most the 16 KiB buffer and appends what it wrote. The loop ends once the
  // decoder needs no more output, and a truncated or corrupt stream ends with a result other than
  // success.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return fail("The page could not be unpacked.");
  return out;
}

Status init_web_context(App app) {
  AppCore& core = app.core();
  g_set_prgname("vantiro");
  g_set_application_name(core.context.package.name.c_str());
  WebKitWebContext* ctx = webkit_web_context_get_default();
  core.web_context = GObjectPtr<WebKitWebContext>(WEBKIT_WEB_CONTEXT(g_object_ref(ctx)));
  // The data lives as long as the process: the context is never destroyed.
  auto* data = new AssetSchemeData{app};
  // No destroy notify is given, which is what keeps `data` alive for the rest of the process.
  webkit_web_context_register_uri_scheme(ctx, kAssetScheme, serve_asset, data, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  // Pages of the scheme count as a secure context, and requests to it may use CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  // Only pages of the asset scheme itself may show its pages in a frame or image: a page of
  // another origin must not embed one of ours, whose calls carry our own origin.
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, kAssetScheme);
  webkit_web_context_set_spell_checking_enabled(ctx, FALSE);
  // Each download started from any view goes through on_download_started, which hands it with its
  // view to WebWindow::attach_download.
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), data);

  const auto& icon = core.context.default_window_icon;
  // Only a 32×32 RGBA image of exactly 4096 bytes is used; any other size leaves the default icon
  // as it is. The copy lives as long as the pixbuf, whose destroy callback deletes it.
  if (icon.size() == 32 * 32 * 4) {
    auto* copy = new std::vector<uint8_t>(icon);
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
        [](guchar*, gpointer v) { delete static_cast<std::vector<uint8_t>*>(v); }, copy));
    gtk_window_set_default_icon(pixbuf.get());
  }
  return {};
}

}  // namespace vantiro::fw::gtk
