// What reaches the desktop's default handlers from the built program: the opener's addresses
// and reveals as pages ask for them, and downloads whose names or transfers are bad. The
// program is launched from the build tree with a private home whose default applications are
// recording stand-ins, against pages of a loopback server.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "harness.h"

namespace vantiro::testing {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The environment of a launch: a cloud run on `url`. The sandbox starts no session bus, so
// nothing is autolaunched and revealing a file falls back to opening its folder.
std::map<std::string, std::string> cloud_run(const Sandbox& sandbox, const std::string& url) {
  return {{"VANTIRO_URL", url},
          {"VANTIRO_LOCAL", "0"},
          {"VANTIRO_APP_DATA", (sandbox.root() / "appdata").string()},
          {"LANG", "C.UTF-8"}};
}

// A page that calls `command` once for each argument object of `calls` (in order, one after
// the other) and reports every outcome to "/report" as {"i": n, "ok": ...} or {"i": n, "err": ...}.
std::string calling_page(const std::string& command, const nlohmann::json& calls) {
  return "<!doctype html><meta charset=utf-8><title>calls</title><script>(async function () {"
         "const calls = " + calls.dump() + ";"
         "for (let i = 0; i < calls.length; i++) {"
         "  let out;"
         "  try { out = {i: i, ok: await __VANTIRO__.core.invoke(" + nlohmann::json(command).dump() + ", calls[i])}; }"
         "  catch (e) { out = {i: i, err: String(e)}; }"
         "  await fetch('/report', {method: 'POST', body: JSON.stringify(out)});"
         "}})();</script>";
}

// The outcomes a calling page reported, in order.
std::vector<nlohmann::json> outcomes(const PageServer& server) {
  std::vector<nlohmann::json> out;
  for (const auto& hit : server.hits("/report")) out.push_back(nlohmann::json::parse(hit.body));
  return out;
}

class Handlers : public ::testing::Test {
 protected:
  std::string log() const { return sandbox_.output(); }

  Sandbox sandbox_;
  PageServer server_;
};

TEST_F(Handlers, TheOpenerLaunchesTheAddressItCheckedNotTheTextItWasGiven) {
  struct Case {
    std::string text;
    std::string launched;  // the recorder's line
  };
  const std::vector<Case> cases = {
      {" https://shop.invalid/a b\n", "browser https://shop.invalid/a%20b"},
      {"HTTPS://Shop.Invalid/Till", "browser https://shop.invalid/Till"},
      {"http:/\\shop.invalid/x", "browser http://shop.invalid/x"},
      {"https://shop.invalid/\tq\r\n?x=1 2", "browser https://shop.invalid/q?x=1%202"},
      {"MAILTO:shop@example.invalid?subject=Bill 12", "mail mailto:shop@example.invalid?subject=Bill%2012"},
  };
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& c : cases) calls.push_back({{"url", c.text}});
  server_.page("/", {200, calling_page("plugin:opener|open_url", calls)});
  auto app = launch_app(sandbox_, cloud_run(sandbox_, server_.url("/")));
  ASSERT_TRUE(server_.wait_for("/report", cases.size(), 90s)) << log();
  for (const auto& o : outcomes(server_)) EXPECT_FALSE(o.contains("err")) << o.dump();
  ASSERT_TRUE(sandbox_.wait_record([&](const auto& r) { return r.size() >= cases.size(); }, 30s)) << log();
  auto lines = sandbox_.records();
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.launched);
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(Handlers, RevealRefusesARelativeOrMissingPathWithASentence) {
  const fs::path shown = sandbox_.tmp() / "shown.txt";
  write_text(shown, "here\n");
  fs::create_directories(sandbox_.root() / "cwd" / "notes");
  const nlohmann::json calls = {
      {{"path", "notes"}},                                          // relative: not resolved against any folder
      {{"path", "./shown.txt"}},
      {{"path", (sandbox_.tmp() / "missing.txt").string()}},       // absolute, nothing there
      {{"paths", {shown.string(), (sandbox_.tmp() / "gone").string()}}},  // one bad path: nothing shown
      {{"path", shown.string()}},                                   // the one that is shown
  };
  server_.page("/", {200, calling_page("plugin:opener|reveal_item_in_dir", calls)});
  auto env = cloud_run(sandbox_, server_.url("/"));
  auto app = launch_app(sandbox_, env);
  ASSERT_TRUE(server_.wait_for("/report", calls.size(), 90s)) << log();
  const auto o = outcomes(server_);
  for (size_t i = 0; i + 1 < o.size(); ++i) {
    ASSERT_TRUE(o[i].contains("err")) << o[i].dump();
    EXPECT_TRUE(o[i]["err"].get<std::string>().ends_with(".")) << o[i].dump();
  }
  EXPECT_NE(o[0]["err"].get<std::string>().find("absolute path"), std::string::npos) << o[0].dump();
  EXPECT_NE(o[2]["err"].get<std::string>().find("There is no file or folder at"), std::string::npos) << o[2].dump();
  EXPECT_FALSE(o.back().contains("err")) << o.back().dump();
  // Only the last call reached the desktop: the folder that holds the file (no file manager on
  // the bus).
  ASSERT_TRUE(sandbox_.wait_record([](const auto& r) { return !r.empty(); }, 30s));
  EXPECT_EQ(sandbox_.records(), std::vector<std::string>{"folder " + sandbox_.tmp().string()});
}

