#include "harness.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <httplib.h>
#include <stdexcept>
#include <thread>
#include <utility>
#include <fcntl.h>

extern char** environ;

namespace vantiro::testing {

namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vantiro-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Sandbox::Sandbox() {
  for (const auto& d : {home(), runtime_dir(), data_home(), config_home(), tmp()}) fs::create_directories(d);
  ::chmod(runtime_dir().c_str(), 0700);
}

std::map<std::string, std::string> Sandbox::env() const {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string key = kv.substr(0, eq);
    if (key.rfind("VANTIRO_", 0) == 0) continue;  // each test says what it wants
    env[key] = kv.substr(eq + 1);
  }
  env["HOME"] = home().string();
  env["XDG_RUNTIME_DIR"] = runtime_dir().string();
  env["XDG_DATA_HOME"] = data_home().string();
  env["XDG_CONFIG_HOME"] = config_home().string();
  env["XDG_CACHE_HOME"] = (root() / "cache").string();
  env["TMPDIR"] = tmp().string();
  env["NO_AT_BRIDGE"] = "1";
  // No background update check unless a test points the launch at its own update server.
  env["VANTIRO_TEST_UPDATE_ENDPOINTS"] = "";
  return env;
}

Process Process::spawn(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const fs::path& output) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  Process p;
  int rc = ::posix_spawn(&p.pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return p;
}

Process::Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
  }
  return *this;
}

Process::~Process() { kill(); }

std::optional<int> Process::wait_for_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  wait_until(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return status_.has_value();
      },
      limit);
  return status_;
}

bool Process::running() { return pid_ >= 0 && !wait_for_exit(0ms).has_value(); }

void Process::kill() {
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = -SIGKILL;
}

std::string app_binary() { return std::string(VANTIRO_BINARY_DIR) + "/vantiro"; }

Process launch_app(const Sandbox& sandbox, std::map<std::string, std::string> extra_env,
                   const std::vector<std::string>& args) {
  auto env = sandbox.env();
  for (auto& [k, v] : extra_env) env[k] = v;
  return Process::spawn(app_binary(), args, env, sandbox.root() / "app-output.log");
}

struct PageServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;  // guards `pages` and `hits`
  std::map<std::string, std::function<Reply()>> pages;
  std::vector<Hit> hits;
};

PageServer::PageServer() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Hit hit{req.path, {}, req.body};
    for (const auto& [k, v] : req.params) hit.params[k] = v;
    std::function<Reply()> page;
    {
      std::lock_guard lock(impl_->mutex);
      impl_->hits.push_back(hit);
      auto it = impl_->pages.find(req.path);
      if (it != impl_->pages.end()) page = it->second;
    }
    Reply reply = page ? page() : Reply{404, "not found", "text/plain"};
    res.status = reply.status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(reply.body, reply.content_type.c_str());
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  wait_until([this] { return impl_->server.is_running(); }, 5000ms);
}

PageServer::~PageServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string PageServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void PageServer::page(const std::string& path, std::function<Reply()> reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->pages[path] = std::move(reply);
}

void PageServer::page(const std::string& path, Reply reply) {
  page(path, [reply] { return reply; });
}

size_t PageServer::count(const std::string& path) const { return hits(path).size(); }

std::vector<PageServer::Hit> PageServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Hit> out;
  for (const auto& h : impl_->hits) {
    if (h.path == path) out.push_back(h);
  }
  return out;
}

std::optional<PageServer::Hit> PageServer::wait_for(const std::string& path, size_t n,
                                                    std::chrono::milliseconds limit) const {
  std::optional<Hit> found;
  wait_until(
      [&] {
        auto h = hits(path);
        if (h.size() >= n) found = h[n - 1];
        return found.has_value();
      },
      limit);
  return found;
}

std::vector<std::string> x_windows_named(const std::string& title) {
  std::vector<std::string> ids;
  std::string cmd = "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return ids;
  std::array<char, 64> line{};
  while (std::fgets(line.data(), line.size(), p) != nullptr) {
    std::string s(line.data());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (!s.empty()) ids.push_back(s);
  }
  ::pclose(p);
  return ids;
}

}  // namespace vantiro::testing
