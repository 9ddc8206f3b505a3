/*
 * Checks how settings are read from environment variables and how a listen address is parsed. The
 * environment tests share a fixture that starts each of them with the variables unset, so a value
 * in the developer's shell can't change a result; a test sets what it needs and then calls
 * getConfig(). The two table tests run one row at a time and put the row's input in the failure
 * message.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sets or unsets the three variables for one test and puts the old values back afterwards.
class ConfigEnv : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"DISCORD_TOKEN", "DISCORD_GUILD_ID", "DISCORD_API_URL",
                                           "METRICS_ADDRESS"};

  // The value is copied into a std::string before unsetenv, since the pointer from getenv may not
  // outlive a change to the environment. One entry is pushed per name, unset ones included,
  // because TearDown pairs saved_ with kNames by index.
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) set(kNames[i], saved_[i]);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::vector<std::optional<std::string>> saved_;
};

struct GuildCase {
  std::optional<std::string> env;  // nullopt: unset
  // 0 stands for refused text as well as for a literal "0".
  std::uint64_t expected;
};

TEST_F(ConfigEnv, GuildIDIsAPlainUnsignedDecimalElseZero) {
  // 2^64 would also give 0 if the parser wrapped around, so that row can't tell wrapping from
  // refusal; 2^64 + 1 can, as it would wrap to 1. "0123" giving 123 rules out octal, which would
  // give 83.
  const std::vector<GuildCase> cases = {
      {std::nullopt, 0},
      {"", 0},
      {"null", 0},
      {"NULL", 0},
      {" 5", 0},
      {"5 ", 0},
      {"12a", 0},
      {"-5", 0},
      {"+5", 0},
      {"1_000", 0},
      {"1,000", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"18446744073709551616", 0},  // 2^64
      {"18446744073709551617", 0},
      {"99999999999999999999", 0},
      {"184467440737095516150", 0},
      {"0", 0},
      {"5", 5},
      {"0123", 123},
      {"000000000000000000000000042", 42},
      {"1184925867212357632", 1184925867212357632ULL},
      {"18446744073709551615", 18446744073709551615ULL},  // 2^64 - 1
  };
  // Each pass changes the variable and calls getConfig() again, so the test fails if the
  // configuration is cached after the first read.
  for (const GuildCase& c : cases) {
    set("DISCORD_GUILD_ID", c.env);
    EXPECT_EQ(getConfig().guildID, c.expected) << "DISCORD_GUILD_ID=" << c.env.value_or("<unset>");
    // An unset variable has no text to hand to the parser directly.
    if (c.env) {
      EXPECT_EQ(parse_guild_id(*c.env), c.expected) << *c.env;
    }
  }
}

TEST_F(ConfigEnv, UnsetEnvironmentGivesEmptyValues) {
  const config cfg = getConfig();
  EXPECT_EQ(cfg.botToken, "");
  EXPECT_EQ(cfg.guildID, 0u);
  EXPECT_EQ(cfg.apiURL, "");
  EXPECT_EQ(cfg.metricsAddress, "");
}

TEST_F(ConfigEnv, TokenAndAPIAddressAreTakenUnchanged) {
  set("DISCORD_TOKEN", " Bot abc.def.ghi \n");
  set("DISCORD_GUILD_ID", "42");
  set("DISCORD_API_URL", "http://127.0.0.1:4000/api/v10");
  const config cfg = getConfig();
  EXPECT_EQ(cfg.botToken, " Bot abc.def.ghi \n");
  EXPECT_EQ(cfg.guildID, 42u);
  EXPECT_EQ(cfg.apiURL, "http://127.0.0.1:4000/api/v10");
}

TEST_F(ConfigEnv, MetricsAddressIsTakenUnchanged) {
  set("METRICS_ADDRESS", " 127.0.0.1:9464");
  EXPECT_EQ(getConfig().metricsAddress, " 127.0.0.1:9464");
}

struct AddressCase {
  std::string text;
  // IPv6 hosts are expected without their brackets: "[::1]:9464" gives "::1".
  std::optional<std::string> host;  // nullopt: refused
  std::uint16_t port = 0;
};

TEST(ListenAddress, NumericHostAndPortElseAnErrorNamingTheValue) {
  const std::vector<AddressCase> cases = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"10.1.2.3:65535", "10.1.2.3", 65535},
      {"[::1]:9464", "::1", 9464},
      {"[::]:80", "::", 80},
      {"[fe80::1:2]:9100", "fe80::1:2", 9100},
      {"", std::nullopt},
      {"9464", std::nullopt},
      {":9464", std::nullopt},  // no host: all addresses must be asked for by name (0.0.0.0)
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1: 80", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
      {"127.0.0.1:0x50", std::nullopt},
      {"localhost:9464", std::nullopt},  // names are not resolved
      {"256.0.0.1:80", std::nullopt},
      {"127.1:80", std::nullopt},
      {"::1:9464", std::nullopt},  // IPv6 needs its brackets
      {"[127.0.0.1]:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"http://127.0.0.1:80", std::nullopt},
  };
  for (const AddressCase& c : cases) {
    const auto parsed = parse_listen_address(c.text);
    // ASSERT rather than EXPECT: it ends the test on a mismatch, so *c.host below is never read
    // from an empty optional.
    ASSERT_EQ(parsed.ok(), c.host.has_value()) << '"' << c.text << '"';
    if (parsed) {
      EXPECT_EQ(parsed->host, *c.host) << c.text;
      EXPECT_EQ(parsed->port, c.port) << c.text;
    } else {
      // The quotes are part of the search, so even the empty input must show up in the error, as
      // "".
      EXPECT_NE(parsed.error().text.find('"' + c.text + '"'), std::string::npos) << parsed.error().text;
    }
  }
}

}  // namespace
