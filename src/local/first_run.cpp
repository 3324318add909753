#include "local/first_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "local/runtime_layout.h"

namespace vantiro::local {

namespace fs = std::filesystem;

fs::path temp_alias_path(std::string_view name) {
  return temp_folder() /
         ("vantiro-" + std::string(name) + "-" + std::to_string(::getpid()));
}

Result<fs::path> create_space_free_alias(const fs::path& path, std::string_view name) {
  if (!has_white_space(lossy_utf8(path.native()))) return path;
  const fs::path alias = temp_alias_path(name);
  if (has_white_space(lossy_utf8(alias.native()))) return fail(std::string(kTempFolderSpaceText));
  ::unlink(alias.c_str());  // a file or link; a folder stays (and the link then fails)
  if (::symlink(path.c_str(), alias.c_str()) != 0) return fail(errno_text(errno));
  return alias;
}

std::string database_create_error_text(std::string_view system_error) {
  return "could not create the database: " + std::string(system_error);
}

namespace {

// Removes the aliases however the initialiser step ends.
struct AliasCleanup {
  ~AliasCleanup() {
    for (const char* name : {"base", "data"}) ::unlink(temp_alias_path(name).c_str());
  }
};

}  // namespace

Result<bool> create_database_if_first_run(const fs::path& data_dir, const fs::path& mariadb_dir) {
  const fs::path database = data_dir / "database";
  struct stat st;
  if (::stat((database / "mysql").c_str(), &st) == 0) return false;

  // A data folder without "mysql" is an initialiser run that did not finish: start afresh.
  remove_all_quietly(database);
  if (auto made = create_folders(database); !made) return fail(made.error());

  AliasCleanup cleanup;
  auto base = create_space_free_alias(mariadb_dir, "base");
  if (!base) return fail(base.error());
  auto data = create_space_free_alias(database, "data");
  if (!data) return fail(data.error());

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
  if (!status || !status->success()) return fail(std::string(kDatabaseCreateFailedText));
  return true;
}

std::string sql_quote_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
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

Status run_first_run_setup(const fs::path& data_dir, const fs::path& mariadb_dir, uint16_t port,
                           std::string_view root_password, const Secrets& secrets,
                           Child& server) {
  const std::string statements =
      first_run_statements(root_password, secret_value(secrets, "DB_PASSWORD"));
  auto ran = run_setup_sql(mariadb_dir, port, statements);
  if (ran) return {};
  (void)server.kill();
  (void)server.wait();
  remove_all_quietly(data_dir / "database");
  return fail("database setup failed: " + ran.error());
}

}  // namespace vantiro::local
