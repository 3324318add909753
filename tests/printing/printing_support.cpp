#include "printing_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/fatal.h"
#include "job_listener.h"

namespace vantiro::printing::testing {

namespace {

namespace fs = std::filesystem;

fs::path make_temp_dir(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fatal("No private test folder: " + pattern);
  return pattern;
}

bool socket_answers(const fs::path& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (!fd || text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The scheduler as a child of this process: it gets SIGTERM should the test process die
// first, so an aborted test leaves no cupsd behind.
class Scheduler {
 public:
  Scheduler() {
    dir_ = make_temp_dir("/tmp", "vantiro-cups-");  // short: the socket path must fit
    state_.dir = dir_;
    state_.raw = &raw_;
    state_.pdf = &pdf_;
    configure();
    start();
  }

  ~Scheduler() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (std::getenv("VANTIRO_KEEP_CUPS") == nullptr) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    } else {
      std::cerr << "private cupsd folder kept: " << dir_ << "\n";
    }
  }

  PrivateCups& state() { return state_; }

 private:
  void configure() {
    const std::string command = "bash '" VANTIRO_SOURCE_DIR "/scripts/cups-private.sh' setup '" +
                                dir_.string() + "' " + std::to_string(raw_.port()) + " " +
                                std::to_string(pdf_.port()) + " > '" + dir_.string() +
                                "/setup.txt'";
    if (std::system(command.c_str()) != 0) fatal("The private cupsd could not be configured.");
  }

  void start() {
    const std::string conf = (dir_ / "etc/cupsd.conf").string();
    const std::string files = (dir_ / "etc/cups-files.conf").string();
    std::vector<std::string> args = {"/usr/sbin/cupsd", "-f", "-c", conf, "-s", files};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Fd log(::open((dir_ / "log/cupsd.stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!log || !null) fatal("The private cupsd has no log file.");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) fatal("The private cupsd could not be started.");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(null.get(), 0);
      ::dup2(log.get(), 1);
      ::dup2(log.get(), 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    const fs::path socket = dir_ / "cups.sock";
    state_.server = socket.string();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!socket_answers(socket)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        fail_start("cupsd ended before it listened");
      }
      if (std::chrono::steady_clock::now() > deadline) fail_start("cupsd did not listen in 20 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  [[noreturn]] void fail_start(const std::string& why) {
    std::cerr << file_text(dir_ / "log/cupsd.stderr") << file_text(dir_ / "log/error_log");
    fatal("The private cupsd could not be started: " + why + ".");
  }

  fs::path dir_;
  JobListener raw_;
  JobListener pdf_;
  pid_t pid_ = -1;
  PrivateCups state_;
};

// Keeps libcups away from everything outside the test: ~/.cups/lpoptions and the system's
// client.conf and lpoptions would change the default destination or the server, and
// PRINTER or LPDEST would override the default. libcups reads HOME once per thread, so this
// runs before any test.
class PrintingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    root_ = make_temp_dir(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "vantiro-printing-");
    for (const char* sub : {"home", "client", "tmp"}) fs::create_directory(root_ / sub);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("CUPS_SERVERROOT", (root_ / "client").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::unsetenv("PRINTER");
    ::unsetenv("LPDEST");
    use_no_cups();
  }

  void TearDown() override {
    scheduler.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
  std::unique_ptr<Scheduler> scheduler;
};

PrintingEnvironment* environment() {
  static PrintingEnvironment* const instance = [] {
    auto* env = new PrintingEnvironment;
    ::testing::AddGlobalTestEnvironment(env);
    return env;
  }();
  return instance;
}

[[maybe_unused]] const PrintingEnvironment* const registered = environment();

void point_cups_at(const std::string& server) {
  ::setenv("CUPS_SERVER", server.c_str(), 1);
  // libcups keeps the server it first read per thread; nullptr makes it read CUPS_SERVER
  // again and drops the connection to the previous one.
  cupsSetServer(nullptr);
}

}  // namespace

PrivateCups& use_private_cups() {
  PrintingEnvironment* env = environment();
  if (!env->scheduler) env->scheduler = std::make_unique<Scheduler>();
  point_cups_at(env->scheduler->state().server);
  return env->scheduler->state();
}

void use_no_cups() { point_cups_at((environment()->root_ / "no-cupsd.sock").string()); }

fs::path private_tmp() { return environment()->root_ / "tmp"; }

int last_job_id(const std::string& queue) {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  int last = 0;
  for (int i = 0; i < count; ++i) last = std::max(last, jobs[i].id);
  cupsFreeJobs(count, jobs);
  return last;
}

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
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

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
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace vantiro::printing::testing
