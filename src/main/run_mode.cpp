/*
 * Reads, writes and reports the run mode file, and stores a chosen mode before a restart.
 * read_mode lets VANTIRO_LOCAL override the file. desktop_mode pairs the mode read with whether a
 * local runtime is found in the resource folder. choose_mode stores the mode through
 * store_chosen_mode, stops a registered local runtime and then restarts.
 */
#include "main/run_mode.h"

#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/unicode.h"
#include "local/local_runtime.h"
#include "local/runtime_layout.h"
#include "main/setup.h"

namespace vantiro {

namespace fs = std::filesystem;

namespace {

// The comparison is exact and case-sensitive, so "Local" is not a mode.
bool is_mode(std::string_view text) { return text == "local" || text == "cloud" || text == "copy"; }

// With no resource folder, nullopt goes on to find_local_runtime.
std::optional<fs::path> resource_folder(const fw::Paths& paths) {
  auto dir = paths.resource_dir();
  if (!dir) return std::nullopt;
  return fs::path(*dir);
}

}  // namespace

std::optional<std::string> read_mode(const fs::path& app_data_dir) {
  // Any value other than "0" or "1", such as "yes", falls through to the file.
  if (auto forced = env_unicode("VANTIRO_LOCAL")) {
    if (*forced == "0") return "cloud";
    if (*forced == "1") return "local";
  }
  auto text = read_file(app_data_dir / "mode");
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // For example, "cloud\n" trims to "cloud".
  std::string_view trimmed = trim_unicode_space(*text);
  if (!is_mode(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

Status write_mode(const fs::path& app_data_dir, std::string_view mode) {
  if (!is_mode(mode)) return fail("unknown mode " + std::string(mode));
  // The empty path is the working folder, which exists.
  if (!app_data_dir.empty()) {
    if (auto made = create_folders(app_data_dir); !made) return made;
  }
  // Only the mode's bytes are written, with no trailing newline.
  return write_file(app_data_dir / "mode", mode, 0666);
}

Result<std::string> desktop_mode(const fw::Paths& paths) {
  auto data = app_data_dir(paths);
  if (!data) return fail(data.error());
  std::optional<std::string> mode = read_mode(*data);
  // This is found apart from the stored mode, so "local" can be reported with localAvailable
  // false.
  const bool local_available = local::find_local_runtime(resource_folder(paths)).has_value();
  nlohmann::ordered_json info;
  // A missing or invalid mode is reported as JSON null, not as an error.
  info["mode"] = mode ? nlohmann::ordered_json(*mode) : nlohmann::ordered_json(nullptr);
  info["localAvailable"] = local_available;
  return info.dump();
}

Result<std::string> desktop_mode(fw::App app) { return desktop_mode(app.paths()); }

Status store_chosen_mode(const fw::Paths& paths, std::string_view mode) {
  // Only "local" needs a runtime; an unknown mode is refused later by write_mode.
  if (mode == "local" && !local::find_local_runtime(resource_folder(paths))) {
    return fail(std::string(kNoLocalRuntimeText));
  }
  auto data = app_data_dir(paths);
  if (!data) return fail(data.error());
  return write_mode(*data, mode);
}

Status choose_mode(fw::App app, std::string mode) {
  if (auto stored = store_chosen_mode(app.paths(), mode); !stored) return stored;
  // Both children are taken out of their slots here, so the exit steps of the restart find
  // nothing left to stop. No time limit: the database server shuts down in its own time.
  if (auto runtime = app.state().find<local::LocalRuntime>()) local::stop_local_runtime(*runtime);
  // The single-instance socket is removed before the restart.
  app.cleanup_single_instance();
  app.restart();
  return {};
}

}  // namespace vantiro
