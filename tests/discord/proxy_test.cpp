#include "discord/proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discord/proxy_dial.h"
#include "discord/rest.h"
#include "discord/tls.h"

namespace discord {
namespace {

struct ProxyCase {
  const char* text;
  const char* host;
  const char* port;
  std::optional<std::string> authorization;
};

class ProxyUrlGood : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyUrlGood, ParsesHostPortAndCredentials) {
  const ProxyCase& c = GetParam();
  auto proxy = parse_proxy_url(c.text);
  ASSERT_TRUE(proxy.ok()) << c.text << ": " << proxy.error().text;
  EXPECT_EQ(proxy->host, c.host);
  EXPECT_EQ(proxy->port, c.port);
  EXPECT_EQ(proxy->authorization, c.authorization);
  EXPECT_EQ(proxy->shown.find('@'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ProxyUrlGood,
    testing::Values(ProxyCase{"http://proxy.example:3128", "proxy.example", "3128", std::nullopt},
                    ProxyCase{"http://proxy.example:3128/", "proxy.example", "3128", std::nullopt},
                    ProxyCase{"HTTP://Proxy.Example:8080", "proxy.example", "8080", std::nullopt},
                    ProxyCase{" http://10.0.0.1:3128 ", "10.0.0.1", "3128", std::nullopt},
                    ProxyCase{"http://[::1]:3128", "::1", "3128", std::nullopt},
                    // RFC 7617's own example: Aladdin / open sesame.
                    ProxyCase{"http://Aladdin:open%20sesame@proxy:3128", "proxy", "3128",
                              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
                    // Percent-decoded before encoding; '@' and ':' in the password.
                    ProxyCase{"http://u%40corp:p%3Ass%40@proxy:1", "proxy", "1", "Basic dUBjb3JwOnA6c3NA"},
                    // An '@' left raw in the password: the last one ends the user information.
                    ProxyCase{"http://user:p@ss@proxy:3128", "proxy", "3128", "Basic dXNlcjpwQHNz"},
                    ProxyCase{"http://user@proxy:3128", "proxy", "3128", "Basic dXNlcjo="},
                    ProxyCase{"http://user:@proxy:3128", "proxy", "3128", "Basic dXNlcjo="}));

TEST(ProxyUrl, ShownWithoutCredentials) {
  auto proxy = parse_proxy_url("http://bob:hunter2@[2001:db8::1]:3128");
  ASSERT_TRUE(proxy.ok()) << proxy.error().text;
  EXPECT_EQ(proxy->shown, "http://[2001:db8::1]:3128");
}

class ProxyUrlBad : public testing::TestWithParam<const char*> {};

// Each is refused with a text that names the form and never quotes the password.
TEST_P(ProxyUrlBad, RefusedWithoutQuotingSecrets) {
  auto proxy = parse_proxy_url(GetParam());
  ASSERT_FALSE(proxy.ok()) << GetParam();
  EXPECT_NE(proxy.error().text.find("http://[user:password@]host:port"), std::string::npos)
      << proxy.error().text;
  EXPECT_EQ(proxy.error().text.find("s3cret"), std::string::npos) << proxy.error().text;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ProxyUrlBad,
    testing::Values("socks5://proxy:1080", "socks5h://u:s3cret@proxy:1080", "https://proxy:3128",
                    "http://proxy", "http://proxy:", "http://u:s3cret@proxy", "http://[::1]", "proxy:3128",
                    "proxy", "http://proxy:0", "http://proxy:65536", "http://proxy:3128/path",
                    "http://proxy:3128?x=1", "http://proxy:31a8", "http://:3128", "http://pro xy:3128",
                    "http://u:s3cret%zz@proxy:3128", "http://:s3cret@proxy:3128", "junk", "http://"));

TEST(ProxyUrl, RefusalNamesTheScheme) {
  auto proxy = parse_proxy_url("socks5://proxy:1080");
  ASSERT_FALSE(proxy.ok());
  EXPECT_EQ(proxy.error().text,
            "invalid proxy address: scheme \"socks5\" is not supported, only http (the form is "
            "http://[user:password@]host:port)");
}

struct NoProxyCase {
  const char* list;
  const char* host;
  const char* port;
  bool direct;
};

class NoProxyMatch : public testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyMatch, AsCurlMatches) {
  const NoProxyCase& c = GetParam();
  EXPECT_EQ(NoProxy(c.list).matches(c.host, c.port), c.direct)
      << "NO_PROXY=\"" << c.list << "\" host " << c.host << ":" << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, NoProxyMatch,
    testing::Values(
        NoProxyCase{"", "discord.com", "443", false}, NoProxyCase{"*", "discord.com", "443", true},
        NoProxyCase{" * ", "127.0.0.1", "443", true},
        // A "*" among other entries is no wildcard (curl takes it only alone).
        NoProxyCase{"localhost,*", "discord.com", "443", false},
        NoProxyCase{"discord.com", "discord.com", "443", true},
        NoProxyCase{"discord.com", "gateway.discord.com", "443", true},
        NoProxyCase{".discord.com", "discord.com", "443", true},
        NoProxyCase{".discord.com", "a.b.discord.com", "443", true},
        NoProxyCase{"discord.com", "notdiscord.com", "443", false},
        NoProxyCase{"discord.com", "discord.com.evil", "443", false},
        NoProxyCase{"gateway.discord.gg", "discord.gg", "443", false},
        NoProxyCase{"DISCORD.com", "Discord.COM", "443", true},
        NoProxyCase{"discord.com.", "discord.com", "443", true},
        NoProxyCase{"discord.com", "discord.com.", "443", true},
        NoProxyCase{"example.org, discord.com ,x", "discord.com", "443", true},
        NoProxyCase{"example.org,,\tdiscord.com", "discord.com", "443", true},
        NoProxyCase{"example.org", "discord.com", "443", false},
        NoProxyCase{"127.0.0.1", "127.0.0.1", "443", true},
        NoProxyCase{"127.0.0.1", "127.0.0.2", "443", false},
        NoProxyCase{"127.0.0.0/8", "127.9.8.7", "443", true},
        NoProxyCase{"10.0.0.0/8", "127.0.0.1", "443", false}, NoProxyCase{"::1", "::1", "443", true},
        NoProxyCase{"[::1]", "::1", "443", true}, NoProxyCase{"2001:db8::/32", "2001:db8:1::5", "443", true},
        NoProxyCase{"2001:db8::/32", "2001:db9::5", "443", false},
        // Names and addresses never match each other: no DNS is asked.
        NoProxyCase{"localhost", "127.0.0.1", "443", false},
        NoProxyCase{"127.0.0.1", "localhost", "443", false},
        // With a port, only that port.
        NoProxyCase{"discord.com:443", "discord.com", "443", true},
        NoProxyCase{"discord.com:8443", "discord.com", "443", false},
        NoProxyCase{"127.0.0.1:9000", "127.0.0.1", "9000", true},
        NoProxyCase{"127.0.0.1:9000", "127.0.0.1", "9001", false},
        NoProxyCase{"[::1]:9000", "::1", "9000", true}, NoProxyCase{"[::1]:9000", "::1", "80", false},
        NoProxyCase{"discord.com:x", "discord.com", "443", false},
        NoProxyCase{".", "discord.com", "443", false}, NoProxyCase{",", "discord.com", "443", false}));

TEST(ProxySettings, LowerCaseWinsAndEmptyCountsAsUnset) {
  std::map<std::string, std::string> env;
  const auto get = [&env](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto none = proxy_settings(get);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->proxy);
  EXPECT_EQ(none->for_host("discord.com", "443"), nullptr);

  env["HTTPS_PROXY"] = "http://upper:1";
  env["https_proxy"] = "http://lower:2";
  env["NO_PROXY"] = "discord.com";
  env["no_proxy"] = "example.org";
  auto both = proxy_settings(get);
  ASSERT_TRUE(both.ok()) << both.error().text;
  ASSERT_TRUE(both->proxy);
  EXPECT_EQ(both->proxy->host, "lower");
  // no_proxy (lower case) wins too: discord.com goes through the proxy.
  ASSERT_NE(both->for_host("discord.com", "443"), nullptr);
  EXPECT_EQ(both->for_host("discord.com", "443")->host, "lower");
  EXPECT_EQ(both->for_host("example.org", "443"), nullptr);

  env["https_proxy"] = "";
  env["no_proxy"] = "";
  auto upper = proxy_settings(get);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->proxy->host, "upper");
  EXPECT_EQ(upper->for_host("discord.com", "443"), nullptr);

  // http_proxy is for plain http and never used here.
  env.clear();
  env["http_proxy"] = "http://plain:3";
  auto plain = proxy_settings(get);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->proxy);
}

TEST(ProxySettings, BadValueNamesTheVariable) {
  const auto get = [](const char* name) -> const char* {
    return std::string(name) == "HTTPS_PROXY" ? "socks5://u:s3cret@proxy:1080" : nullptr;
  };
  auto settings = proxy_settings(get);
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error().text.rfind("HTTPS_PROXY: invalid proxy address: ", 0), 0u)
      << settings.error().text;
  EXPECT_EQ(settings.error().text.find("s3cret"), std::string::npos);
}

