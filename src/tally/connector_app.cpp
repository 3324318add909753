/*
 * Binds the connector lookup to the application: its resource folder, and the once-per-process
 * engine digest check.
 */
#include "framework/app.h"
#include "local/runtime_layout.h"
#include "tally/connector.h"

namespace vantiro::tally {

Result<ConnectorCommand> find_connector(const fw::App& app) {
  return find_connector_in(app.paths().resource_dir(), [](const std::filesystem::path& engine) {
    return local::check_engine_digest_once(engine);
  });
}

}  // namespace vantiro::tally
