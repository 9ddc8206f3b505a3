// Addresses of Discord's REST and gateway endpoints, and the rule that keeps the token off
// unencrypted links: https/wss, or http/ws to a loopback host only.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace discord {

struct Url {
  std::string scheme;  // "https", "http", "wss" or "ws", lower case
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // explicit or the scheme's default
  std::string path;    // "/" when the address has none; never ends in '/' unless it is "/"
  std::string query;   // without the '?'; empty when none

  bool tls() const { return scheme == "https" || scheme == "wss"; }
  // "host" or "host:port" as the Host header wants it (the port only when not the default).
  std::string host_header() const;
  // "host:port" with the port always, e.g. for naming the peer in an error text.
  std::string host_port() const;
};

// Parses an absolute http(s) or ws(s) address. Userinfo and fragments are refused.
bot::Result<Url> parse_url(std::string_view text);

// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

// TLS, or plain text to a loopback host; anything else is refused with a clear error.
bot::Status check_secure_transport(const Url& url);

}  // namespace discord
