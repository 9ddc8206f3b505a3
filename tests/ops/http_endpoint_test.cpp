#include "ops/http_endpoint.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>

#include "metrics.h"
#include "support/stderr_capture.h"

// Allocation failures on demand, for one thread: armed with fail_nth(thread, n), the n-th
// allocation that thread makes next throws std::bad_alloc, once. Every other allocation, and
// every one while unarmed, is plain malloc. The whole family is replaced, so that each pointer
// is freed by the family that made it.
namespace alloc_fault {
std::atomic<std::thread::id> thread{};
std::atomic<int> countdown{0};
std::atomic<int> failed{0};

void fail_nth(std::thread::id t, int n) {
  thread = t;
  countdown = n;
}
void disarm() { countdown = 0; }

void* allocate(std::size_t n) {
  if (countdown.load(std::memory_order_relaxed) > 0 && std::this_thread::get_id() == thread.load() &&
      countdown.fetch_sub(1) == 1) {
    ++failed;
    return nullptr;
  }
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace alloc_fault

// GCC cannot see that these operator new are malloc too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = alloc_fault::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return alloc_fault::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return alloc_fault::allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ops {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// Short deadlines, so the tests see them pass; a small bound, so it is reached.
constexpr EndpointLimits kLimits{4, 1024, 300ms, 300ms};
// Far beyond the deadlines above, on a loaded machine: bounds each wait of the client below.
constexpr auto kWait = 5s;

// The endpoint counts a connection it ends once the socket is closed, so the client may see the
// close first: the counter's value once it moved past `before`, or `before` after kWait.
template <class Counter>
auto counted(const Counter& counter, decltype(counter.load()) before) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (counter.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // After a timeout this is still `before`, so the caller's comparison fails instead of the test
  // hanging.
  return counter.load();
}

// A blocking loopback client with deadlines on every step.
class Client {
 public:
  // A failed connect is only recorded; callers ask connected() for it.
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
  // that would end the test process. A partial write also counts as failure.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Everything until the server closes, or `until` appears, or the wait ends.
  std::string read(std::string_view until = {}, std::chrono::milliseconds wait = kWait) {
    // Fixed once, so a server that trickles bytes cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // The emptiness test is needed because an empty string is found in any text, which would end
      // the read before the close.
      if (!until.empty() && got_.find(until) != std::string::npos) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A negative timeout would make poll wait without limit.
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or a poll error ends the read but leaves closed_ alone, so closed() stays false
      // for a server that is merely silent.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<std::size_t>(n));
    }
    // Hands over all bytes received, including those after `until`, and empties the buffer so the
    // next read starts with the next answer.
    return std::exchange(got_, {});
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

class HttpEndpointTest : public testing::Test {
 protected:
  void SetUp() override { restart(kLimits); }

  void restart(EndpointLimits limits) {
    endpoint_.reset();
    auto started = HttpEndpoint::start(
        {"127.0.0.1", 0},
        [this](std::string_view target) {
          ++handled_;
          io_thread_ = std::this_thread::get_id();
          if (target == "/hello") return Reply{200, "text/plain; version=0.0.4", "hello there\n"};
          if (target == "/healthz") return Reply{200, "text/plain; charset=utf-8", "ok\n"};
          if (target == "/big") return Reply{200, "text/plain; charset=utf-8", std::string(kBigBody, 'b')};
          if (target == "/throw") throw std::runtime_error("out of luck");
          return Reply{404, "text/plain; charset=utf-8", "not found\n"};
        },
        limits);
    ASSERT_TRUE(started) << started.error().text;
    endpoint_ = std::move(started.value());
  }

  // Far more than the loopback socket buffers take, so a client that does not read holds the
  // endpoint mid-answer.
  static constexpr std::size_t kBigBody = std::size_t{32} << 20;
  std::atomic<std::thread::id> io_thread_{};
  std::uint16_t port() const { return endpoint_->port(); }

  // Atomic, as the handler runs while the test thread is blocked in a read. Declared before
  // endpoint_, so it is destroyed after the endpoint whose handler refers to it.
  std::atomic<int> handled_{0};
  std::unique_ptr<HttpEndpoint> endpoint_;
};

TEST_F(HttpEndpointTest, GetAndHeadAreAnsweredOtherMethodsAre405AndTheConnectionIsKeptAlive) {
  Client c(port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = c.read("hello there\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Type: text/plain; version=0.0.4\r\n"));
  // "hello there" and its line feed make 12 bytes.
  EXPECT_THAT(got, HasSubstr("Content-Length: 12\r\n"));

  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  got = c.read("\r\n\r\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Length: 12\r\n"));
  EXPECT_THAT(got, testing::EndsWith("\r\n\r\n")) << "no body after a HEAD's head";

  // Sent on the same connection: a body arriving late after the HEAD would precede this answer and
  // break its StartsWith.
  ASSERT_TRUE(c.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(c.read("not found\n"), StartsWith("HTTP/1.1 404 Not Found\r\n"));
  ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(c.read("internal error\n"), StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));

  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    ASSERT_TRUE(c.send(std::string(method) + " /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    got = c.read("method not allowed\n");
    EXPECT_THAT(got, StartsWith("HTTP/1.1 405 Method Not Allowed\r\n")) << method;
    EXPECT_THAT(got, HasSubstr("Allow: GET, HEAD\r\n")) << method;
  }
  // GET /hello, HEAD /hello, GET /other and GET /throw.
  EXPECT_EQ(handled_, 4) << "the handler sees GET and HEAD only";

  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Without a marker the read runs until the server closes, which the next line checks.
  EXPECT_THAT(c.read(), HasSubstr("hello there\n"));
  EXPECT_TRUE(c.closed());
}

TEST_F(HttpEndpointTest, GarbageAndOversizedHeadsAreRefusedAndClosed) {
  struct Case {
    std::string bytes;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 hello TLS\r\n\r\n", "HTTP/1.1 400 "},
      {"GET\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /hello HTTP/9.9 extra\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /hello HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", "HTTP/1.1 400 "},
      {"GET /hello HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    Client client(port());
    ASSERT_TRUE(client.connected());
    client.send(c.bytes);
    const auto got = client.read();
    EXPECT_THAT(got, StartsWith(c.status)) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(client.closed());
  }
  EXPECT_EQ(handled_, 0);
  // A new connection shows the endpoint still serves after the refusals.
  Client after(port());
  after.send("GET /hello HTTP/1.1\r\n\r\n");
  EXPECT_THAT(after.read("hello there\n"), StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(HttpEndpointTest, ASlowClientIsDroppedAtTheReadDeadline) {
  const auto dropped_before = metrics::counters().ops_connections_dropped.load();
  // Before the connect: the endpoint's deadline runs from its accept, which may come before
  // connect() returns here.
  const auto start = std::chrono::steady_clock::now();
  Client slow(port());
  ASSERT_TRUE(slow.connected());
  const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  std::size_t sent = 0;
  // One byte every 50 ms: the whole head would take 1.6 s, five read deadlines.
  while (sent < request.size()) {
    // A byte that arrived as the endpoint closed makes its close a reset, which a send after it
    // reports: the close is then there to read.
    if (!slow.send(request.substr(sent, 1))) {
      slow.read({}, 50ms);
      break;
    }
    ++sent;
    slow.read({}, 50ms);
    if (slow.closed()) break;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(slow.closed());
  EXPECT_LT(sent, request.size());
  EXPECT_GE(took, kLimits.read_deadline);
  EXPECT_LT(took, kLimits.read_deadline + 1s);
  EXPECT_EQ(handled_, 0);
  EXPECT_EQ(counted(metrics::counters().ops_connections_dropped, dropped_before), dropped_before + 1);
}

// Waits until the endpoint holds `n` connections (those it counts open).
bool holds(std::int64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (metrics::counters().ops_connections_open.load() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// At the bound a newcomer takes the place of the connection idle the longest between requests,
// else of the one that has waited longest without a whole request; it is served either way.
TEST_F(HttpEndpointTest, ANewcomerAtTheBoundTakesTheLongestIdlePlace) {
  EndpointLimits limits = kLimits;
  limits.read_deadline = kWait;  // no one is dropped as slow here
  restart(limits);
  const auto open_before = metrics::counters().ops_connections_open.load();
  const auto evicted_before = metrics::counters().ops_connections_evicted.load();
  // Two silent clients first, then two that were answered and keep their connections.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(holds(open_before + i + 1));
    if (i >= 2) {
      clients.back()->send("GET /hello HTTP/1.1\r\n\r\n");
      ASSERT_THAT(clients.back()->read("hello there\n"), StartsWith("HTTP/1.1 200 OK"));
    }
  }
  // Each newcomer is served and leaves; a silent client then fills the place again. The idle
  // ones go first, oldest first, then the silent ones, oldest first.
  for (const std::size_t gone : {2u, 3u, 0u, 1u}) {
    Client probe(port());
    ASSERT_TRUE(probe.send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_THAT(probe.read(), StartsWith("HTTP/1.1 200 OK")) << "newcomer in place of " << gone;
    clients[gone]->read({}, 1s);
    EXPECT_TRUE(clients[gone]->closed()) << gone;
    for (std::size_t other = 0; other < clients.size(); ++other) {
      if (clients[other]->closed()) continue;
      clients[other]->read({}, 0ms);
      EXPECT_FALSE(clients[other]->closed()) << other << " closed in place of " << gone;
    }
    ASSERT_TRUE(holds(open_before + 3));
    clients.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(holds(open_before + 4));
  }
  EXPECT_EQ(metrics::counters().ops_connections_evicted.load(), evicted_before + 4);
}

// Only when every place is mid-answer is a newcomer closed at once; it is served again once
// one ends.
TEST_F(HttpEndpointTest, ANewcomerIsRefusedOnlyWhileEveryPlaceIsMidAnswer) {
  EndpointLimits limits = kLimits;
  limits.write_deadline = kWait;  // the busy clients hold their places for the whole test
  restart(limits);
  const auto refused_before = metrics::counters().ops_connections_refused.load();
  std::vector<std::unique_ptr<Client>> busy;
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    busy.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(busy.back()->send("GET /big HTTP/1.1\r\n\r\n"));  // and never read
  }
  ASSERT_TRUE([&] {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (handled_ < static_cast<int>(limits.max_connections)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }());
  Client over(port());
  over.send("GET /hello HTTP/1.1\r\n\r\n");
  EXPECT_EQ(over.read({}, 1s), "");
  EXPECT_TRUE(over.closed());
  EXPECT_EQ(counted(metrics::counters().ops_connections_refused, refused_before), refused_before + 1);

  busy.clear();
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (answer.find("hello there") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    Client again(port());
    again.send("GET /hello HTTP/1.1\r\n\r\n");
    answer = again.read("hello there\n", 1s);
  }
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK"));
}

// A kept-alive connection's last answer says "Connection: close" when it has served its
// requests or reached its age; the connection then ends. Others holding places change nothing.
TEST_F(HttpEndpointTest, AConnectionsLastAnswerSaysCloseAtItsBounds) {
  struct Case {
    const char* name;
    std::size_t max_requests;
    std::chrono::milliseconds max_age;
    int silent_others;  // connections besides it that hold places
    int answers_kept_alive;
  };
  const std::vector<Case> cases = {
      {"request bound", 3, 60s, 0, 2},
      {"request bound with the endpoint full", 3, 60s, 3, 2},
      {"age bound", 100, 0ms, 0, 0},
      {"within both", 100, 60s, 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointLimits limits = kLimits;
    limits.max_requests_per_connection = c.max_requests;
    limits.max_connection_age = c.max_age;
    limits.read_deadline = kWait;
    restart(limits);
    const auto open_before = metrics::counters().ops_connections_open.load();
    std::vector<std::unique_ptr<Client>> others;
    for (int i = 0; i < c.silent_others; ++i) others.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(holds(open_before + c.silent_others));
    Client client(port());
    int kept_alive = 0;
    for (int i = 0; i < 5 && !client.closed(); ++i) {
      ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\n\r\n"));
      const auto got = client.read("hello there\n");
      ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK"));
      if (got.find("Connection: close\r\n") != std::string::npos) {
        client.read();
        EXPECT_TRUE(client.closed()) << "closed after the answer that says so";
        break;
      }
      ++kept_alive;
    }
    EXPECT_EQ(kept_alive, c.answers_kept_alive);
  }
}

TEST_F(HttpEndpointTest, AnIdleKeptAliveConnectionIsClosedAfterTheReadDeadline) {
  Client c(port());
  c.send("GET /hello HTTP/1.1\r\n\r\n");
  EXPECT_THAT(c.read("hello there\n"), StartsWith("HTTP/1.1 200 OK"));
  const auto start = std::chrono::steady_clock::now();
  c.read();
  EXPECT_TRUE(c.closed());
  // Only an upper bound: the endpoint's deadline may have begun before `start` was taken.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimits.read_deadline + 1s);
}

// Socket descriptors this process holds.
int open_sockets() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0;
  }
  return n;
}

// `n` kept-alive clients on one thread of their own, each asking GET /healthz every `period`
// on its connection and opening a new one (after a period) whenever the endpoint closes it.
// Records the most sockets the endpoint held beside them.
class KeepAliveClients {
 public:
  KeepAliveClients(std::uint16_t port, int n, std::chrono::milliseconds period)
      : port_(port), period_(period), clients_(static_cast<std::size_t>(n)), baseline_(open_sockets()) {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < clients_.size(); ++i)
      clients_[i].next = now + period * static_cast<int>(i) / n;
    thread_ = std::thread([this] { run(); });
  }
  ~KeepAliveClients() {
    stop_ = true;
    thread_.join();
    for (auto& c : clients_)
      if (c.fd >= 0) ::close(c.fd);
  }
  KeepAliveClients(const KeepAliveClients&) = delete;
  KeepAliveClients& operator=(const KeepAliveClients&) = delete;

  int answers() const { return answers_; }
  int connections() const { return connections_; }
  int most_endpoint_sockets() const { return most_; }

 private:
  struct One {
    int fd = -1;
    bool asked = false;  // a request is out, its answer not yet whole
    std::chrono::steady_clock::time_point next;
    std::string got;
  };

  void run() {
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    auto sampled = std::chrono::steady_clock::now();
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      std::vector<pollfd> fds;
      std::vector<std::size_t> which;
      int own = 0;
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        One& c = clients_[i];
        if (c.fd < 0 && now >= c.next) {
          c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port_);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
          ++connections_;
        }
        if (c.fd < 0) continue;
        ++own;
        if (!c.asked && now >= c.next) {
          // Still connecting: the request waits in the socket until the connection stands.
          if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size()))
            c.asked = true;
          else if (errno != EAGAIN && errno != ENOTCONN)
            reset(c, now);
        }
        if (c.fd >= 0) {
          fds.push_back({c.fd, POLLIN, 0});
          which.push_back(i);
        }
      }
      if (now - sampled >= 20ms) {
        sampled = now;
        most_ = std::max(most_.load(), open_sockets() - own - baseline_);
      }
      ::poll(fds.data(), fds.size(), 5);
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        One& c = clients_[which[k]];
        char buf[4096];
        const ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) {
          if (r == 0 || errno != EAGAIN) reset(c, std::chrono::steady_clock::now());
          continue;
        }
        c.got.append(buf, static_cast<std::size_t>(r));
        if (c.got.find("\r\n\r\nok\n") == std::string::npos) continue;
        ++answers_;
        const bool closing = c.got.find("Connection: close") != std::string::npos;
        c.got.clear();
        c.asked = false;
        if (closing)
          reset(c, std::chrono::steady_clock::now());
        else
          c.next = std::chrono::steady_clock::now() + period_;
      }
    }
  }

