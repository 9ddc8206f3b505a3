#include "poll/tracked_clicks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace tracked_clicks_test {
namespace {

using namespace std::chrono_literals;
using attendance::TrackedClicks;
using ClickId = TrackedClicks::ClickId;
using TimePoint = TrackedClicks::TimePoint;

const TimePoint kStart{std::chrono::hours(1)};

TrackedClicks::Active active(ClickId id, TimePoint deadline, discord::Snowflake message_id = 7) {
  return {id, message_id, deadline, 0, false};
}

TEST(TrackedClicks, AClickIsActiveThenAnsweredUntilItsDeadline) {
  TrackedClicks clicks;
  ASSERT_TRUE(clicks.add(active(1, kStart + 3s, 42)));
  EXPECT_FALSE(clicks.add(active(1, kStart + 3s))) << "added twice";
  TrackedClicks::Active* found = clicks.find_active(1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->message_id, 42u);
  found->in_flight = true;
  found->batch = 5;
  EXPECT_EQ(clicks.find_active(1)->batch, 5u);

  clicks.answered(1, kStart);
  EXPECT_TRUE(clicks.contains(1));
  EXPECT_EQ(clicks.find_active(1), nullptr);
  EXPECT_FALSE(clicks.add(active(1, kStart + 3s))) << "an answered click added again";
  clicks.erase_active(1);  // answered: not active, ignored
  clicks.answered(1, kStart);     // twice: ignored
  EXPECT_EQ(clicks.size(), 1u);

  clicks.expire(kStart + 3s - 1ms);
  EXPECT_TRUE(clicks.contains(1));
  clicks.expire(kStart + 3s);
  EXPECT_FALSE(clicks.contains(1));
  EXPECT_EQ(clicks.size(), 0u);
}

// Answers come back in any order and deadlines differ: the answered clicks still expire by
// deadline, each exactly at its own; also where the deadlines straddle the wrap of their 32 bits
// of microseconds, and after a silence longer than that range.
TEST(TrackedClicks, AnsweredClicksExpireInDeadlineOrderWhateverTheAnswerOrder) {
  const std::vector<std::pair<ClickId, std::chrono::milliseconds>> answers{
      {1, 3000ms}, {2, 1000ms}, {3, 2000ms}, {4, 500ms}, {5, 1500ms}, {6, 2500ms}};
  auto by_deadline = answers;
  std::stable_sort(by_deadline.begin(), by_deadline.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const auto wrap = std::chrono::microseconds(std::int64_t{1} << 32);
  for (const TimePoint start : {kStart, TimePoint(wrap - 1200ms), TimePoint(wrap * 3 - 2600ms)}) {
    SCOPED_TRACE(start.time_since_epoch().count());
    TrackedClicks clicks;
    for (const auto& [id, in] : answers) ASSERT_TRUE(clicks.add(active(id, start + in)));
    for (const auto& [id, in] : answers) clicks.answered(id, start);
    for (const auto& [id, in] : by_deadline) {
      clicks.expire(start + in - 1ms);
      EXPECT_TRUE(clicks.contains(id)) << id;
      clicks.expire(start + in);
      EXPECT_FALSE(clicks.contains(id)) << id;
      for (const auto& [other, other_in] : answers) EXPECT_EQ(clicks.contains(other), other_in > in) << other;
    }

    ASSERT_TRUE(clicks.add(active(7, start + 5s)));
    clicks.answered(7, start + 4s);
    clicks.expire(start + 4s + 40min);
    EXPECT_FALSE(clicks.contains(7)) << "kept after a long silence";
    EXPECT_EQ(clicks.size(), 0u);
  }
}

// Random adds, answers, erasures and expiries against a plain map, across the growth of every
// array and the ring's wrap-around, with IDs that share low bits (Discord's are timestamps
// shifted left, so consecutive ones differ high up).
TEST(TrackedClicks, MatchesAPlainMapThroughGrowthAndWrapAround) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    TrackedClicks clicks;
    struct Model {
      TimePoint deadline;
      bool answered;
    };
    std::map<ClickId, Model> model;
    std::vector<ClickId> seen;
    TimePoint now = kStart;
    const auto pick = [&] { return seen[std::uniform_int_distribution<std::size_t>(0, seen.size() - 1)(rng)]; };
    for (int step = 0; step < 40000; ++step) {
      const int what = std::uniform_int_distribution<int>(0, 99)(rng);
      // The population swells to a few thousand and shrinks again, twice.
      const bool swelling = (step / 10000) % 2 == 0;
      if (what < (swelling ? 50 : 30)) {
        const ClickId id = (static_cast<ClickId>(seen.size()) << 22) | (seen.size() % 3);
        const TimePoint deadline = now + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
        seen.push_back(id);
        ASSERT_TRUE(clicks.add(active(id, deadline)));
        model[id] = {deadline, false};
      } else if (seen.empty()) {
        continue;
      } else if (what < 85) {
        const ClickId id = pick();
        clicks.answered(id, now);
        if (const auto it = model.find(id); it != model.end()) it->second.answered = true;
      } else if (what < 90) {
        const ClickId id = pick();
        clicks.erase_active(id);
        if (const auto it = model.find(id); it != model.end() && !it->second.answered) model.erase(it);
      } else if (what < 95) {
        const ClickId id = pick();
        EXPECT_EQ(clicks.add(active(id, now + 3s)), !model.contains(id));
        if (!model.contains(id)) model[id] = {now + 3s, false};
      } else {
        now += std::chrono::milliseconds(std::uniform_int_distribution<int>(0, swelling ? 20 : 400)(rng));
        clicks.expire(now);
        std::erase_if(model, [&](const auto& entry) { return entry.second.answered && entry.second.deadline <= now; });
      }
      if (step % 97 == 0) {
        ASSERT_EQ(clicks.size(), model.size()) << "step " << step;
        std::size_t active_count = 0;
        for (const ClickId id : seen) {
          const auto it = model.find(id);
          ASSERT_EQ(clicks.contains(id), it != model.end()) << "step " << step << " id " << id;
          const TrackedClicks::Active* found = clicks.find_active(id);
          ASSERT_EQ(found != nullptr, it != model.end() && !it->second.answered) << "step " << step << " id " << id;
          if (found != nullptr) {
            ++active_count;
            EXPECT_EQ(found->id, id);
            EXPECT_EQ(found->deadline, it->second.deadline);
          }
        }
        EXPECT_EQ(clicks.active(), active_count);
      }
    }
  }
}

