// The common update flow, the manual check and the background pass against a loopback HTTPS
// server that only the test's certificate authority vouches for, with packages signed by the
// minisign tool. The dialogs go to a recorder through the flow's dialog interface.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "framework/update_facility/https.h"
#include "updates/update_check.h"
#include "update_fixtures.h"

namespace vantiro::testing {
namespace {

using namespace std::chrono_literals;

// One dialog as the flow showed it. A question gives its accept label, then its decline label, as
// the buttons; a message gives only its OK label.
struct Shown {
  std::string title, message;
  std::vector<std::string> buttons;
  bool operator==(const Shown&) const = default;
};

// Lets gtest print a `Shown` in failure messages instead of raw bytes.
void PrintTo(const Shown& s, std::ostream* os) {
  *os << "{" << s.title << " | " << s.message << " |";
  for (const auto& b : s.buttons) *os << " [" << b << "]";
  *os << "}";
}

// Records every dialog and answers offers as told (declining when told nothing).
class Recorder final : public updates::UpdateUi {
 public:
  // Called on the flow's thread before the lock is taken and before the dialog is recorded.
  std::function<void()> on_ask;  // set before the flow runs

  // Records the question and wakes `wait_asked`. It then blocks while `hold_` is set, so a test
  // can keep an offer on screen. After that it pops the oldest queued answer; with none queued it
  // answers false, which is "Later".
  bool ask(const fw::QuestionDialog& d) override {
    if (on_ask) on_ask();
    std::unique_lock lock(mutex_);
    shown_.push_back({d.title, d.message, {d.accept_label, d.decline_label}});
    asked_ = true;
    changed_.notify_all();
    // The wait releases the mutex, so `hold`, `answer` and `shown` work from other threads while
    // the offer is held.
    changed_.wait(lock, [&] { return !hold_; });
    if (answers_.empty()) return false;
    bool a = answers_.front();
    answers_.pop_front();
    return a;
  }
  // Messages are only recorded; they never block and take no answer.
  void tell(const fw::MessageDialog& d) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({d.title, d.message, {d.ok_label}});
  }
  // Answers are used first in, first out, one per `ask`.
  void answer(bool accept) {
    std::lock_guard lock(mutex_);
    answers_.push_back(accept);
  }
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }
  // True once any `ask` has begun; false if none began within 30 seconds.
  bool wait_asked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return asked_; });
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Mutable so that the const `shown` can lock it.
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::vector<Shown> shown_;
  std::deque<bool> answers_;
  bool hold_ = false;
  bool asked_ = false;
};

// Ends every offer message; `offer` appends it after the release text.
const char* kOfferTail = "\n\nVantiro will restart. Finish the sale you are on first.";
// The error is placed after this prefix and closed with `)` by `could_not`, as the expected
// messages below show.
const std::string kCouldNot = "Vantiro could not check for updates just now. Check the internet and try again.\n\n(";

Shown offer(const std::string& text) { return {"Update available", text + kOfferTail, {"Install and restart", "Later"}}; }
Shown could_not(const std::string& error) { return {"Check for Updates", kCouldNot + error + ")", {"OK"}}; }
Shown latest() { return {"Check for Updates", "Vantiro 0.5.77 is the latest version.", {"OK"}}; }

// Each test gets a temporary folder, a test certificate authority inside it, and an HTTPS server
// whose certificate that authority signed. An installed copy of 0.5.77 is made under
// `opt/vantiro`, and its file tree is snapshotted in `before`, so a test can check that a refused
// update changed nothing.
class UpdateFlow : public ::testing::Test {
 protected:
  // The members are built in declaration order (`dir`, `ca`, `server`), so `ca` sees a made folder
  // and `server` sees a made authority.
  UpdateFlow() : ca(dir.path()), server(ca) {
    root = dir.path() / "opt" / "vantiro";
    make_installed_copy(root, "0.5.77");
    before = tree(root);
  }

  // Serves the release `version` with a package of `entries`, signed as told.
  std::string package_file(const std::string& content) {
    // Each package gets its own numbered file, so signing a second package does not overwrite the
    // file of the first.
    fs::path p = dir.path() / ("package-" + std::to_string(++packages) + ".tar.gz");
    write_text(p, content);
    return p.string();
  }
  // Routes the package and a manifest that names it by its server address. The manifest goes on
  // `path`, `/latest.json` unless told otherwise.
  void release(const std::string& version, const std::optional<std::string>& notes,
               const std::string& package, const std::string& signature, const std::string& path = "/latest.json") {
    server.route("/package.tar.gz", HttpsServer::Reply{200, package, "application/gzip"});
    server.route(path, HttpsServer::Reply{200, manifest_json(version, notes, server.url("/package.tar.gz"), signature)});
  }
  void good_release(const std::string& version, const std::optional<std::string>& notes,
                    const std::string& path = "/latest.json") {
    // A package laid out for `version`, signed with the test's secret key, so it passes every
    // check the flow makes.
    std::string pkg = make_targz(layout_entries(version));
    release(version, notes, pkg, minisign_sign(package_file(pkg), test_secret_key()), path);
  }

