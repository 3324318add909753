#pragma once
// Tally detection: is Tally reachable on this computer, and what does the connector list.
// Every outcome is an answer object for the page; nothing is kept between detections.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/result.h"
#include "tally/connector.h"

namespace vantiro::fw {
class App;
}

namespace vantiro::tally {

// How long the probe waits for a connection to Tally's port to open.
inline constexpr std::chrono::nanoseconds kProbeLimit{1'500'000'000};

// Detections under way, by port. A detection that meets one of the same port under way takes
// its answer instead of running a second connector; the listing connectors still running can
// be ended all at once (at exit). One lock, never held with another.
class SharedDetections {
 public:
  using Answer = std::function<void(const nlohmann::json&)>;

  // Adds `answer` to the detection of `port` under way. True when there was none: the caller
  // then runs it and hands its answer to finish().
  bool join(uint16_t port, Answer answer);
  // Every answer waiting for the detection of `port` gets `result` (outside the lock); the
  // next detection of the port starts afresh.
  void finish(uint16_t port, const nlohmann::json& result);

  // A listing connector that runs, for close(); a run started after close() is killed at once.
  // Answers an identifier for untrack().
  uint64_t track(pid_t pid);
  void untrack(uint64_t id);
  // Kills every listing connector still running, and any started from now on.
  void close();

 private:
  std::mutex mutex_;  // guards everything below
  std::map<uint16_t, std::vector<Answer>> waiting_;
  std::map<uint64_t, UniqueFd> running_;  // pidfds: they never reach a process reaped meanwhile
  uint64_t next_ = 0;
  bool closed_ = false;
};

// The answer given to the detections of a port when their run could not happen: its job
// failed, or was dropped before it ran, or no thread could be started for the listing.
inline constexpr std::string_view kDetectionNotRunText = "Tally could not be detected this time. Try again.";

// The duty to finish the detection of one port, held by whatever runs it. Finished once: by
// finish(), or, when the holder goes without (a job that threw, or was dropped unrun), with
// "connector-failed" and kDetectionNotRunText, so that no detection waits for ever. Moved,
// the duty goes with it.
class DetectionTurn {
 public:
  DetectionTurn(std::shared_ptr<SharedDetections> shared, uint16_t port);
  ~DetectionTurn();
  DetectionTurn(DetectionTurn&& other) noexcept;
  DetectionTurn& operator=(DetectionTurn&&) = delete;
  DetectionTurn(const DetectionTurn&) = delete;
  DetectionTurn& operator=(const DetectionTurn&) = delete;

  uint16_t port() const { return port_; }
  SharedDetections* shared() const { return shared_.get(); }
  // Answers every detection of the port; later calls do nothing.
  void finish(const nlohmann::json& result);

 private:
  std::shared_ptr<SharedDetections> shared_;  // empty once finished or moved from
  uint16_t port_;
};

// The stages before the listing run: the lookup's error ("unavailable") and the probe
// ("tally-not-running": no TCP connection to 127.0.0.1 on the port opened within the limit;
// an opened one is closed at once, with nothing sent). Nothing when the connector is to be run.
std::optional<nlohmann::json> detect_before_listing(const Result<ConnectorCommand>& connector, uint16_t port,
                                                    std::chrono::nanoseconds probe_limit = kProbeLimit);

// The listing run, without a time limit: "connector-failed" when it cannot run or prints no
// object, else the connector's last object line as it printed it (keys sorted). With
// `runs`, the connector is tracked there while it runs.
nlohmann::json run_listing(const ConnectorCommand& connector, uint16_t port, SharedDetections* runs = nullptr);

// Runs the listing on a thread of its own (a detection may wait for ever on its connector and
// must hold no thread that other work waits for), then finishes the turn with its answer.
// When no thread can be started, the turn is finished with "connector-failed" and
// kDetectionNotRunText.
void start_listing(DetectionTurn turn, ConnectorCommand connector);
void start_listing(std::shared_ptr<SharedDetections> shared, ConnectorCommand connector, uint16_t port);

// A detection of `port`: joins one of the same port under way, or hands a job to `post` that
// runs `lookup` and the probe and then starts the listing. The job holds the detection's turn,
// so the detection is answered whatever becomes of the job (it throws, or `post` drops it).
void detect_shared(const std::shared_ptr<SharedDetections>& shared, uint16_t port, SharedDetections::Answer answer,
                   std::function<Result<ConnectorCommand>()> lookup,
                   const std::function<void(std::function<void()>)>& post);

// The whole detection after the connector lookup, on the calling thread.
nlohmann::json detect_tally(const Result<ConnectorCommand>& connector, uint16_t port,
                            std::chrono::nanoseconds probe_limit = kProbeLimit);

// The process's detections (the page's detections and the exit use it).
const std::shared_ptr<SharedDetections>& shared_detections();

// The page's detection: joins one of the same port under way, or runs the lookup and the
// probe on the blocking pool and the listing on a thread of its own. `answer` is called once.
void tally_detect_shared(const fw::App& app, uint16_t port, SharedDetections::Answer answer);

}  // namespace vantiro::tally
