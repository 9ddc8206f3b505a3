#include "poll/updates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "poll/poll.h"

namespace updates_test {
namespace {

using namespace std::chrono_literals;
using attendance::kAttendingHeading;
using attendance::kNotAttendingHeading;
using attendance::PollUpdates;
using attendance::rewrite;
using ClickId = PollUpdates::ClickId;
using TimePoint = PollUpdates::TimePoint;

const TimePoint kStart{std::chrono::hours(1)};
// Discord's window for an interaction's first response.
constexpr auto kWindow = 3s;
// Injected in place of the default, so the tests see that the value given is the one used.
constexpr auto kMargin = 150ms;
constexpr auto kTtl = 30s;
constexpr discord::Snowflake kPoll = 1184925900000000001ULL;

// A completion as the old tests saw it: applied, or written with no usable answer.
discord::AnswerOutcome outcome(bool ok) { return ok ? discord::AnswerOutcome::applied : discord::AnswerOutcome::unknown; }

const std::string kNew = attendance::new_poll_text("Friday 8pm");
const std::string kQ = "Will you attend on Friday 8pm?\n";

PollUpdates::Click make_click(ClickId id, std::string username, std::string_view heading, std::string content,
                              TimePoint deadline, discord::Snowflake message_id = kPoll) {
  return {id, message_id, std::move(content), std::move(username), std::string(heading), deadline};
}

// Clicks at a clock the test moves, each a new interaction, all on kPoll unless told.
struct Fixture {
  PollUpdates updates{kMargin, kTtl};
  TimePoint now = kStart;
  ClickId next = 1;

