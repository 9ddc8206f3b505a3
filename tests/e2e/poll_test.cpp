// A poll through the real binary over TLS: the `schedule` command answered with a new poll,
// clicks by several members rewriting it, and the interactions the bot must leave unanswered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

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
const Member kDora{"80351110224678916", "dora", "Dora"};
const Member kErik{"80351110224678917", "erik", "Erik"};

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


// A poll 20 characters short of Discord's limit (in code points: its date holds characters of
// two bytes), answers held 250 ms and an update in flight: five listed members switch lists and
// a newcomer whose name takes 25 characters clicks. The five go out; the newcomer alone reads
// that the poll has no room, in a message only they see.
TEST_F(PollTest, ANameThatDoesNotFitIsToldSoAndTheSwitchesGoOut) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  const std::string message = "1185000000000000005";
  const std::vector<Member> listed = {{"80351110224678921", "ann", "Ann"}, {"80351110224678922", "bea", "Bea"},
                                      {"80351110224678923", "cy", "Cy"},   {"80351110224678924", "dot", "Dot"},
                                      {"80351110224678925", "eve", "Eve"}};
  const Member zed{"80351110224678926", "zed", "Zed"};
  const Member newcomer{"80351110224678927", std::string(24, 'n'), "New"};  // 25 with its line feed
  std::string names;
  for (const auto& m : listed) names += m.username + "\n";
  const std::string head = "Will you attend on ";
  const std::string tail = "?\nAttending:\n" + names + "\nNot Attending:\nzed\n";
  const auto code_points = [](const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  std::string date;
  while (code_points(head + date + tail) < 2000 - 20) date += "\xc3\xa9";
  const std::string poll = head + date + tail;
  ASSERT_EQ(code_points(poll), 1980u);

  discord_->set_rest_delay(250ms);
  discord_->dispatch("INTERACTION_CREATE", standin::component_interaction("9401", "tok-9401", "noattend", message, poll, zed));
  std::vector<json> clicks;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::string id = std::to_string(9402 + i);
    clicks.push_back(standin::component_interaction(id, "tok-" + id, "noattend", message, poll, listed[i]));
  }
  clicks.push_back(standin::component_interaction("9407", "tok-9407", "attend", message, poll, newcomer));
  discord_->dispatch_batch("INTERACTION_CREATE", std::move(clicks));

  const std::string switched = head + date + "?\nAttending:\n\nNot Attending:\neve\ndot\ncy\nbea\nann\nzed\n";
  // Each switch goes out at once, from the text before it: the last carries all five.
  for (int id = 9402; id <= 9406; ++id) {
    const auto callback = wait_callback(std::to_string(id));
    ASSERT_TRUE(callback) << id << "\n" << bot_->output();
    EXPECT_EQ(callback->body["type"], 7) << id;
    EXPECT_LE(code_points(callback->body["data"].value("content", "")), 2000u) << id;
    if (id == 9406) {
      EXPECT_EQ(callback->body, json({{"type", 7}, {"data", {{"content", switched}}}}));
    }
  }
  const auto full = wait_callback("9407");
  ASSERT_TRUE(full) << bot_->output();
  EXPECT_EQ(full->body, json({{"type", 4},
                              {"data", {{"content", "This poll is full: there is no room for more names."}, {"flags", 64}}}}));
  EXPECT_THAT(discord_->refused_callbacks(), testing::IsEmpty());
  EXPECT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->message_content(message) == switched; }));
  EXPECT_TRUE(standin::FakeDiscord::wait_until([&] {
    return bot_->output().find("INFO click answered: the poll has no room for more names interaction=9407") !=
           std::string::npos;
  })) << bot_->output();
}

