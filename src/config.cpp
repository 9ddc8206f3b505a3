/*
 * Reads the settings from the environment and separately checks a listen address. The two differ
 * in how they treat bad input: getConfig drops an unusable guild ID to 0 without a word, while
 * parse_listen_address hands back an error that quotes the whole text.
 */
#include "config.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "decimal.h"

namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::uint64_t parse_guild_id(std::string_view text) {
  if (text == "null") return 0;
  return bot::parse_decimal_u64(text).value_or(0);
}

config getConfig() {
  config cfg;
  cfg.botToken = env_or_empty("DISCORD_TOKEN");
  if (const char* guild = std::getenv("DISCORD_GUILD_ID")) cfg.guildID = parse_guild_id(guild);
  cfg.apiURL = env_or_empty("DISCORD_API_URL");
  cfg.metricsAddress = env_or_empty("METRICS_ADDRESS");
  return cfg;
}

bot::Result<ListenAddress> parse_listen_address(std::string_view text) {
  const auto quoted = [&] {
    std::string out;
    out.reserve(text.size() + 2);
    out.append(1, '"').append(text).append(1, '"');
    return out;
  };
  // The last colon is the separator, since an IPv6 host has its own: "[::1]:9464" splits into
  // "[::1]" and "9464".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bot::Error{"want host:port, got " + quoted()};
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // inet_pton needs a terminating NUL, which a view into `text` lacks.
  const std::string host_copy(host);
  unsigned char bytes[16];
  // Brackets pick the family, so "::1:9464" is tried as IPv4 alone and refused.
  const bool v4 = !bracketed && ::inet_pton(AF_INET, host_copy.c_str(), bytes) == 1;
  const bool v6 = bracketed && ::inet_pton(AF_INET6, host_copy.c_str(), bytes) == 1;
  if (!v4 && !v6)
    return bot::Error{"want a numeric IPv4 address or a bracketed IPv6 one before the port, got " + quoted()};
  const auto port = bot::parse_decimal_u64(port_text);
  if (!port || *port == 0 || *port > 65535) return bot::Error{"want a port of 1-65535, got " + quoted()};
  return ListenAddress{host_copy, static_cast<std::uint16_t>(*port)};
}
