#pragma once
// The page commands of the Tally link, as the command table calls them: detection, import
// and the background sync, and the resume of a saved sync at launch.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/invoke.h"

namespace vantiro::fw {
class App;
}

namespace vantiro::tally {

// On a task worker: a detection of the same port under way answers this call too; otherwise
// the lookup and the probe run on the blocking pool and the listing on a thread of its own.
void tally_detect(const fw::App& app, std::optional<uint16_t> port, fw::Responder responder);

struct ImportArgs {
  fw::Channel on_event;
  std::string code;
  nlohmann::json map;
  std::string server;
  std::optional<uint16_t> port;
  std::optional<bool> history;
};

// On a task worker: the argument checks, the lookup and the start. A refusal sends nothing
// on the channel.
Status tally_import(const fw::App& app, ImportArgs args);

// On the UI thread: whether a running import's connector was found and killed.
bool tally_import_cancel(const fw::App& app);

// The folder the sync's settings file is kept in: the application's data folder, which the
// application decides; looked up at the moment a command needs it.
using DataFolder = std::function<Result<std::string>()>;

// The answer of a start that comes while the application is ending.
inline constexpr std::string_view kClosingText = "Vantiro is closing, so the Tally sync was not started.";

// Checks the key, the server and the port (check_sync_settings; no port means 9000), then,
// one after the other with every other start and stop of the page: the connector lookup, the
// data folder, the save, and the (re)start. The answer is the status record or one sentence,
// exactly once, on some thread; once the exit has closed the sync, that sentence says the
// application is closing (kClosingText before the save, kClosingSavedText of tally/sync.h
// after it).
void tally_sync_start(fw::App app, std::string token, std::string server, std::optional<uint16_t> port,
                      DataFolder folder, fw::Responder responder);

// On the UI thread: the status record: configured, lastEvent, port, recent, running, server.
void tally_sync_status(const fw::App& app, const fw::Responder& responder);

// Stops the sync and forgets its settings, in turn with the starts: answers whether a
// connector was running, or a sentence when settings that the next launch would resume could
// not be removed.
void tally_sync_stop(fw::App app, DataFolder folder, fw::Responder responder);

// The silent resume of the setup step: the saved settings in `folder`, when they pass the
// same checks as a start, start the sync. Answers whether it started.
bool resume_saved_sync(const fw::App& app, const std::filesystem::path& folder);

}  // namespace vantiro::tally
