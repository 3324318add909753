/*
 * Answers the page's Tally detections: a failed lookup or a loopback probe gives an early answer,
 * otherwise the connector's list run supplies it. SharedDetections merges detections of one port
 * into a single run and keeps pidfds of running listings so close() can kill them. A DetectionTurn
 * carries the duty to answer a port's waiters from detect_shared's posted job into the listing
 * thread; if nobody finishes it, its destructor answers with kDetectionNotRunText.
 */
#include "tally/detect.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/net.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"
#include "tally/json_lines.h"

namespace vantiro::tally {

namespace {

nlohmann::json failure(std::string_view reason, uint16_t port) {
  // nlohmann::json keeps object keys sorted: "message", "ok", "port", "reason".
  return nlohmann::json{{"ok", false}, {"reason", reason}, {"port", port}};
}

// The same answer, with the lookup error, spawn error or stderr tail as "message".
nlohmann::json failure(std::string_view reason, uint16_t port, std::string message) {
  auto answer = failure(reason, port);
  answer["message"] = std::move(message);
  return answer;
}

}  // namespace

std::optional<nlohmann::json> detect_before_listing(const Result<ConnectorCommand>& connector, uint16_t port,
                                                    std::chrono::nanoseconds probe_limit) {
  if (!connector) return failure("unavailable", port, connector.error());
  // The connector is not run at all when nothing accepts on the port within probe_limit.
  if (!can_connect_loopback(port, probe_limit)) return failure("tally-not-running", port);
  return std::nullopt;
}

nlohmann::json run_listing(const ConnectorCommand& connector, uint16_t port, SharedDetections* runs) {
  // The sync key variable is removed from the listing's environment; stdin is discarded and both
  // output streams are captured.
  Command command{.program = connector.program,
                  .args = connector.args,
                  .drop_env = {std::string(kSyncTokenVariable)},
                  .in = Stdio::discard(),
                  .out = Stdio::pipe(),
                  .err = Stdio::pipe()};
  for (const char* arg : {"--list", "--json", "--port"}) command.args.emplace_back(arg);
  // Port 9000, for example, gives: --tally-connector --list --json --port 9000.
  command.args.push_back(std::to_string(port));
  auto child = spawn(command);
  if (!child) return failure("connector-failed", port, child.error());
  // Tracked only while communicate() waits; an id of 0 means untracked, and untrack(0) erases
  // nothing.
  const uint64_t tracked = runs ? runs->track(child->pid()) : 0;
  auto run = communicate(*child);
  if (runs) runs->untrack(tracked);
  if (!run) return failure("connector-failed", port, run.error());

  // Any JSON object line on stdout is the answer, whatever the exit code; only without one does
  // the trimmed stderr tail become the message.
  if (auto object = read_last_json_object(lossy_utf8(run->out))) return std::move(*object);
  return failure("connector-failed", port, tail_chars(lossy_utf8(run->err)));
}

nlohmann::json detect_tally(const Result<ConnectorCommand>& connector, uint16_t port,
                            std::chrono::nanoseconds probe_limit) {
  if (auto early = detect_before_listing(connector, port, probe_limit)) return std::move(*early);
  // Reached only when the early stage answered nothing, so the lookup succeeded and *connector
  // holds a value.
  return run_listing(*connector, port);
}

bool SharedDetections::join(uint16_t port, Answer answer) {
  std::lock_guard lock(mutex_);
  // try_emplace creates the list only for the first caller of a port; every answer is appended.
  auto [it, first] = waiting_.try_emplace(port);
  it->second.push_back(std::move(answer));
  return first;
}

void SharedDetections::finish(uint16_t port, const nlohmann::json& result) {
  std::vector<Answer> answers;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(port);
    // No entry means the port's waiters were already answered.
    if (it == waiting_.end()) return;
    answers = std::move(it->second);
    waiting_.erase(it);
  }
  // Called after the lock is released, so an answer may itself join a new detection of the port.
  for (const auto& answer : answers) answer(result);
}

uint64_t SharedDetections::track(pid_t pid) {
  std::lock_guard lock(mutex_);
  // The child is not reaped before untrack(), so its pid is still its own here.
  if (closed_) {
    ::kill(pid, SIGKILL);
    return 0;
  }
  // Ids start at 1, so 0 never names a tracked run.
  const uint64_t id = ++next_;
  // Through syscall(): glibc 2.36 declares its wrappers without C linkage for C++.
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (fd) running_.emplace(id, std::move(fd));
  return id;
}

void SharedDetections::untrack(uint64_t id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

void SharedDetections::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Through pidfds, so the signal cannot reach another process that reused a pid; entries stay
  // until each run's untrack().
  for (const auto& [id, fd] : running_) ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
}

DetectionTurn::DetectionTurn(std::shared_ptr<SharedDetections> shared, uint16_t port)
    : shared_(std::move(shared)), port_(port) {}

// The moved-from turn keeps an empty shared_, so only the new one answers.
DetectionTurn::DetectionTurn(DetectionTurn&& other) noexcept
    : shared_(std::move(other.shared_)), port_(other.port_) {}

DetectionTurn::~DetectionTurn() {
  // A turn nobody finished answers every waiter with the not-run failure.
  if (shared_) finish(failure("connector-failed", port_, std::string(kDetectionNotRunText)));
}

void DetectionTurn::finish(const nlohmann::json& result) {
  // Emptying shared_ first makes later calls and the destructor do nothing.
  std::shared_ptr<SharedDetections> shared = std::move(shared_);
  if (shared) shared->finish(port_, result);
}

void start_listing(DetectionTurn turn, ConnectorCommand connector) {
  // A thread that cannot be started destroys its body here, unrun: the turn it holds then
  // answers that the detection did not run.
  (void)start_detached("tally listing", [turn = std::move(turn), connector = std::move(connector)]() mutable {
    turn.finish(run_listing(connector, turn.port(), turn.shared()));
  });
}

void start_listing(std::shared_ptr<SharedDetections> shared, ConnectorCommand connector, uint16_t port) {
  start_listing(DetectionTurn(std::move(shared), port), std::move(connector));
}

void detect_shared(const std::shared_ptr<SharedDetections>& shared, uint16_t port, SharedDetections::Answer answer,
                   std::function<Result<ConnectorCommand>()> lookup,
                   const std::function<void(std::function<void()>)>& post) {
  // A later caller for the same port only waits for the first caller's answer.
  if (!shared->join(port, std::move(answer))) return;
  // Shared by the copies of the job; the last copy to go finishes it when nothing else did.
  auto turn = std::make_shared<DetectionTurn>(shared, port);
  try {
    post([turn, lookup = std::move(lookup)] {
      try {
        auto connector = lookup();
        if (auto early = detect_before_listing(connector, turn->port())) return turn->finish(*early);
        // Moving the turn out empties the shared one, so the job's copies no longer answer; the
        // listing thread owns the duty.
        start_listing(std::move(*turn), std::move(*connector));
      } catch (const std::exception&) {
        // An exception from the lookup, the probe or the thread start answers the waiters with the
        // not-run failure.
        turn->finish(failure("connector-failed", turn->port(), std::string(kDetectionNotRunText)));
      }
    });
  } catch (const std::exception&) {
    // Not posted: the turn goes with the last copy of the job, and answers.
  }
}

const std::shared_ptr<SharedDetections>& shared_detections() {
  // Never deleted, so the object stays valid through static destruction.
  static const auto* const shared = new std::shared_ptr<SharedDetections>(std::make_shared<SharedDetections>());
  return *shared;
}

}  // namespace vantiro::tally
