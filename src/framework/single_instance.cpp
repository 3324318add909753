/*
 * Lets only one copy of the application run per user: a launch either hands its arguments to the
 * copy already running or becomes that copy. claim holds an exclusive flock on a lock file while
 * it tries to connect. If a copy answers, the launch sends one newline-ended JSON line with args
 * and cwd and waits for "ok\n". If nobody answers, it removes a stale socket and binds a new one.
 * serve hands the bound descriptor to a Listener, which accepts peers of the same uid on the
 * io_context's threads and passes each parsed message to the handler.
 */
#include "framework/single_instance.h"

#include "base/fd.h"
#include "base/json_text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace vantiro::fw {

namespace {

// Caps the read buffer: a line longer than 1 MiB with no newline makes async_read_until end with
// an error, and that connection is dropped without calling the handler.
constexpr size_t kMaxMessage = 1 << 20;
// A copy that is busy starting answers late; one that never answers is given up on.
constexpr int kAckTimeoutMs = 30000;

// lstat does not follow links, so a symlink to a folder fails the check. The folder must be owned
// by this user and have no group or other bits: 0700 passes, 0750 fails.
Status check_private_dir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail("The folder for the single-instance socket cannot be read: " + errno_text(errno) + ".");
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail("The folder for the single-instance socket is not private to this user: " + dir + ".");
  }
  return {};
}

// Retries after EINTR and after short sends. MSG_NOSIGNAL makes a closed peer give false instead
// of raising SIGPIPE.
bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until at least three bytes have arrived, and each poll waits up to kAckTimeoutMs. A
// timeout, an error or a close before three bytes gives false; otherwise the answer is true only
// when the reply starts with "ok\n".
bool read_ack(int fd) {
  std::string got;
  while (got.size() < 3) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kAckTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[8];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.rfind("ok\n", 0) == 0;
}

}  // namespace

// accept and serve_one capture shared_from_this, so pending operations keep the Listener alive
// even after SingleInstance drops its pointer.
struct SingleInstance::Listener : std::enable_shared_from_this<SingleInstance::Listener> {
  asio::local::stream_protocol::acceptor acceptor;
  Handler handler;

  Listener(asio::io_context& io, int fd, Handler h)
      : acceptor(io, asio::local::stream_protocol(), fd), handler(std::move(h)) {}

  void accept() {
    auto self = shared_from_this();
    acceptor.async_accept([self](const std::error_code& ec, asio::local::stream_protocol::socket socket) {
      if (ec) {
        // A cancellation or a closed acceptor ends the loop. Any other accept error falls through,
        // and accepting starts again.
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      } else {
        self->serve_one(std::move(socket));
      }
      self->accept();
    });
  }

  void serve_one(asio::local::stream_protocol::socket socket) {
    // Only this user's own launches may hand over.
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::getuid()) {
      return;
    }
    // The socket and buffer live on the heap and are captured by the completion handlers, so they
    // outlive this call.
    auto conn = std::make_shared<asio::local::stream_protocol::socket>(std::move(socket));
    auto buf = std::make_shared<asio::streambuf>(kMaxMessage);
    auto self = shared_from_this();
    asio::async_read_until(*conn, *buf, '\n', [self, conn, buf](const std::error_code& ec, size_t n) {
      if (ec) return;
      std::string line(asio::buffers_begin(buf->data()), asio::buffers_begin(buf->data()) + n);
      // With exceptions off, bad JSON parses to a discarded value, which is not an object. args
      // and cwd then stay empty, and the handler still runs.
      auto msg = nlohmann::json::parse(line, nullptr, false);
      std::vector<std::string> args;
      std::string cwd;
      if (msg.is_object()) {
        if (auto it = msg.find("args"); it != msg.end() && it->is_array()) {
          for (const auto& a : *it) {
            if (a.is_string()) args.push_back(a.get<std::string>());
          }
        }
        if (auto it = msg.find("cwd"); it != msg.end() && it->is_string()) cwd = it->get<std::string>();
      }
      // The ack is static because async_write keeps only a reference to its buffer. The write
      // handler holds conn so the socket stays open until the write ends.
      static const std::string ack = "ok\n";
      asio::async_write(*conn, asio::buffer(ack), [conn](const std::error_code&, size_t) {});
      // The handler runs as soon as the write is started, not after it finishes, on whichever
      // io_context thread ran this completion.
      if (self->handler) self->handler(std::move(args), std::move(cwd));
    });
  }
};

