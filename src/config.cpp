/*
 * Collects the bot's settings from environment variables and, for the token, from files, and turns
 * text into a guild number or a listen address. getConfig fills a fresh record and reports nothing
 * itself: a token problem is stored in the record, a bad guild number becomes 0 and the metrics
 * address is copied unparsed. The token's sources are tried in a fixed order, and a named token
 * file ends the search whether or not it could be read. The two text parsers keep no state and
 * read neither the environment nor files.
 */
#include "config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "decimal.h"

namespace {

// A variable that is unset and one set to nothing look the same to callers.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// The token from its sources in their order; an unusable file named by DISCORD_TOKEN_FILE, or a
// credential that exists but cannot be read, goes into tokenError. An empty credential (or a
// line feed alone) counts as none: the package's unit passes one when the operator has not
// filled in the token file.
void read_token(config& cfg) {
  const std::string file = env_or_empty("DISCORD_TOKEN_FILE");
  if (!file.empty()) {
    auto token = read_token_file(file);
    if (!token) {
      cfg.tokenError = bot::Error{"DISCORD_TOKEN_FILE: " + token.error().text};
    } else if (token.value().empty()) {
      cfg.tokenError = bot::Error{"DISCORD_TOKEN_FILE: " + file + " is empty"};
    } else {
      cfg.botToken = std::move(token.value());
    }
    // A named file is final: its failure never falls through to the credential or DISCORD_TOKEN,
    // so a wrong path is not hidden by another token.
    return;
  }
  const std::string credentials = env_or_empty(kCredentialsDirectoryVariable);
  if (!credentials.empty()) {
    const std::string credential = credentials + "/" + kTokenCredential;
    struct stat st {};
    // Only ENOENT means there is no credential. Any other failure, such as a directory that may
    // not be searched, goes on to read_token_file, which turns it into an error text.
    if (::stat(credential.c_str(), &st) == 0 || errno != ENOENT) {
      auto token = read_token_file(credential);
      if (!token) {
        cfg.tokenError =
            bot::Error{std::string("credential ") + kTokenCredential + ": " + token.error().text};
        return;
      }
      if (!token.value().empty()) {
        cfg.botToken = std::move(token.value());
        return;
      }
    }
  }
  cfg.botToken = env_or_empty("DISCORD_TOKEN");
}

}  // namespace

bot::Result<std::string> read_token_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return bot::Error{"cannot read " + path + ": " + errno_text(errno)};
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return bot::Error{"cannot read " + path + ": " + errno_text(error)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so an endless source stops the loop with at most 4096 + 1024 bytes
    // held.
    if (text.size() > kMaxTokenFileBytes) {
      ::close(fd);
      return bot::Error{path + " holds more than " + std::to_string(kMaxTokenFileBytes) +
                        " bytes, not a token"};
    }
  }
  ::close(fd);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::uint64_t parse_guild_id(std::string_view text) {
  if (text == "null") return 0;
  return bot::parse_decimal_u64(text).value_or(0);
}

config getConfig() {
  config cfg;
  read_token(cfg);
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
  // The last colon, as an IPv6 host has colons of its own: "[::1]:9464" splits into "[::1]" and
  // "9464".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bot::Error{"want host:port, got " + quoted()};
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const std::string host_copy(host);
  unsigned char bytes[16];
  // The brackets choose the family. "::1:9464" splits into "::1" and "9464", but without brackets
  // the host is tried as IPv4 only and refused.
  const bool v4 = !bracketed && ::inet_pton(AF_INET, host_copy.c_str(), bytes) == 1;
  const bool v6 = bracketed && ::inet_pton(AF_INET6, host_copy.c_str(), bytes) == 1;
  if (!v4 && !v6)
    return bot::Error{"want a numeric IPv4 address or a bracketed IPv6 one before the port, got " + quoted()};
  const auto port = bot::parse_decimal_u64(port_text);
  // The range check comes before the cast to 16 bits, which would turn 65537 into 1.
  if (!port || *port == 0 || *port > 65535) return bot::Error{"want a port of 1-65535, got " + quoted()};
  return ListenAddress{host_copy, static_cast<std::uint16_t>(*port)};
}
