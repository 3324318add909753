// The real application, installed with `cmake --install` into a private prefix, finding a
// newer release on a loopback HTTPS server, installing it when "Install and restart" is
// pressed in its dialog, and coming back as the new version from its installed path.

#include <gtest/gtest.h>

#include <thread>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "harness.h"
#include "update_fixtures.h"

namespace vantiro::testing {
namespace {

// The text without its trailing line breaks and spaces.
std::string trimmed(std::string out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Each test has an X server of its own, so that the keys it presses reach its own dialog and
// no key held by another test's tools turns Return into another shortcut.
std::string on(const Display& display, const std::vector<std::string>& argv) {
  return trimmed(run_command(argv, {{"DISPLAY", display.name()}}).out);
}

// The visible X window of the process titled exactly `title`, or the empty text.
std::string window_named(const Display& display, pid_t pid, const std::string& title) {
  const std::string found =
      on(display, {"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^" + title + "$"});
  return found.substr(0, found.find('\n'));
}

// Presses the dialog's default button (Return) in the window, again while the window is still
// shown, in case the focus arrived after the first key.
// The window's geometry once it is laid out (taller than `min_height`): X, Y, WIDTH, HEIGHT;
// empty when it never was.
std::map<std::string, int> laid_out_geometry(const Display& display, const std::string& window, int min_height) {
  std::map<std::string, int> geometry;
  const bool laid_out = wait_until(
      [&] {
        geometry.clear();
        std::stringstream out(on(display, {"xdotool", "getwindowgeometry", "--shell", window}));
        std::string row;
        while (std::getline(out, row)) {
          auto eq = row.find('=');
          if (eq != std::string::npos) geometry[row.substr(0, eq)] = std::stoi(row.substr(eq + 1));
        }
        return geometry.count("HEIGHT") && geometry["HEIGHT"] > min_height;
      },
      30s);
  if (!laid_out) geometry.clear();
  return geometry;
}

// Every edge of the window within the test display's 1024 x 600 screen.
void expect_on_screen(std::map<std::string, int> geometry) {
  EXPECT_GE(geometry["Y"], 0);
  EXPECT_LE(geometry["Y"] + geometry["HEIGHT"], 600) << "y " << geometry["Y"] << ", height " << geometry["HEIGHT"];
  EXPECT_GE(geometry["X"], 0);
  EXPECT_LE(geometry["X"] + geometry["WIDTH"], 1024);
}

void press_return(const Display& display, const std::string& window) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    on(display, {"xdotool", "windowfocus", "--sync", window});
    on(display, {"xdotool", "key", "--window", window, "Return"});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::istringstream shown(on(display, {"xdotool", "search", "--all", "--onlyvisible", "--name", "."}));
    const std::string id = std::to_string(std::stoul(window));
    bool still_shown = false;
    for (std::string line; std::getline(shown, line);) still_shown = still_shown || line == id;
    if (!still_shown) return;  // no longer shown: the dialog took the key
  }
}

// The processes whose command line is exactly `path` (the copies started from that file).
std::vector<pid_t> processes_of(const std::string& path) {
  std::vector<pid_t> pids;
  std::string out = trimmed(run_command({"pgrep", "-x", "-f", path}).out);
  std::stringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return pids;
}

class InstalledCopy : public ::testing::Test {
 protected:
  InstalledCopy() : ca(scratch.path()), server(ca), sandbox(display) {}
  void SetUp() override {
    ASSERT_TRUE(display.ok());
    prefix = scratch.path() / "prefix";
    ASSERT_EQ(run_command({"cmake", "--install", VANTIRO_BINARY_DIR, "--prefix", prefix.string()}).status, 0);
    old_binary = read_text(prefix / "bin/vantiro");

    // The next release: the same layout with the next version's executable, packed by tar.
    fs::path next = scratch.path() / "next";
    ASSERT_EQ(run_command({"cmake", "--install", VANTIRO_BINARY_DIR, "--prefix", next.string()}).status, 0);
    fs::copy_file(VANTIRO_NEXT_BINARY, next / "bin/vantiro", fs::copy_options::overwrite_existing);
    write_text(next / "share/vantiro/resources/release.txt", "0.5.78\n");
    write_text(next / "share/vantiro/version", "0.5.78\n");
    // Every piece of the next release differs from this one's, to tell a mixed copy.
    for (const char* piece : {"share/applications/com.norvale.vantiro.desktop",
                              "share/icons/hicolor/scalable/apps/com.norvale.vantiro.svg"}) {
      write_text(next / piece, read_text(next / piece) + (std::string(piece).ends_with(".svg") ? "<!-- 0.5.78 -->\n"
                                                                                             : "# 0.5.78\n"));
    }
    next_root = next;
    package = scratch.path() / "vantiro-0.5.78.tar.gz";
    ASSERT_EQ(run_command({"tar", "-C", next.string(), "-czf", package.string(), "bin", "share"}).status, 0);
    server.route("/vantiro-0.5.78.tar.gz", HttpsServer::Reply{200, read_text(package), "application/gzip"});
  }
  void TearDown() override {
    for (pid_t pid : processes_of((prefix / "bin/vantiro").string())) ::kill(pid, SIGKILL);
  }
  void serve_release(const std::string& signature) {
    server.route("/latest.json", HttpsServer::Reply{200, manifest_json("0.5.78", "Faster receipts.",
                                                                       server.url("/vantiro-0.5.78.tar.gz"), signature)});
  }
  Process launch(const std::map<std::string, std::string>& extra = {}) {
    auto env = sandbox.env();
    env["VANTIRO_URL"] = pages.url("/");
    env["VANTIRO_TEST_UPDATE_ENDPOINTS"] = "https://127.0.0.1:9/down.json " + server.url("/latest.json");
    env["VANTIRO_TEST_UPDATE_CA"] = ca.ca_pem.string();
    for (const auto& [k, v] : extra) env[k] = v;
    return Process::spawn((prefix / "bin/vantiro").string(), {}, env, sandbox.root() / "app-output.log");
  }
  std::string log() { return read_text(sandbox.root() / "app-output.log"); }

