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
  PollUpdates::Step done(ClickId id, bool ok = true) { return updates.completed(id, ok, now); }
};

std::vector<ClickId> sent_to(const PollUpdates::Step& step) {
  return step.send ? step.send->clicks : std::vector<ClickId>{};
}

TEST(PollUpdates, AnIdlePollAnswersAtOnceFromTheDeliveredText) {
  Fixture f;
  const std::string delivered = kQ + "Attending:\nzoe\n\nNot Attending:\n";
  const PollUpdates::Step step = f.click("anna", kNotAttendingHeading, delivered);
  ASSERT_TRUE(step.send);
  EXPECT_EQ(step.send->message_id, kPoll);
  EXPECT_EQ(step.send->clicks, std::vector<ClickId>{1});
  EXPECT_EQ(step.send->text, kQ + "Attending:\nzoe\n\nNot Attending:\nanna\n");
  EXPECT_TRUE(step.dropped.empty());
  EXPECT_FALSE(step.duplicate);
}

TEST(PollUpdates, ClicksDuringAnUpdateFoldIntoOneTextInArrivalOrder) {
  Fixture f;
  ASSERT_EQ(sent_to(f.click("anna", kAttendingHeading)), std::vector<ClickId>{1});
  // All delivered with the text from before anna's update; bob changes his mind in between.
  EXPECT_FALSE(f.click("bob", kAttendingHeading).send);
  EXPECT_FALSE(f.click("carl", kNotAttendingHeading).send);
  EXPECT_FALSE(f.click("bob", kNotAttendingHeading).send);
  EXPECT_TRUE(f.click("dora", kAttendingHeading, kNew, kPoll + 1).send);  // another poll is not held up

  const PollUpdates::Step step = f.done(1);
  ASSERT_TRUE(step.send);
  EXPECT_EQ(step.send->clicks, (std::vector<ClickId>{2, 3, 4}));
  EXPECT_EQ(step.send->text, kQ + "Attending:\nanna\n\nNot Attending:\nbob\ncarl\n");
  EXPECT_EQ(f.updates.active_polls(), 2u);
}

// Which text the next batch starts from, by how the batch in flight ended.
TEST(PollUpdates, TheNextBatchStartsFromTheMemoryElseFromTheNewestDeliveredText) {
  const std::string older = kQ + "Attending:\nold\n\nNot Attending:\n";
  const std::string newest = kQ + "Attending:\nzoe\n\nNot Attending:\n";
  struct Case {
    const char* name;
    bool anna_ok;
    bool bob_ok;
    std::string expected;  // after carl's and dora's clicks
  };
  const std::vector<Case> cases = {
      {"both succeeded", true, true, kQ + "Attending:\nbob\nanna\n\nNot Attending:\ndora\ncarl\n"},
      {"one succeeded", false, true, kQ + "Attending:\nbob\nanna\n\nNot Attending:\ndora\ncarl\n"},
      {"the other succeeded", true, false, kQ + "Attending:\nbob\nanna\n\nNot Attending:\ndora\ncarl\n"},
      {"none succeeded", false, false, kQ + "Attending:\nzoe\n\nNot Attending:\ndora\ncarl\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.click("first", kNotAttendingHeading);
    f.click("anna", kAttendingHeading);
    f.click("bob", kAttendingHeading);
    f.done(1, false);                     // first's update fails: anna and bob start from the delivered text
    f.updates.completed(1, true, f.now);  // a second completion of one answer changes nothing
    f.click("carl", kNotAttendingHeading, older);
    f.click("dora", kNotAttendingHeading, newest);
    EXPECT_FALSE(f.done(2, c.anna_ok).send);
    const PollUpdates::Step step = f.done(3, c.bob_ok);
    ASSERT_TRUE(step.send);
    EXPECT_EQ(step.send->clicks, (std::vector<ClickId>{4, 5}));
    EXPECT_EQ(step.send->text, c.expected);
    EXPECT_EQ(f.updates.remembered_polls(), c.anna_ok || c.bob_ok ? 1u : 0u);
  }
}

TEST(PollUpdates, RememberedTextExpires) {
  Fixture f;
  f.click("anna", kAttendingHeading);
  f.done(1);
  f.now += kTtl - 1ms;
  const PollUpdates::Step kept = f.click("bob", kAttendingHeading);
  ASSERT_TRUE(kept.send);
  EXPECT_EQ(kept.send->text, kQ + "Attending:\nbob\nanna\n\nNot Attending:\n");
  f.done(2);
  f.now += kTtl;
  const PollUpdates::Step expired = f.click("carl", kAttendingHeading);
  ASSERT_TRUE(expired.send);
  EXPECT_EQ(expired.send->text, kQ + "Attending:\ncarl\n\nNot Attending:\n");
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
    {  // while waiting for an update in flight
      Fixture f;
      f.updates.click(make_click(1, "anna", kAttendingHeading, kNew, f.now + kWindow), f.now);
      f.updates.click(make_click(2, "bob", kAttendingHeading, kNew, f.now + kWindow), f.now);
      f.updates.click(make_click(3, "carl", kAttendingHeading, kNew, f.now + 1s), f.now);
      f.now += 1s - c.left;
      const PollUpdates::Step step = f.done(1);
      ASSERT_TRUE(step.send);
      EXPECT_EQ(step.send->clicks, c.sent ? (std::vector<ClickId>{2, 3}) : std::vector<ClickId>{2});
      EXPECT_EQ(step.dropped, c.sent ? std::vector<ClickId>{} : std::vector<ClickId>{3});
      // A dropped clicker is not listed.
      EXPECT_EQ(step.send->text.find("carl") != std::string::npos, c.sent);
    }
  }
}