  PollUpdates::Step click(std::string username, std::string_view heading, std::string content = kNew,
                          discord::Snowflake message_id = kPoll) {
    return updates.click(
        make_click(next++, std::move(username), heading, std::move(content), now + kWindow, message_id), now);
  }
  PollUpdates::Step done(ClickId id, bool ok = true) { return updates.completed(id, outcome(ok), now); }
};

std::vector<ClickId> sent_to(const PollUpdates::Step& step) {
  return step.send.empty() ? std::vector<ClickId>{} : step.send[0].clicks;
}

TEST(PollUpdates, AnIdlePollAnswersAtOnceFromTheDeliveredText) {
  Fixture f;
  const std::string delivered = kQ + "Attending:\nzoe\n\nNot Attending:\n";
  const PollUpdates::Step step = f.click("anna", kNotAttendingHeading, delivered);
  ASSERT_EQ(step.send.size(), 1u);
  EXPECT_EQ(step.send[0].message_id, kPoll);
  EXPECT_EQ(step.send[0].clicks, std::vector<ClickId>{1});
  EXPECT_EQ(step.send[0].text, kQ + "Attending:\nzoe\n\nNot Attending:\nanna\n");
  EXPECT_TRUE(step.dropped.empty());
  EXPECT_FALSE(step.duplicate);
}

// Clicks that find no room in the pool wait, and go together once there is room: one text, in
// arrival order, built on the answer still in flight.
TEST(PollUpdates, ClicksWaitingForRoomFoldIntoOneTextInArrivalOrder) {
  Fixture f;
  ASSERT_EQ(sent_to(f.click("anna", kAttendingHeading)), std::vector<ClickId>{1});
  // All delivered with the text from before anna's update; bob changes his mind in between.
  const auto no_room = [&](std::string name, std::string_view heading, discord::Snowflake poll = kPoll) {
    return f.updates.click(make_click(f.next++, std::move(name), heading, kNew, f.now + kWindow, poll), f.now, 0);
  };
  EXPECT_TRUE(no_room("bob", kAttendingHeading).send.empty());
  EXPECT_TRUE(no_room("carl", kNotAttendingHeading).send.empty());
  EXPECT_TRUE(no_room("bob", kNotAttendingHeading).send.empty());
  EXPECT_TRUE(no_room("dora", kAttendingHeading, kPoll + 1).send.empty());

  // Room for all: anna's answer need not have come back.
  const PollUpdates::Step step = f.updates.click(make_click(f.next++, "erik", kAttendingHeading, kNew, f.now + kWindow, kPoll + 2), f.now);
  ASSERT_EQ(step.send.size(), 3u);
  EXPECT_EQ(step.send[0].clicks, (std::vector<ClickId>{2, 3, 4}));
  EXPECT_EQ(step.send[0].text, kQ + "Attending:\nanna\n\nNot Attending:\nbob\ncarl\n");
  EXPECT_EQ(step.send[1].clicks, std::vector<ClickId>{5});
  EXPECT_EQ(step.send[2].clicks, std::vector<ClickId>{6});
  EXPECT_EQ(f.updates.active_polls(), 3u);
}

// However long an answer takes to come back (a connection gone quiet, a held callback), the
// clicks behind it go at once, each from the newest text: every change sent before it, Discord's
// or about to be. Once every answer has come back, the newest text goes once more as a repair
// (the held answer may have landed last), without a change Discord refused.
TEST(PollUpdates, ClicksBehindAnAnswerInFlightGoAtOnceFromItsText) {
  using discord::AnswerOutcome;
  const std::string all = kQ + "Attending:\ndora\ncarl\nbob\nanna\n\nNot Attending:\n";
  const std::string without_anna = kQ + "Attending:\ndora\ncarl\nbob\n\nNot Attending:\n";
  struct Case {
    const char* name;
    AnswerOutcome anna;
    std::string repaired;
  };
  for (const Case& c : std::vector<Case>{{"applied late", AnswerOutcome::applied, all},
                                         {"unknown", AnswerOutcome::unknown, all},
                                         {"refused", AnswerOutcome::refused, without_anna}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_EQ(sent_to(f.click("anna", kAttendingHeading)), std::vector<ClickId>{1});
    std::string expected = kQ + "Attending:\nanna\n\nNot Attending:\n";
    for (const std::string name : {"bob", "carl", "dora"}) {
      f.now += 100ms;
      const PollUpdates::Step step = f.click(name, kAttendingHeading);
      ASSERT_EQ(step.send.size(), 1u) << name;
      expected = rewrite(expected, name, kAttendingHeading);
      EXPECT_EQ(step.send[0].text, expected) << name;
    }
    for (ClickId id = 2; id <= 4; ++id) EXPECT_TRUE(f.done(id).repair.empty()) << "anna's answer is in flight";
    f.now += 4s;
    const PollUpdates::Step last = f.updates.completed(1, c.anna, f.now);
    ASSERT_EQ(last.repair.size(), 1u);
    EXPECT_EQ(last.repair[0].text, c.repaired);
    EXPECT_EQ(last.repair[0].via, 4u);
    EXPECT_TRUE(last.released.empty());
    const PollUpdates::Step end = f.updates.repaired(kPoll, AnswerOutcome::applied, f.now);
    EXPECT_EQ(end.released, std::vector<discord::Snowflake>{kPoll});
    EXPECT_EQ(f.updates.active_polls(), 0u);
  }
}

// How an answer ends decides the text of the next: applied or unknown (Discord may hold it), the
// change stays; refused, it is left out. And what the memory keeps once the poll is let go: the
// text Discord holds, nothing where it may hold another, the old one after a refusal.
TEST(PollUpdates, AnAnswersOutcomeDecidesTheNextTextAndTheMemory) {
  using discord::AnswerOutcome;
  const std::string delivered = kQ + "Attending:\nzoe\n\nNot Attending:\n";
  const std::string with_anna = kQ + "Attending:\nbob\nanna\n\nNot Attending:\n";
  struct Case {
    const char* name;
    AnswerOutcome anna;
    AnswerOutcome bob;
    std::string bob_text;  // sent once anna's answer came back
    std::string later;     // carl's, once the poll was let go (delivered with zoe's text)
  };
  const std::vector<Case> cases = {
      {"applied", AnswerOutcome::applied, AnswerOutcome::applied, with_anna,
       kQ + "Attending:\ncarl\nbob\nanna\n\nNot Attending:\n"},
      {"unknown, then applied", AnswerOutcome::unknown, AnswerOutcome::applied, with_anna,
       kQ + "Attending:\ncarl\nbob\nanna\n\nNot Attending:\n"},
      {"unknown twice", AnswerOutcome::unknown, AnswerOutcome::unknown, with_anna,
       kQ + "Attending:\ncarl\nzoe\n\nNot Attending:\n"},
      {"refused", AnswerOutcome::refused, AnswerOutcome::applied, kQ + "Attending:\nbob\n\nNot Attending:\n",
       kQ + "Attending:\ncarl\nbob\n\nNot Attending:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.click("anna", kAttendingHeading);
    EXPECT_TRUE(f.updates.click(make_click(f.next++, "bob", kAttendingHeading, kNew, f.now + kWindow), f.now, 0)
                    .send.empty());
    const PollUpdates::Step bob = f.updates.completed(1, c.anna, f.now);
    f.updates.completed(1, AnswerOutcome::applied, f.now);  // a second completion of one answer changes nothing
    ASSERT_EQ(sent_to(bob), std::vector<ClickId>{2});
    EXPECT_EQ(bob.send[0].text, c.bob_text);
    // Sent alone: no repair follows.
    const PollUpdates::Step done = f.updates.completed(2, c.bob, f.now);
    EXPECT_TRUE(done.repair.empty());
    EXPECT_EQ(done.released, std::vector<discord::Snowflake>{kPoll});
    const PollUpdates::Step later = f.click("carl", kAttendingHeading, delivered);
    ASSERT_EQ(later.send.size(), 1u);
    EXPECT_EQ(later.send[0].text, c.later);
  }
}

// A change refused in a text other answers carried (a batch shared, or batches after it) may
// stand in what Discord holds: a repair takes it out.
TEST(PollUpdates, ARefusedChangeCarriedByOtherAnswersIsRepairedAway) {
  using discord::AnswerOutcome;
  Fixture f;
  f.click("anna", kAttendingHeading);
  const auto no_room = [&](std::string name) {
    return f.updates.click(make_click(f.next++, std::move(name), kAttendingHeading, kNew, f.now + kWindow), f.now, 0);
  };
  no_room("bob");
  no_room("carl");
  const PollUpdates::Step both = f.done(1);
  ASSERT_EQ(sent_to(both), (std::vector<ClickId>{2, 3}));
  EXPECT_TRUE(f.updates.completed(2, AnswerOutcome::refused, f.now).repair.empty()) << "carl's is in flight";
  const PollUpdates::Step last = f.done(3);
  ASSERT_EQ(last.repair.size(), 1u);
  EXPECT_EQ(last.repair[0].text, kQ + "Attending:\ncarl\nanna\n\nNot Attending:\n");
  EXPECT_EQ(last.repair[0].via, 3u);
}

// A repair goes once every answer of a poll has come back after a batch went out beside an
// older one's answers; with the newest text, through the newest applied click; counting as in
// flight, so a batch sent meanwhile brings another; never again after one is refused.
TEST(PollUpdates, ARepairFollowsWhenAnOlderAnswerCouldHaveOvertakenANewerOne) {
  using discord::AnswerOutcome;
  Fixture f;
  f.click("anna", kAttendingHeading);
  f.click("bob", kAttendingHeading);
  EXPECT_TRUE(f.done(2).repair.empty()) << "a repair while anna's answer is in flight";
  PollUpdates::Step step = f.done(1);  // anna's older text may have landed last
  const std::string two = kQ + "Attending:\nbob\nanna\n\nNot Attending:\n";
  ASSERT_EQ(step.repair.size(), 1u);
  EXPECT_EQ(step.repair[0].message_id, kPoll);
  EXPECT_EQ(step.repair[0].text, two);
  EXPECT_EQ(step.repair[0].via, 2u);
  // Answers one batch at a time: nothing to repair.
  Fixture calm;
  calm.click("anna", kAttendingHeading);
  EXPECT_TRUE(calm.done(1).repair.empty());
  calm.click("bob", kAttendingHeading);
  EXPECT_TRUE(calm.done(2).repair.empty());
  EXPECT_EQ(calm.updates.active_polls(), 0u);

  // Two clicks during the repair go beside it; no second repair while it is in flight.
  ASSERT_EQ(sent_to(f.click("erik", kNotAttendingHeading)), std::vector<ClickId>{3});
  ASSERT_EQ(sent_to(f.click("finn", kNotAttendingHeading)), std::vector<ClickId>{4});
  EXPECT_TRUE(f.done(3).repair.empty());
  EXPECT_TRUE(f.done(4).repair.empty()) << "a second repair while one is in flight";
  const std::string all = kQ + "Attending:\nbob\nanna\n\nNot Attending:\nfinn\nerik\n";
  // The first repair may have overtaken erik's and finn's: another, with their text.
  step = f.updates.repaired(kPoll, AnswerOutcome::applied, f.now);
  ASSERT_EQ(step.repair.size(), 1u);
  EXPECT_EQ(step.repair[0].text, all);
  EXPECT_EQ(step.repair[0].via, 4u);
  EXPECT_TRUE(f.updates.holds(kPoll));
  // Refused: no third (nothing newer went out), and the poll is let go.
  step = f.updates.repaired(kPoll, AnswerOutcome::refused, f.now);
  EXPECT_TRUE(step.repair.empty());
  EXPECT_EQ(step.released, std::vector<discord::Snowflake>{kPoll});
  EXPECT_FALSE(f.updates.holds(kPoll));
  EXPECT_EQ(f.updates.repaired(kPoll, AnswerOutcome::applied, f.now).repair.size(), 0u) << "none in flight";
}

// A poll whose waiting clicks all ran out of time while another poll's event came is let go in
// that event's step: whoever keeps something per poll learns it there.
TEST(PollUpdates, APollLetGoDuringAnotherPollsEventIsNamedInThatStep) {
  Fixture f;
  f.click("anna", kAttendingHeading);
  f.updates.click(make_click(f.next++, "bob", kAttendingHeading, kNew, f.now + 1s), f.now, 0);
  // anna's answer comes back with no room in the pool: bob waits on.
  EXPECT_TRUE(f.updates.completed(1, discord::AnswerOutcome::applied, f.now, 0).released.empty());
  f.now += 1s;
  const PollUpdates::Step step = f.click("carl", kAttendingHeading, kNew, kPoll + 1);
  EXPECT_EQ(step.dropped, std::vector<ClickId>{2});
  EXPECT_EQ(step.released, std::vector<discord::Snowflake>{kPoll});
  EXPECT_EQ(f.updates.active_polls(), 1u);
}

TEST(PollUpdates, RememberedTextExpires) {
  Fixture f;
  f.click("anna", kAttendingHeading);
  f.done(1);
  f.now += kTtl - 1ms;
  const PollUpdates::Step kept = f.click("bob", kAttendingHeading);
  ASSERT_EQ(kept.send.size(), 1u);
  EXPECT_EQ(kept.send[0].text, kQ + "Attending:\nbob\nanna\n\nNot Attending:\n");
  f.done(2);
  f.now += kTtl;
  const PollUpdates::Step expired = f.click("carl", kAttendingHeading);
  ASSERT_EQ(expired.send.size(), 1u);
  EXPECT_EQ(expired.send[0].text, kQ + "Attending:\ncarl\n\nNot Attending:\n");
}

// A click with less than the margin left is dropped, whether it arrives so or gets so waiting;
// exactly the margin left is still worth sending.
TEST(PollUpdates, ClicksWithTooLittleTimeLeftAreDropped) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds left;  // of the window, when the click could be sent
    bool sent;
  };
  const std::vector<Case> cases = {
      {"plenty left", kWindow, true},
      {"exactly the margin", kMargin, true},
      {"just under the margin", kMargin - 1ns, false},
      {"none left", 0ns, false},
      {"past its deadline", -1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {  // on arrival, with nothing in flight
      Fixture f;
      const PollUpdates::Step step =
          f.updates.click(make_click(7, "anna", kAttendingHeading, kNew, f.now + c.left), f.now);
      EXPECT_EQ(sent_to(step), c.sent ? std::vector<ClickId>{7} : std::vector<ClickId>{});
      EXPECT_EQ(step.dropped, c.sent ? std::vector<ClickId>{} : std::vector<ClickId>{7});
    }
    {  // while waiting for room in the pool
      Fixture f;
      f.updates.click(make_click(1, "anna", kAttendingHeading, kNew, f.now + kWindow), f.now);
      f.updates.click(make_click(2, "bob", kAttendingHeading, kNew, f.now + kWindow), f.now, 0);
      f.updates.click(make_click(3, "carl", kAttendingHeading, kNew, f.now + 1s), f.now, 0);
      f.now += 1s - c.left;
      const PollUpdates::Step step = f.done(1);
      ASSERT_EQ(step.send.size(), 1u);
      EXPECT_EQ(step.send[0].clicks, c.sent ? (std::vector<ClickId>{2, 3}) : std::vector<ClickId>{2});
      EXPECT_EQ(step.dropped, c.sent ? std::vector<ClickId>{} : std::vector<ClickId>{3});
      // A dropped clicker is not listed.
      EXPECT_EQ(step.send[0].text.find("carl") != std::string::npos, c.sent);
    }
  }
}

TEST(PollUpdates, APollWhoseWaitingClicksAllExpiredIsReleased) {
  Fixture f;
  f.updates.click(make_click(1, "anna", kAttendingHeading, kNew, f.now + kWindow), f.now);
  f.updates.click(make_click(2, "bob", kAttendingHeading, kNew, f.now + 1s), f.now, 0);
  f.now += 1s;
  const PollUpdates::Step step = f.done(1);
  EXPECT_TRUE(step.send.empty());
  EXPECT_EQ(step.dropped, std::vector<ClickId>{2});
  EXPECT_EQ(f.updates.active_polls(), 0u);
  // The next click is answered at once, from the remembered text.
  const PollUpdates::Step next =
      f.updates.click(make_click(3, "carl", kAttendingHeading, kNew, f.now + kWindow), f.now);
  ASSERT_EQ(next.send.size(), 1u);
  EXPECT_EQ(next.send[0].text, kQ + "Attending:\ncarl\nanna\n\nNot Attending:\n");
}

TEST(PollUpdates, AClickDeliveredAgainIsNotAnsweredAgain) {
  Fixture f;
  const auto anna = make_click(1, "anna", kAttendingHeading, kNew, f.now + kWindow);
  const auto bob = make_click(2, "bob", kAttendingHeading, kNew, f.now + kWindow);
  ASSERT_EQ(f.updates.click(anna, f.now).send.size(), 1u);
  ASSERT_TRUE(f.updates.click(bob, f.now, 0).send.empty());
  const auto expect_ignored = [&](const PollUpdates::Click& again, const char* when) {
    const PollUpdates::Step step = f.updates.click(again, f.now);
    EXPECT_TRUE(step.duplicate) << when;
    EXPECT_TRUE(step.send.empty()) << when;
    EXPECT_TRUE(step.dropped.empty()) << when;
  };
  expect_ignored(anna, "in flight");
  expect_ignored(bob, "waiting");
  EXPECT_EQ(sent_to(f.done(1)), std::vector<ClickId>{2});
  expect_ignored(anna, "answered");
  EXPECT_TRUE(f.done(2).send.empty());
  expect_ignored(bob, "answered, poll idle");

  // Once its window has passed, a click is no longer tracked: delivered again, it is too late.
  f.now += kWindow;
  const PollUpdates::Step late = f.updates.click(anna, f.now);
  EXPECT_TRUE(late.send.empty());
  EXPECT_EQ(late.dropped, std::vector<ClickId>{1});
  EXPECT_EQ(f.updates.tracked_clicks(), 0u);
}

TEST(PollUpdates, CompletionsOfClicksNotInFlightAreIgnored) {
  Fixture f;
  f.click("anna", kAttendingHeading);
  f.updates.click(make_click(f.next++, "bob", kAttendingHeading, kNew, f.now + kWindow), f.now, 0);
  struct Case {
    const char* name;
    ClickId id;
  };
  for (const Case& c : std::vector<Case>{{"unknown", 42}, {"waiting", 2}}) {
    const PollUpdates::Step step = f.done(c.id, false);
    EXPECT_TRUE(step.send.empty()) << c.name;
    EXPECT_TRUE(step.dropped.empty()) << c.name;
  }
  // bob is still waiting for room, then goes out from anna's text.
  const PollUpdates::Step step = f.done(1);
  ASSERT_EQ(step.send.size(), 1u);
  EXPECT_EQ(step.send[0].text, kQ + "Attending:\nbob\nanna\n\nNot Attending:\n");
}

TEST(PollUpdates, MessageIDZeroIsAnsweredAloneAndNotRemembered) {
  Fixture f;
  const std::string other = kQ + "Attending:\nzoe\n\nNot Attending:\n";
  const PollUpdates::Step anna = f.click("anna", kAttendingHeading, kNew, 0);
  const PollUpdates::Step bob = f.click("bob", kAttendingHeading, other, 0);
  ASSERT_EQ(anna.send.size(), 1u);
  ASSERT_EQ(bob.send.size(), 1u);
  EXPECT_EQ(anna.send[0].text, kQ + "Attending:\nanna\n\nNot Attending:\n");
  EXPECT_EQ(bob.send[0].text, kQ + "Attending:\nbob\nzoe\n\nNot Attending:\n");
  EXPECT_EQ(f.updates.active_polls(), 0u);
  EXPECT_TRUE(f.done(1).send.empty());
  EXPECT_TRUE(f.done(2).send.empty());
  EXPECT_EQ(f.updates.remembered_polls(), 0u);
  EXPECT_TRUE(
      f.updates.click(make_click(1, "anna", kAttendingHeading, kNew, f.now + kWindow, 0), f.now).duplicate);
}

TEST(PollUpdates, IdlePollsHoldNothingButTheirText) {
  Fixture f;
  // Each poll's first click goes; three more wait for room.
  for (int i = 0; i < 4; ++i) {
    for (discord::Snowflake poll = 1; poll <= 50; ++poll) {
      f.updates.click(make_click(f.next++, "member" + std::to_string(i), kAttendingHeading, kNew, f.now + kWindow, poll),
                      f.now, i == 0 ? 1 : 0);
    }
  }
  EXPECT_EQ(f.updates.active_polls(), 50u);
  // The first answers come back, then room for the other three of each: they go alone.
  for (ClickId id = 1; id <= 50; ++id) f.updates.completed(id, outcome(true), f.now, 0);
  EXPECT_EQ(f.click("other", kAttendingHeading, kNew, 51).send.size(), 51u);
  for (ClickId id = 51; id <= 201; ++id) EXPECT_TRUE(f.done(id, id % 3 != 0).repair.empty());
  EXPECT_EQ(f.updates.active_polls(), 0u);
  // Not the other poll: its one answer's outcome is unknown.
  EXPECT_EQ(f.updates.remembered_polls(), 50u);
  f.now += kWindow;
  f.click("late", kAttendingHeading, kNew, 999);
  EXPECT_EQ(f.updates.tracked_clicks(), 1u);
}

// ---- the model ----

// The members listed under each heading of a poll text.
std::map<std::string, std::vector<std::string>> lists_of(const std::string& text) {
  std::map<std::string, std::vector<std::string>> lists;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the question
  std::string heading;
  while (std::getline(in, line)) {
    if (line == kAttendingHeading || line == kNotAttendingHeading) {
      heading = line;
    } else if (line.empty()) {
      heading.clear();
    } else if (!heading.empty()) {
      lists[heading].push_back(line);
    }
  }
  return lists;
}

constexpr int kPolls = 3;

// How often the runs went through the paths that matter, so that a model which never reaches
// them cannot pass for a test of them.
struct Seen {
  int dropped_waiting = 0;   // dropped after waiting for an update
  int failed_batches = 0;    // no answer of the batch accepted
  int stale_deliveries = 0;  // delivered with a text older than Discord's
  int duplicates = 0;
  int memory_expiries = 0;    // the clock moved past the memory's lifetime
  int overlapping = 0;        // a batch handed over while an older one of its poll had answers unwritten
  int beside = 0;             // a batch handed over while answers of its poll were in flight
  int held_for_room = 0;      // a click waited because the pool had no room
  int full = 0;               // a click answered with "no room for more names"
  int written_late = 0;       // written past its deadline
  int refused = 0;
  int unknown = 0;
  int overtaken = 0;        // an older text reached Discord after a newer one of its poll
  int repairs = 0;
  int repairs_overlapped = 0;  // a batch handed over while a repair of its poll was in flight
  int lost_names = 0;          // polls whose final text misses a click Discord accepted
};

// The pool of answers the core hands its batches to. `slots` 0: no bound, every answer written
// at once. Else at most `slots` answers hold a connection, each written some steps after it was
// handed over (a connection coming up, a lost SYN), and one beyond them waits for a connection
// and is given up unsent at its deadline.
struct Pool {
  std::size_t slots = 0;
  bool late_writes = false;
  bool long_names = false;  // members whose names fill a poll's 2,000 characters
  // Answers reach Discord in any order, an older batch's after a newer one's (a lost segment's
  // retransmission on one connection); else a poll's answers are written batch by batch.
  bool reorder = false;
  // The core's repairs are not sent (to show what they are for).
  bool no_repairs = false;
};

// The members of a run: short names, or names long enough that a few fill a poll, some with
// characters of several bytes, so that bytes and code points differ.
std::vector<std::string> members_of(const Pool& pool) {
  if (!pool.long_names) return {"anna", "bob", "carl", "dora", "erik"};
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    std::string name = "m" + std::to_string(i) + "-";
    for (int k = 0; k < 150 + 7 * i; ++k) name += (i % 3 == 0) ? "\xc3\xa9" : "x";  // é: 2 bytes, 1 code point
    names.push_back(name);
  }
  return names;
}

// Random arrivals, redeliveries, writes and completions in any order with all three outcomes, and
// a clock that moves, against a model of Discord that applies each answer it accepts in the order
// answers are written to it. Every step checks what the core sent and dropped; the end checks
// the text Discord holds.
class Model {
 public:
  Model(std::uint32_t seed, Seen& seen, Pool pool = {})
      : rng_(seed), fail_rate_(pick({0.1, 0.3, 0.6})), seen_(seen), pool_(pool), members_(members_of(pool)) {
    for (int p = 1; p <= kPolls; ++p) discord_[static_cast<discord::Snowflake>(p)] = kNew;
  }

