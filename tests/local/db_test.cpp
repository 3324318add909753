// The database steps against a real MariaDB server, run from an installation folder that
// scripts/make-mariadb-runtime.sh builds out of Debian's packages for each test process.
// mariadbd refuses to run as root: ctest runs this binary through scripts/as-test-user.sh.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <regex>
#include <thread>

#include "base/files.h"
#include "harness.h"
#include "base/process.h"
#include "local/database.h"
#include "local/database_start.h"
#include "local/first_run.h"
#include "local/runtime_layout.h"
#include "local/secrets.h"
#include "local_test_util.h"

namespace vantiro::local {
namespace {

namespace fs = std::filesystem;
using testing::write_text;
using testing::TempDir;

// Installation folders shared by the tests of this process: one in a plain path, one in a
// path with a space.
struct Runtimes {
  std::unique_ptr<TempDir> plain_root, spaced_root;
  fs::path plain, spaced;
};
Runtimes* runtimes = nullptr;

fs::path make_runtime(const fs::path& resource_dir) {
  const fs::path dest = resource_dir / "local-runtime" / "mariadb";
  auto made = run_to_end(Command{
      .program = "/bin/bash",
      .args = {VANTIRO_SOURCE_DIR "/scripts/make-mariadb-runtime.sh", dest.string()}});
  if (!made || !made->status.success()) {
    ADD_FAILURE() << "make-mariadb-runtime.sh failed: " << (made ? made->err : made.error());
  }
  return dest;
}

class DatabaseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Servers left behind by a launch that ended (the fixture program below) become our
    // children rather than init's, so that the tests can reap them: a dead server that
    // nobody reaps stays a zombie, which "kill -0" still reports as alive.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_NE(::geteuid(), 0u) << "mariadbd refuses root; run through scripts/as-test-user.sh";
    // A private temporary folder per test process: a starting mariadbd deletes the
    // temporary tables ("#sql*") that it finds in its temporary folder, so initialisers
    // running side by side in one shared /tmp destroy each other's work.
    private_tmp_ = std::make_unique<TempDir>("vantiro-tmp");
    ::setenv("TMPDIR", private_tmp_->path().c_str(), 1);
    runtimes = new Runtimes;
    runtimes->plain_root = std::make_unique<TempDir>("vantiro-res");
    runtimes->spaced_root = std::make_unique<TempDir>("vantiro res");
    runtimes->plain = make_runtime(runtimes->plain_root->path());
    runtimes->spaced = make_runtime(runtimes->spaced_root->path());
  }
  void TearDown() override {
    delete runtimes;
    runtimes = nullptr;
    private_tmp_.reset();
  }

 private:
  std::unique_ptr<TempDir> private_tmp_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new DatabaseEnvironment);

struct Sql {
  bool ok;
  std::string out, err;
};

class Database : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "install.log:\n" << read_file(data_ / "install.log").value_or("(none)")
                << "\ndatabase.log:\n" << read_file(data_ / "database.log").value_or("(none)") << "\n";
    }
    // A server that a failed test left running must not outlive the test process.
    auto pid = read_file(data_ / "database.pid");
    if (pid) {
      std::string text = *pid;
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
      if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10) {
        vantiro::testing::kill_test_process(std::stoi(text), data_.path().string());
      }
    }
  }

  // The client as `user`, password in its environment, one batch of statements.
  Sql sql(const fs::path& inst, uint16_t port, const std::string& user,
          const std::optional<std::string>& password, const std::string& statements) {
    Command client{
        .program = mariadb_tool_path(inst, "mariadb"),
        .args = {"--no-defaults", "--host=127.0.0.1", "--port=" + std::to_string(port),
                 "--user=" + user, "-N", "-B", "-e", statements}};
    if (password) client.env = {{"MYSQL_PWD", *password}};
    auto run = run_to_end(client);
    if (!run) return {false, "", run.error()};
    return {run->status.success(), run->out, run->err};
  }

  Secrets secrets() {
    auto s = load_secrets(data_.path());
    EXPECT_TRUE(s) << s.error();
    return s ? *s : Secrets{};
  }

  static bool alias_exists(const char* name) {
    return fs::exists(fs::symlink_status(*temp_alias_path(name)));
  }

  TempDir data_{"vantiro-data"};
};