  TempDir scratch;
  TestCa ca;
  HttpsServer server;
  Display display;
  Sandbox sandbox;
  PageServer pages;
  fs::path prefix, package, next_root;
  std::string old_binary;
};

TEST_F(InstalledCopy, InstallsTheNewReleaseAndRestartsIntoIt) {
  pages.page("/", {200, "<!doctype html><title>Till</title><p>till"});
  serve_release(minisign_sign(package, test_secret_key()));
  Process app = launch();

  std::string dialog;
  ASSERT_TRUE(wait_until([&] { return !(dialog = window_named(display, app.pid(), "Update available")).empty(); }, 60s)) << log();
  EXPECT_EQ(server.hits("/latest.json").at(0).user_agent, "Vantiro/0.5.77");
  press_return(display, dialog);

  // The old copy ends through its exit steps; the new executable starts from the installed path
  // and its own first check announces the new version.
  auto status = app.wait_for_exit(120s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(*status, 0);
  auto again = server.wait_for("/latest.json", 2, 60s);
  ASSERT_TRUE(again) << log();
  EXPECT_EQ(again->user_agent, "Vantiro/0.5.78");
  EXPECT_EQ(read_text(prefix / "bin/vantiro"), read_text(VANTIRO_NEXT_BINARY));
  EXPECT_EQ(read_text(prefix / "share/vantiro/resources/release.txt"), "0.5.78\n");
  auto copies = processes_of((prefix / "bin/vantiro").string());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0], app.pid());
  EXPECT_TRUE(wait_until([&] { return !window_named(display, copies[0], "Vantiro").empty(); }, 60s));
  for (const auto& e : fs::directory_iterator(prefix / "share")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vantiro.update-")) << e.path();
  }
}