  void run(int steps) {
    for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
      const double r = uniform();
      if (r < 0.45) {
        arrive();
      } else if (r < 0.53) {
        redeliver();
      } else if (r < 0.85) {
        if (pool_.late_writes && uniform() < 0.5) {
          write_random();
        } else {
          complete_random();
        }
      } else if (r < 0.87) {
        bogus_completion();
      } else {
        const bool long_pause = uniform() < 0.05;
        seen_.memory_expiries += long_pause ? 1 : 0;
        advance(long_pause ? kTtl + 1s : std::chrono::milliseconds(random_int(0, 600)));
      }
    }
    while (!in_flight_.empty() && !::testing::Test::HasFailure()) {
      write_random();
      complete_random();
    }
    if (!::testing::Test::HasFailure()) check_final();
  }

 private:
  struct Arrival {
    PollUpdates::Click click;
    int order;  // arrival order among accepted clicks
  };
  struct Answer {
    discord::Snowflake poll;
    std::string text;         // empty: the poll-full message
    std::size_t batch;        // index into batches_, or none
    bool has_slot = true;     // holds a connection (else waits for one)
    bool repair = false;      // the poll's repair: an edit of the message, no window
    bool written = false;
    discord::AnswerOutcome outcome = discord::AnswerOutcome::refused;  // Discord's, once written
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  int random_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double pick(std::initializer_list<double> values) {
    return *(values.begin() + random_int(0, static_cast<int>(values.size()) - 1));
  }
  template <class C>
  auto random_of(const C& ids) {
    return ids[static_cast<std::size_t>(random_int(0, static_cast<int>(ids.size()) - 1))];
  }

