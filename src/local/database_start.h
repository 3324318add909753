#pragma once
// The database steps of a local start, in their order: first-run creation, the leftover
// server, the port, "mariadb.cnf", the server start and, on a first run, the setup.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/process.h"
#include "base/result.h"
#include "local/secrets.h"

namespace vantiro::local {

struct RunningDatabase {
  Child server;
  uint16_t port = 0;
  bool first_run = false;
};

// Every failure has already undone what it started: no server runs after an error.
Result<RunningDatabase> bring_up_database(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& mariadb_dir,
                                          const Secrets& secrets);

}  // namespace vantiro::local