TEST_F(Database, FirstStartCreatesTheDatabaseAndASecondStartKeepsIt) {
  const fs::path inst = runtimes->plain;
  Secrets s = secrets();
  const std::string root_pw = secret_value(s, "DB_ROOT_PASSWORD");
  const std::string engine_pw = secret_value(s, "DB_PASSWORD");
  ASSERT_EQ(engine_pw.size(), 48u);
  uint16_t first_port;
  {
    auto db = bring_up_database(data_.path(), inst, s);
    ASSERT_TRUE(db) << db.error() << "\n" << read_file(data_ / "install.log").value_or("");
    EXPECT_TRUE(db->first_run);
    first_port = db->port;
    EXPECT_TRUE(fs::exists(data_ / "database" / "mysql"));
    EXPECT_TRUE(fs::exists(data_ / "install.log"));
    EXPECT_EQ(*read_file(data_ / "mariadb.cnf"), *database_config_text(data_.path(), inst, db->port));
    EXPECT_FALSE(alias_exists("base"));

    Sql engine = sql(inst, db->port, "engine", engine_pw,
                     "SELECT CURRENT_USER(); CREATE TABLE vantiro.books (title VARCHAR(40)) "
                     "CHARACTER SET utf8mb4; INSERT INTO vantiro.books VALUES ('Caf\xC3\xA9 ledger');");
    ASSERT_TRUE(engine.ok) << engine.err;
    EXPECT_EQ(engine.out, "engine@127.0.0.1\n");
    Sql charset = sql(inst, db->port, "engine", engine_pw,
                      "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM "
                      "information_schema.SCHEMATA WHERE SCHEMA_NAME='vantiro'");
    EXPECT_EQ(charset.out, "utf8mb4\tutf8mb4_general_ci\n");

    // Root is protected on every way in over TCP; the right password works.
    EXPECT_FALSE(sql(inst, db->port, "root", std::nullopt, "SELECT 1").ok);
    EXPECT_FALSE(sql(inst, db->port, "root", "wrong", "SELECT 1").ok);
    EXPECT_TRUE(sql(inst, db->port, "root", root_pw, "SELECT 1").ok);

    stop_database(inst, db->port, root_pw, db->server);
    auto status = db->server.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << "a clean shutdown, not a kill";
  }

  // The second start reads the same secrets, is no first run, and finds the data.
  Secrets again = secrets();
  EXPECT_EQ(again.entries, s.entries);
  auto db = bring_up_database(data_.path(), inst, again);
  ASSERT_TRUE(db) << db.error();
  EXPECT_FALSE(db->first_run);
  EXPECT_EQ(config_port_text(*read_file(data_ / "mariadb.cnf")), std::to_string(db->port));
  (void)first_port;
  Sql rows = sql(inst, db->port, "engine", engine_pw, "SELECT title FROM vantiro.books");
  ASSERT_TRUE(rows.ok) << rows.err;
  EXPECT_EQ(rows.out, "Caf\xC3\xA9 ledger\n");
  stop_database(inst, db->port, root_pw, db->server);
  EXPECT_TRUE(db->server.wait()->success());
}

TEST_F(Database, LeftoverServerOfAnEarlierLaunchIsShutDownFirst) {
  const fs::path inst = runtimes->plain;
  // An earlier launch starts the server and ends without stopping it.
  auto launch = run_to_end(
      Command{.program = VANTIRO_LOCAL_LAUNCH, .args = {data_.path().string(), inst.string()}});
  ASSERT_TRUE(launch) << launch.error();
  ASSERT_TRUE(launch->status.success()) << launch->err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(launch->out, m, std::regex("port=(\\d+) pid=(\\d+) first_run=1")))
      << launch->out;
  const uint16_t old_port = static_cast<uint16_t>(std::stoi(m[1]));
  const pid_t old_pid = std::stoi(m[2]);
  std::string pid_file = *read_file(data_ / "database.pid");
  EXPECT_EQ(std::stoi(pid_file), old_pid);
  EXPECT_TRUE(is_process_alive(std::to_string(old_pid)));

  // The orphaned server is ours now (subreaper): reap it as soon as it ends.
  std::atomic<int> old_status{-1};
  std::thread reaper([&] {
    int raw = 0;
    if (::waitpid(old_pid, &raw, 0) == old_pid) old_status = raw;
  });

  Secrets s = secrets();
  auto db = bring_up_database(data_.path(), inst, s);
  ASSERT_TRUE(db) << db.error();
  reaper.join();  // returns at once: the leftover step waited until the old server was gone
  EXPECT_FALSE(db->first_run);
  ASSERT_NE(old_status.load(), -1);
  EXPECT_TRUE(WIFEXITED(old_status.load()) && WEXITSTATUS(old_status.load()) == 0)
      << "shut down through mariadb-admin, not killed";
  EXPECT_FALSE(is_process_alive(std::to_string(old_pid)));
  EXPECT_NE(std::stoi(*read_file(data_ / "database.pid")), old_pid);
  (void)old_port;
  EXPECT_TRUE(sql(inst, db->port, "engine", secret_value(s, "DB_PASSWORD"), "SELECT 1").ok);
  stop_database(inst, db->port, secret_value(s, "DB_ROOT_PASSWORD"), db->server);
}

