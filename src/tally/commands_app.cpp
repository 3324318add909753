#include "tally/commands.h"

#include "base/json_text.h"
#include "framework/app.h"
#include "tally/detect.h"
#include "tally/import.h"
#include "tally/state.h"
#include "tally/sync.h"
#include "tally/sync_config.h"

namespace vantiro::tally {

void tally_detect(const fw::App& app, std::optional<uint16_t> port, fw::Responder responder) {
  // The detection answers the call itself, so the worker is not held while it runs; one that
  // never completes leaves the responder to reject the call.
  tally_detect_shared(app, port.value_or(kDefaultTallyPort), [responder](const nlohmann::json& answer) {
    responder.json(compact_json(answer));
  });
}

Status tally_import(const fw::App& app, ImportArgs args) {
  if (auto checked = check_import_args(args.code, args.map, args.server); !checked) return checked;
  ImportRequest request{
      .code = std::move(args.code),
      .server = std::move(args.server),
      .port = args.port.value_or(kDefaultTallyPort),
      .history = args.history.value_or(false),
  };
  auto connector = find_connector(app);
  if (!connector) return fail(connector.error());
  fw::Channel channel = std::move(args.on_event);
  // A page slow to take the events holds the output thread up (and the connector on its full
  // pipe) rather than the events piling up in memory.
  return start_import(*connector, request, args.map, app.state().get<Import>(),
                      [channel](std::string text) { return channel.send_text_waiting(std::move(text)); },
                      [channel] { channel.release(); });
}

bool tally_import_cancel(const fw::App& app) { return cancel_import(*app.state().get<Import>()); }

void tally_sync_start(fw::App app, std::string token, std::string server, std::optional<uint16_t> port,
                      DataFolder folder, fw::Responder responder) {
  SyncConfig config{std::move(token), std::move(server), port.value_or(kDefaultTallyPort)};
  if (auto checked = check_sync_settings(config.token, config.server, config.port); !checked) {
    return responder.error(checked.error());
  }
  auto sync = app.state().get<Sync>();
  // One at a time with every other start and stop (and the forgetting after an exit code 3):
  // the save, the (re)start and the answer belong together, or the file could end up holding
  // other settings than the running sync.
  sync->commands.post([app, sync, config = std::move(config), folder = std::move(folder), responder]() mutable {
    // Once the exit has closed the sync, a start not yet begun saves nothing and starts nothing.
    if (sync_closed(*sync)) return responder.error(std::string(kClosingText));
    // The connector is looked up again on every pass of the supervisor; this only makes sure
    // that there is one before anything is saved.
    if (auto connector = find_connector(app); !connector) return responder.error(connector.error());
    auto data = folder();
    if (!data) return responder.error(data.error());
    // The save, then the start; closed by the exit during the save, the file stays for the
    // next launch, nothing starts in this one, and the answer says so.
    auto status = save_and_start_sync(sync, std::move(config), std::filesystem::path(*data),
                                      build_sync_resolver(app, sync));
    status ? responder.json(compact_json(*status)) : responder.error(status.error());
  });
}

void tally_sync_status(const fw::App& app, const fw::Responder& responder) {
  responder.json(compact_json(build_sync_status(*app.state().get<Sync>())));
}

void tally_sync_stop(fw::App app, DataFolder folder, fw::Responder responder) {
  auto sync = app.state().get<Sync>();
  sync->commands.post([sync, folder = std::move(folder), responder] {
    const bool was_running = stop_sync(*sync, true);
    // Without the folder the sync is stopped for this run, but its file stays.
    auto data = folder();
    if (!data) return responder.error(data.error());
    if (auto removed = remove_sync_config(*data); !removed) return responder.error(removed.error());
    responder.json(was_running ? "true" : "false");
  });
}

bool resume_saved_sync(const fw::App& app, const std::filesystem::path& folder) {
  auto config = read_sync_config(folder);
  if (!config) return false;
  if (!check_sync_settings(config->token, config->server, config->port)) return false;
  auto sync = app.state().get<Sync>();
  return start_sync(sync, std::move(*config), folder, build_sync_resolver(app, sync));
}

}  // namespace vantiro::tally