  fw::UpdaterConfig config(std::vector<std::string> endpoints = {}) {
    fw::UpdaterConfig c;
    // An empty list means the server's `/latest.json`. A test that needs no endpoints must
    // therefore clear `endpoints` after calling this, as `SettingsThatCannotMakeAnUpdater` does.
    c.endpoints = endpoints.empty() ? std::vector<std::string>{server.url("/latest.json")} : endpoints;
    // Matches the installed copy made in the constructor, so releases are judged against 0.5.77.
    c.pubkey = configured_pubkey();
    c.current = *fw::parse_semver("0.5.77");
    c.user_agent = "Vantiro/0.5.77";
    // Only the test authority's certificate is given, so the flow reaches the test server only
    // through it.
    c.ca_file = ca.ca_pem.string();
    c.executable = root / "bin" / "vantiro";
    c.short_name = "vantiro";
    c.identifier = "com.norvale.vantiro";
    return c;
  }
  // `make_updater` holds its own copy of the settings and builds an updater each time it is
  // called. `restart` only counts, so an accepted update ends with `restarts` raised by one
  // instead of a real restart.
  updates::UpdateEnv env(fw::UpdaterConfig c) {
    return updates::UpdateEnv{
        .make_updater = [c] { return fw::Updater::create(c); },
        .ui = &ui,
        .restart = [this] { ++restarts; },
        .app_version = "0.5.77",
    };
  }
  updates::UpdateEnv env() { return env(config()); }

  TempDir dir;
  TestCa ca;
  HttpsServer server;
  fs::path root;
  std::map<std::string, std::string> before;
  Recorder ui;
  // Atomic because `restart` may run on a check's own thread while the test reads it.
  std::atomic<int> restarts{0};
  int packages = 0;
};

TEST_F(UpdateFlow, NothingNewerForTheSameOrAnOlderVersion) {
  // None of these is newer than 0.5.77: build metadata (`+rebuild`) does not raise precedence, and
  // a pre-release (`-rc.1`) ranks below its release.
  for (const char* version : {"0.5.77", "0.5.77+rebuild", "0.5.76", "0.5.77-rc.1", "0.4.99"}) {
    good_release(version, "notes");
    // A fresh recorder per version, so each check's dialogs are compared alone.
    Recorder fresh;
    auto e = env();
    e.ui = &fresh;
    updates::run_update_check(e);
    EXPECT_EQ(fresh.shown(), std::vector<Shown>{latest()}) << version;

    ::testing::internal::CaptureStderr();
    // The background pass shares `e`, so it sees the same release and must stay silent: no stderr
    // line and no second dialog.
    updates::run_background_pass(e);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << version;
    EXPECT_EQ(fresh.shown().size(), 1u) << version;
  }
  // No check fetched the package, since nothing newer was offered.
  EXPECT_EQ(server.hits("/package.tar.gz").size(), 0u);
  // The first manifest request carried the configured user agent.
  EXPECT_EQ(server.hits("/latest.json").at(0).user_agent, "Vantiro/0.5.77");
}

TEST_F(UpdateFlow, OffersANewerReleaseWithItsNotesTrimmedAndLaterEndsTheCheck) {
  struct Case {
    std::optional<std::string> notes;
    std::string text;
  } cases[] = {
      {" \n\n  Faster receipts.\n\nThe till keeps its drawer.\n \t\n", "Vantiro 0.5.78 is ready to install.\n\nFaster receipts.\n\nThe till keeps its drawer."},
      {"\xE2\x80\x83One line.\xC2\xA0", "Vantiro 0.5.78 is ready to install.\n\nOne line."},
      {std::nullopt, "Vantiro 0.5.78 is ready to install."},
      {"", "Vantiro 0.5.78 is ready to install."},
      {" \n\t\xE2\x80\xA8 ", "Vantiro 0.5.78 is ready to install."},
  };
  // Each case re-routes the same release with other notes. No answer is queued, so each offer is
  // declined.
  for (const auto& c : cases) {
    good_release("0.5.78", c.notes);
    Recorder fresh;
    auto e = env();
    e.ui = &fresh;
    updates::run_update_check(e);  // told nothing: "Later"
    // Surrounding blank lines and white space are trimmed. Notes that are missing, empty or only
    // white space leave just the first sentence, with no blank line after it.
    EXPECT_EQ(fresh.shown(), std::vector<Shown>{offer(c.text)});
  }
  EXPECT_EQ(server.hits("/package.tar.gz").size(), 0u);
  // Declining left the installed copy as it was.
  EXPECT_EQ(tree(root), before);
  EXPECT_EQ(restarts, 0);
}

// Notes are not signed and may be a megabyte: the offer shows at most 2,000 characters or 20
// lines of them, cut between characters, with an ellipsis.
TEST(OfferText, LongNotesAreCutToAReadableStart) {
  const std::string head = "Vantiro 0.5.78 is ready to install.\n\n";
  const std::string tail = kOfferTail;
  const std::string e_acute = "e\xCC\x81";  // two code points, one character
  std::string lines;
  // A hundred lines, each ending in a newline.
  for (int i = 1; i <= 100; ++i) lines += "Line " + std::to_string(i) + "\n";
  std::string twenty;
  // The first twenty lines without the final newline: what the 20-line cut keeps.
  for (int i = 1; i <= 20; ++i) twenty += "Line " + std::to_string(i) + (i < 20 ? "\n" : "");
  std::string accents;
  // 3,000 characters made of 6,000 code points. The cut counts characters, so 2,000 whole pairs
  // are kept and no accent is split from its letter.
  for (int i = 0; i < 3000; ++i) accents += e_acute;
  std::string accents_kept;
  for (int i = 0; i < 2000; ++i) accents_kept += e_acute;
  struct Case {
    const char* name;
    std::string notes, shown;
  } cases[] = {
      {"a megabyte on one line", std::string((1 << 20) - 100, 'x'), std::string(2000, 'x') + "\xE2\x80\xA6"},
      {"a hundred lines", lines, twenty + "\xE2\x80\xA6"},
      {"twenty lines", twenty, twenty},
      {"exactly 2,000 characters", std::string(2000, 'y'), std::string(2000, 'y')},
      {"combining accents", accents, accents_kept + "\xE2\x80\xA6"},
      {"a cut before spaces", std::string(1990, 'z') + std::string(20, ' ') + "more", std::string(1990, 'z') + "\xE2\x80\xA6"},
      {"blank lines around", "\n\n" + lines + "\n\n", twenty + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updates::offer_text("0.5.78", c.notes), head + c.shown + tail) << c.name;
  }
}

