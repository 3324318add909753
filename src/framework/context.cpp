/*
 * Turns the updater settings into ordered JSON, with keys kept in the order they are set.
 */
#include "framework/context.h"

namespace vantiro::fw {

nlohmann::ordered_json UpdaterSettings::to_json() const {
  nlohmann::ordered_json j;
  j["endpoints"] = endpoints;
  j["pubkey"] = pubkey;
  // The install mode goes one level down, as {"windows": {"installMode": mode}}.
  j["windows"] = {{"installMode", windows_install_mode}};
  return j;
}

}  // namespace vantiro::fw
