#include "discord/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace discord {

namespace ssl = boost::asio::ssl;

namespace {

// The ex_data slot on an SSL that points at its TlsSessionCache slot; allocated once.
int session_slot_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

bot::Result<std::shared_ptr<ssl::context>> make_client_tls_context() {
  boost::system::error_code ec;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return bot::Error{"TLS context options: " + ec.message()};
  // Belt and braces over the no_* options: OpenSSL 3 lets the floor be stated directly.
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
    return bot::Error{"TLS minimum version: " + openssl_error_text()};
  ctx->set_default_verify_paths(ec);
  if (ec) return bot::Error{"TLS trust store: " + ec.message()};
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return bot::Error{"TLS verify mode: " + ec.message()};
  // OpenSSL's internal client cache is keyed by nothing the client could look a host up by; the
  // callback hands each new session to the TlsSessionCache of its connection instead.
  SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx->native_handle(), &TlsSessionCache::on_new_session);
  return ctx;
}

bot::Status prepare_tls_session(SSL* ssl, const std::string& host) {
  if (ssl == nullptr) return bot::Error{"TLS session: no SSL object"};
  const std::string& name = host;
  if (name.empty()) return bot::Error{"TLS session: empty host"};
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  const bool ip_literal = !ec;

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ip_literal) {
    // RFC 6066 forbids IP literals in SNI; the certificate must name the address instead.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      return bot::Error{"TLS session: cannot verify address " + name + ": " + openssl_error_text()};
  } else {
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
      return bot::Error{"TLS session: cannot set server name " + name + ": " + openssl_error_text()};
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
      return bot::Error{"TLS session: cannot verify host " + name + ": " + openssl_error_text()};
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return std::nullopt;
}

TlsSessionCache::~TlsSessionCache() {
  for (auto& [host, slot] : slots_) SSL_SESSION_free(slot.session);
}

// Copies go both ways: OpenSSL marks a connection's session unresumable when that connection is
// freed without a close_notify (a rule of TLS 1.2 that TLS 1.3 dropped), and a pool drops idle
// and failed connections just so. The copy kept here is never any connection's own.
void TlsSessionCache::attach(SSL* ssl, const std::string& host) {
  Slot& slot = slots_[host];
  SSL_set_ex_data(ssl, session_slot_index(), &slot);
  if (slot.session == nullptr || SSL_SESSION_is_resumable(slot.session) != 1) return;
  if (SSL_SESSION* copy = SSL_SESSION_dup(slot.session)) {
    SSL_set_session(ssl, copy);  // takes its own reference
    SSL_SESSION_free(copy);
  }
}

std::size_t TlsSessionCache::hosts() const {
  std::size_t n = 0;
  for (const auto& [host, slot] : slots_) n += slot.session != nullptr ? 1 : 0;
  return n;
}

int TlsSessionCache::on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<Slot*>(SSL_get_ex_data(ssl, session_slot_index()));
  if (slot == nullptr) return 0;  // a connection no cache attached (the gateway's)
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) {
    SSL_SESSION_free(slot->session);
    slot->session = copy;
  }
  return 0;  // OpenSSL keeps its reference and frees it with the connection
}

}  // namespace discord