// Versions and errors hold text of the unsigned manifest: a dialog shows at most 64
// characters of a version and 1,000 characters or 10 lines of an error, cut with an ellipsis.
TEST(DialogTexts, VersionsAndErrorsAreCutToAReadableStart) {
  const std::string ellipsis = "\xE2\x80\xA6";
  // 7 + 249 = 256 characters.
  const std::string long_version = "0.5.99-" + std::string(249, 'a');
  // 7 + 57 = 64 characters kept, then the ellipsis.
  const std::string version_shown = "0.5.99-" + std::string(57, 'a') + ellipsis;
  std::string hundred_lines, ten_lines;
  for (int i = 1; i <= 100; ++i) hundred_lines += "Line " + std::to_string(i) + "\n";
  for (int i = 1; i <= 10; ++i) ten_lines += "Line " + std::to_string(i) + (i < 10 ? "\n" : "");
  struct Case {
    const char* name;
    std::string text, shown;
  } cases[] = {
      {"an offer of a long version", updates::offer_text(long_version, "n"),
       "Vantiro " + version_shown + " is ready to install.\n\nn" + kOfferTail},
      {"an offer of a version of 64 characters", updates::offer_text(std::string(64, 'v'), std::nullopt),
       "Vantiro " + std::string(64, 'v') + " is ready to install." + kOfferTail},
      {"an install of a long version", updates::installing_text(long_version),
       "Vantiro " + version_shown + " is being downloaded and installed. Vantiro will restart when it is ready."},
      {"an install of 0.5.78", updates::installing_text("0.5.78"),
       "Vantiro 0.5.78 is being downloaded and installed. Vantiro will restart when it is ready."},
      {"an error of a megabyte", updates::could_not_check_text(std::string(1 << 20, 'e')),
       kCouldNot + std::string(1000, 'e') + ellipsis + ")"},
      {"an error of a hundred lines", updates::could_not_check_text(hundred_lines), kCouldNot + ten_lines + ellipsis + ")"},
      {"an error of one sentence", updates::could_not_check_text("The release manifest is not valid JSON."),
       kCouldNot + "The release manifest is not valid JSON.)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.shown) << c.name;

  ::testing::internal::CaptureStderr();
  // The log line cuts an error the same way as the dialog does: 1,000 characters, then the
  // ellipsis.
  updates::report_skipped(std::string(1 << 20, 'e'));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "update check skipped: " + std::string(1000, 'e') + ellipsis + "\n");
}

// A manifest holding a megabyte of version, platform name or package address: the check
// says why it stopped in a dialog or a log line of a readable size.
TEST_F(UpdateFlow, ManifestTextOfAMegabyteGivesAShortDialogAndLogLine) {
  const std::string ellipsis = "\xE2\x80\xA6";
  // One mebibyte less 1,000, so the whole manifest stays within `kMaxManifestBytes`. The check
  // then stops on the text, not on the size.
  const std::string megabyte((1 << 20) - 1000, 'a');
  const std::string pkg = make_targz(layout_entries("0.5.78"));
  // The manifest is built by hand below, so the signature is put in already base64-encoded.
  const std::string sig = base64(minisign_sign(package_file(pkg), test_secret_key()));
  auto manifest = [&](const std::string& version, const std::string& platform, const std::string& url) {
    return R"({"version":")" + version + R"(","platforms":{")" + platform + R"(":{"url":")" + url +
           R"(","signature":")" + sig + R"("}}})";
  };
  const std::string unused = server.url("/unused.tar.gz");
  struct Case {
    const char* name;
    std::string manifest;
    bool offered;       // the offer comes first, and is accepted
    std::string error;  // the start of the error (all of it when it ends in ".")
  } cases[] = {
      {"a valid newer version", manifest("0.5.99-" + megabyte, "linux-x86_64", unused), false,
       "The release manifest's version \"0.5.99-" + std::string(73, 'a') + ellipsis + "\" is longer than 256 bytes."},
      {"an invalid version", manifest("x" + megabyte, "linux-x86_64", unused), false,
       "The release manifest's version \"x" + std::string(79, 'a') + ellipsis + "\" is longer than 256 bytes."},
      {"a platform name", R"({"version":"0.5.78","platforms":{")" + megabyte + R"(":1}})", false,
       "The release manifest's package for " + std::string(80, 'a') + ellipsis + " is not a JSON object."},
      {"a package address", manifest("0.5.78", "linux-x86_64", "https://127.0.0.1:9/" + megabyte), true,
       "Could not fetch https://127.0.0.1:9/" + std::string(180, 'a') + ellipsis + ": "},
  };
  for (const auto& c : cases) {
    // Guards the premise above: the manifest fits the size limit.
    ASSERT_LE(c.manifest.size(), fw::kMaxManifestBytes) << c.name;
    server.route("/latest.json", HttpsServer::Reply{200, c.manifest});
    Recorder fresh;
    // Accepts the offer, so the package-address case goes on to its fetch.
    fresh.answer(true);
    auto e = env();
    e.ui = &fresh;
    updates::run_update_check(e);
    auto shown = fresh.shown();
    ASSERT_EQ(shown.size(), c.offered ? 2u : 1u) << c.name;
    if (c.offered) {
      EXPECT_EQ(shown[0], offer("Vantiro 0.5.78 is ready to install.")) << c.name;
    }
    EXPECT_EQ(shown.back().title, "Check for Updates") << c.name;
    // The message is printed cut to 300 characters when this fails, so a failure stays readable.
    EXPECT_TRUE(shown.back().message.starts_with(kCouldNot + c.error)) << c.name << ": " << shown.back().message.substr(0, 300);
    // Errors ending in "." are known whole, so the full dialog is compared.
    if (c.error.ends_with(".")) {
      EXPECT_EQ(shown.back(), could_not(c.error)) << c.name;
    }
    // Whatever the case, the dialog stays well under the megabyte the manifest held.
    EXPECT_LT(shown.back().message.size(), 1500u) << c.name;
    EXPECT_EQ(tree(root), before) << c.name;

    if (c.offered) continue;  // a background pass would install
    ::testing::internal::CaptureStderr();
    updates::run_background_pass(e);
    // The background pass logs the same error, whole, on one line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "update check skipped: " + c.error + "\n") << c.name;
  }
  EXPECT_EQ(restarts, 0);
}

