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
std::filesystem::path temp_alias_path(std::string_view name);

inline constexpr std::string_view kTempFolderSpaceText =
    "the temporary folder's path has a space in it";

// The path itself when its text holds no Unicode white space; otherwise a symbolic link
// at temp_alias_path(name) that points to it (replacing a file or link left there).
Result<std::filesystem::path> create_space_free_alias(const std::filesystem::path& path,
                                                      std::string_view name);

// "could not create the database: {}"
std::string database_create_error_text(std::string_view system_error);

inline constexpr std::string_view kDatabaseCreateFailedText =
    "could not create the database \xE2\x80\x94 see install.log";

// Decides whether this start is a first run ("database"/"mysql" cannot be found) and, if
// so, makes the data folder afresh with "mariadb-install-db" (output in "install.log").
// Answers true on a first run whose data folder is ready, false when it was there already.
Result<bool> create_database_if_first_run(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& mariadb_dir);

// The text inside single quotes of an SQL string literal: "'" and "\" escaped with "\".
std::string sql_quote_escape(std::string_view value);

// The seven setup statements, one a line.
std::string first_run_statements(std::string_view root_password, std::string_view db_password);

// Sends the statements to "mariadb --no-defaults --host=127.0.0.1 --port=<port> --user=root"
// on its standard input. Failure: the client's standard error (lossy UTF-8, as written),
// or the system error's text.
Status run_setup_sql(const std::filesystem::path& mariadb_dir, uint16_t port,
                     std::string_view statements);

// Runs the setup statements. On failure the server is killed and waited for and the data
// folder's "database" is removed, so that the next start is a first run again; the error is
// "database setup failed: {}".
Status run_first_run_setup(const std::filesystem::path& data_dir,
                           const std::filesystem::path& mariadb_dir, uint16_t port,
                           std::string_view root_password, const Secrets& secrets,
                           Child& server);

}  // namespace vantiro::local
