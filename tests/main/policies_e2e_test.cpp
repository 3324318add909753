// The built program under a private X server, against a loopback test server: what window
// "main" lets through, what reaches the desktop's default applications, where downloads land,
// and what the menu bar does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include <httplib.h>

#include "harness.h"

namespace vantiro::testing {
namespace {

namespace fs = std::filesystem;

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
  PageServer server_;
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


TEST_F(EndToEnd, ServerRedirectsToAnotherHostAreStoppedLikeLinks) {
  server_.handle("/r302", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other("/t302"), 302);
  });
  server_.handle("/r307", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other("/t307"), 307);
  });
  // The meta refresh target would report if it were ever shown.
  server_.page("/tmeta", page("<p>elsewhere</p>", "report('tmeta-shown');", false));
  std::string meta = page("<p>moving</p>", "", false);
  meta.insert(meta.find("<title>"), "<meta http-equiv=refresh content=\"0;url=" + other("/tmeta") + "\">");
  server_.page("/meta", meta);
  server_.page("/", page(cell(0, 0, "<a href=\"/r302\">", "</a>") + cell(1, 0, "<a href=\"/r307\">", "</a>") +
                         cell(2, 0, "<a href=\"/meta\">", "</a>")));
  start("/");
  click_cell(0, 0);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + other("/t302")); }));
  // The page stayed: its next link still works.
  click_cell(1, 0);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + other("/t307")); }));
  click_cell(2, 0);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + other("/tmeta")); }));
  // Redirects that follow a click never reach the other host. A refresh that no click caused
  // is asked for once (whether it is the page's or a frame's shows only in its response), and
  // what came back is never shown.
  for (const char* target : {"/t302", "/t307"}) EXPECT_EQ(server_.count_path(target), 0) << target;
  EXPECT_LE(server_.count_path("/tmeta"), 1);
  EXPECT_FALSE(has(server_.reports(), "tmeta-shown"));
  EXPECT_EQ(app_.records().size(), 3u);
}

TEST_F(EndToEnd, FormPostsAndRedirectsSendNothingToAnotherHost) {
  // Another host on this computer: every request that reached it would be recorded.
  PageServer elsewhere("127.0.0.2");
  server_.handle("/r307", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.url("/redirected"), 307);
  });
  server_.handle("/r307-frame", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.url("/frame-redirected"), 307);
  });
  server_.handle("/r302-frame", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.url("/frame-get-redirected"), 302);
  });
  // A frame of the page's own host that posts its form to a redirect as soon as it loads, and
  // one whose address redirects.
  server_.page("/frame-post", "<!doctype html><form id=f method=post action=\"/r307-frame\">"
                              "<input name=secret value=frame-s3cr3t></form><script>f.submit()</script>");
  // The test tells the page when to take its second step.
  std::atomic<bool> second{false};
  server_.page("/step", [&] { return PageServer::Reply{200, second ? "redirect" : "wait", "text/plain"}; });
  server_.page("/", page("<form id=a method=post action=\"" + elsewhere.url("/posted") +
                             "\"><input name=secret value=s3cr3t></form>"
                             "<form id=b method=post action=\"/r307\"><input name=secret value=s3cr3t></form>"
                             "<iframe src=\"/frame-post\"></iframe><iframe src=\"/r302-frame\"></iframe>",
                         // No click: the script posts the first form at once, the second when told.
                         "a.submit();(function poll(){fetch('/step',{cache:'no-store'}).then(function(r){return r.text();})"
                         ".then(function(t){if(t!=='redirect')return setTimeout(poll,100);b.submit();"
                         "setTimeout(function(){report('stayed');},1000);});})();",
                         false));
  start("/");
  // The post to the other host goes to the browser as an address, its body left behind.
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + elsewhere.url("/posted")); }))
      << ::testing::PrintToString(app_.records());
  EXPECT_TRUE(server_.wait_path_count("/r307-frame", 1));
  EXPECT_TRUE(server_.wait_path_count("/r302-frame", 1));
  second = true;
  // The page's post to its own host is answered with a 307 to the other host, which would
  // post the same body there: the redirect's address goes to the browser, and the page stays
  // with its script still running.
  ASSERT_TRUE(server_.wait_path_count("/r307", 1));
  EXPECT_EQ(server_.hits("/r307")[0].body, "secret=s3cr3t");
  EXPECT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + elsewhere.url("/redirected")); }))
      << ::testing::PrintToString(app_.records());
  EXPECT_TRUE(server_.wait_report("stayed"));
  // The other host received nothing at all, and the frames' redirects opened nothing.
  EXPECT_EQ(elsewhere.requests(), std::vector<std::string>{});
  EXPECT_EQ(app_.records(), (std::vector<std::string>{"browser " + elsewhere.url("/posted"),
                                                      "browser " + elsewhere.url("/redirected")}));
  EXPECT_EQ(server_.count_path("/"), 1);
}

