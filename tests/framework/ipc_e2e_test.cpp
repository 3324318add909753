// Page command calls from real pages in window "main": pages served by loopback servers on
// allowed and refused origins, the application's own pages, frames, channels, binary answers
// and hostile or broken calls. The GTK loop runs on the main thread; the tests run on a thread
// of their own and drive the window through its any-thread methods.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "config/app_config.h"
#include "config/permissions.h"
#include "framework/app.h"
#include "main/commands.h"
#include "main/invoke.h"
#include "runner.h"

namespace vantiro {
namespace {

using vantiro::testing::wait_until;

using json = nlohmann::json;
using namespace std::chrono_literals;

// The probe page, carried as one of the application's own pages for these tests: it reports
// to the address in its query that it loaded and what a command call from it answered.
constexpr const char* kProbe = R"(<!doctype html><meta charset="utf-8"><title>probe</title><script>
(function () {
  var q = new URLSearchParams(location.search), to = q.get("report"), tag = q.get("tag") || "";
  if (!to) return;
  function report(what) {
    fetch(to + "?tag=" + encodeURIComponent(tag) + "&what=" + encodeURIComponent(what), { mode: "no-cors" })
      .catch(function () {});
  }
  report("loaded");
  if (window.__VANTIRO__) __VANTIRO__.core.invoke("plugin:app|name").then(function (v) { report("ok:" + v); },
                                                                       function (e) { report("err:" + e); });
})();
</script>)";

// A page that calls one command when it loads and posts the outcome to its parent frame.
constexpr const char* kSelfTest = R"(<!doctype html><meta charset="utf-8"><title>self</title><script>
(function () {
  var q = new URLSearchParams(location.search), cmd = q.get("cmd") || "plugin:app|name", again = q.has("again");
  function post(m) { m.again = again; parent.postMessage(m, "*"); }
  if (!window.__VANTIRO__) return post({ err: "no page API" });
  __VANTIRO__.core.invoke(cmd).then(function (v) { post({ ok: v, origin: location.origin }); },
                                    function (e) { post({ err: String(e), origin: location.origin }); });
})();
</script>)";

// A frame that posts its parent a call in the form the page API gives the bridge's carrier,
// then says so.
constexpr const char* kForge = R"(<!doctype html><meta charset="utf-8"><title>forge</title><script>
  parent.postMessage({__vantiro_call: {id: 1, path: "invoke", body: '"choose_mode"\n{"mode":"x"}'}}, "*");
  parent.postMessage({__vantiro_answer: {id: 1, ok: true, status: 200, type: "application/json", body: '"forged"'}}, "*");
  fetch("/hit?tag=forge&what=sent", {mode: "no-cors"});
</script>)";