  std::size_t slots() const {
    if (pool_.slots == 0) return PollUpdates::kNoBound;
    std::size_t busy = 0;
    for (const auto& [id, answer] : in_flight_) busy += answer.has_slot ? 1 : 0;
    return busy >= pool_.slots ? 0 : pool_.slots - busy;
  }

  void arrive() {
    const auto poll = static_cast<discord::Snowflake>(random_int(1, kPolls));
    const std::string& member = random_of(members_);
    const std::string_view heading = uniform() < 0.5 ? kAttendingHeading : kNotAttendingHeading;
    // Delivered with Discord's text now, or with the text it had when the last batch was handed
    // over (the member clicked before Discord applied it).
    const bool stale = answers_on(poll) && uniform() < 0.5;
    const std::string& content = stale ? before_update_[poll] : discord_[poll];
    if (content != discord_[poll]) ++seen_.stale_deliveries;
    const auto deadline = now_ + std::chrono::milliseconds(random_int(0, 3000));
    const PollUpdates::Click click = make_click(next_id_++, member, heading, content, deadline, poll);
    delivered_.push_back(click);

    const std::size_t room = slots();
    const PollUpdates::Step step = updates_.click(click, now_, room);
    if (step.duplicate) {
      ADD_FAILURE() << "a new click taken for a duplicate";
      return;
    }
    const bool late = deadline - now_ < kMargin;
    if (late) {
      // Others may go with it: the arrival is an event for the clicks waiting too.
      EXPECT_EQ(std::count(step.dropped.begin(), step.dropped.end(), click.id), 1) << "a late click not dropped";
    } else {
      arrived_[click.id] = Arrival{click, order_++};
      const bool answered = std::any_of(step.send.begin(), step.send.end(),
                                        [&](const auto& b) { return b.message_id == poll; }) ||
                            std::count(step.full.begin(), step.full.end(), click.id) > 0;
      // Polls waiting for room before it go first (a repair among them).
      std::size_t taken = step.repair.size() + step.full.size();
      for (const auto& b : step.send) taken += b.message_id == poll ? 0 : b.clicks.size();
      // Whatever the poll's answers in flight do.
      if (room > taken) {
        EXPECT_TRUE(answered) << "a poll with room did not answer at once";
      }
      if (!answered && room == 0) ++seen_.held_for_room;
    }
    apply(step);
  }

