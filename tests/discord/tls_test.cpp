#include "discord/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <filesystem>
#include <fstream>

#include "support/standin.h"

namespace discord {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

TEST(TlsContext, RequiresTls12AndVerifiesPeers) {
  auto ctx = make_client_tls_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error().text;
  SSL_CTX* native = ctx.value()->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  EXPECT_NE(SSL_CTX_get_options(native) & SSL_OP_NO_TLSv1, 0u);
  EXPECT_NE(SSL_CTX_get_options(native) & SSL_OP_NO_TLSv1_1, 0u);
  // The mode is a bit mask. Without this bit an OpenSSL client finishes the handshake even when
  // the certificate fails verification.
  EXPECT_NE(SSL_CTX_get_verify_mode(native) & SSL_VERIFY_PEER, 0);
}

struct SniCase {
  const char* host;
  const char* sni;  // nullptr: none sent
};

class Sni : public testing::TestWithParam<SniCase> {};

// SNI carries DNS names, not address literals, so an address must leave it unset while preparation
// still succeeds; an empty optional means success.
TEST_P(Sni, NamesOnlyNeverAddresses) {
  auto ctx = make_client_tls_context();
  ASSERT_TRUE(ctx.ok());
  SSL* ssl = SSL_new(ctx.value()->native_handle());
  ASSERT_NE(ssl, nullptr);
  EXPECT_FALSE(prepare_tls_session(ssl, GetParam().host).has_value());
  const char* sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (GetParam().sni == nullptr) {
    // The message is streamed only when the check fails, so a null pointer is never printed.
    EXPECT_EQ(sent, nullptr) << sent;
  } else {
    ASSERT_NE(sent, nullptr);
    EXPECT_STREQ(sent, GetParam().sni);
  }
  SSL_free(ssl);
}

INSTANTIATE_TEST_SUITE_P(Hosts, Sni,
                         testing::Values(SniCase{"discord.com", "discord.com"},
                                         SniCase{"localhost", "localhost"}, SniCase{"127.0.0.1", nullptr},
                                         SniCase{"::1", nullptr},
                                         SniCase{"2001:db8::7", nullptr}));

TEST(PrepareTlsSession, RefusesNothingToCheck) {
  EXPECT_TRUE(prepare_tls_session(nullptr, "discord.com").has_value());
  auto ctx = make_client_tls_context();
  ASSERT_TRUE(ctx.ok());
  SSL* ssl = SSL_new(ctx.value()->native_handle());
  // OpenSSL takes an empty expected name as no name check at all, so an empty host has to come
  // back as an error.
  EXPECT_TRUE(prepare_tls_session(ssl, "").has_value());
  SSL_free(ssl);
}

// Handshakes with the TLS stand-in on 127.0.0.1, checking the peer as `host`.
class TlsHandshake : public testing::Test {
 protected:
  // The server goes first, so its thread has ended before the environment changes and its files
  // are deleted. The error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    discord_.reset();
    unsetenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe): the stand-in's thread has ended
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The trust store is set before the stand-in's thread starts, so no getenv races the setenv.
  void serve(const standin::TestPki& pki, const std::optional<std::string>& trust = std::nullopt) {
    setenv("SSL_CERT_FILE", trust.value_or(pki.ca_file).c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    standin::Options options;
    options.tls = true;
    options.cert_file = pki.cert_file;
    options.key_file = pki.key_file;
    discord_ = std::make_unique<standin::FakeDiscord>(options);
  }

  // Empty on success; otherwise the handshake error and OpenSSL's verify result.
  std::optional<std::string> handshake(const std::string& host) {
    // A new context for each call is made after serve() has set the trust store, and it holds no
    // earlier session whose resumption would skip the certificate check.
    auto ctx = make_client_tls_context();
    if (!ctx.ok()) return ctx.error().text;
    asio::io_context io;
    ssl::stream<tcp::socket> stream(io, *ctx.value());
    boost::system::error_code ec;
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), discord_->port()}, ec);
    if (ec) return "connect: " + ec.message();
    // Must precede the handshake: SNI travels in the first client message, and the host is checked
    // while the handshake runs.
    if (auto failed = prepare_tls_session(stream.native_handle(), host)) return failed->text;
    stream.handshake(ssl::stream_base::client, ec);
    if (!ec) return std::nullopt;
    // The error code alone gives a general failure; the verify result adds the cause, such as
    // "hostname mismatch".
    return ec.message() + " / " +
           X509_verify_cert_error_string(SSL_get_verify_result(stream.native_handle()));
  }

  // The process id and test name keep tests running in parallel out of each other's directories.
  std::string dir_ = (std::filesystem::temp_directory_path() /
                      ("tls-test-" + std::to_string(::getpid()) + "-" +
                       testing::UnitTest::GetInstance()->current_test_info()->name()))
                         .string();
  std::unique_ptr<standin::FakeDiscord> discord_;
};