TEST_F(InstalledCopy, ATamperedPackageIsRefusedAndTheCopyRunsOn) {
  pages.page("/", {200, "<!doctype html><title>Till</title><p>till"});
  std::string signature = minisign_sign(package, test_secret_key());
  std::string tampered = read_text(package);
  tampered[tampered.size() / 2] ^= 0x01;
  server.route("/vantiro-0.5.78.tar.gz", HttpsServer::Reply{200, tampered, "application/gzip"});
  serve_release(signature);
  Process app = launch();

  std::string dialog;
  ASSERT_TRUE(wait_until([&] { return !(dialog = window_named(display, app.pid(), "Update available")).empty(); }, 60s)) << log();
  press_return(display, dialog);
  ASSERT_TRUE(wait_until([&] { return log().find("update check skipped: ") != std::string::npos; }, 60s)) << log();
  EXPECT_NE(log().find("update check skipped: The package signature does not match the package.\n"),
            std::string::npos)
      << log();
  EXPECT_TRUE(app.running());
  EXPECT_EQ(read_text(prefix / "bin/vantiro"), old_binary);
  EXPECT_FALSE(fs::exists(prefix / "share/vantiro/resources/release.txt"));
  EXPECT_EQ(server.hits("/latest.json").size(), 1u);
}

// The installing copy is killed (SIGKILL) after the unpack and after swaps, the last one
// that of the executable; the copy started again runs wholly as the old release or wholly as
// the new one, and no staging folder is left.
TEST_F(InstalledCopy, AnInstallKilledAtAStepLeavesAWholeCopyForTheNextStart) {
  pages.page("/", {200, "<!doctype html><title>Till</title><p>till"});
  serve_release(minisign_sign(package, test_secret_key()));
  const std::vector<std::string> pieces{"bin/vantiro", "share/vantiro/version",
                                        "share/applications/com.norvale.vantiro.desktop",
                                        "share/icons/hicolor/scalable/apps/com.norvale.vantiro.svg"};
  std::map<std::string, std::string> old_pieces, new_pieces;
  for (const auto& p : pieces) {
    old_pieces[p] = read_text(prefix / p);
    new_pieces[p] = read_text(next_root / p);
    ASSERT_NE(old_pieces[p], new_pieces[p]) << p;
  }
  struct Step {
    const char* name;
    bool whole_new;
  } steps[] = {
      {"unpacked", false},
      {"swapped share/vantiro", false},
      {"swapped share/applications/com.norvale.vantiro.desktop", false},
      {"swapped bin/vantiro", true},
  };
  for (const auto& step : steps) {
    Process app = launch({{"VANTIRO_TEST_UPDATE_KILL_AT", step.name}});
    std::string dialog;
    ASSERT_TRUE(wait_until([&] { return !(dialog = window_named(display, app.pid(), "Update available")).empty(); }, 60s))
        << step.name << log();
    press_return(display, dialog);
    auto status = app.wait_for_exit(120s);
    ASSERT_TRUE(status) << step.name << log();
    ASSERT_EQ(*status, -SIGKILL) << step.name << log();

    // The next start, with no check of its own.
    Process again = launch({{"VANTIRO_TEST_UPDATE_ENDPOINTS", ""}});
    ASSERT_TRUE(wait_until([&] { return !window_named(display, again.pid(), "Vantiro").empty(); }, 60s))
        << step.name << log();
    const auto& expected = step.whole_new ? new_pieces : old_pieces;
    for (const auto& p : pieces) EXPECT_EQ(read_text(prefix / p), expected.at(p)) << step.name << ": " << p;
    EXPECT_EQ(fs::exists(prefix / "share/vantiro/resources/release.txt"), step.whole_new) << step.name;
    EXPECT_EQ(read_text("/proc/" + std::to_string(again.pid()) + "/exe"), expected.at("bin/vantiro")) << step.name;
    for (const auto& e : fs::directory_iterator(prefix / "share")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".vantiro.update-")) << step.name << ": " << e.path();
    }
    again.stop();
  }
}