  // Answers of the poll's texts (a repair included) in flight.
  bool answers_on(discord::Snowflake poll) const {
    return std::any_of(in_flight_.begin(), in_flight_.end(), [&](const auto& a) {
      return a.second.poll == poll && (a.second.batch != kNone || a.second.repair);
    });
  }
  bool repair_on(discord::Snowflake poll) const {
    return std::any_of(in_flight_.begin(), in_flight_.end(),
                       [&](const auto& a) { return a.second.poll == poll && a.second.repair; });
  }

  // Discord delivers a click again (a resumed session replays it): it is never answered twice,
  // and when no longer tracked it is too late anyway.
  void redeliver() {
    if (delivered_.empty()) return;
    const PollUpdates::Click& again = random_of(delivered_);
    const PollUpdates::Step step = updates_.click(again, now_, slots());
    if (step.duplicate) {
      EXPECT_TRUE(step.send.empty()) << "a redelivery started an update";
      return (void)++seen_.duplicates;
    }
    EXPECT_EQ(std::count(step.dropped.begin(), step.dropped.end(), again.id), 1) << "a redelivery was taken as new";
    EXPECT_LT(again.deadline - now_, kMargin) << "a redelivery in time was not taken as a duplicate";
    for (const auto& batch : step.send) {
      EXPECT_EQ(std::count(batch.clicks.begin(), batch.clicks.end(), again.id), 0) << "a redelivery answered";
    }
    // It is an event all the same: what it started is carried out.
    PollUpdates::Step rest = step;
    std::erase(rest.dropped, again.id);
    apply(rest);
  }

