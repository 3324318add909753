// The three window policies against a recording opener, and the PDF name rule.

#include "main/policies.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantiro {
namespace {
using vantiro::testing::TempDir;
using vantiro::testing::write_text;

namespace fs = std::filesystem;

// Records each opener call as "open <url>", "pdf <path> <type>" or "reveal <path>".
struct Recorder {
  std::vector<std::string> calls;
  PolicyOpener opener() {
    return PolicyOpener{
        [this](std::string_view url) -> Status {
          calls.push_back("open " + std::string(url));
          return {};
        },
        [this](std::string_view path, std::string_view type) -> Status {
          calls.push_back("pdf " + std::string(path) + " " + std::string(type));
          return {};
        },
        [this](std::string_view path) -> Status {
          calls.push_back("reveal " + std::string(path));
          return fail("No file manager answered.");  // errors are ignored
        },
        [this](std::string sentence) { calls.push_back("tell " + sentence); },
    };
  }
};

struct NavCase {
  const char* allowed_host;
  const char* url;
  bool allowed;
  const char* opened;  // what reaches the system handler, "" for nothing
  int loopback_port = 8123;  // the application's loopback port; -1: none known yet
};

NavigationScope scope_of(const char* allowed_host, int loopback_port) {
  auto port = std::make_shared<config::LoopbackPort>();
  if (loopback_port >= 0) port->set(static_cast<uint16_t>(loopback_port));
  return NavigationScope{allowed_host, "vantiro", "app.invalid", port};
}

TEST(AllowNavigation, FollowsTheRulesInOrder) {
  const NavCase cases[] = {
      // Local run: the engine on 127.0.0.1, on its own port whatever the scheme; "localhost"
      // is another host, and so is another port of 127.0.0.1 (another program's).
      {"127.0.0.1", "http://127.0.0.1:8123/books", true, ""},
      {"127.0.0.1", "https://127.0.0.1:8123/", true, ""},
      {"127.0.0.1", "http://localhost:8123/books", false, "http://localhost:8123/books"},
      {"127.0.0.1", "http://127.0.0.1:8124/books", false, "http://127.0.0.1:8124/books"},
      {"127.0.0.1", "http://127.0.0.1/", false, "http://127.0.0.1/"},
      {"127.0.0.1", "https://127.0.0.1/", false, "https://127.0.0.1/"},
      // Before the engine is up no port of 127.0.0.1 is the application's.
      {"127.0.0.1", "http://127.0.0.1:8123/books", false, "http://127.0.0.1:8123/books", -1},
      // A cloud run on a loopback address: its port, the scheme's default when it names none.
      {"localhost", "http://localhost/", true, "", 80},
      {"localhost", "http://localhost:80/x", true, "", 80},
      {"localhost", "http://localhost:8080/", false, "http://localhost:8080/", 80},
      {"127.9.8.7", "http://127.9.8.7:81/", true, "", 81},
      {"127.9.8.7", "http://127.9.8.7:82/", false, "http://127.9.8.7:82/", 81},
      // Cloud run: other hosts go to the browser, the whole address as it parses; every port
      // of a remote host is that host's.
      {"app.example.com", "https://app.example.com/pos?x=1#y", true, ""},
      {"app.example.com", "https://app.example.com:8443/pos", true, ""},
      {"app.example.com", "https://www.example.com/help", false, "https://www.example.com/help"},
      {"app.example.com", "https://APP.example.com/", true, ""},
      {"app.example.com", "https://app.example.com.evil.test/", false, "https://app.example.com.evil.test/"},
      // The asset scheme and host, about:, blob: and data: stay in the window.
      {"app.example.com", "vantiro://app.invalid/starting.html", true, ""},
      {"app.example.com", "http://app.invalid/x", true, ""},
      {"app.example.com", "about:blank", true, ""},
      {"app.example.com", "blob:https://app.example.com/0d1e", true, ""},
      {"app.example.com", "data:text/html,<p>x</p>", true, ""},
      // Other schemes are refused and nothing opens.
      {"app.example.com", "mailto:shop@example.com", false, ""},
      {"app.example.com", "tel:+911234567890", false, ""},
      {"app.example.com", "file:///etc/passwd", false, ""},
      {"app.example.com", "smb://server/share", false, ""},
      {"app.example.com", "javascript:alert(1)", false, ""},
      {"app.example.com", "ftp://app.example.com/", true, ""},  // the host decides, not the scheme
      // A start address without a host: an empty host matches nothing.
      {"", "file:///etc/passwd", false, ""},
      {"", "https://www.example.com/", false, "https://www.example.com/"},
      // Text that is no address at all.
      {"app.example.com", "not an address", false, ""},
      {"app.example.com", "", false, ""},
      {"app.example.com", "https://exa\xff" "mple.com/", false, ""},
  };
  for (const auto& c : cases) {
    Recorder rec;
    EXPECT_EQ(allow_navigation(rec.opener(), scope_of(c.allowed_host, c.loopback_port), std::string_view(c.url)),
              c.allowed)
        << c.url;
    std::vector<std::string> expected;
    if (*c.opened) expected.push_back("open " + std::string(c.opened));
    EXPECT_EQ(rec.calls, expected) << c.url;
  }
}

TEST(AllowNavigation, FramesGoNowhereByThemselves) {
  // Who navigates: the page or a frame (or not known yet), and whether the user caused it.
  struct Case {
    const char* url;
    bool main_frame, frame_known, gesture;
    bool allowed;
    const char* opened;
  };
  const char* other = "https://www.example.com/help";
  const Case cases[] = {
      // The page's own navigation off its host: the browser, as before.
      {other, true, true, false, false, other},
      {other, true, false, true, false, other},
      // A click in a frame opens the browser too (the frame is not known yet when it is asked).
      {other, false, false, true, false, other},
      // Without a click, a navigation goes on until its frame is known...
      {other, true, false, false, true, ""},
      // ... and a frame's own load or navigation is then stopped, opening nothing.
      {other, false, true, false, false, ""},
      // The allowed host stays in the window for the page and its frames alike.
      {"https://app.example.com/x", false, true, false, true, ""},
      {"https://app.example.com/x", false, false, true, true, ""},
      // Other schemes are refused and never opened, whoever asks.
      {"mailto:a@example.com", false, false, true, false, ""},
      {"file:///etc/passwd", true, false, false, false, ""},
      {"not an address", true, true, false, false, ""},
  };
  for (const auto& c : cases) {
    Recorder rec;
    fw::NavigationRequest request{c.url, c.main_frame, c.gesture, c.frame_known};
    EXPECT_EQ(allow_navigation(rec.opener(), scope_of("app.example.com", -1), request), c.allowed)
        << c.url << " main " << c.main_frame << " known " << c.frame_known << " gesture " << c.gesture;
    std::vector<std::string> expected;
    if (*c.opened) expected.push_back("open " + std::string(c.opened));
    EXPECT_EQ(rec.calls, expected) << c.url << " main " << c.main_frame << " known " << c.frame_known;
  }
}

TEST(AllowNavigation, PostsAndRedirectsToAnotherHostAreStoppedBeforeTheyLeave) {
  // A navigation that would send a body, or follows a server's redirect, is judged when it is
  // asked for, whoever caused it: nothing of it may reach another host.
  struct Case {
    const char* url;
    bool body, redirect, main_frame, frame_known;
    bool allowed;
    const char* opened;
  };
  const char* other = "https://www.example.com/pay?order=7";
  const Case cases[] = {
      // A script's form post, its frame not known yet: stopped, its address to the browser.
      {other, true, false, true, false, false, other},
      // A redirect of the page (a 307 keeps the post's body): stopped, the address opens.
      {other, true, true, true, true, false, other},
      {other, false, true, true, true, false, other},
      // A frame's redirect is stopped and opens nothing, like the frame's own navigation.
      {other, true, true, false, true, false, ""},
      {other, false, true, false, true, false, ""},
      // A redirect whose frame the engine did not name: stopped, and it opens.
      {other, false, true, true, false, false, other},
      // On the allowed host both go on.
      {"https://app.example.com/save", true, false, true, false, true, ""},
      {"https://app.example.com/next", true, true, false, true, true, ""},
      // Other schemes stay refused and open nothing.
      {"mailto:a@example.com", true, false, true, false, false, ""},
      {"file:///etc/passwd", false, true, true, true, false, ""},
      // Without a body or a redirect, nothing changes: the navigation goes on to its response.
      {other, false, false, true, false, true, ""},
  };
  for (const auto& c : cases) {
    Recorder rec;
    fw::NavigationRequest request{c.url, c.main_frame, false, c.frame_known};
    request.carries_body = c.body;
    request.redirect = c.redirect;
    EXPECT_EQ(allow_navigation(rec.opener(), scope_of("app.example.com", -1), request), c.allowed)
        << c.url << " body " << c.body << " redirect " << c.redirect << " main " << c.main_frame << " known "
        << c.frame_known;
    std::vector<std::string> expected;
    if (*c.opened) expected.push_back("open " + std::string(c.opened));
    EXPECT_EQ(rec.calls, expected) << c.url << " body " << c.body << " redirect " << c.redirect;
  }
}

TEST(AllowNavigation, AVeryLongForeignAddressGoesWholeToTheBrowser) {
  Recorder rec;
  std::string url = "https://other.example/" + std::string(100000, 'a');
  EXPECT_FALSE(allow_navigation(rec.opener(), scope_of("app.example.com", -1), url));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0], "open " + url);
}

