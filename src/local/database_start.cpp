/*
 * Brings the database up for a local start by running, in order, first-run creation, the leftover
 * server's shutdown, a new port, a rewritten configuration and the server start. The result
 * carries the running child, its port and whether this was a first run.
 */
#include "local/database_start.h"

#include "local/database.h"
#include "local/first_run.h"

namespace vantiro::local {

Result<RunningDatabase> bring_up_database(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& mariadb_dir,
                                          const Secrets& secrets) {
  const std::string root_password = secret_value(secrets, "DB_ROOT_PASSWORD");
  auto first_run = create_database_if_first_run(data_dir, mariadb_dir, secrets);
  if (!first_run) return fail(first_run.error());
  // This runs before write_database_config, so the old configuration still gives the leftover
  // server's port.
  shut_down_leftover_server(data_dir, mariadb_dir, root_password);
  auto port = pick_free_port();
  if (!port) return fail(port.error());
  if (auto written = write_database_config(data_dir, mariadb_dir, *port); !written)
    return fail(written.error());
  auto server = start_database_server(mariadb_dir, database_config_path(data_dir), *port);
  if (!server) return fail(server.error());
  return RunningDatabase{std::move(*server), *port, *first_run};
}

}  // namespace vantiro::local
