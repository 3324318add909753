// The real application under the X display: launched from the build tree with a private
// home, driven by pages from a loopback server that report back what they see.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "harness.h"

namespace vantiro::testing {
namespace {

namespace fs = std::filesystem;

// A page that reports its title and text after `delay_ms`, whatever replaced it meanwhile.
std::string reporting_page(const std::string& title, const std::string& body, int delay_ms = 1500) {
  return "<!doctype html><html><head><meta charset=utf-8><title>" + title + "</title></head><body>" + body +
         "<script>fetch('/loaded',{method:'POST'});setTimeout(function(){var t=document.body?"
         "document.body.innerText:'';fetch('/report?title='+encodeURIComponent(document.title)+'&text='+"
         "encodeURIComponent(t),{method:'POST'});}," +
         std::to_string(delay_ms) + ");</script></body></html>";
}

std::string socket_path(const Sandbox& sandbox) {
  return (sandbox.runtime_dir() / "com.norvale.vantiro.sock").string();
}

TEST(AppStart, OpensTheVantiroUrlPage) {
  Sandbox sandbox;
  PageServer server;
  server.page("/", {200, reporting_page("Shop front", "<h1>Till</h1>", 200)});
  auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}});
  auto report = server.wait_for("/report", 1, 60s);
  ASSERT_TRUE(report) << read_text(sandbox.root() / "app-output.log");
  EXPECT_EQ(report->params["title"], "Shop front");
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(wait_until([&] { return windows_of(app.pid()).size() == 1; }, kPatience));
}

struct ErrorPage {
  const char* name;
  std::string title;
  std::string body;
};

void PrintTo(const ErrorPage& page, std::ostream* os) { *os << page.name; }

class ReconnectScreen : public ::testing::TestWithParam<ErrorPage> {};

TEST_P(ReconnectScreen, ReplacesGatewayErrorPagesAndReloadsUntilTheRealPageIsBack) {
  Sandbox sandbox;
  PageServer server;
  std::atomic<bool> broken{true};
  const ErrorPage& error = GetParam();
  server.page("/", [&]() -> PageServer::Reply {
    if (broken) return {502, reporting_page(error.title, error.body)};
    return {200, reporting_page("Shop front", "<h1>Till</h1>", 100)};
  });
  auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}});

  auto report = server.wait_for("/report", 1, 60s);
  ASSERT_TRUE(report) << read_text(sandbox.root() / "app-output.log");
  EXPECT_EQ(report->params["title"], "Vantiro \xE2\x80\x94 reconnecting");
  EXPECT_NE(report->params["text"].find("Reconnecting to Vantiro\xE2\x80\xA6"), std::string::npos);
  EXPECT_NE(report->params["text"].find("Nothing you saved is lost."), std::string::npos);
  EXPECT_NE(report->params["text"].find("Try now"), std::string::npos);

  // Left alone, the screen reloads the page by itself (every 8 s).
  ASSERT_TRUE(server.wait_for("/", 2, 20s));
  broken = false;
  ASSERT_TRUE(server.wait_for("/", 3, 20s));
  auto good = server.wait_for("/report", 3, 20s);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->params["title"], "Shop front");
  // Once the real page is back it stays: no further reload comes.
  size_t loads = server.count("/");
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(server.count("/"), loads);
}

INSTANTIATE_TEST_SUITE_P(
    Infrastructure, ReconnectScreen,
    ::testing::Values(ErrorPage{"cloudflare", "502 Bad gateway", "<p>Served by CloudFlare</p>"},
                      ErrorPage{"nginx", "502 Bad Gateway", "<center>\n  NGINX/1.25</center>"},
                      ErrorPage{"details", "Oops", "<div id=\"cf-error-details\">x</div>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReconnectScreen, LeavesOrdinaryPagesAlone) {
  struct Case { std::string title, body; };
  const Case cases[] = {
      {"Invoice 502", "<p>Total 502.00</p>"},           // the number alone is no error page
      {"Error 5020", "<p>cloudflare</p>"},              // four digits are no status code
      {"502 Bad Gateway", "<p>centre nginx</p>"},       // no centred banner
  };
  for (const auto& c : cases) {
    Sandbox sandbox;
    PageServer server;
    server.page("/", {200, reporting_page(c.title, c.body, 300)});
    auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}});
    auto report = server.wait_for("/report", 1, 60s);
    ASSERT_TRUE(report) << c.title;
    EXPECT_EQ(report->params["title"], c.title);
  }
}

