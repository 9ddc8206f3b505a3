// An operator's outbound HTTP proxy, as every tool on the machine takes it: HTTPS_PROXY (or
// https_proxy) names it, NO_PROXY (or no_proxy) the hosts reached directly. Connections to
// Discord then go through an HTTP CONNECT tunnel (RFC 9110, section 9.3.6) to Discord's host name
// and port, and TLS runs inside it as it would on a direct connection. Pure: parsing, matching,
// the CONNECT request and its answer; the socket steps are in proxy_dial.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace discord {

struct Proxy {
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // always given
  // "Basic <base64 of user:password>" when the address carried them; secret: never logged.
  std::optional<std::string> authorization;
  std::string shown;  // "http://host:port", for the log and error texts (no credentials)
};

// http://[user[:password]@]host:port[/]: only plain http to the proxy, with its port. User and
// password are percent-decoded. Errors never quote the credentials.
bot::Result<Proxy> parse_proxy_url(std::string_view text);

// NO_PROXY's entries, matched as curl matches them: comma-separated, blanks around entries
// ignored, case-insensitive. "*" alone matches every host; a name matches itself and its
// subdomains ("example.com" and ".example.com" both match example.com and www.example.com, not
// notexample.com), a trailing dot ignored; an IPv4 or IPv6 address matches that address only
// (or its network, with a CIDR suffix such as 10.0.0.0/8); an address is never matched by a
// name or a name by an address (no DNS). Beyond curl, an entry may end in ":port"
// ("[::1]:8443" for IPv6), and then matches that port only.
class NoProxy {
 public:
  NoProxy() = default;
  explicit NoProxy(std::string_view list);
  // `host` as Url::host holds it (IPv6 without brackets).
  bool matches(std::string_view host, std::string_view port) const;

 private:
  struct Entry {
    std::string pattern;  // lower case, without a leading or trailing dot, brackets or port
    std::string port;     // empty: any port
  };
  bool all_ = false;
  std::vector<Entry> entries_;
};

struct ProxySettings {
  std::optional<Proxy> proxy;  // none: every connection goes direct
  NoProxy no_proxy;

  // The proxy a connection to host:port goes through, or nullptr for a direct one.
  const Proxy* for_host(std::string_view host, std::string_view port) const;
};

// From the environment through `get` (std::getenv's shape): https_proxy, else HTTPS_PROXY (an
// empty value counts as unset, as curl does), and no_proxy, else NO_PROXY. Fails with a text
// naming the variable when its value is not a proxy address this client can use.
bot::Result<ProxySettings> proxy_settings(const std::function<const char*(const char*)>& get);

// The CONNECT request for host:port (an IPv6 literal bracketed), with Proxy-Authorization when
// the proxy has credentials.
std::string connect_request(const Proxy& proxy, std::string_view host, std::string_view port);

// The proxy's answer to CONNECT, given its head up to and including the empty line. Empty when
// it opened the tunnel (any 2xx); otherwise an error naming the proxy (shown, without
// credentials) and what it answered, e.g. "proxy http://10.0.0.1:3128 refused CONNECT
// discord.com:443: 407 Proxy Authentication Required".
bot::Status check_connect_reply(const Proxy& proxy, std::string_view target, std::string_view head);

// The longest answer head a proxy may send to CONNECT; anything longer is refused.
inline constexpr std::size_t kMaxConnectReplyHead = 16u << 10;

}  // namespace discord
