// The health probe against real sockets: the endpoint's own server answering a chosen status,
// and servers that answer nothing, close, or speak something other than HTTP.
#include "ops/probe.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ops/http_endpoint.h"

namespace ops {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// The probe's deadline in these tests: long against a loopback answer, short to wait out.
constexpr auto kTimeout = 300ms;

TEST(ProbeTarget, WildcardsBecomeLoopbackOthersStay) {
  const struct {
    const char* listen;
    const char* probed;
  } cases[] = {
      {"0.0.0.0", "127.0.0.1"}, {"::", "::1"},           {"0:0::0", "::1"},
      {"127.0.0.2", "127.0.0.2"}, {"::1", "::1"},        {"10.1.2.3", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    const auto target = probe_target(ListenAddress{c.listen, 9464});
    EXPECT_EQ(target.host, c.probed) << c.listen;
    EXPECT_EQ(target.port, 9464) << c.listen;
  }
}

TEST(ProbeHealth, OnlyA200IsHealthy) {
  for (unsigned status : {200U, 204U, 301U, 404U, 500U, 503U}) {
    auto endpoint = HttpEndpoint::start(ListenAddress{"127.0.0.1", 0}, [status](std::string_view target) {
      return Reply{target == "/healthz" ? status : 404U, "text/plain", "<html>page</html>\n"};
    });
    ASSERT_TRUE(endpoint) << endpoint.error().text;
    const auto failed = probe_health(ListenAddress{"127.0.0.1", endpoint.value()->port()}, kTimeout);
    if (status == 200) {
      EXPECT_FALSE(failed) << failed->text;
    } else {
      ASSERT_TRUE(failed) << status;
      EXPECT_THAT(failed->text, HasSubstr("answered " + std::to_string(status)));
      EXPECT_THAT(failed->text, testing::Not(HasSubstr("page")));
    }
  }
}

TEST(ProbeHealth, AsksOverIpv6) {
  auto endpoint = HttpEndpoint::start(ListenAddress{"::1", 0}, [](std::string_view) { return Reply{}; });
  if (!endpoint) GTEST_SKIP() << "no IPv6 loopback here: " << endpoint.error().text;
  const auto failed = probe_health(probe_target(ListenAddress{"::", endpoint.value()->port()}), kTimeout);
  EXPECT_FALSE(failed) << failed->text;
}

// A loopback listener this test drives by hand; the kernel completes connections to it before
// anyone accepts them.
class RawServer {
 public:
  RawServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // Accepts one connection, reads the request head, writes `bytes` and ends its side, on a thread
  // of its own. It closes only once the client has: closing with the request unread, or with the
  // client still sending, would reset the connection instead of ending it.
  void answer_once(std::string bytes) {
    thread_ = std::thread([this, bytes = std::move(bytes)] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string head;
      char buf[1024];
      for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = ::recv(conn, buf, sizeof buf, 0)) > 0;)
        head.append(buf, static_cast<std::size_t>(n));
      if (!bytes.empty()) [[maybe_unused]] auto n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ::shutdown(conn, SHUT_WR);
      while (::recv(conn, buf, sizeof buf, 0) > 0) {
      }
      ::close(conn);
    });
  }

  ListenAddress address() const { return {"127.0.0.1", port_}; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ProbeHealth, ASilentServerFailsAtTheDeadline) {
  RawServer silent;
  const auto start = std::chrono::steady_clock::now();
  const auto failed = probe_health(silent.address(), kTimeout);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed->text, HasSubstr("no answer within 300 ms"));
  EXPECT_GE(took, kTimeout);
  EXPECT_LT(took, kTimeout + 2s);
}

TEST(ProbeHealth, ServersThatAreNotTheEndpointFail) {
  const struct {
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"", "closed the connection without an answer"},
      {"HTTP/1.1 200", "closed the connection without an answer"},  // no whole status line
      {"SSH-2.0-OpenSSH_9.2\r\n", "no HTTP status line"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "no HTTP status line"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "no HTTP status line"},
      {std::string(4096, 'a'), "no HTTP status line"},
      {"HTTP/1.0 503 Service Unavailable\r\n\r\n", "answered 503"},
  };
  for (const auto& c : cases) {
    RawServer server;
    server.answer_once(c.bytes);
    const auto failed = probe_health(server.address(), kTimeout);
    ASSERT_TRUE(failed) << c.bytes.substr(0, 40);
    EXPECT_THAT(failed->text, HasSubstr(c.reason)) << c.bytes.substr(0, 40);
  }
}

TEST(ProbeHealth, NoListenerIsRefused) {
  std::uint16_t port = 0;
  {
    RawServer gone;
    port = gone.address().port;
  }
  const auto failed = probe_health(ListenAddress{"127.0.0.1", port}, kTimeout);
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed->text, HasSubstr("connect 127.0.0.1:" + std::to_string(port) + ": Connection refused"));
}

}  // namespace
}  // namespace ops