// Discord answers callbacks 1.6 s after they arrive (on time, and applied). anna's answer goes
// out at once; ben waits for it and goes out at 1.6 s, his 204 coming at 3.2 s, past his window
// end; cleo clicks once ben's answer is out, carrying the text with anna. Discord applied ben's
// answer: the final text lists all three. Needs the client to read an answer written in time to
// its end, past the window.
TEST_F(PollTest, AnAnswerAppliedButAnsweredPastItsWindowKeepsItsClicker) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  const std::string message = "1185000000000000006";
  const std::string poll = "Will you attend on Sun?\nAttending:\n\nNot Attending:\n";
  discord_->set_rest_delay(1600ms);
  discord_->dispatch("INTERACTION_CREATE", standin::component_interaction("9501", "tok-9501", "attend", message, poll, kAnna));
  discord_->dispatch("INTERACTION_CREATE", standin::component_interaction("9502", "tok-9502", "attend", message, poll, kBen));
  ASSERT_TRUE(wait_callback("9502", 5s)) << bot_->output();  // ben's answer arrived
  discord_->dispatch("INTERACTION_CREATE",
                     standin::component_interaction("9503", "tok-9503", "attend", message,
                                                    "Will you attend on Sun?\nAttending:\nanna\n\nNot Attending:\n", kCleo));
  ASSERT_TRUE(wait_callback("9503", 8s)) << bot_->output();
  const std::string all = "Will you attend on Sun?\nAttending:\ncleo\nben\nanna\n\nNot Attending:\n";
  EXPECT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->message_content(message) == all; }, 5s))
      << discord_->message_content(message).value_or("(none)") << "\n" << bot_->output();
  EXPECT_THAT(discord_->refused_callbacks(), testing::IsEmpty());
}

// An older batch's answer applied after a newer batch's puts the older text back; once it came
// back, the bot edits the message with the newest text, and everybody Discord accepted is listed.
TEST_F(PollTest, AnOlderTextAppliedAfterANewerOneIsRepaired) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  const std::string message = "1185000000000000007";
  const std::string poll = "Will you attend on Mon?\nAttending:\n\nNot Attending:\n";
  const auto on_poll = [&](const std::string& id, const Member& member) {
    discord_->dispatch("INTERACTION_CREATE",
                       standin::component_interaction(id, "tok-" + id, "attend", message, poll, member));
  };
  // anna's answer is held while ben and cleo click, so theirs go out together; cleo's is applied
  // 2 s after it arrived, after the next batch's.
  discord_->hold_request("POST", "/api/v10/interactions/9601/", 300ms);
  discord_->hold_request("POST", "/api/v10/interactions/9603/", 2s);
  // erik's answer, the last before the repair, is refused: it changes nothing.
  discord_->queue_response("POST", "/api/v10/interactions/9605/",
                           {404, {}, R"({"message": "Unknown interaction", "code": 10062})"});
  on_poll("9601", kAnna);
  on_poll("9602", kBen);
  on_poll("9603", kCleo);
  ASSERT_TRUE(wait_callback("9602", 5s)) << bot_->output();
  // dora's answer goes beside cleo's (erik's waits for it).
  on_poll("9604", kDora);
  on_poll("9605", kErik);
  ASSERT_TRUE(wait_callback("9604", 5s)) << bot_->output();
  ASSERT_TRUE(wait_callback("9603", 5s)) << bot_->output();  // cleo's, applied after dora's
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return !discord_->message_edits().empty(); }, 5s))
      << discord_->message_content(message).value_or("(none)") << "\n" << bot_->output();
  const std::string with_dora = "Will you attend on Mon?\nAttending:\ndora\ncleo\nben\nanna\n\nNot Attending:\n";
  EXPECT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->message_content(message) == with_dora; }, 5s))
      << discord_->message_content(message).value_or("(none)") << "\n" << bot_->output();
  ASSERT_EQ(discord_->message_edits().size(), 1u) << bot_->output();
  EXPECT_EQ(discord_->message_edits()[0].interaction_id, "9604");
  EXPECT_EQ(discord_->message_edits()[0].content, with_dora);
}

}  // namespace
}  // namespace e2e