std::string pct(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The cast to unsigned char in the loop keeps bytes above 127 non-negative for isalnum; in the
    // default C locale they are not alphanumeric, so they are encoded too.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      // High nibble first, then low: ':' (0x3A) yields "3" then "A".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Compresses text with Brotli at the default quality and window in text mode. The probe page is
// pushed into the asset list in this compressed form.
std::string brotli(std::string_view s) {
  // size carries the worst-case bound into the encoder and comes back as the number of bytes
  // actually written, which the resize then keeps.
  size_t size = BrotliEncoderMaxCompressedSize(s.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, s.size(),
                        reinterpret_cast<const uint8_t*>(s.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// One loopback web server.
class Site {
 public:
  // Serves a fixed set of test pages on one loopback address and records report hits. Routes are
  // registered before the catch-all so that "/frame", "/selftest", "/forge" and "/hit" are matched
  // before ".*", which answers a plain page for every other GET.
  explicit Site(const std::string& host) {
    srv_.Get("/frame", [](const httplib::Request& req, httplib::Response& res) {
      std::string src = req.get_param_value("src");
      // The src parameter is written into the iframe's src attribute as received; callers
      // percent-encode it so the framed address arrives intact after httplib decodes the query.
      res.set_content("<!doctype html><meta charset=\"utf-8\"><title>frame</title><iframe id=\"f\" src=\"" + src +
                          "\"></iframe>",
                      "text/html");
    });
    srv_.Get("/selftest", [](const httplib::Request&, httplib::Response& res) { res.set_content(kSelfTest, "text/html"); });
    srv_.Get("/forge", [](const httplib::Request&, httplib::Response& res) { res.set_content(kForge, "text/html"); });
    // Report sink for probe and forge pages: each hit is stored as "tag|what", guarded by the
    // mutex because httplib runs handlers on its own worker threads while tests read hits() from
    // the test thread.
    srv_.Get("/hit", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      hits_.push_back(req.get_param_value("tag") + "|" + req.get_param_value("what"));
      res.set_content("", "text/plain");
    });
    srv_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><meta charset=\"utf-8\"><title>page</title><body>page</body>", "text/html");
    });
    // Binding first makes the port known before the constructor returns, so tests can build
    // addresses at once; a host that cannot be bound, such as a missing IPv6 loopback, leaves a
    // non-positive port that the origin test checks before adding its IPv6 row.
    port_ = srv_.bind_to_any_port(host);
    // The accept loop blocks, so it runs on a thread of its own for the site's lifetime.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  // stop() must come before join(): it makes listen_after_bind return, otherwise the join would
  // wait forever.
  ~Site() {
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Returns the "what" parts of hits for one tag, in the order recorded. The match includes the
  // "|" separator, so tag "top" does not also pick up hits tagged "topx".
  std::vector<std::string> hits(const std::string& tag) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& h : hits_) {
      if (h.starts_with(tag + "|")) out.push_back(h.substr(tag.size() + 1));
    }
    return out;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> hits_;
};

// Test command bodies, in place of the real ones for a few names while a test asks for them.
std::atomic<bool> g_test_bodies{false};
// Counts choose_mode answers sent after their delay; tests reset it and read it to learn how many
// choose_mode calls really ran.
std::atomic<int> g_slow_answers{0};
// Set by the detached sender of tally_sync_start once a channel send reports failure, that is,
// once the channel's page is gone.
std::atomic<bool> g_sender_saw_close{false};

// Invoke handler installed in main. While no TestBodies is alive every call goes to handle_invoke;
// while one is, the names below get test behaviour and the rest still fall through to
// handle_invoke. Raw-byte calls see an empty object, so value() falls back to each default. Each
// test body returns true having either answered, spawned the answer, or, for tally_sync_stop,
// dropped the call.
bool test_handler(fw::App app, std::shared_ptr<fw::Invoke> c) {
  if (!g_test_bodies.load()) return handle_invoke(app, c);
  json a = c->raw ? json::object() : json::parse(c->body, nullptr, false);
  if (c->command == "tally_detect") {
    // Overlapping tasks that finish out of order; each tries to answer twice.
    app.runtime().spawn([c, n = a.value("n", 0)] {
      std::this_thread::sleep_for(std::chrono::milliseconds((n * 7) % 23));
      c->responder.json(json{{"n", n}}.dump());
      c->responder.json("\"second\"");
    });
    return true;
  }
  if (c->command == "tally_import") {
    // The channel is looked up from the onEvent argument; a missing or unusable channel is
    // answered with its error instead of running.
    auto channel = c->channel(a.value("onEvent", ""));
    if (!channel) {
      c->responder.error(channel.error());
      return true;
    }
    // Messages and the final null answer are sent from the same task, so the answer is sent only
    // after all count messages have been sent.
    app.runtime().spawn([c, ch = *channel, count = a.value("count", 0)] {
      for (int i = 0; i < count; ++i) ch.send(json{{"i", i}});
      c->responder.json("null");
    });
    return true;
  }
  if (c->command == "tally_sync_start") {
    // Keeps sending until the channel's page has gone.
    auto channel = c->channel(a.value("onEvent", ""));
    if (!channel) {
      c->responder.error(channel.error());
      return true;
    }
    // Answers at once so the page's await finishes; the detached thread then outlives the call and
    // keeps the channel alive by value.
    c->responder.json("null");
    std::thread([ch = *channel] {
      // Bounded at 4000 sends 5 ms apart, about 20 s, after which the thread ends even if no send
      // ever fails.
      for (int i = 0; i < 4000; ++i) {
        if (!ch.send(json{{"i", i}})) {
          g_sender_saw_close.store(true);
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    }).detach();
    return true;
  }
  if (c->command == "render_document") {
    // Fills the answer with i % 251 so the page can check sampled bytes by index; a size of 0
    // answers an empty byte body.
    size_t size = a.value("size", 0);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    c->responder.bytes(std::move(bytes));
    return true;
  }
  // Returns true without answering, so the page's call is settled with "The command ended without
  // an answer." as the overlapping-task test expects.
  if (c->command == "tally_sync_stop") return true;  // dropped without an answer
  if (c->command == "choose_mode") {
    // Answers "late" after 800 ms and only then counts it, so g_slow_answers reaching 1 means the
    // answer was already sent.
    app.runtime().spawn([c] {
      std::this_thread::sleep_for(800ms);
      c->responder.json("\"late\"");
      g_slow_answers.fetch_add(1);
    });
    return true;
  }
  return handle_invoke(app, c);
}

// Scoped switch for the test bodies: set on construction, cleared on destruction, so a test that
// returns early through a failed ASSERT still turns them off for the next test.
struct TestBodies {
  TestBodies() { g_test_bodies.store(true); }
  ~TestBodies() { g_test_bodies.store(false); }
};

// Set in main before any test runs; main_window() and the window tests use it from the test
// thread.
fw::App* g_app = nullptr;

std::shared_ptr<fw::Window> main_window() { return g_app->window("main"); }

// Runs a script in a window (main by default) and waits up to 20 s for its result, which arrives
// as JSON text, so a string result reads "\"...\"". The promise is held by shared_ptr because the
// callback may fire after a timeout has already returned, when the local future is gone.
Result<std::string> eval(const std::string& script, std::shared_ptr<fw::Window> window = nullptr) {
  if (!window) window = main_window();
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  window->eval_with_result(script, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(20s) != std::future_status::ready) return fail("The script did not finish.");
  return future.get();
}

// Runs the body of an async function in the top frame and answers {ok: value} or {err: text}.
json js(const std::string& body, std::chrono::seconds limit = 60s, std::shared_ptr<fw::Window> window = nullptr) {
  std::string start = "window.__done = undefined; (async () => {" + body +
                      "\n})().then(v => { window.__done = {ok: v === undefined ? null : v}; },"
                      " e => { window.__done = {err: String(e)}; }); 0;";
  auto started = eval(start, window);
  if (!started) return json{{"err", "eval: " + started.error()}};
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The poll answers '' until the body settles; the eval result is a JSON string whose content
    // is itself JSON, hence the two parses.
    auto r = eval("window.__done === undefined ? '' : JSON.stringify(window.__done)", window);
    if (r) {
      auto text = json::parse(*r, nullptr, false);
      if (text.is_string() && !text.get<std::string>().empty()) return json::parse(text.get<std::string>());
    }
    std::this_thread::sleep_for(20ms);
  }
  return json{{"err", "timed out"}};
}

int g_loads = 0;

// Loads an address (made unique) and waits until its document and the page API are there.
void load(std::string url) {
  // Appends "load=N" with "?" or "&" as needed, so "/" becomes "/?load=3" and "/frame?src=..."
  // gets "&load=4". The unique address lets the wait below tell the new document from the previous
  // one even when the same page is loaded twice.
  url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("load=") + std::to_string(++g_loads);
  ASSERT_TRUE(main_window()->navigate(url).has_value());
  const bool loaded = wait_until(
      [&] {
        auto r = eval("location.href + '|' + document.readyState + '|' + typeof window.__VANTIRO__");
        // Loaded means the exact address, a complete document and an object-typed page API at
        // once; a page whose API has not been injected yet keeps waiting.
        return r && json::parse(*r, nullptr, false) == json(url + "|complete|object");
      },
      30s);
  // FAIL() only returns from this helper, so the calling test carries on and its later
  // expectations report the page that did not load.
  if (!loaded) FAIL() << "the page did not load: " << url;
}

// Builds the async body for js(): the command name is JSON-quoted so names such as "" or one with
// a NUL byte arrive as one JS string literal, while args is JavaScript source, not JSON, e.g.
// "{port: null}" or "new Uint8Array([1])".
std::string call(const std::string& cmd, const std::string& args = "{}") {
  return "return await __VANTIRO__.core.invoke(" + json(cmd).dump() + ", " + args + ");";
}

class Ipc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    v6 = std::make_unique<Site>("::1");
    one = std::make_unique<Site>("127.0.0.1");
    two = std::make_unique<Site>("127.0.0.1");
    denied = std::make_unique<Site>("127.0.0.2");
    // Site one plays the engine: its port is the application's loopback port, and site two
    // is another program listening on this computer.
    config::main_loopback_port()->set(static_cast<uint16_t>(one->port()));
  }
  static void TearDownTestSuite() {
    one.reset();
    two.reset();
    denied.reset();
    v6.reset();
  }
  static std::string at(const std::string& host, const Site& s, const std::string& path = "/") {
    return "http://" + host + ":" + std::to_string(s.port()) + path;
  }
  static std::unique_ptr<Site> one, two, denied, v6;
};
std::unique_ptr<Site> Ipc::one, Ipc::two, Ipc::denied, Ipc::v6;