TEST(SingleInstance, SecondLaunchHandsOverAndExitsAtOnce) {
  Sandbox sandbox;
  PageServer server;
  server.page("/", {200, reporting_page("Shop", "", 100)});
  auto first = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}});
  ASSERT_TRUE(server.wait_for("/report", 1, 60s));
  auto second = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}}, {"--some", "argument"});
  auto status = second.wait_for_exit(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(first.running());
  // The second launch opened no window and loaded nothing.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server.count("/"), 1u);
  EXPECT_TRUE(wait_until([&] { return windows_of(first.pid()).size() == 1; }, kPatience));
}

TEST(SingleInstance, TwentyLaunchesAtOnceLeaveOneCopy) {
  Sandbox sandbox;
  PageServer server;
  server.page("/", {200, reporting_page("Shop", "", 100)});
  std::vector<Process> launches;
  for (int i = 0; i < 20; ++i) launches.push_back(launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}}));
  ASSERT_TRUE(server.wait_for("/report", 1, 90s));
  // Each launch's exit status once it has one; the launches' output, which all go to the
  // sandbox's log, says why a launch did not hand over.
  std::vector<std::optional<int>> statuses(launches.size());
  const bool handed_over = wait_until(
      [&] {
        int exited = 0;
        for (size_t i = 0; i < launches.size(); ++i) {
          if (!statuses[i]) statuses[i] = launches[i].wait_for_exit(0ms);
          if (statuses[i]) ++exited;
        }
        return exited == 19;
      },
      60s);
  int failed = 0;
  for (const auto& s : statuses) failed += s && *s != 0 ? 1 : 0;
  ASSERT_TRUE(handed_over && failed == 0) << failed << " launches ended with a status other than 0; their output:\n"
                                          << read_text(sandbox.output_log());
  std::this_thread::sleep_for(1s);
  int running = 0;
  for (auto& p : launches) running += p.running() ? 1 : 0;
  EXPECT_EQ(running, 1);
  EXPECT_EQ(server.count("/"), 1u);
}

TEST(SingleInstance, StaleSocketFromACrashedCopyDoesNotBlockAStart) {
  Sandbox sandbox;
  // A socket file that nobody listens on, as a killed copy leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = socket_path(sandbox);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));

  PageServer server;
  server.page("/", {200, reporting_page("Shop", "", 100)});
  auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}});
  ASSERT_TRUE(server.wait_for("/report", 1, 60s)) << read_text(sandbox.root() / "app-output.log");
  // And it listens there now: a second launch hands over.
  auto second = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}});
  EXPECT_EQ(second.wait_for_exit(kPatience), std::optional<int>(0));
  EXPECT_TRUE(app.running());
}

TEST(SingleInstance, KilledCopyLeavesNoObstacle) {
  Sandbox sandbox;
  PageServer server;
  server.page("/", {200, reporting_page("Shop", "", 100)});
  {
    auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}});
    ASSERT_TRUE(server.wait_for("/report", 1, 60s));
    app.kill();  // SIGKILL: the socket stays behind
  }
  auto again = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}});
  ASSERT_TRUE(server.wait_for("/report", 2, 60s));
  EXPECT_TRUE(again.running());
}

TEST(Exit, ClosingTheWindowEndsTheApplication) {
  Sandbox sandbox;
  PageServer server;
  server.page("/", {200, reporting_page("Shop", "", 100)});
  auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}});
  ASSERT_TRUE(server.wait_for("/report", 1, 60s));
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until([&] { return (ids = windows_of(app.pid())).size() == 1; }, kPatience));
  ASSERT_TRUE(close_window(ids[0]));
  auto status = app.wait_for_exit(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The clean-up removed the single-instance socket.
  EXPECT_FALSE(fs::exists(socket_path(sandbox)));
}

