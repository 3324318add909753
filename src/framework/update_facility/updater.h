#pragma once
// The update facility's updater: checks the endpoints for a newer release, downloads its
// package into memory, verifies the package's minisign signature against the configured key
// before anything touches the disk, and installs it over the installed copy.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/update_facility/https.h"
#include "framework/update_facility/manifest.h"
#include "framework/update_facility/minisign.h"
#include "framework/update_facility/semver.h"

namespace vantiro::fw {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // tried in this order
  std::string pubkey;                  // Base64 text of a minisign public key file
  SemVer current;
  std::string platform = std::string(kUpdatePlatform);
  std::string user_agent;
  std::optional<std::string> ca_file;   // trust only this certificate authority
  std::filesystem::path executable;     // the running copy's executable, at its installed path
  std::string short_name;               // share/<short_name> of the installed copy
  std::string identifier;               // names of the desktop entry and the icons
  HttpsLimits manifest_limits{.max_bytes = kMaxManifestBytes};
  HttpsLimits package_limits{.max_bytes = size_t{512} << 20,
                             .connect_timeout = std::chrono::seconds(15),
                             .total_timeout = std::chrono::seconds(3600),
                             .low_speed_bytes = 1024,
                             .low_speed_time = std::chrono::seconds(60)};
};

// A newer release, as offered.
struct Update {
  std::string version;  // the offered version, as the manifest writes it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  ReleasePackage package;
};

class Updater {
 public:
  // Checks the settings: at least one endpoint, every endpoint https, a minisign key.
  static Result<Updater> create(UpdaterConfig config);

  // The release manifest from the first endpoint that answers with a valid one; nothing when
  // its version is not newer than the running one.
  Result<std::optional<Update>> check() const;

  // The package downloaded into memory and verified, then installed. On any error the
  // installed copy is as it was.
  Status download_and_install(const Update& update) const;

  // Verifies a downloaded package against the configured key (no disk access).
  Status verify(const Update& update, std::span<const uint8_t> package) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, MinisignKey key) : config_(std::move(config)), key_(key) {}
  UpdaterConfig config_;
  MinisignKey key_;
};

// Test and demo builds only: the update endpoints and the certificate authority that tests
// set through VANTIRO_TEST_UPDATE_ENDPOINTS (space-separated addresses; empty: no background
// checks) and VANTIRO_TEST_UPDATE_CA. A release build has no such hook and leaves the
// configuration as it is.
void apply_test_overrides(UpdaterConfig& config);
// Whether a test turned the background checks off (always false in a release build).
bool background_checks_off();

}  // namespace vantiro::fw
