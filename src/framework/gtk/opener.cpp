#include "framework/opener.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/url.h"
#include "framework/gtk/gobject_ptr.h"

namespace vantiro::fw {

namespace {

using gtk::GCharsPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

std::string error_text(GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? error->message : fallback;
}

}  // namespace

Status open_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return fail("The address is not a valid web address.");
  // The serialised address: spaces and line breaks encoded, the scheme and host lower-cased,
  // "http:/\\host" written as "http://host/", exactly the address a scope check compared.
  std::string u = parsed->href();
  GError* raw = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(u.c_str(), nullptr, &raw);
  GErrorPtr error(raw);
  if (!ok) return fail(error_text(error.get(), "The address could not be opened."));
  return {};
}

Status open_path_as(std::string_view path, std::string_view content_type) {
  std::string type(content_type);
  GObjectPtr<GAppInfo> app(g_app_info_get_default_for_type(type.c_str(), FALSE));
  if (!app) return fail("No application is set to open this kind of file.");
  GObjectPtr<GFile> file(g_file_new_for_path(std::string(path).c_str()));
  GList files{file.get(), nullptr, nullptr};
  GError* raw = nullptr;
  gboolean ok = g_app_info_launch(app.get(), &files, nullptr, &raw);
  GErrorPtr error(raw);
  if (!ok) return fail(error_text(error.get(), "The file could not be opened."));
  return {};
}

namespace {

// One reveal in flight: the file's address and the folder to open when no file manager answers.
struct Reveal {
  std::string uri;
  std::string folder_uri;
};

void open_folder_instead(std::unique_ptr<Reveal> r) {
  // Asynchronous as well: the handler's start-up never holds the UI thread.
  g_app_info_launch_default_for_uri_async(r->folder_uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
  GErrorPtr error(raw);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  open_folder_instead(std::move(r));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw));
  GErrorPtr error(raw);
  if (!bus) {
    open_folder_instead(std::move(r));
    return;
  }
  const gchar* items[] = {r->uri.c_str(), nullptr};
  GVariant* args = g_variant_new("(^ass)", items, "");
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, on_show_items, r.release());
}

gboolean start_reveal(gpointer data) {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, data);
  return G_SOURCE_REMOVE;
}

}  // namespace

Status check_revealable(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (path.empty() || !p.is_absolute()) return fail("Only a file or folder given by its absolute path can be shown.");
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return fail("There is no file or folder at " + std::string(path) + ".");
  return {};
}

Status reveal_path(std::string_view path) {
  if (auto ok = check_revealable(path); !ok) return ok;
  std::string p(path);
  GObjectPtr<GFile> file(g_file_new_for_path(p.c_str()));
  GCharsPtr uri(g_file_get_uri(file.get()));
  std::string folder = std::filesystem::path(p).parent_path().string();
  GObjectPtr<GFile> dir(g_file_new_for_path(folder.empty() ? "/" : folder.c_str()));
  GCharsPtr dir_uri(g_file_get_uri(dir.get()));
  if (!uri || !dir_uri) return fail("The file could not be shown.");
  // The D-Bus exchange runs on the main loop, whatever thread asks: its answers arrive there,
  // and no thread ever waits for the file manager.
  auto* r = new Reveal{uri.get(), dir_uri.get()};
  g_main_context_invoke(nullptr, start_reveal, r);
  return {};
}

}  // namespace vantiro::fw