  // Discord receives an answer: it applies it, refuses it (past its window, or for its own
  // reasons), or the client never learns which (modelled as not applied).
  void write(ClickId id) {
    Answer& answer = in_flight_.at(id);
    answer.written = true;
    if (answer.repair) {
      // An edit has no window; it fails now and then all the same (a 5xx, a lost connection).
      const double r = uniform();
      answer.outcome = r >= fail_rate_ / 3   ? discord::AnswerOutcome::applied
                       : r >= fail_rate_ / 6 ? discord::AnswerOutcome::refused
                                             : discord::AnswerOutcome::unknown;
      if (answer.outcome == discord::AnswerOutcome::applied) {
        if (!pool_.no_repairs) discord_[answer.poll] = answer.text;
      } else {
        failed_repair_.insert(answer.poll);
      }
      return;
    }
    if (arrived_.at(id).click.deadline < now_) {
      ++seen_.written_late;
      answer.outcome = discord::AnswerOutcome::refused;
      return;
    }
    const double r = uniform();
    answer.outcome = r >= fail_rate_       ? discord::AnswerOutcome::applied
                     : r >= fail_rate_ / 2 ? discord::AnswerOutcome::refused
                                           : discord::AnswerOutcome::unknown;
    if (answer.outcome == discord::AnswerOutcome::unknown && answer.batch != kNone) unknown_[answer.batch] = true;
    if (answer.outcome != discord::AnswerOutcome::applied || answer.batch == kNone) return;
    if (answer.batch < newest_applied_[answer.poll]) ++seen_.overtaken;
    newest_applied_[answer.poll] = std::max(newest_applied_[answer.poll], answer.batch);
    discord_[answer.poll] = answer.text;
    applied_[answer.batch] = true;
  }

  // Writes `id`, after the answers of its poll's older batches: Discord applies answers in the
  // order they reach it, and an older text reaching it after a newer one would put it back (see
  // the README on a click storm: the core does not model that).
  void write_in_order(ClickId id) {
    const Answer& answer = in_flight_.at(id);
    if (answer.batch != kNone && !pool_.reorder) {
      for (const auto& [other, older] : in_flight_) {
        if (older.poll == answer.poll && older.batch != kNone && older.batch < answer.batch && !older.written) write(other);
      }
    }
    write(id);
  }

  void write_random() {
    std::vector<ClickId> due;
    for (const auto& [id, answer] : in_flight_) {
      if (!answer.written && answer.has_slot) due.push_back(id);
    }
    if (!due.empty()) write_in_order(random_of(due));
  }

  void complete(ClickId id) {
    const Answer answer = in_flight_.at(id);
    in_flight_.erase(id);
    if (answer.repair) {
      free_connection();
      apply(updates_.repaired(answer.poll, answer.outcome, now_, slots()));
      return;
    }
    if (answer.written) {
      written_.insert(id);
      seen_.refused += answer.outcome == discord::AnswerOutcome::refused ? 1 : 0;
      seen_.unknown += answer.outcome == discord::AnswerOutcome::unknown ? 1 : 0;
    }
    free_connection();
    const discord::AnswerOutcome outcome = answer.written ? answer.outcome : discord::AnswerOutcome::refused;
    completed_[id] = outcome;
    apply(updates_.completed(id, outcome, now_, slots()));
  }

  // A connection came free: the oldest answer waiting for one takes it.
  void free_connection() {
    for (auto& [other, waiting] : in_flight_) {
      if (waiting.has_slot) continue;
      waiting.has_slot = true;
      break;
    }
  }

  void complete_random() {
    std::vector<ClickId> done;
    for (const auto& [id, answer] : in_flight_) {
      if (answer.written || !pool_.late_writes) done.push_back(id);
    }
    if (done.empty()) return;
    const ClickId id = random_of(done);
    if (!in_flight_.at(id).written) write_in_order(id);
    complete(id);
  }

  // A completion of a click with no answer in flight (answered, waiting, unknown) changes nothing.
  void bogus_completion() {
    const ClickId id = static_cast<ClickId>(random_int(1, static_cast<int>(next_id_) + 5));
    if (in_flight_.contains(id)) return;
    const PollUpdates::Step step = updates_.completed(id, outcome(uniform() < 0.5), now_, 0);
    EXPECT_TRUE(step.send.empty()) << "a completion of " << id << " not in flight started an update";
    EXPECT_TRUE(step.dropped.empty());
  }

  // The clock moves. An answer waiting for a connection is given up unsent at its deadline;
  // the others are written by then (maybe late) and completed.
  void advance(std::chrono::milliseconds by) {
    const TimePoint to = now_ + by;
    // A slow connection writes its answer only after the clock passed the deadline.
    if (pool_.late_writes && uniform() < 0.3) now_ = to;
    for (;;) {
      std::vector<ClickId> due;
      for (const auto& [id, answer] : in_flight_) {
        if (!answer.repair && arrived_.at(id).click.deadline <= to) due.push_back(id);
      }
      if (due.empty() || ::testing::Test::HasFailure()) break;
      const ClickId id = random_of(due);
      Answer& answer = in_flight_.at(id);
      if (answer.has_slot && !answer.written) write_in_order(id);
      complete(id);
    }
    now_ = to;
  }

  void apply(const PollUpdates::Step& step) {
    for (const ClickId id : step.dropped) {
      EXPECT_FALSE(sent_.contains(id)) << "dropped after being answered";
      const auto it = arrived_.find(id);
      const TimePoint deadline =
          it != arrived_.end() ? it->second.click.deadline : delivered_.at(id - 1).deadline;
      EXPECT_LT(deadline - now_, kMargin) << "dropped with time left";
      if (it != arrived_.end()) {
        dropped_.insert(id);
        ++seen_.dropped_waiting;
      }
    }
    std::size_t room = slots();
    std::size_t answers = step.full.size();
    for (const auto& batch : step.send) answers += batch.clicks.size();
    EXPECT_LE(answers, room) << "more answers started than the pool has room for";
    for (const ClickId id : step.full) {
      ASSERT_TRUE(arrived_.contains(id));
      EXPECT_TRUE(sent_.insert(id).second) << "click " << id << " answered twice";
      hand_over(id, Answer{arrived_.at(id).click.message_id, "", kNone});
      ++seen_.full;
    }
    for (const auto& batch : step.send) send(batch);
    for (const auto& repair : step.repair) hand_over_repair(repair);

    // A click waits only for room in the pool, whatever the answers of its poll in flight do.
    for (const auto& [id, arrival] : arrived_) {
      if (sent_.contains(id) || dropped_.contains(id)) continue;
      EXPECT_EQ(slots(), 0u) << "click " << id << " left waiting; answers of its poll in flight: "
                             << answers_on(arrival.click.message_id) << ", left: "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(arrival.click.deadline - now_).count()
                             << " ms";
    }
    (void)room;
  }

