// The sync through the built application in a cloud run: a real page on a loopback server
// drives the commands; the connector is the stand-in engine in the resource folder, which
// records each of its runs. The application is quit as the user quits it and launched again.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "harness.h"
#include "tally/connector.h"

namespace vantiro::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Whether a connector of the test whose sandbox is `root` still runs.
bool alive(pid_t pid, const fs::path& root) { return is_test_process(pid, root.string()); }

// A resource folder holding the engine program only: a cloud run that has a connector.
const fs::path& resources() {
  static TempDir dir;
  static bool made = [] {
    fs::create_directories(dir.path() / "local-runtime" / "engine");
    fs::copy_file(VANTIRO_STANDIN_ENGINE, dir.path() / "local-runtime" / "engine" / "vantiro-engine");
    return true;
  }();
  EXPECT_TRUE(made);
  return dir.path();
}

// Closes window "main" as the user would, which ends the application.
void quit(Process& app) {
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until([&] { return !(ids = windows_of(app.pid())).empty(); }, 30s));
  ASSERT_TRUE(close_window(ids[0]));
}

// The page: helpers, then `body` (an async function body), each step reported to
// "/report?step=NAME" with its value as JSON.
std::string sync_page(const std::string& body) {
  return R"(<!doctype html><meta charset=utf-8><title>Sync</title><script>
function report(step, value) {
  return fetch('/report?step=' + step, {method: 'POST', body: JSON.stringify(value === undefined ? null : value)});
}
function call(name, args) {
  return __VANTIRO__.core.invoke(name, args || {}).then(v => ({ok: v}), e => ({error: String(e)}));
}
function sleep(ms) { return new Promise(r => setTimeout(r, ms)); }
async function status_until(pred) {
  for (;;) {
    const s = (await call('tally_sync_status')).ok;
    if (pred(s)) return s;
    await sleep(200);
  }
}
async function go(name) {
  await report('waiting-' + name);
  for (;;) {
    const r = await fetch('/go-' + name);
    if (r.status === 200) return;
    await sleep(100);
  }
}
const synced = s => s.recent.some(e => e.event === 'synced');
(async function () {
)" + body + R"(
})().catch(e => report('failed', String(e)));
</script>)";
}

class SyncApp : public ::testing::Test {
 protected:
  void SetUp() override { server_.page("/", PageServer::Reply{200, page_}); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "app output:\n" << read_text(sandbox_.root() / "app-output.log") << "\n";
    for (const auto& r : json_lines(record())) kill_test_process(r["pid"].get<pid_t>(), sandbox_.root().string());
  }
  void page(const std::string& body) {
    page_ = sync_page(body);
    server_.page("/", PageServer::Reply{200, page_});
  }
  void open_gate(const std::string& name) { server_.page("/go-" + name, PageServer::Reply{200, "go", "text/plain"}); }
  Process launch(std::map<std::string, std::string> env = {}) {
    env["VANTIRO_URL"] = server_.url("/");
    env.emplace("VANTIRO_RESOURCE_DIR", resources().string());
    env["VANTIRO_STANDIN_SYNC_RECORD"] = record().string();
    return launch_app(sandbox_, env);
  }
  // The value the page reported for a step (the n-th report of that step).
  json reported(const std::string& step, size_t n = 1) {
    std::optional<json> value;
    wait_until(
        [&] {
          size_t seen = 0;
          for (const auto& hit : server_.hits("/report")) {
            auto it = hit.params.find("step");
            if (it != hit.params.end() && it->second == step && ++seen == n) {
              value = json::parse(hit.body);
              return true;
            }
            if (it != hit.params.end() && it->second == "failed") {
              ADD_FAILURE() << "the page failed: " << hit.body;
              value = json();
              return true;
            }
          }
          return false;
        },
        90s);
    EXPECT_TRUE(value) << "no report of " << step;
    return value.value_or(json());
  }
  fs::path record() const { return sandbox_.root() / "connector-runs.jsonl"; }
  fs::path settings() const { return sandbox_.data_home() / "com.norvale.vantiro" / "tally-sync.json"; }

