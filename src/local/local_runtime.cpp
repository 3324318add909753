/*
 * Brings the local runtime up, stops it, and keeps its engine running. bring_up_local_runtime
 * checks the engine file, prepares the data folder and secrets, starts the database server and
 * then the engine on its port, and moves both children into a shared LocalRuntime. The watchdog
 * thread and stop_local_runtime meet on engine_mutex. Stop empties the engine slot under that
 * lock, so the watchdog's next poll finds it empty and returns instead of restarting the engine.
 */
#include "local/local_runtime.h"

#include <thread>

#include "base/fatal.h"
#include "base/files.h"
#include "base/url.h"
#include "local/database_start.h"
#include "local/secrets.h"

namespace vantiro::local {

Result<std::shared_ptr<LocalRuntime>> bring_up_local_runtime(const RuntimeStartInput& in) {
  // The engine file is checked before any folder is made or any server started, so a changed
  // engine leaves nothing running.
  if (auto checked = check_engine_digest(in.paths.engine); !checked) return fail(checked.error());
  // The empty path is the working folder, which exists.
  if (!in.data_dir.empty()) {
    if (auto made = create_folders(in.data_dir); !made) return fail(made.error());
  }
  auto secrets = load_secrets(in.data_dir);
  if (!secrets) return fail(secrets.error());
  // An absent key gives the empty text. The password is kept on the runtime because
  // stop_local_runtime needs it to shut the server down.
  const std::string root_password = secret_value(*secrets, "DB_ROOT_PASSWORD");

  auto database = bring_up_database(in.data_dir, in.paths.mariadb, *secrets);
  if (!database) return fail(database.error());

  auto engine = start_engine({.data_dir = in.data_dir,
                              .paths = &in.paths,
                              .secrets = &*secrets,
                              .database_port = database->port,
                              .app_version = in.app_version,
                              .extra_env = in.extra_env,
                              .mariadb_dir = in.paths.mariadb,
                              .root_password = root_password,
                              .database = &database->server,
                              .wait_seconds = in.engine_wait_seconds});
  if (!engine) return fail(engine.error());

  const std::string base_url = "http://127.0.0.1:" + std::to_string(engine->port) + "/";
  if (!parse_url(base_url)) fatal("the engine's address does not parse: " + base_url);

  auto runtime = std::make_shared<LocalRuntime>();
  runtime->launch = std::move(engine->launch);
  runtime->mariadb_dir = in.paths.mariadb;
  runtime->root_password = root_password;
  runtime->base_url = base_url;
  runtime->database_process.emplace(std::move(database->server));
  runtime->engine_process.emplace(std::move(engine->process));
  runtime->database_port = database->port;
  return runtime;
}

// The engine is stopped first, so it is gone before the database it uses.
void stop_local_runtime(LocalRuntime& runtime) {
  {
    std::lock_guard lock(runtime.engine_mutex);
    // std::exchange empties the slot while the lock is held, so a second call, or the watchdog,
    // finds nothing left to act on.
    std::optional<Child> engine = std::exchange(runtime.engine_process, std::nullopt);
    if (engine) {
      (void)engine->kill();
      (void)engine->wait();
    }
  }
  {
    std::lock_guard lock(runtime.database_mutex);
    std::optional<Child> server = std::exchange(runtime.database_process, std::nullopt);
    if (server) {
      // The shutdown tool is tried first; a kill happens only when it reports failure, and the
      // server is reaped either way.
      if (!run_database_shutdown(runtime.mariadb_dir, std::to_string(runtime.database_port),
                                 runtime.root_password)) {
        (void)server->kill();
      }
      (void)server->wait();
    }
  }
}

void run_engine_watchdog(std::shared_ptr<LocalRuntime> runtime, WatchdogTiming timing) {
  std::vector<std::chrono::steady_clock::time_point> restart_times;
  for (;;) {
    std::this_thread::sleep_for(timing.poll);
    // The lock is taken after the sleep and held through the check and any respawn, so
    // stop_local_runtime cannot empty the slot in the middle of a restart.
    std::lock_guard lock(runtime->engine_mutex);
    if (!runtime->engine_process) return;
    auto ended = runtime->engine_process->try_wait();
    // Keep polling when try_wait fails or the engine is still running.
    if (!ended || !ended->has_value()) continue;
    const int code = (*ended)->code_or_minus_one();
    if (code == 3) {
      runtime->engine_process.reset();
      return;
    }
    if (code != 75) {
      const auto now = timing.now();
      prune_restart_times(restart_times, now);
      // For example, three counted ends still held after pruning mean that the next counted end
      // empties the slot rather than restarting the engine.
      if (restart_times.size() >= 3) {
        runtime->engine_process.reset();
        return;
      }
      restart_times.push_back(now);
    }
    auto restarted = spawn_engine(runtime->launch, /*append=*/true);
    // A failed spawn leaves no engine, so the slot is emptied and the watchdog ends.
    if (!restarted) {
      runtime->engine_process.reset();
      return;
    }
    *runtime->engine_process = std::move(*restarted);
  }
}

}  // namespace vantiro::local
