/*
 * Serves the vantiro-floor scheme for transport benchmarks. The handler reads the request body to
 * its end, then answers either JSON "null" or a run of binary bytes chosen by the path. It echoes
 * the request's Origin so that a cross-origin page may read the answer. Registration puts the
 * handler on the app's web context and marks the scheme secure and CORS-enabled; it fails while
 * that context is missing.
 */
#include "floor_scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "framework/gtk/app_core.h"
#include "framework/gtk/gobject_ptr.h"

namespace vantiro::fw {

namespace {

void serve_floor(WebKitURISchemeRequest* request, gpointer) {
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
  size_t received = 0;
  // The body is read to its end in 64 KiB chunks and only counted, so receiving the request stays
  // part of the measured cost, as it is for the command scheme.
  if (gtk::GObjectPtr<GInputStream> body{webkit_uri_scheme_request_get_http_body(request)}) {
    char buffer[65536];
    gssize n = 0;
    while ((n = g_input_stream_read(body.get(), buffer, sizeof buffer, nullptr, nullptr)) > 0) received += static_cast<size_t>(n);
  }
  (void)received;
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  bool binary = path.starts_with("/bytes/");
  // The answer string lives on the heap and is owned by the GBytes below, whose free function
  // deletes it once the last reference to the bytes is dropped. For "/bytes/1024", substr(7)
  // yields "1024", so the answer is 1024 bytes of 0x01.
  auto* answer = new std::string(binary ? std::string(std::stoul(path.substr(7)), '\x01') : std::string("null"));
  gtk::GBytesPtr bytes(g_bytes_new_with_free_func(answer->data(), answer->size(),
                                                  [](gpointer s) { delete static_cast<std::string*>(s); }, answer));
  gtk::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  gtk::GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  const char* type = binary ? "application/octet-stream" : "application/json";
  webkit_uri_scheme_response_set_content_type(response.get(), type);
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(out, "Content-Type", type);
  // Echoing the Origin lets the calling page read the answer under CORS; a request without an
  // Origin header gets no allow header.
  if (origin) soup_message_headers_append(out, "Access-Control-Allow-Origin", origin);
  webkit_uri_scheme_response_set_http_headers(response.get(), out);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

Status register_floor_scheme(const App& app) {
  WebKitWebContext* ctx = app.core().web_context.get();
  if (ctx == nullptr) return fail("The web context is not ready.");
  webkit_web_context_register_uri_scheme(ctx, "vantiro-floor", serve_floor, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vantiro-floor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vantiro-floor");
  return {};
}

}  // namespace vantiro::fw
