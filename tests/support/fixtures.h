#pragma once
// Small fixtures that tests of every folder share: a fresh folder removed at the end, an
// environment guard, whole text files read and written, polling for a condition, and a
// listening socket on 127.0.0.1.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/process.h"

namespace vantiro::testing {

using namespace std::chrono_literals;

// How long a test waits for something that should happen; it never measures how long it took.
inline constexpr std::chrono::milliseconds kPatience = 40s;

// Polls `done` every 20 ms until it holds or the time is up.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

// A fresh folder "<prefix>-XXXXXX" in the temporary folder (TMPDIR, else /tmp), or in
// `parent` when one is given; removed with everything in it at the end. The prefix may hold
// a space (paths with spaces are among what tests try).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vantiro-test", const std::filesystem::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // Leaves the folder in place at the end, to be looked into after a run.
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// Sets (or, with no value, clears) environment variables for the life of the guard, and puts
// back what was there before.
class ScopedEnv {
 public:
  using Setting = std::pair<std::string, std::optional<std::string>>;
  ScopedEnv(const std::string& name, std::optional<std::string> value);
  explicit ScopedEnv(std::initializer_list<Setting> settings);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // One more setting, put back with the others.
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<Setting> saved_;
};

// The bytes of a text, as the byte-span interfaces take them.
inline std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The whole file as text; empty when it cannot be read (a log or record not written yet).
std::string read_text(const std::filesystem::path& path);

// Writes the file whole, making its folder when missing; throws when it cannot be written,
// which fails the test that asked.
void write_text(const std::filesystem::path& path, std::string_view text);

// What a program run to its end answered: its exit status (-1 when it could not be started or
// a signal ended it), its standard output and its standard error.
struct CommandOutput {
  int status = -1;
  std::string out;
  std::string err;
  // Both streams, standard output first (what "2>&1" shows of a program that writes either).
  std::string out_and_err() const { return out + err; }
};

// Runs `argv` (the program looked up in the search path when it has no "/") through the
// process facility, never a shell, with standard input from /dev/null and this process's
// environment with `env` laid over it (or, without `inherit_env`, `env` alone).
CommandOutput run_command(const std::vector<std::string>& argv, const std::vector<EnvEntry>& env = {},
                          bool inherit_env = true);

// Fills `root` as the resource folder of a local run: "local-runtime" with Debian's MariaDB
// (scripts/make-mariadb-runtime.sh), the engine program `engine` and empty app and dashboard
// folders. False when the MariaDB folder could not be made.
bool make_local_resources(const std::filesystem::path& root, const std::filesystem::path& engine);

// A socket listening on 127.0.0.1 that accepts nothing by itself: connections wait in its
// backlog until a test takes them. Port 0 asks for any free port.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16, uint16_t port = 0);
  // False when the port could not be bound (another program has it).
  bool ok() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  uint16_t port() const { return port_; }
  // Whether a connection is waiting to be accepted (without blocking).
  bool has_pending_connection() const;
  // Waits up to `limit` for a connection, takes it and closes it.
  bool connected_within(std::chrono::milliseconds limit);
  // Takes every waiting connection out of the backlog and closes it; answers how many.
  size_t take_connections();

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// An invoice document of `rows` item rows, each with two lines ("Product line NNN" and
// "Batch B-NNN"), as the render tests and benchmarks draw it.
std::string invoice_html(int rows);

}  // namespace vantiro::testing