TEST(PollUpdates, APollWhoseWaitingClicksAllExpiredIsReleased) {
  Fixture f;
  f.updates.click(make_click(1, "anna", kAttendingHeading, kNew, f.now + kWindow), f.now);
  f.updates.click(make_click(2, "bob", kAttendingHeading, kNew, f.now + 1s), f.now);
  f.now += 1s;
  const PollUpdates::Step step = f.done(1);
  EXPECT_FALSE(step.send);
  EXPECT_EQ(step.dropped, std::vector<ClickId>{2});
  EXPECT_EQ(f.updates.active_polls(), 0u);
  // The next click is answered at once, from the remembered text.
  const PollUpdates::Step next =
      f.updates.click(make_click(3, "carl", kAttendingHeading, kNew, f.now + kWindow), f.now);
  ASSERT_TRUE(next.send);
  EXPECT_EQ(next.send->text, kQ + "Attending:\ncarl\nanna\n\nNot Attending:\n");
}

TEST(PollUpdates, AClickDeliveredAgainIsNotAnsweredAgain) {
  Fixture f;
  const auto anna = make_click(1, "anna", kAttendingHeading, kNew, f.now + kWindow);
  const auto bob = make_click(2, "bob", kAttendingHeading, kNew, f.now + kWindow);
  ASSERT_TRUE(f.updates.click(anna, f.now).send);
  ASSERT_FALSE(f.updates.click(bob, f.now).send);
  const auto expect_ignored = [&](const PollUpdates::Click& again, const char* when) {
    const PollUpdates::Step step = f.updates.click(again, f.now);
    EXPECT_TRUE(step.duplicate) << when;
    EXPECT_FALSE(step.send) << when;
    EXPECT_TRUE(step.dropped.empty()) << when;
  };
  expect_ignored(anna, "in flight");
  expect_ignored(bob, "waiting");
  EXPECT_EQ(sent_to(f.done(1)), std::vector<ClickId>{2});
  expect_ignored(anna, "answered");
  EXPECT_FALSE(f.done(2).send);
  expect_ignored(bob, "answered, poll idle");

  // Once its window has passed, a click is no longer tracked: delivered again, it is too late.
  f.now += kWindow;
  const PollUpdates::Step late = f.updates.click(anna, f.now);
  EXPECT_FALSE(late.send);
  EXPECT_EQ(late.dropped, std::vector<ClickId>{1});
  EXPECT_EQ(f.updates.tracked_clicks(), 0u);
}

