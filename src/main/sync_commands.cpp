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
  auto job = [app, config = std::move(config), answer = std::move(answer)]() mutable {
    // The connector is looked up again on every pass of the supervisor; this only makes sure
    // that there is one before anything is saved.
    if (auto connector = tally::find_connector(app); !connector) return answer(fail(connector.error()));
    auto folder = app_data_dir(app);
    if (!folder) return answer(fail(folder.error()));
    if (auto saved = tally::write_sync_config(*folder, config); !saved) return answer(fail(saved.error()));
    auto sync = app.state().get<tally::Sync>();
    tally::start_sync(sync, std::move(config), std::filesystem::path(*folder), tally::build_sync_resolver(app, sync));
    answer(tally::build_sync_status(*sync));
  };
  // The future is not waited for: the job answers the page itself.
  (void)app.runtime().spawn_blocking(std::move(job));
}

nlohmann::json tally_sync_status(const fw::App& app) { return tally::build_sync_status(*app.state().get<tally::Sync>()); }

Result<bool> tally_sync_stop(const fw::App& app) {
  auto sync = app.state().get<tally::Sync>();
  const bool was_running = tally::stop_sync(*sync, true);
  // Without the folder the sync is stopped for this run, but its file stays.
  auto folder = app_data_dir(app);
  if (!folder) return fail(folder.error());
  tally::remove_sync_config(*folder);
  return was_running;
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
  tally::start_sync(sync, std::move(*config), std::filesystem::path(*folder), tally::build_sync_resolver(app, sync));
  return true;
}

std::string json_for_page(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vantiro
