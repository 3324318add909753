#pragma once
// Where the local runtime lies in the resource folder, and the check that the engine
// program is the one this build ships.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace vantiro::local {

// The four places of the local runtime, built from the resource folder.
struct LocalRuntimePaths {
  std::filesystem::path mariadb;    // the database server installation folder
  std::filesystem::path engine;     // the engine program
  std::filesystem::path app;        // the engine's application folder
  std::filesystem::path dashboard;  // the dashboard folder

  bool operator==(const LocalRuntimePaths&) const = default;
};

// Whether this copy of the application carries a local runtime, and where. Only the
// engine program and the server program are looked at (following links); anything missing
// beyond them shows up later as a failure of the local start.
std::optional<LocalRuntimePaths> find_local_runtime(
    const std::optional<std::filesystem::path>& resource_dir);

// <resource folder>/local-runtime/engine/vantiro-engine; pure path arithmetic.
std::filesystem::path engine_program_path(const std::filesystem::path& resource_dir);

// <installation folder>/bin/<tool>; pure path arithmetic.
std::filesystem::path mariadb_tool_path(const std::filesystem::path& mariadb_dir,
                                        std::string_view tool);

// The build setting: 64 lower-case hex digits (may be empty in a build that sets none,
// which then accepts no engine file).
std::string_view expected_engine_digest();

inline constexpr std::string_view kEngineChangedText =
    "Vantiro's own files have been changed or damaged. Please reinstall Vantiro \xE2\x80\x94 "
    "your books are not affected.";

// Hashes the file in 1 MiB reads (SHA-256) and compares with `expected`, byte for byte.
// Errors: "the engine is missing ({}) — please reinstall Vantiro" when it cannot be opened;
// the system error's text when a read fails; kEngineChangedText when the digest differs.
Status check_engine_digest(const std::filesystem::path& engine,
                           std::string_view expected = expected_engine_digest());

// The once-per-process check for the Tally link: the first call runs check_engine_digest
// on its path and keeps the answer; every later call (any path) answers a copy of it.
// Concurrent first callers wait for the one run.
Status check_engine_digest_once(const std::filesystem::path& engine,
                                std::string_view expected = expected_engine_digest());

}  // namespace vantiro::local