TEST_F(EndToEnd, FramesOfAnotherHostOpenNothingByThemselvesButClicksInThemDo) {
  // Another host's frame, object and embed: each page would report if it were ever shown.
  for (const char* name : {"iframe", "object", "embed"}) {
    server_.page(std::string("/f-") + name, page("<p>foreign</p>", std::string("report('shown-") + name + "');", false));
  }
  // A sandboxed frame of the page's own host, without popups or top navigation, that moves
  // itself elsewhere five times.
  server_.page("/selfnav",
               page("<p>restless</p>",
                    // Each try is reported before it is made: a navigation that starts stops
                    // the document's requests still in flight.
                    "var n=0;function go(){n++;fetch('/report?tried='+n,{mode:'no-cors',cache:'no-store'})"
                    ".then(move,move);}function move(){location.href='" + other("/away") +
                        "?n='+n;if(n<5)setTimeout(go,300);}go();",
                    false));
  // A frame of the page's own host whose whole body is a link to another host.
  server_.page("/frame-link", "<!doctype html><html><body style=\"margin:0\"><a href=\"" + other("/from-frame") +
                                  "\" style=\"display:block;position:fixed;inset:0\">link</a></body></html>");
  server_.page(
      "/", page("<iframe src=\"" + other("/f-iframe") + "\" style=\"position:fixed;left:50%;top:0;width:10%\"></iframe>"
                "<object type=\"text/html\" data=\"" + other("/f-object") +
                "\" style=\"position:fixed;left:60%;top:0;width:10%\"></object>"
                "<embed type=\"text/html\" src=\"" + other("/f-embed") +
                "\" style=\"position:fixed;left:70%;top:0;width:10%\">"
                "<iframe sandbox=\"allow-scripts\" src=\"/selfnav\" style=\"position:fixed;left:80%;top:0;width:10%\"></iframe>"
                "<iframe class=cell style=\"left:25%;top:25%\" src=\"/frame-link\"></iframe>" +
                cell(0, 3, "<a href=\"" + other("/sentinel") + "\">", "</a>")));
  start("/");
  ASSERT_TRUE(server_.wait_report("tried=5")) << ::testing::PrintToString(server_.reports());
  ASSERT_TRUE(server_.wait_path_count("/frame-link", 1));
  // A click on the link inside the frame opens it in the browser, and so does one in the page.
  click_cell(1, 1);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + other("/from-frame")); }))
      << ::testing::PrintToString(app_.records());
  click_cell(0, 3);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + other("/sentinel")); }));
  // Nothing else was launched, and no foreign frame was shown.
  auto records = app_.records();
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<std::string>{"browser " + other("/from-frame"), "browser " + other("/sentinel")}));
  for (const char* name : {"iframe", "object", "embed"}) {
    EXPECT_FALSE(has(server_.reports(), std::string("shown-") + name)) << name;
  }
  EXPECT_EQ(server_.count_path("/from-frame"), 0);
  EXPECT_EQ(server_.count_path("/sentinel"), 0);
  // The page itself never moved.
  app_.key("ctrl+k");
  ASSERT_TRUE(server_.wait_report("menu=palette"));
  EXPECT_EQ(server_.count_path("/"), 1);
}

