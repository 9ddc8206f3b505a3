// A poll through the real binary over TLS: the `schedule` command answered with a new poll,
// clicks by several members rewriting it, and the interactions the bot must leave unanswered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/bot_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;
using standin::Member;

// Display names that equal other members' usernames: only the username may be used.
const Member kMason{"53908232506183680", "mason", "Mason"};
const Member kAnna{"80351110224678912", "anna", "Anna B."};
const Member kBen{"80351110224678913", "ben", "ann"};
const Member kAnn{"80351110224678914", "ann", "anna"};
const Member kCleo{"80351110224678915", "cleo", "Cleo"};

const char* const kPollButtons =
    R"([{"type":1,"components":[)"
    R"({"type":2,"style":1,"label":"I will attend","custom_id":"attend"},)"
    R"({"type":2,"style":2,"label":"I will not attend","custom_id":"noattend"}]}])";
// Discord's MENTION_EVERYONE permission bit.
constexpr std::uint64_t kMentionEveryone = 1ULL << 17;

class PollTest : public BotTest {
 protected:
  // Posts a poll for `date` with the `schedule` command and returns its text, checked in full.
  // The poll may ping roles and @everyone only when the member who asked may do so.
  std::string schedule(const std::string& interaction_id, const std::string& date,
                       std::uint64_t permissions = 0) {
    discord_->dispatch("INTERACTION_CREATE",
                       standin::command_interaction(interaction_id, "tok-" + interaction_id, "schedule", date,
                                                    kMason, true, permissions));
    const auto callback = wait_callback(interaction_id);
    if (!callback) {
      ADD_FAILURE() << "no answer to the schedule command\n" << bot_->output();
      return "";
    }
    EXPECT_EQ(callback->interaction_token, "tok-" + interaction_id);
    const json& body = callback->body;
    EXPECT_EQ(body["type"], 4);
    const std::string content = "Will you attend on " + date + "?\nAttending:\n\nNot Attending:\n";
    const json parse =
        (permissions & kMentionEveryone) != 0 ? json{"users", "roles", "everyone"} : json{"users"};
    const json mentions = {
        {"parse", parse}, {"roles", json::array()}, {"users", json::array()}, {"replied_user", true}};
    const json expected_data = {
        {"content", content}, {"components", json::parse(kPollButtons)}, {"allowed_mentions", mentions}};
    EXPECT_EQ(body["data"], expected_data);
    return body["data"].value("content", "");
  }

  // Clicks `custom_id` on the poll `message_id` showing `content`; returns the update's text.
  std::string click(const std::string& interaction_id, const Member& user, const std::string& custom_id,
                    const std::string& message_id, const std::string& content) {
    discord_->dispatch("INTERACTION_CREATE",
                       standin::component_interaction(interaction_id, "tok-" + interaction_id, custom_id,
                                                      message_id, content, user));
    const auto callback = wait_callback(interaction_id);
    if (!callback) {
      ADD_FAILURE() << "no answer to the click " << interaction_id << "\n" << bot_->output();
      return "";
    }
    const json& body = callback->body;
    EXPECT_EQ(body["type"], 7);
    // Content only: Discord keeps the buttons and everything else as they were.
    EXPECT_EQ(body["data"].size(), 1u) << body.dump();
    return body["data"].value("content", "");
  }
};

TEST_F(PollTest, ClicksBySeveralMembersMoveEntriesBetweenTheLists) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  const std::string poll = schedule("9001", "Friday 8pm");
  ASSERT_FALSE(poll.empty());

  struct Step {
    const Member* user;
    const char* custom_id;
    const char* expected;  // the lists below the question line
  };
  const std::vector<Step> script = {
      {&kAnna, "attend", "Attending:\nanna\n\nNot Attending:\n"},
      {&kBen, "attend", "Attending:\nben\nanna\n\nNot Attending:\n"},
      {&kAnna, "noattend", "Attending:\nben\n\nNot Attending:\nanna\n"},
      {&kAnn, "noattend", "Attending:\nben\n\nNot Attending:\nann\nanna\n"},
      {&kBen, "attend", "Attending:\nben\n\nNot Attending:\nann\nanna\n"},
      {&kBen, "noattend", "Attending:\n\nNot Attending:\nben\nann\nanna\n"},
  };
  std::string content = poll;
  int id = 9100;
  for (const auto& step : script) {
    const std::string interaction = std::to_string(++id);
    SCOPED_TRACE(step.user->username + " " + step.custom_id);
    content = click(interaction, *step.user, step.custom_id, "1185000000000000001", content);
    EXPECT_EQ(content, std::string("Will you attend on Friday 8pm?\n") + step.expected);
  }
  EXPECT_EQ(discord_->callbacks().size(), script.size() + 1);
}

TEST_F(PollTest, DateIsVerbatimAndMentionsFollowTheMembersPermission) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  EXPECT_FALSE(schedule("9011", "**Fri** <@80351110224678912> @everyone _8pm_").empty());
  EXPECT_FALSE(schedule("9012", "", kMentionEveryone | 0x800).empty());
}

// Events are handled one at a time in arrival order, so once the answer to the last one is in,
// the earlier ones have been handled: those still unanswered will stay so.
TEST_F(PollTest, OtherCommandsCustomIdsAndComponentsGetNoAnswer) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  const std::string poll = schedule("9001", "tomorrow");
  ASSERT_FALSE(poll.empty());
  const std::string message = "1185000000000000002";

  discord_->dispatch("INTERACTION_CREATE",
                     standin::command_interaction("9201", "tok-9201", "ping", std::nullopt, kMason));
  discord_->dispatch("INTERACTION_CREATE",
                     standin::component_interaction("9202", "tok-9202", "maybe", message, poll, kAnna));
  discord_->dispatch("INTERACTION_CREATE",
                     standin::component_interaction("9203", "tok-9203", "Attend", message, poll, kAnna));
  // A select menu (component type 3) that happens to carry a button's custom ID.
  discord_->dispatch("INTERACTION_CREATE", standin::component_interaction("9204", "tok-9204", "attend",
                                                                          message, poll, kAnna, true, 3));
  const std::string after = click("9205", kBen, "attend", message, poll);
  EXPECT_EQ(after, "Will you attend on tomorrow?\nAttending:\nben\n\nNot Attending:\n");

  for (const char* unanswered : {"9201", "9202", "9203", "9204"}) {
    EXPECT_FALSE(callback_for(unanswered)) << unanswered;
  }
}

// Two clicks made before the first update reached Discord both carry the old text; the bot's
// short memory of the last text it wrote keeps the first clicker. The memory is per message.
TEST_F(PollTest, QuickSecondClickCarryingTheOldTextKeepsTheFirst) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  const std::string poll = schedule("9001", "Sat");
  ASSERT_FALSE(poll.empty());

  EXPECT_EQ(click("9301", kAnna, "attend", "1185000000000000003", poll),
            "Will you attend on Sat?\nAttending:\nanna\n\nNot Attending:\n");
  EXPECT_EQ(click("9302", kBen, "attend", "1185000000000000003", poll),
            "Will you attend on Sat?\nAttending:\nben\nanna\n\nNot Attending:\n");
  EXPECT_EQ(click("9303", kCleo, "noattend", "1185000000000000004", poll),
            "Will you attend on Sat?\nAttending:\n\nNot Attending:\ncleo\n");
}

}  // namespace
}  // namespace e2e
