#pragma once
// Single-instance activation over a local socket named after the application's identifier,
// in a folder that only the user can enter ($XDG_RUNTIME_DIR when it is set and private,
// else /tmp/<identifier>-<uid>).
//
// A launch takes a lock file beside the socket, then tries to connect: when a copy answers,
// the launch sends it its arguments and working folder and is done; when nobody answers, a
// stale socket is removed and this launch binds and listens before the lock is released, so
// that any number of simultaneous launches leave exactly one listening copy.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace asio {
class io_context;
}

namespace vantiro::fw {

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  enum class Outcome { Primary, HandedOver };

  // The folder for the socket, created (mode 0700) when missing; an error when it is not a
  // private folder of this user.
  static Result<std::string> socket_dir(const std::string& identifier);

  // Claims the identifier. Primary: this process now listens (call `serve`). HandedOver:
  // a running copy took the arguments. An error: no single-instance activation this run.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::string& identifier,
                                                       const std::vector<std::string>& args,
                                                       const std::string& cwd, Outcome& outcome);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Accepts hand-overs on the context's threads; the handler runs there.
  void serve(asio::io_context& io, Handler handler);
  // Stops listening and removes the socket (only when it is still the one this copy bound).
  void cleanup();
  const std::string& socket_path() const { return path_; }

 private:
  SingleInstance() = default;
  struct Listener;
  std::string path_;
  int fd_ = -1;
  unsigned long long inode_ = 0;
  std::shared_ptr<Listener> listener_;
};

}  // namespace vantiro::fw