TEST(Defaults, TheTenTextDefaultsReadNoAfterEveryStart) {
  Sandbox sandbox;
  fs::path store = sandbox.config_home() / "com.norvale.vantiro" / "defaults.json";
  fs::create_directories(store.parent_path());
  nlohmann::json before = {{"NSAutomaticSpellingCorrectionEnabled", true},
                           {"WebAutomaticTextReplacementEnabled", true},
                           {"SomethingElse", true}};
  std::ofstream(store) << before.dump();
  PageServer server;
  server.page("/", {200, reporting_page("Shop", "", 100)});
  auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}});
  ASSERT_TRUE(server.wait_for("/report", 1, 60s));
  auto after = nlohmann::json::parse(read_text(store));
  for (const char* key :
       {"NSAutomaticCapitalizationEnabled", "NSAutomaticSpellingCorrectionEnabled",
        "NSAutomaticTextCompletionEnabled", "NSAutomaticInlinePredictionEnabled",
        "NSAutomaticTextReplacementEnabled", "NSAutomaticPeriodSubstitutionEnabled",
        "NSAutomaticQuoteSubstitutionEnabled", "NSAutomaticDashSubstitutionEnabled",
        "WebAutomaticSpellingCorrectionEnabled", "WebAutomaticTextReplacementEnabled"}) {
    ASSERT_TRUE(after.contains(key)) << key;
    EXPECT_EQ(after[key], false) << key;
  }
  EXPECT_EQ(after["SomethingElse"], true);
}

TEST(Defaults, AnUnwritableStoreDoesNotStopTheStart) {
  Sandbox sandbox;
  // The configuration folder is a file: nothing can be written under it.
  fs::remove_all(sandbox.config_home());
  std::ofstream(sandbox.config_home()) << "not a folder";
  PageServer server;
  server.page("/", {200, reporting_page("Shop", "", 100)});
  auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}});
  ASSERT_TRUE(server.wait_for("/report", 1, 60s));
  EXPECT_TRUE(app.running());
}

TEST(BadEnvironment, UnparseableValuesStillStartACloudRun) {
  struct Case { std::map<std::string, std::string> env; };
  // VANTIRO_URL that is not an address (or not Unicode) falls back to the built-in address;
  // the window still opens and the process keeps running.
  const Case cases[] = {
      {{{"VANTIRO_URL", "not a url"}}},
      {{{"VANTIRO_URL", "bad\xFF"}, {"VANTIRO_LOCAL", "\xFF"}, {"VANTIRO_APP_DATA", "\xFE"}}},
  };
  for (const auto& c : cases) {
    Sandbox sandbox;
    auto env = c.env;
    env["VANTIRO_RESOURCE_DIR"] = (sandbox.root() / "no-such-folder").string();
    auto app = launch_app(sandbox, env);
    ASSERT_TRUE(wait_until([&] { return windows_of(app.pid()).size() == 1; }, 60s));
    EXPECT_TRUE(app.running());
  }
}

}  // namespace
}  // namespace vantiro::testing

namespace vantiro::testing {
namespace {

// A page of the engine's kind calls a command and reports what it got back.
TEST(PageCommands, RenderDocumentAnswersAPdfAsAnArrayBuffer) {
  Sandbox sandbox;
  PageServer server;
  const std::string page = R"(<!doctype html><meta charset=utf-8><title>Till</title><script>
    (async function () {
      try {
        const html = "<h1>Invoice 12-2024</h1><table>" + "<tr><td>Item</td><td>9.99</td></tr>".repeat(40) + "</table>";
        const buf = await __VANTIRO__.core.invoke("render_document", {html: html, action: "data"});
        const head = new TextDecoder().decode(new Uint8Array(buf).slice(0, 5));
        fetch("/report?kind=" + (buf instanceof ArrayBuffer) + "&head=" + encodeURIComponent(head) + "&size=" + buf.byteLength, {method: "POST"});
      } catch (e) {
        fetch("/report?error=" + encodeURIComponent(String(e)), {method: "POST"});
      }
    })();
  </script>)";
  server.page("/", {200, page});
  auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}});
  auto report = server.wait_for("/report", 1, 90s);
  ASSERT_TRUE(report) << read_text(sandbox.root() / "app-output.log");
  EXPECT_EQ(report->params["error"], "");
  EXPECT_EQ(report->params["kind"], "true");
  EXPECT_EQ(report->params["head"], "%PDF-");
  EXPECT_GT(std::stoul(report->params["size"].empty() ? "0" : report->params["size"]), 1000u);
  // The bytes went to the page; no document is left in the documents folder.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sandbox.tmp() / "Vantiro", ec)) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
}

