/*
 * Checks what getConfig makes of environment variables and token files, that a malformed guild ID
 * reads as 0, and that a malformed listen address is an error. A test sets variables through
 * ConfigEnv::set, calls getConfig afresh and compares the fields; TokenSources adds a temporary
 * folder for the files those variables point to. The environment belongs to the whole process, so
 * the fixtures clear the listed variables before a test and restore them after, and these tests
 * must not run in parallel threads. The address table calls its parser directly and needs no
 * fixture.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sets or unsets the variables for one test and puts the old values back afterwards.
class ConfigEnv : public ::testing::Test {
 protected:
  // A variable that a test sets must be listed here, or its value leaks into later tests. The
  // order pairs each name with its entry in saved_.
  static constexpr const char* kNames[] = {"DISCORD_TOKEN",    "DISCORD_TOKEN_FILE", "CREDENTIALS_DIRECTORY",
                                           "DISCORD_GUILD_ID", "DISCORD_API_URL",    "METRICS_ADDRESS"};

  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // Copied before the variable is unset, since the pointer from getenv may not survive a
      // change to the environment.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) set(kNames[i], saved_[i]);
  }
  // Keeps unset and empty apart: nullopt removes the variable, while "" leaves it present with no
  // text.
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
  std::uint64_t expected;
};

TEST_F(ConfigEnv, GuildIDIsAPlainUnsignedDecimalElseZero) {
  // The rows above 2^64 - 1 catch wraparound: 2^64 itself would wrap to 0 and look right, but 2^64
  // + 1 would wrap to 1. "0123" must give 123, not the octal 83, and the long row of zeros shows
  // that the value is bounded, not the number of digits.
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
  for (const GuildCase& c : cases) {
    set("DISCORD_GUILD_ID", c.env);
    EXPECT_EQ(getConfig().guildID, c.expected) << "DISCORD_GUILD_ID=" << c.env.value_or("<unset>");
    // An unset variable has no text to parse, so the direct call is made for the other rows.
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
  // The blanks and the line feed stay: a token from the variable is not stripped, unlike one from
  // a file, which loses one trailing line feed.
  EXPECT_EQ(cfg.botToken, " Bot abc.def.ghi \n");
  EXPECT_EQ(cfg.guildID, 42u);
  EXPECT_EQ(cfg.apiURL, "http://127.0.0.1:4000/api/v10");
}

namespace fs = std::filesystem;

// A folder of token files for one test.
class TokenSources : public ConfigEnv {
 protected:
  void SetUp() override {
    ConfigEnv::SetUp();
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char dir[] = "/tmp/config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    fs::create_directory(dir_ / "credentials");
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw, so the variables are still restored
    // below.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ConfigEnv::TearDown();
  }
  std::string write(const std::string& name, const std::string& text) const {
    const fs::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned. Binary mode keeps line endings exact, and truncation replaces what an
    // earlier row wrote.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
  }

  fs::path dir_;
};

struct TokenCase {
  const char* what;
  std::optional<std::string> env;         // DISCORD_TOKEN; nullopt: unset
  std::optional<std::string> file;        // what the file DISCORD_TOKEN_FILE names holds; nullopt: unset
  std::optional<std::string> credential;  // what $CREDENTIALS_DIRECTORY/discord_token holds; nullopt: none
  std::string token;
  std::string error;  // part of tokenError; empty: no error
};

// The token file first, then the credential, then the variable; a file is used as it stands
// but for one trailing line feed.
TEST_F(TokenSources, FileThenCredentialThenVariable) {
  // A lone line feed strips to nothing, and then the source matters: an empty credential falls
  // through to the variable, but an empty file named by DISCORD_TOKEN_FILE is an error even when a
  // credential exists.
  const std::vector<TokenCase> cases = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "", ""},
      {"the variable alone", "e.v.t", std::nullopt, std::nullopt, "e.v.t", ""},
      {"the file before the variable", "e.v.t", "f.i.le\n", std::nullopt, "f.i.le", ""},
      {"a file without a line feed", std::nullopt, "f.i.le", std::nullopt, "f.i.le", ""},
      {"one line feed stripped, not two", std::nullopt, "f.i.le\n\n", std::nullopt, "f.i.le\n", ""},
      {"nothing else trimmed", std::nullopt, " f.i.le \r\n", std::nullopt, " f.i.le \r", ""},
      {"the file before the credential", "e.v.t", "f.i.le", "c.r.ed", "f.i.le", ""},
      {"the credential before the variable", "e.v.t", std::nullopt, "c.r.ed\n", "c.r.ed", ""},
      {"an empty credential is none", "e.v.t", std::nullopt, "", "e.v.t", ""},
      {"a credential of a line feed is none", "e.v.t", std::nullopt, "\n", "e.v.t", ""},
      {"an empty file stops, the variable unused", "e.v.t", "", std::nullopt, "", " is empty"},
      {"a file of a line feed is empty", std::nullopt, "\n", "c.r.ed", "", " is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set("DISCORD_TOKEN", c.env);
    set("DISCORD_TOKEN_FILE", c.file ? std::optional(write("token", *c.file)) : std::nullopt);
    std::error_code ec;
    // The folder outlives the row, so a credential left by the previous one would otherwise be
    // found again.
    fs::remove(dir_ / "credentials" / "discord_token", ec);
    if (c.credential) write("credentials/discord_token", *c.credential);
    set("CREDENTIALS_DIRECTORY", (dir_ / "credentials").string());
    const config cfg = getConfig();
    EXPECT_EQ(cfg.botToken, c.token);
    if (c.error.empty()) {
      EXPECT_FALSE(cfg.tokenError) << cfg.tokenError->text;
    } else {
      // Stops here when there is no error, since the next line dereferences it.
      ASSERT_TRUE(cfg.tokenError);
      EXPECT_EQ(cfg.tokenError->text, "DISCORD_TOKEN_FILE: " + (dir_ / "token").string() + c.error);
    }
  }
}

// An unusable file is an error that names it and what is wrong, never what it holds.
TEST_F(TokenSources, UnusableFilesAreErrorsThatNeverShowTheirContents) {
  const std::string secret = "MTE4NDkyNTg2NzIxMjM1NzYzMg.GhIjKl.c2VjcmV0";
  // Over the limit by the length of the secret, which stands first, where an excerpt in the
  // message would show it.
  const std::string large = write("large", secret + std::string(kMaxTokenFileBytes, 'x'));
  const std::string missing = (dir_ / "missing").string();
  set("DISCORD_TOKEN", secret);

  struct FileCase {
    std::string path;
    std::string error;
  };
  const std::vector<FileCase> cases = {
      {missing, "DISCORD_TOKEN_FILE: cannot read " + missing + ": No such file or directory"},
      {dir_.string(), "DISCORD_TOKEN_FILE: cannot read " + dir_.string() + ": Is a directory"},
      {large, "DISCORD_TOKEN_FILE: " + large + " holds more than 4096 bytes, not a token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    set("DISCORD_TOKEN_FILE", c.path);
    const config cfg = getConfig();
    ASSERT_TRUE(cfg.tokenError);
    EXPECT_EQ(cfg.tokenError->text, c.error);
    // Ten characters are enough to catch a shortened quotation as well as a full one.
    EXPECT_EQ(cfg.tokenError->text.find(secret.substr(0, 10)), std::string::npos);
    EXPECT_EQ(cfg.botToken, "") << "the variable is not used when the file fails";
  }

  // The bound itself is a token file still.
  set("DISCORD_TOKEN_FILE", write("bound", std::string(kMaxTokenFileBytes, 't')));
  EXPECT_EQ(getConfig().botToken, std::string(kMaxTokenFileBytes, 't'));

  // An empty DISCORD_TOKEN_FILE names no file, as an env file's "DISCORD_TOKEN_FILE=" line does.
  set("DISCORD_TOKEN_FILE", "");
  // DISCORD_TOKEN still holds the secret from the start of the test, so falling through to the
  // variable yields it.
  EXPECT_EQ(getConfig().botToken, secret);
  EXPECT_FALSE(getConfig().tokenError);

  // A credential that is there but cannot be read stops the start too.
  set("DISCORD_TOKEN_FILE", std::nullopt);
  // A folder under the credential's name exists but cannot be read as a file, even by root, which
  // permission bits would not ensure.
  fs::create_directory(dir_ / "credentials" / "discord_token");
  set("CREDENTIALS_DIRECTORY", (dir_ / "credentials").string());
  const config cfg = getConfig();
  ASSERT_TRUE(cfg.tokenError);
  EXPECT_EQ(cfg.tokenError->text, "credential discord_token: cannot read " +
                                      (dir_ / "credentials" / "discord_token").string() + ": Is a directory");
}

TEST_F(ConfigEnv, MetricsAddressIsTakenUnchanged) {
  set("METRICS_ADDRESS", " 127.0.0.1:9464");
  // The leading blank survives here; parse_listen_address is what refuses such a value.
  EXPECT_EQ(getConfig().metricsAddress, " 127.0.0.1:9464");
}

struct AddressCase {
  std::string text;
  std::optional<std::string> host;  // nullopt: refused
  std::uint16_t port = 0;
};

TEST(ListenAddress, NumericHostAndPortElseAnErrorNamingTheValue) {
  // Ports run from 1 to 65535: 65536 would wrap to 0 in 16 bits and must be refused instead.
  // Brackets are removed from an accepted IPv6 host; without them "::1:9464" is itself a valid
  // address, so the port could not be told apart.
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
    // Ends the test on a mismatch, because an unexpected success would go on to dereference an
    // empty host.
    ASSERT_EQ(parsed.ok(), c.host.has_value()) << '"' << c.text << '"';
    if (parsed) {
      EXPECT_EQ(parsed->host, *c.host) << c.text;
      EXPECT_EQ(parsed->port, c.port) << c.text;
    } else {
      // The value is sought with its quotes, which keep blanks at its ends visible and give the
      // empty row something to match.
      EXPECT_NE(parsed.error().text.find('"' + c.text + '"'), std::string::npos) << parsed.error().text;
    }
  }
}

}  // namespace