// The signature covers the package, and the package names its version: a properly signed
// older package served as a newer release is refused, and the copy stays as it was.
TEST_F(UpdateFlow, APackageOfAnotherVersionThanOfferedIsRefused) {
  auto without_version = layout_entries("0.5.78");
  // A package that lacks its version file.
  std::erase_if(without_version, [](const PackageEntry& e) { return e.path == "share/vantiro/version"; });
  auto garbled = layout_entries("0.5.78");
  for (auto& e : garbled) {
    // A version file whose second line imitates a log line.
    if (e.path == "share/vantiro/version") e.content = "0.5.78\nupdate check skipped: forged\n";
  }
  struct Case {
    const char* name;
    std::string manifest_version;
    std::vector<PackageEntry> entries;
    std::string error;
  } cases[] = {
      {"the older release under a newer version", "0.5.99", layout_entries("0.5.77"),
       "The update package is version 0.5.77, not 0.5.99 as offered."},
      {"a newer release under an older newer version", "0.5.78", layout_entries("0.5.79"),
       "The update package is version 0.5.79, not 0.5.78 as offered."},
      {"no version file", "0.5.78", without_version, "The update package holds no version file share/vantiro/version."},
      {"not a version", "0.5.78", garbled,
       "The update package's version file share/vantiro/version does not hold a version."},
  };
  for (const auto& c : cases) {
    std::string pkg = make_targz(c.entries);
    // Every case is properly signed, so the refusal comes from the version inside the package and
    // not from the signature.
    release(c.manifest_version, "n", pkg, minisign_sign(package_file(pkg), test_secret_key()));
    Recorder fresh;
    fresh.answer(true);
    auto e = env();
    e.ui = &fresh;
    updates::run_update_check(e);
    auto shown = fresh.shown();
    // The offer was accepted, then the install was refused with a message.
    ASSERT_EQ(shown.size(), 2u) << c.name;
    EXPECT_EQ(shown[0].title, "Update available") << c.name;
    EXPECT_EQ(shown[1], could_not(c.error)) << c.name;
    EXPECT_EQ(tree(root), before) << c.name;
    EXPECT_EQ(restarts, 0) << c.name;
  }
}

// What the servers send reaches standard error escaped: a version holding a line break
// writes one line, not a second forged one.
TEST_F(UpdateFlow, TextFromTheServerIsEscapedInTheLog) {
  // The version holds a line break and an escape character.
  server.route("/forged.json", HttpsServer::Reply{200, R"({"version":"0.5.78\nupdate check skipped: forged\u001b[2J","platforms":{}})"});
  auto e = env(config({server.url("/forged.json")}));
  ::testing::internal::CaptureStderr();
  updates::run_background_pass(e);
  // Both come out escaped, so the log gets a single line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "update check skipped: The release manifest's version \"0.5.78\\nupdate check skipped: forged\\x1B[2J\" "
            "is not a semantic version.\n");
}

TEST_F(UpdateFlow, TheSecondEndpointAnswersWhenTheFirstIsDownOrBad) {
  good_release("0.5.78", "n", "/second.json");
  // Cut short before its closing brace: not valid JSON.
  server.route("/bad.json", HttpsServer::Reply{200, "{\"version\": \"0.5.78\""});
  // A port nothing listens on: bind, note, close.
  int closed_port = 0;
  {
    // A separate folder and authority, so the fixture's server and authority are untouched. The
    // server's port is free again once the block ends.
    TempDir d2;
    TestCa ca2(d2.path());
    HttpsServer gone(ca2);
    closed_port = gone.port();
  }
  // The first endpoint fails in turn by refusing the connection, by sending bad JSON, and by
  // having no route.
  for (const std::string& first :
       {"https://127.0.0.1:" + std::to_string(closed_port) + "/latest.json", server.url("/bad.json"), server.url("/missing.json")}) {
    Recorder fresh;
    auto e = env(config({first, server.url("/second.json")}));
    e.ui = &fresh;
    updates::run_update_check(e);
    // Only the offer from the second endpoint is shown; the first endpoint's failure gives no
    // dialog.
    ASSERT_EQ(fresh.shown().size(), 1u) << first;
    EXPECT_EQ(fresh.shown()[0].title, "Update available") << first;
  }
}