// A page's own fetch of the command scheme with every kind of body that WebKit keeps as a
// reference (Blob, File, a FormData with a file part), from the page and from its worker, then
// a render of a document whose frame would send the same, then a command through the page
// API. Each outcome goes to the report; the application must live through all of it.
constexpr const char* kBlobBodies = R"(<!doctype html><meta charset=utf-8><title>Till</title><body><script>
  (async function () {
    const out = [];
    const bodies = {
      blob: () => new Blob(["x"]),
      empty: () => new Blob([]),
      sliced: () => new Blob(["abcdef"]).slice(1, 3),
      typed: () => new Blob(["{}"], {type: "application/json"}),
      file: () => new File(["x"], "f.txt"),
      form: () => { const f = new FormData(); f.append("a", new File(["y"], "y.txt")); return f; },
    };
    for (const [kind, make] of Object.entries(bodies)) {
      try {
        const r = await fetch("vantiro-ipc://localhost/invoke", {method: "POST", body: make()});
        out.push(kind + "=" + r.status);
      } catch (e) { out.push(kind + "=failed"); }
    }
    const worker = new Worker(URL.createObjectURL(new Blob([
        'fetch("vantiro-ipc://localhost/invoke", {method: "POST", body: new Blob(["x"])})' +
        '.then(r => postMessage(r.status), () => postMessage("failed"));'])));
    out.push("worker=" + await new Promise(r => worker.onmessage = e => r(e.data)));
    let render;
    try {
      const buf = await __VANTIRO__.core.invoke("render_document", {action: "data",
          html: "<h1>Invoice 7</h1><iframe src='" + location.origin + "/frame'></iframe>"});
      render = "pdf " + (buf.byteLength > 1000);
    } catch (e) { render = String(e); }
    let mode;
    try { mode = JSON.stringify(await __VANTIRO__.core.invoke("desktop_mode")); } catch (e) { mode = String(e); }
    fetch("/report?bodies=" + encodeURIComponent(out.join(",")) + "&render=" + encodeURIComponent(render) +
          "&mode=" + encodeURIComponent(mode), {method: "POST"});
  })();
</script>)";

// The frame of the rendered document: of the page's own origin, which the table grants.
constexpr const char* kBlobFrame = R"(<!doctype html><script>
  fetch("vantiro-ipc://localhost/invoke", {method: "POST", body: new Blob(["x"])});
  fetch("/frame-ran", {method: "POST"});
</script>)";

struct BlobCase {
  const char* name;
  const char* host;  // where the page is served, and so the window's allowed host
  bool granted;
};

void PrintTo(const BlobCase& c, std::ostream* os) { *os << c.name; }

class BlobBodies : public ::testing::TestWithParam<BlobCase> {};

TEST_P(BlobBodies, NeverEndTheApplication) {
  const BlobCase& c = GetParam();
  Sandbox sandbox;
  PageServer server(c.host);
  server.page("/", {200, kBlobBodies});
  server.page("/frame", {200, kBlobFrame});
  auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")}});
  auto report = server.wait_for("/report", 1, 90s);
  ASSERT_TRUE(report) << read_text(sandbox.output_log());
  // Each was refused before its body was read: only the page API's own calls are.
  EXPECT_EQ(report->params["bodies"], "blob=403,empty=403,sliced=403,typed=403,file=403,form=403,worker=403");
  if (c.granted) {
    EXPECT_EQ(report->params["render"], "pdf true");
    EXPECT_NE(report->params["mode"].find("\"localAvailable\":"), std::string::npos) << report->params["mode"];
  } else {
    // A page the table grants nothing is refused without its call being read.
    const std::string refused = "No command is allowed on window \"main\" for this page.";
    EXPECT_EQ(report->params["render"], refused);
    EXPECT_EQ(report->params["mode"], refused);
  }
  // The rendered document's frame is another host's to the document: it never loaded.
  EXPECT_EQ(server.count_path("/frame"), 0);
  EXPECT_EQ(server.count_path("/frame-ran"), 0);
  EXPECT_TRUE(app.running());
  EXPECT_EQ(read_text(sandbox.output_log()).find("Segmentation"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Pages, BlobBodies,
                         ::testing::Values(BlobCase{"TheGrantedPage", "127.0.0.1", true},
                                           BlobCase{"APageGrantedNothing", "127.0.0.2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantiro::testing
