#pragma once
// The page's Tally sync commands, and the resume of a saved sync at launch.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/app.h"

namespace vantiro {

// Checks the key, the server and the port (in that order; no port means 9000), then, one
// after the other with every other start and stop of the page: the connector lookup, the app
// data folder, the save, and the (re)start. `answer` receives the status record or one
// sentence, exactly once, on some thread; once the exit has closed the sync, that sentence
// says the application is closing (kClosingText before the save, kClosingSavedText of
// tally/sync.h after it).
void tally_sync_start(fw::App app, std::string token, std::string server, std::optional<uint16_t> port,
                      std::function<void(Result<nlohmann::json>)> answer);

// The status record: configured, lastEvent, port, recent, running, server.
nlohmann::json tally_sync_status(const fw::App& app);

// Stops the sync and forgets its settings, in turn with the starts: answers whether a
// connector was running, or a sentence when settings that the next launch would resume could
// not be removed.
void tally_sync_stop(fw::App app, std::function<void(Result<bool>)> answer);

// The answer of a start that comes while the application is ending.
inline constexpr std::string_view kClosingText = "Vantiro is closing, so the Tally sync was not started.";

// The silent resume of the setup step: the saved settings of the app data folder, when they
// pass the same checks as a start, start the sync. Answers whether it started.
bool resume_saved_sync(const fw::App& app);

// JSON text for the page that never throws on text that is not UTF-8.
std::string json_for_page(const nlohmann::json& value);

}  // namespace vantiro
