// Detection and import from a real page in window "main" of the built application, with
// the stand-in engine as the connector in the app's resource folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace vantiro::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A resource folder holding only the engine program (the stand-in), so the run is a
// cloud run whose connector is found.
fs::path resources_with_engine(const Sandbox& sandbox) {
  const fs::path res = sandbox.root() / "resources";
  fs::create_directories(res / "local-runtime" / "engine");
  fs::create_symlink(VANTIRO_STANDIN_ENGINE, res / "local-runtime" / "engine" / "vantiro-engine");
  return res;
}

// A page whose script runs `body` (an async function body) at once and posts what it
// returns, or the error, to /report.
std::string page(const std::string& body) {
  return "<!doctype html><html><head><meta charset=utf-8><title>Tally test</title></head><body><script>\n"
         "const invoke = (c, a) => __VANTIRO__.core.invoke(c, a);\n"
         "const report = (v) => fetch('/report', {method: 'POST', body: JSON.stringify(v)});\n"
         "const sleep = (ms) => new Promise(r => setTimeout(r, ms));\n"
         "(async () => {\n" + body + "\n})().then(v => report({ok: v}), e => report({err: String(e)}));\n"
         "</script></body></html>";
}

json wait_report(const PageServer& server, const Sandbox& sandbox, size_t n = 1,
                 std::chrono::milliseconds limit = 90s) {
  auto hit = server.wait_for("/report", n, limit);
  if (!hit) {
    ADD_FAILURE() << "no report; app output:\n" << read_text(sandbox.root() / "app-output.log");
    return nullptr;
  }
  return json::parse(hit->body);
}

TEST(TallyFromPage, Detection) {
  Sandbox sandbox;
  PageServer server;
  LoopbackListener tally(64);
  int closed_port;
  {
    LoopbackListener gone;
    closed_port = gone.port();
  }
  server.page("/", {200, page(
      "return [await invoke('tally_detect', {port: " + std::to_string(tally.port()) + "}),"
      "        await invoke('tally_detect', {port: " + std::to_string(closed_port) + "}),"
      "        await invoke('tally_detect', {})];")});
  auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")},
                                  {"VANTIRO_RESOURCE_DIR", resources_with_engine(sandbox).string()}});
  json got = wait_report(server, sandbox);
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_EQ(got["ok"][0], (json{{"companies", {{{"name", "Demo Traders"}}}}, {"ok", true}, {"port", tally.port()}}));
  EXPECT_EQ(got["ok"][1], (json{{"ok", false}, {"port", closed_port}, {"reason", "tally-not-running"}}));
  // Left out, the port is 9000, whatever answers there on this machine.
  EXPECT_EQ(got["ok"][2]["port"], 9000) << got.dump();
}

TEST(TallyFromPage, DetectionWithoutAnEngine) {
  Sandbox sandbox;
  PageServer server;
  LoopbackListener tally(64);
  fs::create_directories(sandbox.root() / "empty-resources");
  server.page("/", {200, page("return await invoke('tally_detect', {port: " + std::to_string(tally.port()) + "});")});
  auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")},
                                  {"VANTIRO_RESOURCE_DIR", (sandbox.root() / "empty-resources").string()}});
  json got = wait_report(server, sandbox);
  EXPECT_EQ(got, (json{{"ok", {{"message", "This copy of Vantiro cannot read Tally by itself."},
                               {"ok", false}, {"port", tally.port()}, {"reason", "unavailable"}}}}));
}

