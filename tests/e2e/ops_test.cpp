// The operators' endpoint of the built binary: off unless METRICS_ADDRESS asks for it, a fatal
// start for an address it cannot use, /metrics, /healthz and /readyz against the stand-in, a
// scrape promtool accepts after a storm, and clients that try to wear it down during a storm.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "e2e/bot_fixture.h"
#include "e2e/http_get.h"

namespace e2e::ops_endpoint {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// Discord's answer window for an interaction (receiving-and-responding.md).
constexpr auto kAnswerWindow = 3s;
// Heartbeats every second, so a storm spans several; a beat may come a quarter late on a loaded
// machine (the bot's own budget on an idle one is 10 % + 50 ms).
constexpr auto kBeat = 1000ms;
constexpr auto kBeatSlack = kBeat / 10 + kBeat / 4;
// What a server's round trip to Discord costs each answer in the storms here.
constexpr auto kHold = 60ms;

standin::Member member(int i) {
  return standin::Member{std::to_string(900000000000000000ULL + static_cast<unsigned>(i)),
                         "u" + std::to_string(i), "Member " + std::to_string(i)};
}

// Socket inodes of the TCP sockets in LISTEN state (st 0A) in /proc/net/tcp and tcp6.
std::set<std::string> listening_inodes() {
  std::set<std::string> out;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      if (f.size() > 9 && f[3] == "0A") out.insert(f[9]);
    }
  }
  return out;
}

// The socket inodes a process holds descriptors of.
std::set<std::string> socket_inodes(const std::string& pid) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// How many listening TCP sockets the process opened itself (not those it inherited from this one,
// the stand-in's).
int own_listening_sockets(pid_t pid) {
  const auto listening = listening_inodes();
  const auto ours = socket_inodes("self");
  int n = 0;
  for (const auto& inode : socket_inodes(std::to_string(pid)))
    n += listening.count(inode) && !ours.count(inode);
  return n;
}

class OpsTest : public BotTest {
 protected:
  void SetUp() override { fresh_standin(kBeat); }

  void start_with_metrics() {
    port_ = free_port();
    Env env = bot_env();
    env["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(port_);
    ASSERT_NO_FATAL_FAILURE(start(env));
    ASSERT_TRUE(bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline)) << bot_->output();
    ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline));
  }

  // Waits until GET `target` answers `status`; the last answer's body.
  std::string wait_answer(const std::string& target, int status,
                          std::chrono::milliseconds timeout = kEventDeadline) {
    std::string body = "(no answer)";
    standin::FakeDiscord::wait_until(
        [&] {
          const auto got = http_get(port_, target);
          if (got) body = got->body;
          return got && got->status == status;
        },
        timeout);
    return body;
  }

  std::string scrape() {
    const auto got = http_get(port_, "/metrics");
    if (!got || got->status != 200) {
      ADD_FAILURE() << "no scrape";
      return {};
    }
    return got->body;
  }

  // A poll and `clicks` members clicking it at once, every answer held kHold; the poll's id.
  std::set<std::string> storm(int clicks) {
    const std::string poll_id = "100";
    discord_->dispatch("INTERACTION_CREATE", standin::command_interaction(poll_id, "tok-" + poll_id,
                                                                          "schedule", "Friday", member(0)));
    const auto posted = wait_callback(poll_id);
    const auto message_id = discord_->answer_message_id(poll_id);
    if (!posted || !message_id) {
      ADD_FAILURE() << "no poll\n" << bot_->output();
      return {};
    }
    discord_->set_rest_delay(kHold);
    std::vector<json> batch;
    std::set<std::string> ids;
    for (int i = 0; i < clicks; ++i) {
      const std::string id = standin::snowflake_now(static_cast<std::uint64_t>(i));
      ids.insert(id);
      batch.push_back(standin::component_interaction(
          id, "tok-" + id, "attend", *message_id, posted->body["data"].value("content", ""), member(i + 1)));
    }
    discord_->dispatch_batch("INTERACTION_CREATE", std::move(batch));
    return ids;
  }

  std::size_t answered(const std::set<std::string>& ids) const {
    std::size_t n = 0;
    for (const auto& c : discord_->callbacks()) n += ids.count(c.interaction_id);
    return n;
  }

  std::uint16_t port_ = 0;
};

TEST_F(OpsTest, WithoutMetricsAddressTheBotListensOnNothing) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  EXPECT_EQ(own_listening_sockets(bot_->pid()), 0);
  port_ = free_port();
  Env env = bot_env();
  env["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(port_);
  bot_.reset();
  ASSERT_NO_FATAL_FAILURE(start(env));
  ASSERT_TRUE(bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline)) << bot_->output();
  EXPECT_EQ(own_listening_sockets(bot_->pid()), 1) << "the check above can see a listening socket";
}