  void reset(One& c, std::chrono::steady_clock::time_point now) {
    ::close(c.fd);
    c.fd = -1;
    c.asked = false;
    c.got.clear();
    c.next = now + period_;
  }

  const std::uint16_t port_;
  const std::chrono::milliseconds period_;
  std::vector<One> clients_;  // the client thread's only
  const int baseline_;        // sockets before any client: the listener, this test's others
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> most_{0};
  std::thread thread_;
};

// A health probe (a fresh connection each time, as a container runtime's) is served within a
// second whatever the kept-alive clients do, 16 of them or a thousand; the endpoint never holds
// more sockets than its bound.
TEST_F(HttpEndpointTest, AProbeIsServedWithinASecondBesideManyKeptAliveClients) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1200 && files.rlim_max >= 1200) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  ::getrlimit(RLIMIT_NOFILE, &files);
  const EndpointLimits limits{};  // the bot's own: 16 places, 5 s to ask, 100 requests a connection
  restart(limits);
  // 16 asking every 2 s kept every probe out before; faster here, so the test is short.
  struct Case {
    int clients;
    std::chrono::milliseconds period;
  };
  for (const Case c : {Case{16, 50ms}, Case{1000, 1000ms}}) {
    SCOPED_TRACE(std::to_string(c.clients) + " clients");
    if (files.rlim_cur < static_cast<rlim_t>(c.clients) + 100) {
      ADD_FAILURE() << "descriptor limit " << files.rlim_cur << " too low for " << c.clients << " clients";
      continue;
    }
    KeepAliveClients load(port(), c.clients, c.period);
    // Let them take every place first.
    ASSERT_TRUE([&] {
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (load.answers() < 2 * c.clients) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
      }
      return true;
    }()) << load.answers()
         << " answers";
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      Client probe(port());
      ASSERT_TRUE(probe.connected());
      probe.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      const auto got = probe.read("ok\n", 2s);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK")) << "probe " << i;
      slowest = std::max(slowest, took);
      std::this_thread::sleep_for(50ms);  // the probes' own pace
    }
    EXPECT_LT(slowest, 1s);
    // Its places, a newcomer accepted before it takes a place, the probe's own, and a socket
    // closed and another opened while /proc/self/fd is read: far from a thousand.
    EXPECT_LE(load.most_endpoint_sockets(), static_cast<int>(limits.max_connections) + 4);
    std::cerr << c.clients << " clients: " << load.answers() << " answers on " << load.connections()
              << " connections; slowest probe "
              << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()
              << " us; endpoint sockets at most " << load.most_endpoint_sockets() << "\n";
  }
}

