/*
 * Makes one HTTP request to a numeric address and judges the bot's health by the first line of the
 * answer. The socket is non-blocking, so connect, send and receive wait in poll instead, against
 * one common deadline. The subcommand takes the address from the environment, swaps a wildcard for
 * loopback, and turns the result into an exit status.
 */
#include "ops/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "text.h"

namespace ops {
namespace {

using ProbeClock = std::chrono::steady_clock;

// A status line is "HTTP/1.1 200 OK\r\n"; a server that sends this much without ending one is
// not the bot's endpoint.
constexpr std::size_t kMaxStatusLine = 256;

// A socket address for a numeric host; false for anything else.
bool to_sockaddr(const ListenAddress& address, sockaddr_storage& out, socklen_t& len) {
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  // inet_pton accepts only numeric text, so a host name fails here without a DNS lookup that could
  // outlast the deadline.
  if (::inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// Closes the descriptor on every way out.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the second close could hit an unrelated one
  // that reused the number.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events` or the deadline passes; false on the deadline.
bool wait_ready(int fd, short events, ProbeClock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so an interrupted poll does not restart the full wait. Rounding up
    // makes 0.4 ms left a 1 ms wait; rounding down would give up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ProbeClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // An error or hang-up on the socket also counts as ready; the caller's next socket call then
    // reports the actual cause.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

ListenAddress probe_target(const ListenAddress& listen) {
  sockaddr_storage address;
  socklen_t len = 0;
  if (!to_sockaddr(listen, address, len)) return listen;
  if (address.ss_family == AF_INET) {
    // s_addr is in network byte order, hence the converted constant.
    if (reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY))
      return ListenAddress{"127.0.0.1", listen.port};
  } else if (IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)) {
    return ListenAddress{"::1", listen.port};
  }
  return listen;
}

bot::Status probe_health(const ListenAddress& target, std::chrono::milliseconds timeout) {
  // Fixed once for all steps: with a 2000 ms timeout, a connect that takes 1500 ms leaves 500 ms
  // for sending and receiving.
  const auto deadline = ProbeClock::now() + timeout;
  // An IPv6 host needs brackets to set its colons apart from the port's: "::1" with port 9090
  // gives "[::1]:9090". The same text serves as the Host header.
  const std::string where = (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) +
                            ":" + std::to_string(target.port);
  const auto timed_out = [&](std::string_view step) {
    return bot::Error{std::string(step) + " " + where + ": no answer within " +
                      std::to_string(timeout.count()) + " ms"};
  };
  sockaddr_storage address;
  socklen_t len = 0;
  if (!to_sockaddr(target, address, len)) return bot::Error{"not a numeric address: " + where};

  Socket sock(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return bot::Error{"socket: " + errno_text(errno)};
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&address), len) != 0) {
    // EINPROGRESS is the normal result of a non-blocking connect that is still under way.
    if (errno != EINPROGRESS) return bot::Error{"connect " + where + ": " + errno_text(errno)};
    if (!wait_ready(sock.fd(), POLLOUT, deadline)) return timed_out("connect");
    // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded (0) or
    // why it failed.
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) return bot::Error{"connect " + where + ": " + errno_text(err)};
  }

  const std::string request = "GET /healthz HTTP/1.1\r\nHost: " + where +
                              "\r\nUser-Agent: attendance-bot-healthcheck\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would end the process before it could report anything. A partial send continues from the
    // offset reached.
    const ssize_t n = ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_ready(sock.fd(), POLLOUT, deadline)) return timed_out("send to");
    } else {
      return bot::Error{"send to " + where + ": " + errno_text(errno)};
    }
  }

  std::string head;
  while (head.find("\r\n") == std::string::npos) {
    if (head.size() >= kMaxStatusLine) return bot::Error{"no HTTP status line from " + where};
    char buf[kMaxStatusLine];
    // Asking only for the room left keeps head within kMaxStatusLine: after 200 bytes, at most 56
    // more are read. Bytes beyond the status line may arrive too and are ignored.
    const ssize_t n = ::recv(sock.fd(), buf, kMaxStatusLine - head.size(), 0);
    if (n > 0) {
      head.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return bot::Error{where + " closed the connection without an answer"};
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_ready(sock.fd(), POLLIN, deadline)) return timed_out("answer from");
    } else {
      return bot::Error{"receive from " + where + ": " + errno_text(errno)};
    }
  }

  // "HTTP/1.x NNN reason"
  const std::string_view line(head.data(), head.find("\r\n"));
  // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11. The length test comes
  // first because the indexing after it relies on 12 characters; the minor version at index 7 is
  // left open.
  const bool http = line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && line[8] == ' ' &&
                    std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) &&
                    (line.size() == 12 || line[12] == ' ');
  if (!http) return bot::Error{"no HTTP status line from " + where};
  const std::string_view status = line.substr(9, 3);
  if (status == "200") return std::nullopt;
  return bot::Error{"GET /healthz at " + where + " answered " + std::string(status)};
}

int run_healthcheck() {
  const auto fail = [](const std::string& why) {
    bot::write_all(2, "healthcheck: " + why + "\n");
    return 1;
  };
  const char* text = std::getenv("METRICS_ADDRESS");
  if (text == nullptr || *text == '\0') return fail("METRICS_ADDRESS is not set: the bot serves no /healthz");
  const auto listen = parse_listen_address(text);
  if (!listen) return fail("METRICS_ADDRESS: " + listen.error().text);
  // A Status that holds a value is an error, so the true branch is the unhealthy one.
  if (auto failed = probe_health(probe_target(listen.value()))) return fail(failed->text);
  return 0;
}

}  // namespace ops