// What a page that the table grants nothing hears, whatever it calls: its call is refused
// before anything of it is read, the command's name included.
const std::string kNotAllowed = "No command is allowed on window \"main\" for this page.";

// Each address is loaded in turn and both a plugin command and an application command are called.
// Granted rows must answer the app name and a mode record; refused rows must answer the same
// refusal for both, which shows nothing of the call, not even its name, was looked at.
TEST_F(Ipc, OriginMatrixInARealWindow) {
  struct Row {
    std::string url;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {at("127.0.0.1", *one, "/"), true},
      {at("127.0.0.1", *one, "/deep/path/page.html"), true},
      {at("localhost", *one, "/"), true},
      {at("127.0.0.1", *two, "/other"), false},
      {at("localhost", *two, "/x/y"), false},
      {"vantiro://app.invalid/starting.html", true},
      {"vantiro://app.invalid/index.html", true},
      {at("127.0.0.2", *denied, "/"), false},
      {at("127.0.0.2", *denied, "/any/path"), false},
  };
  std::vector<Row> all = rows;
  std::printf("IPv6 loopback site port: %d\n", v6->port());
  // A v6 site that could not bind is skipped rather than failed.
  if (v6->port() > 0) all.push_back({at("[::1]", *v6, "/"), false});  // the IPv6 loopback is not granted
  for (const auto& row : all) {
    load(row.url);
    auto name = js(call("plugin:app|name"));
    auto own = js(call("desktop_mode"));
    if (row.allowed) {
      EXPECT_EQ(name, (json{{"ok", "Vantiro"}})) << row.url;
      ASSERT_TRUE(own.contains("ok") && own["ok"].is_object()) << own.dump() << " " << row.url;
      EXPECT_TRUE(own["ok"].contains("mode") && own["ok"]["localAvailable"].is_boolean()) << own.dump();
    } else {
      EXPECT_EQ(name, (json{{"err", kNotAllowed}})) << row.url;
      EXPECT_EQ(own, (json{{"err", kNotAllowed}})) << row.url;
    }
  }
}

// The same granted page is refused in a window labelled "second" and accepted in "main", so grants
// depend on the window label as well as the origin.
TEST_F(Ipc, AnotherWindowLabelIsRefused) {
  std::string url = at("127.0.0.1", *one, "/second");
  std::promise<std::shared_ptr<fw::Window>> made;
  // Windows are created on the loop thread through post(); the promise carries the new window, or
  // null on failure, back to the test thread.
  g_app->post([&] {
    fw::WindowSpec spec;
    spec.label = "second";
    spec.url = url;
    spec.title = "second";
    auto w = g_app->create_window(std::move(spec));
    made.set_value(w ? *w : nullptr);
  });
  auto second = made.get_future().get();
  ASSERT_NE(second, nullptr);
  // The second window's readiness is checked by hand because load() always targets window "main".
  ASSERT_TRUE(wait_until([&] {
    auto r = eval("document.readyState + typeof window.__VANTIRO__", second);
    return r && *r == "\"completeobject\"";
  }));
  EXPECT_EQ(js(call("plugin:app|name"), 60s, second),
            (json{{"err", "No command is allowed on window \"second\" for this page."}}));
  EXPECT_EQ(js(call("desktop_mode"), 60s, second),
            (json{{"err", "No command is allowed on window \"second\" for this page."}}));
  // Closing it keeps later tests that list windows down to "main" alone.
  ASSERT_TRUE(second->close().has_value());
  // The same page in window "main" may call.
  load(url);
  EXPECT_EQ(js(call("plugin:app|name")), (json{{"ok", "Vantiro"}}));
}

