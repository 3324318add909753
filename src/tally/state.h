#pragma once
// The two shared Tally objects of the process. The shell creates them once at start-up and
// registers them in the application's state store; the import and sync code works on them.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/serial_queue.h"

namespace vantiro::tally {

// Saved sync settings, in their stored order.
struct SyncConfig {
  std::string token;   // the sync key; goes to the connector in its environment only
  std::string server;  // the books server the connector sends to, as saved
  uint16_t port = 0;   // Tally's port on this computer
  bool operator==(const SyncConfig&) const = default;
};

// Counts one sync connector process of this application from just before it is started
// until it has been reaped, whichever thread holds it meanwhile (the supervisor, the state, a
// reaper), so that the exit can wait until none is left, and kill those left when the wait
// runs out. The count is process-wide and has a lock of its own, never held with another.
class ConnectorTicket {
 public:
  ConnectorTicket();  // counted from here
  ~ConnectorTicket();
  ConnectorTicket(ConnectorTicket&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  ConnectorTicket& operator=(ConnectorTicket&& other) noexcept;
  ConnectorTicket(const ConnectorTicket&) = delete;
  ConnectorTicket& operator=(const ConnectorTicket&) = delete;

  // The started connector, before anyone can reap it: the exit's last resort can then kill
  // it (see kill_sync_connectors in tally/sync.h); once that has run, it is killed at once.
  void attach(pid_t pid);

 private:
  uint64_t id_ = 0;  // 0 once moved from
};

// A sync connector and its ticket; the process goes (killed and reaped when still running)
// before the ticket does.
struct SyncChild {
  ConnectorTicket ticket;
  Child process;
};

// Everything about the background sync that changes, guarded by `Sync::mutex`.
struct SyncState {
  std::deque<nlohmann::json> events;            // at most 50 recorded events, oldest first
  std::optional<SyncConfig> config;             // the settings of the active sync
  std::optional<std::filesystem::path> data_dir;  // the folder holding their file
  std::optional<SyncChild> child;               // the connector of the current run, without its pipes
  uint64_t generation = 0;                      // grows with every start and every stop
  bool closed = false;                          // the application is ending: no start starts anything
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
  // it stays here until it has ended and been reaped (its output may end long before), and
  // is empty when no import runs.
  std::optional<Child> child;
  // Set by a cancel before it kills the connector, cleared when an import starts.
  std::atomic<bool> cancelled{false};
  // Lets the running import's events go to the page without waiting for room (a cancel calls
  // it after letting go of the lock); set with `child`.
  std::function<void()> release_sink;
};

struct Sync {
  std::mutex mutex;  // guards `state`; no other lock is ever taken while it is held
  SyncState state;
  std::condition_variable wake;  // every start and every stop notifies all waiters
  std::atomic<bool> local_expected{false};  // this run starts a local runtime (set once at setup)
  SyncPeriods periods;
  // The page's starts and stops run here one after the other, each whole (save or removal,
  // the start or stop, the answer), and so does the forgetting of a sync that the books
  // server refused (a run's exit code 3), so that the settings file and the running sync
  // always belong to the same call.
  SerialQueue commands;
};

}  // namespace vantiro::tally