// Example: if XDG_RUNTIME_DIR is unset, relative or not private, identifier "app" with uid 1000
// gives /tmp/app-1000. That folder is made 0700 when missing and must pass the same privacy check.
Result<std::string> SingleInstance::socket_dir(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::string dir(runtime);
    if (check_private_dir(dir)) return dir;
  }
  std::string dir = "/tmp/" + identifier + "-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("The folder for the single-instance socket cannot be made: " + errno_text(errno) + ".");
  }
  if (auto ok = check_private_dir(dir); !ok) return fail(ok.error());
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& identifier,
                                                              const std::vector<std::string>& args,
                                                              const std::string& cwd, Outcome& outcome) {
  auto dir = socket_dir(identifier);
  if (!dir) return fail(dir.error());
  std::string path = *dir + "/" + identifier + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return fail("The single-instance socket path is too long: " + path + ".");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  std::string lock_path = *dir + "/" + identifier + ".lock";
  // O_NOFOLLOW refuses a symlink at the lock path. The lock is held until this function returns
  // and lock closes, which covers the connect, the unlink and the bind.
  UniqueFd lock(::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail("The single-instance lock cannot be opened: " + errno_text(errno) + ".");
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail("The single-instance lock cannot be taken: " + errno_text(errno) + ".");
  }

  {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0) return fail("A local socket cannot be made: " + errno_text(errno) + ".");
    // A successful connect means a copy is listening. If the hand-over then fails, that is an
    // error, and this launch does not take over.
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
      if (write_all(client.get(), compact_json(msg) + "\n") &&
          read_ack(client.get())) {
        outcome = Outcome::HandedOver;
        return std::unique_ptr<SingleInstance>();
      }
      return fail("The running copy of the application did not take the hand-over.");
    }
    // ECONNREFUSED (a socket with no listener) and ENOENT (no file) mean nobody listens. Any other
    // error stops the claim.
    if (errno != ECONNREFUSED && errno != ENOENT) {
      return fail("The single-instance socket cannot be reached: " + errno_text(errno) + ".");
    }
  }

  // Nobody listens: whatever lies at the path is left from a copy that ended.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("Something other than a socket is in the way: " + path + ".");
    ::unlink(path.c_str());
  }
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.get() < 0) return fail("A local socket cannot be made: " + errno_text(errno) + ".");
  if (::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server.get(), 128) != 0) {
    return fail("The single-instance socket cannot be opened: " + errno_text(errno) + ".");
  }
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->path_ = path;
  // The inode lets cleanup tell this copy's socket apart from one a later copy binds at the same
  // path.
  if (::stat(path.c_str(), &st) == 0) self->inode_ = st.st_ino;
  self->fd_ = server.release();
  outcome = Outcome::Primary;
  return self;
}

// Once serve has run, the acceptor owns fd_, so the descriptor is closed here only when no
// listener took it.
SingleInstance::~SingleInstance() {
  if (!listener_ && fd_ >= 0) ::close(fd_);
}

void SingleInstance::serve(asio::io_context& io, Handler handler) {
  if (fd_ < 0 || listener_) return;
  listener_ = std::make_shared<Listener>(io, fd_, std::move(handler));
  listener_->accept();
}

void SingleInstance::cleanup() {
  struct stat st {};
  if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  if (listener_) {
    auto l = listener_;
    // The close runs on the acceptor's executor. The pending async_accept then completes with
    // operation_aborted, and the accept loop stops.
    asio::post(l->acceptor.get_executor(), [l] {
      std::error_code ec;
      l->acceptor.close(ec);
    });
  } else if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace vantiro::fw
