#include "poll/buttons.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "discord/model.h"
#include "poll/poll.h"
#include "poll/recorder.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using polltest::Recorder;

// A steady clock that moves only when told to.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  attendance::RecentPolls::Clock fn() {
    return [this] { return now; };
  }
};

const std::string kNew = attendance::new_poll_text("Friday 8pm");
const std::string kQ = "Will you attend on Friday 8pm?\n";
constexpr discord::Snowflake kMessageID = 1184925900000000001ULL;

discord::MessageComponentEvent click(Recorder& recorder, std::string username, std::string custom_id,
                                     std::string content, discord::Snowflake message_id = kMessageID) {
  discord::MessageComponentEvent event;
  event.id = 1184925867212357632ULL;
  event.token = "token";
  event.user = {80351110224678912ULL, std::move(username)};
  event.responder = recorder.responder();
  event.data.kind = discord::ComponentType::button;
  event.data.custom_id = std::move(custom_id);
  event.message_id = message_id;
  event.message_content = std::move(content);
  return event;
}

json update(const std::string& content) { return {{"type", 7}, {"data", {{"content", content}}}}; }

TEST(InteractListener, ButtonsMoveTheClicker) {
  struct Case {
    const char* name;
    std::string custom_id;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"attend on a new poll", "attend", kNew, kQ + "Attending:\nanna\n\nNot Attending:\n"},
      {"noattend on a new poll", "noattend", kNew, kQ + "Attending:\n\nNot Attending:\nanna\n"},
      {"noattend moves from attending", "noattend", kQ + "Attending:\nbob\nanna\n\nNot Attending:\ncarl\n",
       kQ + "Attending:\nbob\n\nNot Attending:\nanna\ncarl\n"},
      {"attend again keeps one entry on top", "attend", kQ + "Attending:\nbob\nanna\n\nNot Attending:\n",
       kQ + "Attending:\nanna\nbob\n\nNot Attending:\n"},
      {"name inside other lines", "attend",
       "Will you attend on annas birthday?\nAttending:\njoanna\n\nNot Attending:\n",
       "Will you attend on annas birthday?\nAttending:\nanna\njoanna\n\nNot Attending:\n"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    attendance::RecentPolls recent;
    attendance::interactListener(click(recorder, "anna", c.custom_id, c.before), recent);
    ASSERT_EQ(recorder.sent.size(), 1u) << c.name;
    EXPECT_EQ(recorder.sent[0], update(c.after)) << c.name;
  }
}

