// Settings from the process environment, read once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

struct config {
  // The token, unchanged but for one trailing line feed of a file: from DISCORD_TOKEN_FILE when
  // set, else the systemd credential discord_token when not empty, else DISCORD_TOKEN; empty
  // when none gives one.
  std::string botToken;
  // Why the token file named could not be used (unreadable, empty, too large), naming the file
  // but never its contents; start-up stops on it. Empty when no file was named or it was read.
  // NOLINTNEXTLINE(readability-identifier-naming): named as the record's other fields
  std::optional<bot::Error> tokenError;
  std::uint64_t guildID = 0;   // DISCORD_GUILD_ID; 0 when unset, "null" or not a plain decimal
  std::string apiURL;          // DISCORD_API_URL; empty means Discord's own REST address
  std::string metricsAddress;  // METRICS_ADDRESS, unchanged; empty: no metrics or health endpoint
};

// Reads DISCORD_TOKEN_FILE (and the file it names), $CREDENTIALS_DIRECTORY/discord_token,
// DISCORD_TOKEN, DISCORD_GUILD_ID, DISCORD_API_URL and METRICS_ADDRESS. Never fails, logs
// nothing; the caller stops on tokenError and checks metricsAddress with parse_listen_address.
config getConfig();

// Where systemd puts a service's credentials, and the name of the token's (LoadCredential=).
inline constexpr const char* kCredentialsDirectoryVariable = "CREDENTIALS_DIRECTORY";
inline constexpr const char* kTokenCredential = "discord_token";
// A token is some 72 characters; a file far larger than that holds something else.
inline constexpr std::size_t kMaxTokenFileBytes = 4096;

// The contents of a token file with one trailing line feed removed. An error names the path and
// what went wrong, never what the file holds.
bot::Result<std::string> read_token_file(const std::string& path);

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
