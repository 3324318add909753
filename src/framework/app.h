#pragma once
// The application object: the UI thread's event loop, its run events, the state store, the
// task runtime, windows by label, the path resolver, single-instance activation, exit and
// restart. `App` is a cheap, copyable handle; every copy names the one application.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/context.h"
#include "framework/invoke.h"
#include "framework/state_store.h"
#include "framework/task_runtime.h"
#include "framework/window.h"

namespace vantiro::fw {

enum class RunEvent { Ready, ExitRequested, Exit };

class App;
class AppCore;

// Where the application finds its files.
class Paths {
 public:
  virtual ~Paths() = default;
  // The folder that holds the application's resources (the local runtime among them).
  virtual Result<std::string> resource_dir() const = 0;
  // The platform's per-application data folder; never created here.
  virtual Result<std::string> app_data_dir() const = 0;
  // The per-user configuration folder of the application; never created here.
  virtual Result<std::string> app_config_dir() const = 0;
  // The application's temporary folder, private to this user (see temp_folder in
  // base/files.h): TMPDIR, else a folder of this user in /tmp, made when missing. An error
  // when that folder is another user's or others can write to it.
  virtual Result<std::string> temp_dir() const = 0;
};

using SecondInstanceHandler =
    std::function<void(App app, std::vector<std::string> args, std::string cwd)>;
using SetupHandler = std::function<Status(App app)>;
using RunEventHandler = std::function<void(App app, RunEvent event)>;

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Any thread.
  void post(std::function<void()> task) const;
  bool is_ui_thread() const;
  StateStore& state() const;
  TaskRuntime& runtime() const;
  const Paths& paths() const;
  const AppContext& context() const;
  std::shared_ptr<Window> window(std::string_view label) const;
  // The address of one of the application's own pages ("starting.html").
  std::string asset_url(std::string_view path) const;
  // Asks the event loop to end; the exit steps run on the UI thread.
  void exit(int code = 0) const;
  // Ends the event loop like `exit`; once the exit steps and the clean-up have run, a new copy
  // of the executable starts with the same arguments and this process ends. Off the UI thread
  // the call does not return.
  void restart() const;
  // The path of the executable as it was when the process started; a restart starts the file
  // at this path, which after an installed update is the new executable.
  const std::string& executable_path() const;
  // Removes the single-instance socket so that a new copy can take over.
  void cleanup_single_instance() const;

  // UI thread only.
  Result<std::shared_ptr<Window>> create_window(WindowSpec spec) const;
  // Runs the event loop until the application ends; answers the exit status.
  int run(RunEventHandler on_event) const;

  AppCore& core() const { return *core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder& single_instance(SecondInstanceHandler handler);
  AppBuilder& opener();
  AppBuilder& dialogs();
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    state_->manage<T>(std::move(value));
    return *this;
  }
  AppBuilder& setup(SetupHandler handler);
  // The program's page command dispatcher (see framework/invoke.h).
  AppBuilder& invoke_handler(InvokeHandler handler);
  // Builds the application. When single-instance activation is on and another copy
  // answers, this launch hands over its arguments and working folder and the process
  // exits with status 0 inside this call.
  Result<App> build(AppContext context, std::vector<std::string> args);

 private:
  std::shared_ptr<StateStore> state_;
  std::optional<SecondInstanceHandler> second_instance_;
  bool opener_ = false;
  bool dialogs_ = false;
  SetupHandler setup_;
  InvokeHandler invoke_;
};

}  // namespace vantiro::fw
