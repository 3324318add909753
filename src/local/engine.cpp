/*
 * Starts the local-mode engine process and explains its failures. start_engine picks a port, makes
 * the files folder, rotates the log, builds the environment, spawns the engine with its output in
 * engine.log and waits for the port. On any failure it stops the database server it was handed.
 * When the engine exits before answering, an upgrade report written since the start can supply the
 * error sentence. The returned EngineLaunch keeps program, folder, environment and log together,
 * so a later start can spawn it again unchanged.
 */
#include "local/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"

namespace vantiro::local {

namespace fs = std::filesystem;

// secrets and paths are dereferenced unchecked, so both must be set. extra_env follows the 18
// fixed entries, so a name repeated there appears twice in the list.
std::vector<EnvEntry> engine_environment(const EngineEnvInput& in) {
  const Secrets& secrets = *in.secrets;
  std::vector<EnvEntry> env = {
      {"VANTIRO_MODE", "local"},
      {"NODE_ENV", "local"},
      {"PORT", std::to_string(in.engine_port)},
      {"DB_HOST", "127.0.0.1"},
      {"DB_PORT", std::to_string(in.database_port)},
      {"DB_USER", "engine"},
      {"DB_PASSWORD", secret_value(secrets, "DB_PASSWORD")},
      {"DB_NAME", "vantiro"},
      {"ACCESS_TOKEN_SECRET", secret_value(secrets, "ACCESS_TOKEN_SECRET")},
      {"JWT_SECRET", secret_value(secrets, "JWT_SECRET")},
      {"REFRESH_TOKEN_SECRET", secret_value(secrets, "REFRESH_TOKEN_SECRET")},
      {"COOKIE_DOMAIN", ""},
      {"DISABLE_RECURRING", "1"},
      // Paths go through as their bytes.
      {"VANTIRO_APP_ROOT", in.paths->app.native()},
      {"VANTIRO_DASHBOARD_DIR", in.paths->dashboard.native()},
      {"VANTIRO_DATA_DIR", in.files_dir.native()},
      {"VANTIRO_APP_VERSION", in.app_version},
      {"VANTIRO_PARENT_PID", std::to_string(in.parent_pid)},
  };
  env.insert(env.end(), in.extra_env.begin(), in.extra_env.end());
  return env;
}

Result<Child> spawn_engine(const EngineLaunch& launch, bool append) {
  // With append an existing log keeps its content; otherwise O_TRUNC empties it. O_CREAT makes it
  // when missing.
  const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  auto out = open_file(launch.log, flags, 0666);
  if (!out) return fail(out.error());
  // A second descriptor of the same open file: both streams share one file offset, so
  // the output lands in the order it was written.
  UniqueFd err(::fcntl(out->get(), F_DUPFD_CLOEXEC, 0));
  if (!err) return fail(errno_text(errno));
  Command command{
      .program = launch.program,
      .cwd = launch.cwd,
      .inherit_env = true,
      .env = launch.env,
      .in = Stdio::inherit(),
      .out = Stdio::from_fd(out->get()),
      .err = Stdio::from_fd(err.get()),
  };
  auto child = spawn(command);
  // The error of spawn is kept after a fixed prefix.
  if (!child) return fail("could not start the engine: " + child.error());
  return std::move(*child);
}

void rotate_engine_log(const fs::path& data_dir) {
  const fs::path log = data_dir / "engine.log";
  struct stat st;
  // lstat rather than stat, so a dangling link named engine.log still counts as present and is
  // itself renamed; with no entry at all nothing happens.
  if (::lstat(log.c_str(), &st) != 0) return;
  (void)::rename(log.c_str(), (data_dir / "engine.previous.log").c_str());
}

std::chrono::system_clock::time_point engine_start_time() {
  // File times are taken from the kernel's coarse clock, which may lag the fine one by a
  // tick; comparing a report's time with a fine-grained start could date a report written
  // by this very engine before its own start.
  struct timespec ts;
  // If the coarse clock cannot be read, the fine clock is used instead.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return std::chrono::system_clock::now();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::optional<std::string> read_upgrade_report(PortWait outcome, const fs::path& data_dir,
                                               std::chrono::system_clock::time_point start) {
  // Each failed check gives no sentence. The outcome must be Exited, and the report must exist
  // with a modification time no earlier than start, parse as a JSON object and hold failed set to
  // true.
  if (outcome != PortWait::Exited) return std::nullopt;
  const fs::path report = data_dir / "files" / "upgrade-report.json";
  struct stat st;
  if (::stat(report.c_str(), &st) != 0) return std::nullopt;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A report older than this start was left by an earlier run and says nothing about this exit.
  if (modified < start) return std::nullopt;
  auto text = read_file(report);
  if (!text) return std::nullopt;
  // Parsing without exceptions yields a discarded value on bad JSON instead of throwing.
  auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto failed = json.find("failed");
  if (failed == json.end() || !failed->is_boolean() || !failed->get<bool>()) return std::nullopt;
  std::string error = "unknown error";
  if (auto e = json.find("error"); e != json.end() && e->is_string()) error = e->get<std::string>();
  // restored set to true selects the sentence that the data is unchanged. Otherwise the backup is
  // named, and for {"failed":true,"error":"x"} the sentence ends with an empty backup after
  // "first: ".
  if (auto r = json.find("restored"); r != json.end() && r->is_boolean() && r->get<bool>()) {
    return "This update could not change your database (" + error +
           "). Nothing was lost: your data is exactly as it was before the update. Please "
           "reinstall the previous version and tell us.";
  }
  std::string backup;
  if (auto b = json.find("backup"); b != json.end() && b->is_string()) backup = b->get<std::string>();
  return "This update could not change your database (" + error +
         "). A complete backup was taken first: " + backup;
}

std::string engine_start_error_text(const std::optional<std::string>& sentence) {
  return sentence ? *sentence : std::string(kEngineDidNotStartText);
}

Result<StartedEngine> start_engine(const EngineStartInput& in) {
  // Every failure path below calls stop_db, so the database handed in is stopped and reaped
  // whenever no engine is returned; in.database must point at a live child.
  auto stop_db = [&] { stop_database(in.mariadb_dir, in.database_port, in.root_password, *in.database); };
  auto port = pick_free_port();
  if (!port) {
    stop_db();
    return fail(port.error());
  }
  const fs::path files_dir = in.data_dir / "files";
  if (auto made = create_folders(files_dir); !made) {
    stop_db();
    return fail(made.error());
  }
  // Rotation runs before spawn_engine truncates engine.log, so the previous run's output survives
  // one start as engine.previous.log.
  rotate_engine_log(in.data_dir);
  // Taken before spawning, so any report the new engine writes is stamped at or after this moment.
  const auto start = engine_start_time();
  EngineLaunch launch{
      .program = in.paths->engine,
      .cwd = in.data_dir,
      .env = engine_environment({.engine_port = *port,
                                 .database_port = in.database_port,
                                 .secrets = in.secrets,
                                 .paths = in.paths,
                                 .files_dir = files_dir,
                                 .app_version = in.app_version,
                                 .parent_pid = ::getpid(),
                                 .extra_env = in.extra_env}),
      .log = in.data_dir / "engine.log",
  };
  auto engine = spawn_engine(launch, /*append=*/false);
  if (!engine) {
    stop_db();
    return fail(engine.error());
  }
  // With wait_seconds of 0, wait_for_port returns TimedOut without a single attempt.
  const PortWait outcome = wait_for_port(*port, in.wait_seconds, *engine);
  // On success the launch description moves into the result for later use.
  if (outcome == PortWait::Up) return StartedEngine{std::move(launch), std::move(*engine), *port};
  (void)engine->kill();
  (void)engine->wait();
  // The engine is killed and reaped first, then the database is stopped, and only then is the
  // report read.
  stop_db();
  return fail(engine_start_error_text(read_upgrade_report(outcome, in.data_dir, start)));
}

void prune_restart_times(std::vector<std::chrono::steady_clock::time_point>& times,
                         std::chrono::steady_clock::time_point now) {
  std::erase_if(times, [now](auto t) {
    // Ages are truncated to whole seconds: an entry 299.9 s old counts as 299 and stays, one 300.0
    // s old goes. A time after now gives a negative age and stays.
    return std::chrono::duration_cast<std::chrono::seconds>(now - t).count() > 299;
  });
}

}  // namespace vantiro::local
