// The binary behind an operator's HTTP proxy: a real tinyproxy between the bot and the stand-in.
// Every REST request and every gateway connection goes through its CONNECT tunnel (the stand-in
// sees only the proxy's address), the session survives the proxy's restart, credentials come
// from the proxy's address, NO_PROXY sends a match direct, and an address the bot cannot use
// stops it before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "e2e/bot_fixture.h"
#include "e2e/tinyproxy.h"

namespace e2e {
namespace {

using nlohmann::json;

const standin::Member kAnna{"80351110224678912", "anna", "Anna"};
const standin::Member kBen{"80351110224678913", "ben", "Ben"};

// After the proxy's return the gateway's backoff (2 s more per failed dial) must bring the
// session back within this.
constexpr auto kBackWithin = 15s;

class ProxyTest : public BotTest {
 protected:
  void SetUp() override {
    if (tinyproxy_binary().empty())
      GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh test installs it)";
    BotTest::SetUp();
  }

  std::vector<std::uint16_t> standin_ports() const { return {discord_->port(), discord_->resume_port()}; }

  // tinyproxy allowed to reach the stand-in's two ports only.
  std::unique_ptr<Tinyproxy> start_proxy(
      std::optional<std::pair<std::string, std::string>> auth = std::nullopt) {
    auto proxy = std::make_unique<Tinyproxy>(Tinyproxy::Config{standin_ports(), std::move(auth)});
    EXPECT_TRUE(proxy->ok()) << "tinyproxy did not start";
    return proxy;
  }

  std::string target(std::uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }

  // A `schedule` and its answer; returns the poll's message id and text.
  std::pair<std::string, std::string> schedule(const std::string& id) {
    discord_->dispatch("INTERACTION_CREATE",
                       standin::command_interaction(id, "tok-" + id, "schedule", "Friday", kAnna));
    const auto callback = wait_callback(id);
    if (!callback) {
      ADD_FAILURE() << "no answer to the schedule command\n" << bot_->output();
      return {};
    }
    const auto message = discord_->answer_message_id(id);
    EXPECT_TRUE(message);
    return {message.value_or(""), callback->body["data"].value("content", "")};
  }

  // A click on `poll`; returns the updated text.
  std::string click(const std::string& id, const standin::Member& who, const std::string& custom_id,
                    const std::pair<std::string, std::string>& poll) {
    discord_->dispatch("INTERACTION_CREATE", standin::component_interaction(id, "tok-" + id, custom_id,
                                                                            poll.first, poll.second, who));
    const auto callback = wait_callback(id);
    if (!callback) {
      ADD_FAILURE() << "no answer to the click " << id << "\n" << bot_->output();
      return "";
    }
    return callback->body["data"].value("content", "");
  }

  bool wait_session(std::chrono::milliseconds timeout = kStartDeadline) const {
    return standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, timeout);
  }
};

// Start-up, a poll with its clicks, a resume after a dropped connection and a new Identify after
// op 9, all through the tunnel: the stand-in never sees the bot's own address. NO_PROXY entries
// that do not match leave everything on the proxy.
TEST_F(ProxyTest, EveryRequestAndTheGatewayGoThroughTheTunnel) {
  PeerWatch watch(standin_ports());
  auto proxy = start_proxy();
  ASSERT_TRUE(proxy->ok());
  extra_env_["HTTPS_PROXY"] = proxy->url();
  extra_env_["NO_PROXY"] = "localhost, .example.com, 10.0.0.0/8, 127.0.0.1:1";
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());

  auto poll = schedule("1001");
  ASSERT_FALSE(poll.first.empty());
  poll.second = click("1002", kAnna, "attend", poll);
  EXPECT_EQ(poll.second, "Will you attend on Friday?\nAttending:\nanna\n\nNot Attending:\n");

  discord_->drop_gateway();
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->resume_count() == 1; }, kStartDeadline))
      << bot_->output();
  ASSERT_TRUE(wait_session()) << bot_->output();
  poll.second = click("1003", kBen, "noattend", poll);
  EXPECT_EQ(poll.second, "Will you attend on Friday?\nAttending:\nanna\n\nNot Attending:\nben\n");

  discord_->send_invalid_session(false);
  ASSERT_TRUE(
      standin::FakeDiscord::wait_until([&] { return discord_->identify_count() == 2; }, kStartDeadline))
      << bot_->output();
  ASSERT_TRUE(wait_session()) << bot_->output();
  poll.second = click("1004", kAnna, "noattend", poll);
  EXPECT_EQ(poll.second, "Will you attend on Friday?\nAttending:\n\nNot Attending:\nanna\nben\n");

  EXPECT_EQ(watch.peers(), std::set<std::string>{kProxyEgress}) << "only the proxy reached the stand-in";
  // The lookups, the command overwrite and the callbacks on the main port, and the gateway: the
  // first connection and the one after op 9 on the main address, the resume on READY's.
  EXPECT_GE(proxy->connects_to(target(discord_->port())), 3) << proxy->log();
  EXPECT_GE(proxy->connects_to(target(discord_->resume_port())), 1) << proxy->log();
  EXPECT_EQ(discord_->gateway_connections(), 3);
  EXPECT_EQ(discord_->gateway_requests().at(0).headers.count("proxy-authorization"), 0u);
}

