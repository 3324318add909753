/*
 * Assembles the application's build-time context: identity and version, bundle icons, the update
 * endpoints and key, the own pages as brotli assets, the window icon, the page scripts, and a
 * permission table that grants the given page commands to the remote origins. The settings getters
 * wrap compile-time constants. An override macro can replace the version at build time.
 */
#include "config/app_config.h"

#include "assets/own_assets.h"
#include "base/fatal.h"
#include "config/permissions.h"
#include "config/settings.h"
#include "framework/invoke.h"

namespace vantiro::config {

namespace {

// Empty pieces are dropped, so "a;;b;" gives {"a", "b"}. The <= bound lets the loop take the last
// piece, which has no separator after it, once find reaches the end.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The version this build carries. The update tests build this file a second time with the
// version of a next release, to stand for that release's executable.
#ifdef VANTIRO_VERSION_OVERRIDE
constexpr std::string_view kBuiltVersion = VANTIRO_VERSION_OVERRIDE;
#else
constexpr std::string_view kBuiltVersion = kVersion;
#endif

}  // namespace

std::string default_cloud_url() { return settings::kDefaultCloudUrl; }
std::vector<std::string> remote_origins() { return split(settings::kRemoteOrigins, ';'); }
std::string maker() { return settings::kMaker; }
std::string maker_notice() { return settings::kMakerNotice; }

fw::AppContext build_context(const std::vector<std::string_view>& page_commands) {
  fw::AppContext ctx;

  // The build-time configuration: identity, version, icons, the update endpoints and key.
  fw::Configuration& c = ctx.config;
  c.product_name = kProductName;
  c.version = kBuiltVersion;
  c.identifier = kIdentifier;
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle = nlohmann::ordered_json::object();
  c.updater.endpoints = {settings::kUpdateEndpointProduct, settings::kUpdateEndpointMaker};
  c.updater.pubkey = settings::kUpdatePubkey;
  c.updater.windows_install_mode = "passive";
  c.plugins = nlohmann::ordered_json::object();
  // The updater block is serialized here, after its fields are set; a later change to c.updater
  // would not reach plugins.
  c.plugins["updater"] = c.updater.to_json();
  c.global_page_api = true;
  c.content_security_policy = std::nullopt;
  c.freeze_prototype = false;

  // The same kBuiltVersion feeds both c.version and the package version, so an override changes
  // both together.
  auto version = fw::parse_semver(kBuiltVersion);
  if (!version) fatal("The configured version does not parse as a semantic version.");
  ctx.package = fw::PackageInfo{std::string(kProductName), *version, maker(), std::string(kDescription),
                                std::string(kShortName)};

  // The two own pages, the window icon, no tray icon.
  for (const auto& page : assets::own_pages()) {
    ctx.assets.push_back(fw::Asset{std::string(page.path), std::string(page.brotli)});
  }
  auto icon = assets::default_window_icon_rgba();
  ctx.default_window_icon.assign(icon.begin(), icon.end());
  ctx.tray_icon = false;

  ctx.global_scripts = fw::global_page_scripts();
  ctx.authority = make_permission_table(page_commands, remote_origins());
  return ctx;
}

}  // namespace vantiro::config
