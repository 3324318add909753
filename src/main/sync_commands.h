#pragma once
// The page's Tally sync commands, and the resume of a saved sync at launch.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/app.h"

namespace vantiro {

// Checks the key, the server and the port (in that order; no port means 9000), then on the
// blocking pool: the connector lookup, the app data folder, the save, and the (re)start.
// `answer` receives the status record or one sentence, exactly once, on some thread.
void tally_sync_start(fw::App app, std::string token, std::string server, std::optional<uint16_t> port,
                      std::function<void(Result<nlohmann::json>)> answer);

// The status record: configured, lastEvent, port, recent, running, server.
nlohmann::json tally_sync_status(const fw::App& app);

// Stops the sync and forgets its settings; answers whether a connector was running.
Result<bool> tally_sync_stop(const fw::App& app);

// The silent resume of the setup step: the saved settings of the app data folder, when they
// pass the same checks as a start, start the sync. Answers whether it started.
bool resume_saved_sync(const fw::App& app);

// JSON text for the page that never throws on text that is not UTF-8.
std::string json_for_page(const nlohmann::json& value);

}  // namespace vantiro
