#include "runner.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace vantiro::testing {

namespace fs = std::filesystem;

namespace {

fs::path made(const fs::path& folder) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  return folder;
}

}  // namespace

PrivateHome::PrivateHome(std::string_view prefix, bool own_tmpdir)
    : dir_(prefix),
      env_({{"HOME", made(dir_ / "home").string()},
            {"XDG_DATA_HOME", made(dir_ / "data").string()},
            {"XDG_CONFIG_HOME", made(dir_ / "config").string()},
            {"XDG_CACHE_HOME", made(dir_ / "cache").string()},
            {"XDG_RUNTIME_DIR", made(dir_ / "runtime").string()},
            {"NO_AT_BRIDGE", "1"}}) {
  if (own_tmpdir) env_.set("TMPDIR", made(dir_ / "tmp").string());
  if (std::getenv("VANTIRO_KEEP_TEST_DIR") != nullptr) dir_.keep();
}

PrivateHome::~PrivateHome() = default;

int run_beside_loop(const fw::App& app, std::function<int()> body) {
  int answer = 1;
  std::thread worker;
  app.run([&](fw::App a, fw::RunEvent event) {
    if (event != fw::RunEvent::Ready) return;
    // Posted: it runs after this turn of the loop, whose setup step makes the windows.
    a.post([&, a] {
      worker = std::thread([&, a] {
        answer = body();
        a.exit(0);
      });
    });
  });
  if (worker.joinable()) worker.join();
  return answer;
}

}  // namespace vantiro::testing