// A loopback server for downloads: each path answers with the headers and body that a test
// sets, or breaks off mid-transfer.
class DownloadServer {
 public:
  DownloadServer() {
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    wait_until([this] { return http_.is_running(); }, 5000ms);
  }
  ~DownloadServer() {
    http_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void page(const std::string& path, const std::string& html) {
    http_.Get(path, [html](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(html, "text/html; charset=utf-8");
    });
  }
  void file(const std::string& path, const std::string& disposition, const std::string& body) {
    http_.Get(path, [disposition, body](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", disposition);
      res.set_content(body, "application/octet-stream");
    });
  }
  // Promises 100000 bytes, sends a few and closes the connection.
  void broken(const std::string& path, const std::string& disposition) {
    http_.Get(path, [disposition](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", disposition);
      res.set_content_provider(100000, "application/pdf", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("%PDF-1.4\n", 9);
        return false;
      });
    });
  }

 private:
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
};

// A page that starts one download as soon as it has loaded: by following `href`, or, with a
// `name`, through a link whose download attribute names the file.
std::string downloading_page(const std::string& href, const std::optional<std::string>& name = std::nullopt) {
  std::string start = name ? "a.download = " + nlohmann::json(*name).dump() + ";" : "";
  return "<!doctype html><meta charset=utf-8><title>downloads</title><body><script>"
         "const a = document.createElement('a'); a.href = " + nlohmann::json(href).dump() + ";" + start +
         "document.body.appendChild(a); a.click();</script>";
}

std::string percent(const std::string& bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The names a server or page suggests that the file system cannot take as they stand, and
// where each download lands: always a file, opened (a PDF) or shown through its folder.
TEST(DownloadsEndToEnd, BadNamesStillGiveAFileThatIsOpenedOrShown) {
  struct Case {
    std::string label;
    std::string disposition;              // for a server-named download
    std::optional<std::string> attribute;  // for a page-named one
    std::string stored;                    // the file name on disk
    bool pdf;
  };
  const std::string e = "\xC3\xA9";
  // WebKit writes to "<name>.wkdownload" first, so a name keeps at most 255 - 11 bytes.
  const size_t keep = 244;
  const std::vector<Case> cases = {
      {"long pdf", "attachment; filename=\"" + std::string(300, 'A') + ".pdf\"", std::nullopt,
       std::string(keep - 4, 'A') + ".pdf", true},
      {"long two-byte txt", "attachment; filename*=UTF-8''" + percent(repeat(e, 200)) + ".txt", std::nullopt,
       repeat(e, (keep - 4) / 2) + ".txt", false},
      {"long download attribute", "", std::string(400, 'n') + ".PDF", std::string(keep - 4, 'n') + ".PDF", true},
      // WebKit itself puts "_" for a control character, and hands over a name cut at a NUL.
      {"control characters", "attachment; filename*=UTF-8''in%0Avo%07ice%1B.pdf", std::nullopt, "in_vo_ice_.pdf", true},
      {"NUL in the header", "attachment; filename*=UTF-8''bi%00ll.pdf", std::nullopt, "dl", false},  // the address's name
      {"NUL in the download attribute", "", std::string("bi\0ll.pdf", 8), "bi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    DownloadServer server;
    const std::string body = "%PDF-1.4 " + c.label + "\n";
    server.file("/dl", c.disposition.empty() ? "attachment" : c.disposition, body);
    server.page("/", downloading_page(server.url("/dl"), c.attribute));
    auto app = launch_app(sandbox, cloud_run(sandbox, server.url("/")));
    if (!sandbox.wait_record([](const auto& r) { return !r.empty(); }, 60s)) {
      std::string listing;
      for (const auto& f : fs::recursive_directory_iterator(sandbox.root())) listing += f.path().string().substr(0, 120) + "\n";
      ADD_FAILURE() << sandbox.output() << listing << "dialogs " << x_windows_named("Download Failed").size();
      continue;
    }
    const fs::path folder = c.pdf ? sandbox.tmp() / "Vantiro" : sandbox.home() / "Downloads";
    const fs::path file = folder / c.stored;
    std::string listing;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(folder, ec)) listing += f.path().filename().string() + "|";
    EXPECT_EQ(read_text(file), body) << listing;
    const std::string expected = c.pdf ? "pdf " + file.string() : "folder " + folder.string();
    EXPECT_EQ(sandbox.records(), std::vector<std::string>{expected});
  }
}

TEST(DownloadsEndToEnd, ADownloadThatBreaksOffIsToldToTheUser) {
  Sandbox sandbox;
  DownloadServer server;
  server.broken("/dl", "attachment; filename=\"Invoice 7.pdf\"");
  server.page("/", downloading_page(server.url("/dl")));
  auto app = launch_app(sandbox, cloud_run(sandbox, server.url("/")));
  // A message dialog of its own says so; nothing is opened.
  EXPECT_TRUE(wait_until([&] { return !x_windows_named("Download Failed").empty(); }, 60s))
      << sandbox.output();
  EXPECT_TRUE(sandbox.records().empty());
  EXPECT_FALSE(fs::exists(sandbox.tmp() / "Vantiro" / "Invoice 7.pdf"));
}

}  // namespace
}  // namespace vantiro::testing