  void hand_over(ClickId id, Answer answer) {
    answer.has_slot = pool_.slots == 0 || slots() > 0;
    in_flight_[id] = std::move(answer);
    if (!pool_.late_writes) write(id);
  }

  // A repair goes only once nothing of its poll is in flight (no older text can overtake it), one
  // at a time, with a text that keeps every click Discord accepted, through a click of the poll
  // whose answer was applied.
  void hand_over_repair(const PollUpdates::Repair& repair) {
    EXPECT_FALSE(answers_on(repair.message_id)) << "a repair while answers of its poll are in flight";
    EXPECT_FALSE(repair_on(repair.message_id)) << "two repairs in flight";
    EXPECT_LE(attendance::content_length(repair.text), PollUpdates::kMaxContentChars);
    const auto via = in_flight_.find(repair.via);
    EXPECT_TRUE(arrived_.contains(repair.via) && via == in_flight_.end() && written_.contains(repair.via) &&
                arrived_.at(repair.via).click.message_id == repair.message_id)
        << "repaired through click " << repair.via;
    check_keeps_accepted(PollUpdates::Batch{repair.message_id, repair.text, {}});
    ++seen_.repairs;
    Answer answer{repair.message_id, repair.text, kNone};
    answer.repair = true;
    answer.has_slot = pool_.slots == 0 || slots() > 0;
    in_flight_[kRepairIds + next_repair_++] = std::move(answer);
    if (!pool_.late_writes) write(kRepairIds + next_repair_ - 1);
  }

  void send(const PollUpdates::Batch& batch) {
    if (repair_on(batch.message_id)) ++seen_.repairs_overlapped;
    if (answers_on(batch.message_id)) ++seen_.beside;
    EXPECT_FALSE(batch.clicks.empty());
    EXPECT_LE(attendance::content_length(batch.text), PollUpdates::kMaxContentChars) << "a text over the limit";
    check_keeps_accepted(batch);
    for (const auto& [id, answer] : in_flight_) {
      if (answer.poll == batch.message_id && answer.batch != kNone && !answer.written) ++seen_.overlapping;
    }
    int last_order = -1;
    before_update_[batch.message_id] = discord_[batch.message_id];
    const std::size_t index = batches_.size();
    batches_.push_back(batch.clicks);
    applied_.push_back(false);
    unknown_.push_back(false);
    for (const ClickId id : batch.clicks) {
      const auto it = arrived_.find(id);
      if (it == arrived_.end()) {
        ADD_FAILURE() << "answered a click that was not accepted";
        return;
      }
      EXPECT_TRUE(sent_.insert(id).second) << "click " << id << " answered twice";
      EXPECT_FALSE(dropped_.contains(id)) << "answered after being dropped";
      EXPECT_EQ(it->second.click.message_id, batch.message_id);
      EXPECT_GE(it->second.click.deadline - now_, kMargin) << "answered too late";
      EXPECT_GT(it->second.order, last_order) << "not in arrival order";
      last_order = it->second.order;
      hand_over(id, Answer{batch.message_id, batch.text, index});
    }
  }

  // Per member of the poll, their last click of the batches before `before` (and of `also`, which
  // a text carries) that Discord applied. A change stands in the texts after it until its answer
  // comes back refused: a member whose last change still standing is not known applied (in
  // flight, or its outcome unknown) may stand either way, and is left out.
  void latest_applied(discord::Snowflake poll, std::size_t before, const std::vector<ClickId>* also,
                      std::map<std::string, const Arrival*>& out) const {
    std::map<std::string, std::pair<const Arrival*, bool>> last;  // the member's last change, known applied
    const auto take = [&](ClickId id, bool applied) {
      const Arrival& a = arrived_.at(id);
      if (a.click.message_id != poll) return;
      auto& [change, known] = last[a.click.username];
      if (change == nullptr || change->order < a.order) {
        change = &a;
        known = applied;
      }
    };
    for (std::size_t b = 0; b < before; ++b) {
      for (const ClickId id : batches_[b]) {
        const auto done = completed_.find(id);
        const auto answer = in_flight_.find(id);
        const bool applied = answer != in_flight_.end()
                                 ? answer->second.written && answer->second.outcome == discord::AnswerOutcome::applied
                                 : done != completed_.end() && done->second == discord::AnswerOutcome::applied;
        // Taken out of the texts after it once the core learned it was refused.
        if (done != completed_.end() && done->second == discord::AnswerOutcome::refused) continue;
        take(id, applied);
      }
    }
    if (also != nullptr) {
      for (const ClickId id : *also) take(id, true);
    }
    for (const auto& [member, change] : last) {
      if (change.second) out[member] = change.first;
    }
  }

  // Each member listed once, in the list of their last click that Discord accepted or that the
  // text itself carries.
  void expect_lists(const std::string& text, const std::map<std::string, const Arrival*>& expected) {
    const auto lists = lists_of(text);
    for (const auto& [member, arrival] : expected) {
      SCOPED_TRACE(member + ", text:\n" + text);
      for (const std::string_view heading : {kAttendingHeading, kNotAttendingHeading}) {
        const auto found = lists.find(std::string(heading));
        const auto listed =
            found == lists.end() ? 0 : std::count(found->second.begin(), found->second.end(), member);
        EXPECT_EQ(listed, arrival->click.heading == heading ? 1 : 0) << heading;
      }
    }
  }

  bool lists_match(const std::string& text, const std::map<std::string, const Arrival*>& expected) {
    const auto lists = lists_of(text);
    for (const auto& [member, arrival] : expected) {
      for (const std::string_view heading : {kAttendingHeading, kNotAttendingHeading}) {
        const auto found = lists.find(std::string(heading));
        const auto listed =
            found == lists.end() ? 0 : std::count(found->second.begin(), found->second.end(), member);
        if (listed != (arrival->click.heading == heading ? 1 : 0)) return false;
      }
    }
    return true;
  }

