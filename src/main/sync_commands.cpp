#include "main/sync_commands.h"

#include <filesystem>
#include <memory>

#include "main/setup.h"
#include "tally/connector.h"
#include "tally/state.h"
#include "tally/sync.h"
#include "tally/sync_config.h"

namespace vantiro {

void tally_sync_start(fw::App app, std::string token, std::string server, std::optional<uint16_t> port,
                      std::function<void(Result<nlohmann::json>)> answer) {
  if (!tally::is_valid_sync_key(token)) return answer(fail("That Tally sync key is not valid. Press Start again."));
  if (!tally::is_allowed_server_url(server)) return answer(fail("Vantiro's address is not one this app sends to."));
  const uint16_t tally_port = port.value_or(tally::kDefaultTallyPort);
  if (tally_port == 0) return answer(fail("Tally's port is not valid."));

  tally::SyncConfig config{std::move(token), std::move(server), tally_port};
  auto sync = app.state().get<tally::Sync>();
  // One at a time with every other start and stop (and the forgetting after an exit code 3):
  // the save, the (re)start and the answer belong together, or the file could end up holding
  // other settings than the running sync.
  sync->commands.post([app, sync, config = std::move(config), answer = std::move(answer)]() mutable {
    // Once the exit has closed the sync, a start not yet begun saves nothing and starts nothing.
    if (tally::sync_closed(*sync)) return answer(fail(std::string(kClosingText)));
    // The connector is looked up again on every pass of the supervisor; this only makes sure
    // that there is one before anything is saved.
    if (auto connector = tally::find_connector(app); !connector) return answer(fail(connector.error()));
    auto folder = app_data_dir(app);
    if (!folder) return answer(fail(folder.error()));
    // The save, then the start; closed by the exit during the save, the file stays for the
    // next launch, nothing starts in this one, and the answer says so.
    answer(tally::save_and_start_sync(sync, std::move(config), std::filesystem::path(*folder),
                                      tally::build_sync_resolver(app, sync)));
  });
}

nlohmann::json tally_sync_status(const fw::App& app) { return tally::build_sync_status(*app.state().get<tally::Sync>()); }

void tally_sync_stop(fw::App app, std::function<void(Result<bool>)> answer) {
  auto sync = app.state().get<tally::Sync>();
  sync->commands.post([app, sync, answer = std::move(answer)] {
    const bool was_running = tally::stop_sync(*sync, true);
    // Without the folder the sync is stopped for this run, but its file stays.
    auto folder = app_data_dir(app);
    if (!folder) return answer(fail(folder.error()));
    if (auto removed = tally::remove_sync_config(*folder); !removed) return answer(fail(removed.error()));
    answer(was_running);
  });
}

bool resume_saved_sync(const fw::App& app) {
  auto folder = app_data_dir(app);
  if (!folder) return false;
  auto config = tally::read_sync_config(*folder);
  if (!config) return false;
  if (!tally::is_valid_sync_key(config->token)) return false;
  if (!tally::is_allowed_server_url(config->server)) return false;
  if (config->port == 0) return false;
  auto sync = app.state().get<tally::Sync>();
  return tally::start_sync(sync, std::move(*config), std::filesystem::path(*folder),
                           tally::build_sync_resolver(app, sync));
}

std::string json_for_page(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vantiro
