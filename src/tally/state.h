#pragma once
// The two shared Tally objects of the process. The shell creates them once at start-up and
// registers them in the application's state store; the import and sync code works on them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.h"

namespace vantiro::tally {

// Saved sync settings, in their stored order.
struct SyncConfig {
  std::string token;   // the sync key; goes to the connector in its environment only
  std::string server;  // the books server the connector sends to, as saved
  uint16_t port = 0;   // Tally's port on this computer
  bool operator==(const SyncConfig&) const = default;
};

// Everything about the background sync that changes, guarded by `Sync::mutex`.
struct SyncState {
  std::deque<nlohmann::json> events;            // at most 50 recorded events, oldest first
  std::optional<SyncConfig> config;             // the settings of the active sync
  std::optional<std::filesystem::path> data_dir;  // the folder holding their file
  std::optional<Child> child;                   // the connector of the current run, without its pipes
  uint64_t generation = 0;                      // grows with every start and every stop
};

// The supervisor's waits between passes. Fixed before the first start; tests shorten them.
struct SyncPeriods {
  std::chrono::seconds waiting{2};  // while the local runtime is still starting
  std::chrono::seconds retry{30};   // after a connector ended or failed to start
};

// The one import of the process (see tally/import.h).
struct Import {
  std::mutex mutex;  // guards `child` only
  // The connector of the running import, its pipes already handed to the import's threads;
  // empty when no import runs.
  std::optional<Child> child;
  // Set by a cancel before it kills the connector, cleared when an import starts.
  std::atomic<bool> cancelled{false};
};

struct Sync {
  std::mutex mutex;  // guards `state`; no other lock is ever taken while it is held
  SyncState state;
  std::condition_variable wake;  // every start and every stop notifies all waiters
  std::atomic<bool> local_expected{false};  // this run starts a local runtime (set once at setup)
  SyncPeriods periods;
};

}  // namespace vantiro::tally