// A frame is judged by its own origin, not its parent's: site one hosts each selftest frame, and
// the expected answer and reported origin follow the frame's address.
TEST_F(Ipc, FramesAreJudgedByTheirOwnOrigin) {
  struct Row {
    std::string frame;
    json expected;
  };
  const std::vector<Row> rows = {
      {at("127.0.0.2", *denied, "/selftest"), json{{"err", kNotAllowed}, {"origin", "http://127.0.0.2:" + std::to_string(denied->port())}}},
      {at("localhost", *two, "/selftest"), json{{"err", kNotAllowed}, {"origin", "http://localhost:" + std::to_string(two->port())}}},
      {at("127.0.0.1", *two, "/selftest"), json{{"err", kNotAllowed}, {"origin", "http://127.0.0.1:" + std::to_string(two->port())}}},
      {at("localhost", *one, "/selftest"), json{{"ok", "Vantiro"}, {"origin", "http://localhost:" + std::to_string(one->port())}}},
      {at("127.0.0.1", *one, "/selftest"), json{{"ok", "Vantiro"}, {"origin", "http://127.0.0.1:" + std::to_string(one->port())}}},
  };
  for (const auto& row : rows) {
    // The frame's address is percent-encoded so its ":" and "/" survive as one src parameter.
    load(at("127.0.0.1", *one, "/frame?src=") + pct(row.frame));
    // The frame is reloaded with "again" and only messages carrying again=true are taken, since a
    // post from the first load may arrive after this listener is attached and would otherwise be
    // taken for the answer.
    auto got = js(R"(
      return await new Promise(resolve => {
        // The frame's load again: what its first load posted may still be on its way.
        addEventListener("message", e => { if (!e.data.again) return; delete e.data.again; resolve(e.data); });
        const f = document.getElementById("f");
        f.src = f.src + (f.src.includes("?") ? "&" : "?") + "again";
      });)");
    EXPECT_EQ(got, (json{{"ok", row.expected}})) << row.frame;
  }
}

TEST_F(Ipc, AnotherFramesMessagesAreNeitherCallsNorAnswers) {
  // A frame of another origin posts the granted page a call and an answer in the bridge's own
  // form: the page's carrier takes messages from its own window only, so nothing runs with the
  // page's grant, and the page's pending call keeps waiting for its real answer.
  TestBodies bodies;
  // Reset so the final count shows exactly how many choose_mode calls really ran.
  g_slow_answers.store(0);
  load(at("127.0.0.1", *one, "/frame?src=") + pct(at("127.0.0.2", *denied, "/forge")));
  // Waiting for the first forge hit makes sure the frame's script has run once before the page's
  // own call starts.
  EXPECT_TRUE(wait_until([&] { return denied->hits("forge").size() == 1; }));
  auto got = js(R"(
    const f = document.getElementById("f");
    const seen = [];
    addEventListener("message", e => seen.push(JSON.stringify(e.data)));
    // The page's first call (the one a forged answer names) answers only after 800 ms.
    const answer = __VANTIRO__.core.invoke("choose_mode", {mode: "x"});
    await new Promise(r => { f.onload = r; f.src = f.src + "?again"; });
    const got = await answer;
    await new Promise(r => setTimeout(r, 1500));
    return [got, seen.length];)");
  // The page's own call got its true answer; the forged messages reached the page as any
  // message of another frame does, and were no more than that: only the page's call ran.
  EXPECT_EQ(got, (json{{"ok", {"late", 2}}}));
  // Two hits: the frame's first load and the reload made while the page's call was pending, whose
  // forged messages arrived during that call.
  EXPECT_EQ(denied->hits("forge").size(), 2u);
  // One slow answer: the page's own choose_mode. A forged call that had run with the page's grant
  // would have made it 2.
  EXPECT_EQ(g_slow_answers.load(), 1);
}

// Dialog, process and updater calls are refused, through the page API helpers, on both a granted
// loopback page and the application's own page, each refusal naming the plugin key that was asked
// for.
TEST_F(Ipc, NativeOnlyFacilitiesAreRefused) {
  for (const auto& page : {at("127.0.0.1", *one), std::string("vantiro://app.invalid/starting.html")}) {
    load(page);
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"dialog.open()", "plugin:dialog|open"},       {"dialog.save()", "plugin:dialog|save"},
        {"dialog.message('m')", "plugin:dialog|message"}, {"dialog.ask('m')", "plugin:dialog|ask"},
        {"dialog.confirm('m')", "plugin:dialog|confirm"}, {"process.exit(0)", "plugin:process|exit"},
        {"process.relaunch()", "plugin:process|restart"}, {"updater.check()", "plugin:updater|check"},
        {"updater.downloadAndInstall()", "plugin:updater|download_and_install"},
    };
    for (const auto& [fn, key] : calls) {
      EXPECT_EQ(js("return await __VANTIRO__." + fn + ";"),
                (json{{"err", "Command " + key + " not allowed on window \"main\" for this page."}}))
          << fn;
    }
  }
}

// The opener refuses addresses outside its scope, checked here with a file address and a
// javascript: address.
TEST_F(Ipc, OpenerScopeRefusesFileAddresses) {
  load(at("127.0.0.1", *one));
  EXPECT_EQ(js("return await __VANTIRO__.opener.openUrl('file:///etc/passwd');"),
            (json{{"err", "The address is not allowed by the opener's scope."}}));
  EXPECT_EQ(js("return await __VANTIRO__.opener.openUrl('javascript:alert(1)');"),
            (json{{"err", "The address is not allowed by the opener's scope."}}));
}

// Argument decoding failures come back to the page as the command's error text, each row pairing
// JS arguments with the exact rejection. The real command bodies run here, since no TestBodies is
// alive.
TEST_F(Ipc, DecodingRejectionsReachThePage) {
  load(at("127.0.0.1", *one));
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({data: "JVBERi0xLjQ="})",
       "Argument \"data\" of command print_pdf is not valid: expected an array of integers from 0 to 255, got a string."},
      {R"({data: [1, 2.5]})",
       "Argument \"data\" of command print_pdf is not valid: expected an array of integers from 0 to 255, got the number 2.5 at index 1."},
      {R"({})", "Command print_pdf is missing its required argument \"data\"."},
      {R"([1, 2, 3])", "Command print_pdf is missing its required argument \"data\"."},
      {R"(new Uint8Array([37, 80, 68, 70]))",
       "Argument \"printer\" of command print_pdf expected a value, but the call carried raw bytes."},
      {R"({data: [], printer: 7})",
       "Argument \"printer\" of command print_pdf is not valid: expected a string or null, got the number 7."},
  };
  for (const auto& [args, rejection] : rows) {
    EXPECT_EQ(js(call("print_pdf", args)), (json{{"err", rejection}})) << args;
  }
  // 70000 is above the 0 to 65535 range the decoder accepts for a port.
  EXPECT_EQ(js(call("tally_detect", "{port: 70000}")),
            (json{{"err", "Argument \"port\" of command tally_detect is not valid: expected an integer from 0 to 65535 or null, got the number 70000."}}));
  // A null port is Tally's default; this test binary has no resource folder with a connector.
  auto detected = js(call("tally_detect", "{port: null}"));
  EXPECT_EQ(detected["ok"]["port"], 9000) << detected.dump();
  EXPECT_EQ(detected["ok"]["reason"], "unavailable") << detected.dump();
  // A command name differing only in case is not a command.
  EXPECT_EQ(js(call("Desktop_mode")), (json{{"err", "Command Desktop_mode not found."}}));
  // Bodies that have landed run: print_raw with no bytes answers its own error.
  EXPECT_EQ(js(call("print_raw", "{data: [], jobname: 'lower case key is ignored'}")), (json{{"err", "Nothing to print."}}));
  // list_printers only has to answer an array; the count depends on the machine.
  auto printers = js(call("list_printers"));
  ASSERT_TRUE(printers.contains("ok")) << printers.dump();
  EXPECT_TRUE(printers["ok"].is_array());
}

