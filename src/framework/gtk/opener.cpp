#include "framework/opener.h"

#include <gio/gio.h>

#include <filesystem>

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
  std::string u(url);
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

Status reveal_path(std::string_view path) {
  std::string p(path);
  GObjectPtr<GFile> file(g_file_new_for_path(p.c_str()));
  GCharsPtr uri(g_file_get_uri(file.get()));
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr bus_error(raw);
  if (bus) {
    const gchar* items[] = {uri.get(), nullptr};
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    GErrorPtr call_error(raw);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  // No file manager on the bus: open the folder instead.
  std::string folder = std::filesystem::path(p).parent_path().string();
  GObjectPtr<GFile> dir(g_file_new_for_path(folder.c_str()));
  GCharsPtr dir_uri(g_file_get_uri(dir.get()));
  return open_url(dir_uri.get());
}

}  // namespace vantiro::fw
