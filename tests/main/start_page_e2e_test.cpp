// Local starts that fail at once, in the built application started as it really starts: the
// start page must show the failure's sentence, however early it comes. The page makes the
// reason the only text that can be selected, so the test copies it as a user would (Select
// All, Copy) and reads the clipboard. mariadbd refuses root: ctest runs this binary through
// scripts/as-test-user.sh.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace vantiro::testing {
namespace {

namespace fs = std::filesystem;

// Each case has an X server of its own: key presses on a shared display reach whichever
// window has the focus, and two copies of xdotool's modifier handling racing on one keyboard
// can leave Control held for every later test.
std::string on(const Display& display, const std::vector<std::string>& argv) {
  return run_command(argv, {{"DISPLAY", display.name()}}).out;
}

std::string main_window(const Display& display, pid_t pid) {
  std::string id;
  wait_until(
      [&] {
        id = on(display, {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
        if (auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
        return !id.empty();
      },
      30s);
  return id;
}

// Select All and Copy in window "main", then the clipboard's text.
std::string copied_text(const Display& display, const std::string& window) {
  on(display, {"xdotool", "windowfocus", "--sync", window});
  on(display, {"xdotool", "key", "ctrl+a", "ctrl+c"});
  return on(display, {VANTIRO_BINARY_DIR "/tests/fixtures/x11-selection", "CLIPBOARD"});
}

struct Failure {
  const char* name;
  // Prepares the case in the sandbox; answers the launch's extra environment.
  std::function<std::map<std::string, std::string>(const Sandbox&, const fs::path& resources)> prepare;
  std::string sentence;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class StartPageFailure : public ::testing::TestWithParam<Failure> {
 protected:
  static void SetUpTestSuite() { ASSERT_NE(::geteuid(), 0u) << "run through scripts/as-test-user.sh"; }
};

TEST_P(StartPageFailure, ShowsItsSentenceOnTheStartPage) {
  Display display;
  ASSERT_TRUE(display.ok());
  Sandbox sandbox(display);
  TempDir resources;
  ASSERT_TRUE(make_local_resources(resources.path(), VANTIRO_STANDIN_ENGINE));
  auto env = GetParam().prepare(sandbox, resources.path());
  env["VANTIRO_RESOURCE_DIR"] = resources.path().string();
  Process app = launch_app(sandbox, env);
  const std::string window = main_window(display, app.pid());
  ASSERT_FALSE(window.empty()) << read_text(sandbox.root() / "app-output.log");
  std::string shown;
  EXPECT_TRUE(wait_until([&] { return (shown = copied_text(display, window)) == GetParam().sentence; }, 30s))
      << "copied: \"" << shown << "\"\napp output:\n" << read_text(sandbox.root() / "app-output.log");
  // The application keeps running on the start page; nothing of the start runs on.
  EXPECT_TRUE(app.running());
}

const fs::path kLocal = fs::path("com.norvale.vantiro") / "local";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartPageFailure,
    ::testing::Values(
        Failure{"EngineChangedByOneByte",
                [](const Sandbox&, const fs::path& resources) {
                  std::ofstream(resources / "local-runtime/engine/vantiro-engine", std::ios::app | std::ios::binary)
                      << '\n';
                  return std::map<std::string, std::string>{};
                },
                "Vantiro's own files have been changed or damaged. Please reinstall Vantiro \xE2\x80\x94 "
                "your books are not affected."},
        Failure{"SecretsFileNotUtf8",
                [](const Sandbox& s, const fs::path&) {
                  fs::create_directories(s.data_home() / kLocal);
                  std::ofstream(s.data_home() / kLocal / "secrets.env", std::ios::binary) << "DB_PASSWORD=\xff\n";
                  return std::map<std::string, std::string>{};
                },
                "secrets.env is not valid UTF-8 text"},
        Failure{"AppDataFolderNotWritable",
                [](const Sandbox& s, const fs::path&) {
                  const fs::path folder = s.root() / "app-data";
                  fs::create_directories(folder);
                  ::chmod(folder.c_str(), 0500);
                  return std::map<std::string, std::string>{{"VANTIRO_APP_DATA", folder.string()}};
                },
                "Permission denied"},
        Failure{"LocalDataUnderAFile",
                [](const Sandbox& s, const fs::path&) {
                  std::ofstream(s.root() / "a-file") << "x";
                  return std::map<std::string, std::string>{{"VANTIRO_LOCAL_DATA", (s.root() / "a-file" / "local").string()}};
                },
                "Not a directory"}));

}  // namespace
}  // namespace vantiro::testing