TEST(InteractListener, OtherComponentsGetNoAnswer) {
  struct Case {
    const char* name;
    discord::ComponentType kind;
    std::string custom_id;
  };
  const std::vector<Case> cases = {
      {"unknown custom ID", discord::ComponentType::button, "maybe"},
      {"custom ID differs in case", discord::ComponentType::button, "Attend"},
      {"custom ID with a blank", discord::ComponentType::button, "attend "},
      {"empty custom ID", discord::ComponentType::button, ""},
      {"string select", discord::ComponentType::string_select, "attend"},
      {"user select", discord::ComponentType::user_select, "noattend"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    attendance::RecentPolls recent;
    auto event = click(recorder, "anna", c.custom_id, kNew);
    event.data.kind = c.kind;
    attendance::interactListener(event, recent);
    EXPECT_TRUE(recorder.sent.empty()) << c.name;
    EXPECT_EQ(recent.size(), 0u) << c.name;
  }
}

TEST(InteractListener, QuickClicksOnTheSameStaleTextAreBothKept) {
  FakeClock clock;
  attendance::RecentPolls recent(attendance::RecentPolls::kDefaultTtl, clock.fn());
  Recorder recorder;
  attendance::interactListener(click(recorder, "anna", "attend", kNew), recent);
  clock.now += 1s;
  // Discord delivers bob's click with the text from before anna's update.
  attendance::interactListener(click(recorder, "bob", "noattend", kNew), recent);
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\nanna\n\nNot Attending:\nbob\n"));

  // Another poll is not touched by this one's memory.
  attendance::interactListener(click(recorder, "carl", "attend", kNew, kMessageID + 1), recent);
  EXPECT_EQ(recorder.sent[2], update(kQ + "Attending:\ncarl\n\nNot Attending:\n"));
}

TEST(InteractListener, ExpiredMemoryFallsBackToTheDeliveredText) {
  FakeClock clock;
  attendance::RecentPolls recent(30s, clock.fn());
  Recorder recorder;
  attendance::interactListener(click(recorder, "anna", "attend", kNew), recent);
  clock.now += 29s;
  attendance::interactListener(click(recorder, "bob", "attend", kNew), recent);
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\nbob\nanna\n\nNot Attending:\n"));

  // bob's update renewed the memory at 29 s; 30 s after it, the delivered text counts again.
  clock.now += 30s;
  const std::string delivered = kQ + "Attending:\nzoe\n\nNot Attending:\n";
  attendance::interactListener(click(recorder, "carl", "noattend", delivered), recent);
  EXPECT_EQ(recorder.sent[2], update(kQ + "Attending:\nzoe\n\nNot Attending:\ncarl\n"));
}

TEST(InteractListener, FailedUpdatesAreNotRemembered) {
  FakeClock clock;
  attendance::RecentPolls recent(30s, clock.fn());
  Recorder recorder;
  recorder.result = bot::Error{"50035: Invalid Form Body"};
  attendance::interactListener(click(recorder, "anna", "attend", kNew), recent);
  EXPECT_EQ(recent.size(), 0u);
  recorder.result.reset();
  attendance::interactListener(click(recorder, "bob", "attend", kNew), recent);
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\nbob\n\nNot Attending:\n"));
}

// An update whose outcome is unknown may have been applied by Discord: after it, the next click
// starts from the text Discord delivers, not from the older remembered one.
TEST(InteractListener, FailedUpdateForgetsTheRememberedText) {
  const std::vector<std::string> unknown_outcomes = {
      "request timed out after 20000 ms", "read response: Connection reset by peer",
      "Status: 502 Bad Gateway, Body: ", "40060: Interaction has already been acknowledged"};
  for (const auto& outcome : unknown_outcomes) {
    SCOPED_TRACE(outcome);
    FakeClock clock;
    attendance::RecentPolls recent(30s, clock.fn());
    Recorder recorder;
    attendance::interactListener(click(recorder, "bob", "attend", kNew), recent);
    ASSERT_EQ(recent.size(), 1u);

    // carl's update fails on the bot's side, but Discord applied it.
    recorder.result = bot::Error{outcome};
    attendance::interactListener(click(recorder, "carl", "attend", kQ + "Attending:\nbob\n\nNot Attending:\n"),
                                 recent);
    EXPECT_EQ(recent.size(), 0u);
    recorder.result.reset();
    const std::string discords_text = kQ + "Attending:\ncarl\nbob\n\nNot Attending:\n";
    attendance::interactListener(click(recorder, "dora", "noattend", discords_text), recent);
    EXPECT_EQ(recorder.sent.back(), update(kQ + "Attending:\ncarl\nbob\n\nNot Attending:\ndora\n"));
  }
}

TEST(InteractListener, MessageWithoutIDIsNotRemembered) {
  attendance::RecentPolls recent;
  Recorder recorder;
  attendance::interactListener(click(recorder, "anna", "attend", kNew, 0), recent);
  attendance::interactListener(click(recorder, "bob", "attend", kNew, 0), recent);
  EXPECT_EQ(recent.size(), 0u);
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\nbob\n\nNot Attending:\n"));
}

TEST(InteractListener, ProcessWideMemoryKeepsQuickClicks) {
  Recorder recorder;
  constexpr discord::Snowflake kOwnMessage = 1184925900000000099ULL;  // used by no other test
  attendance::interactListener(click(recorder, "anna", "attend", kNew, kOwnMessage));
  attendance::interactListener(click(recorder, "bob", "attend", kNew, kOwnMessage));
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\nbob\nanna\n\nNot Attending:\n"));
}

TEST(RecentPolls, ExpiredEntriesArePurged) {
  FakeClock clock;
  attendance::RecentPolls recent(30s, clock.fn());
  for (discord::Snowflake id = 1; id <= 100; ++id) recent.remember(id, "text");
  EXPECT_EQ(recent.size(), 100u);
  clock.now += 10s;
  recent.remember(1, "renewed");  // now expires 10 s after the others
  clock.now += 25s;
  EXPECT_EQ(recent.lookup(2), std::nullopt);
  recent.remember(500, "new");
  EXPECT_EQ(recent.size(), 2u);  // 1 (renewed) and 500
  EXPECT_EQ(recent.lookup(1), "renewed");
  clock.now += 5s;
  EXPECT_EQ(recent.lookup(1), std::nullopt);
  EXPECT_EQ(recent.lookup(500), "new");
}

TEST(RecentPolls, ForgetDropsOnlyThatPoll) {
  FakeClock clock;
  attendance::RecentPolls recent(30s, clock.fn());
  recent.remember(1, "one");
  recent.remember(2, "two");
  recent.remember(3, "three");
  recent.forget(2);
  recent.forget(42);  // never remembered: nothing happens
  EXPECT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent.lookup(1), "one");
  EXPECT_EQ(recent.lookup(2), std::nullopt);
  EXPECT_EQ(recent.lookup(3), "three");
  // Expiry after a forget still walks a consistent order.
  clock.now += 31s;
  recent.remember(4, "four");
  EXPECT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent.lookup(4), "four");
}