// The proxy killed during a session and started again on its port: the bot resumes the same
// session once the proxy is back, and the next click is answered through it.
TEST_F(ProxyTest, TheSessionComesBackAfterTheProxyRestarts) {
  auto proxy = start_proxy();
  ASSERT_TRUE(proxy->ok());
  extra_env_["HTTPS_PROXY"] = proxy->url();
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  auto poll = schedule("2001");
  ASSERT_FALSE(poll.first.empty());

  proxy->stop();
  const auto failed_dials = [](const std::vector<std::string>& all) {
    int n = 0;
    for (const auto& line : all) {
      const auto log = parse_log_line(line);
      if (log && log->level == "WARN" && log->text.rfind("gateway dial failed", 0) == 0) ++n;
    }
    return n;
  };
  ASSERT_TRUE(bot_->wait_for_lines([&](const auto& all) { return failed_dials(all) >= 1; }, kStartDeadline))
      << bot_->output();
  const auto dial_failure = bot_->lines();
  ASSERT_TRUE(proxy->start()) << "tinyproxy did not start again";
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(standin::FakeDiscord::wait_until(
      [&] { return discord_->resume_count() >= 1 && discord_->session_ready(); }, kBackWithin))
      << bot_->output();
  EXPECT_LT(std::chrono::steady_clock::now() - back, kBackWithin);
  EXPECT_EQ(discord_->identify_count(), 1) << "the same session, resumed";
  EXPECT_EQ(click("2002", kBen, "attend", poll),
            "Will you attend on Friday?\nAttending:\nben\n\nNot Attending:\n");

  // The failure names the proxy, never Discord's host as dialled directly.
  bool named = false;
  for (const auto& line : dial_failure)
    named = named || line.find("proxy " + proxy->url()) != std::string::npos;
  EXPECT_TRUE(named) << bot_->output();
}

// A proxy that wants credentials: without them start-up fails on the lookup, saying the proxy
// answered 407; with them (percent-encoded in the address) the bot serves. The password never
// appears in the log.
TEST_F(ProxyTest, CredentialsFromTheAddressAnswerTheProxysChallenge) {
  auto proxy = start_proxy(std::make_pair(std::string("bot"), std::string("s3cret")));
  ASSERT_TRUE(proxy->ok());

  extra_env_["HTTPS_PROXY"] = proxy->url();
  ASSERT_NO_FATAL_FAILURE(start(bot_env()));
  const auto status = bot_->wait_exit(kStartDeadline);
  ASSERT_TRUE(status) << bot_->output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << BotProcess::describe_status(*status);
  const auto lines = bot_->lines();
  ASSERT_GE(lines.size(), 3u) << bot_->output();
  EXPECT_EQ(lines[2], "panic: proxy " + proxy->url() + " refused CONNECT " + target(discord_->port()) +
                          ": 407 Proxy Authentication Required");
  EXPECT_THAT(discord_->requests(), testing::IsEmpty());

  bot_.reset();
  extra_env_["HTTPS_PROXY"] = proxy->url("bot:s%33cret");  // %33 is '3'
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  EXPECT_FALSE(schedule("3001").first.empty());
  const std::string output = bot_->output();
  EXPECT_EQ(output.find("s3cret"), std::string::npos);
  EXPECT_EQ(output.find("s%33cret"), std::string::npos);
  EXPECT_GE(proxy->connects_to(target(discord_->port())), 2);
}

