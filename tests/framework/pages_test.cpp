// The application's own pages in a real window: text, colours, the failure function and the
// asset scheme's fallback.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

// Declared so posix_spawnp can hand convert this process's own environment, including PATH for the
// lookup.
extern char** environ;

#include "config/app_config.h"
#include "framework/app.h"

namespace vantiro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives one window from a thread of its own while the UI thread runs the event loop.
class Driver {
 public:
  // Shared ownership keeps the window alive for as long as the driver thread uses it.
  explicit Driver(std::shared_ptr<fw::Window> w) : window_(std::move(w)) {}

  // Blocks up to 10 s on a promise that the window's callback fulfils. The result comes back as
  // the page serialises it, so strings arrive quoted: document.title gives "\"Vantiro\"", a
  // boolean gives false. A timeout yields "<timeout>" and a failed Result yields "<error: ...>".
  // The promise is held by shared_ptr so a callback arriving after the timeout still has one to
  // set.
  std::string eval(const std::string& script) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    window_->eval_with_result(script, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
    if (future.wait_for(10s) != std::future_status::ready) return "<timeout>";
    auto r = future.get();
    return r ? *r : "<error: " + r.error() + ">";
  }

  // Polls up to 300 times, 50 ms apart, about 15 s plus eval time. It succeeds only when the
  // concatenation reads "vantiro:" + "complete", i.e. the asset-scheme document has fully loaded.
  bool wait_loaded() {
    for (int i = 0; i < 300; ++i) {
      if (eval("location.protocol + document.readyState") == "\"vantiro:complete\"") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The colour of one pixel of the page's snapshot, as six upper-case hex digits.
  std::string pixel(int x, int y) {
    // The process id in the name keeps test processes running in parallel from sharing one
    // snapshot file.
    std::string png = (fs::temp_directory_path() / ("vantiro-snap-" + std::to_string(::getpid()) + ".png")).string();
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    window_->snapshot_png(png, [promise](Status s) { promise->set_value(s); });
    // get() is only reached when the future is ready, and a failed Status also ends here.
    if (future.wait_for(10s) != std::future_status::ready || !future.get()) return "<no snapshot>";
    // ImageMagick reads the pixel; spawned directly (no shell) with its answer in a file.
    std::string out = png + ".txt";
    // For (5,5) this builds "%[hex:p{5,5}]", which ImageMagick expands to that pixel's colour in
    // hex.
    std::string format = "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]";
    std::vector<std::string> args = {"convert", png, "-format", format, "info:" + out};
    std::vector<char*> argv;
    // The char pointers point into args, which must outlive the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    std::string answer;
    // If the spawn fails or convert writes no file, answer stays empty and the caller's comparison
    // fails. Convert's exit status is not inspected.
    if (::posix_spawnp(&pid, "convert", nullptr, nullptr, argv.data(), environ) == 0) {
      int st = 0;
      ::waitpid(pid, &st, 0);
      std::ifstream in(out);
      std::getline(in, answer);
    }
    fs::remove(out);
    fs::remove(png);
    // The first six digits are the RGB part. An answer shorter than six characters is returned
    // whole.
    return answer.substr(0, 6);
  }

 private:
  std::shared_ptr<fw::Window> window_;
};

// Runs the application with one window on `path` of the asset origin; `body` drives it.
void with_own_page(const std::string& path, const std::function<void(Driver&)>& body) {
  // The setup callback creates the window and starts the driver thread. That thread runs body and
  // then exits the app, which ends run. The thread is joined once run returns.
  fw::AppBuilder builder;
  std::thread driver_thread;
  builder.setup([&](fw::App app) -> Status {
    fw::WindowSpec spec;
    spec.label = "main";
    spec.url = app.asset_url(path);
    spec.width = 900;
    spec.height = 700;
    auto window = app.create_window(spec);
    // On failure no driver thread is started, and the error goes back through setup.
    if (!window) return fail(window.error());
    // body is captured by reference; that is valid because this function does not return until the
    // thread is joined.
    driver_thread = std::thread([app, w = *window, &body] {
      Driver d(w);
      body(d);
      // Reached even after a failed ASSERT inside body, since the ASSERT only returns from the
      // lambda, so run still ends.
      app.exit();
    });
    return {};
  });
  // A failed build stops the test here, before run or join.
  auto app = builder.build(config::build_context({}), {"pages_test"});
  ASSERT_TRUE(app.has_value()) << app.error();
  app->run(nullptr);
  driver_thread.join();
}

TEST(StartingPage, StartsInTheStartingState) {
  with_own_page("starting.html", [](Driver& d) {
    ASSERT_TRUE(d.wait_loaded());
    EXPECT_EQ(d.eval("document.title"), "\"Vantiro\"");
    EXPECT_EQ(d.eval("document.documentElement.lang"), "\"en\"");
    EXPECT_EQ(d.eval("document.getElementById('t').textContent"), "\"Starting Vantiro\"");
    EXPECT_EQ(d.eval("document.getElementById('m').textContent"), "\"Opening your books on this computer.\"");
    EXPECT_EQ(d.eval("document.body.classList.contains('failed')"), "false");
    // Light scheme: paper, and the accent badge.
    EXPECT_EQ(d.pixel(5, 5), "F7F5EF");
    EXPECT_EQ(d.eval("getComputedStyle(document.getElementById('t')).color"), "\"rgb(22, 24, 29)\"");
    // After 5 s without a failure the paragraph explains the wait.
    std::this_thread::sleep_for(5500ms);
    EXPECT_EQ(d.eval("document.getElementById('m').textContent"),
              "\"Setting up your database for the first time. This takes under a minute and happens once.\"");
  });
}

TEST(StartingPage, FailureShowsTheReasonAsPlainTextAndKeepsIt) {
  with_own_page("starting.html", [](Driver& d) {
    ASSERT_TRUE(d.wait_loaded());
    // The markup characters show whether the reason is inserted as text. The children count of 0
    // confirms no element was created.
    d.eval("window.vtFailed(\"<b>&\")");
    EXPECT_EQ(d.eval("document.getElementById('m').textContent"), "\"<b>&\"");
    EXPECT_EQ(d.eval("document.getElementById('m').children.length"), "0");
    EXPECT_EQ(d.eval("document.getElementById('t').textContent"), "\"Vantiro could not start\"");
    EXPECT_EQ(d.eval("document.body.classList.contains('failed')"), "true");
    EXPECT_EQ(d.eval("getComputedStyle(document.getElementById('t')).color"), "\"rgb(180, 35, 24)\"");
    // The timer no longer changes the paragraph; a later call replaces the reason.
    std::this_thread::sleep_for(5500ms);
    EXPECT_EQ(d.eval("document.getElementById('m').textContent"), "\"<b>&\"");
    d.eval("window.vtFailed('The engine stopped \\u2014 see engine.log')");
    EXPECT_EQ(d.eval("document.getElementById('m').textContent"), "\"The engine stopped \xE2\x80\x94 see engine.log\"");
    // Reloading starts the page afresh.
    d.eval("location.reload()");
    // The pause lets the reload begin, so wait_loaded does not accept the old document's complete
    // state.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(d.wait_loaded());
    EXPECT_EQ(d.eval("document.body.classList.contains('failed')"), "false");
    EXPECT_EQ(d.eval("document.getElementById('t').textContent"), "\"Starting Vantiro\"");
  });
}

TEST(StartingPage, DarkScheme) {
  ::setenv("GTK_THEME", "Adwaita:dark", 1);
  with_own_page("starting.html", [](Driver& d) {
    ASSERT_TRUE(d.wait_loaded());
    EXPECT_EQ(d.eval("matchMedia('(prefers-color-scheme: dark)').matches"), "true");
    EXPECT_EQ(d.pixel(5, 5), "15171C");
    EXPECT_EQ(d.eval("getComputedStyle(document.getElementById('t')).color"), "\"rgb(238, 240, 244)\"");
    d.eval("window.vtFailed('x')");
    EXPECT_EQ(d.eval("getComputedStyle(document.getElementById('t')).color"), "\"rgb(255, 138, 128)\"");
  });
}

TEST(AssetScheme, TheFallbackPage) {
  with_own_page("index.html", [](Driver& d) {
    ASSERT_TRUE(d.wait_loaded());
    EXPECT_EQ(d.eval("document.title"), "\"Vantiro\"");
    EXPECT_EQ(d.eval("document.querySelector('h1').textContent"), "\"Vantiro\"");
    EXPECT_EQ(d.eval("document.querySelector('p').textContent"),
              "\"The app window could not be opened. Quit and start Vantiro again.\"");
    // No content security policy is added to the page.
    EXPECT_EQ(d.eval("document.querySelector('meta[http-equiv]') === null"), "true");
    EXPECT_EQ(d.pixel(5, 5), "F7F7F5");
  });
}

TEST(AssetScheme, AnUnknownPathShowsTheFallbackPage) {
  with_own_page("no/such/page.html", [](Driver& d) {
    ASSERT_TRUE(d.wait_loaded());
    EXPECT_EQ(d.eval("document.querySelector('h1').textContent"), "\"Vantiro\"");
    // An unknown path still shows the fallback page, while location keeps the path that was asked
    // for.
    EXPECT_EQ(d.eval("location.href"), "\"vantiro://app.invalid/no/such/page.html\"");
  });
}

}  // namespace
}  // namespace vantiro
