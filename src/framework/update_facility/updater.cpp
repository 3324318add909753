/*
 * Ties the update steps together. create checks the configuration and parses the key once. check
 * fetches and parses manifests endpoint by endpoint. download_and_install fetches the offered
 * package, verifies it with the stored key and only then installs it. The test hooks can replace
 * the endpoints and the certificate authority before create is called.
 */
#include "framework/update_facility/updater.h"

#include <cstdlib>

#include "framework/update_facility/install.h"

namespace vantiro::fw {

namespace {

// Splits on runs of spaces only; empty or all-space text gives no addresses.
std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<Updater> Updater::create(UpdaterConfig config) {
  if (config.endpoints.empty()) return fail("No update endpoint is configured.");
  for (const auto& endpoint : config.endpoints) {
    if (!is_https_url(endpoint)) return fail("The update endpoint " + endpoint + " is not an https address.");
  }
  auto key = parse_minisign_key(config.pubkey);
  if (!key) return fail(key.error());
  return Updater(std::move(config), *key);
}

Result<std::optional<Update>> Updater::check() const {
  HttpsOptions options{config_.manifest_limits, config_.user_agent, config_.ca_file};
  std::string errors;
  // A failed fetch or parse is recorded and the next endpoint is tried. The first valid manifest
  // whose version is not newer ends the search without asking later endpoints.
  for (const auto& endpoint : config_.endpoints) {
    auto body = https_get(endpoint, options);
    Result<ReleaseManifest> manifest = body ? parse_manifest(*body) : Result<ReleaseManifest>(fail(body.error()));
    if (!manifest) {
      if (!errors.empty()) errors += " ";
      errors += manifest.error();
      continue;
    }
    if (compare_semver(manifest->version, config_.current) <= 0) return std::optional<Update>{};
    auto package = manifest->platforms.find(config_.platform);
    // A newer manifest without this platform's package counts as an endpoint error, so a later
    // endpoint may still offer the package.
    if (package == manifest->platforms.end()) {
      if (!errors.empty()) errors += " ";
      errors += "The release manifest of " + endpoint + " has no package for " + config_.platform + ".";
      continue;
    }
    return std::optional<Update>(
        Update{manifest->version_text, manifest->notes, manifest->pub_date, package->second});
  }
  // Reached only when no endpoint gave a usable answer; the message joins every endpoint's error
  // with spaces.
  return fail(errors);
}

Status Updater::verify(const Update& update, std::span<const uint8_t> package) const {
  return verify_minisign(key_, update.package.signature, package);
}

Status Updater::download_and_install(const Update& update) const {
  // Where the package goes is known before anything is downloaded.
  auto layout = installed_layout(config_.executable, config_.short_name, config_.identifier);
  if (!layout) return fail(layout.error());
  // The address is checked again because an Update can be built by any caller, not only by check.
  if (!is_https_url(update.package.url)) return fail("The package address is not an https address.");
  HttpsOptions options{config_.package_limits, config_.user_agent, config_.ca_file};
  auto body = https_get(update.package.url, options);
  if (!body) return fail(body.error());
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body->data()), body->size());
  // The signature is checked on the bytes in memory, before install_package touches the disk.
  if (auto ok = verify(update, bytes); !ok) return ok;
  return install_package(*layout, bytes, update.version);
}

void apply_test_overrides([[maybe_unused]] UpdaterConfig& config) {
#if VANTIRO_TEST_HOOKS
  if (const char* endpoints = std::getenv("VANTIRO_TEST_UPDATE_ENDPOINTS")) config.endpoints = split_spaces(endpoints);
  if (const char* ca = std::getenv("VANTIRO_TEST_UPDATE_CA"); ca != nullptr && *ca != '\0') config.ca_file = ca;
#endif
}

bool background_checks_off() {
#if VANTIRO_TEST_HOOKS
  const char* endpoints = std::getenv("VANTIRO_TEST_UPDATE_ENDPOINTS");
  // An empty or all-space value turns background checks off. Given to apply_test_overrides, the
  // same value leaves no endpoints, so create then fails.
  return endpoints != nullptr && split_spaces(endpoints).empty();
#else
  return false;
#endif
}

}  // namespace vantiro::fw
