#include "tally/sync.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fatal.h"
#include "base/line_reader.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "base/url.h"
#include "tally/json_lines.h"
#include "tally/sync_config.h"

namespace vantiro::tally {

namespace {

using nlohmann::json;

// Runs `body` on a new detached thread. The sync's threads cannot be done without: a start
// without its supervisor, a stopped connector without its reaper or a run without its error
// reader would leave the sync or the connector in a state that nothing ends. So a thread that
// cannot be started is fatal.
void start_or_end(std::string name, ThreadBody body) {
  if (auto started = start_detached(std::move(name), std::move(body)); !started) fatal(started.error());
}

json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// Reads the connector's output until it ends, recording each non-empty line. A line that is
// too long or not UTF-8 is left out and recorded as a short event saying so; the reading
// goes on, so the run's own end decides what follows.
void record_output(Sync& sync, uint64_t generation, int fd) {
  LineReader reader(fd, kMaxSyncLineBytes, LineReader::Overlong::Skip);
  std::string line;
  for (;;) {
    const auto got = reader.next(line);
    // A read error ends the output as its end does.
    if (!got || *got == LineReader::Got::End) return;
    if (*got == LineReader::Got::TooLong) {
      record_sync_event(sync, generation, json{{"event", "log"}, {"text", kLongLineText}});
      continue;
    }
    if (!is_valid_utf8(line)) {
      record_sync_event(sync, generation, json{{"event", "log"}, {"text", kNotTextLineText}});
      continue;
    }
    const std::string_view trimmed = trim_unicode_space(line);
    if (trimmed.empty()) continue;
    // The JSON reader would take a NUL byte for the end of the line; JSON allows none.
    auto value = trimmed.find('\0') == std::string_view::npos ? parse_json_line(trimmed) : std::nullopt;
    if (value && value->is_object()) {
      record_sync_event(sync, generation, std::move(*value));
    } else {
      record_sync_event(sync, generation, json{{"event", "log"}, {"text", std::string(trimmed)}});
    }
  }
}

// Asks a process to stop through the system `kill` command; every failure is ignored.
void ask_to_stop(pid_t pid) {
  Command kill{
      .program = "kill",
      .args = {"-TERM", std::to_string(pid)},
      .search_path = true,
      .in = Stdio::discard(),
      .out = Stdio::discard(),
      .err = Stdio::discard(),
  };
  if (auto started = spawn(kill)) (void)started->wait();
}

// Up to 50 polls 100 ms apart for the child's end, then SIGKILL.
void reap_or_kill(Child& child) {
  for (int pass = 0; pass < 50; ++pass) {
    auto status = child.try_wait();
    if (status && status->has_value()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)child.kill();
}

// The sync connectors of this process that may still run (see ConnectorTicket). Its one lock
// is never held with another; it is never destroyed, since a reaper may still run while the
// process ends.
class ConnectorCount {
 public:
  // Counts one more; answers its ticket's identifier (never 0).
  uint64_t add() {
    std::lock_guard lock(mutex_);
    ++running_;
    return ++next_;
  }
  // Called before anyone can reap the process, so the pid is still its own. A pidfd (not the
  // pid) is kept: the process may be reaped before its ticket goes, and its pid reused.
  void attach(uint64_t id, pid_t pid) {
    std::lock_guard lock(mutex_);
    if (killed_) {
      ::kill(pid, SIGKILL);
      return;
    }
    // Through syscall(): glibc 2.36 declares its wrappers without C linkage for C++.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (fd) pidfds_.insert_or_assign(id, std::move(fd));
  }
  void remove(uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      --running_;
      pidfds_.erase(id);
    }
    ended_.notify_all();
  }
  bool wait_for_none(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [this] { return running_ == 0; });
  }
  void kill_all() {
    std::lock_guard lock(mutex_);
    killed_ = true;
    // One already reaped answers ESRCH and nothing else is hit.
    for (const auto& [id, fd] : pidfds_) ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  size_t running_ = 0;
  uint64_t next_ = 0;
  std::map<uint64_t, UniqueFd> pidfds_;  // the started ones of those counted
  bool killed_ = false;                  // kill_all() has run
};

ConnectorCount& connectors() {
  static ConnectorCount* const count = new ConnectorCount;
  return *count;
}

// Whether no start or stop has come since the start of `generation`.
bool still_current(Sync& sync, uint64_t generation) {
  std::lock_guard lock(sync.mutex);
  return sync.state.generation == generation;
}

// Waits for a connector whose output has ended. It may never end by itself, so a start or
// stop meanwhile has it stopped as a terminated one is (TERM, SIGKILL 5 s later). The pauses
// between the looks grow to a second; a start or stop cuts them short. Answers the exit code,
// or nothing after a signal or a failed wait.
std::optional<int> wait_for_exit(Sync& sync, uint64_t generation, Child& child) {
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    auto status = child.try_wait();
    if (!status) return std::nullopt;
    if (status->has_value()) return (*status)->code;
    std::unique_lock lock(sync.mutex);
    if (sync.wake.wait_for(lock, pause, [&] { return sync.state.generation != generation; })) break;
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
  if (child.running()) ask_to_stop(child.pid());
  reap_or_kill(child);
  auto status = child.wait();
  return status ? status->code : std::nullopt;
}

std::vector<std::string> connector_args(const SyncLaunchNow& launch, const SyncConfig& config) {
  std::vector<std::string> args = launch.command.args;
  args.insert(args.end(), {"--sync", "--server", launch.server, "--port", std::to_string(config.port)});
  return args;
}

// The error reader of one run: joined for its tail when the connector has exited, left to
// end by itself when a start or stop came first. The result lives as long as either side.
struct ErrorReader {
  std::shared_ptr<std::string> tail = std::make_shared<std::string>();
  Thread thread;
};

ErrorReader start_error_reader(UniqueFd pipe) {
  ErrorReader reader;
  auto thread = start_thread("sync errors", [tail = reader.tail, fd = std::move(pipe)]() mutable {
    *tail = read_sync_stderr(std::move(fd));
  });
  if (!thread) fatal(thread.error());  // see start_or_end()
  reader.thread = std::move(*thread);
  return reader;
}

// One turn of `Sync::commands` after a run ended with code 3: unless a start or stop has come
// since, the settings file goes and then the settings. The file is removed without the lock,
// which the status waits for; in this turn no start or stop of the page can come between.
void forget_refused_sync(Sync& sync, uint64_t generation) {
  std::optional<std::filesystem::path> dir;
  {
    std::lock_guard lock(sync.mutex);
    if (sync.state.generation != generation) return;
    dir = sync.state.data_dir;
  }
  if (dir) (void)remove_sync_config(*dir);
  std::lock_guard lock(sync.mutex);
  if (sync.state.generation != generation) return;  // the exit's stop came meanwhile
  sync.state.config.reset();
  sync.state.data_dir.reset();
}


// This pass's copy of the settings; nothing once a start or stop has come since the start of
// `generation`, or the settings are gone.
std::optional<SyncConfig> current_config(Sync& sync, uint64_t generation) {
  std::lock_guard lock(sync.mutex);
  if (sync.state.generation != generation) return std::nullopt;
  return sync.state.config;
}

// The pipes of a connector that was started and stored.
struct StartedRun {
  UniqueFd out;
  UniqueFd err;
};

// Starts the connector and stores it for the status and for a stop. It is counted before the
// generation is looked at, so an exit that stops the sync after this look waits for it, and
// one before it is seen. Answers its pipes; nothing when a start or stop came first (nothing
// is then recorded) or the start failed (recorded as an error event, `failed` set).
std::optional<StartedRun> start_connector(Sync& sync, uint64_t generation, const SyncLaunchNow& now,
                                          const SyncConfig& config, bool& failed) {
  ConnectorTicket ticket;
  if (!still_current(sync, generation)) return std::nullopt;
  Command command{
      .program = now.command.program,
      .args = connector_args(now, config),
      .env = {{std::string(kSyncTokenVariable), config.token}},
      .in = Stdio::discard(),
      .out = Stdio::pipe(),
      .err = Stdio::pipe(),
  };
  auto started = spawn(command);
  if (!started) {
    record_sync_event(sync, generation,
                      json{{"event", "error"},
                           {"message", "Could not start sending to Tally: " + started.error()},
                           {"reason", "connector-failed"}});
    failed = true;
    return std::nullopt;
  }
  ticket.attach(started->pid());
  StartedRun run{std::move(started->stdout_pipe()), std::move(started->stderr_pipe())};
  SyncChild connector{std::move(ticket), std::move(*started)};
  {
    std::lock_guard lock(sync.mutex);
    if (sync.state.generation == generation) {
      sync.state.child = std::move(connector);
      return run;
    }
  }
  terminate_child(std::move(connector));
  return std::nullopt;  // the pipes close here
}

// Takes the stored connector back once its output has ended; nothing when a start or stop
// came first (it took the connector and has it stopped), or it is gone.
std::optional<SyncChild> take_connector(Sync& sync, uint64_t generation, bool& superseded) {
  std::lock_guard lock(sync.mutex);
  superseded = sync.state.generation != generation;
  if (superseded) return std::nullopt;
  return std::exchange(sync.state.child, std::nullopt);
}

// One run of the connector: its start, its output line by line until it ends, its exit and
// its error tail. Answers whether the supervisor goes on after the retry period: not when a
// start or stop came, nor when the books server refused the sync for good (exit code 3).
bool run_connector(const std::shared_ptr<Sync>& sync, uint64_t generation, const SyncLaunchNow& now,
                   const SyncConfig& config, std::chrono::seconds retry) {
  bool failed = false;
  std::optional<StartedRun> run = start_connector(*sync, generation, now, config, failed);
  if (!run) return failed;
  ErrorReader errors = start_error_reader(std::move(run->err));
  record_output(*sync, generation, run->out.get());
  run->out.reset();

  bool superseded = false;
  std::optional<SyncChild> child = take_connector(*sync, generation, superseded);
  if (superseded) {
    errors.thread.detach();
    return false;
  }
  // A start or stop while waiting for the exit ends the connector.
  std::optional<int> code;
  if (child) {
    code = wait_for_exit(*sync, generation, child->process);
    child.reset();  // reaped: no longer counted
  }
  errors.thread.join();
  if (code == 3) {
    // Forgotten in turn with the page's starts and stops, so that a start that has saved new
    // settings meanwhile keeps its file.
    sync->commands.post([sync, generation] { forget_refused_sync(*sync, generation); });
    return false;
  }
  record_sync_event(*sync, generation,
                    json{{"code", code ? json(*code) : json(nullptr)},
                         {"event", "exit"},
                         {"restartInSeconds", retry.count()},
                         {"stderr", *errors.tail}});
  return true;
}

}  // namespace

uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ConnectorTicket::ConnectorTicket() : id_(connectors().add()) {}

ConnectorTicket::~ConnectorTicket() {
  if (id_ != 0) connectors().remove(id_);
}

ConnectorTicket& ConnectorTicket::operator=(ConnectorTicket&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) connectors().remove(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ConnectorTicket::attach(pid_t pid) {
  if (id_ != 0) connectors().attach(id_, pid);
}

bool start_sync(const std::shared_ptr<Sync>& sync, SyncConfig config, std::filesystem::path data_dir,
                SyncResolver resolver) {
  uint64_t generation;
  std::optional<SyncChild> old;
  {
    std::lock_guard lock(sync->mutex);
    SyncState& state = sync->state;
    if (state.closed) return false;
    generation = ++state.generation;
    old.swap(state.child);
    state.config = std::move(config);
    state.data_dir = std::move(data_dir);
    state.events.clear();
  }
  // Outside the lock: the connectors' count has a lock of its own.
  if (old) terminate_child(std::move(*old));
  sync->wake.notify_all();
  start_or_end("sync supervisor", [sync, resolver = std::move(resolver), generation]() mutable {
    run_sync_loop(std::move(sync), std::move(resolver), generation);
  });
  return true;
}

bool sync_closed(Sync& sync) {
  std::lock_guard lock(sync.mutex);
  return sync.state.closed;
}

Result<json> save_and_start_sync(const std::shared_ptr<Sync>& sync, SyncConfig config,
                                 const std::filesystem::path& folder, SyncResolver resolver) {
  if (auto saved = write_sync_config(folder, config); !saved) return fail(saved.error());
  if (!start_sync(sync, std::move(config), folder, std::move(resolver))) {
    return fail(std::string(kClosingSavedText));
  }
  return build_sync_status(*sync);
}

std::variant<SyncWaiting, std::string> rewrite_sync_server(const std::string& server,
                                                           const std::optional<std::string>& local_base_url,
                                                           bool local_expected) {
  auto url = parse_url(server);
  // Plain HTTP on a loopback host: exactly the plain-HTTP addresses that are allowed at all.
  if (!url || url->scheme() != "http" || !is_allowed_server_url(server)) return server;
  if (local_base_url) {
    std::string_view base = *local_base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + "/api";
  }
  if (local_expected) return SyncWaiting{};
  return server;
}

void run_sync_loop(std::shared_ptr<Sync> sync, SyncResolver resolver, uint64_t generation) {
  const SyncPeriods periods = sync->periods;
  for (;;) {
    const std::optional<SyncConfig> config = current_config(*sync, generation);
    if (!config) return;
    // Whether and where the connector runs now.
    const SyncLaunch launch = resolver(*config);
    std::chrono::seconds pause = periods.retry;
    if (std::holds_alternative<SyncWaiting>(launch)) {
      // The local runtime is still starting.
      record_sync_event(*sync, generation,
                        json{{"event", "waiting"}, {"message", kWaitingMessage}, {"reason", "vantiro-starting"}});
      pause = periods.waiting;
    } else if (auto* unavailable = std::get_if<SyncUnavailable>(&launch)) {
      // No connector: no retry; a later start or the next launch tries again.
      record_sync_event(*sync, generation,
                        json{{"event", "error"}, {"message", unavailable->message}, {"reason", "unavailable"}});
      return;
    } else if (!run_connector(sync, generation, std::get<SyncLaunchNow>(launch), *config, periods.retry)) {
      return;
    }
    if (!wait_for_sync_change(*sync, generation, pause)) return;
  }
}

std::string read_sync_stderr(UniqueFd pipe) {
  std::deque<std::string> kept;
  {
    LineReader reader(pipe.get(), kMaxSyncLineBytes, LineReader::Overlong::KeepTail);
    std::string line;
    // Keeping tails, the reader answers Line, End or a read error, which ends the reading as
    // the end does. It reads on to the end: closing the pipe early would have the connector
    // die by SIGPIPE, and its own exit code decides.
    for (auto got = reader.next(line); got && *got == LineReader::Got::Line; got = reader.next(line)) {
      if (!is_valid_utf8(line)) line = kNotTextErrorLineText;
      kept.push_back(std::move(line));
      if (kept.size() > kSyncStderrLines) kept.pop_front();
    }
  }
  pipe.reset();
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += kept[i];
  }
  return tail_chars(joined);
}

void record_sync_event(Sync& sync, uint64_t generation, json event) {
  std::lock_guard lock(sync.mutex);
  SyncState& state = sync.state;
  if (state.generation != generation) return;
  if (event.is_object() && !event.contains("at")) event["at"] = now_millis();
  const json kind = member_or_null(event, "event");
  if ((kind == "waiting" || kind == "idle") && !state.events.empty()) {
    const json& newest = state.events.back();
    if (member_or_null(newest, "event") == kind &&
        member_or_null(newest, "reason") == member_or_null(event, "reason")) {
      state.events.pop_back();
    }
  }
  state.events.push_back(std::move(event));
  while (state.events.size() > kMaxSyncEvents) state.events.pop_front();
}

bool wait_for_sync_change(Sync& sync, uint64_t generation, std::chrono::seconds seconds) {
  const auto deadline = std::chrono::steady_clock::now() + seconds;
  std::unique_lock lock(sync.mutex);
  while (sync.state.generation == generation) {
    if (std::chrono::steady_clock::now() >= deadline) return true;
    sync.wake.wait_until(lock, deadline);
  }
  return false;
}

void terminate_child(SyncChild child) {
  if (child.process.running()) ask_to_stop(child.process.pid());
  start_or_end("sync reaper", [child = std::move(child)]() mutable {
    reap_or_kill(child.process);
    (void)child.process.wait();
    // The ticket goes with `child`, after the process has been reaped.
  });
}

bool wait_for_sync_connectors(std::chrono::milliseconds limit) { return connectors().wait_for_none(limit); }

void kill_sync_connectors() { connectors().kill_all(); }

bool stop_sync(Sync& sync, bool by_owner) {
  std::optional<SyncChild> old;
  std::optional<uint64_t> record_with;
  {
    std::lock_guard lock(sync.mutex);
    SyncState& state = sync.state;
    const uint64_t generation = ++state.generation;
    old.swap(state.child);
    if (by_owner) {
      state.config.reset();
      record_with = generation;
    } else {
      state.closed = true;
    }
  }
  // Outside the lock: the connectors' count has a lock of its own.
  const bool took = old.has_value();
  if (old) terminate_child(std::move(*old));
  if (record_with) record_sync_event(sync, *record_with, json{{"by", "owner"}, {"event", "stopped"}});
  sync.wake.notify_all();
  return took;
}

json build_sync_status(Sync& sync) {
  std::lock_guard lock(sync.mutex);
  const SyncState& state = sync.state;
  json status = json::object();
  status["configured"] = state.config.has_value();
  status["lastEvent"] = state.events.empty() ? json(nullptr) : state.events.back();
  status["port"] = state.config ? json(state.config->port) : json(nullptr);
  json recent = json::array();
  for (const auto& event : state.events) recent.push_back(event);
  status["recent"] = std::move(recent);
  status["running"] = state.child.has_value();
  status["server"] = state.config ? json(state.config->server) : json(nullptr);
  return status;
}

}  // namespace vantiro::tally