  // A later text never loses a click Discord accepted.
  void check_keeps_accepted(const PollUpdates::Batch& batch) {
    SCOPED_TRACE(batch.clicks.empty() ? "a repair" : "a batch");
    // A failed repair may leave a refused change standing in Discord's text, which later clicks
    // deliver: nothing the core can see.
    if (failed_repair_.contains(batch.message_id) || pool_.no_repairs) return;
    std::map<std::string, const Arrival*> expected;
    latest_applied(batch.message_id, batches_.size(), &batch.clicks, expected);
    expect_lists(batch.text, expected);
  }

  // Nobody stands in a text that reached Discord whose own answer was not written; with answers
  // written in the order handed over, Discord's final text lists each member as their last
  // accepted click.
  void check_final() {
    for (std::size_t b = 0; b < batches_.size(); ++b) {
      if (!applied_[b]) {
        ++seen_.failed_batches;
        continue;
      }
      for (const ClickId id : batches_[b]) EXPECT_TRUE(written_.contains(id)) << "listed, answer not written: " << id;
    }
    for (int p = 1; p <= kPolls; ++p) {
      SCOPED_TRACE("the final text");
      const auto poll = static_cast<discord::Snowflake>(p);
      // A repair that failed leaves whatever text Discord last received (unless a later one or a
      // later batch mended it: not told apart here).
      if (failed_repair_.contains(poll)) continue;
      std::map<std::string, const Arrival*> expected;
      latest_applied(poll, batches_.size(), nullptr, expected);
      if (pool_.no_repairs) {
        seen_.lost_names += lists_match(discord_[poll], expected) ? 0 : 1;
      } else {
        expect_lists(discord_[poll], expected);
      }
    }
    EXPECT_EQ(updates_.active_polls(), 0u);
  }

  std::mt19937 rng_;
  const double fail_rate_;
  Seen& seen_;
  const Pool pool_;
  const std::vector<std::string> members_;
  PollUpdates updates_{kMargin, kTtl};
  TimePoint now_ = kStart;
  ClickId next_id_ = 1;
  int order_ = 0;

  std::map<discord::Snowflake, std::string> discord_;        // the text Discord holds
  std::map<discord::Snowflake, std::string> before_update_;  // its text when the last batch went out
  std::vector<PollUpdates::Click> delivered_;                // every click by ID - 1
  std::map<ClickId, Arrival> arrived_;                       // clicks in time on arrival
  std::map<ClickId, Answer> in_flight_;
  std::map<ClickId, discord::AnswerOutcome> completed_;  // answers that came back, as the core was told
  std::set<ClickId> sent_;
  std::set<ClickId> written_;
  std::set<ClickId> dropped_;
  std::vector<std::vector<ClickId>> batches_;
  std::vector<bool> applied_;  // per batch: Discord applied one of its answers
  std::vector<bool> unknown_;  // per batch: one of its answers ended with its outcome unknown
  std::map<discord::Snowflake, std::size_t> newest_applied_;  // per poll: the newest batch applied
  std::set<discord::Snowflake> failed_repair_;                // polls with a repair not applied
  // Repairs in flight are kept among the answers under IDs no click has.
  static constexpr ClickId kRepairIds = ClickId{1} << 40;
  ClickId next_repair_ = 0;
};

// 300 seeded runs of 600 steps, each with the pool `pool_of` gives for its seed.
Seen run_models(Pool (*pool_of)(std::uint32_t seed)) {
  Seen seen;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model(seed, seen, pool_of(seed)).run(600);
    if (::testing::Test::HasFailure()) break;
  }
  return seen;
}

TEST(PollUpdatesModel, RandomClicksAndCompletions) {
  const Seen seen = run_models([](std::uint32_t) { return Pool{}; });
  if (::testing::Test::HasFailure()) return;
  EXPECT_GT(seen.beside, 0);
  EXPECT_GT(seen.repairs, 0);
  EXPECT_GT(seen.failed_batches, 0);
  EXPECT_GT(seen.stale_deliveries, 0);
  EXPECT_GT(seen.duplicates, 0);
  EXPECT_GT(seen.memory_expiries, 0);
  EXPECT_GT(seen.refused, 0);
  EXPECT_GT(seen.unknown, 0);
}

// A pool with few connections that writes answers some time after they were handed over, names
// that fill a poll: no text over the limit, nobody listed whose own answer was not written, no
// click answered twice, no accepted click lost by a later text.
TEST(PollUpdatesModel, ABoundedPoolThatWritesLate) {
  const Seen seen = run_models([](std::uint32_t seed) { return Pool{1 + seed % 6, true, seed % 2 == 0}; });
  if (::testing::Test::HasFailure()) return;
  EXPECT_GT(seen.dropped_waiting, 0);
  EXPECT_GT(seen.overlapping, 0);
  EXPECT_GT(seen.held_for_room, 0);
  EXPECT_GT(seen.full, 0);
  EXPECT_GT(seen.written_late, 0);
  EXPECT_GT(seen.refused, 0);
  EXPECT_GT(seen.unknown, 0);
}

// Answers reach Discord in any order, so an older batch's text can land after a newer one's:
// once everything of a poll came back, its repair writes the newest text over it, and Discord's
// final text lists every click it accepted. Without the repairs the same runs lose names.
TEST(PollUpdatesModel, AnswersOutOfOrderAreMendedByOneRepair) {
  const auto pool_of = [](std::uint32_t seed) { return Pool{1 + seed % 6, true, seed % 4 == 0, true}; };
  const Seen seen = run_models(pool_of);
  if (::testing::Test::HasFailure()) return;
  EXPECT_GT(seen.overtaken, 0);
  EXPECT_GT(seen.repairs, 0);
  EXPECT_GT(seen.repairs_overlapped, 0);
  EXPECT_GT(seen.refused, 0);
  EXPECT_GT(seen.unknown, 0);
}

TEST(PollUpdatesModel, WithoutTheRepairsAnswersOutOfOrderLoseNames) {
  // The same runs with Discord ignoring the repairs: some end with names missing.
  const Seen seen = run_models([](std::uint32_t seed) { return Pool{1 + seed % 6, true, seed % 4 == 0, true, true}; });
  if (::testing::Test::HasFailure()) return;
  EXPECT_GT(seen.overtaken, 0);
  EXPECT_GT(seen.lost_names, 0);
}

}  // namespace
}  // namespace updates_test
