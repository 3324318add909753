#include "framework/gtk/paths.h"

#include "base/files.h"
#include "framework/user_defaults.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vantiro::fw::gtk {

namespace {

namespace fs = std::filesystem;

// $HOME when it is an absolute path, else the password database's entry.
std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path, else HOME/<fallback>.
Result<std::string> xdg_base(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::string(value);
  auto home = home_dir();
  if (!home) return fail("unknown path");
  return (fs::path(*home) / fallback).string();
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

Result<std::string> XdgPaths::resource_dir() const {
  // Tests and the demo point the application at a resource folder of their own.
  if (const char* forced = std::getenv("VANTIRO_RESOURCE_DIR"); forced != nullptr && forced[0] != '\0') {
    if (is_dir(forced)) return std::string(forced);
    return fail("The resource folder does not exist: " + std::string(forced) + ".");
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("The application's own location cannot be read.");
  fs::path dir = exe.parent_path();
  // A build tree keeps the resources beside the executable; an installed copy keeps them
  // under share/ of its prefix.
  if (is_dir(dir / "resources")) return (dir / "resources").string();
  fs::path installed = dir.parent_path() / "share" / "vantiro" / "resources";
  if (is_dir(installed)) return installed.string();
  return fail("The resource folder cannot be found.");
}

Result<std::string> XdgPaths::app_data_dir() const {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return (fs::path(*base) / identifier_).string();
}

Result<std::string> XdgPaths::app_config_dir() const {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return (fs::path(*base) / identifier_).string();
}

Result<std::string> XdgPaths::temp_dir() const {
  auto folder = vantiro::temp_folder();
  if (!folder) return fail(folder.error());
  return folder->string();
}

}  // namespace vantiro::fw::gtk

namespace vantiro::fw {
UserDefaults standard_user_defaults(const std::string& identifier) {
  gtk::XdgPaths paths(identifier);
  auto dir = paths.app_config_dir();
  // Without a home folder there is nowhere to keep them; writing then fails silently.
  return UserDefaults(dir ? (std::filesystem::path(*dir) / "defaults.json").string() : std::string());
}
}  // namespace vantiro::fw
