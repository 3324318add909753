/*
 * Creates the database on a first run without leaving a half-made installation behind. The
 * initialiser runs on a fresh mkdtemp folder, reached through symbolic links in the temporary
 * folder when a path holds white space. A temporary server on that folder then sets the root and
 * engine passwords. Only after that server is stopped is the folder renamed to data_dir/database,
 * whose mysql subfolder marks an installed database. Leftovers of an earlier cut-short attempt are
 * cleared first, and guard objects remove the aliases and an unfinished folder on every return.
 */
#include "local/first_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "local/database.h"
#include "local/runtime_layout.h"

namespace vantiro::local {

namespace fs = std::filesystem;

Result<fs::path> temp_alias_path(std::string_view name) {
  auto temp = temp_folder();
  if (!temp) return fail(temp.error());
  // The pid suffix keeps the aliases of different processes apart, and within one process the same
  // name always gives the same path, which AliasCleanup relies on.
  return *temp / ("vantiro-" + std::string(name) + "-" + std::to_string(::getpid()));
}

Result<fs::path> create_space_free_alias(const fs::path& path, std::string_view name) {
  // A path without white space is used as it is, and no link is made.
  if (!has_white_space(lossy_utf8(path.native()))) return path;
  auto alias = temp_alias_path(name);
  if (!alias) return fail(alias.error());
  if (has_white_space(lossy_utf8(alias->native()))) return fail(std::string(kTempFolderSpaceText));
  ::unlink(alias->c_str());  // a file or link; a folder stays (and the link then fails)
  // symlink fails when something still sits at the alias path, such as a folder that unlink could
  // not remove.
  if (::symlink(path.c_str(), alias->c_str()) != 0) return fail(errno_text(errno));
  // The initialiser follows the link: it must be the one just made, by this user.
  struct stat st {};
  std::error_code ec;
  // Passes only for a symbolic link owned by the current user whose target equals path exactly;
  // any mismatch or read error fails.
  if (::lstat(alias->c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::getuid() ||
      fs::read_symlink(*alias, ec) != path || ec) {
    return fail("The link " + alias->string() + " is not this user's own, so it is not followed.");
  }
  return *alias;
}

std::string database_create_error_text(std::string_view system_error) {
  return "could not create the database: " + std::string(system_error);
}

namespace {

// Removes the aliases however the initialiser step ends.
struct AliasCleanup {
  ~AliasCleanup() {
    // Both names are unlinked even when no alias was made for them; unlinking a missing entry just
    // fails quietly.
    for (const char* name : {"base", "data"}) {
      if (auto alias = temp_alias_path(name)) ::unlink(alias->c_str());
    }
  }
};

// Removes a fresh data folder unless the first run came through.
struct FreshFolder {
  fs::path path;
  bool keep = false;
  ~FreshFolder() {
    // Errors are ignored here; keep is set only on the success path, so every early return removes
    // the folder.
    if (!keep) remove_all_quietly(path);
  }
};

// A server that a first run cut short left running on its fresh folder: named in
// "database.pid" and started with this data folder's "mariadb.cnf" (its command line says
// so; a process that merely took over the number is left alone). Its folder is thrown away,
// so it is killed outright; the wait (up to 30 s) ends when it is gone or a zombie.
void stop_cut_short_server(const fs::path& data_dir) {
  // An unreadable pid file gives the empty text, which is_process_alive refuses.
  const std::string pid_text(trim_unicode_space(read_file(data_dir / "database.pid").value_or("")));
  if (!is_process_alive(pid_text)) return;
  // The cmdline file holds the arguments separated by NUL bytes. Each one is compared whole with
  // the --defaults-file argument that start_database_server passes.
  auto cmdline = read_file("/proc/" + pid_text + "/cmdline");
  if (!cmdline) return;
  const std::string ours = "--defaults-file=" + database_config_path(data_dir).string();
  bool found = false;
  for (size_t at = 0; at < cmdline->size();) {
    size_t end = cmdline->find('\0', at);
    if (end == std::string::npos) end = cmdline->size();
    // e.g. "mariadbd\0--defaults-file=/d/mariadb.cnf\0" matches on its second argument.
    if (std::string_view(*cmdline).substr(at, end - at) == ours) found = true;
    at = end + 1;
  }
  if (!found) return;
  // pid_text has passed is_process_alive, so it is a canonical decimal within 32 bits and stol
  // cannot throw.
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  // A failed kill ends the step without waiting.
  if (::kill(pid, SIGKILL) != 0) return;
  const auto noted = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - noted < std::chrono::seconds(30)) {
    // A vanished stat file means the process was reaped. The state letter sits two characters
    // after the last ')', which is searched from the end because the command name can itself hold
    // ')'; 'Z' means exited but not yet reaped.
    auto stat = read_file("/proc/" + pid_text + "/stat");
    if (!stat) return;
    const size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

Result<fs::path> initialise_fresh_data_folder(const fs::path& data_dir, const fs::path& mariadb_dir) {
  // What an earlier first run left: its server, its fresh folder, a "database" without "mysql".
  stop_cut_short_server(data_dir);
  // Only called when data_dir/database has no mysql folder, so whatever sits there is partial and
  // is removed.
  remove_all_quietly(data_dir / "database");
  std::error_code ec;
  // An empty data_dir is iterated as the current folder; an iteration error sets ec and the loop
  // body never runs.
  for (const auto& entry : fs::directory_iterator(data_dir.empty() ? fs::path(".") : data_dir, ec)) {
    if (entry.path().filename().string().starts_with(kFreshDataPrefix)) remove_all_quietly(entry.path());
  }

  std::string pattern = (data_dir / (std::string(kFreshDataPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(errno_text(errno));
  // From here on any failed return removes the new folder.
  FreshFolder fresh{pattern};

  // Declared after fresh, so the aliases are removed before the folder is.
  AliasCleanup cleanup;
  auto base = create_space_free_alias(mariadb_dir, "base");
  if (!base) return fail(base.error());
  auto data = create_space_free_alias(fresh.path, "data");
  if (!data) return fail(data.error());

  // The initialiser's output replaces install.log from any earlier attempt. The duplicated
  // descriptor gives stdout and stderr one shared file offset, as in spawn_engine.
  auto log = open_file(data_dir / "install.log", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!log) return fail(log.error());
  UniqueFd log_again(::fcntl(log->get(), F_DUPFD_CLOEXEC, 0));
  if (!log_again) return fail(errno_text(errno));

  Command initialiser{
      .program = mariadb_tool_path(mariadb_dir, "mariadb-install-db"),
      .args = {"--no-defaults", "--basedir=" + base->string(), "--datadir=" + data->string(),
               "--auth-root-authentication-method=normal", "--skip-test-db"},
      .out = Stdio::from_fd(log->get()),
      .err = Stdio::from_fd(log_again.get()),
  };
  auto child = spawn(initialiser);
  if (!child) return fail(database_create_error_text(child.error()));
  auto status = child->wait();
  // A nonzero exit gives a fixed text rather than the tool's output, which stays in install.log.
  if (!status || !status->success()) return fail(std::string(kDatabaseCreateFailedText));
  fresh.keep = true;
  return fresh.path;
}

Result<bool> create_database_if_first_run(const fs::path& data_dir, const fs::path& mariadb_dir,
                                          const Secrets& secrets) {
  const fs::path database = data_dir / "database";
  struct stat st;
  // When data_dir/database/mysql exists, the database is installed, nothing is created and the
  // result is false.
  if (::stat((database / "mysql").c_str(), &st) == 0) return false;

  auto made = initialise_fresh_data_folder(data_dir, mariadb_dir);
  if (!made) return fail(made.error());
  // A second guard on the same folder: the one inside initialise_fresh_data_folder was released on
  // success, and this one removes the folder unless the rename below succeeds.
  FreshFolder fresh{*made};

  // A server of its own on the fresh folder, for the accounts.
  const std::string root_password = secret_value(secrets, "DB_ROOT_PASSWORD");
  auto port = pick_free_port();
  if (!port) return fail(port.error());
  // The configuration names the fresh folder for now; bring_up_database rewrites it afterwards for
  // data_dir/database.
  if (auto written = write_database_config(data_dir, mariadb_dir, *port, fresh.path); !written)
    return fail(written.error());
  auto server = start_database_server(mariadb_dir, database_config_path(data_dir), *port);
  if (!server) return fail(server.error());
  const std::string statements =
      first_run_statements(root_password, secret_value(secrets, "DB_PASSWORD"));
  // run_setup_sql connects as root with no password, and on its failure the server is killed
  // rather than shut down.
  if (auto ran = run_setup_sql(mariadb_dir, *port, statements); !ran) {
    (void)server->kill();
    (void)server->wait();
    return fail("database setup failed: " + ran.error());
  }
  // The shutdown uses the root password that the statements have just set.
  stop_database(mariadb_dir, *port, root_password, *server);

  // Complete: only now does the folder that marks an installed database appear.
  if (auto moved = rename_durably(fresh.path, database); !moved) return fail(moved.error());
  fresh.keep = true;
  return true;
}

std::string sql_quote_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Each quote and backslash gets a backslash before it, e.g. a'b\c becomes a\'b\\c, so the
    // value stays inside a single-quoted SQL string.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string first_run_statements(std::string_view root_password, std::string_view db_password) {
  const std::string root = sql_quote_escape(root_password);
  const std::string engine = sql_quote_escape(db_password);
  std::string sql;
  sql += "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + root + "';\n";
  sql += "ALTER USER IF EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '" + root + "';\n";
  sql += "ALTER USER IF EXISTS 'root'@'::1' IDENTIFIED BY '" + root + "';\n";
  sql += "CREATE DATABASE IF NOT EXISTS vantiro CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;\n";
  sql += "CREATE USER IF NOT EXISTS 'engine'@'127.0.0.1' IDENTIFIED BY '" + engine + "';\n";
  sql += "GRANT ALL ON vantiro.* TO 'engine'@'127.0.0.1';\n";
  sql += "GRANT SHUTDOWN ON *.* TO 'engine'@'127.0.0.1';\n";
  return sql;
}

Status run_setup_sql(const fs::path& mariadb_dir, uint16_t port, std::string_view statements) {
  Command client{
      .program = mariadb_tool_path(mariadb_dir, "mariadb"),
      .args = {"--no-defaults", "--host=127.0.0.1", "--port=" + std::to_string(port),
               "--user=root"},
      .in = Stdio::pipe(),
      .out = Stdio::discard(),
      .err = Stdio::pipe(),
  };
  auto child = spawn(client);
  if (!child) return fail(child.error());
  auto done = communicate(*child, statements);
  if (!done) return fail(done.error());
  if (!done->status.success()) return fail(lossy_utf8(done->err));
  return {};
}

}  // namespace vantiro::local