TEST_F(Database, WrongRootPasswordFailsTheShutdownAndTheServerIsKilled) {
  const fs::path inst = runtimes->plain;
  Secrets s = secrets();
  auto db = bring_up_database(data_.path(), inst, s);
  ASSERT_TRUE(db) << db.error();
  EXPECT_FALSE(run_database_shutdown(inst, std::to_string(db->port), "not the password"));
  EXPECT_TRUE(db->server.running());
  stop_database(inst, db->port, "not the password", db->server);
  auto status = db->server.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST_F(Database, ServerThatEndsAtOnceIsExitedNotTimedOut) {
  const fs::path inst = runtimes->plain;
  // No "database" folder: the real server gives up at once.
  auto port = pick_free_port();
  ASSERT_TRUE(port);
  ASSERT_TRUE(write_database_config(data_.path(), inst, *port));
  auto server = spawn(Command{.program = mariadb_tool_path(inst, "mariadbd"),
                              .args = {"--defaults-file=" + database_config_path(data_.path()).string()},
                              .out = Stdio::discard(),
                              .err = Stdio::discard()});
  ASSERT_TRUE(server);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_port(*port, 60, *server), PortWait::Exited);
  RecordProperty("exited_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
  auto started = start_database_server(inst, database_config_path(data_.path()), *port);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kDatabaseDidNotStartText);
}

TEST_F(Database, PathsWithASpaceGoThroughAliasesThatAreGoneAfterwards) {
  TempDir spaced_data("vantiro My Books");
  const fs::path inst = runtimes->spaced;
  auto s = load_secrets(spaced_data.path());
  ASSERT_TRUE(s);
  auto db = bring_up_database(spaced_data.path(), inst, *s);
  ASSERT_TRUE(db) << db.error() << "\n" << read_file(spaced_data / "install.log").value_or("");
  EXPECT_TRUE(db->first_run);
  EXPECT_FALSE(alias_exists("base"));
  EXPECT_FALSE(alias_exists("data"));
  // The initialiser worked through the alias; the server's file names the real folders.
  const std::string log = *read_file(spaced_data / "install.log");
  EXPECT_NE(log.find(temp_alias_path("data")->string()), std::string::npos) << log;
  const std::string cnf = *read_file(spaced_data / "mariadb.cnf");
  EXPECT_NE(cnf.find("datadir=\"" + (spaced_data / "database").string() + "\""), std::string::npos);
  EXPECT_TRUE(sql(inst, db->port, "engine", secret_value(*s, "DB_PASSWORD"), "SELECT 1").ok);
  stop_database(inst, db->port, secret_value(*s, "DB_ROOT_PASSWORD"), db->server);
  EXPECT_TRUE(db->server.wait()->success());
}

TEST_F(Database, TemporaryFolderWithASpaceFailsWithItsSentence) {
  TempDir spaced_data("vantiro My Books");
  TempDir spaced_tmp("vantiro tmp");
  const std::string saved_tmp = ::getenv("TMPDIR");
  ::setenv("TMPDIR", spaced_tmp.path().c_str(), 1);
  auto s = load_secrets(spaced_data.path());
  ASSERT_TRUE(s);
  auto db = bring_up_database(spaced_data.path(), runtimes->spaced, *s);
  ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "the temporary folder's path has a space in it");
  EXPECT_TRUE(fs::is_empty(spaced_tmp.path()));
  EXPECT_FALSE(alias_exists("base"));
  EXPECT_TRUE(fs::exists(spaced_data / "secrets.env"));
}