  Sandbox sandbox_;
  PageServer server_;
  std::string page_;
  const std::string key_ = std::string(tally::sync_key_prefix()) + "Shop42";
};

TEST_F(SyncApp, StartedFromThePageWatchedAndStopped) {
  page(R"(
  await report('bad-both', await call('tally_sync_start', {token: 'nope', server: 'ftp://books.example/'}));
  await report('bad-server', await call('tally_sync_start', {token: ')" + key_ + R"(', server: 'http://books.example/'}));
  await report('port-0', await call('tally_sync_start', {token: ')" + key_ + R"(', server: 'https://books.example/', port: 0}));
  await report('start', await call('tally_sync_start', {token: ')" + key_ + R"(', server: 'https://books.example/'}));
  await report('synced', await status_until(s => s.running && synced(s)));
  await go('stop');
  await report('stop', await call('tally_sync_stop'));
  await report('after-stop', (await call('tally_sync_status')).ok);
  await report('stop-again', await call('tally_sync_stop'));
)");
  Process app = launch();
  EXPECT_EQ(reported("bad-both"), (json{{"error", "That Tally sync key is not valid. Press Start again."}}));
  EXPECT_EQ(reported("bad-server"), (json{{"error", "Vantiro's address is not one this app sends to."}}));
  EXPECT_EQ(reported("port-0"), (json{{"error", "Tally's port is not valid."}}));
  const json start = reported("start")["ok"];
  EXPECT_EQ(start["configured"], true);
  EXPECT_EQ(start["port"], 9000);
  EXPECT_EQ(start["server"], "https://books.example/");
  const json synced = reported("synced");
  EXPECT_EQ(synced["lastEvent"]["event"], "synced");
  EXPECT_TRUE(synced["lastEvent"]["at"].is_number());

  // Saved as one compact line for the owner only; the key reached the connector in its
  // environment, never on its command line.
  EXPECT_EQ(read_text(settings()), R"({"token":")" + key_ + R"(","server":"https://books.example/","port":9000})");
  struct stat st{};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto r = json_lines(record());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["token"], key_);
  EXPECT_EQ(r[0]["args"], (json{"--sync", "--server", "https://books.example/", "--port", "9000"}));
  const pid_t connector = r[0]["pid"].get<pid_t>();
  EXPECT_TRUE(alive(connector, sandbox_.root()));

  open_gate("stop");
  EXPECT_EQ(reported("stop"), (json{{"ok", true}}));
  const json after = reported("after-stop");
  EXPECT_EQ(after["configured"], false);
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["server"], nullptr);
  EXPECT_EQ(after["lastEvent"]["event"], "stopped");
  EXPECT_EQ(after["lastEvent"]["by"], "owner");
  EXPECT_EQ(reported("stop-again"), (json{{"ok", false}}));
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_TRUE(wait_until([&] { return !alive(connector, sandbox_.root()); }, 20s));
}

