#include "discord/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace discord {
namespace {

struct GoodCase {
  const char* text;
  const char* scheme;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* host_header;
};

class ParseGood : public testing::TestWithParam<GoodCase> {};

TEST_P(ParseGood, SplitsTheAddress) {
  const GoodCase& c = GetParam();
  auto url = parse_url(c.text);
  ASSERT_TRUE(url.ok()) << c.text << ": " << url.error().text;
  EXPECT_EQ(url->scheme, c.scheme);
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->port, c.port);
  EXPECT_EQ(url->path, c.path);
  EXPECT_EQ(url->query, c.query);
  EXPECT_EQ(url->host_header(), c.host_header);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseGood,
    testing::Values(
        GoodCase{"https://discord.com/api/v10", "https", "discord.com", "443", "/api/v10", "", "discord.com"},
        GoodCase{"https://discord.com", "https", "discord.com", "443", "/", "", "discord.com"},
        GoodCase{"https://discord.com/", "https", "discord.com", "443", "/", "", "discord.com"},
        GoodCase{"https://discord.com/api/v10/", "https", "discord.com", "443", "/api/v10", "",
                 "discord.com"},
        GoodCase{"wss://gateway.discord.gg", "wss", "gateway.discord.gg", "443", "/", "",
                 "gateway.discord.gg"},
        GoodCase{"wss://gateway.discord.gg/?v=10&encoding=json", "wss", "gateway.discord.gg", "443", "/",
                 "v=10&encoding=json", "gateway.discord.gg"},
        GoodCase{"wss://gateway.discord.gg?v=10", "wss", "gateway.discord.gg", "443", "/", "v=10",
                 "gateway.discord.gg"},
        GoodCase{"http://127.0.0.1:8080/api/v10", "http", "127.0.0.1", "8080", "/api/v10", "",
                 "127.0.0.1:8080"},
        GoodCase{"ws://localhost", "ws", "localhost", "80", "/", "", "localhost"},
        GoodCase{"http://localhost:80/x", "http", "localhost", "80", "/x", "", "localhost"},
        GoodCase{"https://example.com:80/x", "https", "example.com", "80", "/x", "", "example.com:80"},
        GoodCase{"http://[::1]:9000/api", "http", "::1", "9000", "/api", "", "[::1]:9000"},
        GoodCase{"https://[2001:DB8::1]/", "https", "2001:db8::1", "443", "/", "", "[2001:db8::1]"},
        GoodCase{"HTTPS://Discord.COM/Api", "https", "discord.com", "443", "/Api", "", "discord.com"},
        GoodCase{"http://127.0.0.1:/", "http", "127.0.0.1", "80", "/", "", "127.0.0.1"},
        GoodCase{"https://discord.com:0443/", "https", "discord.com", "443", "/", "", "discord.com"}));

TEST(HostPort, AlwaysNamesThePortAndBracketsIpv6) {
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {"https://discord.com/api/v10", "discord.com:443"},
           {"http://127.0.0.1:8080/", "127.0.0.1:8080"},
           {"https://[2001:db8::1]/", "[2001:db8::1]:443"}}) {
    auto url = parse_url(text);
    ASSERT_TRUE(url.ok()) << text;
    EXPECT_EQ(url->host_port(), expected) << text;
  }
}

class ParseBad : public testing::TestWithParam<const char*> {};

TEST_P(ParseBad, IsRefused) {
  auto url = parse_url(GetParam());
  ASSERT_FALSE(url.ok()) << GetParam() << " parsed as host " << url->host;
  EXPECT_NE(url.error().text.find("invalid address"), std::string::npos) << url.error().text;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseBad,
    testing::Values("", "discord.com/api", "//discord.com", "ftp://discord.com/", "file:///etc/passwd",
                    "https://", "https:///path", "https://:443/", "https://user:pass@discord.com/",
                    "https://token@discord.com/", "https://discord.com/api#frag", "https://discord.com:0/",
                    "https://discord.com:65536/", "https://discord.com:99999999999999999999/",
                    "https://discord.com:44a/", "https://discord.com:-1/", "http://[::1/", "http://[not-v6]/",
                    "http://[::1]x/", "https://disc ord.com/", "https://discord.com/a b",
                    "https://discord.com/a\r\nHost: evil", "https://discord.com/?a\nb",
                    "https://dis%63ord.com/"));