TEST_F(UpdateFlow, ACheckThatFailsSaysSoInTheDialogOrOnStandardError) {
  server.route("/not-json.json", HttpsServer::Reply{200, "<html>502</html>", "text/html"});
  // Three mebibytes against the 1 MiB limit.
  server.route("/huge.json", HttpsServer::Reply{200, std::string(3 << 20, ' '), "application/json"});
  // A redirect to plain http is not followed, so the fetch fails.
  server.route("/to-http.json", HttpsServer::Reply{302, "", "text/plain", {{"Location", "http://127.0.0.1:9/latest.json"}}});
  // A leading "v" is not a semantic version.
  server.route("/old-format.json", HttpsServer::Reply{200, R"({"version":"v0.5.78","platforms":{}})"});
  struct Case {
    std::string endpoint, error;
  } cases[] = {
      {"/not-json.json", "The release manifest is not valid JSON."},
      {"/huge.json", "The answer from " + server.url("/huge.json") + " is larger than 1 MiB."},
      {"/to-http.json", "Could not fetch " + server.url("/to-http.json") + ": "},
      {"/old-format.json", "The release manifest's version \"v0.5.78\" is not a semantic version."},
      {"/nowhere.json", "The server answered HTTP 404 for " + server.url("/nowhere.json") + "."},
  };
  for (const auto& c : cases) {
    Recorder fresh;
    auto e = env(config({server.url(c.endpoint)}));
    e.ui = &fresh;
    updates::run_update_check(e);
    auto shown = fresh.shown();
    ASSERT_EQ(shown.size(), 1u) << c.endpoint;
    EXPECT_EQ(shown[0].title, "Check for Updates");
    // Only the start is compared, since fetch errors carry details after the colon.
    EXPECT_TRUE(shown[0].message.starts_with(kCouldNot + c.error)) << shown[0].message;
    EXPECT_TRUE(shown[0].message.ends_with(")"));

    ::testing::internal::CaptureStderr();
    // The same failure in a background pass goes to stderr as one line and adds no dialog.
    updates::run_background_pass(e);
    std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.starts_with("update check skipped: " + c.error)) << line;
    EXPECT_TRUE(line.ends_with(".\n")) << line;
    EXPECT_EQ(fresh.shown().size(), 1u);
  }
  // The test server's certificate is trusted only through the test's authority.
  TempDir elsewhere;
  // An authority that never signed the server's certificate, so the fetch fails even though the
  // release is good.
  TestCa other_ca(elsewhere.path());
  auto c = config();
  c.ca_file = other_ca.ca_pem.string();
  good_release("0.5.78", "n");
  Recorder fresh;
  auto e = env(c);
  e.ui = &fresh;
  updates::run_update_check(e);
  ASSERT_EQ(fresh.shown().size(), 1u);
  EXPECT_TRUE(fresh.shown()[0].message.starts_with(kCouldNot + "Could not fetch ")) << fresh.shown()[0].message;
}

TEST_F(UpdateFlow, RefusedPackagesLeaveTheCopyIntactAndSaySo) {
  OtherKey other(dir.path());
  const std::string pkg = make_targz(layout_entries("0.5.78"));
  const std::string good_sig = minisign_sign(package_file(pkg), test_secret_key());
  std::string tampered = pkg;
  // Flips one bit of the middle byte, so the package no longer matches `good_sig`.
  tampered[tampered.size() / 2] ^= 0x20;
  auto escaping_entries = layout_entries("0.5.78");
  // An entry whose path climbs out of the folder the package is unpacked into.
  escaping_entries.push_back({PackageEntry::Kind::File, "share/vantiro/../../../../outside.txt", "x"});
  const std::string escaping = make_targz(escaping_entries);
  struct Case {
    const char* name;
    std::string package, signature, error;
  } cases[] = {
      {"tampered package", tampered, good_sig, "The package signature does not match the package."},
      {"another key", pkg, minisign_sign(package_file(pkg), other.key),
       "The package was signed with a key that this copy does not trust."},
      {"garbage signature", pkg, "untrusted comment: hi\nnot base64 at all\n", "The package signature is not a minisign signature."},
      {"entries leaving the staging folder", escaping, minisign_sign(package_file(escaping), test_secret_key()),
       "The update package holds an entry that leaves its folder: share/vantiro/../../../../outside.txt."},
  };
  for (const auto& c : cases) {
    release("0.5.78", "n", c.package, c.signature);
    Recorder fresh;
    fresh.answer(true);
    auto e = env();
    e.ui = &fresh;
    updates::run_update_check(e);
    auto shown = fresh.shown();
    ASSERT_EQ(shown.size(), 2u) << c.name;
    EXPECT_EQ(shown[0].title, "Update available");
    EXPECT_EQ(shown[1], could_not(c.error)) << c.name;
    EXPECT_EQ(tree(root), before) << c.name;
    // The climbing entry was not written above the folder either.
    EXPECT_FALSE(fs::exists(dir.path() / "outside.txt"));
    EXPECT_EQ(restarts, 0) << c.name;
  }
}

TEST_F(UpdateFlow, AnAcceptedUpdateIsInstalledAndRestarts) {
  good_release("0.5.78", "Faster receipts.");
  // The queued answer accepts the offer.
  ui.answer(true);
  updates::run_update_check(env());
  // Only the offer is shown; installing and restarting add no dialog.
  EXPECT_EQ(ui.shown(), std::vector<Shown>{offer("Vantiro 0.5.78 is ready to install.\n\nFaster receipts.")});
  EXPECT_EQ(restarts, 1);
  // The copy now holds the 0.5.78 layout, and `restart` was called once.
  EXPECT_EQ(read_text(root / "bin/vantiro"), "#!/bin/sh\necho 0.5.78\n");
  EXPECT_EQ(read_text(root / "share/vantiro/resources/version.txt"), "0.5.78\n");
}