// Texts that the checks read one way and the connector, the settings file or another URL
// reader could read another: each is refused with the command's own sentence and nothing
// reaches a connector. Only the sync run gets a sync key, and only the one it was given.
TEST_F(SyncApp, TextsThatAConnectorCouldReadOtherwiseAreRefused) {
  // As JSON text, as the page sends them.
  const json servers = json::parse(R"([
      "\u0000https://books.example/", "https://books.example/\u0000", " https://books.example/",
      "https://books.example/ ", "\thttps://books.example/", "https://books.example/\n",
      "https://books.example/a\r\nb", "\u00a0https://books.example/", "https://books.example/\u007f",
      "https://books.example/\u0085", "http://127.0.0.1\\@127.0.0.2:1/", "https://books.example\\api",
      "https://user:secret@books.example/", "https://user@books.example/", "https://:secret@books.example/"])");
  const json codes = {"--history", "-", "-AB12", "--server"};
  LoopbackListener tally(64);
  const fs::path import_record = sandbox_.root() / "import-runs.txt";
  const fs::path tokens = sandbox_.root() / "tokens.txt";
  page(R"(
  const servers = )" + servers.dump() + R"(, codes = )" + codes.dump() + R"(;
  const quiet = () => new __VANTIRO__.core.Channel(() => {});
  const refused = [];
  for (const server of servers) {
    refused.push({server, sync: await call('tally_sync_start', {token: ')" + key_ + R"(', server}),
                  import: await call('tally_import', {onEvent: quiet(), code: 'AB-12', map: {}, server})});
  }
  for (const code of codes) {
    refused.push({code, import: await call('tally_import', {onEvent: quiet(), code, map: {}, server: 'https://books.example/'})});
  }
  await report('refused', refused);
  await report('status', (await call('tally_sync_status')).ok);
  let done;
  const ended = new Promise(r => done = r);
  const got = [];
  await call('tally_import', {onEvent: new __VANTIRO__.core.Channel(m => { got.push(m); if (m.event === 'exit') done(); }),
                              code: 'AB12-', map: {}, server: 'https://books.example/'});
  await ended;
  await report('import', got);
  await report('detect', await call('tally_detect', {port: )" + std::to_string(tally.port()) + R"(}));
  await report('start', await call('tally_sync_start', {token: ')" + key_ + R"(', server: 'https://books.example/a b'}));
  await report('synced', await status_until(s => s.running && synced(s)));
)");
  Process app = launch({{"VANTIRO_SYNC_TOKEN", "vtsk_FromTheEnvironment"},
                        {"VANTIRO_STANDIN_IMPORT_RECORD", import_record.string()},
                        {"VANTIRO_STANDIN_IMPORT_TOKEN_FILE", tokens.string()},
                        {"VANTIRO_STANDIN_LIST_TOKEN_FILE", tokens.string()}});
  const json refused = reported("refused");
  ASSERT_EQ(refused.size(), servers.size() + codes.size()) << refused;
  for (const auto& r : refused) {
    SCOPED_TRACE(r.dump());
    if (r.contains("server")) {
      EXPECT_EQ(r["sync"], (json{{"error", "Vantiro's address is not one this app sends to."}}));
      EXPECT_EQ(r["import"], (json{{"error", "Vantiro's address is not one this app sends books to."}}));
    } else {
      EXPECT_EQ(r["import"], (json{{"error", "That pairing code is not valid."}}));
    }
  }
  EXPECT_EQ(reported("status")["configured"], false);
  // Nothing reached a connector, and nothing was saved.
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_EQ(reported("import").back()["event"], "exit");
  EXPECT_EQ(reported("detect")["ok"]["ok"], true);
  const std::string imports = read_text(import_record);
  EXPECT_EQ(imports.find("args: ", imports.find("args: ") + 1), std::string::npos) << imports;
  EXPECT_NE(imports.find("|--code|AB12-|"), std::string::npos) << imports;
  // The import and the listing run did not inherit the application's key.
  EXPECT_EQ(read_text(tokens), "unset\nunset\n");
  ASSERT_EQ(reported("start")["ok"]["server"], "https://books.example/a b");
  reported("synced");
  const auto runs = json_lines(record());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["token"], key_);
  EXPECT_EQ(runs[0]["args"], (json{"--sync", "--server", "https://books.example/a b", "--port", "9000"}));
  EXPECT_EQ(read_text(settings()), R"({"token":")" + key_ + R"(","server":"https://books.example/a b","port":9000})");
}

// The connector runs recorded so far that are still alive.
std::vector<json> live_runs(const fs::path& record) {
  std::vector<json> out;
  for (const auto& r : json_lines(record)) {
    if (alive(r["pid"].get<pid_t>(), record.parent_path())) out.push_back(r);
  }
  return out;
}

