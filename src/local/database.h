#pragma once
// The local database server: a leftover server of an earlier launch, free local ports, the
// configuration file, starting the server and waiting for it, and shutting it down.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace vantiro::local {

enum class PortWait { Up, Exited, TimedOut };

// A port on 127.0.0.1 that is free at the moment of asking (the system picks it).
Result<uint16_t> pick_free_port();

// Tries 127.0.0.1:port (300 ms per attempt, 200 ms apart) until it connects (Up), the
// child ends (Exited) or `limit_seconds` whole seconds have passed (TimedOut). The limit
// is tested before each attempt, so a limit of 0 never tries.
PortWait wait_for_port(uint16_t port, unsigned limit_seconds, Child& child);

// Runs the system "kill -0 <pid_text>" (found through PATH): true only when it exits 0.
// A text that is not one process id (a positive decimal number) is never alive.
bool is_process_alive(std::string_view pid_text);

// The path as UTF-8 (ill-formed bytes as U+FFFD) with every "\" turned into "/".
std::string config_path_string(const std::filesystem::path& path);

// "mariadb-admin --no-defaults --host=127.0.0.1 --port=<port_text> --user=root shutdown",
// with the password in MYSQL_PWD of its environment only. True when it exits 0.
bool run_database_shutdown(const std::filesystem::path& mariadb_dir, std::string_view port_text,
                           std::string_view root_password);

// Shuts the server down through the admin tool, kills it when that fails, and waits for it.
void stop_database(const std::filesystem::path& mariadb_dir, uint16_t port,
                   std::string_view root_password, Child& server);

// The port text of the first line starting "port=" (trimmed, then stripped of double
// quotes at both ends); the empty text when there is none.
std::string config_port_text(std::string_view config_text);

// Shuts down a server that an earlier launch left running on this data folder, found
// through "database.pid" and the port in the old "mariadb.cnf", and waits up to 30 s for it
// to end. Never fails, never kills.
void shut_down_leftover_server(const std::filesystem::path& data_dir,
                               const std::filesystem::path& mariadb_dir,
                               std::string_view root_password);

std::filesystem::path database_config_path(const std::filesystem::path& data_dir);

// The 13 lines of "mariadb.cnf" for a server on `server_data` (empty: the data folder
// "database"; a first run names its fresh folder), its socket in the temporary folder. An
// error when the temporary folder cannot be used.
Result<std::string> database_config_text(const std::filesystem::path& data_dir,
                                         const std::filesystem::path& mariadb_dir, uint16_t port,
                                         const std::filesystem::path& server_data = {});

// Writes "mariadb.cnf" in the data folder (created or replaced).
Status write_database_config(const std::filesystem::path& data_dir,
                             const std::filesystem::path& mariadb_dir, uint16_t port,
                             const std::filesystem::path& server_data = {});

// "could not start the database: {}"
std::string database_start_error_text(std::string_view system_error);

inline constexpr std::string_view kDatabaseDidNotStartText =
    "the database did not start \xE2\x80\x94 see database.log";

// Starts "mariadbd --defaults-file=<cnf>" (stdout and stderr discarded) and waits up to
// 60 s for its port. Any outcome but Up kills the server, waits for it and fails.
Result<Child> start_database_server(const std::filesystem::path& mariadb_dir,
                                    const std::filesystem::path& config_path, uint16_t port);

}  // namespace vantiro::local