TEST_F(Ipc, HostileNamesAreUnknownCommands) {
  load(at("127.0.0.1", *one));
  // The last name is built with an explicit length of 13 so its trailing NUL byte stays in the
  // string, making it a different name from desktop_mode; the expected message carries the same
  // byte.
  for (const std::string& name : {std::string("__proto__"), std::string("constructor"), std::string(""),
                                  std::string("toString"), std::string("desktop_mode\0", 13)}) {
    EXPECT_EQ(js(call(name)), (json{{"err", "Command " + name + " not found."}})) << name;
  }
  // A 64 KiB name is checked inside the page, because the expected message would be just as long;
  // the body returns true only if the call was rejected with exactly that text.
  auto big = js("const n = 'x'.repeat(65536); try { await __VANTIRO__.core.invoke(n); return 'answered'; }"
                " catch (e) { return e === 'Command ' + n + ' not found.'; }");
  EXPECT_EQ(big, (json{{"ok", true}}));
  // Claims of origin or window label inside the payload change nothing.
  load(at("127.0.0.2", *denied));
  // The refusal matches kNotAllowed, so origin and label fields in the arguments do not stand in
  // for the page's real origin or window.
  EXPECT_EQ(js(call("plugin:app|name", "{origin: 'vantiro://app.invalid', window: 'main', label: 'main'}")),
            (json{{"err", kNotAllowed}}));
}

// From a refused origin, fetches and images on both application schemes must fail, and a framed
// probe must never report to site one. The 1500 ms pause gives any frame that did load time to
// report.
TEST_F(Ipc, DeniedOriginsCannotReadOrFrameOurSchemes) {
  load(at("127.0.0.2", *denied));
  // The probe address ends in "&tag=" so each use appends its own tag, such as "frame-asset" or
  // "top".
  std::string probe = "vantiro://app.invalid/probe.html?report=" +
                      pct(at("127.0.0.1", *one, "/hit")) + "&tag=";
  auto got = js(R"(
    const out = {};
    try { await (await fetch("vantiro://app.invalid/index.html")).text(); out.asset = "read"; } catch (e) { out.asset = "refused"; }
    try { await (await fetch("vantiro-ipc://localhost/invoke")).text(); out.ipcGet = "read"; } catch (e) { out.ipcGet = "refused"; }
    out.img = await new Promise(r => { const i = new Image(); i.onload = () => r("loaded"); i.onerror = () => r("refused");
                                       i.src = "vantiro://app.invalid/index.html"; });
    out.ipcImg = await new Promise(r => { const i = new Image(); i.onload = () => r("loaded"); i.onerror = () => r("refused");
                                          i.src = "vantiro-ipc://localhost/channel"; });
    for (const tag of ["frame-asset", "frame-ipc"]) {
      const f = document.createElement("iframe");
      f.src = tag === "frame-asset" ? )" + json(probe).dump() + R"( + tag : "vantiro-ipc://localhost/invoke";
      document.body.appendChild(f);
    }
    await new Promise(r => setTimeout(r, 1500));
    return out;)");
  EXPECT_EQ(got, (json{{"ok", {{"asset", "refused"}, {"ipcGet", "refused"}, {"img", "refused"}, {"ipcImg", "refused"}}}}));
  // An empty hit list for "frame-asset" means the framed probe either never loaded or loaded
  // without reaching site one.
  EXPECT_TRUE(one->hits("frame-asset").empty());
  // The same probe loaded as the window's own page does run, and its calls are allowed.
  ASSERT_TRUE(main_window()->navigate(probe + "top").has_value());
  EXPECT_TRUE(wait_until([&] { return one->hits("top").size() >= 2; }));
  auto hits = one->hits("top");
  EXPECT_EQ(hits, (std::vector<std::string>{"loaded", "ok:Vantiro"}));
}

TEST_F(Ipc, AnOldBridgeReferenceAnswersNothingAfterNavigation) {
  // The frame starts on the granted site one; after it moves to a refused origin, a call through
  // the invoke function kept from its first document must not be answered.
  load(at("127.0.0.1", *one, "/frame?src=") + pct(at("127.0.0.1", *one, "/inner")));
  auto got = js(R"(
    const f = document.getElementById("f");
    await new Promise(r => { if (f.contentWindow.__VANTIRO__ && f.contentDocument.readyState === "complete") r(); else f.onload = r; });
    const kept = f.contentWindow.__VANTIRO__.core.invoke;
    const before = await kept("plugin:app|name");
    await new Promise(r => { f.onload = r; f.src = )" + json(at("127.0.0.2", *denied, "/elsewhere")).dump() + R"(; });
    let after;
    try {
      after = await Promise.race([kept("plugin:app|name").then(v => "answered " + v),
                                  new Promise(r => setTimeout(() => r("no answer"), 3000))]);
    } catch (e) { after = "rejected"; }
    return [before, after];)");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_EQ(got["ok"][0], "Vantiro");
  // Passes for "no answer" or "rejected"; only a result beginning with "answered" fails it.
  EXPECT_NE(got["ok"][1].get<std::string>().rfind("answered", 0), 0u) << got.dump();
}

