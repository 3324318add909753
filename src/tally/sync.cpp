#include "tally/sync.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fatal.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "tally/json_lines.h"
#include "tally/sync_config.h"

namespace vantiro::tally {

namespace {

using nlohmann::json;

// Runs `body` on a new detached thread; a thread that cannot be started is fatal.
template <class F>
void spawn_detached(F body, std::string_view what) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    fatal("could not start the " + std::string(what) + " thread: " + e.what());
  }
}

// Lines from a pipe through an 8 KiB buffer. A line ends at "\n"; the "\n" and a "\r" just
// before it are removed. The last bytes before the end of the pipe count as a line too.
class BoundedLineReader {
 public:
  explicit BoundedLineReader(int fd) : fd_(fd) {}

  enum class Got { Line, End, TooLong };

  // `keep_tail`: a line longer than kMaxSyncLineBytes keeps its last kMaxSyncLineBytes
  // bytes (from a character boundary); otherwise the rest of such a line is read and
  // dropped, and it answers TooLong once its end (or the end of the pipe) has come. Memory
  // stays bounded either way.
  Got next(std::string& line, bool keep_tail) {
    line.clear();
    if (ended_) return Got::End;
    bool dropping = false;
    for (;;) {
      if (pos_ == len_) {
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ended_ = true;  // the end of the pipe, or a read error, which ends the reading alike
          if (dropping) return Got::TooLong;
          if (line.empty()) return Got::End;
          return finish(line, keep_tail);
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* start = buffer_.data() + pos_;
      const char* newline = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const size_t take = newline != nullptr ? static_cast<size_t>(newline - start) : len_ - pos_;
      if (!dropping) line.append(start, take);
      pos_ += take + (newline != nullptr ? 1 : 0);
      // One byte more may be the "\r" before the line feed.
      if (!dropping && line.size() > kMaxSyncLineBytes + 1) {
        if (!keep_tail) {
          dropping = true;
          line.clear();
        } else if (line.size() > 2 * kMaxSyncLineBytes) {
          // Drop the front in large steps, so a long line costs linear time; what is kept
          // begins on a character.
          line.erase(0, character_start(line, line.size() - kMaxSyncLineBytes));
        }
      }
      if (newline != nullptr) {
        if (dropping) return Got::TooLong;
        return finish(line, keep_tail);
      }
    }
  }

 private:
  static Got finish(std::string& line, bool keep_tail) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxSyncLineBytes) {
      if (!keep_tail) {
        line.clear();
        return Got::TooLong;
      }
      line.erase(0, character_start(line, line.size() - kMaxSyncLineBytes));
    }
    return Got::Line;
  }

  // The first offset from `cut` on that is not a UTF-8 continuation byte.
  static size_t character_start(const std::string& line, size_t cut) {
    while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
    return cut;
  }

  int fd_;
  std::array<char, 8192> buffer_{};
  size_t pos_ = 0, len_ = 0;
  bool ended_ = false;
};

