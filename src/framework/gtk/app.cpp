#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <thread>

#include "base/fatal.h"
#include "base/process.h"
#include "framework/gtk/app_core.h"
#include "framework/gtk/assets.h"
#include "framework/gtk/ipc_scheme.h"
#include "framework/gtk/paths.h"
#include "framework/gtk/web_window.h"

namespace vantiro::fw {

namespace {

// A queued callback; freed by GLib's destroy notify even when the loop never runs it.
struct Posted {
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  if (p->task) p->task();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : n;
}

// The running executable's path. After an update has swapped in a new executable,
// /proc/self/exe names the old, replaced file; the path resolved at start names the new one.
std::string own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "/proc/self/exe";
  return path.string();
}

// Starts a new copy of the executable at `path` with the same arguments (the first of them
// is its argv[0]), which runs on once this process has ended.
void spawn_new_copy(const std::string& path, const std::vector<std::string>& args) {
  Command copy{.program = path};
  if (!args.empty()) {
    copy.argv0 = args.front();
    copy.args.assign(args.begin() + 1, args.end());
  }
  auto started = spawn(copy);
  if (!started) {
    std::fprintf(stderr, "restart failed: the new copy could not be started\n");
    return;
  }
  started->detach();
}

// The signals with which a session's end, a shutdown, `kill` or Control+C ask a program to end.
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The first of them asks the application to quit, as the menu's Quit does, so the exit steps
// run. The exit steps block the event loop, which therefore could not see a second signal:
// the signals' default action is restored before they start, and a second one ends the
// process at once.
gboolean on_quit_signal(gpointer data) {
  for (int signal : kQuitSignals) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
  static_cast<App*>(data)->exit(0);
  return G_SOURCE_REMOVE;
}

void watch_quit_signals(App app) {
  for (int signal : kQuitSignals) {
    g_unix_signal_add_full(G_PRIORITY_HIGH, signal, on_quit_signal, new App(app),
                           [](gpointer data) { delete static_cast<App*>(data); });
  }
}

}  // namespace

AppCore::AppCore(AppContext ctx, std::shared_ptr<StateStore> st, std::vector<std::string> a)
    : context(std::move(ctx)),
      state(std::move(st)),
      runtime(worker_count(), 16),
      args(std::move(a)),
      executable(own_executable()) {
  paths = std::make_unique<gtk::XdgPaths>(context.config.identifier);
}

void AppCore::request_exit(App app, int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  if (on_event) {
    on_event(app, RunEvent::ExitRequested);
    on_event(app, RunEvent::Exit);
  }
  gtk_main_quit();
}

void AppCore::window_destroyed(App app, const std::string& label) {
  bool none_left = false;
  {
    std::lock_guard lock(windows_mutex);
    windows.erase(label);
    none_left = windows.empty();
  }
  if (none_left) request_exit(app, 0);
}

void App::post(std::function<void()> task) const {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(task)}, free_posted);
}

bool App::is_ui_thread() const { return std::this_thread::get_id() == core_->ui_thread; }
StateStore& App::state() const { return *core_->state; }
TaskRuntime& App::runtime() const { return core_->runtime; }
const Paths& App::paths() const { return *core_->paths; }
const AppContext& App::context() const { return core_->context; }

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(core_->windows_mutex);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return nullptr;
  return it->second;
}

std::string App::asset_url(std::string_view path) const {
  std::string p(path);
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return std::string(kAssetScheme) + "://" + kAssetHost + p;
}

void App::exit(int code) const {
  App self = *this;
  if (is_ui_thread()) {
    core_->request_exit(self, code);
  } else {
    post([self, code] { self.core_->request_exit(self, code); });
  }
}

void App::restart() const {
  core_->restart_requested.store(true);
  exit(0);
  if (!is_ui_thread()) {
    // The process ends once the exit steps have run; this thread has nothing left to do.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

const std::string& App::executable_path() const { return core_->executable; }

void App::cleanup_single_instance() const {
  if (core_->single_instance) core_->single_instance->cleanup();
}

Result<std::shared_ptr<Window>> App::create_window(WindowSpec spec) const {
  if (!is_ui_thread()) return fail("Windows can only be created on the main thread.");
  {
    std::lock_guard lock(core_->windows_mutex);
    if (core_->windows.contains(spec.label)) {
      return fail("A window labelled \"" + spec.label + "\" already exists.");
    }
  }
  auto window = gtk::WebWindow::create(*this, std::move(spec));
  if (!window) return fail(window.error());
  {
    std::lock_guard lock(core_->windows_mutex);
    core_->windows.emplace((*window)->label(), *window);
  }
  (*window)->start();
  return std::shared_ptr<Window>(*window);
}

int App::run(RunEventHandler on_event) const {
  core_->on_event = std::move(on_event);
  App self = *this;
  watch_quit_signals(self);
  post([self] {
    if (self.core_->on_event) self.core_->on_event(self, RunEvent::Ready);
    if (self.core_->setup) {
      if (auto ok = self.core_->setup(self); !ok) fatal(ok.error());
    }
  });
  gtk_main();
  cleanup_single_instance();
  if (core_->restart_requested.load()) spawn_new_copy(core_->executable, core_->args);
  std::fflush(stdout);
  std::fflush(stderr);
  return core_->exit_code;
}

AppBuilder::AppBuilder() : state_(std::make_shared<StateStore>()) {}
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::single_instance(SecondInstanceHandler handler) {
  second_instance_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::opener() {
  opener_ = true;
  return *this;
}
AppBuilder& AppBuilder::dialogs() {
  dialogs_ = true;
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHandler handler) {
  setup_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Result<App> AppBuilder::build(AppContext context, std::vector<std::string> args) {
  std::string cwd;
  if (char* c = ::getcwd(nullptr, 0)) {
    cwd = c;
    std::free(c);
  }
  std::unique_ptr<SingleInstance> instance;
  if (second_instance_) {
    SingleInstance::Outcome outcome{};
    auto claimed = SingleInstance::claim(context.config.identifier, args, cwd, outcome);
    if (!claimed) {
      std::fprintf(stderr, "single instance: %s\n", claimed.error().c_str());
    } else if (outcome == SingleInstance::Outcome::HandedOver) {
      std::fflush(stdout);
      std::_Exit(0);
    } else {
      instance = std::move(*claimed);
    }
  }

  // The runtime exists before the display is opened, so that a copy that is still starting
  // already answers the launches that hand over to it.
  auto core = std::make_shared<AppCore>(std::move(context), state_, std::move(args));
  core->ui_thread = std::this_thread::get_id();
  core->setup = std::move(setup_);
  core->invoke_handler = std::move(invoke_);
  core->opener = opener_;
  core->dialogs = dialogs_;
  App app(core);
  if (instance) {
    core->single_instance = std::move(instance);
    auto handler = *second_instance_;
    core->single_instance->serve(core->runtime.io(), [app, handler](std::vector<std::string> a, std::string c) {
      handler(app, std::move(a), std::move(c));
    });
  }

  if (!gtk_init_check(nullptr, nullptr)) return fail("The display cannot be opened.");
  if (auto ok = gtk::init_web_context(app); !ok) return fail(ok.error());
  if (auto ok = gtk::register_ipc_scheme(app); !ok) return fail(ok.error());
  return app;
}

}  // namespace vantiro::fw
