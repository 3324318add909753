#pragma once
// The two shared Tally objects of the process. The shell creates them once at start-up and
// registers them in the application's state store; the import and sync code works on them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.h"

namespace vantiro::tally {

// Saved sync settings, in their stored order.
struct SyncConfig {
  std::string token;
  std::string server;
  uint16_t port = 9000;
};

struct SyncState {
  std::deque<nlohmann::json> events;  // at most 50 recorded events, oldest first
  std::optional<SyncConfig> config;
  std::optional<std::string> data_dir;
  uint64_t generation = 0;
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
  std::mutex mutex;  // guards `state`
  SyncState state;
  std::condition_variable changed;
  std::atomic<bool> local_expected{false};
};

}  // namespace vantiro::tally
