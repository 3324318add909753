#include "tally/detect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/process.h"
#include "base/text.h"
#include "tally/json_lines.h"

namespace vantiro::tally {

namespace {

nlohmann::json failure(std::string_view reason, uint16_t port) {
  // nlohmann::json keeps object keys sorted: "message", "ok", "port", "reason".
  return nlohmann::json{{"ok", false}, {"reason", reason}, {"port", port}};
}

nlohmann::json failure(std::string_view reason, uint16_t port, std::string message) {
  auto answer = failure(reason, port);
  answer["message"] = std::move(message);
  return answer;
}

}  // namespace

bool probe_tally_port(uint16_t port, std::chrono::nanoseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  if (errno != EINPROGRESS && errno != EINTR) return false;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return false;
    pollfd p{sock.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    return error == 0;
  }
}

nlohmann::json detect_tally(const Result<ConnectorCommand>& connector, uint16_t port,
                            std::chrono::nanoseconds probe_limit) {
  if (!connector) return failure("unavailable", port, connector.error());
  if (!probe_tally_port(port, probe_limit)) return failure("tally-not-running", port);

  Command command{.program = connector->program,
                  .args = connector->args,
                  .drop_env = {std::string(kSyncTokenVariable)},
                  .in = Stdio::discard()};
  for (const char* arg : {"--list", "--json", "--port"}) command.args.emplace_back(arg);
  command.args.push_back(std::to_string(port));
  auto run = run_to_end(std::move(command));
  if (!run) return failure("connector-failed", port, run.error());

  if (auto object = read_last_json_object(lossy_utf8(run->out))) return std::move(*object);
  return failure("connector-failed", port, tail_chars(lossy_utf8(run->err)));
}

}  // namespace vantiro::tally
