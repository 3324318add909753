/*
 * Runs the local database server from outside its process: it picks a loopback port, builds and
 * writes the server's configuration text, spawns the server and polls its port, and shuts it down
 * through the admin tool. A server left by an earlier launch is found through the pid file in the
 * data folder and the port written in the old configuration. For that reason
 * shut_down_leftover_server has to run before write_database_config replaces that file. The port
 * from pick_free_port is only free when it is asked for, and start_database_server then waits on
 * that same port.
 */
#include "local/database.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/net.h"
#include "base/text.h"
#include "local/runtime_layout.h"
#include "local/secrets.h"

namespace vantiro::local {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Strips the six ASCII white-space characters from both ends; any other byte, non-ASCII spaces
// included, stays.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket
// closes when fd leaves scope, so another process may take the port before the caller binds it.
Result<uint16_t> pick_free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno_text(errno));
  sockaddr_in addr = loopback_address(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(errno_text(errno));
  if (::listen(fd.get(), 1) != 0) return fail(errno_text(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(errno_text(errno));
  // sin_port is in network byte order; ntohs turns it into the host value.
  return ntohs(addr.sin_port);
}

PortWait wait_for_port(uint16_t port, unsigned limit_seconds, Child& child) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
             .count() < static_cast<long long>(limit_seconds)) {
    // The port is tried before the child's exit is checked, so a server that answered and then
    // ended on the same pass still counts as Up.
    if (can_connect_loopback(port, 300ms)) return PortWait::Up;
    // Only a successful query that yields an exit status counts as ended; a failed query falls
    // through to another attempt.
    if (auto ended = child.try_wait(); ended && ended->has_value()) return PortWait::Exited;
    std::this_thread::sleep_for(200ms);
  }
  return PortWait::TimedOut;
}

