#include "discord/proxy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdint>

#include "discord/url.h"
#include "text.h"

namespace discord {

namespace {

namespace ip = boost::asio::ip;

using bot::all_digits;
using bot::trim;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 percent-decoding, for the user and password of the proxy's address.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bot::Error bad_proxy(std::string_view why) {
  return bot::Error{"invalid proxy address: " + std::string(why) +
                    " (the form is http://[user:password@]host:port)"};
}

std::optional<ip::address> ip_literal(std::string_view text) {
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// Whether `a` lies in `network`/`bits` (bits past the address's width: the whole address).
bool in_network(const ip::address& a, const ip::address& network, unsigned bits) {
  if (a.is_v4() != network.is_v4()) return false;
  std::array<unsigned char, 16> x{};
  std::array<unsigned char, 16> y{};
  std::size_t width = 0;
  if (a.is_v4()) {
    const auto bx = a.to_v4().to_bytes();
    const auto by = network.to_v4().to_bytes();
    std::copy(bx.begin(), bx.end(), x.begin());
    std::copy(by.begin(), by.end(), y.begin());
    width = 32;
  } else {
    x = a.to_v6().to_bytes();
    y = network.to_v6().to_bytes();
    width = 128;
  }
  if (bits == 0 || bits > width) bits = static_cast<unsigned>(width);
  for (std::size_t i = 0; i < width / 8 && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<unsigned char>(0xFFu << (8 - take));
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

bot::Result<Proxy> parse_proxy_url(std::string_view text) {
  text = trim(text);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad_proxy("no scheme");
  const std::string scheme = bot::lower(text.substr(0, sep));
  if (scheme != "http") return bad_proxy("scheme \"" + scheme + "\" is not supported, only http");
  std::string_view rest = text.substr(sep + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (!tail.empty() && tail != "/") return bad_proxy("a path, query or fragment is not allowed");

  Proxy proxy;
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    const auto user = percent_decode(userinfo.substr(0, colon));
    const auto password =
        percent_decode(colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1));
    if (!user || !password) return bad_proxy("bad percent-encoding in the user or password");
    if (user->empty()) return bad_proxy("empty user name");
    proxy.authorization = "Basic " + base64(*user + ":" + *password);
  }
  // The port must be given: there is no default port for a proxy.
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket) ||
      colon + 1 == authority.size())
    return bad_proxy("no port");
  // The host and port as parse_url checks them, without the credentials, so no error quotes them.
  auto url = parse_url("http://" + std::string(authority));
  if (!url) return bad_proxy(url.error().text);
  proxy.host = url->host;
  proxy.port = url->port;
  proxy.shown = "http://" + url->host_port();
  return proxy;
}

NoProxy::NoProxy(std::string_view list) {
  list = trim(list);
  if (list == "*") {
    all_ = true;
    return;
  }
  std::size_t from = 0;
  while (from <= list.size()) {
    const auto comma = list.find(',', from);
    std::string_view item =
        trim(list.substr(from, comma == std::string_view::npos ? list.npos : comma - from));
    from = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    Entry entry;
    if (!item.empty() && item.front() == '[') {
      const auto close = item.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view after = item.substr(close + 1);
      if (after.size() > 1 && after.front() == ':' && all_digits(after.substr(1)))
        entry.port = after.substr(1);
      else if (!after.empty())
        continue;
      item = item.substr(1, close - 1);
    } else if (std::count(item.begin(), item.end(), ':') == 1) {
      const auto colon = item.find(':');
      if (!all_digits(item.substr(colon + 1))) continue;
      entry.port = item.substr(colon + 1);
      item = item.substr(0, colon);
    }
    if (!item.empty() && item.back() == '.') item.remove_suffix(1);
    if (!item.empty() && item.front() == '.') item.remove_prefix(1);
    if (item.empty()) continue;
    // Ports compare as numbers: "0443" is 443.
    if (!entry.port.empty()) {
      unsigned long number = 0;
      std::from_chars(entry.port.data(), entry.port.data() + entry.port.size(), number);
      entry.port = std::to_string(number);
    }
    entry.pattern = bot::lower(item);
    entries_.push_back(std::move(entry));
  }
}

bool NoProxy::matches(std::string_view host, std::string_view port) const {
  if (all_) return true;
  if (entries_.empty() || host.empty()) return false;
  std::string name = bot::lower(host);
  const auto address = ip_literal(name);
  if (!address && name.back() == '.') name.pop_back();
  for (const auto& entry : entries_) {
    if (!entry.port.empty() && entry.port != port) continue;
    if (address) {
      // An address entry, with an optional CIDR suffix; a name never matches an address.
      std::string_view pattern = entry.pattern;
      unsigned bits = 0;
      const auto slash = pattern.find('/');
      if (slash != std::string_view::npos) {
        const auto digits = pattern.substr(slash + 1);
        if (!all_digits(digits)) continue;
        std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        pattern = pattern.substr(0, slash);
      }
      const auto network = ip_literal(pattern);
      if (network && in_network(*address, *network, bits)) return true;
      continue;
    }
    const std::string& p = entry.pattern;
    if (p.size() == name.size() && p == name) return true;
    if (p.size() < name.size() && name.compare(name.size() - p.size(), p.size(), p) == 0 &&
        name[name.size() - p.size() - 1] == '.')
      return true;
  }
  return false;
}

const Proxy* ProxySettings::for_host(std::string_view host, std::string_view port) const {
  if (!proxy || no_proxy.matches(host, port)) return nullptr;
  return &*proxy;
}

bot::Result<ProxySettings> proxy_settings(const std::function<const char*(const char*)>& get) {
  // The lower-case name first, as curl reads them; an empty value counts as unset.
  const auto read = [&get](const char* lower_name,
                           const char* upper_name) -> std::pair<const char*, std::string> {
    for (const char* name : {lower_name, upper_name}) {
      const char* value = get(name);
      if (value != nullptr && *value != '\0') return {name, value};
    }
    return {nullptr, {}};
  };
  ProxySettings settings;
  const auto [proxy_name, proxy_value] = read("https_proxy", "HTTPS_PROXY");
  if (proxy_name == nullptr) return settings;
  auto proxy = parse_proxy_url(proxy_value);
  if (!proxy) return bot::Error{std::string(proxy_name) + ": " + proxy.error().text};
  settings.proxy = std::move(proxy.value());
  settings.no_proxy = NoProxy(read("no_proxy", "NO_PROXY").second);
  return settings;
}

std::string connect_request(const Proxy& proxy, std::string_view host, std::string_view port) {
  std::string target =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  target += ":";
  target += port;
  std::string out = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.authorization) out += "Proxy-Authorization: " + *proxy.authorization + "\r\n";
  out += "\r\n";
  return out;
}

bot::Status check_connect_reply(const Proxy& proxy, std::string_view target, std::string_view head) {
  const auto refused = [&](std::string_view what) {
    return bot::Error{"proxy " + proxy.shown + " refused CONNECT " + std::string(target) + ": " +
                      std::string(what)};
  };
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  // HTTP/1.x SP 3DIGIT SP reason (RFC 9112, section 4).
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ' ||
      !all_digits(line.substr(9, 3)) || (line.size() > 12 && line[12] != ' '))
    return bot::Error{"proxy " + proxy.shown + " sent no HTTP answer to CONNECT " + std::string(target)};
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (status >= 200 && status < 300) return std::nullopt;
  std::string reason(trim(line.size() > 13 ? line.substr(13) : std::string_view{}));
  for (char& c : reason) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return refused(reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason);
}

}  // namespace discord