TEST(HandleNewWindow, OnlyWebAddressesReachTheBrowser) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.example.com/a", "https://www.example.com/a"},
      {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x"},
      // The browser gets the address as parsed, not the text the page wrote.
      {"HTTPS://WWW.Example.com/a b", "https://www.example.com/a%20b"},
      {" https://www.example.com/a\nb ", "https://www.example.com/ab"},
      {"http:/\\www.example.com/x", "http://www.example.com/x"},
      {"about:blank", ""},
      {"", ""},
      {"mailto:a@example.com", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"data:text/html,x", ""},
      {"vantiro://app.invalid/index.html", ""},
  };
  for (const auto& [url, opened] : cases) {
    Recorder rec;
    handle_new_window(rec.opener(), url);
    std::vector<std::string> expected;
    if (*opened) expected.push_back("open " + std::string(opened));
    EXPECT_EQ(rec.calls, expected) << url;
  }
}

TEST(IsPdfPath, ReadsTheLastComponentsExtension) {
  const std::pair<const char*, bool> cases[] = {
      {"Invoice 12.PDF", true},
      {"/tmp/a/invoice.pdf", true},
      {"x.Pdf", true},
      {"a.b.pdf", true},
      {"..pdf", true},
      {"dir/x.pdf/", true},
      {"dir/x.pdf/.", true},
      {".pdf", false},
      {"/tmp/.pdf", false},
      {"x.pdf.zip", false},
      {"x.pdfx", false},
      {"x.pd", false},
      {"x.", false},
      {"pdf", false},
      {"x.pdf/..", false},
      {"..", false},
      {"", false},
      {"/", false},
      {"x.p\xC3\x9F" "f", false},  // non-ASCII is not folded
      {"x.\xEF\xBD\x90\xEF\xBD\x84\xEF\xBD\x86", false},  // full-width letters
  };
  for (const auto& [path, pdf] : cases) EXPECT_EQ(is_pdf_path(path), pdf) << path;
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    documents_ = documents_dir(root_.path().string());
    fs::create_directories(root_ / "Downloads");
  }

  fw::DownloadEvent requested(const std::string& url, const std::string& proposed) {
    fw::DownloadEvent e;
    e.kind = fw::DownloadEvent::Kind::Requested;
    e.url = url;
    e.suggested_name = fs::path(proposed).filename().string();
    e.destination = proposed;
    return e;
  }
  static fw::DownloadEvent finished(const std::string& url, std::optional<std::string> path, bool ok) {
    fw::DownloadEvent e;
    e.kind = fw::DownloadEvent::Kind::Finished;
    e.url = url;
    e.destination = std::move(path);
    e.success = ok;
    return e;
  }

  TempDir root_{"vantiro-downloads", "/tmp"};
  std::string documents_;
  Recorder rec_;
  DownloadMap map_;
};