// Starts and stops that come at once (a double click, a busy page): each is done whole, one
// after the other, so after every round the settings file, the status and the one connector
// that runs hold the settings of a call that was answered as saved.
TEST_F(SyncApp, StartsAndStopsAtOnceLeaveTheFileAndTheRunningSyncAlike) {
  page(R"(
  const key = ')" + key_ + R"(';
  for (let round = 0; round < 6; round++) {
    const start = () => call('tally_sync_start', {token: key + 'Twin', server: 'https://twin.example/', port: 9100});
    await report('twin', await Promise.all([start(), start()]));
    await go('twin-' + round);
  }
  for (let round = 0; round < 4; round++) {
    const calls = [];
    for (let i = 0; i < 8; i++) {
      calls.push(call('tally_sync_start', {token: key + 'R' + round + 'C' + i, server: 'https://c' + i + '.example/', port: 9200 + i}));
    }
    await report('eight', {answers: await Promise.all(calls), status: (await call('tally_sync_status')).ok});
    await go('eight-' + round);
  }
  for (let round = 0; round < 10; round++) {
    const both = [call('tally_sync_start', {token: key + 'Pair' + round, server: 'https://pair.example/', port: 9300 + round}),
                  call('tally_sync_stop')];
    if (round % 2) both.reverse();
    await report('pair', {answers: await Promise.all(both), status: (await call('tally_sync_status')).ok});
    await go('pair-' + round);
  }
)");
  Process app = launch();
  // The file, the status and the running connector agree on the settings.
  auto expect_alike = [&](const json& status) {
    const json file = json::parse(read_text(settings()));
    EXPECT_EQ(status["configured"], true);
    EXPECT_EQ(status["server"], file["server"]);
    EXPECT_EQ(status["port"], file["port"]);
    std::vector<json> live;
    EXPECT_TRUE(wait_until([&] {
      live = live_runs(record());
      return live.size() == 1 && live[0]["token"] == file["token"];
    }, 30s)) << "file " << file << ", connectors " << json(live);
    if (live.size() == 1) {
      EXPECT_EQ(live[0]["args"], (json{"--sync", "--server", file["server"], "--port", std::to_string(file["port"].get<int>())}));
    }
    return file;
  };
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("twin round " + std::to_string(round));
    const json answers = reported("twin", round + 1);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& a : answers) {
      ASSERT_TRUE(a.contains("ok")) << answers;
      EXPECT_EQ(a["ok"]["server"], "https://twin.example/");
    }
    EXPECT_EQ(expect_alike(answers[1]["ok"])["token"], key_ + "Twin");
    open_gate("twin-" + std::to_string(round));
  }
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("eight round " + std::to_string(round));
    const json r = reported("eight", round + 1);
    std::set<std::string> saved;
    for (const auto& a : r["answers"]) {
      ASSERT_TRUE(a.contains("ok")) << r;
      saved.insert(a["ok"]["server"].get<std::string>());
    }
    EXPECT_EQ(saved.size(), 8u) << r;
    const json file = expect_alike(r["status"]);
    EXPECT_TRUE(saved.contains(file["server"].get<std::string>())) << file;
    open_gate("eight-" + std::to_string(round));
  }
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE("pair round " + std::to_string(round));
    const json r = reported("pair", round + 1);
    for (const auto& a : r["answers"]) EXPECT_TRUE(a.contains("ok")) << r;
    if (r["status"]["configured"] == true) {
      EXPECT_EQ(expect_alike(r["status"])["token"], key_ + "Pair" + std::to_string(round));
    } else {
      EXPECT_FALSE(fs::exists(settings())) << r;
      EXPECT_TRUE(wait_until([&] { return live_runs(record()).empty(); }, 30s));
    }
    open_gate("pair-" + std::to_string(round));
  }
}