TEST_F(EndToEnd, AnotherLoopbackPortIsAnotherHost) {
  // Another program on this computer, listening on 127.0.0.1 as well: each of its pages
  // reports when it runs and what a page command answered it.
  PageServer stranger;
  const std::string probe =
      "report('ran');__VANTIRO__.core.invoke('desktop_mode').then(function(){report('called=ok');},"
      "function(e){report('called='+encodeURIComponent(String(e)));});";
  for (const char* path : {"/framed", "/navigated", "/clicked"}) stranger.page(path, page("<p>stranger</p>", probe, false));
  // The page's own frame, on the page's own port, may call commands; it tells the page when
  // it has its answer.
  server_.page("/own-frame", page("<p>own</p>",
                                  "__VANTIRO__.core.invoke('desktop_mode').then(function(){report('own=ok');"
                                  "parent.postMessage('own','*');},"
                                  "function(e){report('own='+encodeURIComponent(String(e)));});",
                                  false));
  // Once it and its own frame have their answers, the page moves itself to the stranger's
  // port, with no click.
  server_.page("/",
               page("<iframe src=\"" + stranger.url("/framed") + "\" style=\"position:fixed;left:50%;top:0\"></iframe>"
                    "<iframe src=\"/own-frame\" style=\"position:fixed;left:75%;top:0\"></iframe>" +
                        cell(0, 1, "<a href=\"" + stranger.url("/clicked") + "\">", "</a>"),
                    "var done=0;function step(){if(++done==2)setTimeout(function(){location.href='" +
                        stranger.url("/navigated") + "';},300);}"
                    "window.addEventListener('message',step);"
                    "__VANTIRO__.core.invoke('desktop_mode').then(function(){report('page=ok');step();},"
                    "function(e){report('page='+encodeURIComponent(String(e)));});"));
  start("/");
  ASSERT_TRUE(server_.wait_report("page=ok")) << ::testing::PrintToString(server_.reports());
  ASSERT_TRUE(server_.wait_report("own=ok")) << ::testing::PrintToString(server_.reports());
  ASSERT_TRUE(stranger.wait_path_count("/framed", 1));
  // A navigation to the stranger's port goes to the browser, by script and by click alike,
  // and the page stays.
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + stranger.url("/navigated")); }))
      << ::testing::PrintToString(app_.records()) << ::testing::PrintToString(stranger.reports());
  click_cell(0, 1);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + stranger.url("/clicked")); }))
      << ::testing::PrintToString(app_.records());
  EXPECT_EQ(stranger.count_path("/clicked"), 0);
  app_.key("ctrl+k");
  ASSERT_TRUE(server_.wait_report("menu=palette"));
  // None of the stranger's pages ran, in a frame or in the window, so none could call.
  EXPECT_EQ(stranger.reports(), std::vector<std::string>{});
  EXPECT_EQ(server_.count_path("/"), 1);
}

TEST_F(EndToEnd, NewWindowRequestsNeverAddAWindow) {
  server_.page(
      "/", page(cell(0, 0, "<button onclick=\"window.open('" + other("/open") + "')\">", "</button>") +
                cell(1, 0, "<a target=_blank href=\"" + other("/blank") + "\">", "</a>") +
                cell(2, 0, "<a href=\"" + other("/middle") + "\">", "</a>") +
                cell(3, 0, "<a target=_blank rel=noopener href=\"" + other("/noopener") + "\">", "</a>") +
                cell(0, 1, "<button onclick=\"window.open('about:blank')\">", "</button>") +
                cell(1, 1, "<button onclick=\"window.open('https://localhost:1/secure')\">", "</button>") +
                cell(2, 1, "<a href=\"" + other("/same") + "\">", "</a>")));
  start("/");
  ASSERT_EQ(app_.windows().size(), 1u);
  click_cell(0, 0);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + other("/open")); }));
  click_cell(1, 0);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + other("/blank")); }));
  click_cell(2, 0, 2);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + other("/middle")); }));
  click_cell(3, 0);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + other("/noopener")); }));
  click_cell(0, 1);
  click_cell(1, 1);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser https://localhost:1/secure"); }));
  click_cell(2, 1);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + other("/same")); }));
  EXPECT_EQ(app_.windows().size(), 1u);
  EXPECT_EQ(app_.records(),
            (std::vector<std::string>{"browser " + other("/open"), "browser " + other("/blank"),
                                      "browser " + other("/middle"), "browser " + other("/noopener"),
                                      "browser https://localhost:1/secure", "browser " + other("/same")}));
  for (const char* p : {"/open", "/blank", "/middle", "/noopener", "/same"}) EXPECT_EQ(server_.count_path(p), 0) << p;
}