TEST(ParseUrl, ErrorNamesTheReason) {
  EXPECT_NE(parse_url("https://u@discord.com").error().text.find("user information"), std::string::npos);
  EXPECT_NE(parse_url("https://discord.com/#x").error().text.find("fragment"), std::string::npos);
  EXPECT_NE(parse_url("gopher://discord.com").error().text.find("scheme"), std::string::npos);
}

struct LoopbackCase {
  const char* host;
  bool loopback;
};

class Loopback : public testing::TestWithParam<LoopbackCase> {};

TEST_P(Loopback, Classifies) {
  EXPECT_EQ(is_loopback_host(GetParam().host), GetParam().loopback) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, Loopback,
    testing::Values(LoopbackCase{"127.0.0.1", true}, LoopbackCase{"127.255.255.254", true},
                    LoopbackCase{"127.1.2.3", true}, LoopbackCase{"::1", true}, LoopbackCase{"[::1]", true},
                    LoopbackCase{"0:0:0:0:0:0:0:1", true}, LoopbackCase{"::ffff:127.0.0.1", true},
                    LoopbackCase{"localhost", true}, LoopbackCase{"LocalHost", true},
                    LoopbackCase{"128.0.0.1", false}, LoopbackCase{"126.255.255.255", false},
                    LoopbackCase{"10.0.0.1", false}, LoopbackCase{"0.0.0.0", false},
                    LoopbackCase{"::", false}, LoopbackCase{"::2", false},
                    LoopbackCase{"::ffff:10.0.0.1", false}, LoopbackCase{"localhost.example.com", false},
                    LoopbackCase{"127.0.0.1.example.com", false}, LoopbackCase{"mylocalhost", false},
                    LoopbackCase{"127.1", false}, LoopbackCase{"", false},
                    LoopbackCase{"discord.com", false}));

struct TransportCase {
  const char* url;
  bool allowed;
};

class Transport : public testing::TestWithParam<TransportCase> {};

TEST_P(Transport, PlainTextOnlyToLoopback) {
  auto url = parse_url(GetParam().url);
  ASSERT_TRUE(url.ok()) << url.error().text;
  auto status = check_secure_transport(url.value());
  EXPECT_EQ(!status.has_value(), GetParam().allowed) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, Transport,
    testing::Values(TransportCase{"https://discord.com/api/v10", true},
                    TransportCase{"wss://gateway.discord.gg", true}, TransportCase{"https://10.0.0.1/", true},
                    TransportCase{"http://127.0.0.1:1234/api", true},
                    TransportCase{"http://localhost/api", true}, TransportCase{"ws://[::1]:99", true},
                    TransportCase{"http://discord.com/api/v10", false},
                    TransportCase{"ws://gateway.discord.gg", false}, TransportCase{"http://10.0.0.1/", false},
                    TransportCase{"http://[2001:db8::1]/", false},
                    TransportCase{"http://localhost.evil.com/", false}));

TEST(CheckSecureTransport, ExplainsTheRefusal) {
  auto status = check_secure_transport(parse_url("http://example.com/api").value());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text,
            "refusing plain-text http to non-loopback host example.com: the token must not cross a network "
            "unencrypted");
  status = check_secure_transport(parse_url("ws://example.com").value());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text,
            "refusing plain-text ws to non-loopback host example.com: the token must not cross a network "
            "unencrypted");
}

TEST(CheckSecureTransport, RefusesAHandMadeUnknownScheme) {
  Url url;
  url.scheme = "ftp";
  url.host = "127.0.0.1";
  url.port = "21";
  url.path = "/";
  EXPECT_TRUE(check_secure_transport(url).has_value());
}

}  // namespace
}  // namespace discord