json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// Reads the connector's output until it ends, recording each non-empty line. A line that is
// too long or not UTF-8 is left out and recorded as a short event saying so; the reading
// goes on, so the run's own end decides what follows.
void record_output(Sync& sync, uint64_t generation, int fd) {
  BoundedLineReader reader(fd);
  std::string line;
  for (;;) {
    const auto got = reader.next(line, false);
    if (got == BoundedLineReader::Got::End) return;
    if (got == BoundedLineReader::Got::TooLong) {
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
  std::thread thread;
};

ErrorReader start_error_reader(UniqueFd pipe) {
  ErrorReader reader;
  try {
    reader.thread = std::thread([tail = reader.tail, fd = std::move(pipe)]() mutable {
      *tail = read_sync_stderr(std::move(fd));
    });
  } catch (const std::system_error& e) {
    fatal(std::string("could not start the sync error reader thread: ") + e.what());
  }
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
  spawn_detached([sync, resolver = std::move(resolver), generation]() mutable {
    run_sync_loop(std::move(sync), std::move(resolver), generation);
  }, "sync supervisor");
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
  std::unique_lock lock(sync->mutex);
  // 1. A start or stop came before this thread ran.
  if (sync->state.generation != generation) return;
  for (;;) {
    // 2. This pass's copy of the settings.
    if (!sync->state.config) return;
    const SyncConfig config = *sync->state.config;
    lock.unlock();

    // 3. Whether and where the connector runs now.
    SyncLaunch launch = resolver(config);
    bool waited_out = false;
    if (std::holds_alternative<SyncWaiting>(launch)) {
      // 4. The local runtime is still starting.
      record_sync_event(*sync, generation,
                        json{{"event", "waiting"}, {"message", kWaitingMessage}, {"reason", "vantiro-starting"}});
      waited_out = wait_for_sync_change(*sync, generation, periods.waiting);
    } else if (auto* unavailable = std::get_if<SyncUnavailable>(&launch)) {
      // 5. No connector: no retry; a later start or the next launch tries again.
      record_sync_event(*sync, generation,
                        json{{"event", "error"}, {"message", unavailable->message}, {"reason", "unavailable"}});
      return;
    } else {
      // 6. The connector's start. It is counted before the generation is looked at, so an
      // exit that stops the sync after this look waits for it, and one before it is seen.
      std::optional<ConnectorTicket> ticket(std::in_place);
      lock.lock();
      if (sync->state.generation != generation) {
        lock.unlock();
        return;
      }
      lock.unlock();
      const auto& now = std::get<SyncLaunchNow>(launch);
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
        ticket.reset();
        record_sync_event(*sync, generation,
                          json{{"event", "error"},
                               {"message", "Could not start sending to Tally: " + started.error()},
                               {"reason", "connector-failed"}});
        waited_out = wait_for_sync_change(*sync, generation, periods.retry);
      } else {
        ticket->attach(started->pid());
        UniqueFd out = std::move(started->stdout_pipe());
        UniqueFd err = std::move(started->stderr_pipe());
        SyncChild connector{std::move(*ticket), std::move(*started)};
        // 7. Stored for the status and for a stop, unless a start or stop came meanwhile.
        lock.lock();
        if (sync->state.generation != generation) {
          lock.unlock();
          terminate_child(std::move(connector));
          return;  // the pipes close here; nothing is recorded
        }
        sync->state.child = std::move(connector);
        lock.unlock();

        // 8-9. The error reader, then the output line by line until it ends.
        ErrorReader errors = start_error_reader(std::move(err));
        record_output(*sync, generation, out.get());

        // 10. The output has ended.
        out.reset();
        lock.lock();
        if (sync->state.generation != generation) {
          // The start or stop took the connector and has it stopped.
          lock.unlock();
          errors.thread.detach();
          return;
        }
        std::optional<SyncChild> child = std::move(sync->state.child);
        sync->state.child.reset();
        lock.unlock();

        // 11. The connector's exit, then its error tail. A start or stop meanwhile ends it.
        std::optional<int> code;
        if (child) {
          code = wait_for_exit(*sync, generation, child->process);
          child.reset();  // reaped: no longer counted
        }
        errors.thread.join();
        const std::string tail = *errors.tail;
        if (code == 3) {
          // The books server refused this sync for good: it is forgotten in turn with the
          // page's starts and stops, so that a start that has saved new settings meanwhile
          // keeps its file.
          sync->commands.post([sync, generation] { forget_refused_sync(*sync, generation); });
          return;
        }
        record_sync_event(*sync, generation,
                          json{{"code", code ? json(*code) : json(nullptr)},
                               {"event", "exit"},
                               {"restartInSeconds", periods.retry.count()},
                               {"stderr", tail}});
        waited_out = wait_for_sync_change(*sync, generation, periods.retry);
      }
    }
    if (!waited_out) return;
    // 12. A new pass, unless a start or stop came at the last moment.
    lock.lock();
    if (sync->state.generation != generation) return;
  }
}

std::string read_sync_stderr(UniqueFd pipe) {
  std::deque<std::string> kept;
  {
    BoundedLineReader reader(pipe.get());
    std::string line;
    // Keeping tails, the reader answers Line or End only. It reads on to the end: closing
    // the pipe early would have the connector die by SIGPIPE, and its own exit code decides.
    while (reader.next(line, true) == BoundedLineReader::Got::Line) {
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
  spawn_detached([child = std::move(child)]() mutable {
    reap_or_kill(child.process);
    (void)child.process.wait();
    // The ticket goes with `child`, after the process has been reaped.
  }, "connector reaper");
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