// Each of the 300 overlapping tally_detect calls must resolve with its own n even though the tasks
// finish out of order and each answers twice, and a dropped call must reject with the no-answer
// message rather than hang.
TEST_F(Ipc, OverlappingTaskCommandsEachGetOneAnswer) {
  TestBodies bodies;
  load(at("127.0.0.1", *one));
  auto got = js(R"(
    const calls = [];
    for (let n = 0; n < 300; n++) calls.push(__VANTIRO__.core.invoke("tally_detect", {n}).then(v => v.n === n));
    const dropped = await __VANTIRO__.core.invoke("tally_sync_stop").then(() => "answered", e => e);
    const results = await Promise.all(calls);
    return [results.every(x => x), results.length, dropped];)");
  EXPECT_EQ(got, (json{{"ok", {true, 300, "The command ended without an answer."}}}));
}

// 20000 channel messages must arrive in send order: bad counts each message whose index differs
// from the next one expected, and the body waits until all N have arrived.
TEST_F(Ipc, ChannelMessagesArriveInOrder) {
  TestBodies bodies;
  load(at("127.0.0.1", *one));
  auto got = js(R"(
    const N = 20000;
    let next = 0, bad = 0;
    let done;
    const finished = new Promise(r => done = r);
    const ch = new __VANTIRO__.core.Channel(m => { if (m.i !== next) bad++; next++; if (next === N) done(); });
    await __VANTIRO__.core.invoke("tally_import", {onEvent: ch, count: N});
    await finished;
    return [next, bad];)");
  EXPECT_EQ(got, (json{{"ok", {20000, 0}}}));
}

// Fifty emitted events must reach the listener in order; after stop(), the 99 event must not
// arrive, and the 200 ms pause gives a stray delivery time to show up in the length check.
TEST_F(Ipc, EventsReachListenersInOrder) {
  load(at("127.0.0.1", *one));
  auto got = js(R"(
    const seen = [];
    let done;
    const all = new Promise(r => done = r);
    const stop = await __VANTIRO__.event.listen("tick", m => { seen.push(m.payload); if (seen.length === 50) done(); });
    for (let i = 0; i < 50; i++) await __VANTIRO__.event.emit("tick", i);
    await all;
    await stop();
    await __VANTIRO__.event.emit("tick", 99);
    await new Promise(r => setTimeout(r, 200));
    return seen.join(",") === [...Array(50).keys()].join(",") && seen.length === 50;)");
  EXPECT_EQ(got, (json{{"ok", true}}));
}

// Byte answers must arrive as ArrayBuffers of exact length for sizes 0, 1 and 5 MiB; every 997th
// byte is checked against i % 251.
TEST_F(Ipc, BinaryAnswersArriveAsArrayBuffers) {
  TestBodies bodies;
  load(at("127.0.0.1", *one));
  auto got = js(R"(
    const out = [];
    for (const size of [0, 1, 5 * 1024 * 1024]) {
      const buf = await __VANTIRO__.core.invoke("render_document", {size});
      const bytes = new Uint8Array(buf);
      let ok = buf instanceof ArrayBuffer && bytes.length === size;
      for (let i = 0; ok && i < bytes.length; i += 997) ok = bytes[i] === i % 251;
      out.push(ok);
    }
    return out;)",
                std::chrono::seconds(150));  // a 5 MiB answer, slow in a sanitizer build on a busy machine
  EXPECT_EQ(got, (json{{"ok", {true, true, true}}}));
}

// Malformed calls are sent straight through the page's transport and must get clear status codes
// and messages. An invoke body is the JSON-quoted command name, a newline, then JSON arguments;
// the second row nests 100000 levels against the limit of 128. Row five must still run, so an
// unknown 8 MiB argument alongside port 1 is ignored rather than refused.
TEST_F(Ipc, BadInputGetsAClearRejection) {
  load(at("127.0.0.1", *one));
  auto got = js(R"(
    const post = async (path, body) => {
      const r = await __VANTIRO_INTERNALS__.request(path, body);
      return [r.status, JSON.parse(r.body)];
    };
    return [
      await post("invoke", '"print_pdf"\n{"data": [1,'),
      await post("invoke", '"tally_detect"\n' + "[".repeat(100000) + "]".repeat(100000)),
      await post("invoke", "no command line"),
      await post("invoke", '{"not":"a string"}\n{}'),
      await post("nowhere", "x"),
      await __VANTIRO__.core.invoke("tally_detect", {port: 1, junk: "x".repeat(8 * 1024 * 1024)}).catch(e => e),
      await __VANTIRO__.core.invoke("print_raw", {data: new Array(300000).fill(7), printer: "no such printer here"}).then(() => "printed", e => typeof e),
    ];)",
                std::chrono::seconds(150));  // megabytes of bad input, slow in a sanitizer build on a busy machine
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  const auto& r = got["ok"];
  EXPECT_EQ(r[0], (json{400, "The arguments of command print_pdf could not be read: The arguments are not valid JSON."}));
  EXPECT_EQ(r[1], (json{400, "The arguments of command tally_detect could not be read: The arguments nest deeper than 128 levels."}));
  EXPECT_EQ(r[2], (json{400, "The command call is malformed."}));
  EXPECT_EQ(r[3], (json{400, "The command call is malformed."}));
  EXPECT_EQ(r[4], (json{404, "No such address."}));
  EXPECT_EQ(r[5]["port"], 1) << r[5].dump();
  EXPECT_EQ(r[5]["reason"], "unavailable") << r[5].dump();
  EXPECT_EQ(r[6], "string");
}

