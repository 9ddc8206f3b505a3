#include "config.h"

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
  return cfg;
}
