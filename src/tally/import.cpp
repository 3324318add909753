#include "tally/import.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "base/json_text.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "tally/json_lines.h"

namespace vantiro::tally {

namespace {

bool is_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Waits, without the lock, until the import's connector has ended, and reaps it; answers its
// exit code (nothing after a signal or a failed wait). Until then it stays in `child`, so a
// cancel or the exit can still kill it and a second import is refused, whatever became of its
// output.
std::optional<int> wait_for_import_end(Import& import) {
  UniqueFd ended;  // a pidfd, readable once the process has ended
  {
    std::lock_guard lock(import.mutex);
    if (!import.child) return std::nullopt;
    // Not reaped before this thread does it, so the pid is still its own. Through syscall():
    // glibc 2.36 declares its wrappers without C linkage for C++.
    ended.reset(static_cast<int>(::syscall(SYS_pidfd_open, import.child->pid(), 0)));
  }
  for (;;) {
    if (ended) {
      pollfd p{ended.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ended.reset();  // polling fails: looks from now on
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::lock_guard lock(import.mutex);
    auto status = import.child->try_wait();
    if (status && !status->has_value()) {
      ended.reset();  // readable yet running: never seen, but it must not spin
      continue;
    }
    std::optional<int> code = status ? (*status)->code : std::nullopt;
    import.child.reset();  // reaped; after a failed wait the handle kills what is left
    import.release_sink = nullptr;
    return code;
  }
}

// Ends an import whose threads could not all be started, before any event: its connector is
// killed and reaped, and a next import may start. A thread that did start ends by itself (the
// map's writer on the closed input, the error reader at the end of its pipe).
void abandon_import(Import& import) {
  std::optional<Child> child;
  {
    std::lock_guard lock(import.mutex);
    child.swap(import.child);
    import.release_sink = nullptr;
  }
  // Outside the lock: the handle kills and reaps what it holds.
  child.reset();
}

// The output thread: forwards every line, then waits for the connector's end and its error
// text, and reports them last.
void forward_import_events(UniqueFd out, ImportSink sink, std::shared_ptr<Import> import,
                           std::future<std::string> stderr_text) {
  forward_import_lines(out.get(), sink);
  out.reset();
  const std::optional<int> code = wait_for_import_end(*import);
  const std::string err = stderr_text.get();
  (void)sink(import_exit_text(import->cancelled.load(), code, err));
}

}  // namespace

Status check_import_args(std::string_view code, const nlohmann::json& map, std::string_view server) {
  // A code that begins with "-" would read as an option of the connector's.
  if (code.empty() || code.size() > 20 || code.front() == '-') return fail(std::string(kBadCodeText));
  for (char c : code) {
    if (!is_code_char(c)) return fail(std::string(kBadCodeText));
  }
  if (!map.is_object()) return fail(std::string(kNoCompanyText));
  if (!is_allowed_server_url(server)) return fail(std::string(kServerRefusedText));
  return {};
}

std::vector<std::string> import_arguments(const ConnectorCommand& connector,
                                          const ImportRequest& request) {
  std::vector<std::string> args = connector.args;
  args.insert(args.end(), {"--json", "--code", request.code, "--map", "-", "--server",
                           request.server, "--port", std::to_string(request.port)});
  if (request.history) args.emplace_back("--history");
  return args;
}

Status start_import(const ConnectorCommand& connector, const ImportRequest& request,
                    const nlohmann::json& map, const std::shared_ptr<Import>& import,
                    ImportSink sink, ImportSinkRelease release) {
  UniqueFd in, out, err;
  {
    std::lock_guard lock(import->mutex);
    if (import->child) return fail(std::string(kImportRunningText));
    Command command{
        .program = connector.program,
        .args = import_arguments(connector, request),
        .drop_env = {std::string(kSyncTokenVariable)},
        .in = Stdio::pipe(),
        .out = Stdio::pipe(),
        .err = Stdio::pipe(),
    };
    auto child = spawn(command);
    if (!child) return fail("Could not start reading Tally: " + child.error());
    in = std::move(child->stdin_pipe());
    out = std::move(child->stdout_pipe());
    err = std::move(child->stderr_pipe());
    if (!in || !out || !err) {
      (void)child->kill();
      return fail("Could not start reading Tally.");
    }
    import->cancelled.store(false);
    import->child = std::move(*child);
    import->release_sink = std::move(release);
  }

  std::string text = compact_json(map);
  std::packaged_task<std::string()> reader(
      [err = std::move(err)]() mutable { return read_import_stderr(std::move(err)); });
  std::future<std::string> stderr_text = reader.get_future();
  Status started = start_detached("import map", [in = std::move(in), text = std::move(text)]() mutable {
    write_import_map(std::move(in), text);
  });
  if (started) started = start_detached("import errors", std::move(reader));
  if (started) {
    started = start_detached("import events", [out = std::move(out), sink = std::move(sink), import,
                                               f = std::move(stderr_text)]() mutable {
      forward_import_events(std::move(out), std::move(sink), std::move(import), std::move(f));
    });
  }
  if (!started) {
    abandon_import(*import);
    return fail("Could not start reading Tally: " + started.error());
  }
  return {};
}

bool cancel_import(Import& import) {
  ImportSinkRelease release;
  {
    std::lock_guard lock(import.mutex);
    if (!import.child) return false;
    import.cancelled.store(true);
    (void)import.child->kill();
    release = import.release_sink;
  }
  // Outside the lock: the sink has a lock of its own. What the killed connector left in its
  // pipe then goes to the page without waiting, and the exit event follows soon.
  if (release) release();
  return true;
}

void write_import_map(UniqueFd in, const std::string& text) {
  // A connector that ends without reading its input must not end the application: with
  // SIGPIPE blocked on this thread (which ends after the write) the write fails with EPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = ::write(in.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.remove_prefix(static_cast<size_t>(n));
  }
  in.reset();
}

std::string read_import_stderr(UniqueFd err) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < kImportStderrCap) {
    const size_t want = std::min(sizeof buffer, kImportStderrCap - bytes.size());
    const ssize_t n = ::read(err.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  err.reset();
  if (!is_valid_utf8(bytes)) return {};
  return tail_chars(bytes);
}

std::string import_event_text(std::string_view trimmed) {
  if (auto value = parse_json_line(trimmed)) return compact_json(*value);
  return compact_json(nlohmann::json{{"event", "log"}, {"text", trimmed}});
}

std::string import_event_text_overlong(size_t max_line) {
  return compact_json(nlohmann::json{
      {"event", "log"},
      {"text", "Tally's output held a line longer than " + std::to_string(max_line >> 20) +
                   " MiB, so the rest of it was not read."}});
}

void forward_import_lines(int out, const ImportSink& sink, size_t max_line) {
  LineReader reader(out, max_line, LineReader::Overlong::Stop);
  std::string line;
  for (;;) {
    auto got = reader.next(line);
    if (got && *got == LineReader::Got::TooLong) {
      // The page learns why the import's events end here, before the exit event.
      (void)sink(import_event_text_overlong(max_line));
      return;
    }
    if (!got || *got != LineReader::Got::Line) return;
    if (!is_valid_utf8(line)) return;
    const std::string_view trimmed = trim_unicode_space(line);
    if (trimmed.empty()) continue;
    (void)sink(import_event_text(trimmed));
  }
}

std::string import_exit_text(bool cancelled, std::optional<int> code, const std::string& stderr_text) {
  nlohmann::json exit{{"cancelled", cancelled}, {"event", "exit"}, {"stderr", stderr_text}};
  exit["code"] = code ? nlohmann::json(*code) : nlohmann::json(nullptr);
  return compact_json(exit);
}

}  // namespace vantiro::tally