// A fetch of the page's own on the command scheme, with every kind of body, from the page, a
// frame of its own that a script made, and a worker. Blob, File and FormData bodies would end
// the whole process in WebKit's code if their bodies were read; none of them is, nor any other
// request that does not come through the page API. Answers each outcome as "kind:status".
constexpr const char* kForeignBodies = R"(
    const bodies = {
      text: () => "\"desktop_mode\"\n{}",
      bytes: () => new TextEncoder().encode("\"desktop_mode\"\n{}").buffer,
      blob: () => new Blob(["x"]),
      emptyBlob: () => new Blob([]),
      slicedBlob: () => new Blob(["\"desktop_mode\"\n{}"]).slice(2, 9),
      typedBlob: () => new Blob(["{}"], {type: "application/json"}),
      file: () => new File(["x"], "f.txt", {type: "text/plain"}),
      form: () => { const f = new FormData(); f.append("a", "b"); return f; },
      formWithFile: () => { const f = new FormData(); f.append("a", new Blob(["zz"]), "z.bin"); return f; },
      params: () => new URLSearchParams("a=b"),
    };
    // Even a guess at the carrier's content type is only a guess.
    const forged = {"Content-Type": "text/plain;charset=UTF-8;vantiro-bridge=00000000000000000000000000000000"};
    const out = [];
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    for (const [kind, make] of Object.entries(bodies)) {
      for (const [where, f, headers] of [["page", fetch, undefined], ["frame", frame.contentWindow.fetch, undefined],
                                         ["forged", fetch, forged]]) {
        try {
          const r = await f("vantiro-ipc://localhost/invoke", {method: "POST", body: make(), headers});
          out.push(where + ":" + kind + ":" + r.status + ":" + await r.json());
        } catch (e) { out.push(where + ":" + kind + ":failed"); }
      }
    }
    const worker = new Worker(URL.createObjectURL(new Blob([`
      fetch("vantiro-ipc://localhost/invoke", {method: "POST", body: new Blob(["x"])})
        .then(async r => postMessage(r.status + ":" + await r.json()), () => postMessage("failed"));`])));
    out.push("worker:blob:" + await new Promise(r => worker.onmessage = e => r(e.data)));
    // The page API does not send what it cannot write as text or bytes: a Blob argument is
    // an empty object to JSON, and a Blob given to the transport is its text.
    try {
      out.push("api:" + JSON.stringify(await __VANTIRO__.core.invoke("plugin:app|name", new Blob(["x"]))));
    } catch (e) { out.push("api-refused:" + e); }
    const sent = await __VANTIRO_INTERNALS__.request("invoke", new Blob(["x"]));
    out.push("transport:" + sent.status + ":" + JSON.parse(sent.body));
    return out;)";

// Every direct fetch must get 403 with the refusal text whatever its body, on a granted and a
// refused page alike; only the page API's two rows differ by origin. The final size check makes
// sure no extra outcome was pushed.
TEST_F(Ipc, OnlyTheBridgesOwnCallsHaveTheirBodiesRead) {
  const std::string refused = "Page commands are called through __VANTIRO__.core.invoke.";
  for (const std::string& page : {at("127.0.0.1", *one), at("127.0.0.2", *denied)}) {
    load(page);
    auto got = js(kForeignBodies);
    ASSERT_TRUE(got.contains("ok")) << got.dump() << " " << page;
    const auto& out = got["ok"];
    size_t i = 0;
    for (const char* kind : {"text", "bytes", "blob", "emptyBlob", "slicedBlob", "typedBlob", "file", "form",
                             "formWithFile", "params"}) {
      for (const char* where : {"page", "frame", "forged"}) {
        EXPECT_EQ(out[i++], std::string(where) + ":" + kind + ":403:" + refused) << page;
      }
    }
    EXPECT_EQ(out[i++], "worker:blob:403:" + refused) << page;
    // A page is granted here exactly when its address is not on 127.0.0.2.
    const bool granted = page.find("127.0.0.2") == std::string::npos;
    if (granted) {
      EXPECT_EQ(out[i++], "api:\"Vantiro\"");
      EXPECT_EQ(out[i++], "transport:400:The command call is malformed.");
      // The window still answers.
      auto own = js(call("desktop_mode"));
      EXPECT_TRUE(own.contains("ok") && own["ok"]["localAvailable"].is_boolean()) << own.dump();
    } else {
      EXPECT_EQ(out[i++], "api-refused:" + kNotAllowed);
      EXPECT_EQ(out[i++], "transport:400:" + kNotAllowed);
    }
    EXPECT_EQ(i, out.size()) << out.dump();
  }
}

// Calls just under, just over and far over the size cap are made as JSON and as raw bytes; refused
// ones must not run, and the window must answer normally afterwards.
TEST_F(Ipc, ACallLargerThanTheCapIsRefusedBeforeItRuns) {
  load(at("127.0.0.1", *one));
  // Sizes around the cap, in bytes of the whole call ("\"name\"\n" plus the arguments), as
  // text bodies and as a raw byte body. desktop_mode has no page arguments: a call that ran
  // answers its record whatever else it carried.
  const size_t cap = fw::kMaxCallBytes;
  // args(total) builds a call of exactly total bytes: the head '"desktop_mode"\n' is 15 bytes and
  // {"pad":""} adds 10, so for total = cap + 1 the pad is cap - 24 x's. The raw body is the head
  // followed by zero bytes up to total.
  auto got = js(R"(
    await null;  // the strings below take a while to build: the script's start answers first
    const cap = )" + std::to_string(cap) + R"(;
    const head = '"desktop_mode"\n';
    // Written out as {"pad":"x...x"}: `total` bytes with the head.
    const args = (total) => ({pad: "x".repeat(total - head.length - 10)});
    const outcome = (p) => p.then(v => v && typeof v.localAvailable === "boolean" ? "ran" : "odd", e => String(e));
    const raw = (total) => {
      const body = new Uint8Array(total);
      body.set(new TextEncoder().encode(head));
      return __VANTIRO_INTERNALS__.request("invoke-raw", body).then(r => [r.status, r.body]);
    };
    const out = [];
    for (const total of [cap - 4096, cap + 1, cap + 5 * 1024 * 1024]) {
      out.push(await outcome(__VANTIRO__.core.invoke("desktop_mode", args(total))));
    }
    out.push(await raw(cap + 1));
    out.push(await outcome(__VANTIRO__.core.invoke("desktop_mode", {})));
    return out;)",
                120s);
  ASSERT_TRUE(got.contains("ok")) << got.dump().substr(0, 400);
  const auto& r = got["ok"];
  const std::string refused(fw::kCallTooLarge);
  EXPECT_EQ(r[0], "ran");
  EXPECT_EQ(r[1], refused);
  EXPECT_EQ(r[2], refused);
  // The raw refusal comes back from the transport as status 400 with the message JSON-encoded in
  // the body.
  EXPECT_EQ(r[3], (json{400, json(refused).dump()}));
  // The window still answers calls afterwards.
  EXPECT_EQ(r[4], "ran");
}

