/*
 * Builds the private printing world that the printing tests run against. A gtest global
 * environment, registered during static initialisation, gives libcups its own HOME, client
 * configuration folder and TMPDIR, and points it at a socket where no scheduler listens.
 * use_private_cups starts one Scheduler on its first call: the Scheduler runs the setup script,
 * spawns cupsd in the foreground with its own configuration, and waits until the cupsd domain
 * socket answers. The environment owns the scheduler, so cupsd lives until the environment's
 * TearDown, after all tests. The job helpers poll the scheduler through libcups on the default
 * connection.
 */
#include "printing_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/fatal.h"
#include "base/process.h"
#include "fixtures.h"
#include "job_listener.h"

namespace vantiro::printing::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantiro::testing::CommandOutput;
using vantiro::testing::read_text;
using vantiro::testing::run_command;
using vantiro::testing::TempDir;
using vantiro::testing::wait_until;
using vantiro::testing::write_text;

// Answers whether something accepts a stream connection on the Unix socket at path. A failed
// socket() gives false, and so does a path too long for sun_path with its terminating NUL, rather
// than connecting to a truncated address. The connection closes again when fd leaves scope.
bool socket_answers(const fs::path& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (!fd || text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The scheduler as a child of this process; should the test process die first, the test
// guard (tests/support/test_guard.cpp) ends it, so an aborted test leaves no cupsd behind.
class Scheduler {
 public:
  // Members are built before this body runs, so state_ can point at both listeners. configure
  // passes their ports to the setup script, so the queues are written to send to these listeners
  // before start launches cupsd.
  Scheduler() {
    state_.dir = dir_.path();
    state_.raw = &raw_;
    state_.pdf = &pdf_;
    configure();
    start();
  }

  // cupsd is stopped with SIGTERM and reaped here, before the members are destroyed. dir_ is
  // destroyed last, so keep() still takes effect and leaves the folder and its logs on disk.
  ~Scheduler() {
    if (cupsd_.running()) {
      (void)cupsd_.signal(SIGTERM);
      (void)cupsd_.wait();
    }
    if (std::getenv("VANTIRO_KEEP_CUPS") != nullptr) {
      dir_.keep();
      std::cerr << "private cupsd folder kept: " << dir_.path() << "\n";
    }
  }

  PrivateCups& state() { return state_; }

 private:
  // The script's standard output is saved as setup.txt in the folder whatever the outcome. A
  // non-zero exit prints its standard error and reports through fatal.
  void configure() {
    const CommandOutput setup =
        run_command({"bash", VANTIRO_SOURCE_DIR "/scripts/cups-private.sh", "setup", dir_.path().string(),
                     std::to_string(raw_.port()), std::to_string(pdf_.port())});
    write_text(dir_ / "setup.txt", setup.out);
    if (setup.status != 0) {
      std::cerr << setup.err;
      fatal("The private cupsd could not be configured.");
    }
  }

  void start() {
    // The one descriptor serves as both standard output and standard error of cupsd.
    Fd log(::open((dir_ / "log/cupsd.stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!log) fatal("The private cupsd has no log file.");
    // -f keeps cupsd in the foreground, so it stays this process's child and can be signalled and
    // reaped. -c and -s name the two configuration files that the setup script wrote.
    auto started = spawn(Command{.program = "/usr/sbin/cupsd",
                                 .args = {"-f", "-c", (dir_ / "etc/cupsd.conf").string(), "-s",
                                          (dir_ / "etc/cups-files.conf").string()},
                                 .in = Stdio::discard(),
                                 .out = Stdio::from_fd(log.get()),
                                 .err = Stdio::from_fd(log.get())});
    if (!started) fatal("The private cupsd could not be started: " + started.error());
    cupsd_ = std::move(*started);
    // server is set only after a successful spawn; use_private_cups hands this value to
    // CUPS_SERVER.
    const fs::path socket = dir_ / "cups.sock";
    state_.server = socket.string();
    bool ended = false;
    // Polls every 20 ms for up to 20 s. The lambda also ends the wait once try_wait reports an
    // exit status, so a cupsd that dies at once fails quickly rather than after the whole limit,
    // and ended tells the two failures apart.
    const bool listening = wait_until(
        [&] {
          if (socket_answers(socket)) return true;
          auto st = cupsd_.try_wait();
          ended = st && st->has_value();
          return ended;
        },
        20s);
    if (ended) fail_start("cupsd ended before it listened");
    if (!listening) fail_start("cupsd did not listen in 20 s");
  }

  // Prints cupsd's captured stderr and its error_log before failing; read_text gives empty text
  // for a log not yet written.
  [[noreturn]] void fail_start(const std::string& why) {
    std::cerr << read_text(dir_ / "log/cupsd.stderr") << read_text(dir_ / "log/error_log");
    fatal("The private cupsd could not be started: " + why + ".");
  }

  // Declared first, so it is built before the listeners and the child and destroyed after them.
  TempDir dir_{"vantiro-cups", "/tmp"};  // short: the socket path must fit
  JobListener raw_;
  JobListener pdf_;
  Child cupsd_;
  PrivateCups state_;
};

// Keeps libcups away from everything outside the test: ~/.cups/lpoptions and the system's
// client.conf and lpoptions would change the default destination or the server, and
// PRINTER or LPDEST would override the default. libcups reads HOME once per thread, so this
// runs before any test.
class PrintingEnvironment : public ::testing::Environment {
 public:
  // Falls back to /tmp when TMPDIR is unset or empty. It then replaces TMPDIR with a folder inside
  // the new root, so files that later tests make land under root_.
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    root_dir_ = std::make_unique<TempDir>("vantiro-printing", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    root_ = root_dir_->path();
    for (const char* sub : {"home", "client", "tmp"}) fs::create_directory(root_ / sub);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("CUPS_SERVERROOT", (root_ / "client").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::unsetenv("PRINTER");
    ::unsetenv("LPDEST");
    // Until a test calls use_private_cups, libcups points at a socket path on which nothing
    // listens.
    use_no_cups();
  }

  // cupsd is stopped before the client root folder is removed.
  void TearDown() override {
    scheduler.reset();
    root_dir_.reset();
  }

  std::unique_ptr<TempDir> root_dir_;
  fs::path root_;
  std::unique_ptr<Scheduler> scheduler;
};

// Made once, on the first call, and handed to gtest, which takes ownership. Because the pointer is
// static, every later call returns the same object.
PrintingEnvironment* environment() {
  static PrintingEnvironment* const instance = [] {
    auto* env = new PrintingEnvironment;
    ::testing::AddGlobalTestEnvironment(env);
    return env;
  }();
  return instance;
}

// Calling environment() during static initialisation registers it before the tests run, so its
// SetUp runs first even in a test binary where no test calls it.
[[maybe_unused]] const PrintingEnvironment* const registered = environment();

void point_cups_at(const std::string& server) {
  ::setenv("CUPS_SERVER", server.c_str(), 1);
  // libcups keeps the server it first read per thread; nullptr makes it read CUPS_SERVER
  // again and drops the connection to the previous one.
  cupsSetServer(nullptr);
}

}  // namespace

// The scheduler is made on the first call and kept for later tests. Each call points libcups at it
// again, because use_no_cups may have pointed libcups elsewhere in between.
PrivateCups& use_private_cups() {
  PrintingEnvironment* env = environment();
  if (!env->scheduler) env->scheduler = std::make_unique<Scheduler>();
  point_cups_at(env->scheduler->state().server);
  return env->scheduler->state();
}

void use_no_cups() { point_cups_at((environment()->root_ / "no-cupsd.sock").string()); }

fs::path private_tmp() { return environment()->root_ / "tmp"; }

// Lists every job of the queue, finished or not, on the default connection. A count of zero or
// less leaves the loop empty, and 0 comes back.
int last_job_id(const std::string& queue) {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  int last = 0;
  for (int i = 0; i < count; ++i) last = std::max(last, jobs[i].id);
  cupsFreeJobs(count, jobs);
  return last;
}

// Among the jobs with an id above after, the lowest id is chosen; with after taken from
// last_job_id just before a submit, that is the submitted job. For example, with after 7 and jobs
// 6, 8 and 9, job 8 is watched. It is returned only once its state is IPP_JSTATE_CANCELED or
// later, which means cancelled, aborted or completed.
std::optional<JobRecord> wait_for_job_end(const std::string& queue, int after,
                                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    std::optional<JobRecord> found;
    for (int i = 0; i < count; ++i) {
      if (jobs[i].id > after && (!found || jobs[i].id < found->id)) {
        found = JobRecord{jobs[i].id, jobs[i].title != nullptr ? jobs[i].title : "", jobs[i].state};
      }
    }
    cupsFreeJobs(count, jobs);
    if (found && found->state >= IPP_JSTATE_CANCELED) return found;
    // The deadline is checked after each fetch, so at least one look happens even when limit is
    // zero.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Each object's byte offset is recorded just before it is appended, so the xref table points at
// it. The table lists object 0 as free, then objects 1 to 5 in order, and /Length is counted from
// content itself.
std::string one_page_pdf() {
  const std::string content = "BT /F1 24 Tf 72 760 Td (Invoice 12) Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R"
      " /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    // Each entry is 20 bytes: a zero-padded ten-digit offset, a five-digit generation, the n flag
    // and a two-byte line end.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  // startxref holds the offset of the xref keyword, and /Size counts the five objects plus object
  // 0.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace vantiro::printing::testing
