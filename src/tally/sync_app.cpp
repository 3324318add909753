// The sync resolver against the running application: the local runtime in its state store
// and the connector in its resource folder.
#include "framework/app.h"
#include "local/local_runtime.h"
#include "tally/sync.h"

namespace vantiro::tally {

SyncLaunch resolve_sync_launch(const fw::App& app, const Sync& sync, const SyncConfig& config) {
  std::optional<std::string> base_url;
  if (auto runtime = app.state().find<local::LocalRuntime>()) base_url = runtime->base_url;
  auto server = rewrite_sync_server(config.server, base_url, sync.local_expected.load(std::memory_order_acquire));
  if (std::holds_alternative<SyncWaiting>(server)) return SyncWaiting{};
  auto command = find_connector(app);
  if (!command) return SyncUnavailable{command.error()};
  return SyncLaunchNow{std::move(*command), std::move(std::get<std::string>(server))};
}

SyncResolver build_sync_resolver(fw::App app, std::shared_ptr<Sync> sync) {
  return [app = std::move(app), sync = std::move(sync)](const SyncConfig& config) {
    return resolve_sync_launch(app, *sync, config);
  };
}

}  // namespace vantiro::tally
