/*
 * Table-driven checks of the liveness and readiness verdicts, covering both the ok flag and the
 * exact one-line text. Each case states ages, which the loops subtract from one fixed "now", so
 * nothing sleeps or reads a clock. Liveness takes its two times directly. Readiness first folds a
 * history of session reports through next_view, then judges the resulting view together with the
 * heartbeat data.
 */
#include "ops/health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ops {
namespace {

using namespace std::chrono_literals;
using discord::SessionState;

// Far enough past the clock's epoch that going back by the largest age used here, 1 h, still gives
// a positive time point.
const Clock::time_point t0 = Clock::time_point(1000h);

struct LiveCase {
  const char* name;
  std::optional<Clock::duration> loop_ago;  // nothing: never stamped
  Clock::duration started_ago;
  bool ok;
  std::string text;
};

// The bound is inclusive: exactly kLoopStale passes and 1 ms more fails. Without a stamp the age
// is counted from the start, so 2 s still passes while 20 s is reported as a stall of 20 s.
TEST(Liveness, TheIoLoopTurnedWithinAFewSeconds) {
  const std::vector<LiveCase> cases = {
      {"fresh", 900ms, 1h, true, "ok"},
      {"at the bound", kLoopStale, 1h, true, "ok"},
      {"just past the bound", kLoopStale + 1ms, 1h, false, "io thread stalled for 5 s"},
      {"stale", 12s, 1h, false, "io thread stalled for 12 s"},
      {"starting, nothing stamped yet", std::nullopt, 2s, true, "ok"},
      {"never stamped since long", std::nullopt, 20s, false, "io thread stalled for 20 s"},
  };
  for (const auto& c : cases) {
    std::optional<Clock::time_point> loop;
    if (c.loop_ago) loop = t0 - *c.loop_ago;
    const auto v = liveness(loop, t0 - c.started_ago, t0);
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the name
    // tells which row failed.
    EXPECT_EQ(v.ok, c.ok) << c.name;
    EXPECT_EQ(v.text, c.text) << c.name;
  }
}

// Takes whole minutes since the epoch modulo the 1440 of a day, then splits them: 845 gives 845 /
// 60 = 14 and 845 % 60 = 5, so "14:05". Handed to readiness as its time formatter.
std::string utc_hh_mm(std::chrono::system_clock::time_point t) {
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count() % (24 * 60);
  // Five characters and the terminator fit for any time from the epoch on.
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(minutes / 60),
                static_cast<int>(minutes % 60));
  return text;
}

// The arguments of one next_view call, with the time as an age before t0. The defaults let a row
// leave out what its state does not need.
struct Report {
  Clock::duration ago;
  SessionState state;
  std::uint16_t code = 0;
  std::string reason{};
  std::optional<std::chrono::system_clock::time_point> budget_until{};
};

struct ReadyCase {
  const char* name;
  std::vector<Report> reports;  // oldest first
  std::optional<Clock::duration> ack_ago;
  // Zero stands for an interval not known yet; an active session then counts as ready even with no
  // ack.
  std::chrono::milliseconds interval;
  bool ok;
  std::string text;
};

// Silence runs from the later of the last ack and the session's start: with an ack 60 s ago but
// active for 10 s, the text says 10 s. Two intervals of 41250 ms make 82500 ms, which still
// passes; 83 s does not. An outage is timed from its first report, so disconnected at 12 s and
// connecting at 11 s reads "since 12 s".
TEST(Readiness, ASessionActiveAndAcknowledgedWithinTwoIntervalsElseOneLineWhy) {
  using SC = std::chrono::system_clock;
  // The 20000 whole days vanish in utc_hh_mm's modulo, leaving 14 h 5 min.
  const auto at_14_05 = SC::time_point(std::chrono::hours(24 * 20000) + 14h + 5min);
  const std::vector<ReadyCase> cases = {
      {"no report yet", {}, std::nullopt, 0ms, false, "gateway not connected yet"},
      {"connecting at start",
       {{3s, SessionState::connecting}},
       std::nullopt,
       0ms,
       false,
       "gateway connecting since 3 s"},
      {"identifying: counted from the first report",
       {{5s, SessionState::connecting}, {1s, SessionState::identifying}},
       std::nullopt,
       0ms,
       false,
       "gateway identifying since 5 s"},
      {"active, acked just now", {{60s, SessionState::active}}, 1s, 41250ms, true, "ready"},
      {"active, acked at two intervals", {{600s, SessionState::active}}, 82500ms, 41250ms, true, "ready"},
      {"active, no ack for more than two intervals",
       {{600s, SessionState::active}},
       83s,
       41250ms,
       false,
       "no heartbeat acknowledged for 83 s (interval 41.2 s)"},
      {"active moments ago, no ack yet: the session's start counts",
       {{2s, SessionState::active}},
       std::nullopt,
       1000ms,
       true,
       "ready"},
      {"active long, never acked",
       {{5s, SessionState::active}},
       std::nullopt,
       1000ms,
       false,
       "no heartbeat acknowledged for 5 s (interval 1 s)"},
      {"an ack from an older session does not hide a new one's silence",
       {{100s, SessionState::active}, {50s, SessionState::disconnected}, {10s, SessionState::active}},
       60s,
       2000ms,
       false,
       "no heartbeat acknowledged for 10 s (interval 2 s)"},
      {"active, interval not known yet", {{100s, SessionState::active}}, std::nullopt, 0ms, true, "ready"},
      {"lost 12 s ago, now dialing",
       {{100s, SessionState::active}, {12s, SessionState::disconnected}, {11s, SessionState::connecting}},
       1s,
       1000ms,
       false,
       "gateway connecting since 12 s"},
      {"lost, waiting",
       {{100s, SessionState::active}, {12s, SessionState::disconnected}},
       1s,
       1000ms,
       false,
       "gateway reconnecting since 12 s"},
      {"resuming",
       {{100s, SessionState::active}, {4s, SessionState::disconnected}, {3s, SessionState::resuming}},
       1s,
       1000ms,
       false,
       "gateway resuming since 4 s"},
      {"identify budget used up",
       {{100s, SessionState::active}, {50s, SessionState::disconnected, 0, "", at_14_05}},
       1s,
       1000ms,
       false,
       "identify budget used up until 14:05"},
      {"closed for good",
       {{100s, SessionState::active}, {9s, SessionState::fatally_closed, 4004, "Authentication failed."}},
       1s,
       1000ms,
       false,
       "gateway closed for good: code 4004 (Authentication failed.)"},
      {"closed for good without a reason",
       {{9s, SessionState::fatally_closed, 4014, ""}},
       std::nullopt,
       0ms,
       false,
       "gateway closed for good: code 4014"},
  };
  for (const auto& c : cases) {
    SessionView view;
    // Each view builds on the one before, so the reports must be applied oldest first; with none,
    // the default view is judged as it is.
    for (const auto& r : c.reports)
      view = next_view(view, r.state, r.code, r.reason, r.budget_until, t0 - r.ago);
    HeartbeatView hb;
    if (c.ack_ago) hb.last_ack = t0 - *c.ack_ago;
    hb.interval = c.interval;
    const auto v = readiness(view, hb, t0, utc_hh_mm);
    EXPECT_EQ(v.ok, c.ok) << c.name;
    EXPECT_EQ(v.text, c.text) << c.name;
  }
}

}  // namespace
}  // namespace ops
