/*
 * Checks the schedule command from the incoming event to the JSON body sent back and the text
 * written to the log. The events take their responder from a Recorder, so a response shows up in
 * its sent list and stays open until complete() reports an outcome. The table tests compare whole
 * JSON bodies. The failure tests run handle_command with a logger that writes into a pipe, then
 * compare the log text with the leading timestamp cut off.
 */
#include "poll/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "discord/model.h"
#include "poll/recorder.h"

namespace {

using nlohmann::json;

using polltest::Recorder;

// Builds an event that the listener accepts, so a test can alter one field and know what caused
// the result. An empty permissions value stands for a direct message, which differs from 0, a
// member with no permission bits set.
discord::ApplicationCommandEvent schedule_event(Recorder& recorder,
                                                std::vector<discord::CommandOptionValue> options,
                                                std::optional<std::uint64_t> permissions) {
  discord::ApplicationCommandEvent event;
  event.id = 1184925867212357632ULL;
  // The redaction tests put this value into error texts and search the log for it, so it must not
  // be empty or occur in the fixed part of a log line.
  event.token = "aW50ZXJhY3Rpb246MTE4NDkyNTg2NzIxMjM1NzYzMjp0b2tlbg";
  event.user = {80351110224678912ULL, "anna"};
  event.member_permissions = permissions;
  event.responder = recorder.responder();
  event.data.kind = discord::CommandType::chat_input;
  event.data.name = "schedule";
  event.data.options = std::move(options);
  return event;
}

discord::CommandOptionValue date(std::string value) {
  return {"date", discord::OptionType::string, std::move(value)};
}

// Only the question and the mention list vary between the expected bodies. The buttons and the two
// empty lists under their headings are the same for a new poll whatever the date.
json poll_response(const std::string& question, const json& parse) {
  json body = json::parse(R"({
    "type": 4,
    "data": {
      "components": [{"type": 1, "components": [
        {"type": 2, "style": 1, "label": "I will attend", "custom_id": "attend"},
        {"type": 2, "style": 2, "label": "I will not attend", "custom_id": "noattend"}]}],
      "allowed_mentions": {"roles": [], "users": [], "replied_user": true}
    }})");
  body["data"]["content"] = question + "\nAttending:\n\nNot Attending:\n";
  body["data"]["allowed_mentions"]["parse"] = parse;
  return body;
}

// JSON arrays compare in order, so the listener has to emit the mention kinds in exactly this
// sequence.
const json kAllMentions = json::array({"users", "roles", "everyone"});
const json kUserMentions = json::array({"users"});

// Both sides are compared as JSON values: spacing and key order do not matter, but an extra,
// absent or changed field fails the test.
TEST(Commands, TableOnTheWire) {
  EXPECT_EQ(discord::to_json(attendance::commands), json::parse(R"([{
    "type": 1,
    "name": "schedule",
    "description": "Collects who is available to a given date",
    "options": [{"type": 3, "name": "date", "description": "When is it scheduled", "required": true}]
  }])"));
}

