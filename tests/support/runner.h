#pragma once
// The in-process runner: a real application object of the framework whose event loop runs on
// this process's main thread (the UI thread, as GTK wants), while the program's own work (the
// GoogleTest runner, a benchmark) runs on a thread of its own and ends the loop when it is
// done; and a private home for such a program.

#include <filesystem>
#include <functional>
#include <string_view>

#include "fixtures.h"
#include "framework/app.h"

namespace vantiro::testing {

// A fresh folder "<prefix>-XXXXXX" in the temporary folder with "home", "data", "config",
// "cache", "runtime" (0700) and, with `own_tmpdir`, "tmp", set as this process's HOME,
// XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and TMPDIR, with
// NO_AT_BRIDGE=1, for as long as it lives: WebKit's caches and every path the application
// resolves stay in it. Removed at the end unless VANTIRO_KEEP_TEST_DIR is set.
class PrivateHome {
 public:
  explicit PrivateHome(std::string_view prefix, bool own_tmpdir = true);
  ~PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Runs `app`'s event loop on this thread. Once the application is ready and its setup step
// has run (window "main" is there when the setup made it), `body` runs on a thread of its
// own; when it returns the application exits and this answers what `body` answered.
int run_beside_loop(const fw::App& app, std::function<int()> body);

}  // namespace vantiro::testing
