#pragma once
// The first start in a local data folder: creating the server's data folder with the
// installation's initialiser, then the product's database and accounts through the client.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"
#include "local/secrets.h"

namespace vantiro::local {

// <temporary folder>/vantiro-<name>-<this process's pid>
Result<std::filesystem::path> temp_alias_path(std::string_view name);

inline constexpr std::string_view kTempFolderSpaceText =
    "the temporary folder's path has a space in it";

// The path itself when its text holds no Unicode white space; otherwise a symbolic link
// at temp_alias_path(name) that points to it (replacing a file or link left there), checked
// to be this user's own link before anything follows it.
Result<std::filesystem::path> create_space_free_alias(const std::filesystem::path& path,
                                                      std::string_view name);

// "could not create the database: {}"
std::string database_create_error_text(std::string_view system_error);

inline constexpr std::string_view kDatabaseCreateFailedText =
    "could not create the database \xE2\x80\x94 see install.log";

// The name of the fresh data folder that a first run makes beside "database" begins so.
inline constexpr std::string_view kFreshDataPrefix = "database.new-";

// Throws away what an earlier first run left behind (a server of its still running on its
// folder, its half-made folder, a data folder "database" without "mysql"), makes a fresh
// folder beside "database" and runs "mariadb-install-db" on it (output in "install.log").
// Answers the fresh folder; on an error no fresh folder is left.
Result<std::filesystem::path> initialise_fresh_data_folder(const std::filesystem::path& data_dir,
                                                           const std::filesystem::path& mariadb_dir);

// Decides whether this start is a first run ("database"/"mysql" cannot be found) and, if
// so, runs the whole first run: the initialiser on a fresh folder, a server on it, the setup
// statements, the server's shutdown, and only then the move of the folder into place as
// "database". So "database"/"mysql" appears only once a first run has fully succeeded, and
// a first run cut short at any point is done again by the next start. Answers true after a
// first run, false when the data folder was installed already. No server runs after it.
Result<bool> create_database_if_first_run(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& mariadb_dir,
                                          const Secrets& secrets);

// The text inside single quotes of an SQL string literal: "'" and "\" escaped with "\".
std::string sql_quote_escape(std::string_view value);

// The seven setup statements, one a line.
std::string first_run_statements(std::string_view root_password, std::string_view db_password);

// Sends the statements to "mariadb --no-defaults --host=127.0.0.1 --port=<port> --user=root"
// on its standard input. Failure: the client's standard error (lossy UTF-8, as written),
// or the system error's text.
Status run_setup_sql(const std::filesystem::path& mariadb_dir, uint16_t port,
                     std::string_view statements);

}  // namespace vantiro::local