TEST_F(Downloads, APdfGoesToTheDocumentsFolderReplacingAnOlderFileAndIsOpenedAsPdf) {
  write_text(fs::path(documents_) / "Invoice 12.PDF", "old");
  std::string proposed = (root_ / "Downloads" / "Invoice 12.PDF").string();
  auto e = requested("http://127.0.0.1/inv/12", proposed);
  EXPECT_TRUE(handle_download_event(rec_.opener(), map_, documents_, e));
  std::string target = (fs::path(documents_) / "Invoice 12.PDF").string();
  ASSERT_TRUE(e.destination);
  EXPECT_EQ(*e.destination, target);
  EXPECT_FALSE(fs::exists(target)) << "the older file is removed before the download writes";
  EXPECT_EQ(map_.destinations.at("http://127.0.0.1/inv/12"), target);

  write_text(target, "%PDF-1.4");
  auto f = finished("http://127.0.0.1/inv/12", target, true);
  EXPECT_TRUE(handle_download_event(rec_.opener(), map_, documents_, f));
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"pdf " + target + " application/pdf"});
  EXPECT_TRUE(map_.destinations.empty());
}

TEST_F(Downloads, TheDocumentsFolderIsThisUsersAloneAndAnotherUsersIsNotUsed) {
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  const std::string proposed = (root_ / "Downloads" / "Quote 7.pdf").string();
  const std::string target = (fs::path(documents_) / "Quote 7.pdf").string();
  auto e = requested("http://127.0.0.1/q/7", proposed);
  handle_download_event(rec_.opener(), map_, documents_, e);
  EXPECT_EQ(e.destination, target);
  EXPECT_EQ(mode_of(documents_), 0700u);
  write_text(target, "%PDF-1.4");
  ::chmod(target.c_str(), 0644);
  auto f = finished("http://127.0.0.1/q/7", target, true);
  handle_download_event(rec_.opener(), map_, documents_, f);
  EXPECT_EQ(mode_of(target), 0600u) << "readable by its owner only before it is opened";

  // A folder of that name that others can write to, or that is another user's, is not used:
  // the PDF keeps the place the framework proposed.
  struct Case {
    mode_t mode;
    uid_t owner;
  };
  for (const Case c : {Case{0777, ::getuid()}, Case{0777, 4242}, Case{0700, 4242}}) {
    if (c.owner != ::getuid() && ::geteuid() != 0) continue;
    fs::remove_all(documents_);
    fs::create_directory(documents_);
    ::chmod(documents_.c_str(), c.mode);
    if (c.owner != ::getuid()) {
      ASSERT_EQ(::chown(documents_.c_str(), c.owner, c.owner), 0);
    }
    auto again = requested("http://127.0.0.1/q/8", proposed);
    handle_download_event(rec_.opener(), map_, documents_, again);
    EXPECT_EQ(again.destination, proposed) << std::oct << c.mode << " " << std::dec << c.owner;
    EXPECT_EQ(mode_of(documents_), c.mode);
  }
}