// TLS inside the tunnel is checked as on a direct connection: a stand-in whose certificate no
// trusted authority signed is refused, and start-up stops on the failed lookup.
TEST_F(ProxyTest, TheCertificateIsCheckedInsideTheTunnel) {
  char dir[] = "/tmp/e2e-untrusted-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const auto untrusted = standin::TestPki::generate_untrusted(dir);
  standin::Options options;
  options.tls = true;
  options.cert_file = untrusted.cert_file;
  options.key_file = untrusted.key_file;
  options.token = token_;
  discord_ = std::make_unique<standin::FakeDiscord>(options);
  auto proxy = start_proxy();
  ASSERT_TRUE(proxy->ok());
  extra_env_["HTTPS_PROXY"] = proxy->url();
  ASSERT_NO_FATAL_FAILURE(start(bot_env()));
  const auto status = bot_->wait_exit(kStartDeadline);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ASSERT_TRUE(status) << bot_->output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << BotProcess::describe_status(*status);
  const auto lines = bot_->lines();
  ASSERT_GE(lines.size(), 3u) << bot_->output();
  EXPECT_TRUE(
      std::regex_match(lines[2], std::regex("panic: TLS handshake with 127\\.0\\.0\\.1:[0-9]+: certificate "
                                            "verify failed: .+")))
      << lines[2];
  EXPECT_GE(proxy->connects_to(target(discord_->port())), 1) << proxy->log();
  EXPECT_THAT(discord_->requests(), testing::IsEmpty());
}

// NO_PROXY naming the stand-in's host: the bot goes direct and the proxy sees nothing.
TEST_F(ProxyTest, ANoProxyMatchGoesDirect) {
  for (const char* no_proxy : {"127.0.0.1", "localhost, 127.0.0.0/8", "*"}) {
    SCOPED_TRACE(no_proxy);
    bot_.reset();
    fresh_standin();
    PeerWatch watch(standin_ports());
    auto proxy = start_proxy();
    ASSERT_TRUE(proxy->ok());
    extra_env_["https_proxy"] = proxy->url();
    extra_env_["no_proxy"] = no_proxy;
    ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
    EXPECT_FALSE(schedule("4001").first.empty());
    EXPECT_EQ(proxy->connects_to(target(discord_->port())), 0) << proxy->log();
    EXPECT_EQ(watch.peers(), std::set<std::string>{"127.0.0.1"});
  }
}

// A proxy address the bot cannot use, or a proxy that is not there: a fatal start-up failure
// with a clear text and status 2. A bad address stops it before anything is sent; neither text
// holds the password.
TEST_F(ProxyTest, AnUnusableProxyStopsTheStart) {
  const std::string nothing_there = "http://127.0.0.1:" + std::to_string(free_port());
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    std::string panic;  // a regex for the panic line
  };
  const std::vector<Case> cases = {
      {"socks", "HTTPS_PROXY", "socks5://bot:s3cret@127.0.0.1:1080",
       R"(panic: HTTPS_PROXY: invalid proxy address: scheme "socks5" is not supported, only http .*)"},
      {"https", "https_proxy", "https://127.0.0.1:3128", R"(panic: https_proxy: invalid proxy address: .*)"},
      {"no port", "HTTPS_PROXY", "http://bot:s3cret@127.0.0.1",
       R"(panic: HTTPS_PROXY: invalid proxy address: no port .*)"},
      {"junk", "HTTPS_PROXY", "not a proxy", R"(panic: HTTPS_PROXY: invalid proxy address: .*)"},
      {"nothing listens", "HTTPS_PROXY", nothing_there,
       "panic: connect to proxy " + nothing_there + ": Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bot_.reset();
    fresh_standin();
    extra_env_.clear();
    extra_env_[c.variable] = c.value;
    ASSERT_NO_FATAL_FAILURE(start(bot_env()));
    const auto status = bot_->wait_exit(kStartDeadline);
    ASSERT_TRUE(status) << bot_->output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << BotProcess::describe_status(*status);
    const auto lines = bot_->lines();
    ASSERT_GE(lines.size(), 4u) << bot_->output();
    EXPECT_EQ(records()[0], "INFO getting config");
    EXPECT_EQ(records()[1], "INFO defining intents");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(c.panic))) << lines[2];
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(bot_->output().find("s3cret"), std::string::npos);
    EXPECT_THAT(discord_->requests(), testing::IsEmpty());
  }
}

}  // namespace
}  // namespace e2e
