#pragma once
// The background sync with Tally: its start, the supervisor thread that runs the connector
// again and again, the recording of its events, and its stop. Everything here works on the
// shared `Sync` (tally/state.h) under its one lock; the supervisor carries the generation
// its start produced and ends as soon as a later start or stop has changed it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/process.h"
#include "base/result.h"
#include "tally/connector.h"
#include "tally/state.h"

namespace vantiro::fw {
class App;
}

namespace vantiro::tally {

// The resolver's answer for one pass of the supervisor.
struct SyncWaiting {};  // the server is on this computer and the local runtime is still coming
struct SyncUnavailable {
  std::string message;  // the connector lookup's text
};
struct SyncLaunchNow {
  ConnectorCommand command;
  std::string server;  // possibly rewritten to the local runtime's address
};
using SyncLaunch = std::variant<SyncWaiting, SyncUnavailable, SyncLaunchNow>;

using SyncResolver = std::function<SyncLaunch(const SyncConfig&)>;

inline constexpr size_t kMaxSyncEvents = 50;
inline constexpr size_t kSyncStderrLines = 12;
// The longest output line that a sync run records; a longer one is read to its end, dropped
// and recorded as a short event (events are small objects; the ring must stay small), and so
// is a line that is not UTF-8. Error lines keep only their last this-many bytes.
inline constexpr size_t kMaxSyncLineBytes = 64 * 1024;
inline constexpr std::string_view kLongLineText =
    "A line of the connector's output was longer than 64 KiB and was left out.";
inline constexpr std::string_view kNotTextLineText =
    "A line of the connector's output was not UTF-8 text and was left out.";
// Stands in the error tail for an error line that is not UTF-8.
inline constexpr std::string_view kNotTextErrorLineText =
    "A line of the connector's error output was not UTF-8 text and was left out.";

// The answer of a start whose save ended after the exit had closed the sync.
inline constexpr std::string_view kClosingSavedText =
    "Vantiro is closing: the Tally sync was saved and starts the next time Vantiro opens.";

inline constexpr std::string_view kWaitingMessage = "Waiting for Vantiro to start on this PC.";

// Starts (or restarts with new settings) the sync: the former connector is terminated, the
// events emptied, and a new detached supervisor thread runs `run_sync_loop`. Saves nothing.
// Once the exit's stop has closed the sync it starts nothing and answers false.
bool start_sync(const std::shared_ptr<Sync>& sync, SyncConfig config, std::filesystem::path data_dir,
                SyncResolver resolver);

// Whether the exit's stop has closed the sync.
bool sync_closed(Sync& sync);

// A start's save and (re)start, for one turn of `Sync::commands`: writes the settings into
// `folder`, then starts the sync with them; answers the status record, the save's error, or
// kClosingSavedText when the exit closed the sync before the start (the file then stays for
// the next launch, and nothing starts).
Result<nlohmann::json> save_and_start_sync(const std::shared_ptr<Sync>& sync, SyncConfig config,
                                           const std::filesystem::path& folder, SyncResolver resolver);

// What the resolver decides, given whether the server is a plain-HTTP loopback address, the
// local runtime's base address when one is registered, and `local_expected`.
// Without a connector lookup: `Waiting`, or the server to use (nullopt: keep it).
std::variant<SyncWaiting, std::string> rewrite_sync_server(const std::string& server,
                                                           const std::optional<std::string>& local_base_url,
                                                           bool local_expected);

// One pass's answer: the rewrite above, then the connector lookup.
SyncLaunch resolve_sync_launch(const fw::App& app, const Sync& sync, const SyncConfig& config);
SyncResolver build_sync_resolver(fw::App app, std::shared_ptr<Sync> sync);

// The supervisor thread's body.
void run_sync_loop(std::shared_ptr<Sync> sync, SyncResolver resolver, uint64_t generation);

// Reads the connector's error pipe to its end, whatever it holds (the connector would die
// writing to a closed pipe); answers the tail of its last 12 lines. A line that is not UTF-8
// counts as kNotTextErrorLineText; a long line keeps its last 64 KiB.
std::string read_sync_stderr(UniqueFd pipe);

// Adds the event when `generation` is current: "at" added when missing, a run of like
// "waiting" or "idle" events kept as its newest, at most 50 entries.
void record_sync_event(Sync& sync, uint64_t generation, nlohmann::json event);

// Waits up to `seconds` for a start or stop; true when the time ran out with the generation
// unchanged, false when it changed before or during the wait.
bool wait_for_sync_change(Sync& sync, uint64_t generation, std::chrono::seconds seconds);

// Asks the connector to stop with the system `kill -TERM` and leaves it to a detached reaper,
// which kills it outright when it has not ended after 50 polls 100 ms apart. Its ticket goes
// once it has been reaped. Called without the sync's lock held.
void terminate_child(SyncChild child);

// Waits until no sync connector of this process runs or is being started any more (each is
// counted from before its start until it has been reaped), or `limit` has passed; answers
// whether none is left.
bool wait_for_sync_connectors(std::chrono::milliseconds limit);

// The exit's last resort when that wait has run out: SIGKILL for every sync connector of
// this process that still runs, and from now on for any started later, at once.
void kill_sync_connectors();

// Stops the sync: the generation moves on, a running connector is terminated. By the owner
// (the page) the settings are forgotten for this run and a "stopped" event is recorded. Not
// by the owner (the exit) they stay, and the sync is closed: no later start starts anything,
// and a supervisor that was about to start a connector does not. Answers whether a connector
// was running.
bool stop_sync(Sync& sync, bool by_owner);

// The status record the page reads: configured, lastEvent, port, recent, running, server.
nlohmann::json build_sync_status(Sync& sync);

// Milliseconds since the Unix epoch on the wall clock, 0 before it.
uint64_t now_millis();

}  // namespace vantiro::tally