// A pending choose_mode call and a running channel sender are left behind by navigating to another
// origin of site one. The slow answer must still be sent without harm, the sender must see its
// sends fail, and the window must keep serving calls.
TEST_F(Ipc, NavigatingAwayMidCallAndFromAChannel) {
  TestBodies bodies;
  g_slow_answers.store(0);
  g_sender_saw_close.store(false);
  load(at("127.0.0.1", *one));
  auto started = js(R"(
    __VANTIRO__.core.invoke("choose_mode", {mode: "x"});
    const ch = new __VANTIRO__.core.Channel(() => {});
    await __VANTIRO__.core.invoke("tally_sync_start", {onEvent: ch});
    return true;)");
  EXPECT_EQ(started, (json{{"ok", true}}));
  load(at("localhost", *one));
  EXPECT_TRUE(wait_until([] { return g_slow_answers.load() == 1; }));
  EXPECT_TRUE(wait_until([] { return g_sender_saw_close.load(); }));
  // The window still serves calls.
  EXPECT_EQ(js(call("plugin:app|name")), (json{{"ok", "Vantiro"}}));
}

// Framework queries answer from the real window: the title set in main's setup, a visible window,
// a web view as wide as the window's inside and no taller, and "main" as the only window. The
// path, version and tray rows check the answers those plugins give here.
TEST_F(Ipc, FrameworkQueries) {
  load(at("127.0.0.1", *one));
  auto got = js(R"(
    const w = __VANTIRO__.window.getCurrentWindow();
    return {
      title: await w.title(),
      visible: await w.is_visible(),
      size: await w.inner_size(),
      viewSize: await __VANTIRO__.core.invoke("plugin:webview|webview_size", {}).catch(e => String(e)),
      viewAt: await __VANTIRO__.core.invoke("plugin:webview|webview_position", {}).catch(e => String(e)),
      all: await __VANTIRO__.window.getAllWindows(),
      join: await __VANTIRO__.path.join({paths: ["/a/b", "../c", "d.txt"]}),
      ext: await __VANTIRO__.path.extname({path: "/x/report.pdf"}),
      version: await __VANTIRO__.app.getVersion(),
      tray: await __VANTIRO__.core.invoke("plugin:tray|new", {}).catch(e => e),
    };)");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  const auto& r = got["ok"];
  EXPECT_EQ(r["title"], "IPC test");
  EXPECT_EQ(r["visible"], true);
  EXPECT_GT(r["size"]["width"].get<int>(), 0);
  // The web view in device pixels: within the window, as wide as its inside.
  ASSERT_TRUE(r["viewSize"].is_object()) << r["viewSize"];
  EXPECT_EQ(r["viewSize"]["width"], r["size"]["width"]);
  EXPECT_GT(r["viewSize"]["height"].get<int>(), 0);
  EXPECT_LE(r["viewSize"]["height"].get<int>(), r["size"]["height"].get<int>());
  ASSERT_TRUE(r["viewAt"].is_object()) << r["viewAt"];
  EXPECT_EQ(r["viewAt"]["x"], 0);
  EXPECT_GE(r["viewAt"]["y"].get<int>(), 0);
  EXPECT_EQ(r["all"], (json{"main"}));
  EXPECT_EQ(r["join"], "/a/c/d.txt");
  EXPECT_EQ(r["ext"], "pdf");
  EXPECT_EQ(r["version"], "0.5.77");
  EXPECT_EQ(r["tray"], "Tray icons are not available on this platform.");
}

}  // namespace
}  // namespace vantiro

// Listing tests returns before any home folder or window is made, so listing needs no display or
// web engine.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  // A private home for WebKit's caches and the paths the application resolves.
  std::optional<vantiro::testing::PrivateHome> home;
  // Held in an optional so it can be reset by hand before std::_Exit, which runs no destructors.
  home.emplace("vantiro-ipc-e2e");

  vantiro::fw::AppContext ctx = vantiro::config::build_context(vantiro::command_names());
  // The probe page is added to the application's own pages at "/probe.html", where the scheme
  // tests load it.
  ctx.assets.push_back(vantiro::fw::Asset{"/probe.html", vantiro::brotli(vantiro::kProbe)});

  vantiro::fw::AppBuilder builder;
  // test_handler answers every page command call, passing on to handle_invoke whatever it does not
  // take itself.
  builder.invoke_handler(vantiro::test_handler);
  // Window "main" starts on about:blank; each test then navigates it itself through load().
  builder.setup([&](vantiro::fw::App app) -> vantiro::Status {
    vantiro::fw::WindowSpec spec;
    spec.label = "main";
    spec.url = "about:blank";
    spec.title = "IPC test";
    auto w = app.create_window(std::move(spec));
    if (!w) return vantiro::fail(w.error());
    return {};
  });
  auto app = builder.build(std::move(ctx), {argv[0]});
  // A failed build prints its error and exits with 2, which tells it apart from a test failure.
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 2;
  }
  vantiro::g_app = &*app;
  // Tests run on their own thread while the GTK loop runs on this one; rc is the value
  // RUN_ALL_TESTS returned.
  const int rc = vantiro::testing::run_beside_loop(*app, [] { return RUN_ALL_TESTS(); });
  home.reset();  // the exit below skips the destructors
  std::_Exit(rc);
}