TEST_F(Downloads, OtherFilesKeepTheirDestinationAndAreRevealedByTheirRealPath) {
  const char* names[] = {"report.pdf.zip", ".pdf", "notes.txt"};
  for (const char* name : names) {
    rec_.calls.clear();
    std::string proposed = (root_ / "Downloads" / name).string();
    auto e = requested(std::string("https://h/") + name, proposed);
    EXPECT_TRUE(handle_download_event(rec_.opener(), map_, documents_, e));
    EXPECT_EQ(*e.destination, proposed) << name;
    write_text(proposed, "x");
    // Reached through a symbolic link: what is revealed is the file itself.
    fs::path link = root_ / (std::string(name) + ".link");
    fs::create_symlink(proposed, link);
    auto f = finished(std::string("https://h/") + name, link.string(), true);
    handle_download_event(rec_.opener(), map_, documents_, f);
    EXPECT_EQ(rec_.calls, std::vector<std::string>{"reveal " + fs::canonical(proposed).string()}) << name;
  }
  EXPECT_FALSE(fs::exists(documents_)) << "no PDF, no documents folder";
}

TEST_F(Downloads, AFailedDownloadOpensNothingDropsItsEntryAndIsToldToTheUser) {
  struct Case {
    std::string name, error, told;
  };
  const Case cases[] = {
      {"a.pdf", "Connection terminated unexpectedly", "\u201Ca.pdf\u201D could not be downloaded: Connection terminated unexpectedly."},
      {"notes.txt", "Error writing to file: No space left on device.", "\u201Cnotes.txt\u201D could not be downloaded: Error writing to file: No space left on device."},
      {"b\xFF.pdf", "", "\u201Cb\uFFFD.pdf\u201D could not be downloaded."},
      {"", "", "A download could not be completed."},
  };
  for (const auto& c : cases) {
    rec_.calls.clear();
    auto e = requested("https://h/" + c.name, (root_ / "Downloads" / (c.name.empty() ? "x" : c.name)).string());
    handle_download_event(rec_.opener(), map_, documents_, e);
    ASSERT_EQ(map_.destinations.size(), 1u);
    auto f = finished("https://h/" + c.name, std::nullopt, false);
    f.suggested_name = c.name;
    f.error = c.error;
    EXPECT_TRUE(handle_download_event(rec_.opener(), map_, documents_, f));
    EXPECT_EQ(rec_.calls, std::vector<std::string>{"tell " + c.told}) << c.name;
    EXPECT_TRUE(map_.destinations.empty());
  }
}

