#pragma once
// The saved Tally sync settings: "tally-sync.json" in the app data folder, one compact JSON
// object written whole (a new 0600 temporary file of a name no other save shares, flushed,
// then renamed over the old one).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tally/state.h"

namespace vantiro::tally {

inline constexpr std::string_view kSyncFileName = "tally-sync.json";
// Files of this name come from older versions, whose saves used it for their temporary file,
// and are removed; a save now writes through write_file_atomic's temporary file of its own.
inline constexpr std::string_view kSyncTempFileName = "tally-sync.json.tmp";

// The reader's two refusals: bytes that are not one JSON text, and JSON that is not a record
// of settings (a wrong shape, type or range, a missing or repeated key).
inline constexpr std::string_view kSyncConfigNotJson = "The Tally sync settings are not valid JSON.";
inline constexpr std::string_view kSyncConfigNotSettings = "The Tally sync settings are not in the expected form.";

// The file's content: {"token":…,"server":…,"port":…}, no white space, no line end.
std::string serialize_sync_config(const SyncConfig& config);

// Writes the settings into `folder` (created with its parents first). A folder that cannot
// be created answers the system error's own text; a failed write of the file answers "Could
// not save Tally sync on this PC: " and the system error's text, and the former file stays.
Status write_sync_config(const std::filesystem::path& folder, const SyncConfig& config);

// Removes the settings file and a temporary file of the former fixed name in `folder`. An
// error is answered only when a settings file that a launch would resume (see
// read_sync_config) stays; a missing file is fine, and so is another user's.
Status remove_sync_config(const std::filesystem::path& folder);

// Reads settings from the bytes of the file: exactly one JSON value with white space around
// it, either an object whose keys "token", "server" and "port" each appear once (in any
// order; other keys are skipped whatever their values) or an array of exactly those three.
// Token and server are strings; the port an integer 0..65535 without fraction or exponent.
Result<SyncConfig> deserialize_sync_config(std::string_view bytes);

// The settings file of `folder` read whole and parsed; files larger than the reader accepts,
// folders, files of another user and unreadable files are errors like a missing one.
Result<SyncConfig> read_sync_config(const std::filesystem::path& folder);

// The largest settings file that is read at all; ours are a few hundred bytes.
inline constexpr size_t kMaxSyncFileBytes = 1024 * 1024;

}  // namespace vantiro::tally