// A file system of its own, on a loop device, that a test can freeze so that every write to
// it waits (a disk that hangs). Needs root; thawed and removed at the end whatever happened.
class FreezableDisk {
 public:
  explicit FreezableDisk(const fs::path& root) : image_(root / "disk.img"), mount_(root / "disk") {
    fs::create_directories(mount_);
    ok_ = run({"truncate", "-s", "16M", image_.string()}) && run({"mkfs.ext4", "-q", image_.string()}) &&
          run({"mount", "-o", "loop", image_.string(), mount_.string()});
    mounted_ = ok_;
  }
  ~FreezableDisk() {
    thaw();
    if (mounted_) (void)run({"umount", mount_.string()});
  }
  bool ok() const { return ok_; }
  const fs::path& path() const { return mount_; }
  bool freeze() { return frozen_ = run({"fsfreeze", "--freeze", mount_.string()}); }
  void thaw() {
    if (frozen_) (void)run({"fsfreeze", "--unfreeze", mount_.string()});
    frozen_ = false;
  }

 private:
  static bool run(const std::vector<std::string>& argv) {
    Process p = Process::spawn(argv[0], {argv.begin() + 1, argv.end()}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    return p.wait_for_exit(60s) == 0;
  }
  fs::path image_, mount_;
  bool ok_ = false, mounted_ = false, frozen_ = false;
};

// Whether a thread of the process waits in the kernel without being interruptible (here: on
// the frozen file system).
bool has_thread_waiting_on_disk(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = read_text(task.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'D') return true;
  }
  return false;
}

// A start still saving (on a disk that hangs) when the window closes, while the exit steps
// wait for the running connector, which ignores the terminate signal: once the exit steps have
// stopped the sync that start starts no connector, and the application does not end with one
// running.
TEST_F(SyncApp, AStartStillSavingAtQuitStartsNoConnector) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to freeze a file system";
  FreezableDisk disk(sandbox_.root());
  if (!disk.ok()) GTEST_SKIP() << "no loop device to make a file system on";
  const fs::path data = disk.path() / "data";
  fs::create_directories(data);
  page(R"(
  await report('first', await call('tally_sync_start', {token: ')" + key_ + R"(', server: 'https://books.example/'}));
  await report('synced', await status_until(s => s.running && synced(s)));
  await go('second');
  call('tally_sync_start', {token: ')" + key_ + R"(Two', server: 'https://other.example/'});
  await report('called');
)");
  Process app = launch({{"VANTIRO_APP_DATA", data.string()}, {"VANTIRO_STANDIN_SYNC_STEPS", "ignore-term,event,hang"}});
  reported("synced");
  ASSERT_EQ(json_lines(record()).size(), 1u);
  ASSERT_TRUE(disk.freeze());
  open_gate("second");
  reported("called");
  ASSERT_TRUE(wait_until([&] { return has_thread_waiting_on_disk(app.pid()); }, 30s)) << "the save never began";
  quit(app);
  // The exit steps now wait for the first connector, which ignores TERM; the disk comes back
  // meanwhile and the second start's save ends.
  std::this_thread::sleep_for(1500ms);
  disk.thaw();
  auto status = app.wait_for_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::this_thread::sleep_for(1s);
  const auto runs = json_lines(record());
  for (const auto& r : runs) {
    const pid_t pid = r["pid"].get<pid_t>();
    EXPECT_FALSE(alive(pid, sandbox_.root())) << "connector " << r << " outlived the application";
    kill_test_process(pid, sandbox_.root().string());
  }
  EXPECT_EQ(runs.size(), 1u) << "a connector started after the exit steps: " << json(runs);
}

