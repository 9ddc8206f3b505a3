// Start-up of the real binary against the stand-in: the log of a clean start and what reaches
// Discord, the failures that are only logged, the fatal ones, and a gateway that comes up late.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/bot_fixture.h"

namespace e2e {
namespace {

using testing::ElementsAreArray;
using testing::StartsWith;

const char* const kCommandsBody =
    R"([{"type":1,"name":"schedule","description":"Collects who is available to a given date",)"
    R"("options":[{"type":3,"name":"date","description":"When is it scheduled","required":true}]}])";

TEST_F(BotTest, CleanStartLogsFiveStagesIdentifiesAndRegistersTheCommand) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());

  // Every line is an INFO record; apart from the client's records about the gateway session
  // (written on its own thread, so they may fall between the last two), the five stages are
  // all there is, in order.
  std::vector<std::string> startup;
  for (const auto& line : bot_->lines()) {
    static const std::regex format(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, format)) << line;
    if (m[1].str().rfind("gateway ", 0) != 0) startup.push_back(m[1].str());
  }
  EXPECT_EQ(startup, kStartupMessages) << bot_->output();

  const auto identifies = discord_->identifies();
  ASSERT_EQ(identifies.size(), 1u);
  const auto& d = identifies[0]["d"];
  EXPECT_EQ(d["intents"], 513);
  EXPECT_EQ(d["token"], token_);
  EXPECT_EQ(d["shard"], nlohmann::json::parse("[0,1]"));

  const auto upgrades = discord_->gateway_requests();
  ASSERT_FALSE(upgrades.empty());
  EXPECT_EQ(upgrades[0].target, "/?v=10&encoding=json");

  const auto requests = discord_->requests();
  const std::string commands_target = "/api/v10/applications/" + std::to_string(standin::kApplicationId) +
                                      "/guilds/" + standin::kGuildId + "/commands";
  const auto put =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "PUT"; });
  ASSERT_NE(put, requests.end());
  EXPECT_EQ(put->target, commands_target);
  EXPECT_EQ(put->headers.at("authorization"), "Bot " + token_);
  EXPECT_EQ(put->headers.at("content-type"), "application/json");
  EXPECT_THAT(put->headers.at("user-agent"), StartsWith("DiscordBot ("));
  EXPECT_EQ(nlohmann::json::parse(put->body, nullptr, false), nlohmann::json::parse(kCommandsBody));
  EXPECT_FALSE(discord_->registered_commands(standin::kGuildId).is_null());

  // The lookup came first: GET /gateway/bot, with the bot token (it reads Discord's count of
  // session starts beside the address), and no GET /gateway was needed.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /api/v10/gateway/bot");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bot " + token_);
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.target == "/api/v10/gateway"; }),
            0);
}

TEST_F(BotTest, UnsetGuildIsLoggedWithDiscordsErrorAndTheBotStillStarts) {
  Env env = bot_env();
  env.erase("DISCORD_GUILD_ID");
  ASSERT_NO_FATAL_FAILURE(start(env));
  ASSERT_TRUE(bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline)) << bot_->output();

  // Start-up's own records; the client's about the gateway session may come in between.
  std::vector<std::string> startup;
  for (const auto& record : records()) {
    if (record.rfind("INFO gateway ", 0) != 0) startup.push_back(record);
  }
  EXPECT_THAT(startup, ElementsAreArray({
                           "INFO getting config",
                           "INFO defining intents",
                           "INFO writing Slash commands",
                           R"(ERROR error while registering commands err="10004: Unknown Guild")",
                           "INFO starting bot",
                           "INFO bot startet successfully",
                       }));
  const auto requests = discord_->requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) {
    return r.method == "PUT" && r.target.find("/guilds/0/commands") != std::string::npos;
  }));
}

