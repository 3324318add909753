/*
 * Implements the helpers that tests share: polling with a deadline, self-removing mkdtemp folders,
 * and an environment guard that restores variables in reverse order. It also provides whole-file
 * text I/O over base/files, running a command to its end through the process facility, and a
 * loopback TCP listener that leaves connections in its backlog until a test takes them. read_text
 * turns a read failure into empty text, while write_text throws, so a missing log only shortens
 * output but an unwritten input fails the test.
 */
#include "fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/net.h"

namespace vantiro::testing {

namespace fs = std::filesystem;

// done is checked before the clock, so a condition that already holds returns true even with limit
// 0. After the last sleep passes the deadline, done gets one more check before false.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// An empty parent means temp_directory_path. mkdtemp rewrites the six X in place, which is why
// pattern is a mutable string that becomes path_ only on success.
TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  const fs::path base = parent.empty() ? fs::temp_directory_path() : parent;
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("No test folder could be made in " + base.string() + ".");
  path_ = pattern;
}

TempDir::~TempDir() {
  if (keep_) return;
  std::error_code ec;
  // Owner permissions are added back first, so remove_all can enter and empty a folder that a test
  // made unreadable or unwritable. Errors go to ec instead of exceptions.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);  // a test may have narrowed it
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }

ScopedEnv::ScopedEnv(std::initializer_list<Setting> settings) {
  for (const auto& [name, value] : settings) set(name, value);
}

// The old value is saved before the change, as nullopt when the variable was unset, so the
// destructor can unset a variable that did not exist.
void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // Last set first, so that a name given twice gets back its first earlier value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

std::string read_text(const fs::path& path) {
  auto text = vantiro::read_file(path);
  return text ? std::move(*text) : std::string();
}

// Folder creation errors are ignored here; they surface as the write's error instead.
void write_text(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
  }
  if (auto written = vantiro::write_file(path, text); !written) {
    throw std::runtime_error(path.string() + " cannot be written: " + written.error());
  }
}

// An empty argv returns status -1 with no output. When the run fails, err holds the facility's
// message and status stays -1.
CommandOutput run_command(const std::vector<std::string>& argv, const std::vector<EnvEntry>& env, bool inherit_env) {
  CommandOutput result;
  if (argv.empty()) return result;
  Command command;
  command.program = argv[0];
  command.args.assign(argv.begin() + 1, argv.end());
  command.search_path = argv[0].find('/') == std::string::npos;
  command.inherit_env = inherit_env;
  command.env = env;
  command.in = Stdio::discard();
  auto done = run_to_end(std::move(command));
  if (!done) {
    result.err = done.error();
    return result;
  }
  result.status = done->status.code_or_minus_one();
  result.out = std::move(done->out);
  result.err = std::move(done->err);
  return result;
}

// The MariaDB runtime is made first, and its failure returns false before any folder is created.
bool make_local_resources(const fs::path& root, const fs::path& engine) {
  const fs::path rt = root / "local-runtime";
  const CommandOutput made =
      run_command({"bash", VANTIRO_SOURCE_DIR "/scripts/make-mariadb-runtime.sh", (rt / "mariadb").string()});
  if (made.status != 0) {
    std::cerr << made.err;
    return false;
  }
  fs::create_directories(rt / "engine" / "app");
  fs::create_directories(rt / "dashboard");
  fs::copy_file(engine, rt / "engine" / "vantiro-engine");
  return true;
}

// SO_REUSEADDR is set only for a fixed port, so a port held by an earlier run's lingering
// connection can be bound again. With port 0 the kernel chooses the port, and getsockname reads it
// back into port_. A failed bind on a fixed port returns with fd_ empty instead of throwing.
LoopbackListener::LoopbackListener(int backlog, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("The test listener has no socket.");
  if (port != 0) {
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in a = loopback_address(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (port != 0) return;  // the port is taken: ok() says so
    throw std::runtime_error("The test listener cannot bind 127.0.0.1.");
  }
  if (::listen(fd.get(), backlog) != 0) throw std::runtime_error("The test listener cannot listen on 127.0.0.1.");
  socklen_t size = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &size);
  port_ = ntohs(a.sin_port);
  fd_ = std::move(fd);
}

// A timeout of 0 makes poll return at once; a result of 1 means the listening socket is readable,
// that is, a connection is waiting.
bool LoopbackListener::has_pending_connection() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The accepted socket closes when c leaves scope. The result is false on timeout, on a poll error
// or on a failed accept.
bool LoopbackListener::connected_within(std::chrono::milliseconds limit) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return c.valid();
}

// Stops at the first failed accept, so the count covers only the connections actually taken.
size_t LoopbackListener::take_connections() {
  size_t n = 0;
  while (has_pending_connection()) {
    UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) break;
    ++n;
  }
  return n;
}

std::string invoice_html(int rows) {
  std::string body;
  char row[512];
  for (int i = 1; i <= rows; ++i) {
    std::snprintf(row, sizeof row,
                  "<tr><td>%d</td><td><div>Product line %03d</div><div class=n>Batch B-%03d</div></td>"
                  "<td>2</td><td>%d.50</td></tr>",
                  i, i, i, i * 3);
    body += row;
  }
  return "<!doctype html><html><head><meta charset=utf-8><title>Invoice</title><style>"
         "body{font:13px/1.3 sans-serif;margin:32px} table{width:100%;border-collapse:collapse}"
         "td{border-bottom:1px solid #ddd;padding:6px} .n{color:#666;font-size:.85em}"
         "</style></head><body><h1>Invoice 12/2024</h1><p>Billed to: Asha Traders, Pune</p>"
         "<table>" + body + "</table><p>Total due: ₹ 1,234.50</p></body></html>";
}

}  // namespace vantiro::testing
