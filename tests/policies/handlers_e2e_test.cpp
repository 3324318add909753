// What reaches the desktop's default handlers from the built program: the opener's addresses
// and reveals as pages ask for them, and downloads whose names or transfers are bad. The
// program is launched from the build tree with a private home whose default applications are
// recording stand-ins, against pages of a loopback server.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.h"

namespace vantiro::testing {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The desktop's default applications, replaced for one sandbox by a script that writes one
// line per launch ("browser <uri>", "mail <uri>", "pdf <path>", "folder <uri>", "other <arg>")
// into the sandbox's record file. They are found the real way, through the XDG data and
// configuration folders that GIO reads.
class Recorders {
 public:
  explicit Recorders(const Sandbox& sandbox) : file_(sandbox.root() / "record.txt") {
    const std::string recorder = std::string(VANTIRO_SOURCE_DIR) + "/tests/fixtures/record-open.sh";
    struct Handler {
      const char* id;
      const char* role;
      const char* code;
      std::vector<const char*> types;
    };
    const Handler handlers[] = {
        {"vantiro-rec-browser", "browser", "%u", {"x-scheme-handler/http", "x-scheme-handler/https"}},
        {"vantiro-rec-mail", "mail", "%u", {"x-scheme-handler/mailto", "x-scheme-handler/tel"}},
        {"vantiro-rec-pdf", "pdf", "%f", {"application/pdf"}},
        {"vantiro-rec-folder", "folder", "%u", {"inode/directory"}},
        {"vantiro-rec-other", "other", "%f", {"text/plain", "application/octet-stream", "application/x-shellscript"}},
    };
    std::string mimeapps = "[Default Applications]\n";
    for (const auto& h : handlers) {
      std::string types;
      for (const char* t : h.types) {
        types += std::string(t) + ";";
        mimeapps += std::string(t) + "=" + h.id + ".desktop\n";
      }
      write_text(sandbox.data_home() / "applications" / (std::string(h.id) + ".desktop"),
                 "[Desktop Entry]\nType=Application\nName=" + std::string(h.id) + "\nExec=" + recorder + " " +
                     file_.string() + " " + h.role + " " + h.code + "\nMimeType=" + types + "\nNoDisplay=true\n");
    }
    write_text(sandbox.config_home() / "mimeapps.list", mimeapps);
  }
  std::vector<std::string> lines() const { return lines_of(read_text(file_)); }

 private:
  fs::path file_;
};

// The environment of a launch: a cloud run on `url`, and no session bus (nothing is
// autolaunched; revealing a file falls back to opening its folder).
std::map<std::string, std::string> cloud_run(const Sandbox& sandbox, const std::string& url) {
  return {{"VANTIRO_URL", url},
          {"VANTIRO_LOCAL", "0"},
          {"VANTIRO_APP_DATA", (sandbox.root() / "appdata").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox.root() / "no-bus").string()},
          {"GDK_BACKEND", "x11"},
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
  std::string log() const { return read_text(sandbox_.root() / "app-output.log"); }

  Sandbox sandbox_;
  Recorders recorders_{sandbox_};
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
  ASSERT_TRUE(wait_until([&] { return recorders_.lines().size() >= cases.size(); }, 30s)) << log();
  auto lines = recorders_.lines();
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
  ASSERT_TRUE(wait_until([&] { return !recorders_.lines().empty(); }, 30s));
  EXPECT_EQ(recorders_.lines(), std::vector<std::string>{"folder " + sandbox_.tmp().string()});
}

}  // namespace
}  // namespace vantiro::testing
