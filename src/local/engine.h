#pragma once
// The engine of local mode: its start (port, data folder, log rotation, environment, the
// wait until it answers), the explanation of an engine that ended before it answered (the
// upgrade report), and the watchdog that restarts it while the application runs.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "local/database.h"
#include "local/runtime_layout.h"
#include "local/secrets.h"

namespace vantiro::local {

// Everything needed to start the engine; built once per local start and reused by every
// watchdog restart, so that a restarted engine runs exactly like the first one.
struct EngineLaunch {
  std::filesystem::path program;  // the engine program
  std::filesystem::path cwd;      // the local data folder
  std::vector<EnvEntry> env;      // laid over the application's own environment, in order
  std::filesystem::path log;      // "engine.log" in the local data folder
};

inline constexpr unsigned kEngineWaitSeconds = 600;

inline constexpr std::string_view kEngineDidNotStartText =
    "the engine did not start \xE2\x80\x94 see engine.log";

// What the engine is told, in this order: the 18 entries of its own, then `extra_env`.
struct EngineEnvInput {
  uint16_t engine_port = 0;
  uint16_t database_port = 0;
  const Secrets* secrets = nullptr;
  const LocalRuntimePaths* paths = nullptr;
  std::filesystem::path files_dir;  // "files" in the local data folder
  std::string app_version;
  pid_t parent_pid = 0;
  std::vector<EnvEntry> extra_env;
};
std::vector<EnvEntry> engine_environment(const EngineEnvInput& input);

// Starts the program with its log as both standard output and standard error: appended to
// with `append`, otherwise emptied first. The child is not waited for.
Result<Child> spawn_engine(const EngineLaunch& launch, bool append);

// "engine.log" → "engine.previous.log" (replacing the older one); a failure is ignored.
void rotate_engine_log(const std::filesystem::path& data_dir);

// The wall-clock moment of an engine start, on the clock that the file system stamps
// modification times with, so that a report written right after the start never looks
// older than the start.
std::chrono::system_clock::time_point engine_start_time();

// The sentence an "upgrade-report.json" left by this start explains (only after Exited).
std::optional<std::string> read_upgrade_report(PortWait outcome,
                                               const std::filesystem::path& data_dir,
                                               std::chrono::system_clock::time_point start);

// The sentence, or kEngineDidNotStartText without one.
std::string engine_start_error_text(const std::optional<std::string>& sentence);

struct StartedEngine {
  EngineLaunch launch;
  Child process;
  uint16_t port = 0;
};

// What the engine start needs from the rest of the local start.
struct EngineStartInput {
  std::filesystem::path data_dir;
  const LocalRuntimePaths* paths = nullptr;
  const Secrets* secrets = nullptr;
  uint16_t database_port = 0;
  std::string app_version;
  std::vector<EnvEntry> extra_env;
  // The database server, stopped (stop_database) whenever the engine start fails.
  std::filesystem::path mariadb_dir;
  std::string root_password;
  Child* database = nullptr;
  unsigned wait_seconds = kEngineWaitSeconds;
};

// The last step of a local start. Every failure has stopped the database server and killed
// and reaped the engine it started.
Result<StartedEngine> start_engine(const EngineStartInput& input);

// Keeps only the moments whose age, in whole seconds at `now`, is at most 299.
void prune_restart_times(std::vector<std::chrono::steady_clock::time_point>& times,
                         std::chrono::steady_clock::time_point now);

}  // namespace vantiro::local
