/*
 * Splits an absolute address into a Url by hand and decides whether a connection to it may carry
 * the token. parse_url cuts the text into scheme, authority and tail, returns at the first part
 * that breaks a rule, and stores normalised values: lower-case scheme and host, decimal port, path
 * without trailing slashes. The other functions rely on that form, since they compare schemes and
 * ports as exact strings. check_secure_transport consults is_loopback_host only when the scheme is
 * a plain-text one.
 */
#include "discord/url.h"

#include "text.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <cctype>
#include <charconv>

namespace discord {

using bot::iequals;
using bot::lower;

namespace {

// Ports are 16-bit (RFC 793); 0 cannot be dialled.
constexpr unsigned long kMaxPort = 65535;

// Whatever is not one of the two TLS schemes gets 80, so the scheme must already be checked and in
// lower case.
const char* default_port(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? "443" : "80";
}

bot::Error bad(std::string_view text, std::string_view why) {
  return bot::Error{"invalid address \"" + std::string(text) + "\": " + std::string(why)};
}

// A registered name or IPv4 literal: letters, digits and the few marks RFC 3986 allows in a
// reg-name that DNS names actually use. Anything else (blanks, controls, '%') is refused.
bool valid_reg_name(std::string_view host) {
  for (char c : host) {
    // std::isalnum is undefined for negative values, which a plain char above 0x7F can be.
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string Url::host_header() const {
  // In a host from parse_url only an IPv6 literal holds a colon, so the colon decides on the
  // brackets: ::1 with port 8443 gives [::1]:8443.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port(scheme)) out += ":" + port;
  return out;
}

std::string Url::host_port() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

bot::Result<Url> parse_url(std::string_view text) {
  Url url;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad(text, "not an absolute address");
  url.scheme = lower(text.substr(0, sep));
  if (url.scheme != "https" && url.scheme != "http" && url.scheme != "wss" && url.scheme != "ws")
    return bad(text, "scheme must be http, https, ws or wss");
  if (text.find('#') != std::string_view::npos) return bad(text, "fragments are not allowed");

  std::string_view rest = text.substr(sep + 3);
  // A '?' ends the authority too, so host?x=1 has an empty path and the query x=1.
  const auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  // substr throws when its start lies past the end, so npos needs a case of its own.
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return bad(text, "user information is not allowed");
  if (authority.empty()) return bad(text, "no host");

  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad(text, "unterminated IPv6 literal");
    const std::string literal(authority.substr(1, close - 1));
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(literal, ec);
    // The address parser can accept a scope id such as fe80::1%1, so '%' is refused separately.
    if (ec || literal.find('%') != std::string::npos) return bad(text, "invalid IPv6 literal");
    url.host = lower(literal);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad(text, "unexpected text after IPv6 literal");
      port = after.substr(1);
    }
  } else {
    // An IPv6 address without brackets is cut at its first colon: fe80::1 gives host fe80 and port
    // ":1", which then fails as a port.
    const auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty()) return bad(text, "no host");
    if (!valid_reg_name(host)) return bad(text, "invalid host name");
    url.host = lower(host);
  }

  if (port.empty()) {
    // "host:" with nothing after the colon means the default port (RFC 3986 section 3.2.3).
    url.port = default_port(url.scheme);
  } else {
    unsigned long number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops quietly at the first non-digit, so 443x is caught only by comparing end; a
    // number too large for the type sets ec.
    if (ec != std::errc{} || end != port.data() + port.size() || number == 0 || number > kMaxPort)
      return bad(text, "invalid port");
    // Writing the number back drops leading zeros: 0443 becomes 443 and equals the default port in
    // host_header.
    url.port = std::to_string(number);
  }

  const auto q = tail.find('?');
  std::string_view path = tail.substr(0, q);
  if (q != std::string_view::npos) url.query = std::string(tail.substr(q + 1));
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (std::iscntrl(u) || c == ' ') return bad(text, "invalid character in path");
  }
  for (char c : url.query) {
    const auto u = static_cast<unsigned char>(c);
    if (std::iscntrl(u) || c == ' ') return bad(text, "invalid character in query");
  }
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  url.path = path.empty() ? "/" : std::string(path);
  return url;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bot::Status check_secure_transport(const Url& url) {
  if (url.scheme == "https" || url.scheme == "wss") return std::nullopt;
  // A Url can be filled in without parse_url, so an unknown scheme is refused here as well, even
  // for a loopback host.
  if (url.scheme != "http" && url.scheme != "ws") return bot::Error{"unsupported scheme " + url.scheme};
  if (is_loopback_host(url.host)) return std::nullopt;
  return bot::Error{"refusing plain-text " + url.scheme + " to non-loopback host " + url.host +
                    ": the token must not cross a network unencrypted"};
}

}  // namespace discord
