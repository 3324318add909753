// The local start in a real window: window "main" opens the start page, start_local_runtime
// runs on a thread of its own against a real MariaDB server and the stand-in engine, and
// the test reads what the page shows. The exit steps of the application stop the runtime.
// mariadbd refuses root: ctest runs this binary through scripts/as-test-user.sh.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "config/app_config.h"
#include "framework/app.h"
#include "local/local_runtime.h"
#include "main/commands.h"
#include "main/local_start.h"
#include "main/startup.h"
#include "tally/state.h"
#include "fixtures.h"

namespace vantiro {
namespace {
using vantiro::testing::TempDir;
using vantiro::testing::make_local_resources;
using vantiro::testing::read_text;
using vantiro::testing::wait_until;

using namespace std::chrono_literals;
namespace fs = std::filesystem;


// Runs once around every test of this binary. mariadbd refuses root, so an effective uid of 0
// stops the run. PR_SET_CHILD_SUBREAPER makes orphaned descendants, such as a server whose starter
// ended, re-parent to this process instead of init.
class Environment : public ::testing::Environment {
 public:
  // The variables are set before any test builds an application. The web view and every server and
  // engine started later therefore inherit the private folders, and a starting server clears
  // temporary tables only in this process's own TMPDIR.
  void SetUp() override {
    ASSERT_NE(::geteuid(), 0u) << "mariadbd refuses root; run through scripts/as-test-user.sh";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Private folders for this process: the web view's caches, and the temporary folder
    // (a starting server clears the temporary tables it finds there).
    home_ = std::make_unique<TempDir>();
    ::setenv("TMPDIR", home_->path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (*home_ / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  // Destroying the TempDir after the last test ends the private home's lifetime.
  void TearDown() override { home_.reset(); }

 private:
  // Held by pointer so the folder is made in SetUp, not when the environment object is constructed
  // during static initialisation.
  std::unique_ptr<TempDir> home_;
};
// gtest takes ownership of the environment. The pointer exists only so that the registration runs
// during static initialisation, before the tests start.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Blocks on a promise that the window's callback fulfils, for at most 10 s. On a timeout or an
// error it returns a marker text, so callers that compare exact values just see a mismatch. The
// promise is shared because the callback can still fire after a timeout has returned.
std::string eval(fw::Window& window, const std::string& script) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  window.eval_with_result(script, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(10s) != std::future_status::ready) return "<timeout>";
  auto r = future.get();
  return r ? *r : "<error: " + r.error() + ">";
}

// Signal 0 only tests whether the pid exists, and ESRCH means it does not. A pid of 0 or less
// counts as not gone, because kill with 0 would address this process's own group; first_number
// returns 0 when nothing matched.
bool pid_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Returns the first capture group as a number. For example, "... as process 4242 ..." with "as
// process (\\d+)" gives 4242. No match gives 0.
pid_t first_number(const std::string& text, const char* pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return 0;
  return std::stoi(m[1]);
}

// Runs the application with window "main" on the start page and the real run-event handler
// (the exit steps); `body` runs on a thread of its own and ends the application.
void with_start_page(const std::function<void(fw::App, fw::Window&)>& body) {
  // The tally Import and Sync objects are registered as managed state before the build, like the
  // rest of the application state.
  fw::AppBuilder builder;
  builder.manage(std::make_shared<tally::Import>());
  builder.manage(std::make_shared<tally::Sync>());
  std::thread driver;
  // Opens window "main" on the bundled starting.html and starts the driver. If the window cannot
  // be made, setup fails and no driver thread is started.
  builder.setup([&](fw::App app) -> Status {
    fw::WindowSpec main_window;
    main_window.label = "main";
    main_window.url = app.asset_url("starting.html");
    auto window = app.create_window(main_window);
    if (!window) return fail(window.error());
    // The window handle is copied into the thread. `body` is captured by reference, which holds
    // because this function joins the driver before returning. A failed ASSERT inside `body` only
    // returns from `body`, so app.exit still ends the run loop.
    driver = std::thread([app, w = *window, &body] {
      body(app, *w);
      app.exit();
    });
    return {};
  });
  // The context is built from the command names the application registers.
  auto app = builder.build(config::build_context(command_names()), {"local_start_test"});
  ASSERT_TRUE(app.has_value()) << app.error();
  // Blocks in the UI loop until the driver's app.exit. handle_run_event then runs the exit steps
  // that stop a started runtime.
  app->run(handle_run_event);
  driver.join();
}

// eval returns JSON, so the two adjacent literals form "\"completevantiro:\"": a finished load on
// the vantiro: scheme. Defining vtFailed shows that the start page's script has run.
bool on_start_page(fw::Window& w) {
  return wait_until([&] { return eval(w, "document.readyState + location.protocol") == "\"complete" "vantiro:\""; }, 20s) &&
         eval(w, "typeof window.vtFailed") == "\"function\"";
}

// Dereferences find_local_runtime unchecked, so `resources` must come from make_local_resources.
// The mode file sits beside the data folder: data/local gives data/mode.
LocalRuntimeStart start_record(fw::App app, const fs::path& resources, const fs::path& data) {
  return LocalRuntimeStart{
      .app_handle = app,
      .paths = *local::find_local_runtime(resources),
      .data_dir = data,
      .extra_env = {{"VANTIRO_CLOUD_URL", "https://app.vantiro.example"},
                    {"VANTIRO_MODE_FILE", (data.parent_path() / "mode").string()}},
  };
}

TEST(LocalStartWindow, MovesMainOntoTheEngineAndTheExitStepsStopBoth) {
  TempDir res, data;
  ASSERT_TRUE(make_local_resources(res.path(), VANTIRO_STANDIN_ENGINE));
  std::string base_url;
  pid_t engine = 0, server = 0;
  with_start_page([&](fw::App app, fw::Window& w) {
    ASSERT_TRUE(on_start_page(w));
    EXPECT_EQ(eval(w, "document.getElementById('t').textContent"), "\"Starting Vantiro\"");
    // The start runs on its own thread while the UI loop keeps serving the window. Joining here
    // means the runtime either is in the app state or has failed.
    std::thread start(run_local_runtime_thread, start_record(app, res.path(), data / "local"));
    start.join();
    auto runtime = app.state().find<local::LocalRuntime>();
    ASSERT_TRUE(runtime) << read_text(data / "local" / "engine.log");
    base_url = runtime->base_url;
    {
      // Each process pointer is read under the mutex the runtime keeps for it.
      std::lock_guard a(runtime->engine_mutex);
      engine = runtime->engine_process->pid();
    }
    {
      std::lock_guard b(runtime->database_mutex);
      server = runtime->database_process->pid();
    }
    // The window is on the engine, and the engine's page saw its own address.
    EXPECT_TRUE(wait_until([&] { return eval(w, "location.href") == "\"" + base_url + "\""; }, 20s))
        << eval(w, "location.href");
    EXPECT_TRUE(wait_until([&] { return read_text(data / "local" / "standin-locations.txt") == base_url + "\n"; }, 20s));
  });
  // The application has ended: its exit steps stopped the engine and shut the server down.
  EXPECT_TRUE(std::regex_match(base_url, std::regex("http://127\\.0\\.0\\.1:\\d+/")));
  // with_start_page has returned, so the exit steps have run. Both pids must now be absent.
  EXPECT_TRUE(pid_gone(engine));
  EXPECT_TRUE(pid_gone(server));
  // mariadbd writes this line only on a clean shutdown, not when it is killed.
  EXPECT_NE(read_text(data / "local" / "database.log").find("Shutdown complete"), std::string::npos);
}

struct FailureCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> knobs;
  bool damage_engine;
  std::string expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LocalStartFailureWindow : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LocalStartFailureWindow, PutsTheSentenceOnTheStartPageAndLeavesNothingRunning) {
  const FailureCase& c = GetParam();
  // Set before the start so the spawned engine inherits them. They are unset at the end so later
  // cases do not see them.
  for (auto& [k, v] : c.knobs) ::setenv(k.c_str(), v.c_str(), 1);
  TempDir res, data;
  ASSERT_TRUE(make_local_resources(res.path(), VANTIRO_STANDIN_ENGINE));
  if (c.damage_engine) {
    const fs::path engine = res / "local-runtime/engine/vantiro-engine";
    std::string bytes = read_text(engine);
    // One appended byte changes the file's content, which the start reports with
    // kEngineChangedText.
    bytes.push_back('\n');
    ASSERT_TRUE(write_file(engine, bytes));
  }
  with_start_page([&](fw::App app, fw::Window& w) {
    ASSERT_TRUE(on_start_page(w));
    std::thread start(run_local_runtime_thread, start_record(app, res.path(), data / "local"));
    start.join();
    EXPECT_FALSE(app.state().find<local::LocalRuntime>());
    // Encodes the sentence the way eval returns strings. ensure_ascii is false, so non-ASCII text
    // stays UTF-8 just as the page's result does. For example, the quotes and backslash in the
    // UpgradeReport case become \" and \\.
    const std::string shown = nlohmann::json(c.expected).dump(-1, ' ', false);
    EXPECT_TRUE(wait_until([&] { return eval(w, "document.getElementById('m').textContent") == shown; }, 10s))
        << eval(w, "document.getElementById('m').textContent");
    EXPECT_EQ(eval(w, "document.getElementById('t').textContent"), "\"Vantiro could not start\"");
    // A failed start leaves the window on the vantiro: start page.
    EXPECT_EQ(eval(w, "location.protocol"), "\"vantiro:\"");
  });
  // Nothing of this start runs on.
  EXPECT_TRUE(!fs::exists(data / "local" / "database.log") ||
              pid_gone(first_number(read_text(data / "local" / "database.log"), "as process (\\d+)")));
  // A missing log means nothing was started. Otherwise the first pid it records must be gone.
  EXPECT_TRUE(!fs::exists(data / "local" / "engine.log") ||
              pid_gone(first_number(read_text(data / "local" / "engine.log"), "run 0 pid (\\d+)")));
  for (auto& [k, v] : c.knobs) ::unsetenv(k.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalStartFailureWindow,
    ::testing::Values(
        FailureCase{"ChangedEngine", {}, true, std::string(local::kEngineChangedText)},
        FailureCase{"EngineEndsBeforeItAnswers", {{"VANTIRO_STANDIN_EXIT", "4"}}, false,
                    std::string(local::kEngineDidNotStartText)},
        FailureCase{"UpgradeReport",
                    {{"VANTIRO_STANDIN_EXIT", "1"},
                     {"VANTIRO_STANDIN_REPORT",
                      R"({"failed":true,"error":"table \"ledger\" \\ locked","restored":true})"}},
                    false,
                    "This update could not change your database (table \"ledger\" \\ locked). "
                    "Nothing was lost: your data is exactly as it was before the update. Please "
                    "reinstall the previous version and tell us."}));

TEST(LocalStartWindow, WithoutWindowMainTheRuntimeStillStarts) {
  TempDir res, data;
  ASSERT_TRUE(make_local_resources(res.path(), VANTIRO_STANDIN_ENGINE));
  with_start_page([&](fw::App app, fw::Window& w) {
    ASSERT_TRUE(on_start_page(w));
    ASSERT_TRUE(w.close());
    // Closing is not immediate, so the test waits until the application no longer lists window
    // "main".
    EXPECT_TRUE(wait_until([&] { return app.window("main") == nullptr; }, 10s));
    std::thread start(run_local_runtime_thread, start_record(app, res.path(), data / "local"));
    start.join();
    auto runtime = app.state().find<local::LocalRuntime>();
    ASSERT_TRUE(runtime);
    // Stopped here directly, before the driver calls app.exit.
    local::stop_local_runtime(*runtime);
  });
}

}  // namespace
}  // namespace vantiro