// A token Discord refuses: registration fails, the session is closed with 4004 after Identify,
// and the process stays up serving nothing until it is told to stop.
TEST_F(BotTest, RefusedTokenIsLoggedTwiceAndTheProcessStaysUp) {
  Env env = bot_env();
  env["DISCORD_TOKEN"] = standin::token_for(standin::kApplicationId) + "stale";
  ASSERT_NO_FATAL_FAILURE(start(env));
  ASSERT_TRUE(bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline)) << bot_->output();
  ASSERT_TRUE(bot_->wait_for_lines(
      [](const std::vector<std::string>& all) {
        return std::any_of(all.begin(), all.end(), [](const std::string& line) {
          const auto log = parse_log_line(line);
          return log && log->level == "ERROR" && log->text.rfind("gateway close received", 0) == 0 &&
                 log->text.find("4004") != std::string::npos;
        });
      },
      kStartDeadline))
      << bot_->output();

  const auto all = records();
  EXPECT_THAT(all, testing::Contains(R"(ERROR error while registering commands err="0: 401: Unauthorized")"));
  EXPECT_EQ(bot_->wait_exit(0ms), std::nullopt) << "the process must stay up after a fatal close";

  ASSERT_TRUE(bot_->wait_until_catches({SIGTERM}, kExitDeadline));
  bot_->send_signal(SIGTERM);
  const auto status = bot_->wait_exit(kExitDeadline);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << BotProcess::describe_status(*status);
}

struct FatalCase {
  const char* name;
  std::function<void(Env&, standin::FakeDiscord&)> arrange;
  std::vector<std::string> panic_lines;  // regexes for the lines from "panic: " to before the empty line
};

// Fatal start-up failures: the two first records, then the panic text (continuation lines
// indented by a tab), an empty line and a stack trace; no further record; status 2.
TEST_F(BotTest, FatalStartupFailuresPanicWithStatusTwo) {
  const std::vector<FatalCase> cases = {
      {"empty token",
       [](Env& env, standin::FakeDiscord&) { env["DISCORD_TOKEN"] = ""; },
       {"panic: please specify the token"}},
      {"unset token",
       [](Env& env, standin::FakeDiscord&) { env.erase("DISCORD_TOKEN"); },
       {"panic: please specify the token"}},
      {"first part not a number",
       [](Env& env, standin::FakeDiscord&) { env["DISCORD_TOKEN"] = "YWJj.GhIjKl.x"; },
       {"panic: error while getting application id from token: .+"}},
      {"first part not base64",
       [](Env& env, standin::FakeDiscord&) { env["DISCORD_TOKEN"] = "M*Iz.GhIjKl.x"; },
       {"panic: error while getting application id from token: .+"}},
      {"api address in the clear",
       [](Env& env, standin::FakeDiscord&) { env["DISCORD_API_URL"] = "http://discord.example.com/api/v10"; },
       {"panic: DISCORD_API_URL: .*discord\\.example\\.com.*"}},
      {"gateway lookup 500",
       [](Env&, standin::FakeDiscord& discord) {
         // Both lookups: GET /gateway/bot, then GET /gateway.
         for (int i = 0; i < 2; ++i) discord.queue_response("GET", "/api/v10/gateway", {500, {}, "upstream\nbroke"});
       },
       {"panic: Status: 500 Internal Server Error, Body: upstream", "\tbroke"}},
      {"token file missing",
       [](Env& env, standin::FakeDiscord&) { env["DISCORD_TOKEN_FILE"] = "/nonexistent/e2e/discord_token"; },
       {"panic: DISCORD_TOKEN_FILE: cannot read /nonexistent/e2e/discord_token: No such file or directory"}},
      {"token file empty",
       [](Env& env, standin::FakeDiscord&) { env["DISCORD_TOKEN_FILE"] = "/dev/null"; },
       {"panic: DISCORD_TOKEN_FILE: /dev/null is empty"}},
      {"gateway lookup error body",
       [](Env&, standin::FakeDiscord& discord) {
         for (int i = 0; i < 2; ++i)
           discord.queue_response("GET", "/api/v10/gateway",
                                  {502, {}, R"({"message": "upstream unavailable", "code": 0})"});
       },
       {"panic: 0: upstream unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bot_.reset();
    fresh_standin();
    Env env = bot_env();
    c.arrange(env, *discord_);
    ASSERT_NO_FATAL_FAILURE(start(env));
    const auto status = bot_->wait_exit(kStartDeadline);
    ASSERT_TRUE(status) << bot_->output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2)
        << BotProcess::describe_status(*status) << "\n"
        << bot_->output();

    const auto lines = bot_->lines();
    const std::size_t n = c.panic_lines.size();
    ASSERT_GE(lines.size(), 2 + n + 2) << bot_->output();
    EXPECT_EQ(records()[0], "INFO getting config");
    EXPECT_EQ(records()[1], "INFO defining intents");
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(std::regex_match(lines[2 + i], std::regex(c.panic_lines[i]))) << lines[2 + i];
    }
    EXPECT_EQ(lines[2 + n], "") << bot_->output();
    EXPECT_FALSE(lines[3 + n].empty()) << "a stack trace follows the empty line";
    for (std::size_t i = 2; i < lines.size(); ++i) {
      EXPECT_FALSE(parse_log_line(lines[i])) << "no record after the panic: " << lines[i];
    }
    EXPECT_EQ(discord_->identify_count(), 0);
    // DISCORD_TOKEN is set throughout, also where a token file failed: never shown.
    EXPECT_EQ(bot_->output().find(token_.substr(token_.rfind('.'))), std::string::npos) << bot_->output();
  }
}