TEST_F(OpsTest, AnAddressThatCannotBeUsedEndsTheStartWithStatus2) {
  // A port in use: this process holds it.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost:9464",
       "panic: METRICS_ADDRESS: want a numeric IPv4 address or a bracketed IPv6 one before the port, got "
       "\"localhost:9464\""},
      {"127.0.0.1", "panic: METRICS_ADDRESS: want host:port, got \"127.0.0.1\""},
      {"127.0.0.1:0", "panic: METRICS_ADDRESS: want a port of 1-65535, got \"127.0.0.1:0\""},
      {in_use, "panic: METRICS_ADDRESS: cannot bind " + in_use + ": Address already in use"},
  };
  for (const auto& [address, panic] : cases) {
    Env env = bot_env();
    env["METRICS_ADDRESS"] = address;
    ASSERT_NO_FATAL_FAILURE(start(env));
    const auto status = bot_->wait_exit(kExitDeadline);
    ASSERT_TRUE(status) << address;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << BotProcess::describe_status(*status);
    const auto all = records();
    ASSERT_GE(all.size(), 3u) << bot_->output();
    EXPECT_EQ(all[0], "INFO getting config");
    EXPECT_EQ(all[1], "INFO defining intents");
    EXPECT_EQ(all[2], panic);
    EXPECT_TRUE(discord_->requests().empty()) << address << ": stopped before anything reached Discord";
  }
  ::close(held);
}

TEST_F(OpsTest, ServesMetricsHealthAndReadinessAndSaysWhyWhileTheSessionIsDown) {
  ASSERT_NO_FATAL_FAILURE(start_with_metrics());
  EXPECT_EQ(wait_answer("/readyz", 200), "ready\n");
  EXPECT_EQ(wait_answer("/healthz", 200), "ok\n");

  const auto metrics = http_get(port_, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->head, HasSubstr("Content-Type: text/plain; version=0.0.4\r\n"));
  EXPECT_THAT(metrics->body, HasSubstr("# TYPE process_resident_memory_bytes gauge\n"));
  const auto head = http_request(port_, "HEAD", "/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(http_get(port_, "/")->status, 404);
  EXPECT_EQ(http_get(port_, "/metrics/x")->status, 404);
  EXPECT_EQ(http_request(port_, "POST", "/metrics")->status, 405);
  EXPECT_EQ(http_request(port_, "DELETE", "/readyz")->status, 405);

  const auto ids = storm(5);
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return answered(ids) == ids.size(); }, kEventDeadline));
  const auto scraped = scrape();
  EXPECT_EQ(sample_value(scraped, R"(attendance_bot_interactions_received_total{kind="button"})"), 5);
  EXPECT_EQ(sample_value(scraped, R"(attendance_bot_interactions_received_total{kind="command"})"), 1);
  EXPECT_GT(sample_value(scraped, "process_resident_memory_bytes").value_or(0), 1 << 20);

  // The session lost and no new one to be had: not ready, with the reason; alive all the same.
  discord_->set_gateway_enabled(false);
  discord_->drop_gateway();
  const std::string why = wait_answer("/readyz", 503);
  EXPECT_TRUE(std::regex_match(why, std::regex("gateway (reconnecting|connecting) since [0-9]+ s\n"))) << why;
  EXPECT_EQ(wait_answer("/healthz", 200), "ok\n");
  discord_->set_gateway_enabled(true);
  EXPECT_EQ(wait_answer("/readyz", 200, 40s), "ready\n") << bot_->output();
}