TEST_F(UpdateFlow, ACheckMeetingAnOfferOnScreenJoinsItAndNothingInstallsTwice) {
  good_release("0.5.78", std::nullopt);
  // One shared `Checks` object, so these concurrent checks see each other.
  auto checks = std::make_shared<updates::Checks>();
  auto with = [&](Recorder* r) {
    auto e = env();
    e.ui = r;
    e.checks = checks;
    return e;
  };

  // A manual check while the background check's offer is on screen: the offer answers both.
  ui.hold(true);
  ui.answer(true);
  std::thread background([&] { updates::run_background_pass(with(&ui)); });
  ASSERT_TRUE(ui.wait_asked());
  Recorder manual;
  std::thread asked([&] { updates::run_update_check(with(&manual)); });
  // The manual check has joined the offer instead of fetching on its own.
  ASSERT_TRUE(wait_until([&] { return checks->joined() == 1; }, 30s));
  ui.hold(false);
  background.join();
  asked.join();
  EXPECT_EQ(restarts, 1);
  // The joined check showed nothing; the one accepted offer answered it.
  EXPECT_EQ(manual.shown(), std::vector<Shown>{});
  EXPECT_EQ(server.hits("/package.tar.gz").size(), 1u);
  EXPECT_EQ(server.hits("/latest.json").size(), 1u);  // the manual check did not ask again

  // A background check while a manual offer is on screen, declined: nothing more for either.
  Recorder first;
  // A manual offer is held on screen with no answer queued.
  first.hold(true);
  std::thread manual_first([&] { updates::run_update_check(with(&first)); });
  ASSERT_TRUE(first.wait_asked());
  Recorder quiet;
  ::testing::internal::CaptureStderr();
  std::thread later([&] { updates::run_background_pass(with(&quiet)); });
  // The background pass joins that offer.
  ASSERT_TRUE(wait_until([&] { return checks->joined() == 1; }, 30s));
  first.hold(false);  // told nothing: "Later"
  manual_first.join();
  later.join();
  // Declining ends both checks with no log line and no dialog for the background pass, and no
  // second install happens.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(first.shown(), std::vector<Shown>{offer("Vantiro 0.5.78 is ready to install.")});
  EXPECT_EQ(quiet.shown(), std::vector<Shown>{});
  EXPECT_EQ(restarts, 1);
}

// The background check's fetch is slow; a manual check asked for meanwhile fetches on its own
// and answers at once, and an offer it shows and the user declines is not shown again when
// the slow fetch arrives with the same release.
TEST_F(UpdateFlow, AManualCheckDuringASlowBackgroundFetchAnswersAtOnce) {
  auto checks = std::make_shared<updates::Checks>();
  std::atomic<bool> released{false};
  std::atomic<int> served{0};
  std::string manifest;
  auto serve = [&](const std::string& version) {
    std::string pkg = make_targz(layout_entries(version));
    server.route("/package.tar.gz", HttpsServer::Reply{200, pkg, "application/gzip"});
    manifest = manifest_json(version, std::nullopt, server.url("/package.tar.gz"),
                             minisign_sign(package_file(pkg), test_secret_key()));
  };
  // Only the first manifest request of each round is held, until `released` is set; later requests
  // are answered at once.
  server.route("/latest.json", [&] {
    HttpsServer::Reply r{200, manifest};
    if (++served == 1) r.hold = [&] { return !released.load(); };
    return r;
  });
  for (const char* version : {"0.5.77", "0.5.78"}) {
    released = false;
    // Resets both flags, so each version's first request is the held one.
    served = 0;
    serve(version);
    Recorder background_ui;
    auto background_env = env();
    background_env.ui = &background_ui;
    background_env.checks = checks;
    const size_t asked_before = server.hits("/latest.json").size();
    ::testing::internal::CaptureStderr();
    std::thread background([&] { updates::run_background_pass(background_env); });
    // The background check's fetch is the held one: the manual check starts once it is there.
    if (!server.wait_for("/latest.json", asked_before + 1, 30s)) {
      released = true;
      background.join();
      FAIL() << "the background check did not fetch";
    }

    Recorder manual;
    auto manual_env = env();
    manual_env.ui = &manual;
    manual_env.checks = checks;
    auto answered = std::async(std::launch::async, [&] { updates::run_update_check(manual_env); });
    const bool at_once = answered.wait_for(30s) == std::future_status::ready;
    if (!at_once) released = true;  // so that the check can end
    EXPECT_TRUE(at_once) << version;
    // The manual check finished while the background fetch was still held, so it fetched on its
    // own.
    EXPECT_FALSE(released.load());
    if (std::string(version) == "0.5.77") {
      EXPECT_EQ(manual.shown(), std::vector<Shown>{latest()});
    } else {
      EXPECT_EQ(manual.shown(), std::vector<Shown>{offer("Vantiro 0.5.78 is ready to install.")});  // "Later"
    }
    // The held fetch now arrives with the same release.
    released = true;
    background.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << version;
    // The background pass does not offer the release the manual check just answered.
    EXPECT_EQ(background_ui.shown(), std::vector<Shown>{}) << version;
  }
  // No package was fetched, and nothing restarted, since every offer was declined.
  EXPECT_EQ(server.hits("/package.tar.gz").size(), 0u);
  EXPECT_EQ(restarts, 0);

  // A check that begins after the answer offers the release again, as the next background
  // check six hours later does.
  Recorder next;
  auto e = env();
  e.ui = &next;
  e.checks = checks;
  // A check begun after the answer offers the release again.
  updates::run_background_pass(e);
  EXPECT_EQ(next.shown(), std::vector<Shown>{offer("Vantiro 0.5.78 is ready to install.")});
}