// Sixteen detections whose connector never ends (two for each of eight ports) hold no thread
// that other commands wait for: a render and a sync start answer meanwhile. The detections of
// a port share one connector run, which still has no time limit: once the connectors print,
// every detection answers.
TEST_F(SyncApp, HungDetectionsHoldUpNoOtherCommand) {
  std::vector<std::unique_ptr<LoopbackListener>> ports;
  json numbers = json::array();
  for (int i = 0; i < 8; ++i) {
    ports.push_back(std::make_unique<LoopbackListener>(64));
    numbers.push_back(ports.back()->port());
  }
  const fs::path listings = sandbox_.root() / "listings.txt";
  const fs::path go_on = sandbox_.root() / "listings-go";
  page(R"(
  const ports = )" + numbers.dump() + R"(;
  const detections = [];
  for (const port of ports) for (let i = 0; i < 2; i++) detections.push(call('tally_detect', {port}));
  await go('others');
  const render = await __VANTIRO__.core.invoke('render_document', {html: '<p>Invoice 7</p>', action: 'data'})
      .then(b => ({ok: b.byteLength}), e => ({error: String(e)}));
  const start = await call('tally_sync_start', {token: ')" + key_ + R"(', server: 'https://books.example/'});
  await report('others', {render, start});
  await report('detections', await Promise.all(detections));
  await go('again');
  call('tally_detect', {port: ports[0]});
)");
  Process app = launch({{"VANTIRO_STANDIN_LIST_WAIT_FILE", go_on.string()},
                        {"VANTIRO_STANDIN_LIST_RECORD", listings.string()}});
  // Every port's connector runs (and none ends).
  auto pids = [&] {
    size_t n = 0;
    std::istringstream in(read_text(listings));
    for (std::string line; std::getline(in, line);) n += line.rfind("pid: ", 0) == 0;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return pids() >= 8; }, 60s)) << read_text(listings);
  open_gate("others");
  const json others = reported("others");
  EXPECT_TRUE(others["render"].contains("ok")) << others;
  EXPECT_GT(others["render"].value("ok", 0), 0) << others;
  EXPECT_EQ(others["start"]["ok"]["configured"], true) << others;
  std::ofstream(go_on) << "go";
  const json detections = reported("detections");
  ASSERT_EQ(detections.size(), 16u);
  for (size_t i = 0; i < detections.size(); ++i) {
    EXPECT_EQ(detections[i]["ok"]["ok"], true) << detections[i];
    EXPECT_EQ(detections[i]["ok"]["port"], numbers[i / 2]) << detections[i];
  }
  EXPECT_EQ(pids(), 8u) << read_text(listings);

  // A quit while a detection's connector still runs ends that connector, and the application.
  fs::remove(go_on);
  open_gate("again");
  ASSERT_TRUE(wait_until([&] { return pids() == 9; }, 60s)) << read_text(listings);
  const std::string text = read_text(listings);
  const pid_t last = static_cast<pid_t>(std::stol(text.substr(text.rfind("pid: ") + 5)));
  quit(app);
  auto status = app.wait_for_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(wait_until([&] { return !alive(last, sandbox_.root()); }, 20s)) << "listing connector " << last << " outlived the application";
}

TEST_F(SyncApp, QuitDuringASyncAndLaunchedAgainItResumesSilently) {
  page(R"(
  await report('start', await call('tally_sync_start', {token: ')" + key_ + R"(', server: 'https://books.example/', port: 9123}));
  await report('synced', await status_until(s => s.running && synced(s)));
)");
  pid_t first = 0;
  {
    Process app = launch();
    ASSERT_EQ(reported("synced")["lastEvent"]["run"], 0);
    first = json_lines(record()).at(0)["pid"].get<pid_t>();
    quit(app);
    auto status = app.wait_for_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
  }
  // Asked to stop at exit, the connector is gone; the settings stay.
  EXPECT_TRUE(wait_until([&] { return !alive(first, sandbox_.root()); }, 20s));
  ASSERT_TRUE(fs::exists(settings()));

  // The next launch's page starts nothing: the sync runs again by itself.
  page(R"(
  await report('first-status', (await call('tally_sync_status')).ok);
  await report('resumed', await status_until(s => s.running && synced(s)));
)");
  Process app = launch();
  const json first_status = reported("first-status");
  EXPECT_EQ(first_status["configured"], true);
  EXPECT_EQ(first_status["port"], 9123);
  for (const auto& e : first_status["recent"]) EXPECT_NE(e.value("run", -1), 0) << first_status;
  const json resumed = reported("resumed");
  EXPECT_EQ(resumed["lastEvent"]["run"], 1);
  const auto r = json_lines(record());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["token"], key_);
  EXPECT_EQ(r[1]["args"][4], "9123");
  quit(app);
  EXPECT_TRUE(app.wait_for_exit(60s).has_value());
  EXPECT_TRUE(fs::exists(settings()));
}