TEST(PollUpdates, CompletionsOfClicksNotInFlightAreIgnored) {
  Fixture f;
  f.click("anna", kAttendingHeading);
  f.click("bob", kAttendingHeading);
  struct Case {
    const char* name;
    ClickId id;
  };
  for (const Case& c : std::vector<Case>{{"unknown", 42}, {"waiting", 2}}) {
    const PollUpdates::Step step = f.done(c.id, false);
    EXPECT_FALSE(step.send) << c.name;
    EXPECT_TRUE(step.dropped.empty()) << c.name;
  }
  // bob is still waiting for anna's answer, then goes out from its text.
  const PollUpdates::Step step = f.done(1);
  ASSERT_TRUE(step.send);
  EXPECT_EQ(step.send->text, kQ + "Attending:\nbob\nanna\n\nNot Attending:\n");
}

TEST(PollUpdates, MessageIDZeroIsAnsweredAloneAndNotRemembered) {
  Fixture f;
  const std::string other = kQ + "Attending:\nzoe\n\nNot Attending:\n";
  const PollUpdates::Step anna = f.click("anna", kAttendingHeading, kNew, 0);
  const PollUpdates::Step bob = f.click("bob", kAttendingHeading, other, 0);
  ASSERT_TRUE(anna.send);
  ASSERT_TRUE(bob.send);
  EXPECT_EQ(anna.send->text, kQ + "Attending:\nanna\n\nNot Attending:\n");
  EXPECT_EQ(bob.send->text, kQ + "Attending:\nbob\nzoe\n\nNot Attending:\n");
  EXPECT_EQ(f.updates.active_polls(), 0u);
  EXPECT_FALSE(f.done(1).send);
  EXPECT_FALSE(f.done(2).send);
  EXPECT_EQ(f.updates.remembered_polls(), 0u);
  EXPECT_TRUE(
      f.updates.click(make_click(1, "anna", kAttendingHeading, kNew, f.now + kWindow, 0), f.now).duplicate);
}

TEST(PollUpdates, IdlePollsHoldNothingButTheirText) {
  Fixture f;
  for (discord::Snowflake poll = 1; poll <= 50; ++poll) {
    for (int i = 0; i < 4; ++i) f.click("member" + std::to_string(i), kAttendingHeading, kNew, poll);
  }
  EXPECT_EQ(f.updates.active_polls(), 50u);
  // Each poll's first answer releases its other three, which complete next.
  for (ClickId id = 1; id < f.next; ++id) f.done(id, id % 3 != 0);
  EXPECT_EQ(f.updates.active_polls(), 0u);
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
  int shared_batches = 0;    // one text sent to several clicks
  int dropped_waiting = 0;   // dropped after waiting for an update
  int failed_batches = 0;    // no answer of the batch accepted
  int stale_deliveries = 0;  // delivered with a text older than Discord's
  int duplicates = 0;
  int memory_expiries = 0;  // the clock moved past the memory's lifetime
};
const std::vector<std::string> kMembers = {"anna", "bob", "carl", "dora", "erik"};