// The build tree's copy, asked by its page while the background check waits for a slow
// manifest: check_for_updates answers null at once, and the manual check, which fetches on
// its own, answers with its dialog while the background fetch is still under way.
TEST(ManualCheck, ThePageCommandAnswersAtOnceAndTheCheckAnswersDuringASlowBackgroundFetch) {
  TempDir scratch;
  TestCa ca(scratch.path());
  HttpsServer server(ca);
  std::atomic<bool> released{false};
  std::atomic<int> served{0};
  const std::string manifest = manifest_json("0.5.77", "n", server.url("/p.tar.gz"), "x");
  server.route("/latest.json", [&] {
    HttpsServer::Reply r{200, manifest};
    if (++served == 1) r.hold = [&] { return !released.load(); };  // the background check's
    return r;
  });
  Display display;
  ASSERT_TRUE(display.ok());
  Sandbox sandbox(display);
  PageServer pages;
  std::atomic<bool> go{false};
  pages.page("/go", [&] { return PageServer::Reply{200, go ? "go" : "wait", "text/plain"}; });
  pages.page("/", {200,
                   "<!doctype html><title>Till</title><script>"
                   "function ask() {"
                   "  __VANTIRO__.core.invoke('check_for_updates', {}).then("
                   "  function (v) { fetch('/report?value=' + encodeURIComponent(JSON.stringify(v)), {method: 'POST'}); },"
                   "  function (e) { fetch('/report?error=' + encodeURIComponent(String(e)), {method: 'POST'}); });"
                   "}"
                   "function wait() { fetch('/go').then(function (r) { return r.text(); }).then(function (t) {"
                   "  if (t === 'go') ask(); else setTimeout(wait, 100); }); }"
                   "wait();"
                   "</script>"});
  Process app = launch_app(sandbox, {{"VANTIRO_URL", pages.url("/")},
                                     {"VANTIRO_TEST_UPDATE_ENDPOINTS", server.url("/latest.json")},
                                     {"VANTIRO_TEST_UPDATE_CA", ca.ca_pem.string()}});
  ASSERT_TRUE(server.wait_for("/latest.json", 1, 60s)) << read_text(sandbox.root() / "app-output.log");
  go = true;
  auto report = pages.wait_for("/report", 1, 60s);
  ASSERT_TRUE(report) << read_text(sandbox.root() / "app-output.log");
  EXPECT_EQ(report->params["value"], "null");
  EXPECT_EQ(report->params.count("error"), 0u);
  std::string dialog;
  ASSERT_TRUE(wait_until([&] { return !(dialog = window_named(display, app.pid(), "Check for Updates")).empty(); }, 30s));
  EXPECT_FALSE(released.load());
  EXPECT_EQ(server.hits("/latest.json").size(), 2u);
  press_return(display, dialog);
  EXPECT_TRUE(wait_until([&] { return window_named(display, app.pid(), "Check for Updates").empty(); }, 30s));
  released = true;
  EXPECT_TRUE(app.running());
  EXPECT_EQ(read_text(sandbox.root() / "app-output.log").find("update check skipped"), std::string::npos);
}