TEST(CommandListener, PostsANewPoll) {
  // Manage Messages | Mention Everyone | Send Messages
  const std::uint64_t may_mention_everyone =
      (1ULL << 13) | discord::kPermissionMentionEveryone | (1ULL << 11);
  struct Case {
    const char* name;
    std::vector<discord::CommandOptionValue> options;
    std::optional<std::uint64_t> permissions;
    json expected;
  };
  // The second case is the inverse: other bits are set and only Mention Everyone is clear, so a
  // test for a nonzero value would wrongly pass it. A date that is absent or not of type string is
  // treated like an empty one, giving "Will you attend on ?".
  const std::vector<Case> cases = {
      {"member may mention everyone",
       {date("tomorrow")},
       may_mention_everyone,
       poll_response("Will you attend on tomorrow?", kAllMentions)},
      {"member without Mention Everyone",
       {date("tomorrow")},
       ~discord::kPermissionMentionEveryone,
       poll_response("Will you attend on tomorrow?", kUserMentions)},
      {"no member permissions (direct message)",
       {date("tomorrow")},
       std::nullopt,
       poll_response("Will you attend on tomorrow?", kUserMentions)},
      {"empty date", {date("")}, 0, poll_response("Will you attend on ?", kUserMentions)},
      {"missing date", {}, 0, poll_response("Will you attend on ?", kUserMentions)},
      {"date of another type",
       {{"date", discord::OptionType::integer, "5"}},
       0,
       poll_response("Will you attend on ?", kUserMentions)},
      {"date among other options",
       {{"where", discord::OptionType::string, "pub"}, date("Friday 8pm")},
       0,
       poll_response("Will you attend on Friday 8pm?", kUserMentions)},
      {"formatting and mentions pass unchanged",
       {date("**Fri** _8pm_ <@&42> @everyone %s")},
       std::nullopt,
       poll_response("Will you attend on **Fri** _8pm_ <@&42> @everyone %s?", kUserMentions)},
  };
  for (const Case& c : cases) {
    // A new Recorder for each case keeps the expected count at one.
    Recorder recorder;
    attendance::commandListener(schedule_event(recorder, c.options, c.permissions));
    // This has to be fatal, because the next line reads the first element.
    ASSERT_EQ(recorder.sent.size(), 1u) << c.name;
    EXPECT_EQ(recorder.sent[0], c.expected) << c.name;
  }
}

// Kind and name must both match, and the name must match exactly, including case and blanks.
TEST(CommandListener, OtherCommandsGetNoAnswer) {
  struct Case {
    const char* name;
    discord::CommandType kind;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"another name", discord::CommandType::chat_input, "poll"},
      {"name differs in case", discord::CommandType::chat_input, "Schedule"},
      {"name with a blank", discord::CommandType::chat_input, "schedule "},
      {"user context menu", discord::CommandType::user, "schedule"},
      {"message context menu", discord::CommandType::message, "schedule"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    // The options are valid here, so silence can only come from the kind or name set below.
    auto event = schedule_event(recorder, {date("tomorrow")}, 0);
    event.data.kind = c.kind;
    event.data.name = c.command;
    attendance::commandListener(event);
    EXPECT_TRUE(recorder.sent.empty()) << c.name;
  }
}

// Matches are taken from left to right without overlap: in "aaa" the first two letters become
// "<t>", the search goes on behind them and the last "a" stays. An empty secret leaves the text as
// it is.
TEST(Redact, ReplacesEveryOccurrence) {
  EXPECT_EQ(attendance::redact("a/tok/b/tok", "tok", "<t>"), "a/<t>/b/<t>");
  EXPECT_EQ(attendance::redact("toktok", "tok", "<t>"), "<t><t>");
  EXPECT_EQ(attendance::redact("no secret here", "tok", "<t>"), "no secret here");
  EXPECT_EQ(attendance::redact("tok", "", "<t>"), "tok");
  EXPECT_EQ(attendance::redact("", "tok", "<t>"), "");
  EXPECT_EQ(attendance::redact("aaa", "aa", "<t>"), "<t>a");
}

