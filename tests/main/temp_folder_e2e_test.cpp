// The temporary folder as the built application uses it on a machine shared with other
// users, with TMPDIR unset (the Debian default). The application runs as the test user in a
// mount namespace whose /tmp is a folder of this test (sticky and open to all, like the real
// one), so the test can lay there what another user would have made first without touching
// the machine's /tmp. Needs root: ctest runs it as root.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <sstream>

#include "harness.h"

namespace vantiro::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 4242;  // a user of this machine that is neither us nor the app

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The page calls render_document for a document that is kept ("open") and reports.
const char* const kPage = R"(<!doctype html><meta charset=utf-8><title>Till</title><script>
  (async function () {
    try {
      await __VANTIRO__.core.invoke("render_document", {html: "<h1>Quote 7</h1>", action: "open", name: "Quote 7"});
      fetch("/report?answer=done", {method: "POST"});
    } catch (e) {
      fetch("/report?answer=" + encodeURIComponent(String(e)), {method: "POST"});
    }
  })();
</script>)";

// The sandboxes lie outside /tmp, so that the application still reaches them once its /tmp
// is replaced.
class OutsideTmp : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("vantiro-shared-tmp", "/var/tmp");
    ::chmod(dir_->path().c_str(), 0755);
    tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", dir_->path().string());
  }
  void TearDown() override {
    tmpdir_.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ScopedEnv> tmpdir_;
};
const auto* const outside_tmp = ::testing::AddGlobalTestEnvironment(new OutsideTmp);

class SharedTmp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its mount namespace and other users' folders";
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP();
    passwd* user = ::getpwnam("vantiro-test");
    ASSERT_NE(user, nullptr) << "the test user vantiro-test is missing";
    app_uid_ = user->pw_uid;
    app_gid_ = user->pw_gid;
    // The sandbox is the application's; its /tmp stand-in is the machine's kind of /tmp.
    ASSERT_EQ(run_command({"chown", "-R", std::to_string(app_uid_) + ":" + std::to_string(app_gid_),
                           sandbox_.root().string()})
                  .status,
              0);
    fs::create_directories(tmp_);
    ::chown(tmp_.c_str(), 0, 0);
    ::chmod(tmp_.c_str(), 01777);
    fs::create_directories(tmp_ / ".X11-unix");
    // The application runs as the test user: a checkout that user cannot read fails here at
    // once, not after the wait for the page's report.
    auto reach = run_to_end(Command{.program = "/usr/sbin/runuser",
                                    .args = {"-u", "vantiro-test", "--", "test", "-x", app_binary()}});
    ASSERT_TRUE(reach && reach->status.success())
        << "The test user vantiro-test cannot run " << app_binary()
        << ": put the checkout and build folder where that user can read them "
           "(scripts/test.sh moves the run to such a copy by itself).";
  }

  // The folders under the machine's /tmp that the application needs (a checkout or build
  // folder there): each is bound at the same place in the replacement, as it would vanish
  // with the machine's /tmp otherwise.
  static std::vector<std::string> folders_under_tmp() {
    std::vector<std::string> out;
    for (const char* dir : {VANTIRO_BINARY_DIR, VANTIRO_SOURCE_DIR}) {
      const fs::path rel = fs::weakly_canonical(dir).lexically_relative("/tmp");
      if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") continue;
      const std::string top = "/tmp/" + rel.begin()->string();
      if (std::find(out.begin(), out.end(), top) == out.end()) out.push_back(top);
    }
    return out;
  }

  fs::path own_folder() const { return tmp_ / ("vantiro-" + std::to_string(app_uid_)); }

  // Another user's folder in the shared /tmp, made before the application runs.
  void lay_foreign_folder(const fs::path& p) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
  }

  // Runs the application as the test user with /tmp replaced; answers what the page reported.
  std::string run_app() {
    PageServer server;
    server.page("/", {200, kPage});
    auto env = sandbox_.env();
    env.erase("TMPDIR");
    env["VANTIRO_URL"] = server.url("/");
    env["VANTIRO_LOCAL"] = "0";
    const std::string script =
        "set -e; t=$1; app=$2; shift 2; mount --bind /tmp/.X11-unix \"$t/.X11-unix\"; "
        "for d in \"$@\"; do mkdir -p \"$t${d#/tmp}\"; mount --rbind \"$d\" \"$t${d#/tmp}\"; done; "
        "mount --rbind \"$t\" /tmp; "
        "exec setpriv --reuid=" + std::to_string(app_uid_) + " --regid=" + std::to_string(app_gid_) +
        " --init-groups -- \"$app\"";
    std::vector<std::string> args = {"--mount", "/bin/sh", "-c", script, "sh", tmp_.string(), app_binary()};
    for (const auto& d : folders_under_tmp()) args.push_back(d);
    Process app = Process::spawn("/usr/bin/unshare", args, env, sandbox_.root() / "app-output.log");
    // Until the page reports, or at once when the application could not start or ended.
    std::optional<PageServer::Hit> report;
    wait_until(
        [&] {
          report = server.wait_for("/report", 1, 0ms);
          return report || !app.running();
        },
        90s);
    if (!report) report = server.wait_for("/report", 1, 2s);
    EXPECT_TRUE(report) << read_text(sandbox_.root() / "app-output.log");
    return report ? report->params["answer"] : std::string("<no report>");
  }

  Sandbox sandbox_;
  fs::path tmp_ = sandbox_.root() / "shared-tmp";
  uid_t app_uid_ = 0;
  gid_t app_gid_ = 0;
};

TEST_F(SharedTmp, DocumentsGoToAFolderOfTheUserThatOnlyTheUserCanEnter) {
  // The folder that documents used to go to, made first by another user and open to all.
  lay_foreign_folder(tmp_ / "Vantiro");
  const std::string answer = run_app();
  // The document is rendered (opening it may fail here: no PDF viewer is installed for the user).
  const fs::path pdf = own_folder() / "Vantiro" / "Quote 7.pdf";
  ASSERT_TRUE(fs::exists(pdf)) << "answer: " << answer << "\n" << read_text(sandbox_.root() / "app-output.log");
  EXPECT_EQ(read_text(pdf).substr(0, 5), "%PDF-");
  EXPECT_EQ(owner_of(own_folder()), app_uid_);
  EXPECT_EQ(mode_of(own_folder()), 0700u);
  EXPECT_EQ(mode_of(own_folder() / "Vantiro"), 0700u);
  EXPECT_EQ(mode_of(pdf), 0600u);
  // Nothing went into the other user's folder.
  EXPECT_TRUE(fs::is_empty(tmp_ / "Vantiro"));
}

TEST_F(SharedTmp, AFolderOfTheSameNameMadeFirstByAnotherUserIsRefused) {
  lay_foreign_folder(own_folder());
  const std::string answer = run_app();
  EXPECT_EQ(answer, "The folder /tmp/vantiro-" + std::to_string(app_uid_) +
                        " is not private to this user, so it is not used.");
  EXPECT_TRUE(fs::is_empty(own_folder()));
  EXPECT_EQ(owner_of(own_folder()), kOtherUser);
  EXPECT_FALSE(fs::exists(tmp_ / "Vantiro"));
}

}  // namespace
}  // namespace vantiro::testing
