#pragma once
// The application context: the whole build-time configuration that the framework keeps for
// the life of the process. The program builds it once (config/) and hands it to AppBuilder.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/update_facility/semver.h"

namespace vantiro::fw {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;               // Base64 text of a minisign public key file
  std::string windows_install_mode;
  nlohmann::ordered_json to_json() const;
};

struct Configuration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  nlohmann::ordered_json bundle;    // the framework's default bundle sub-settings
  UpdaterSettings updater;
  nlohmann::ordered_json plugins;   // facility settings, keyed by facility name
  bool global_page_api = true;
  std::optional<std::string> content_security_policy;  // none
  bool freeze_prototype = false;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string short_name;
};

struct Asset {
  std::string path;    // "/starting.html"
  std::string brotli;  // the content, Brotli-compressed
};

// Decides whether a page may call a command. Given the command key ("plugin:name" for a
// framework command, the bare name for one of the application's own), the window's label
// and the calling frame's address, it answers nothing when the call is allowed and the
// refusal sentence otherwise.
class PermissionAuthority {
 public:
  virtual ~PermissionAuthority() = default;
  virtual std::optional<std::string> check(std::string_view command, std::string_view window,
                                           std::string_view page_url) const = 0;
  // Whether any command at all is allowed to that window and page: a call from anywhere else
  // is refused before anything of it is read.
  virtual bool grants_any(std::string_view window, std::string_view page_url) const = 0;
  // The address patterns the opener facility may open (its global scope).
  virtual bool opener_allows(std::string_view url) const = 0;
};

struct AppContext {
  Configuration config;
  PackageInfo package;
  std::vector<Asset> assets;
  std::vector<uint8_t> default_window_icon;  // 32 x 32 RGBA, 4096 bytes
  bool tray_icon = false;
  std::vector<std::string> global_scripts;  // added to every page of the main window
  std::shared_ptr<const PermissionAuthority> authority;
};

}  // namespace vantiro::fw