// Out of memory at any one allocation the endpoint's thread makes for a connection, from its
// accept to its answer: that connection may be lost, the endpoint is not, and the next client
// is served.
TEST_F(HttpEndpointTest, AnAllocationThatFailsAnywhereInAConnectionCostsAtMostThatConnection) {
  const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  {
    Client first(port());
    first.send(request);
    ASSERT_THAT(first.read("hello there\n"), StartsWith("HTTP/1.1 200 OK"));
  }
  const std::thread::id io_thread = io_thread_;
  standin::StderrCapture log;
  int injected = 0;
  // Past the last allocation of a whole connection the countdown no longer reaches zero.
  for (int n = 1; n <= 500; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const int failed_before = alloc_fault::failed;
    alloc_fault::fail_nth(io_thread, n);
    {
      Client doomed(port());
      ASSERT_TRUE(doomed.connected());
      doomed.send(request);
      doomed.read({}, 1s);  // an answer, or a close, or nothing
    }
    alloc_fault::disarm();
    if (alloc_fault::failed == failed_before) break;
    ++injected;
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (answer.find("hello there\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      Client next(port());
      next.send(request);
      answer = next.read("hello there\n", 1s);
    }
    ASSERT_THAT(answer, StartsWith("HTTP/1.1 200 OK"));
  }
  std::cerr << injected << " allocations failed in turn\n";
  EXPECT_GT(injected, 3) << "failures were injected into the connection's path";
  EXPECT_LT(injected, 500);
  EXPECT_THAT(log.text(), HasSubstr("ERROR metrics endpoint handler failed err=std::bad_alloc"));
}

TEST(HttpEndpointStart, AnAddressInUseIsAnErrorNamingIt) {
  auto first = HttpEndpoint::start({"127.0.0.1", 0}, [](std::string_view) { return Reply{}; });
  ASSERT_TRUE(first) << first.error().text;
  // `first` stays alive to the end of the test and so keeps this port taken.
  const auto port = first.value()->port();
  auto second = HttpEndpoint::start({"127.0.0.1", port}, [](std::string_view) { return Reply{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text,
            "cannot bind 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  // An address reserved for documentation, not expected on a local interface. Only the prefix is
  // compared, leaving the system's reason open.
  auto foreign = HttpEndpoint::start({"192.0.2.1", 9464}, [](std::string_view) { return Reply{}; });
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().text, StartsWith("cannot bind 192.0.2.1:9464: "));
}

}  // namespace
}  // namespace ops