bool is_process_alive(std::string_view pid_text) {
  // Only one process is asked about: "0", "-1" or "-<group>" would make kill test a whole
  // process group (and succeed), and an option text ("--help") would succeed as well, so a
  // damaged pid file could otherwise pass for a live server.
  if (pid_text.empty() || pid_text.size() > 10 || pid_text.front() == '0') return false;
  long long value = 0;
  for (char c : pid_text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Ten digits can reach 9999999999, beyond a 32-bit pid, so such a value is refused instead of
  // being handed to kill.
  if (value > 0x7FFFFFFF) return false;
  // After the checks above, pid_text is exactly the digits that were parsed, e.g. "4213", so it is
  // passed unchanged.
  Command kill{.program = "kill", .args = {"-0", std::string(pid_text)}, .search_path = true};
  auto run = run_to_end(kill);
  // A failure to run kill at all also counts as not alive.
  return run && run->status.success();
}

std::string config_path_string(const fs::path& path) {
  // On POSIX native() is the raw bytes, so only ill-formed UTF-8 and backslashes change; the
  // result goes inside the quoted path values of the configuration text.
  std::string text = lossy_utf8(path.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

bool run_database_shutdown(const fs::path& mariadb_dir, std::string_view port_text,
                           std::string_view root_password) {
  // The password travels in the child's environment rather than its arguments, so it is not on the
  // command line; --no-defaults keeps option files from changing host, port or user.
  Command admin{
      .program = mariadb_tool_path(mariadb_dir, "mariadb-admin"),
      .args = {"--no-defaults", "--host=127.0.0.1", "--port=" + std::string(port_text),
               "--user=root", "shutdown"},
      .env = {{"MYSQL_PWD", std::string(root_password)}},
      .out = Stdio::discard(),
      .err = Stdio::discard(),
  };
  auto child = spawn(admin);
  // A failed spawn and a nonzero exit both give false; the caller decides whether to kill.
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

void stop_database(const fs::path& mariadb_dir, uint16_t port, std::string_view root_password,
                   Child& server) {
  // A failed admin shutdown falls back to a kill, and the wait follows in both cases, so the child
  // is reaped. After a successful shutdown the wait blocks until the server exits by itself.
  if (!run_database_shutdown(mariadb_dir, std::to_string(port), root_password)) {
    (void)server.kill();
  }
  (void)server.wait();
}

std::string config_port_text(std::string_view config_text) {
  // Only the first matching line counts, whatever section it is in; e.g. the line port="3307"
  // yields 3307, and a bare port= yields the same empty text as no line at all.
  for (std::string_view line : split_env_lines(config_text)) {
    if (!line.starts_with("port=")) continue;
    std::string_view value = trim(line.substr(5));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

void shut_down_leftover_server(const fs::path& data_dir, const fs::path& mariadb_dir,
                               std::string_view root_password) {
  // A missing or unreadable pid file reads as empty and ends the step at once.
  const std::string pid_text(trim(read_file(data_dir / "database.pid").value_or("")));
  if (pid_text.empty() || !is_process_alive(pid_text)) return;
  // The port comes from the previous configuration, where the leftover server was told to listen.
  // An empty port text still runs the admin tool, whose result is ignored.
  const std::string port_text =
      config_port_text(read_file(database_config_path(data_dir)).value_or(""));
  (void)run_database_shutdown(mariadb_dir, port_text, root_password);
  // Polls every 300 ms for at most 30 s, then returns whether or not the process has ended.
  const auto noted = std::chrono::steady_clock::now();
  while (is_process_alive(pid_text) &&
         std::chrono::steady_clock::now() - noted < 30s) {
    std::this_thread::sleep_for(300ms);
  }
}

fs::path database_config_path(const fs::path& data_dir) { return data_dir / "mariadb.cnf"; }

Result<std::string> database_config_text(const fs::path& data_dir, const fs::path& mariadb_dir,
                                         uint16_t port, const fs::path& server_data) {
  // Each path value goes through quoted(), so a space in a folder name stays inside one value.
  auto quoted = [](const fs::path& p) { return "\"" + config_path_string(p) + "\""; };
  auto temp = temp_folder();
  if (!temp) return fail(temp.error());
  // The socket name carries the port, so servers on different ports never share a socket file.
  const fs::path socket = *temp / ("vantiro-" + std::to_string(port) + ".sock");
  std::string text;
  text += "[mariadbd]\n";
  text += "basedir=" + quoted(mariadb_dir) + "\n";
  // Only the data folder changes with server_data; the log and the pid file stay in data_dir
  // either way.
  text += "datadir=" + quoted(server_data.empty() ? data_dir / "database" : server_data) + "\n";
  text += "port=" + std::to_string(port) + "\n";
  text += "bind-address=127.0.0.1\n";
  text += "skip-name-resolve\n";
  text += "log-error=" + quoted(data_dir / "database.log") + "\n";
  // This pid file is what shut_down_leftover_server and stop_cut_short_server read on a later
  // launch.
  text += "pid-file=" + quoted(data_dir / "database.pid") + "\n";
  text += "socket=\"" + socket.string() + "\"\n";
  text += "character-set-server=utf8mb4\n";
  text += "collation-server=utf8mb4_general_ci\n";
  text += "sql_mode=\"\"\n";
  text += "innodb_buffer_pool_size=128M\n";
  return text;
}

Status write_database_config(const fs::path& data_dir, const fs::path& mariadb_dir, uint16_t port,
                             const fs::path& server_data) {
  auto text = database_config_text(data_dir, mariadb_dir, port, server_data);
  if (!text) return fail(text.error());
  return write_file(database_config_path(data_dir), *text, 0666);
}

std::string database_start_error_text(std::string_view system_error) {
  return "could not start the database: " + std::string(system_error);
}

Result<Child> start_database_server(const fs::path& mariadb_dir, const fs::path& config_path,
                                    uint16_t port) {
  Command server{
      .program = mariadb_tool_path(mariadb_dir, "mariadbd"),
      .args = {"--defaults-file=" + config_path.string()},
      .out = Stdio::discard(),
      .err = Stdio::discard(),
  };
  auto child = spawn(server);
  // A failed spawn carries the system error; a server that never answers gets the text pointing to
  // database.log.
  if (!child) return fail(database_start_error_text(child.error()));
  // Exited and TimedOut are handled alike: the server is killed and reaped before the failure is
  // returned.
  if (wait_for_port(port, 60, *child) != PortWait::Up) {
    (void)child->kill();
    (void)child->wait();
    return fail(std::string(kDatabaseDidNotStartText));
  }
  return std::move(*child);
}

}  // namespace vantiro::local