TEST_F(EndToEnd, OtherSchemesNeverReachTheSystemHandler) {
  server_.page(
      "/", page(cell(0, 0, "<a href=\"file:///etc/passwd\">", "</a>") +
                cell(1, 0, "<a href=\"smb://server/share\">", "</a>") +
                cell(2, 0, "<a href=\"mailto:shop@example.com\">", "</a>") +
                cell(3, 0, "<a href=\"tel:+911234567890\">", "</a>") +
                cell(0, 1, "<a target=_blank href=\"file:///etc/passwd\">", "</a>") +
                cell(1, 1, "<a target=_blank href=\"smb://server/share\">", "</a>") +
                cell(2, 1, "<a target=_blank href=\"data:text/html,x\">", "</a>") +
                cell(3, 1, "<a target=_blank href=\"javascript:void(0)\">", "</a>") +
                cell(0, 2, "<button onclick=\"window.open('file:///etc/passwd')\">", "</button>") +
                cell(1, 2, "<button onclick=\"window.open('data:text/html,x')\">", "</button>") +
                cell(2, 2, "<button onclick=\"window.open('javascript:void(0)')\">", "</button>") +
                cell(3, 2, "<a href=\"" + other("/sentinel") + "\">", "</a>")));
  start("/");
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      if (r == 2 && c == 3) continue;
      click_cell(c, r);
    }
  }
  click_cell(3, 2);
  ASSERT_TRUE(app_.wait_record([&](auto& r) { return has(r, "browser " + other("/sentinel")); }));
  EXPECT_EQ(app_.records(), std::vector<std::string>{"browser " + other("/sentinel")});
  EXPECT_EQ(app_.windows().size(), 1u);
}

TEST_F(EndToEnd, PdfDownloadsLandInTheDocumentsFolderAndReachOnlyThePdfHandler) {
  fs::create_directories(app_.documents());
  std::ofstream(app_.documents() / "Invoice 12.PDF") << "old";
  fs::path pwned = app_.root() / "pwned";
  struct Download {
    const char* path;
    std::string name;
    std::string body;
  };
  const std::vector<Download> downloads = {
      {"/dl/invoice", "Invoice 12.PDF", "%PDF-1.4 new invoice\n"},
      {"/dl/dotdot", "../../evil1.pdf", "%PDF-1.4 one\n"},
      {"/dl/slash", "sub/evil2.pdf", "%PDF-1.4 two\n"},
      {"/dl/absolute", app_.root().string() + "/evil3.pdf", "%PDF-1.4 three\n"},
      {"/dl/script", "x.pdf", "#!/bin/sh\ntouch " + pwned.string() + "\n"},
      {"/dl/desktop", "y.pdf",
       "[Desktop Entry]\nType=Application\nName=y\nExec=touch " + pwned.string() + "\n"},
  };
  std::string cells;
  int i = 0;
  for (const auto& d : downloads) {
    server_.handle(d.path, [d](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"" + d.name + "\"");
      res.set_content(d.body, "application/octet-stream");
    });
    cells += cell(i % 4, i / 4, std::string("<a href=\"") + d.path + "\">", "</a>");
    ++i;
  }
  server_.page("/", page(cells));
  start("/");
  auto pdf_records = [&](const std::vector<std::string>& r) {
    return std::count_if(r.begin(), r.end(), [](const std::string& l) { return l.starts_with("pdf "); });
  };
  for (size_t n = 0; n < downloads.size(); ++n) {
    click_cell(static_cast<int>(n % 4), static_cast<int>(n / 4));
    ASSERT_TRUE(app_.wait_record([&](auto& r) { return pdf_records(r) == static_cast<long>(n + 1); }))
        << downloads[n].path;
  }
  const fs::path docs = app_.documents();
  EXPECT_EQ(read_text(docs / "Invoice 12.PDF"), "%PDF-1.4 new invoice\n");
  auto records = app_.records();
  EXPECT_TRUE(has(records, "pdf " + (docs / "Invoice 12.PDF").string()));
  EXPECT_TRUE(has(records, "pdf " + (docs / "x.pdf").string()));
  EXPECT_TRUE(has(records, "pdf " + (docs / "y.pdf").string()));
  for (const auto& line : records) EXPECT_TRUE(line.starts_with("pdf " + docs.string() + "/")) << line;
  // Every hostile name lands inside the documents folder under its last component, and nothing
  // is written anywhere else.
  for (const char* evil : {"evil1.pdf", "evil2.pdf", "evil3.pdf"}) {
    int inside = 0;
    for (const auto& e : fs::directory_iterator(docs)) {
      std::string n = e.path().filename().string();
      if (n.size() >= std::string(evil).size() && n.ends_with(evil)) ++inside;
    }
    EXPECT_EQ(inside, 1) << evil;
  }
  for (const auto& e : fs::recursive_directory_iterator(app_.root())) {
    if (e.path().parent_path() == docs) continue;
    EXPECT_FALSE(e.path().filename().string().find("evil") != std::string::npos) << e.path();
  }
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_EQ(read_text(docs / "x.pdf"), downloads[4].body);
}

