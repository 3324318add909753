/*
 * Tests the local database helpers without a real server. They cover reading the port from
 * configuration text, writing paths into it, the generated configuration file, picking and waiting
 * for a port, pid liveness checks, and shutting down current and leftover servers. Running
 * processes are the child tool with "sleep" or "exit" arguments. The admin tool is a short shell
 * script that records its arguments, its environment or a mark into files beside itself.
 */
#include "local/database.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/files.h"
#include "local/runtime_layout.h"
#include "local/secrets.h"
#include "local_test_util.h"

namespace vantiro::local {
namespace {

namespace fs = std::filesystem;
using testing::write_text;
using testing::TempDir;

// Runs the test child tool with the given arguments. "sleep N" gives a process that stays alive,
// and "exit 1" gives one that ends at once.
Command child_tool(std::vector<std::string> args) {
  return Command{.program = VANTIRO_CHILD_TOOL, .args = std::move(args)};
}

// An installation folder whose tools are the given programs.
void fake_tool(const fs::path& mariadb_dir, const std::string& tool, const fs::path& target) {
  // The bin folder must exist before the link is made inside it.
  fs::create_directories(mariadb_dir / "bin");
  // The link sits where mariadb_tool_path places the tool, so the code under test runs the target
  // under the tool's name.
  fs::create_symlink(target, mariadb_tool_path(mariadb_dir, tool));
}

TEST(ConfigPortText, FirstPortLineTrimmedAndUnquoted) {
  struct Case { std::string cnf, port; };
  // The first line that begins exactly with "port=" wins. Spaces, tabs, a trailing \r and any
  // number of surrounding quotes are stripped. The key is case-sensitive and must touch the '='.
  // The value is never checked to be numeric.
  const Case cases[] = {
      {"", ""},
      {"[mariadbd]\nbasedir=\"/x\"\n", ""},
      {"[mariadbd]\nport=3307\nport=4000\n", "3307"},
      {"port=\"3307\"", "3307"},
      {"port=  \"3307\"  \r\n", "3307"},
      {"port= \"\"3307\"\" ", "3307"},
      {"port=\t4000\t", "4000"},
      {" port=5000\nport=6000\n", "6000"},  // must begin the line
      {"Port=5000\n", ""},                   // case-sensitive
      {"port =5000\n", ""},
      {"port=\n", ""},
      {"port=abc\n", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_port_text(c.cnf), c.port) << c.cnf;
}

TEST(ConfigPathString, Utf8WithForwardSlashes) {
  struct Case { fs::path path; std::string text; };
  // Backslashes become forward slashes, and valid UTF-8 passes unchanged. A byte that is not valid
  // UTF-8 is replaced rather than copied.
  const Case cases[] = {
      {"/home/ana/Vantiro Data/local", "/home/ana/Vantiro Data/local"},
      {"C:\\Users\\Ana\\local", "C:/Users/Ana/local"},
      {"/srv/caf\xC3\xA9", "/srv/caf\xC3\xA9"},
      {"/srv/bad\xFF" "name", "/srv/bad\xEF\xBF\xBDname"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_path_string(c.path), c.text) << c.path;
}

TEST(DatabaseConfig, ThirteenLinesNamingTheRealFolders) {
  ::setenv("TMPDIR", "/tmp", 1);
  const std::string text =
      *database_config_text("/home/ana/My Books/local", "/opt/Vantiro/local-runtime/mariadb", 40123);
  EXPECT_EQ(text,
            "[mariadbd]\n"
            "basedir=\"/opt/Vantiro/local-runtime/mariadb\"\n"
            "datadir=\"/home/ana/My Books/local/database\"\n"
            "port=40123\n"
            "bind-address=127.0.0.1\n"
            "skip-name-resolve\n"
            "log-error=\"/home/ana/My Books/local/database.log\"\n"
            "pid-file=\"/home/ana/My Books/local/database.pid\"\n"
            "socket=\"/tmp/vantiro-40123.sock\"\n"
            "character-set-server=utf8mb4\n"
            "collation-server=utf8mb4_general_ci\n"
            "sql_mode=\"\"\n"
            "innodb_buffer_pool_size=128M\n");
  // Without TMPDIR the socket lies in this user's private folder in /tmp, never in /tmp itself.
  ::unsetenv("TMPDIR");
  // With uid 1000, the socket line expected below reads
  // socket="/tmp/vantiro-1000/vantiro-40123.sock".
  const std::string own = "/tmp/vantiro-" + std::to_string(::getuid());
  EXPECT_NE(database_config_text("/d", "/m", 40123)->find("\nsocket=\"" + own + "/vantiro-40123.sock\"\n"),
            std::string::npos);

  // A folder name with a space checks that writing and reading back still work.
  TempDir dir("vantiro data");
  ASSERT_TRUE(write_database_config(dir.path(), "/opt/m", 1234));
  EXPECT_EQ(config_port_text(*read_file(database_config_path(dir.path()))), "1234");
  // The config writer does not create the data folder, so a missing one fails.
  EXPECT_FALSE(write_database_config(dir / "missing", "/opt/m", 1234));
}

TEST(PickFreePort, GivesABindablePort) {
  auto port = pick_free_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A bind that succeeds on loopback shows that nothing held the picked port at that moment.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(WaitForPort, UpExitedAndTimedOut) {
  // Up: something listens.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a port, which getsockname then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t listening = ntohs(addr.sin_port);
  // A child that keeps running means only the port decides the outcome.
  auto sleeper = spawn(child_tool({"sleep", "30"}));
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(wait_for_port(listening, 5, *sleeper), PortWait::Up);
  // A limit of 0 answers TimedOut without trying, even with the port open.
  EXPECT_EQ(wait_for_port(listening, 0, *sleeper), PortWait::TimedOut);
  ::close(listener);

  // Exited: nothing listens and the child ends at once; well before the limit.
  auto free_port = pick_free_port();
  ASSERT_TRUE(free_port);
  auto quitter = spawn(child_tool({"exit", "1"}));
  ASSERT_TRUE(quitter);
  // The port check also watches the child, so a child that has ended answers Exited long before
  // the limit of 60.
  EXPECT_EQ(wait_for_port(*free_port, 60, *quitter), PortWait::Exited);

  // TimedOut: nothing listens and the child keeps running.
  EXPECT_EQ(wait_for_port(*free_port, 1, *sleeper), PortWait::TimedOut);
}

TEST(IsProcessAlive, ThroughTheSystemKill) {
  auto sleeper = spawn(child_tool({"sleep", "30"}));
  ASSERT_TRUE(sleeper);
  const std::string pid = std::to_string(sleeper->pid());
  EXPECT_TRUE(is_process_alive(pid));
  ASSERT_TRUE(sleeper->kill());
  // Waiting reaps the killed child. An unreaped child would still count as alive.
  ASSERT_TRUE(sleeper->wait());
  EXPECT_FALSE(is_process_alive(pid));
  // kill with 0 or a negative pid addresses a process group or every process. Such texts, along
  // with signs, spaces, letters, leading zeros and numbers too large, must be refused before any
  // signal is sent.
  for (const char* junk : {"", "abc", "12x", "-", "99999999999", "--help", "0", "-1", "00", " 1", "+1"})
    EXPECT_FALSE(is_process_alive(junk)) << junk;
}

TEST(DatabaseShutdown, MissingAdminToolAnswersFalseAndTheServerIsKilled) {
  TempDir inst("vantiro inst");
  // An empty installation folder has no admin tool, so the shutdown call answers false.
  EXPECT_FALSE(run_database_shutdown(inst.path(), "1", "pw"));
  auto server = spawn(child_tool({"sleep", "30"}));
  ASSERT_TRUE(server);
  stop_database(inst.path(), 1, "pw", *server);
  EXPECT_FALSE(server->running());
  auto status = server->wait();
  ASSERT_TRUE(status);
  // After the failed shutdown, stop_database falls back to SIGKILL.
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(DatabaseShutdown, AdminToolArgumentsAndPasswordOnlyInItsEnvironment) {
  // A stand-in admin tool that records what it got and succeeds.
  TempDir inst;
  fs::create_directories(inst / "bin");
  // The script writes its arguments joined by '|' into <tool>.args and MYSQL_PWD into <tool>.pwd.
  write_text(inst / "bin" / "mariadb-admin",
           "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args\"\nprintf '%s' \"$MYSQL_PWD\" > \"$0.pwd\"\n");
  // Without the owner's execute bit the script could not run.
  fs::permissions(inst / "bin" / "mariadb-admin", fs::perms::owner_all);
  // An empty port stays as "--port=". The quoted password reaches the tool only through MYSQL_PWD,
  // and the args file shows it is not among the arguments.
  EXPECT_TRUE(run_database_shutdown(inst.path(), "", "s3cr'et"));
  EXPECT_EQ(*read_file(inst / "bin" / "mariadb-admin.args"),
            "--no-defaults|--host=127.0.0.1|--port=|--user=root|shutdown|");
  EXPECT_EQ(*read_file(inst / "bin" / "mariadb-admin.pwd"), "s3cr'et");
}

TEST(LeftoverServer, NoShutdownWithoutALivePid) {
  TempDir data, inst;
  fs::create_directories(inst / "bin");
  // An admin tool that leaves a mark when it runs at all.
  write_text(inst / "bin" / "mariadb-admin", "#!/bin/sh\ntouch \"$0.ran\"\n");
  fs::permissions(inst / "bin" / "mariadb-admin", fs::perms::owner_all);
  write_text(data / "mariadb.cnf", "[mariadbd]\nport=3307\n");
  // None of these texts names a live process, so the admin tool must never leave its mark.
  for (const char* pid : {"", "  \n", "junk", "4194304999", "0", "-1", "--help"}) {
    write_text(data / "database.pid", pid);
    shut_down_leftover_server(data.path(), inst.path(), "pw");
    EXPECT_FALSE(fs::exists(inst / "bin" / "mariadb-admin.ran")) << pid;
  }
  fs::remove(data / "database.pid");
  // A missing pid file likewise runs no shutdown.
  shut_down_leftover_server(data.path(), inst.path(), "pw");
  EXPECT_FALSE(fs::exists(inst / "bin" / "mariadb-admin.ran"));
  // The configuration file is left as it was.
  EXPECT_EQ(*read_file(data / "mariadb.cnf"), "[mariadbd]\nport=3307\n");
}

TEST(LeftoverServer, LivePidWithoutPortLineShutsDownWithAnEmptyPortAndNeverKills) {
  TempDir data, inst;
  fs::create_directories(inst / "bin");
  // This admin tool records its arguments and then fails.
  write_text(inst / "bin" / "mariadb-admin", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args\"\nexit 1\n");
  fs::permissions(inst / "bin" / "mariadb-admin", fs::perms::owner_all);
  auto stubborn = spawn(child_tool({"sleep", "60"}));
  ASSERT_TRUE(stubborn);
  // Space and a newline around the pid do not stop it being read as live.
  write_text(data / "database.pid", " " + std::to_string(stubborn->pid()) + "\n");
  write_text(data / "mariadb.cnf", "[mariadbd]\nbasedir=\"/x\"\n");
  const auto start = std::chrono::steady_clock::now();
  shut_down_leftover_server(data.path(), inst.path(), "pw");
  // At least 30 seconds pass, so the step keeps waiting on the live pid after the failed shutdown
  // before it gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(*read_file(inst / "bin" / "mariadb-admin.args"),
            "--no-defaults|--host=127.0.0.1|--port=|--user=root|shutdown|");
  auto still = stubborn->try_wait();
  ASSERT_TRUE(still);
  // No exit status means the process still runs.
  EXPECT_FALSE(still->has_value()) << "the step never kills";
}

TEST(ServerStart, ProgramMissingOrEndingAtOnce) {
  TempDir inst, data;
  // With no mariadbd in the folder, the spawn fails and the system's error text is passed through.
  auto missing = start_database_server(inst.path(), data / "mariadb.cnf", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not start the database: No such file or directory");

  // A "server" that ends at once is noticed at the first poll, not after 60 s.
  fake_tool(inst.path(), "mariadbd", VANTIRO_CHILD_TOOL);
  auto port = pick_free_port();
  ASSERT_TRUE(port);
  const auto start = std::chrono::steady_clock::now();
  auto ended = start_database_server(inst.path(), data / "mariadb.cnf", *port);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ended);
  // The elapsed time is recorded in the test report rather than asserted.
  EXPECT_EQ(ended.error(), kDatabaseDidNotStartText);
  ::testing::Test::RecordProperty(
      "exited_after_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace vantiro::local