TEST_F(OpsTest, AScrapeAfterAStormPassesPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP()
        << "promtool not installed (Debian's prometheus package; scripts/install-deps.sh test installs it)";
  ASSERT_NO_FATAL_FAILURE(start_with_metrics());
  const auto ids = storm(200);
  ASSERT_TRUE(
      standin::FakeDiscord::wait_until([&] { return answered(ids) == ids.size(); }, kAnswerWindow + 2s))
      << answered(ids) << " of " << ids.size();
  const auto scraped = scrape();
  ASSERT_FALSE(scraped.empty());
  char dir[] = "/tmp/e2e-promtool-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/scrape.txt";
  std::ofstream(file) << scraped;
  const std::string out = std::string(dir) + "/promtool.out";
  const int rc = std::system(("promtool check metrics <" + file + " >" + out + " 2>&1").c_str());
  std::ifstream said(out);
  const std::string verdict((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << verdict << "\n" << scraped;
  EXPECT_EQ(verdict, "");
  std::filesystem::remove_all(dir);
}

// An edge's error page for the command overwrite: one short log line naming the page's type,
// not the page.
TEST_F(OpsTest, AnEdgesErrorPageIsCutInTheLog) {
  const std::string page = "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head><body>" +
                           std::string(4100, ' ') + "</body></html>\n";
  discord_->queue_response("PUT", "/api/v10/applications/", {502, {{"Content-Type", "text/html"}}, page});
  ASSERT_NO_FATAL_FAILURE(start(bot_env()));
  ASSERT_TRUE(bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline)) << bot_->output();
  std::string line;
  for (const auto& l : bot_->lines())
    if (l.find("ERROR error while registering commands") != std::string::npos) line = l;
  EXPECT_THAT(line, HasSubstr(R"(err="Status: 502 Bad Gateway, Body: <!DOCTYPE html>)"));
  EXPECT_THAT(line, HasSubstr("... (" + std::to_string(page.size()) + " bytes of text/html)\""));
  EXPECT_LT(line.size(), 400u) << line;
}

// A thousand idle connections, slow clients at a byte a second and garbage, all through a
// storm: every click answered in its window, heartbeats on time, and the endpoint serving again
// once they are gone.
TEST_F(OpsTest, IdleSlowAndGarbageClientsHoldUpNeitherAStormNorTheEndpointAfterThem) {
  constexpr int kIdle = 1000;
  constexpr int kSlow = 20;
  constexpr int kGarbage = 200;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < kIdle + 200 && files.rlim_max >= kIdle + 200) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  ASSERT_NO_FATAL_FAILURE(start_with_metrics());
  ASSERT_EQ(wait_answer("/readyz", 200), "ready\n");

  std::atomic<bool> stop{false};
  // Each slow client sends its request one byte a second (it would take 33 s) until the
  // endpoint closes it: refused over the bound at once, or dropped at the read deadline.
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  std::atomic<int> slow_closed{0};
  std::atomic<bool> slow_connected{false};
  std::thread slow([&] {
    std::vector<int> fds;
    for (int i = 0; i < kSlow; ++i) fds.push_back(connect_loopback(port_));
    slow_connected = true;
    for (std::size_t sent = 0; sent < request.size() && !stop; ++sent) {
      for (int& fd : fds) {
        if (fd < 0) continue;
        char byte;
        const ssize_t r = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN) ||
            ::send(fd, request.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          ::close(fd);
          fd = -1;
          ++slow_closed;
        }
      }
      if (slow_closed == kSlow) break;
      for (int w = 0; w < 20 && !stop; ++w) std::this_thread::sleep_for(50ms);
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });
  std::thread garbage([&] {
    const std::vector<std::string> junk = {
        "\x16\x03\x01\x00\xff garbage\r\n\r\n", "GET\r\n\r\n",
        "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", std::string(100, '\0'),
        "BREW /pot HTCPCP/1.0\r\n\r\n"};
    for (int i = 0; i < kGarbage && !stop; ++i) {
      const int fd = connect_loopback(port_);
      if (fd < 0) continue;
      const auto& bytes = junk[static_cast<std::size_t>(i) % junk.size()];
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      std::this_thread::sleep_for(10ms);
    }
  });

  // The idle ones queue behind the slow ones (the listen queue is first come, first served).
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return slow_connected.load(); }, kEventDeadline));
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << "descriptor " << i;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // in progress; left idle
    idle.push_back(fd);
  }
  // A health probe beside all of them is served at once: it takes the place of the one that
  // has waited longest.
  for (int i = 0; i < 3; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    const auto probe = http_get(port_, "/healthz", 2s);
    ASSERT_TRUE(probe) << "probe " << i;
    EXPECT_EQ(probe->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "probe " << i;
  }
  const std::size_t beats_before = discord_->heartbeat_times().size();
  const auto ids = storm(200);
  ASSERT_FALSE(ids.empty());
  EXPECT_TRUE(
      standin::FakeDiscord::wait_until([&] { return answered(ids) == ids.size(); }, kAnswerWindow + 2s))
      << answered(ids) << " of " << ids.size() << " answered\n"
      << bot_->output();
  EXPECT_THAT(discord_->refused_callbacks(), testing::IsEmpty());
  // Past the storm, into the slow clients' time: the beats go on.
  standin::FakeDiscord::wait_until([&] { return discord_->heartbeat_times().size() >= beats_before + 5; },
                                   10s);
  const auto times = discord_->heartbeat_times();
  ASSERT_GE(times.size(), beats_before + 5);
  for (std::size_t i = beats_before + 1; i < times.size(); ++i)
    EXPECT_LE(times[i] - times[i - 1], kBeat + kBeatSlack) << "gap before beat " << i;
  EXPECT_EQ(discord_->gateway_connections(), 1) << "the session held";

  garbage.join();
  // Every slow client closed by the endpoint long before its request was whole.
  EXPECT_TRUE(standin::FakeDiscord::wait_until([&] { return slow_closed == kSlow; }, 25s))
      << slow_closed << " of " << kSlow;
  stop = true;
  slow.join();
  for (int fd : idle) ::close(fd);
  const auto scraped = wait_answer("/metrics", 200);
  // Not all of them: under load the kernel's accept backlog drops some of the SYNs.
  EXPECT_GT(sample_value(scraped, "attendance_bot_ops_connections_evicted_total").value_or(0), 0);
  EXPECT_GT(sample_value(scraped, "attendance_bot_ops_connections_dropped_total").value_or(0), 0);
  // The bound held the bot's descriptors far below a thousand.
  EXPECT_LT(sample_value(scraped, "process_open_fds").value_or(1e9), 200);
  EXPECT_EQ(wait_answer("/readyz", 200), "ready\n");
}

}  // namespace
}  // namespace e2e::ops_endpoint
