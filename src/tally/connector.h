#pragma once
// What every run of the Tally connector shares: where the connector is (the engine program
// in its connector mode), the checks on what the application hands it, the shortening of
// its error output for the page, and Tally's default port.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantiro::fw {
class App;
}

namespace vantiro::tally {

// How to start the connector: `program` directly (never through a shell), with `args`
// first and the caller's own arguments after them.
struct ConnectorCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // exactly {"--tally-connector"}
};

inline constexpr uint16_t kDefaultTallyPort = 9000;

// The variable that carries the sync key to a sync run, and to no other connector run.
inline constexpr std::string_view kSyncTokenVariable = "VANTIRO_SYNC_TOKEN";

inline constexpr std::string_view kNoConnectorText =
    "This copy of Vantiro cannot read Tally by itself.";

// The engine file check that a lookup runs once it has found the engine program.
using EngineCheck = std::function<Status(const std::filesystem::path& engine)>;

// The lookup against a resolved (or failed) resource folder: the resolver's error, the
// missing-connector sentence, or the check's error. `check` runs only when the engine
// program exists.
Result<ConnectorCommand> find_connector_in(const Result<std::string>& resource_dir,
                                           const EngineCheck& check);

// The lookup in the application's resource folder. The engine file is checked once per
// process, at the first lookup that finds it; that outcome, failure or success, holds for
// every later lookup (concurrent first lookups wait for the one check).
Result<ConnectorCommand> find_connector(const fw::App& app);

// The sync-key prefix of this build: four lower-case ASCII letters and "_".
std::string_view sync_key_prefix();

// 5 to 200 bytes, starting with the build's prefix, made only of ASCII letters, digits
// and "_".
bool is_valid_sync_key(std::string_view key);
bool is_valid_sync_key(std::string_view key, std::string_view prefix);

// An absolute address that the WHATWG rules parse, with scheme "https" (any host), or
// "http" on a host that normalises to "localhost", "127.0.0.1" or "[::1]"; refused besides
// when the text holds a control character, a backslash, white space at either end, or a user
// name or password, since it is handed on exactly as given.
bool is_allowed_server_url(std::string_view address);

inline constexpr std::string_view kBadSyncKeyText = "That Tally sync key is not valid. Press Start again.";
inline constexpr std::string_view kSyncServerRefusedText = "Vantiro's address is not one this app sends to.";
inline constexpr std::string_view kBadTallyPortText = "Tally's port is not valid.";

// The settings of a sync, checked in this order, as a start checks what the page gave and the
// resume at launch what was saved: the key, the server address and Tally's port (0 is
// refused). Answers the sentence of the first that fails.
Status check_sync_settings(std::string_view key, std::string_view server, uint16_t port);

inline constexpr size_t kTailChars = 601;

// The text trimmed of Unicode white space, then at most its last 601 characters (Unicode
// scalar values; the cut never splits one).
std::string tail_chars(std::string_view text);

}  // namespace vantiro::tally