// The logger's output, read from a pipe.
std::string logged_by(const std::function<void(const logging::Logger&)>& run) {
  int fds[2];
  // The fatal gtest assertions need a function returning void, so a failed pipe ends the program
  // instead.
  if (::pipe(fds) != 0) std::abort();
  {
    // The fixed clock makes the output repeatable. The block ends the logger's life before its
    // descriptor is closed.
    const logging::Logger logger(fds[1], [] { return std::chrono::system_clock::time_point{}; });
    // Nothing reads the pipe until this returns, so the output must fit into the pipe's buffer or
    // the write would block for good.
    run(logger);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

// The prefix has 10 + 1 + 8 + 1 = 20 characters. Only the first one is cut, so an unexpected
// second log line keeps its timestamp and fails the comparison. An empty log stays empty.
std::string without_timestamp(const std::string& line) {
  return line.size() > 20 ? line.substr(20) : line;  // "YYYY/MM/DD HH:MM:SS "
}

// The command's response as it completes later: `outcome` is what the client reports.
std::string logged_for(const discord::ApplicationCommandEvent& event, Recorder& recorder,
                       const bot::Status& outcome) {
  return logged_by([&](const logging::Logger& logger) {
    attendance::handle_command(event, logger);
    // A command that was ignored leaves no callback behind, so the outcome is then never reported.
    for (std::size_t i = 0; i < recorder.dones.size(); ++i) recorder.complete(i, outcome);
  });
}

TEST(CommandListener, FailedResponseIsLoggedWithoutTheToken) {
  Recorder recorder;
  auto event = schedule_event(recorder, {date("tomorrow")}, 0);
  // The token occurs twice, in the address and in the message, so replacing only the first
  // occurrence would fail.
  const bot::Error failure{"Post \"https://discord.com/api/v10/interactions/1184925867212357632/" +
                           event.token + "/callback\": 10062: Unknown interaction (token " + event.token +
                           ")"};
  const std::string log = logged_for(event, recorder, failure);
  EXPECT_EQ(recorder.sent.size(), 1u);
  EXPECT_EQ(log.find(event.token), std::string::npos) << log;
  EXPECT_EQ(
      without_timestamp(log),
      "ERROR error on sending response err=\"Post \\\"https://discord.com/api/v10/interactions/"
      "1184925867212357632/<interaction token>/callback\\\": 10062: Unknown interaction (token <interaction "
      "token>)\"\n");
}

TEST(CommandListener, FailureTextWithoutTokenAndEmptyToken) {
  Recorder recorder;
  auto event = schedule_event(recorder, {date("tomorrow")}, 0);
  EXPECT_EQ(without_timestamp(
                logged_for(event, recorder, bot::Error{"Status: 500 Internal Server Error, Body: oops"})),
            "ERROR error on sending response err=\"Status: 500 Internal Server Error, Body: oops\"\n");

  // With an empty token there is nothing to replace, and the marker must not appear in the text. A
  // single word is logged without quotes, unlike the texts with blanks.
  event.token.clear();
  EXPECT_EQ(without_timestamp(logged_for(event, recorder, bot::Error{"timeout"})),
            "ERROR error on sending response err=timeout\n");
}

TEST(CommandListener, SuccessAndIgnoredCommandsLogNothing) {
  Recorder recorder;
  auto event = schedule_event(recorder, {date("tomorrow")}, 0);
  EXPECT_EQ(logged_for(event, recorder, std::nullopt), "");
  event.data.name = "other";
  EXPECT_EQ(logged_for(event, recorder, bot::Error{"would be logged"}), "");
  // The count is still one after both calls, so the ignored command sent nothing.
  EXPECT_EQ(recorder.sent.size(), 1u);
}

// The listener starts the response and returns: the outcome is logged when it arrives, and a
// response with no responder fails at once, logged as any other failure.
TEST(CommandListener, OutcomeIsLoggedWhenTheResponseCompletes) {
  Recorder recorder;
  auto event = schedule_event(recorder, {date("tomorrow")}, 0);
  const std::string log = logged_by([&](const logging::Logger& logger) {
    attendance::handle_command(event, logger);
    // Checked before complete(), this shows that handle_command returned while the response was
    // still open.
    EXPECT_EQ(recorder.pending(), 1u);
    recorder.complete(0, bot::Error{"late " + event.token});
  });
  EXPECT_EQ(without_timestamp(log), "ERROR error on sending response err=\"late <interaction token>\"\n");

  // No complete() follows here, so the error line must already be written when handle_command
  // returns.
  event.responder = nullptr;
  EXPECT_EQ(
      without_timestamp(logged_by([&](const logging::Logger& l) { attendance::handle_command(event, l); })),
      "ERROR error on sending response err=\"no responder\"\n");
}

}  // namespace