// While an accepted update downloads, a manual check says so at once and starts nothing.
TEST_F(UpdateFlow, AManualCheckDuringAnInstallSaysSo) {
  auto checks = std::make_shared<updates::Checks>();
  const std::string pkg = make_targz(layout_entries("0.5.78"));
  const std::string sig = minisign_sign(package_file(pkg), test_secret_key());
  std::atomic<bool> released{false};
  HttpsServer::Reply slow{200, pkg, "application/gzip"};
  // The package download is held until `released` is set, so the install stays under way.
  slow.hold = [&] { return !released.load(); };
  server.route("/package.tar.gz", slow);
  server.route("/latest.json", HttpsServer::Reply{200, manifest_json("0.5.78", "n", server.url("/package.tar.gz"), sig)});

  // The fixture's recorder accepts the background offer.
  ui.answer(true);
  auto e = env();
  e.checks = checks;
  ::testing::internal::CaptureStderr();
  std::thread background([&] { updates::run_background_pass(e); });
  // The download has begun, so the install is under way.
  EXPECT_TRUE(server.wait_for("/package.tar.gz", 1, 30s));
  // Two manual checks in turn each answer at once with the downloading message.
  for (int i = 0; i < 2; ++i) {
    Recorder manual;
    auto m = env();
    m.ui = &manual;
    m.checks = checks;
    auto answered = std::async(std::launch::async, [&] { updates::run_update_check(m); });
    const bool at_once = answered.wait_for(30s) == std::future_status::ready;
    if (!at_once) released = true;  // so that the check can end
    EXPECT_TRUE(at_once);
    const Shown downloading{"Check for Updates",
                            "Vantiro 0.5.78 is being downloaded and installed. Vantiro will restart when it is ready.",
                            {"OK"}};
    EXPECT_EQ(manual.shown(), std::vector<Shown>{downloading});
  }
  // Both answered while the download was still held.
  EXPECT_FALSE(released.load());
  released = true;
  background.join();
  // The held answer arrived with white space in front, so its signature fails; what matters
  // here is that it was the only download.
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("update check skipped: "));
  // One download and one manifest fetch in all: the manual checks started nothing.
  EXPECT_EQ(server.hits("/package.tar.gz").size(), 1u);
  EXPECT_EQ(server.hits("/latest.json").size(), 1u);
  EXPECT_EQ(tree(root), before);
}

// Any number of manual requests at once run one check; one that finds no thread to run on is
// skipped with a line, and the next request starts one again.
TEST(ManualRequests, JoinTheCheckUnderWayAndAThreadThatCannotStartIsNotFatal) {
  // Held through a `shared_ptr` so every lambda copy keeps it alive.
  struct Shared {
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool go = false;
  };
  auto checks = std::make_shared<updates::Checks>();
  auto shared = std::make_shared<Shared>();
  // The first run blocks until `go` is set, keeping its check under way while the other requests
  // arrive.
  auto held = [shared](uint64_t claim) {
    EXPECT_NE(claim, 0u);
    ++shared->runs;
    std::unique_lock lock(shared->mutex);
    shared->cv.wait(lock, [&] { return shared->go; });
  };
  auto counted = [shared](uint64_t) { ++shared->runs; };
  std::vector<std::thread> requests;
  // 300 requests at once.
  for (int i = 0; i < 300; ++i) requests.emplace_back([&] { updates::request_update_check(checks, held); });
  for (auto& t : requests) t.join();
  // Exactly one of the 300 requests ran.
  ASSERT_TRUE(wait_until([&] { return shared->runs.load() == 1; }, 30s));
  // A request while the check is under way joins it, so `counted` does not run.
  updates::request_update_check(checks, counted);
  {
    std::lock_guard lock(shared->mutex);
    shared->go = true;
  }
  shared->cv.notify_all();
  EXPECT_EQ(shared->runs.load(), 1);
  // Once it has ended, a request starts a new check.
  ASSERT_TRUE(wait_until(
      [&] {
        updates::request_update_check(checks, counted);
        return shared->runs.load() >= 2;
      },
      30s));

  // What the thread facility answers when the system has no thread to give.
  auto no_threads = [](ThreadBody) -> Status {
    return fail("The update check thread could not be started: Resource temporarily unavailable.");
  };
  // The last one has ended once a claim can be taken again.
  uint64_t claim = 0;
  // `begin_manual` answers 0 while a check holds the claim, so a non-zero claim means the last
  // check has ended.
  ASSERT_TRUE(wait_until([&] { return (claim = checks->begin_manual()) != 0; }, 30s));
  checks->end_manual(claim);
  ::testing::internal::CaptureStderr();
  // With the failing starter, the request logs one line and runs nothing.
  updates::request_update_check(checks, counted, no_threads);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "update check skipped: The update check thread could not be started: Resource temporarily unavailable.\n");
  const int runs = shared->runs.load();
  // The next request, with the default starter, runs a check again.
  updates::request_update_check(checks, counted);
  EXPECT_TRUE(wait_until([&] { return shared->runs.load() == runs + 1; }, 30s));
}