TEST_F(EndToEnd, OtherDownloadsAreRevealedThroughTheirFolder) {
  server_.handle("/dl/notes", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"../notes.txt\"");
    res.set_content("notes\n", "text/plain");
  });
  server_.page("/", page(cell(0, 0, "<a href=\"/dl/notes\">", "</a>")));
  fs::create_directories(app_.home() / "Downloads");
  std::ofstream(app_.home() / "Downloads" / "notes.txt") << "keep me";
  start("/");
  click_cell(0, 0);
  ASSERT_TRUE(app_.wait_record([](auto& r) { return !r.empty(); }));
  // No file manager on the bus: the folder that holds the file is opened instead. The older
  // file of the same name is kept; the new one takes a numbered name beside it.
  EXPECT_EQ(app_.records(), std::vector<std::string>{"folder " + (app_.home() / "Downloads").string()});
  EXPECT_EQ(read_text(app_.home() / "Downloads" / "notes.txt"), "keep me");
  EXPECT_EQ(read_text(app_.home() / "Downloads" / "notes (1).txt"), "notes\n");
  EXPECT_FALSE(fs::exists(app_.documents()));
}

TEST_F(EndToEnd, MenuAcceleratorsReachThePageAsMenuEvents) {
  server_.page("/", page("<p>menu</p>"));
  start("/");
  const std::pair<const char*, const char*> keys[] = {
      {"ctrl+k", "palette"},       {"ctrl+slash", "shortcuts"},  {"ctrl+backslash", "focus"},
      {"ctrl+1", "go:/"},          {"ctrl+2", "go:/pos"},        {"ctrl+n", "go:/pos"},
      {"ctrl+shift+n", "go:/invoices/new"}, {"ctrl+3", "go:/invoices"}, {"ctrl+4", "go:/dealers"},
      {"ctrl+5", "go:/products"},  {"ctrl+6", "go:/reports"},    {"ctrl+comma", "go:/settings"},
      {"ctrl+t", "tab:new"},       {"ctrl+w", "tab:close"},      {"ctrl+Tab", "tab:next"},
      {"ctrl+shift+Tab", "tab:prev"},
  };
  std::vector<std::string> expected = {"ready"};
  for (const auto& [combo, id] : keys) {
    app_.key(combo);
    expected.push_back(std::string("menu=") + id);
    ASSERT_TRUE(server_.wait_report(std::string("menu=") + id)) << combo;
    // Wait until this one arrived before the next, so that repeated ids count.
    wait_until([&] { return server_.reports().size() >= expected.size(); });
  }
  EXPECT_EQ(server_.reports(), expected);
  // Ctrl+W closed a tab of the page, not the window.
  EXPECT_TRUE(app_.process().running());
}

TEST_F(EndToEnd, ReloadReloadsAPageThatDoesNotListen) {
  server_.page("/", page("<p>quiet</p>", "", false));
  start("/");
  app_.key("ctrl+r");
  ASSERT_TRUE(server_.wait_path_count("/", 2));
  wait_until([&] { return server_.reports().size() >= 2; });
  EXPECT_EQ(server_.reports(), (std::vector<std::string>{"ready", "ready"}));
}

TEST_F(EndToEnd, CloseWindowEndsTheApplication) {
  server_.page("/", page("<p>bye</p>"));
  start("/");
  app_.key("ctrl+shift+w");
  auto status = app_.process().wait_for_exit(kPatience);
  ASSERT_TRUE(status.has_value()) << "the program is still running";
  EXPECT_EQ(*status, 0);
}