TEST(RecentPolls, SizeIsCappedOldestFirst) {
  FakeClock clock;
  attendance::RecentPolls recent(30s, clock.fn());
  const std::size_t extra = 10;
  for (std::size_t i = 0; i < attendance::RecentPolls::kMaxEntries + extra; ++i) {
    recent.remember(static_cast<discord::Snowflake>(i + 1), std::to_string(i));
  }
  EXPECT_EQ(recent.size(), attendance::RecentPolls::kMaxEntries);
  EXPECT_EQ(recent.lookup(1), std::nullopt);
  EXPECT_EQ(recent.lookup(extra), std::nullopt);
  EXPECT_EQ(recent.lookup(extra + 1), std::to_string(extra));
  EXPECT_EQ(recent.lookup(attendance::RecentPolls::kMaxEntries + extra),
            std::to_string(attendance::RecentPolls::kMaxEntries + extra - 1));
}

TEST(RecentPolls, CapDropsTheLeastRecentlyRemembered) {
  FakeClock clock;
  attendance::RecentPolls recent(30s, clock.fn());
  const auto max = static_cast<discord::Snowflake>(attendance::RecentPolls::kMaxEntries);
  for (discord::Snowflake id = 1; id <= max; ++id) recent.remember(id, "old");
  for (int i = 0; i < 1000; ++i) recent.remember(1, "renewed " + std::to_string(i));
  recent.remember(max + 1, "new");
  EXPECT_EQ(recent.size(), attendance::RecentPolls::kMaxEntries);
  EXPECT_EQ(recent.lookup(1), "renewed 999");
  EXPECT_EQ(recent.lookup(2), std::nullopt);
  EXPECT_EQ(recent.lookup(max + 1), "new");
}

TEST(RecentPolls, ConcurrentUse) {
  attendance::RecentPolls recent(50ms);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto id = static_cast<discord::Snowflake>(i % 64 + 1);
        const std::string text = std::to_string(t) + ":" + std::to_string(i);
        recent.remember(id, text);
        const auto found = recent.lookup(id);
        if (found && found->find(':') == std::string::npos) bad = true;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(bad);
  EXPECT_LE(recent.size(), 64u);
}

}  // namespace
