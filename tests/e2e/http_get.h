// A blocking loopback HTTP/1.1 client for the tests of the operators' endpoint and of the
// Prometheus server beside it: one request per connection, every step under a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace e2e {

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// A loopback TCP port free at the moment of asking (the kernel's pick for a socket bound to 0).
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A connected loopback socket, or -1.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `method target` to 127.0.0.1:port with Connection: close; nothing when the connection fails,
// the answer does not come whole within `timeout`, or it is not HTTP.
inline std::optional<HttpAnswer> http_request(std::uint16_t port, std::string_view method,
                                              std::string_view target,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  const std::string request = std::string(method) + " " + std::string(target) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  bool ended = false;
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto split = got.find("\r\n\r\n");
  if (!ended || split == std::string::npos || got.rfind("HTTP/1.", 0) != 0 || got.size() < 12)
    return std::nullopt;
  HttpAnswer answer;
  answer.status = std::stoi(got.substr(9, 3));
  answer.head = got.substr(0, split + 2);
  answer.body = got.substr(split + 4);
  std::string lower_head;
  for (char c : answer.head)
    lower_head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower_head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string body;
    std::size_t pos = 0;
    for (;;) {
      const auto line_end = answer.body.find("\r\n", pos);
      if (line_end == std::string::npos) return std::nullopt;
      const auto size = std::stoul(answer.body.substr(pos, line_end - pos), nullptr, 16);
      if (size == 0) break;
      body += answer.body.substr(line_end + 2, size);
      pos = line_end + 2 + size + 2;
    }
    answer.body = std::move(body);
  }
  return answer;
}

inline std::optional<HttpAnswer> http_get(std::uint16_t port, std::string_view target,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return http_request(port, "GET", target, timeout);
}

// The value of one sample line `name` (with its labels as written) in a Prometheus text scrape.
inline std::optional<double> sample_value(const std::string& scrape, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = scrape.find(name, pos)) != std::string::npos) {
    const bool line_start = pos == 0 || scrape[pos - 1] == '\n';
    const std::size_t after = pos + name.size();
    if (line_start && after < scrape.size() && scrape[after] == ' ')
      return std::stod(scrape.substr(after + 1));
    pos = after;
  }
  return std::nullopt;
}

}  // namespace e2e