TEST_F(Downloads, AFinishWithoutAPathUsesTheRecordedDestination) {
  auto e = requested("https://h/b.pdf", (root_ / "Downloads" / "b.pdf").string());
  handle_download_event(rec_.opener(), map_, documents_, e);
  auto f = finished("https://h/b.pdf", std::nullopt, true);
  handle_download_event(rec_.opener(), map_, documents_, f);
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"pdf " + (fs::path(documents_) / "b.pdf").string() +
                                                 " application/pdf"});
  // A finish of an address never requested, without a path: nothing to open.
  rec_.calls.clear();
  auto g = finished("https://h/never", std::nullopt, true);
  handle_download_event(rec_.opener(), map_, documents_, g);
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(Downloads, TheSameAddressAgainReplacesItsEntry) {
  auto a = requested("https://h/c", (root_ / "Downloads" / "one.txt").string());
  auto b = requested("https://h/c", (root_ / "Downloads" / "two.txt").string());
  handle_download_event(rec_.opener(), map_, documents_, a);
  handle_download_event(rec_.opener(), map_, documents_, b);
  ASSERT_EQ(map_.destinations.size(), 1u);
  EXPECT_EQ(map_.destinations.begin()->second, (root_ / "Downloads" / "two.txt").string());
}

TEST_F(Downloads, WhenTheDocumentsFolderCannotBeMadeTheProposedDestinationStands) {
  write_text(documents_, "a file where the folder should be");
  std::string proposed = (root_ / "Downloads" / "d.pdf").string();
  auto e = requested("https://h/d.pdf", proposed);
  EXPECT_TRUE(handle_download_event(rec_.opener(), map_, documents_, e));
  EXPECT_EQ(*e.destination, proposed);
  write_text(proposed, "%PDF");
  auto f = finished("https://h/d.pdf", proposed, true);
  handle_download_event(rec_.opener(), map_, documents_, f);
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"pdf " + proposed + " application/pdf"});
}

TEST_F(Downloads, ADestinationWithoutAFileNameIsKept) {
  auto e = requested("https://h/e", "dir/x.pdf/..");
  e.destination = "dir/x.pdf/..";
  handle_download_event(rec_.opener(), map_, documents_, e);
  EXPECT_EQ(*e.destination, "dir/x.pdf/..");
  // A PDF name behind a trailing separator keeps only its last component.
  auto g = requested("https://h/g", "a/../../etc/passwd.pdf/");
  g.destination = "a/../../etc/passwd.pdf/";
  handle_download_event(rec_.opener(), map_, documents_, g);
  EXPECT_EQ(*g.destination, (fs::path(documents_) / "passwd.pdf").string());
}

TEST_F(Downloads, APathThatIsNotUtf8IsHandedOnWithReplacementCharacters) {
  std::string name = "bad\xff.pdf";
  std::string target = (fs::path(documents_) / name).string();
  auto f = finished("https://h/f", target, true);
  handle_download_event(rec_.opener(), map_, documents_, f);
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"pdf " + (fs::path(documents_) / "bad\xEF\xBF\xBD.pdf").string() +
                                                 " application/pdf"});
}

TEST(DocumentsDir, IsVantiroInTheTemporaryFolder) { EXPECT_EQ(documents_dir("/var/tmp"), "/var/tmp/Vantiro"); }

}  // namespace
}  // namespace vantiro