TEST_F(TlsHandshake, TrustedCertificateForTheDialledNameOrAddress) {
  serve(standin::TestPki::generate(dir_));
  EXPECT_EQ(handshake("127.0.0.1"), std::nullopt);
  EXPECT_EQ(handshake("localhost"), std::nullopt);
}

TEST_F(TlsHandshake, CertificateLackingTheNameOrAddressIsRefused) {
  serve(standin::TestPki::generate(dir_));
  struct Case {
    const char* host;
    const char* reason;
  };
  for (const Case& c : {Case{"discord.com", "hostname mismatch"}, Case{"127.0.0.2", "IP address mismatch"},
                        Case{"::1", "IP address mismatch"}, Case{"calhost", "hostname mismatch"}}) {
    auto failed = handshake(c.host);
    ASSERT_TRUE(failed.has_value()) << c.host;
    EXPECT_NE(failed->find(c.reason), std::string::npos) << c.host << ": " << *failed;
  }
}

TEST_F(TlsHandshake, UntrustedCertificateIsRefused) {
  serve(standin::TestPki::generate_untrusted(dir_));
  auto failed = handshake("127.0.0.1");
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->find("certificate verify failed"), std::string::npos) << *failed;
}

// A session is offered only to the host that handed it out; connections no cache attached (the
// gateway's) leave the cache alone.
TEST_F(TlsHandshake, SessionCacheResumesOnlyForTheSameHost) {
  serve(standin::TestPki::generate(dir_));
  // Shared by all the connections below, so only the host and the attached cache vary between
  // them.
  auto ctx = make_client_tls_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error().text;
  TlsSessionCache cache;
  // Whether the handshake resumed; one request and its answer are read, so that TLS 1.3
  // tickets, which the server sends after the handshake, arrive.
  const auto connect = [&](const std::string& host, TlsSessionCache* with) -> std::optional<bool> {
    asio::io_context io;
    ssl::stream<tcp::socket> stream(io, *ctx.value());
    boost::system::error_code ec;
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), discord_->port()}, ec);
    if (ec) return std::nullopt;
    if (prepare_tls_session(stream.native_handle(), host)) return std::nullopt;
    // Attached before the handshake, because a stored session can only be offered in the first
    // client message.
    if (with != nullptr) with->attach(stream.native_handle(), host);
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) return std::nullopt;
    const bool resumed = SSL_session_reused(stream.native_handle()) == 1;
    const std::string request = "GET /api/v10/gateway HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    asio::write(stream, asio::buffer(request), ec);
    std::string answer;
    asio::read(stream, asio::dynamic_buffer(answer), ec);  // to the end: the server closes
    // Read and write errors are not examined; the status line decides. A failed step yields
    // nullopt, which equals neither true nor false, so it cannot pass for "not resumed".
    if (answer.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
    return resumed;
  };
  EXPECT_EQ(connect("127.0.0.1", &cache), false) << "nothing to resume yet";
  EXPECT_EQ(cache.hosts(), 1u);
  EXPECT_EQ(connect("127.0.0.1", &cache), true);
  EXPECT_EQ(connect("localhost", &cache), false) << "another host's session is not offered";
  EXPECT_EQ(connect("localhost", &cache), true);
  // The cache already holds a session for this host, so a full handshake here shows that attaching
  // is what offers it.
  EXPECT_EQ(connect("127.0.0.1", nullptr), false) << "without a cache nothing is offered";
  EXPECT_EQ(cache.hosts(), 2u);
}

TEST_F(TlsHandshake, EmptyTrustStoreTrustsNothing) {
  const auto pki = standin::TestPki::generate(dir_);
  const std::string empty = dir_ + "/empty.pem";
  { std::ofstream(empty).flush(); }
  // The same kind of certificate and host pass when its own CA file is the store, so the refusal
  // comes from the empty file.
  serve(pki, empty);
  EXPECT_TRUE(handshake("127.0.0.1").has_value()) << "SSL_CERT_FILE decides what is trusted";
}

}  // namespace
}  // namespace discord
