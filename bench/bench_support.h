#pragma once
// What the page benchmarks share: a private home for the run, the program's window "main" on
// the application's own page, and scripts run in that page from a thread of the benchmark.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/app.h"

namespace vantiro::bench {

// A fresh folder "/tmp/vantiro-<name>-bench-XXXXXX" with "home", "cache" and "runtime"
// folders (and "tmp" as TMPDIR when asked) set as this process's HOME, XDG_CACHE_HOME and
// XDG_RUNTIME_DIR, with NO_AT_BRIDGE=1; removed with everything in it at the end.
class PrivateHome {
 public:
  static Result<PrivateHome> make(const std::string& name, bool own_tmpdir = false);
  PrivateHome(PrivateHome&& o) noexcept : root_(std::exchange(o.root_, {})) {}
  PrivateHome& operator=(PrivateHome&&) = delete;
  PrivateHome(const PrivateHome&) = delete;
  ~PrivateHome();
  const std::filesystem::path& root() const { return root_; }

 private:
  explicit PrivateHome(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// Builds `builder`'s application with window "main" on the application's own page, titled
// `title`; `prepare`, when given, runs on the built application before it starts. Once the
// page and its API are up, `body` runs on a thread of its own and the application exits
// after it. Answers 0, or 2 when the application could not be built or prepared.
int run_page(fw::AppBuilder& builder, const std::string& title, const char* argv0, std::function<void()> body,
             std::function<Status(fw::App&)> prepare = {});

// Evaluates `script` in window "main" of the running page application.
Result<std::string> eval(const std::string& script);

// Runs an async function body in the page and answers its outcome as {"ok": value} or
// {"err": text}, polling every `poll`.
nlohmann::json js(const std::string& body, std::chrono::milliseconds poll = std::chrono::milliseconds(5));

}  // namespace vantiro::bench
