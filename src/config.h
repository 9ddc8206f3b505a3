// Settings from the process environment, read once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct config {
  std::string botToken;      // DISCORD_TOKEN, unchanged; empty when unset
  std::uint64_t guildID = 0;  // DISCORD_GUILD_ID; 0 when unset, "null" or not a plain decimal
  std::string apiURL;        // DISCORD_API_URL; empty means Discord's own REST address
};

// Reads DISCORD_TOKEN, DISCORD_GUILD_ID and DISCORD_API_URL. Never fails, logs nothing.
config getConfig();

// Plain unsigned decimal of at most 64 bits (leading zeros allowed, nothing else); "null" and
// any malformed value give 0.
std::uint64_t parse_guild_id(std::string_view text);