// A flood of check_for_updates from the page: one check, at most one dialog, and the
// application runs on.
TEST(ManualCheck, ThreeHundredRequestsAtOnceGiveOneDialog) {
  TempDir scratch;
  TestCa ca(scratch.path());
  HttpsServer server(ca);
  server.route("/latest.json", HttpsServer::Reply{200, manifest_json("0.5.77", "n", server.url("/p.tar.gz"), "x")});
  Display display;
  ASSERT_TRUE(display.ok());
  Sandbox sandbox(display);
  PageServer pages;
  pages.page("/", {200,
                   "<!doctype html><title>Till</title><script>"
                   "var calls = [];"
                   "for (var i = 0; i < 300; i++) calls.push(__VANTIRO__.core.invoke('check_for_updates', {}));"
                   "Promise.all(calls).then("
                   "  function (v) { fetch('/report?nulls=' + v.filter(function (x) { return x === null; }).length, {method: 'POST'}); },"
                   "  function (e) { fetch('/report?error=' + encodeURIComponent(String(e)), {method: 'POST'}); });"
                   "</script>"});
  Process app = launch_app(sandbox, {{"VANTIRO_URL", pages.url("/")},
                                     {"VANTIRO_TEST_UPDATE_ENDPOINTS", server.url("/latest.json")},
                                     {"VANTIRO_TEST_UPDATE_CA", ca.ca_pem.string()}});
  auto report = pages.wait_for("/report", 1, 60s);
  ASSERT_TRUE(report) << read_text(sandbox.root() / "app-output.log");
  EXPECT_EQ(report->params["nulls"], "300");
  auto dialogs = [&] {
    std::string out = on(display, {"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(app.pid()),
                                   "--name", "^Check for Updates$"});
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n') + (out.empty() ? 0 : 1));
  };
  ASSERT_TRUE(wait_until([&] { return dialogs() >= 1; }, 60s)) << read_text(sandbox.root() / "app-output.log");
  // Whatever else the requests would have shown has had time to appear.
  size_t most = 0;
  for (int i = 0; i < 15; ++i) {
    most = std::max(most, dialogs());
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(most, 1u);
  press_return(display, window_named(display, app.pid(), "Check for Updates"));
  EXPECT_TRUE(wait_until([&] { return dialogs() == 0; }, 30s));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(dialogs(), 0u);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(app.running());
  EXPECT_LE(server.hits("/latest.json").size(), 2u);  // the background check's and the one manual check's
}

// Release notes of a megabyte, on a small screen: the offer appears at once, and the dialog
// with its buttons fits the screen.
TEST(UpdateOffer, NotesOfAMegabyteGiveADialogThatFitsTheScreen) {
  TempDir scratch;
  TestCa ca(scratch.path());
  HttpsServer server(ca);
  std::string notes;
  // As much as a manifest holds: its JSON writes each line break as two characters.
  for (int i = 1; notes.size() < (1 << 20) - 24 * 1024; ++i) {
    notes += "Line " + std::to_string(i) + ": the till keeps its drawer, receipts print faster, and stock counts add up.\n";
  }
  const std::string manifest = manifest_json("0.5.78", notes, server.url("/p.tar.gz"), "x");
  ASSERT_LE(manifest.size(), size_t{1} << 20);
  server.route("/latest.json", HttpsServer::Reply{200, manifest});
  Display display("1024x600");
  ASSERT_TRUE(display.ok());
  Sandbox sandbox(display);
  PageServer pages;
  pages.page("/", {200, "<!doctype html><title>Till</title><p>till"});
  Process app = launch_app(sandbox, {{"VANTIRO_URL", pages.url("/")},
                                     {"VANTIRO_TEST_UPDATE_ENDPOINTS", server.url("/latest.json")},
                                     {"VANTIRO_TEST_UPDATE_CA", ca.ca_pem.string()}});
  std::string dialog;
  ASSERT_TRUE(wait_until([&] { return !(dialog = window_named(display, app.pid(), "Update available")).empty(); }, 60s))
      << read_text(sandbox.root() / "app-output.log");
  // Its size once it is laid out.
  const auto geometry = laid_out_geometry(display, dialog, 100);
  ASSERT_FALSE(geometry.empty());
  expect_on_screen(geometry);
  // The dialog answers: Escape declines it.
  on(display, {"xdotool", "windowfocus", "--sync", dialog});
  on(display, {"xdotool", "key", "--window", dialog, "Escape"});
  EXPECT_TRUE(wait_until([&] { return window_named(display, app.pid(), "Update available").empty(); }, 30s));
  EXPECT_TRUE(app.running());
}

// A manifest whose version is a megabyte long (yet a newer semantic version) on a small
// screen: nothing is offered, the background check says why on one short line, and a manual
// check asked for by the page says it in a dialog that fits the screen and answers.
TEST(UpdateOffer, AVersionOfAMegabyteIsRefusedInADialogThatFitsTheScreen) {
  TempDir scratch;
  TestCa ca(scratch.path());
  HttpsServer server(ca);
  const std::string manifest =
      manifest_json("0.5.99-" + std::string((1 << 20) - 1024, 'a'), "n", server.url("/p.tar.gz"), "x");
  ASSERT_LE(manifest.size(), size_t{1} << 20);
  server.route("/latest.json", HttpsServer::Reply{200, manifest});
  Display display("1024x600");
  ASSERT_TRUE(display.ok());
  Sandbox sandbox(display);
  PageServer pages;
  std::atomic<bool> go{false};
  pages.page("/go", [&] { return PageServer::Reply{200, go ? "go" : "wait", "text/plain"}; });
  pages.page("/", {200,
                   "<!doctype html><title>Till</title><script>"
                   "function wait() { fetch('/go').then(function (r) { return r.text(); }).then(function (t) {"
                   "  if (t === 'go') __VANTIRO__.core.invoke('check_for_updates', {}); else setTimeout(wait, 100); }); }"
                   "wait();"
                   "</script>"});
  Process app = launch_app(sandbox, {{"VANTIRO_URL", pages.url("/")},
                                     {"VANTIRO_TEST_UPDATE_ENDPOINTS", server.url("/latest.json")},
                                     {"VANTIRO_TEST_UPDATE_CA", ca.ca_pem.string()}});
  const std::string line = "update check skipped: The release manifest's version \"0.5.99-" + std::string(73, 'a') +
                           "\xE2\x80\xA6\" is longer than 256 bytes.\n";
  ASSERT_TRUE(wait_until([&] { return sandbox.output().find(line) != std::string::npos; }, 60s))
      << sandbox.output().substr(0, 2000);
  go = true;
  std::string dialog;
  ASSERT_TRUE(wait_until([&] { return !(dialog = window_named(display, app.pid(), "Check for Updates")).empty(); }, 60s))
      << sandbox.output().substr(0, 2000);
  EXPECT_TRUE(window_named(display, app.pid(), "Update available").empty());
  const auto geometry = laid_out_geometry(display, dialog, 50);
  ASSERT_FALSE(geometry.empty());
  expect_on_screen(geometry);
  press_return(display, dialog);
  EXPECT_TRUE(wait_until([&] { return window_named(display, app.pid(), "Check for Updates").empty(); }, 30s));
  EXPECT_TRUE(app.running());
  EXPECT_LT(sandbox.output().size(), size_t{64} << 10);  // no megabyte reached the log
}

// Settings that cannot make an updater (here an endpoint that is not https, in a test build)
// skip the checks with a line; the application starts and runs on, and a manual check says
// why it could not check.
TEST(UpdateSettings, AnUpdaterThatCannotBeBuiltSkipsTheCheckAndTheAppRuns) {
  Display display;
  ASSERT_TRUE(display.ok());
  Sandbox sandbox(display);
  PageServer pages;
  pages.page("/", {200,
                   "<!doctype html><title>Till</title><script>"
                   "__VANTIRO__.core.invoke('check_for_updates', {});"
                   "</script>"});
  Process app = launch_app(sandbox, {{"VANTIRO_URL", pages.url("/")},
                                     {"VANTIRO_TEST_UPDATE_ENDPOINTS", "http://127.0.0.1:1/latest.json"}});
  const std::string line =
      "update check skipped: The update endpoint http://127.0.0.1:1/latest.json is not an https address.\n";
  ASSERT_TRUE(wait_until([&] { return sandbox.output().find(line) != std::string::npos; }, 60s)) << sandbox.output();
  ASSERT_TRUE(wait_until([&] { return !window_named(display, app.pid(), "Check for Updates").empty(); }, 60s))
      << sandbox.output();
  EXPECT_TRUE(app.running());
  EXPECT_FALSE(window_named(display, app.pid(), "Vantiro").empty());
}

}  // namespace
}  // namespace vantiro::testing