TEST_F(Database, DataFolderWithoutMysqlIsThrownAway) {
  fs::create_directories(data_ / "database" / "vantiro");
  write_text(data_ / "database" / "ib_logfile0", "half an install");
  write_text(data_ / "database" / "vantiro" / "stray.frm", "x");
  Secrets s = secrets();
  auto db = bring_up_database(data_.path(), runtimes->plain, s);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(db->first_run);
  EXPECT_FALSE(fs::exists(data_ / "database" / "vantiro" / "stray.frm"));
  EXPECT_TRUE(fs::exists(data_ / "database" / "mysql"));
  stop_database(runtimes->plain, db->port, secret_value(s, "DB_ROOT_PASSWORD"), db->server);
}

TEST_F(Database, FailingSetupStatementsKillTheServerAndRemoveTheDatabase) {
  // An installation folder without the client: the setup cannot run.
  TempDir res("vantiro-res-noclient");
  const fs::path inst = make_runtime(res.path());
  fs::remove(mariadb_tool_path(inst, "mariadb"));
  Secrets s = secrets();
  auto db = bring_up_database(data_.path(), inst, s);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "database setup failed: No such file or directory");
  EXPECT_FALSE(fs::exists(data_ / "database"));
  const std::string pid = read_file(data_ / "database.pid").value_or("");
  EXPECT_FALSE(is_process_alive(pid)) << "the server was killed and waited for";
  EXPECT_TRUE(fs::exists(data_ / "secrets.env"));

  // The next start is a first run again and succeeds with a complete installation.
  auto again = bring_up_database(data_.path(), runtimes->plain, s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->first_run);

  // The client's own error text comes back unchanged when a statement fails.
  auto bad = run_setup_sql(runtimes->plain, again->port, "SELEC 1;\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("ERROR 1045")) << bad.error();  // root has its password now
  stop_database(runtimes->plain, again->port, secret_value(s, "DB_ROOT_PASSWORD"), again->server);
}

TEST_F(Database, SecretsWithQuotesAndBackslashesCannotChangeTheStatements) {
  const std::string root_pw = "r'oot\\";
  const std::string engine_pw = "x'; DROP DATABASE vantiro; -- \\'";
  write_text(data_ / "secrets.env", "DB_ROOT_PASSWORD=" + root_pw + "\nDB_PASSWORD=" + engine_pw + "\n");
  Secrets s = secrets();
  auto db = bring_up_database(data_.path(), runtimes->plain, s);
  ASSERT_TRUE(db) << db.error();
  Sql engine = sql(runtimes->plain, db->port, "engine", engine_pw, "SHOW DATABASES LIKE 'vantiro'");
  ASSERT_TRUE(engine.ok) << engine.err;
  EXPECT_EQ(engine.out, "vantiro\n");
  EXPECT_TRUE(run_database_shutdown(runtimes->plain, std::to_string(db->port), root_pw));
  EXPECT_TRUE(db->server.wait()->success());
}

TEST_F(Database, EmptySecretsAndJunkLeftoversStillStart) {
  // An empty secrets file gives root the empty password; a junk pid file and a
  // configuration without a port try no shutdown.
  write_text(data_ / "secrets.env", "");
  write_text(data_ / "database.pid", "not a pid\n");
  write_text(data_ / "mariadb.cnf", "[mariadbd]\n");
  Secrets s = secrets();
  auto db = bring_up_database(data_.path(), runtimes->plain, s);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(sql(runtimes->plain, db->port, "root", "", "SELECT 1").ok);
  EXPECT_EQ(*read_file(data_ / "secrets.env"), "") << "never rewritten";
  stop_database(runtimes->plain, db->port, "", db->server);
  EXPECT_TRUE(db->server.wait()->success());
}

TEST_F(Database, InstallationFolderMissingTheInitialiser) {
  TempDir res("vantiro-res-noinit");
  const fs::path inst = make_runtime(res.path());
  fs::remove(mariadb_tool_path(inst, "mariadb-install-db"));
  Secrets s = secrets();
  auto db = bring_up_database(data_.path(), inst, s);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "could not create the database: No such file or directory");
  EXPECT_FALSE(alias_exists("base"));
  EXPECT_TRUE(fs::exists(data_ / "secrets.env"));
}

}  // namespace
}  // namespace vantiro::local
