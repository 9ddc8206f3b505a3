// TLS for every connection of the client: peers are verified against the system trust store
// (OpenSSL's default verify paths, so SSL_CERT_FILE / SSL_CERT_DIR apply) and by host name.
#pragma once

#include <boost/asio/ssl.hpp>
#include <map>
#include <memory>
#include <string>

#include "error.h"

namespace discord {

// TLS 1.2 or later, peer verification on. Client sessions are handed to TlsSessionCache (for
// connections it attached) rather than kept in OpenSSL's internal cache.
bot::Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context();

// Sets SNI (for names) and host-name or IP-address verification on `ssl` before the handshake.
// `host` as Url::host holds it: an IPv6 literal without brackets.
bot::Status prepare_tls_session(SSL* ssl, const std::string& host);

// The latest TLS session each host handed out, offered to new connections to that host so that they
// resume it (an abbreviated handshake) instead of paying a full one. Works with contexts from
// make_client_tls_context. Not thread-safe: one thread attaches connections and runs their
// handshakes and reads (TLS 1.3 tickets arrive after the handshake, with the first read). Every
// attached SSL must be freed, or its reads end, before the cache is destroyed.
class TlsSessionCache {
 public:
  TlsSessionCache() = default;
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // Before the handshake on `ssl` to `host` (as prepare_tls_session takes it): offers the
  // session `host` handed out last, if any, and keeps the ones it hands out on `ssl`.
  void attach(SSL* ssl, const std::string& host);

  // Hosts with a session kept (for tests).
  std::size_t hosts() const;

  // OpenSSL's new-session callback, set by make_client_tls_context.
  static int on_new_session(SSL* ssl, SSL_SESSION* session);

 private:
  struct Slot {
    SSL_SESSION* session = nullptr;  // owned; a private copy, offered as copies
  };

  std::map<std::string, Slot> slots_;  // host -> latest session; nodes stay put for ex_data
};

}  // namespace discord
