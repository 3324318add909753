#pragma once
// The running local runtime (the database server and the engine of this launch), the
// platform-neutral part of its start, its stop, and the engine's watchdog.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "local/engine.h"
#include "local/runtime_layout.h"

namespace vantiro::local {

// One per process, shared once registered. Each child slot has its own lock; no code holds
// both at once.
struct LocalRuntime {
  EngineLaunch launch;
  std::filesystem::path mariadb_dir;
  std::string root_password;
  std::string base_url;  // "http://127.0.0.1:<engine port>/"

  std::mutex database_mutex;
  std::optional<Child> database_process;  // guarded by database_mutex
  std::mutex engine_mutex;
  std::optional<Child> engine_process;  // guarded by engine_mutex

  uint16_t database_port = 0;
};

// The part of a local start that builds LocalRuntime: the engine file check, the local data
// folder, the secrets, the database server and the engine. An error has undone everything it
// started: no server and no engine of this start keeps running.
struct RuntimeStartInput {
  LocalRuntimePaths paths;
  std::filesystem::path data_dir;
  std::string app_version;
  std::vector<EnvEntry> extra_env;
  unsigned engine_wait_seconds = kEngineWaitSeconds;
};
Result<std::shared_ptr<LocalRuntime>> bring_up_local_runtime(const RuntimeStartInput& input);

// Kills and reaps the engine, then shuts the database server down with its admin tool
// (killing it only when that fails) and reaps it. A second call finds both slots empty.
void stop_local_runtime(LocalRuntime& runtime);

// The watchdog's clock and pace; tests move the clock on instead of waiting 300 s.
struct WatchdogTiming {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::milliseconds poll = std::chrono::milliseconds(500);
};

// Restarts the engine when it ends: exit code 75 always (not counted), exit code 3 never,
// any other end while fewer than three counted restarts lie within 300 s. Ends when the
// slot is empty, after exit code 3, at the limit, or when a restart fails; reports nothing.
void run_engine_watchdog(std::shared_ptr<LocalRuntime> runtime, WatchdogTiming timing = {});

}  // namespace vantiro::local