// The point of the flat arrays: at a steady click rate, memory stops growing once it holds the
// rate's worth of clicks, however long the run.
TEST(TrackedClicks, ASteadyClickRateReusesTheSameMemory) {
  TrackedClicks clicks;
  TimePoint now = kStart;
  constexpr int kInFlight = 40;
  std::size_t settled = 0;
  for (ClickId id = 1; id <= 200000; ++id) {
    now += 1ms;  // 1000 clicks a second, each answered 40 clicks later
    clicks.expire(now);
    ASSERT_TRUE(clicks.add(active(id << 22, now + 3s)));
    if (id > kInFlight) clicks.answered((id - kInFlight) << 22, now);
    if (id == 20000) settled = clicks.capacity_bytes();
  }
  EXPECT_LE(clicks.size(), 3000u + kInFlight);
  EXPECT_GE(clicks.size(), 2900u);
  EXPECT_EQ(clicks.capacity_bytes(), settled);
  // 12 bytes an answered click in the ring, 4 a slot in the index at most 3/4 full, each grown
  // by half at a time.
  constexpr std::size_t kTracked = 3000 + kInFlight;
  EXPECT_LE(settled, kTracked * 12 * 3 / 2 + kTracked * 4 * 4 / 3 * 3 / 2 + 128 * sizeof(TrackedClicks::Active));
}

}  // namespace
}  // namespace tracked_clicks_test
