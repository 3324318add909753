#pragma once
// The run mode that the shopkeeper chooses in the pages: "local", "cloud" or "copy", kept in
// the file "mode" of the app data folder. The shell only stores it, reports it and hands the
// file's path to the engine; which run this is was decided at start-up without it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"

namespace vantiro {

inline constexpr std::string_view kNoLocalRuntimeText =
    "This copy of Vantiro cannot keep books on this computer.";

// VANTIRO_LOCAL "0" or "1" decide ("cloud", "local"); otherwise the file "mode" in the folder,
// trimmed of Unicode white space, when it is exactly one of the three modes. No mode is an
// ordinary answer (missing, unreadable, not UTF-8, anything else).
std::optional<std::string> read_mode(const std::filesystem::path& app_data_dir);

// Writes exactly the mode's 4 or 5 bytes into "mode", creating the folder when missing.
// Errors: "unknown mode <text>", or the system error's text.
Status write_mode(const std::filesystem::path& app_data_dir, std::string_view mode);

// The page command desktop_mode (UI thread): the DesktopModeInfo as JSON text,
// {"mode":<"local"|"cloud"|"copy"|null>,"localAvailable":<bool>}, keys in that order.
Result<std::string> desktop_mode(const fw::Paths& paths);
Result<std::string> desktop_mode(fw::App app);

// What choose_mode stores, before any restart: a "local" refused when this copy has no local
// runtime, then the app data folder and the file.
Status store_chosen_mode(const fw::Paths& paths, std::string_view mode);

// The page command choose_mode (a task of the async runtime): stores the mode, stops the
// local runtime when one runs, removes the single-instance socket and restarts the
// application. Off the UI thread it never returns on success; it answers only errors.
Status choose_mode(fw::App app, std::string mode);

}  // namespace vantiro