TEST(ConnectRequest, NamesTheTargetAndCarriesCredentials) {
  auto plain = parse_proxy_url("http://proxy:3128");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(connect_request(plain.value(), "discord.com", "443"),
            "CONNECT discord.com:443 HTTP/1.1\r\nHost: discord.com:443\r\n\r\n");
  auto authed = parse_proxy_url("http://Aladdin:open%20sesame@proxy:3128");
  ASSERT_TRUE(authed.ok());
  EXPECT_EQ(connect_request(authed.value(), "2001:db8::1", "443"),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

struct ReplyCase {
  const char* head;
  std::optional<std::string> error;  // none: the tunnel is open
};

class ConnectReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(ConnectReply, OpenOnlyOn2xx) {
  const ReplyCase& c = GetParam();
  auto proxy = parse_proxy_url("http://u:s3cret@proxy:3128");
  ASSERT_TRUE(proxy.ok());
  const auto status = check_connect_reply(proxy.value(), "discord.com:443", c.head);
  if (!c.error) {
    EXPECT_FALSE(status) << c.head << ": " << status->text;
    return;
  }
  ASSERT_TRUE(status) << c.head;
  EXPECT_EQ(status->text, *c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectReply,
    testing::Values(
        ReplyCase{"HTTP/1.1 200 Connection established\r\n\r\n", std::nullopt},
        ReplyCase{"HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n",
                  std::nullopt},
        ReplyCase{"HTTP/1.1 200\r\n\r\n", std::nullopt},
        ReplyCase{"HTTP/1.1 204 No Content\r\n\r\n", std::nullopt},
        ReplyCase{
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
            "proxy http://proxy:3128 refused CONNECT discord.com:443: 407 Proxy Authentication Required"},
        ReplyCase{"HTTP/1.0 403 Access violation\r\n\r\n",
                  "proxy http://proxy:3128 refused CONNECT discord.com:443: 403 Access violation"},
        ReplyCase{"HTTP/1.1 502\r\n\r\n", "proxy http://proxy:3128 refused CONNECT discord.com:443: 502"},
        ReplyCase{"HTTP/1.1 503 Service \x01Unavailable\r\n\r\n",
                  "proxy http://proxy:3128 refused CONNECT discord.com:443: 503 Service ?Unavailable"},
        ReplyCase{"HTTP/1.1 101 Switching Protocols\r\n\r\n",
                  "proxy http://proxy:3128 refused CONNECT discord.com:443: 101 Switching Protocols"},
        ReplyCase{"SSH-2.0-OpenSSH\r\n\r\n",
                  "proxy http://proxy:3128 sent no HTTP answer to CONNECT discord.com:443"},
        ReplyCase{"HTTP/1.1 20 OK\r\n\r\n",
                  "proxy http://proxy:3128 sent no HTTP answer to CONNECT discord.com:443"},
        ReplyCase{"HTTP/1.1 2000 OK\r\n\r\n",
                  "proxy http://proxy:3128 sent no HTTP answer to CONNECT discord.com:443"}));

// A scripted proxy on 127.0.0.1: reads each CONNECT head, records it, writes `reply` and closes,
// or with an empty reply holds the connection unanswered until destroyed.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedProxy() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(listener_);
    for (int fd : held_) ::close(fd);
  }
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  std::string url(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_);
  }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
      std::string head;
      char c = 0;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      if (reply_.empty()) {
        held_.push_back(fd);
        continue;
      }
      [[maybe_unused]] const auto n = ::write(fd, reply_.data(), reply_.size());
      ::close(fd);
    }
  }

  const std::string reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> held_;  // the serving thread's, until it ends
  mutable std::mutex mu_;
  std::vector<std::string> heads_;  // guarded by mu_
  std::thread thread_;
};