// A manual check whose run throws (its dialog gone, say) ends with a line and gives its claim
// back, run inline or on a thread of its own: the next request starts a check again.
TEST(ManualRequests, ACheckThatThrowsGivesItsClaimBack) {
  auto checks = std::make_shared<updates::Checks>();
  auto throws = [](uint64_t) { throw std::runtime_error("the dialog went away"); };
  const std::string line = "update check skipped: The update check stopped: the dialog went away.\n";

  ::testing::internal::CaptureStderr();
  // A starter that runs the body inline on the caller's thread.
  updates::request_update_check(checks, throws, [](ThreadBody body) -> Status {
    body();
    return {};
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  // After the throw, the claim can be taken again.
  uint64_t claim = checks->begin_manual();
  EXPECT_NE(claim, 0u);
  checks->end_manual(claim);

  ::testing::internal::CaptureStderr();
  // Now on a thread of its own.
  updates::request_update_check(checks, throws);
  // The line is written before the claim goes back.
  EXPECT_TRUE(wait_until([&] { return (claim = checks->begin_manual()) != 0; }, 30s));
  checks->end_manual(claim);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
}

// A check whose offer dialog throws ends its offer: a check that had joined the offer gets an
// outcome, and a later check offers again instead of waiting for an answer that never comes.
TEST_F(UpdateFlow, AnOfferWhoseDialogThrowsStillEnds) {
  good_release("0.5.78", std::nullopt);
  auto checks = std::make_shared<updates::Checks>();
  // Signals that the offer is on screen, waits for `go`, then throws as a dialog that went away
  // would.
  class Throwing final : public updates::UpdateUi {
   public:
    bool ask(const fw::QuestionDialog&) override {
      std::unique_lock lock(mutex);
      asked = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go; });
      throw std::runtime_error("the dialog went away");
    }
    void tell(const fw::MessageDialog&) override {}
    std::mutex mutex;  // guards the two below
    std::condition_variable changed;
    bool asked = false, go = false;
  } throwing;
  auto e = env();
  e.ui = &throwing;
  e.checks = checks;
  // The exception leaves `check_and_install_update` itself.
  std::thread first([&] { EXPECT_THROW(updates::check_and_install_update(e, updates::Asked::Manual), std::runtime_error); });
  {
    std::unique_lock lock(throwing.mutex);
    ASSERT_TRUE(throwing.changed.wait_for(lock, 30s, [&] { return throwing.asked; }));
  }
  // A manual check joins the offer on screen.
  auto joined_ui = std::make_shared<Recorder>();
  auto joined_env = env();
  joined_env.ui = joined_ui.get();
  joined_env.checks = checks;
  auto joined_done = std::make_shared<std::atomic<bool>>(false);
  // The thread holds copies of the shared pointers, so its recorder and flag outlive the test if
  // it is detached below.
  std::thread joined([joined_env, joined_ui, joined_done] {
    updates::run_update_check(joined_env);
    *joined_done = true;
  });
  // The manual check has joined the offer that the throwing dialog holds.
  const bool joined_the_offer = wait_until([&] { return checks->joined() == 1; }, 30s);
  {
    std::lock_guard lock(throwing.mutex);
    throwing.go = true;
  }
  throwing.changed.notify_all();
  first.join();
  EXPECT_TRUE(joined_the_offer);
  if (!wait_until([&] { return joined_done->load(); }, 30s)) {
    joined.detach();  // it waits for ever on an offer that never ends
    FAIL() << "the check that joined the offer got no outcome";
  }
  joined.join();
  // The joined check is told that the check stopped without an outcome.
  EXPECT_EQ(joined_ui->shown(), std::vector<Shown>{could_not("The update check stopped before it had an outcome.")});

  Recorder later;
  auto l = env();
  l.ui = &later;
  l.checks = checks;
  // The offer ended with the throw, so a later check offers the release again instead of joining.
  updates::run_update_check(l);
  EXPECT_EQ(later.shown(), std::vector<Shown>{offer("Vantiro 0.5.78 is ready to install.")});
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdateFlow, SettingsThatCannotMakeAnUpdater) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string pubkey, error;
  } cases[] = {
      {{}, configured_pubkey(), "No update endpoint is configured."},
      {{"http://127.0.0.1:1/latest.json"}, configured_pubkey(),
       "The update endpoint http://127.0.0.1:1/latest.json is not an https address."},
      {{"https://127.0.0.1:1/latest.json"}, "bm90IGEga2V5", "The update public key is not a minisign public key."},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    // Set after `config()`, which would replace an empty list with the server's endpoint.
    cfg.endpoints = c.endpoints;
    cfg.pubkey = c.pubkey;
    auto u = fw::Updater::create(cfg);
    // Each case is refused when the updater is made, before any fetch.
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), c.error);
  }
}

TEST_F(UpdateFlow, AServerThatTricklesOrNeverEndsIsGivenUp) {
  // A route that sends bytes slowly and never finishes.
  server.route("/trickle.json", HttpsServer::Reply{.trickle_forever = true});
  fw::HttpsOptions options;
  options.ca_file = ca.ca_pem.string();
  // The 2 s limit covers the whole answer, so the endless trickle times out.
  options.limits.total_timeout = 2s;
  auto body = fw::https_get(server.url("/trickle.json"), options);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "The answer from " + server.url("/trickle.json") + " did not arrive in time.");

  options.limits.total_timeout = 60s;
  // With 60 s allowed, the 4-byte limit is passed first, and it gives its own error.
  options.limits.max_bytes = 4;
  body = fw::https_get(server.url("/trickle.json"), options);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "The answer from " + server.url("/trickle.json") + " is larger than 4 bytes.");
}

}  // namespace
}  // namespace vantiro::testing