TEST_F(SyncApp, QuitWhileTheConnectorIgnoresTheTerminateSignalLeavesNoConnectorBehind) {
  page(R"(
  await report('start', await call('tally_sync_start', {token: ')" + key_ + R"(', server: 'https://books.example/'}));
  await report('synced', await status_until(s => synced(s)));
)");
  // One that prints on, and one that has closed its output (the supervisor then waits for its
  // end, and the quit must end it all the same).
  for (const char* steps : {"ignore-term,event,hang", "ignore-term,event,close-output,hang"}) {
    SCOPED_TRACE(steps);
    fs::remove(settings());
    const size_t runs = json_lines(record()).size();
    const size_t reports = server_.hits("/report").size();
    Process app = launch({{"VANTIRO_STANDIN_SYNC_STEPS", steps}});
    ASSERT_TRUE(server_.wait_for("/report", reports + 2, 90s));
    ASSERT_EQ(json_lines(record()).size(), runs + 1);
    const pid_t connector = json_lines(record()).back()["pid"].get<pid_t>();
    quit(app);
    auto status = app.wait_for_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // Asked to stop, the connector went on; the application had it killed and reaped before
    // it ended itself.
    EXPECT_FALSE(alive(connector, sandbox_.root())) << "connector " << connector << " outlived the application";
  }
}

TEST_F(SyncApp, ABadSettingsFileResumesNothingAndStaysAsItWas) {
  const std::string good = R"({"token":")" + key_ + R"(","server":"https://books.example/","port":9000})";
  const std::string files[] = {
      R"({"token":")" + key_ + R"(","server":"https://books.example/","port":0})",
      R"({"token":")" + key_ + R"(","server":"http://books.example/","port":9000})",
      R"({"token":"vts-wrong","server":"https://books.example/","port":9000})",
      good + "x",
  };
  page(R"(
  await sleep(1500);
  await report('status', (await call('tally_sync_status')).ok);
)");
  for (const auto& content : files) {
    SCOPED_TRACE(content);
    fs::create_directories(settings().parent_path());
    std::ofstream(settings(), std::ios::binary | std::ios::trunc) << content;
    const size_t before = server_.hits("/report").size();
    Process app = launch();
    ASSERT_TRUE(server_.wait_for("/report", before + 1, 90s));
    const json s = json::parse(server_.hits("/report").back().body);
    EXPECT_EQ(s["configured"], false);
    EXPECT_EQ(s["recent"], json::array());
    EXPECT_EQ(read_text(settings()), content);
    quit(app);
    EXPECT_TRUE(app.wait_for_exit(60s).has_value());
  }
  EXPECT_TRUE(json_lines(record()).empty());
}

TEST_F(SyncApp, WithoutTheEngineProgramAStartSavesNothing) {
  fs::create_directories(settings().parent_path());
  const std::string earlier = R"({"token":"x","server":"y","port":0})";  // unreadable: resumes nothing
  std::ofstream(settings(), std::ios::binary) << earlier;
  page(R"(
  await report('start', await call('tally_sync_start', {token: ')" + key_ + R"(', server: 'https://books.example/'}));
  await report('status', (await call('tally_sync_status')).ok);
)");
  TempDir empty;
  Process app = launch({{"VANTIRO_RESOURCE_DIR", empty.path().string()}});
  EXPECT_EQ(reported("start"), (json{{"error", "This copy of Vantiro cannot read Tally by itself."}}));
  EXPECT_EQ(reported("status")["configured"], false);
  EXPECT_EQ(read_text(settings()), earlier);
}

}  // namespace
}  // namespace vantiro::testing