struct TunnelCase {
  const char* name;
  std::string reply;
  std::string error_prefix;  // "%s" stands for the proxy's address
};

class TunnelFailure : public testing::TestWithParam<TunnelCase> {};

// A tunnel that does not open fails the attempt before anything was written, as a failed connect
// does: even a POST goes again on a new connection, three attempts in all. Discord's host name is
// never looked up here (it does not exist): only the proxy is dialled.
TEST_P(TunnelFailure, IsAFailedDialRetriedAndNeverWritten) {
  const TunnelCase& c = GetParam();
  ScriptedProxy proxy(c.reply);
  auto url = parse_url("https://discord.invalid/api/v10");
  ASSERT_TRUE(url.ok());
  auto tls = make_client_tls_context();
  ASSERT_TRUE(tls.ok());
  RestOptions options{url.value(), "DiscordBot (test, 1)", Timeouts{}};
  options.timeouts.rest_attempt = std::chrono::milliseconds(300);
  options.proxy.proxy = parse_proxy_url(proxy.url("bob:s3cret@")).value();
  RestClient client(tls.value(), options);

  std::promise<RestOutcome> done;
  HttpRequest request{"POST", "/interactions/1/t/callback", "{}", std::nullopt,
                      std::chrono::steady_clock::now() + std::chrono::seconds(5)};
  client.async_send(request, [&done](RestOutcome outcome) { done.set_value(std::move(outcome)); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const RestOutcome outcome = future.get();
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_FALSE(outcome.written);
  std::string prefix = c.error_prefix;
  if (const auto at = prefix.find("%s"); at != std::string::npos) prefix.replace(at, 2, proxy.url());
  EXPECT_EQ(outcome.result.error().text.rfind(prefix, 0), 0u) << outcome.result.error().text;
  EXPECT_EQ(outcome.result.error().text.find("s3cret"), std::string::npos);

  const auto heads = proxy.heads();
  EXPECT_EQ(heads.size(), 3u);
  for (const auto& head : heads)
    EXPECT_EQ(head,
              "CONNECT discord.invalid:443 HTTP/1.1\r\nHost: discord.invalid:443\r\n"
              "Proxy-Authorization: Basic Ym9iOnMzY3JldA==\r\n\r\n");
}

// Every connection, direct or through a tunnel, writes each message at once: Nagle's algorithm
// off. With it on, a new connection's first request waits behind the handshake's last flight for
// the server's acknowledgement, a round trip on a distant link (loopback acknowledges at once, so
// only the option itself shows it here). It must also hold on the socket the dial hands over.
TEST(StreamDial, EveryDialledSocketWritesAtOnce) {
  ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n");
  auto via = parse_proxy_url(proxy.url());
  ASSERT_TRUE(via.ok());
  const std::string port = proxy.url().substr(proxy.url().rfind(':') + 1);
  const Proxy* const hops[] = {nullptr, &via.value()};
  for (const Proxy* through : hops) {
    SCOPED_TRACE(through == nullptr ? "direct" : "through the proxy");
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::beast::tcp_stream stream(io);
    const Lookup lookup = [&](const std::string& host, const std::string& service, Resolved done) {
      resolver.async_resolve(host, service, std::move(done));
    };
    std::optional<std::optional<DialFailure>> ended;
    // The direct dial goes to the proxy's listener too: only the connect matters there.
    StreamDial::start(stream, lookup, "127.0.0.1", port, through,
                      std::chrono::steady_clock::now() + std::chrono::seconds(10),
                      [&](std::optional<DialFailure> failure) { ended = std::move(failure); });
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(ended.has_value()) << "the dial never ended";
    ASSERT_FALSE(ended->has_value()) << (*ended)->error.text;
    auto socket = take_dialled_socket(stream, io.get_executor());
    ASSERT_TRUE(socket.ok()) << socket.error().text;
    boost::asio::ip::tcp::no_delay option;
    socket.value().get_option(option);
    EXPECT_TRUE(option.value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TunnelFailure,
    testing::Values(TunnelCase{"refused", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
                               "proxy %s refused CONNECT discord.invalid:443: 503 Service Unavailable"},
                    TunnelCase{"data after the answer",
                               "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK",
                               "proxy %s: data after its answer to CONNECT discord.invalid:443"},
                    TunnelCase{"closed without an answer", "\r\n\r\n", "proxy %s sent no HTTP answer"},
                    // TLS runs inside the tunnel, to Discord's name: the handshake is what fails here.
                    TunnelCase{"tunnel closed at once", "HTTP/1.1 200 Connection established\r\n\r\n",
                               "TLS handshake with discord.invalid:443: "},
                    TunnelCase{"no answer", "", "request timed out after "}),
    [](const testing::TestParamInfo<TunnelCase>& tested) {
      std::string name;
      for (const char* p = tested.param.name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name.push_back(*p);
      return name;
    });

}  // namespace
}  // namespace discord
