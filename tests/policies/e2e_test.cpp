// The built program under a private X server, against a loopback test server: what window
// "main" lets through, what reaches the desktop's default applications, where downloads land,
// and what the menu bar does.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "e2e_support.h"

namespace vantiro::e2e {
namespace {

// A page that reports its load, and every "vantiro:menu" event, to the test server. `body` is
// the page's own markup; big fixed-position targets make clicks land without measuring.
std::string page(const std::string& body, const std::string& script = "", bool listen_menu = true) {
  std::string html = "<!doctype html><html><head><meta charset=utf-8><title>test</title><style>"
                     "html,body{margin:0;height:100%}"
                     ".cell{position:fixed;display:block;width:25%;height:25%;border:1px solid #888;box-sizing:border-box}"
                     "</style><script>"
                     "function report(t){fetch('/report?'+t,{cache:'no-store'});}";
  if (listen_menu) {
    html += "window.addEventListener('vantiro:menu',function(e){report('menu='+encodeURIComponent(e.detail));});";
  }
  html += "window.addEventListener('load',function(){report('ready');" + script + "});</script></head><body>" + body +
          "</body></html>";
  return html;
}

// The cell at column c, row r of a 4 x 4 grid over the page, and the window point in its middle
// (below the menu bar, which takes less than a cell's height).
std::string cell(int c, int r, const std::string& inner_tag_open, const std::string& close) {
  std::ostringstream s;
  s << inner_tag_open.substr(0, inner_tag_open.size() - 1) << " class=cell style=\"left:" << c * 25
    << "%;top:" << r * 25 << "%\">" << c << "," << r << close;
  return s.str();
}
std::pair<int, int> cell_point(int c, int r) { return {c * 360 + 180, r * 215 + 130}; }

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "no X server could be started";
  }
  // Launches the program on `path` of the test server and waits for the page's first report.
  void start(const std::string& path) {
    app_.launch(server_.base() + path);
    ASSERT_TRUE(server_.wait_report("ready")) << "the page never loaded";
    ASSERT_FALSE(app_.main_window().empty());
  }
  void click_cell(int c, int r, int button = 1, const std::vector<std::string>& held = {}) {
    auto [x, y] = cell_point(c, r);
    app_.click(x, y, button, held);
  }
  std::string other(const std::string& path) { return "http://localhost:" + std::to_string(server_.port()) + path; }

  Display display_;
  Server server_;
  App app_{display_};
};

TEST_F(EndToEnd, ALinkToAnotherHostGoesToTheBrowserAndThePageStays) {
  server_.page("/", page(cell(0, 0, "<a href=\"" + other("/elsewhere") + "\">", "</a>") +
                         cell(1, 0, "<a href=\"mailto:shop@example.com\">", "</a>")));
  start("/");
  click_cell(0, 0);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + other("/elsewhere")); }));
  // A mailto address followed in the window is refused and opens nothing.
  click_cell(1, 0);
  // The same page still answers: the menu's page event reaches it.
  app_.key("ctrl+k");
  ASSERT_TRUE(server_.wait_report("menu=palette"));
  EXPECT_EQ(server_.count_path("/elsewhere"), 0);
  EXPECT_EQ(server_.count_path("/"), 1);
  EXPECT_EQ(app_.records(), std::vector<std::string>{"browser " + other("/elsewhere")});
}

}  // namespace
}  // namespace vantiro::e2e