// Random arrivals, redeliveries, completions in any order with random failures, and a clock
// that moves, against a model of Discord that applies each answer it accepts. Every step checks
// what the core sent and dropped; the end checks the text Discord would hold.
class Model {
 public:
  Model(std::uint32_t seed, Seen& seen) : rng_(seed), fail_rate_(pick({0.1, 0.3, 0.6})), seen_(seen) {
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
        complete_random();
      } else if (r < 0.87) {
        bogus_completion();
      } else {
        const bool long_pause = uniform() < 0.05;
        seen_.memory_expiries += long_pause ? 1 : 0;
        advance(long_pause ? kTtl + 1s : std::chrono::milliseconds(random_int(0, 600)));
      }
    }
    while (!in_flight_.empty() && !::testing::Test::HasFailure()) complete_random();
    if (!::testing::Test::HasFailure()) check_final();
  }

 private:
  struct Arrival {
    PollUpdates::Click click;
    int order;  // arrival order among accepted clicks
  };
  struct Answer {
    discord::Snowflake poll;
    std::string text;
    std::size_t batch;
  };

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  int random_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double pick(std::initializer_list<double> values) {
    return *(values.begin() + random_int(0, static_cast<int>(values.size()) - 1));
  }
  template <class Map>
  auto random_key(const Map& map) {
    auto it = map.begin();
    std::advance(it, random_int(0, static_cast<int>(map.size()) - 1));
    return it->first;
  }

  bool in_flight_on(discord::Snowflake poll) const {
    return std::any_of(in_flight_.begin(), in_flight_.end(),
                       [&](const auto& a) { return a.second.poll == poll; });
  }

  void arrive() {
    const auto poll = static_cast<discord::Snowflake>(random_int(1, kPolls));
    const std::string& member = kMembers[static_cast<std::size_t>(random_int(0, 4))];
    const std::string_view heading = uniform() < 0.5 ? kAttendingHeading : kNotAttendingHeading;
    // Delivered with Discord's text now, or with the text it had when the update in flight was
    // sent (the member clicked before Discord applied it).
    const bool stale = in_flight_on(poll) && uniform() < 0.5;
    const std::string& content = stale ? before_update_[poll] : discord_[poll];
    if (content != discord_[poll]) ++seen_.stale_deliveries;
    const auto deadline = now_ + std::chrono::milliseconds(random_int(0, 3000));
    const PollUpdates::Click click = make_click(next_id_++, member, heading, content, deadline, poll);
    delivered_.push_back(click);

    const bool idle = !in_flight_on(poll);
    const PollUpdates::Step step = updates_.click(click, now_);
    if (step.duplicate) {
      ADD_FAILURE() << "a new click taken for a duplicate";
      return;
    }
    const bool late = deadline - now_ < kMargin;
    if (late) {
      EXPECT_EQ(step.dropped, std::vector<ClickId>{click.id}) << "a late click not dropped";
    } else {
      arrived_[click.id] = Arrival{click, order_++};
      if (idle) {
        EXPECT_EQ(sent_to(step), std::vector<ClickId>{click.id}) << "an idle poll did not answer at once";
      } else {
        EXPECT_FALSE(step.send) << "sent while an update is in flight";
      }
    }
    apply(step);
  }

  // Discord delivers a click again (a resumed session replays it): it is never answered twice,
  // and when no longer tracked it is too late anyway.
  void redeliver() {
    if (delivered_.empty()) return;
    const PollUpdates::Click& again =
        delivered_[static_cast<std::size_t>(random_int(0, static_cast<int>(delivered_.size()) - 1))];
    const PollUpdates::Step step = updates_.click(again, now_);
    EXPECT_FALSE(step.send) << "a redelivery started an update";
    if (step.duplicate) return (void)++seen_.duplicates;
    EXPECT_EQ(step.dropped, std::vector<ClickId>{again.id}) << "a redelivery was taken as new";
    EXPECT_LT(again.deadline - now_, kMargin) << "a redelivery in time was not taken as a duplicate";
  }

  void complete(ClickId id) {
    const Answer answer = in_flight_.at(id);
    in_flight_.erase(id);
    const bool ok = uniform() >= fail_rate_;
    if (ok) {
      discord_[answer.poll] = answer.text;
      applied_[answer.batch] = true;
    }
    apply(updates_.completed(id, ok, now_));
  }

  void complete_random() {
    if (!in_flight_.empty()) complete(random_key(in_flight_));
  }

  // A completion of a click with no answer in flight (answered, waiting, unknown) changes nothing.
  void bogus_completion() {
    const ClickId id = static_cast<ClickId>(random_int(1, static_cast<int>(next_id_) + 5));
    if (in_flight_.contains(id)) return;
    const PollUpdates::Step step = updates_.completed(id, uniform() < 0.5, now_);
    EXPECT_FALSE(step.send) << "a completion of " << id << " not in flight started an update";
    EXPECT_TRUE(step.dropped.empty());
  }

  // The client ends each answer by its deadline: answers whose deadline comes before `to`
  // complete first.
  void advance(std::chrono::milliseconds by) {
    const TimePoint to = now_ + by;
    for (;;) {
      std::vector<ClickId> due;
      for (const auto& [id, answer] : in_flight_) {
        if (arrived_.at(id).click.deadline <= to) due.push_back(id);
      }
      if (due.empty() || ::testing::Test::HasFailure()) break;
      complete(due[static_cast<std::size_t>(random_int(0, static_cast<int>(due.size()) - 1))]);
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
    if (step.send) send(*step.send);

    // Nothing waits on a poll with nothing in flight.
    for (const auto& [id, arrival] : arrived_) {
      if (sent_.contains(id) || dropped_.contains(id)) continue;
      EXPECT_TRUE(in_flight_on(arrival.click.message_id)) << "click " << id << " left waiting";
    }
  }

  void send(const PollUpdates::Batch& batch) {
    EXPECT_FALSE(in_flight_on(batch.message_id)) << "two updates in flight on one poll";
    EXPECT_FALSE(batch.clicks.empty());
    int last_order = -1;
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
      in_flight_[id] = Answer{batch.message_id, batch.text, batches_.size()};
    }
    before_update_[batch.message_id] = discord_[batch.message_id];
    batches_.push_back(batch.clicks);
    applied_.push_back(false);
    if (batch.clicks.size() > 1) ++seen_.shared_batches;
  }

  // Discord holds the text of the last answer it accepted. Each member stands once in it, in
  // the list of their last click that went out in an update Discord accepted; a member with no
  // such click is not listed (an update whose answers all failed is taken as not applied).
  void check_final() {
    std::map<discord::Snowflake, std::map<std::string, const Arrival*>> expected;
    for (std::size_t b = 0; b < batches_.size(); ++b) {
      if (!applied_[b]) {
        ++seen_.failed_batches;
        continue;
      }
      for (const ClickId id : batches_[b]) {
        const Arrival& a = arrived_.at(id);
        const Arrival*& last = expected[a.click.message_id][a.click.username];
        if (last == nullptr || last->order < a.order) last = &a;
      }
    }
    for (int p = 1; p <= kPolls; ++p) {
      const auto poll = static_cast<discord::Snowflake>(p);
      const auto lists = lists_of(discord_[poll]);
      for (const std::string& member : kMembers) {
        SCOPED_TRACE("poll " + std::to_string(p) + ", " + member + ", text:\n" + discord_[poll]);
        const auto it = expected[poll].find(member);
        for (const std::string_view heading : {kAttendingHeading, kNotAttendingHeading}) {
          const auto found = lists.find(std::string(heading));
          const auto listed =
              found == lists.end() ? 0 : std::count(found->second.begin(), found->second.end(), member);
          const bool belongs = it != expected[poll].end() && it->second->click.heading == heading;
          EXPECT_EQ(listed, belongs ? 1 : 0) << heading;
        }
      }
    }
    EXPECT_EQ(updates_.active_polls(), 0u);
  }

  std::mt19937 rng_;
  const double fail_rate_;
  Seen& seen_;
  PollUpdates updates_{kMargin, kTtl};
  TimePoint now_ = kStart;
  ClickId next_id_ = 1;
  int order_ = 0;

  std::map<discord::Snowflake, std::string> discord_;        // the text Discord holds
  std::map<discord::Snowflake, std::string> before_update_;  // its text when the update in flight went out
  std::vector<PollUpdates::Click> delivered_;                // every click by ID - 1
  std::map<ClickId, Arrival> arrived_;                       // clicks in time on arrival
  std::map<ClickId, Answer> in_flight_;
  std::set<ClickId> sent_;
  std::set<ClickId> dropped_;
  std::vector<std::vector<ClickId>> batches_;
  std::vector<bool> applied_;  // per batch: Discord accepted one of its answers
};

TEST(PollUpdatesModel, RandomClicksAndCompletions) {
  Seen seen;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model(seed, seen).run(600);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(seen.shared_batches, 0);
  EXPECT_GT(seen.dropped_waiting, 0);
  EXPECT_GT(seen.failed_batches, 0);
  EXPECT_GT(seen.stale_deliveries, 0);
  EXPECT_GT(seen.duplicates, 0);
  EXPECT_GT(seen.memory_expiries, 0);
}

}  // namespace
}  // namespace updates_test