struct TokenSourceCase {
  const char* what;
  bool token_file;  // DISCORD_TOKEN_FILE names a file with the token
  bool credential;  // $CREDENTIALS_DIRECTORY/discord_token holds it
};

// A token file, or a systemd credential, is used before DISCORD_TOKEN (here a stale token that
// Discord would refuse): the session identifies with the token from the file.
TEST_F(BotTest, TokenFromAFileOrACredentialIsUsedBeforeTheVariable) {
  char dir[] = "/tmp/e2e-token-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string token_file = std::string(dir) + "/token";
  std::ofstream(token_file) << token_ << "\n";
  std::ofstream(std::string(dir) + "/discord_token") << token_ << "\n";
  const std::vector<TokenSourceCase> cases = {
      {"DISCORD_TOKEN_FILE", true, false},
      {"CREDENTIALS_DIRECTORY", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bot_.reset();
    fresh_standin();
    Env env = bot_env();
    env["DISCORD_TOKEN"] = token_ + "stale";
    if (c.token_file) env["DISCORD_TOKEN_FILE"] = token_file;
    if (c.credential) env["CREDENTIALS_DIRECTORY"] = dir;
    ASSERT_NO_FATAL_FAILURE(start(env));
    ASSERT_TRUE(bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline)) << bot_->output();
    ASSERT_TRUE(
        standin::FakeDiscord::wait_until([&] { return discord_->identify_count() == 1; }, kStartDeadline));
    EXPECT_EQ(discord_->identifies()[0]["d"]["token"], token_);
    const auto requests = discord_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bot " + token_);
    EXPECT_FALSE(discord_->registered_commands(standin::kGuildId).is_null());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Dials are refused twice (each failure logged at WARN); once the gateway is up the next dial
// succeeds and only then is the success record written. The backoff is the real one: 2 s after
// the first failure, 4 s after the second.
TEST_F(BotTest, UnreachableGatewayIsRetriedUntilItComesUp) {
  discord_->set_gateway_enabled(false);
  ASSERT_NO_FATAL_FAILURE(start(bot_env()));
  const auto warns_after_start = [](const std::vector<std::string>& all) {
    const long start = BotProcess::index_of_log(all, "INFO", "starting bot");
    if (start < 0) return 0;
    int warns = 0;
    for (std::size_t i = static_cast<std::size_t>(start); i < all.size(); ++i) {
      const auto log = parse_log_line(all[i]);
      if (log && log->level == "WARN") ++warns;
    }
    return warns;
  };
  ASSERT_TRUE(
      bot_->wait_for_lines([&](const auto& all) { return warns_after_start(all) >= 2; }, kStartDeadline))
      << bot_->output();
  EXPECT_EQ(BotProcess::index_of_log(bot_->lines(), "INFO", "bot startet successfully"), -1)
      << "no success while the gateway is unreachable";
  EXPECT_GE(discord_->gateway_requests().size(), 2u);
  EXPECT_EQ(discord_->gateway_connections(), 0);

  discord_->set_gateway_enabled(true);
  ASSERT_TRUE(bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline)) << bot_->output();
  const auto lines = bot_->lines();
  const long success = BotProcess::index_of_log(lines, "INFO", "bot startet successfully");
  for (std::size_t i = static_cast<std::size_t>(success); i < lines.size(); ++i) {
    const auto log = parse_log_line(lines[i]);
    EXPECT_FALSE(log && log->level == "WARN") << "a dial failure after success: " << lines[i];
  }
  EXPECT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline));
  EXPECT_EQ(discord_->identify_count(), 1);
}

}  // namespace
}  // namespace e2e