// One page: an import that prints 5000 lines and then waits is refused a second start and
// cancelled; the next import runs to its end; a page that starts one and navigates away
// leaves it to finish, after which the new page can import again.
TEST(TallyFromPage, ImportStreamsInOrderCancelsAndRefusesASecond) {
  Sandbox sandbox;
  PageServer server;
  const fs::path go = sandbox.root() / "go";
  const fs::path record = sandbox.root() / "record";
  server.page("/go", [&]() -> PageServer::Reply {
    std::ofstream(go) << "go";
    return {200, "ok", "text/plain"};
  });
  const std::string start_import = R"(
    const run = (code) => {
      const got = [];
      let done;
      const finished = new Promise(r => done = r);
      const ch = new __VANTIRO__.core.Channel(m => { got.push(m); if (m && m.event === 'exit') done(); });
      const answer = invoke('tally_import', {onEvent: ch, code, map: {b: 1, a: 'Demo'}, server: 'https://books.example/api'});
      return {got, finished, answer};
    };
    const inOrder = (got, n) => got.length === n + 1 && got.slice(0, n).every((m, i) => m.event === 'row' && m.n === i);
  )";
  server.page("/", {200, page(start_import + R"(
    const a = run('AB-12');
    const answerA = await a.answer;
    while (a.got.length < 5000) await sleep(20);
    const second = await invoke('tally_import', {onEvent: new __VANTIRO__.core.Channel(() => {}), code: 'CD-34', map: {}, server: 'https://books.example'}).then(v => v, e => 'refused: ' + e);
    const badCode = await invoke('tally_import', {onEvent: new __VANTIRO__.core.Channel(() => {}), code: 'bad code', map: {}, server: 'https://x'}).then(v => v, e => 'refused: ' + e);
    const cancel = await invoke('tally_import_cancel');
    await a.finished;
    const cancelAgain = await invoke('tally_import_cancel');
    await fetch('/go');
    const b = run('EF-56');
    await b.answer;
    await b.finished;
    // A third import whose page goes away at once.
    const c = run('GH-78');
    await c.answer;
    // The report is sent before the page goes: a navigation cancels a fetch still on its way.
    await report({ok: {answerA, orderA: inOrder(a.got, 5000), exitA: a.got[a.got.length - 1], second, badCode, cancel,
                       cancelAgain, orderB: inOrder(b.got, 5000), exitB: b.got[b.got.length - 1]}});
    location.href = '/after';
    return new Promise(() => {});
  )")});
  server.page("/after", {200, page(start_import + R"(
    for (;;) {
      const d = run('IJ-90');
      const answer = await d.answer.then(() => 'started', e => String(e));
      if (answer === 'started') { await d.finished; return {order: inOrder(d.got, 5000), exit: d.got[d.got.length - 1]}; }
      await sleep(100);
    }
  )")});
  auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")},
                                  {"VANTIRO_RESOURCE_DIR", resources_with_engine(sandbox).string()},
                                  {"VANTIRO_STANDIN_IMPORT_LINES", "5000"},
                                  {"VANTIRO_STANDIN_IMPORT_WAIT_FILE", go.string()},
                                  {"VANTIRO_STANDIN_IMPORT_RECORD", record.string()}});
  json got = wait_report(server, sandbox, 1);
  ASSERT_TRUE(got.contains("ok") && got["ok"].contains("answerA")) << got.dump();
  json r = got["ok"];
  EXPECT_EQ(r["answerA"], nullptr);
  EXPECT_EQ(r["orderA"], true);
  EXPECT_EQ(r["exitA"], (json{{"cancelled", true}, {"code", nullptr}, {"event", "exit"}, {"stderr", ""}}));
  EXPECT_EQ(r["second"], "refused: An import from Tally is already running.");
  EXPECT_EQ(r["badCode"], "refused: That pairing code is not valid.");
  EXPECT_EQ(r["cancel"], true);
  EXPECT_EQ(r["cancelAgain"], false);
  EXPECT_EQ(r["orderB"], true);
  EXPECT_EQ(r["exitB"], (json{{"cancelled", false}, {"code", 0}, {"event", "exit"}, {"stderr", ""}}));

  json after = wait_report(server, sandbox, 2);
  ASSERT_TRUE(after.contains("ok")) << after.dump();
  EXPECT_EQ(after["ok"]["order"], true);
  EXPECT_EQ(after["ok"]["exit"], (json{{"cancelled", false}, {"code", 0}, {"event", "exit"}, {"stderr", ""}}));

  // The connector got the map with its keys in order, and the arguments as given.
  const std::string text = read_text(record);
  EXPECT_NE(text.find("args: --json|--code|AB-12|--map|-|--server|https://books.example/api|--port|9000\n"
                      "map: {\"a\":\"Demo\",\"b\":1}\n"), std::string::npos) << text;
}

bool gone(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// A page that spends a millisecond on each event of an import whose connector prints without
// end: the application holds only a bounded backlog for it (the connector waits on its pipe
// meanwhile), every event arrives in order and none is lost. A cancel, and then a quit, while
// the output thread waits for the page still end the import and the application at once.
TEST(TallyFromPage, ASlowPageHoldsTheImportUpWithoutLosingAnEvent) {
  Sandbox sandbox;
  PageServer server;
  const fs::path record = sandbox.root() / "record";
  server.page("/", {200, page(R"(
    let slow = true;
    const run = () => {
      const r = {count: 0, bad: 0, exit: null};
      let done;
      r.finished = new Promise(f => done = f);
      const ch = new __VANTIRO__.core.Channel(m => {
        if (m && m.event === 'exit') { r.exit = m; done(); return; }
        if (!m || m.event !== 'row' || m.n !== r.count) r.bad++;
        r.count++;
        if (slow) { const t = performance.now(); while (performance.now() - t < 1) {} }
      });
      r.answer = invoke('tally_import', {onEvent: ch, code: 'AB-12', map: {}, server: 'https://books.example/'});
      return r;
    };
    const a = run();
    await a.answer;
    while (a.count < 5000) await sleep(50);
    const atCancel = a.count;
    slow = false;
    const cancelled = await invoke('tally_import_cancel');
    await a.finished;
    // A second one, held up when the window closes.
    slow = true;
    const b = run();
    await b.answer;
    while (b.count < 3000) await sleep(50);
    await report({ok: {atCancel, total: a.count, bad: a.bad, exit: a.exit, cancelled, second: b.count}});
    return new Promise(() => {});
  )")});
  auto app = launch_app(sandbox, {{"VANTIRO_URL", server.url("/")},
                                  {"VANTIRO_RESOURCE_DIR", resources_with_engine(sandbox).string()},
                                  {"VANTIRO_STANDIN_IMPORT_ENDLESS", "1"},
                                  {"VANTIRO_STANDIN_IMPORT_RECORD", record.string()}});
  json got = wait_report(server, sandbox, 1, 180s);
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  const json r = got["ok"];
  EXPECT_EQ(r["bad"], 0) << r;
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_EQ(r["exit"], (json{{"cancelled", true}, {"code", nullptr}, {"event", "exit"}, {"stderr", ""}}));
  // What was printed but not yet taken when the page cancelled: at most about two loads of
  // the channel and a full pipe, where an unbounded queue holds everything printed meanwhile.
  const int backlog = r["total"].get<int>() - r["atCancel"].get<int>();
  EXPECT_GE(backlog, 0);
  EXPECT_LT(backlog, 20000) << r;

  std::vector<pid_t> connectors;
  {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("pid: ", 0) == 0) connectors.push_back(static_cast<pid_t>(std::stol(line.substr(5))));
    }
  }
  ASSERT_EQ(connectors.size(), 2u);
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until([&] { return !(ids = windows_of(app.pid())).empty(); }, 20s));
  ASSERT_TRUE(close_window(ids[0]));
  EXPECT_EQ(app.wait_for_exit(30s), 0);
  for (pid_t pid : connectors) EXPECT_TRUE(wait_until([&] { return gone(pid); }, 20s)) << pid;
}

// A quit during an import kills its connector: one that still prints (here: waits with its
// output open), and one that has closed its output and runs on, which the application must
// end all the same.
TEST(TallyFromPage, QuittingDuringAnImportKillsItsConnector) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"output open", {{"VANTIRO_STANDIN_IMPORT_WAIT_FILE", "never"}}},
      {"output closed", {{"VANTIRO_STANDIN_IMPORT_CLOSE_OUTPUT", "1"}, {"VANTIRO_STANDIN_IMPORT_HANG", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    PageServer server;
    const fs::path record = sandbox.root() / "record";
    server.page("/", {200, page(R"(
      let done;
      const output = new Promise(r => done = r);
      const ch = new __VANTIRO__.core.Channel(m => { if (m && m.event === 'done') done(); });
      await invoke('tally_import', {onEvent: ch, code: 'AB-12', map: {}, server: 'http://localhost:3000/api'});
      await output;
      return 'started';)")});
    std::map<std::string, std::string> env = {{"VANTIRO_URL", server.url("/")},
                                              {"VANTIRO_RESOURCE_DIR", resources_with_engine(sandbox).string()},
                                              {"VANTIRO_STANDIN_IMPORT_RECORD", record.string()}};
    for (const auto& [name, value] : c.env) env[name] = value == "never" ? (sandbox.root() / "never").string() : value;
    auto app = launch_app(sandbox, env);
    EXPECT_EQ(wait_report(server, sandbox), (json{{"ok", "started"}}));
    pid_t connector = 0;
    ASSERT_TRUE(wait_until([&] {
      const std::string text = read_text(record);
      if (text.rfind("pid: ", 0) != 0) return false;
      connector = static_cast<pid_t>(std::stol(text.substr(5)));
      return true;
    }, 20s));
    EXPECT_TRUE(is_test_process(connector, sandbox.root().string()));
    std::vector<std::string> ids;
    ASSERT_TRUE(wait_until([&] { return !(ids = windows_of(app.pid())).empty(); }, 20s));
    ASSERT_TRUE(close_window(ids[0]));
    EXPECT_EQ(app.wait_for_exit(30s), 0);
    EXPECT_TRUE(wait_until([&] { return !is_test_process(connector, sandbox.root().string()); }, 20s))
        << "import connector " << connector << " outlived the application";
    kill_test_process(connector, sandbox.root().string());
  }
}

}  // namespace
}  // namespace vantiro::testing
