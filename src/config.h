// Settings from the process environment, read once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

struct config {
  std::string botToken;        // DISCORD_TOKEN, unchanged; empty when unset
  std::uint64_t guildID = 0;   // DISCORD_GUILD_ID; 0 when unset, "null" or not a plain decimal
  std::string apiURL;          // DISCORD_API_URL; empty means Discord's own REST address
  std::string metricsAddress;  // METRICS_ADDRESS, unchanged; empty: no metrics or health endpoint
};

// Reads DISCORD_TOKEN, DISCORD_GUILD_ID, DISCORD_API_URL and METRICS_ADDRESS. Never fails, logs
// nothing; the caller checks metricsAddress with parse_listen_address.
config getConfig();

// Where the operators' endpoint listens: a numeric address and a port.
struct ListenAddress {
  std::string host;  // IPv4 dotted quad or IPv6 (without brackets), as written
  std::uint16_t port = 0;
};

// "127.0.0.1:9464" or "[::1]:9464": a numeric host (no name to resolve, so start-up never waits
// on DNS) and a port of 1-65535. Anything else is an error naming what is wrong.
bot::Result<ListenAddress> parse_listen_address(std::string_view text);

// Plain unsigned decimal of at most 64 bits (leading zeros allowed, nothing else); "null" and
// any malformed value give 0.
std::uint64_t parse_guild_id(std::string_view text);