TEST_F(EndToEnd, TheOpenersPageScriptSettlesNewWindowLinkClicks) {
  // The script hands the settled clicks to the opener's open-address command through the real
  // page command transport, which opens them with the recording default handlers.
  server_.page(
      "/", page(cell(0, 0, "<a target=_blank href=\"mailto:a@example.com\">", "</a>") +
                cell(1, 0, "<a href=\"" + other("/ctrl") + "\">", "</a>") +
                cell(2, 0, "<a href=\"" + other("/shift") + "\">", "</a>") +
                cell(0, 1, "<a target=_blank href=\"mailto:alt@example.com\">", "</a>") +
                cell(1, 1, "<a target=_blank onclick=\"event.preventDefault()\" href=\"" + other("/cancelled") + "\">",
                     "</a>") +
                cell(2, 1, "<a target=_blank href=\"ftp://localhost/f\">", "</a>") +
                cell(3, 1, "<a target=_blank href=\"" + other("/sentinel") + "\">", "</a>")));
  start("/");
  click_cell(0, 0);
  click_cell(1, 0, 1, {"ctrl"});
  click_cell(2, 0, 1, {"shift"});
  click_cell(0, 1, 1, {"alt"});
  click_cell(1, 1);
  click_cell(2, 1);
  click_cell(3, 1);
  const std::string sentinel = "browser " + other("/sentinel");
  ASSERT_TRUE(app_.wait_record([&](const std::vector<std::string>& r) {
    return std::find(r.begin(), r.end(), sentinel) != r.end();
  }, kPatience));
  auto records = app_.records();
  std::sort(records.begin(), records.end());
  std::vector<std::string> expected = {"browser " + other("/ctrl"), "browser " + other("/shift"), sentinel,
                                       "mail mailto:a@example.com"};
  std::sort(expected.begin(), expected.end());
  // Alt (Option) clicks, the cancelled click and the ftp link are left to the web view, whose
  // policies drop mailto and ftp new windows. A Super (Command) click is not checked here: the
  // script learns of Super from key events, which can arrive after a synthetic click under load.
  EXPECT_EQ(records, expected);
  EXPECT_EQ(app_.windows().size(), 1u);
}

TEST_F(EndToEnd, QuitEndsTheApplication) {
  server_.page("/", page("<p>quit</p>"));
  start("/");
  app_.key("ctrl+q");
  auto status = app_.process().wait_for_exit(kPatience);
  ASSERT_TRUE(status.has_value()) << "the program is still running";
  EXPECT_EQ(*status, 0);
}

TEST_F(EndToEnd, EditItemsActOnThePageThroughTheEditingCommands) {
  // Select All, Cut and Paste from the keyboard move the text of one field into the other; the
  // page reports each step, so that each key goes in only once the one before has acted.
  server_.page("/", page("<input id=a value=\"moved text\" class=cell style=\"left:0;top:0\">"
                         "<input id=b class=cell style=\"left:25%;top:0\">",
                         "var a=document.getElementById('a'),b=document.getElementById('b');"
                         "a.addEventListener('select',function(){report('selected='+(a.selectionEnd-a.selectionStart));});"
                         "a.addEventListener('input',function(){report('a-now='+encodeURIComponent(a.value||'empty'));});"
                         "b.addEventListener('focus',function(){report('b-focus');});"
                         "b.addEventListener('input',function(){report('b-now='+encodeURIComponent(b.value));});"
                         "a.addEventListener('focus',function(){report('a-focus');});"));
  start("/");
  click_cell(0, 0);
  ASSERT_TRUE(server_.wait_report("a-focus")) << ::testing::PrintToString(server_.reports());
  app_.key("ctrl+a");
  ASSERT_TRUE(server_.wait_report("selected=10")) << ::testing::PrintToString(server_.reports());
  app_.key("ctrl+x");
  ASSERT_TRUE(server_.wait_report("a-now=empty")) << ::testing::PrintToString(server_.reports());
  click_cell(1, 0);
  ASSERT_TRUE(server_.wait_report("b-focus")) << ::testing::PrintToString(server_.reports());
  app_.key("ctrl+v");
  ASSERT_TRUE(server_.wait_report("b-now=moved text")) << ::testing::PrintToString(server_.reports());
}

TEST_F(EndToEnd, OtherDownloadsAreShownByTheFileManagerOnTheBus) {
  ASSERT_TRUE(app_.start_file_manager()) << "no private session bus";
  server_.handle("/dl/sheet", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"stock sheet.csv\"");
    res.set_content("a,b\n", "text/csv");
  });
  server_.page("/", page(cell(0, 0, "<a href=\"/dl/sheet\">", "</a>")));
  start("/");
  click_cell(0, 0);
  ASSERT_TRUE(app_.wait_record([](auto& r) { return r.size() >= 2; })) << ::testing::PrintToString(app_.records());
  fs::path file = app_.home() / "Downloads" / "stock sheet.csv";
  EXPECT_EQ(app_.records(),
            (std::vector<std::string>{"owned", "showitems file://" + (app_.home() / "Downloads").string() +
                                                   "/stock%20sheet.csv"}));
  EXPECT_EQ(read_text(file), "a,b\n");
}

}  // namespace
}  // namespace vantiro::testing
