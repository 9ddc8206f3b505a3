// TLS for every connection of the client: peers are verified against the system trust store
// (OpenSSL's default verify paths, so SSL_CERT_FILE / SSL_CERT_DIR apply) and by host name.
#pragma once

#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>

#include "error.h"

namespace discord {

// TLS 1.2 or later, peer verification on.
bot::Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context();

// Sets SNI (for names) and host-name or IP-address verification on `ssl` before the handshake.
// `host` as Url::host holds it: an IPv6 literal without brackets.
bot::Status prepare_tls_session(SSL* ssl, const std::string& host);

}  // namespace discord
