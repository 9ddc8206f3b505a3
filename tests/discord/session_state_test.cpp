// The gateway's pure decision core: close codes, what survives a disconnect, backoff with
// jitter, identify spacing and budget, heartbeats, and whole simulated days of sessions that
// Discord keeps ending.
#include "discord/session_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <vector>

namespace {

using namespace std::chrono_literals;
using discord::Address;
using discord::Attempt;
using discord::CloseClass;
using discord::Disconnect;
using discord::DisconnectKind;
using discord::DueStep;
using discord::Handshake;
using discord::SessionCore;
using discord::SessionMemory;
using discord::SessionState;
using discord::Timeouts;
using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

const TimePoint kT0 = TimePoint{} + 1000h;

TEST(CloseCodes, WholeTable) {
  struct Case {
    std::uint16_t code;
    CloseClass expected;
  };
  // opcodes-and-status-codes.md, Gateway Close Event Codes, plus WebSocket's own codes.
  const std::vector<Case> cases = {
      {4000, CloseClass::resume},   {4001, CloseClass::resume},   {4002, CloseClass::resume},
      {4003, CloseClass::resume},   {4004, CloseClass::fatal},    {4005, CloseClass::resume},
      {4006, CloseClass::resume},   {4007, CloseClass::identify}, {4008, CloseClass::resume},
      {4009, CloseClass::identify}, {4010, CloseClass::fatal},    {4011, CloseClass::fatal},
      {4012, CloseClass::fatal},    {4013, CloseClass::fatal},    {4014, CloseClass::fatal},
      {4015, CloseClass::resume},   {4999, CloseClass::resume},   {1000, CloseClass::resume},
      {1001, CloseClass::resume},   {1006, CloseClass::resume},   {1011, CloseClass::resume},
      {1012, CloseClass::resume},   {3000, CloseClass::resume},   {0, CloseClass::resume},
  };
  for (const auto& c : cases) EXPECT_EQ(discord::classify_close_code(c.code), c.expected) << c.code;
}

TEST(DialBackoff, GrowsTwoSecondsPerFailureUpToThirty) {
  const std::vector<milliseconds> expected = {0s,  2s,  4s,  6s,  8s,  10s, 12s, 14s, 16s,
                                              18s, 20s, 22s, 24s, 26s, 28s, 30s, 30s, 30s};
  for (std::size_t failures = 0; failures < expected.size(); ++failures) {
    EXPECT_EQ(discord::dial_backoff(static_cast<int>(failures), 2s, 30s), expected[failures]) << failures;
  }
  EXPECT_EQ(discord::dial_backoff(1000000000, 2s, 30s), 30s);
  EXPECT_EQ(discord::dial_backoff(-1, 2s, 30s), 0s);
  EXPECT_EQ(discord::dial_backoff(3, 10ms, 25ms), 25ms);
}

TEST(ShortSessionBackoff, FirstIsFreeThenDoublesUpToTheCap) {
  const std::vector<milliseconds> expected = {0s, 0s, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  for (std::size_t n = 0; n < expected.size(); ++n)
    EXPECT_EQ(discord::short_session_backoff(static_cast<int>(n), 1s, 5min), expected[n]) << n;
  EXPECT_EQ(discord::short_session_backoff(1000000000, 1s, 5min), 5min);  // no overflow
  EXPECT_EQ(discord::short_session_backoff(-3, 1s, 5min), 0s);
  EXPECT_EQ(discord::short_session_backoff(5, 1s, 500ms), 500ms);  // cap below the start
}

TEST(Jitter, SpreadsWaitsOverTwentyPercentEitherWay) {
  struct Case {
    milliseconds wait;
    double r;
    milliseconds expected;
  };
  const std::vector<Case> cases = {
      {10s, 0.0, 8s},     {10s, 0.5, 10s}, {10s, 0.9999999, 12s}, {300s, 0.25, 270s}, {0s, 0.7, 0s},
      {-5s, 0.7, 0s},     {10s, 7.0, 12s},  // a broken source stays inside the band
      {10s, -1.0, 8s},    {10s, std::nan(""), 8s},
  };
  for (const auto& c : cases) EXPECT_EQ(discord::jittered(c.wait, c.r), c.expected) << c.wait.count() << " " << c.r;
}

TEST(IdentifyBudget, AllowedOnceEnoughOfTheWindowHasPassed) {
  const std::deque<TimePoint> sent = {kT0, kT0 + 10min, kT0 + 20min};
  struct Case {
    TimePoint at;
    int budget;
    TimePoint expected;
  };
  const std::vector<Case> cases = {
      {kT0 + 30min, 4, kT0 + 30min},         // room left
      {kT0 + 30min, 3, kT0 + 24h},           // full: the oldest must leave the window
      {kT0 + 30min, 2, kT0 + 10min + 24h},   // over full (a lowered budget): the second oldest
      {kT0 + 24h, 3, kT0 + 24h},             // the oldest just left
      {kT0 + 24h - 1ms, 3, kT0 + 24h},
      {kT0 + 30min, 0, kT0 + 30min + 24h},   // no budget: never within a window
  };
  for (const auto& c : cases)
    EXPECT_EQ(discord::identify_allowed_at(sent, c.at, c.budget, 24h), c.expected)
        << std::chrono::duration_cast<milliseconds>(c.at - kT0).count() << " budget " << c.budget;
  EXPECT_EQ(discord::identify_allowed_at({}, kT0, 1, 24h), kT0);
}

TEST(IdentifySpacing, AtLeastTheMinimumApart) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(discord::identify_delay(std::nullopt, t0, 5s), 0ms);
  EXPECT_EQ(discord::identify_delay(t0, t0, 5s), 5000ms);
  EXPECT_EQ(discord::identify_delay(t0, t0 + 1200ms, 5s), 3800ms);
  EXPECT_EQ(discord::identify_delay(t0, t0 + 4999ms + 1us, 5s), 1ms);  // rounded up, never early
  EXPECT_EQ(discord::identify_delay(t0, t0 + 5s, 5s), 0ms);
  EXPECT_EQ(discord::identify_delay(t0, t0 + 1min, 5s), 0ms);
}

TEST(Heartbeat, AckGetsAWholeIntervalFromWhenItsBeatWasSent) {
  using discord::HeartbeatAction;
  constexpr auto kI = 100ms;
  struct Case {
    const char* what;
    bool ack_outstanding;
    std::optional<TimePoint> last_sent;
    TimePoint slot;
    TimePoint now;
    HeartbeatAction action;
    TimePoint next;
  };
  const std::vector<Case> cases = {
      {"first beat", false, std::nullopt, kT0, kT0, HeartbeatAction::beat, kT0 + kI},
      {"acknowledged, on time", false, kT0, kT0 + kI, kT0 + kI, HeartbeatAction::beat, kT0 + 2 * kI},
      // The last beat went out 60 ms late: its ACK has until 160 ms, not only until the slot.
      {"late beat, ACK pending", true, kT0 + 60ms, kT0 + kI, kT0 + kI, HeartbeatAction::wait, kT0 + 160ms},
      {"late beat, ACK overdue", true, kT0 + 60ms, kT0 + kI, kT0 + 160ms, HeartbeatAction::overdue, kT0 + 2 * kI},
      {"on-time beat, no ACK", true, kT0, kT0 + kI, kT0 + kI, HeartbeatAction::overdue, kT0 + 2 * kI},
      // Acknowledged after a wait: beat now, and keep the fixed-rate grid.
      {"ACK came during the wait", false, kT0 + 60ms, kT0 + kI, kT0 + 160ms, HeartbeatAction::beat, kT0 + 2 * kI},
      // The thread was busy for 3.5 intervals: one beat, not a burst for every missed slot.
      {"slots missed", false, kT0, kT0 + kI, kT0 + 450ms, HeartbeatAction::beat, kT0 + 500ms},
      {"exactly on a later slot", false, kT0, kT0 + kI, kT0 + 3 * kI, HeartbeatAction::beat, kT0 + 4 * kI},
      {"ACK overdue, slots missed", true, kT0, kT0 + kI, kT0 + 250ms, HeartbeatAction::overdue, kT0 + 3 * kI},
  };
  for (const auto& c : cases) {
    const auto step = discord::heartbeat_step(c.ack_outstanding, c.last_sent, c.slot, c.now, kI);
    EXPECT_EQ(step.action, c.action) << c.what;
    EXPECT_EQ(step.next, c.next) << c.what << ": "
                                 << std::chrono::duration_cast<milliseconds>(step.next - kT0).count() << " ms";
  }
}

TEST(Heartbeat, FirstBeatJitterStaysWithinTheInterval) {
  EXPECT_EQ(discord::first_beat_delay(41250ms, 0.0), 0ms);
  EXPECT_EQ(discord::first_beat_delay(41250ms, 0.5), 20625ms);
  EXPECT_EQ(discord::first_beat_delay(1000ms, 0.9999999), 999ms);
  // A broken random source cannot push the beat past the interval.
  EXPECT_EQ(discord::first_beat_delay(1000ms, 1.0), 999ms);
  EXPECT_EQ(discord::first_beat_delay(1000ms, 7.0), 999ms);
  EXPECT_EQ(discord::first_beat_delay(1000ms, -1.0), 0ms);
  EXPECT_EQ(discord::first_beat_delay(1000ms, std::nan("")), 0ms);
}

TEST(InvalidSessionWait, WithinMinAndMax) {
  EXPECT_EQ(discord::invalid_session_wait(1s, 5s, 0.0), 1s);
  EXPECT_EQ(discord::invalid_session_wait(1s, 5s, 0.5), 3000ms);
  EXPECT_EQ(discord::invalid_session_wait(1s, 5s, 0.99999999), 5s);
  EXPECT_EQ(discord::invalid_session_wait(1s, 5s, 1.0), 5s);
  EXPECT_EQ(discord::invalid_session_wait(2s, 1s, 0.7), 2s);  // max below min: min
}

// ---- after_disconnect: what survives ----

Timeouts limits() {
  Timeouts l;
  l.dial_backoff_step = 2s;
  l.dial_backoff_max = 30s;
  l.invalid_session_wait_min = 1s;
  l.invalid_session_wait_max = 5s;
  l.max_resume_failures = 3;
  return l;
}

SessionMemory with_session(std::int64_t seq) {
  SessionMemory m;
  m.session = discord::ResumableSession{"sess", discord::Url{"wss", "resume.example", "443", "/", ""}};
  m.seq = seq;
  return m;
}

Disconnect closed(std::uint16_t code) { return Disconnect{DisconnectKind::closed, code}; }

// A connection that lived long enough to count as healthy (with a heartbeat acknowledged).
constexpr milliseconds kLongLived = Timeouts::kHealthySession + 1s;

TEST(AfterDisconnect, HealthySessionResumesAtOnceForEveryResumableEnding) {
  const Attempt active{SessionState::active, Handshake::identify, Address::original, kLongLived, true};
  const std::vector<Disconnect> endings = {
      {DisconnectKind::dropped},
      {DisconnectKind::zombie},
      {DisconnectKind::reconnect_requested},
      {DisconnectKind::invalid_session, 0, true},
      closed(4000),
      closed(4008),
      closed(1006),
      closed(1000),
  };
  for (const auto& what : endings) {
    SessionMemory before = with_session(41);
    before.unanswered_connections = 7;  // an acknowledged connection ends any run of unanswered ones
    before.short_sessions = 3;          // the session goes on: its health is judged when it ends
    const auto d = discord::after_disconnect(before, active, what, limits(), 0.3, kT0);
    EXPECT_FALSE(d.plan.give_up);
    EXPECT_EQ(d.plan.handshake, Handshake::resume);
    EXPECT_EQ(d.plan.address, Address::resume);
    EXPECT_EQ(d.plan.wait, 0ms);
    EXPECT_EQ(d.state, SessionState::disconnected);
    EXPECT_EQ(d.memory.unanswered_connections, 0);
    EXPECT_EQ(d.memory.short_sessions, 3);
    ASSERT_TRUE(d.memory.session.has_value());
    EXPECT_EQ(d.memory.session->id, "sess");
    EXPECT_EQ(d.memory.seq, 41);
    EXPECT_EQ(d.memory.lost_at, kT0);
  }
}

TEST(AfterDisconnect, SessionLossMeansIdentifyAtTheOriginalAddress) {
  const Attempt active{SessionState::active, Handshake::resume, Address::resume, kLongLived, true};
  struct Case {
    Disconnect what;
    milliseconds min_wait;
    milliseconds max_wait;
  };
  const std::vector<Case> cases = {
      {closed(4007), 0ms, 0ms},
      {closed(4009), 0ms, 0ms},
      {{DisconnectKind::invalid_session, 0, false}, 1s, 5s},  // Discord's random 1-5 s
  };
  for (const auto& c : cases) {
    const auto d = discord::after_disconnect(with_session(9), active, c.what, limits(), 0.5, kT0);
    EXPECT_FALSE(d.plan.give_up);
    EXPECT_EQ(d.plan.handshake, Handshake::identify);
    EXPECT_EQ(d.plan.address, Address::original);
    EXPECT_GE(d.plan.wait, c.min_wait);
    EXPECT_LE(d.plan.wait, c.max_wait);
    EXPECT_FALSE(d.memory.session.has_value());
    EXPECT_FALSE(d.memory.seq.has_value());
  }
}

TEST(AfterDisconnect, FatalCodesGiveUpWhateverTheState) {
  for (std::uint16_t code : std::initializer_list<std::uint16_t>{4004, 4010, 4011, 4012, 4013, 4014}) {
    for (auto reached : {SessionState::connecting, SessionState::identifying, SessionState::active}) {
      const auto d =
          discord::after_disconnect(with_session(3), Attempt{reached, Handshake::identify, Address::original},
                                    closed(code), limits(), 0.0, kT0);
      EXPECT_TRUE(d.plan.give_up) << code;
      EXPECT_EQ(d.state, SessionState::fatally_closed) << code;
    }
  }
}

TEST(AfterDisconnect, FailedDialsBackOffWithJitterAndRefreshTheAddressEveryThird) {
  SessionMemory m;
  const Attempt dial{SessionState::connecting, Handshake::identify, Address::original};
  std::vector<milliseconds> waits;
  std::vector<int> refreshed_after;
  for (int i = 1; i <= 17; ++i) {
    const auto d =
        discord::after_disconnect(m, dial, Disconnect{DisconnectKind::dial_failed}, limits(), 0.5, kT0);
    EXPECT_EQ(d.plan.handshake, Handshake::identify);
    EXPECT_EQ(d.plan.address, Address::original);
    waits.push_back(d.plan.wait);
    if (d.plan.refresh_url) refreshed_after.push_back(i);
    m = d.memory;
  }
  // 0.5 is the middle of the jitter band: the bare schedule.
  const std::vector<milliseconds> expected = {2s,  4s,  6s,  8s,  10s, 12s, 14s, 16s, 18s,
                                              20s, 22s, 24s, 26s, 28s, 30s, 30s, 30s};
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(refreshed_after, (std::vector<int>{3, 6, 9, 12, 15}));
  // The band's edges.
  EXPECT_EQ(discord::after_disconnect(m, dial, Disconnect{DisconnectKind::dial_failed}, limits(), 0.0, kT0).plan.wait,
            24s);
  EXPECT_EQ(
      discord::after_disconnect(m, dial, Disconnect{DisconnectKind::dial_failed}, limits(), 0.9999999, kT0).plan.wait,
      36s);

  // A connection that got to Hello starts both counts again, whatever came after it.
  const auto d = discord::after_disconnect(m, Attempt{SessionState::identifying, Handshake::identify, Address::original},
                                           Disconnect{DisconnectKind::dropped}, limits(), 0.5, kT0);
  EXPECT_EQ(d.memory.failed_dials, 0);
  EXPECT_EQ(d.memory.original_dial_failures, 0);
  EXPECT_FALSE(d.plan.refresh_url);
}

TEST(AfterDisconnect, ShortSessionsBackOffUpToTheirCapWhileHealthyOnesDoNot) {
  struct Case {
    const char* what;
    Attempt attempt;
    Disconnect ending;
    Handshake next;
    std::vector<milliseconds> waits;  // for the 1st, 2nd, ... such connection in a row
  };
  const std::vector<Case> cases = {
      {"READY, then 4009 a second later",
       {SessionState::active, Handshake::identify, Address::original, 1s},
       closed(4009),
       Handshake::identify,
       {0s, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}},
      {"every Identify answered with op 9",
       {SessionState::identifying, Handshake::identify, Address::original},
       {DisconnectKind::invalid_session, 0, false},
       Handshake::identify,
       // Discord's 1-5 s (3 s at 0.5) until the backoff passes it
       {3s, 3s, 3s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s}},
      {"RESUMED, then dropped a second later",
       {SessionState::active, Handshake::resume, Address::resume, 1s},
       {DisconnectKind::dropped},
       Handshake::resume,
       {0s, 1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"just short of healthy, beats acknowledged",
       {SessionState::active, Handshake::identify, Address::original, Timeouts::kHealthySession - 1ms, true},
       closed(4009),
       Handshake::identify,
       {0s, 1s, 2s}},
      {"RESUMED, a beat acknowledged, dropped 1.5 s later",
       {SessionState::active, Handshake::resume, Address::resume, 1500ms, true},
       {DisconnectKind::dropped},
       Handshake::resume,
       // Discord asks for an immediate resume, and the link just carried an acknowledged beat
       {0s, 0s, 0s, 0s}},
      {"op 9 1.5 s after READY, a beat acknowledged",
       {SessionState::active, Handshake::identify, Address::original, 1500ms, true},
       {DisconnectKind::invalid_session, 0, false},
       Handshake::identify,
       {3s, 3s, 3s, 4s, 8s, 16s}},
      {"long enough, but no beat acknowledged",
       {SessionState::active, Handshake::identify, Address::original, Timeouts::kHealthySession + 1s, false},
       closed(4009),
       Handshake::identify,
       {0s, 1s, 2s, 4s}},
      {"healthy every time",
       {SessionState::active, Handshake::identify, Address::original, Timeouts::kHealthySession, true},
       closed(4009),
       Handshake::identify,
       {0s, 0s, 0s, 0s}},
  };
  for (const auto& c : cases) {
    SessionMemory m = with_session(1);
    std::vector<milliseconds> waits;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      if (!m.session) m.session = with_session(1).session;  // the next connection got READY again
      const auto d = discord::after_disconnect(m, c.attempt, c.ending, limits(), 0.5, kT0);
      EXPECT_EQ(d.plan.handshake, c.next) << c.what;
      waits.push_back(d.plan.wait);
      m = d.memory;
    }
    EXPECT_EQ(waits, c.waits) << c.what;
  }
}

TEST(AfterDisconnect, FailedDialsAfterShortSessionsKeepTheirCount) {
  SessionMemory m = with_session(1);
  m.unanswered_connections = 5;
  m.short_sessions = 2;
  m.lost_at = kT0;  // just lost: the resume window is open
  const auto d = discord::after_disconnect(m, Attempt{SessionState::connecting, Handshake::resume, Address::resume},
                                           Disconnect{DisconnectKind::dial_failed}, limits(), 0.5, kT0);
  EXPECT_EQ(d.plan.wait, 2s);  // the dial loop's own wait
  EXPECT_EQ(d.memory.unanswered_connections, 5);
  EXPECT_EQ(d.memory.short_sessions, 2);
  const auto next = discord::after_disconnect(d.memory, Attempt{SessionState::active, Handshake::resume, Address::resume, 1s},
                                              Disconnect{DisconnectKind::dropped}, limits(), 0.5, kT0);
  EXPECT_EQ(next.plan.wait, 16s);  // the sixth unanswered connection in a row
  // Discord ends that session: the third short one in a row, so the Identify waits 2 s.
  const auto gone = discord::after_disconnect(next.memory, Attempt{SessionState::active, Handshake::resume, Address::resume, 1s},
                                              closed(4009), limits(), 0.5, kT0);
  EXPECT_EQ(gone.plan.handshake, Handshake::identify);
  EXPECT_EQ(gone.plan.wait, 2s);
  EXPECT_EQ(gone.memory.short_sessions, 3);
}

TEST(AfterDisconnect, ThreeFailedResumesInARowFallBackToIdentify) {
  SessionMemory m = with_session(12);
  const Attempt resuming{SessionState::resuming, Handshake::resume, Address::resume};
  auto d = discord::after_disconnect(m, resuming, Disconnect{DisconnectKind::dropped}, limits(), 0.5, kT0);
  EXPECT_EQ(d.plan.handshake, Handshake::resume);
  EXPECT_EQ(d.plan.wait, 0s);
  EXPECT_EQ(d.memory.resume_failures, 1);
  d = discord::after_disconnect(d.memory, resuming, closed(4000), limits(), 0.5, kT0);
  EXPECT_EQ(d.plan.handshake, Handshake::resume);
  EXPECT_EQ(d.plan.wait, 1s);
  d = discord::after_disconnect(d.memory, resuming, Disconnect{DisconnectKind::invalid_session, 0, true},
                                limits(), 0.5, kT0);
  EXPECT_EQ(d.plan.handshake, Handshake::identify);
  EXPECT_EQ(d.plan.address, Address::original);
  // The session's end is the first short one: the Identify goes at once (its spacing aside).
  EXPECT_EQ(d.plan.wait, 0s);
  EXPECT_EQ(d.memory.short_sessions, 1);
  EXPECT_FALSE(d.memory.session.has_value());
  EXPECT_EQ(d.memory.resume_failures, 0);
}

// A hiccup at the resume address costs no identify while the session can still be resumed;
// Discord's word that the session is gone, or the window running out, does.
TEST(AfterDisconnect, UnreachableResumeAddressIsRetriedWithinTheWindow) {
  const Attempt live{SessionState::active, Handshake::identify, Address::original, kLongLived, true};
  const Attempt resume_dial{SessionState::connecting, Handshake::resume, Address::resume};
  auto d = discord::after_disconnect(with_session(5), live, Disconnect{DisconnectKind::dropped}, limits(), 0.5, kT0);
  ASSERT_EQ(d.memory.lost_at, kT0);

  std::vector<milliseconds> waits;
  std::vector<Address> addresses;
  TimePoint now = kT0;
  while (true) {
    now += d.plan.wait + 10s;  // each failed dial also spends its connect timeout
    const Attempt dial{SessionState::connecting, Handshake::resume, d.plan.address};
    d = discord::after_disconnect(d.memory, dial, Disconnect{DisconnectKind::dial_failed}, limits(), 0.5, now);
    if (d.plan.handshake != Handshake::resume) break;
    EXPECT_EQ(d.memory.seq, 5);
    waits.push_back(d.plan.wait);
    addresses.push_back(d.plan.address);
  }
  EXPECT_EQ(waits, (std::vector<milliseconds>{2s, 4s, 6s, 8s, 10s, 12s, 14s, 16s, 18s}));
  // After two failed dials to the resume address the Resume goes to the cached GET /gateway
  // address, and stays there while that fails too.
  std::vector<Address> expected(waits.size(), Address::original);
  expected[0] = Address::resume;
  EXPECT_EQ(addresses, expected);
  EXPECT_GE(now - kT0, limits().resume_dial_window);
  EXPECT_LT(now - kT0, limits().resume_dial_window + 30s);
  EXPECT_EQ(d.plan.address, Address::original);
  EXPECT_FALSE(d.memory.session.has_value());

  // Within the window, what Discord says still decides at once.
  for (const Disconnect& gone : {closed(4007), closed(4009), Disconnect{DisconnectKind::invalid_session, 0, false}}) {
    auto m = discord::after_disconnect(with_session(5), live, Disconnect{DisconnectKind::dropped}, limits(), 0.5, kT0).memory;
    m = discord::after_disconnect(m, resume_dial, Disconnect{DisconnectKind::dial_failed}, limits(), 0.5, kT0 + 1s).memory;
    ASSERT_TRUE(m.session.has_value());
    const auto r = discord::after_disconnect(m, Attempt{SessionState::resuming, Handshake::resume, Address::resume},
                                             gone, limits(), 0.5, kT0 + 5s);
    EXPECT_EQ(r.plan.handshake, Handshake::identify) << gone.close_code;
    EXPECT_FALSE(r.memory.session.has_value());
  }
}

// ---- SessionCore: the state machine over one life ----

TEST(SessionCore, WalksThroughIdentifyResumeAndFallback) {
  TimePoint now = kT0;
  SessionCore core(limits(), [] { return 0.25; }, [&] { return now; });
  EXPECT_EQ(core.state(), SessionState::disconnected);
  auto plan = core.first_plan();
  EXPECT_EQ(plan.handshake, Handshake::identify);
  EXPECT_EQ(plan.wait, 0ms);

  core.dialing(plan);
  EXPECT_EQ(core.state(), SessionState::connecting);
  EXPECT_EQ(core.hello(), Handshake::identify);
  EXPECT_EQ(core.state(), SessionState::identifying);
  core.identify_sent(now);
  EXPECT_TRUE(core.sequence(1));
  core.ready("abc", discord::Url{"ws", "127.0.0.1", "9", "/", ""});
  EXPECT_EQ(core.state(), SessionState::active);
  EXPECT_TRUE(core.sequence(2));
  EXPECT_FALSE(core.sequence(2));  // replayed twice
  EXPECT_FALSE(core.sequence(1));
  EXPECT_TRUE(core.sequence(3));

  now += 2h;
  plan = core.disconnected(Disconnect{DisconnectKind::dropped});
  EXPECT_EQ(plan.handshake, Handshake::resume);
  EXPECT_EQ(plan.address, Address::resume);
  EXPECT_EQ(plan.wait, 0ms);
  EXPECT_EQ(core.memory().seq, 3);
  core.dialing(plan);
  EXPECT_EQ(core.hello(), Handshake::resume);
  EXPECT_EQ(core.state(), SessionState::resuming);
  EXPECT_TRUE(core.sequence(4));
  core.resumed();
  EXPECT_EQ(core.state(), SessionState::active);

  now += 2h;
  plan = core.disconnected(Disconnect{DisconnectKind::invalid_session, 0, false});
  EXPECT_EQ(plan.handshake, Handshake::identify);
  EXPECT_EQ(plan.wait, 2000ms);  // 1 s + 0.25 * (4 s + 1 ms), floored
  EXPECT_FALSE(core.memory().seq.has_value());
  core.dialing(plan);
  EXPECT_EQ(core.hello(), Handshake::identify);
  EXPECT_TRUE(core.sequence(1));  // a new session counts from 1 again

  plan = core.disconnected(closed(4014));
  EXPECT_TRUE(plan.give_up);
  EXPECT_EQ(core.state(), SessionState::fatally_closed);
}

// A session is healthy once its connections were active Timeouts::healthy_session in all, with a
// heartbeat acknowledged while active: an acknowledged beat alone does not make a short session
// healthy, nor does an ACK that came before READY; a session kept through resumes adds up.
TEST(SessionCore, HealthyTakesTimeAndAnAcknowledgedBeatWhileActive) {
  TimePoint now = kT0;
  SessionCore core(limits(), [] { return 0.5; }, [&] { return now; });
  const auto identified = [&] {
    core.dialing(core.first_plan());
    core.hello();
    core.identify_sent(now);
    core.ready("s", discord::Url{"ws", "127.0.0.1", "9", "/", ""});
  };
  core.dialing(core.first_plan());
  core.hello();
  core.heartbeat_acked();  // before READY: does not count
  core.identify_sent(now);
  core.ready("s", discord::Url{"ws", "127.0.0.1", "9", "/", ""});
  now += Timeouts::kHealthySession + 1s;
  auto plan = core.disconnected(closed(4009));
  EXPECT_EQ(plan.wait, 0ms) << "the first short session is followed at once";
  EXPECT_EQ(core.memory().short_sessions, 1);
  // Acknowledged, but short: still a short session, and the second in a row waits.
  identified();
  core.heartbeat_acked();
  now += 2s;
  plan = core.disconnected(closed(4009));
  EXPECT_EQ(plan.wait, 1s) << "a second short session in a row backs off";
  EXPECT_EQ(core.memory().short_sessions, 2);
  // A minute, acknowledged, then dropped: resumed at once, the session goes on.
  identified();
  core.heartbeat_acked();
  now += 1min;
  plan = core.disconnected(Disconnect{DisconnectKind::dropped});
  EXPECT_EQ(plan.handshake, Handshake::resume);
  EXPECT_EQ(plan.wait, 0ms);
  EXPECT_EQ(core.memory().short_sessions, 2);
  // Another minute on the resumed connection: two in all, so the session ended healthy.
  core.dialing(plan);
  core.hello();
  core.resumed();
  now += 1min;
  plan = core.disconnected(closed(4009));
  EXPECT_EQ(plan.handshake, Handshake::identify);
  EXPECT_EQ(plan.wait, 0ms);
  EXPECT_EQ(core.memory().short_sessions, 0);
}

// Discord ends the connection every few seconds but keeps the session (op 7, a drop, op 9 with
// d true): every connection had a beat acknowledged, so each is resumed at once and the events
// Discord replays are still on time; once Discord ends the session after minutes of it, the
// Identify waits only Discord's 1-5 s.
TEST(SessionCore, ASessionKeptThroughShortAcknowledgedConnectionsIsResumedAtOnce) {
  TimePoint now = kT0;
  SessionCore core(limits(), [] { return 0.5; }, [&] { return now; });
  core.dialing(core.first_plan());
  core.hello();
  core.identify_sent(now);
  core.ready("s", discord::Url{"ws", "127.0.0.1", "9", "/", ""});
  const std::vector<Disconnect> endings = {{DisconnectKind::reconnect_requested},
                                           {DisconnectKind::dropped},
                                           {DisconnectKind::invalid_session, 0, true}};
  for (int i = 0; i < 30; ++i) {
    core.heartbeat_acked();
    now += 5s;
    const auto plan = core.disconnected(endings[static_cast<std::size_t>(i) % endings.size()]);
    ASSERT_EQ(plan.handshake, Handshake::resume) << i;
    ASSERT_EQ(plan.wait, 0ms) << "connection " << i;
    core.dialing(plan);
    ASSERT_EQ(core.hello(), Handshake::resume);
    core.resumed();
  }
  now += 5s;  // this last connection had no ACK: the session's earlier ones count
  const auto plan = core.disconnected(Disconnect{DisconnectKind::invalid_session, 0, false});
  EXPECT_EQ(plan.handshake, Handshake::identify);
  EXPECT_EQ(plan.wait, 3s);  // Discord's 1-5 s, at 0.5
  EXPECT_EQ(core.memory().short_sessions, 0);
}

TEST(SessionCore, SequenceSeenBeforeReadyDoesNotHideTheNextSession) {
  SessionCore core(limits(), [] { return 0.0; });
  core.dialing(core.first_plan());
  core.hello();
  EXPECT_TRUE(core.sequence(5));  // a dispatch, then the connection fails before READY
  auto plan = core.disconnected(Disconnect{DisconnectKind::dropped});
  EXPECT_EQ(plan.handshake, Handshake::identify);
  core.dialing(plan);
  core.hello();
  EXPECT_TRUE(core.sequence(1));
}

TEST(SessionCore, IdentifyBudgetHoldsTheNextIdentifyAndSaysSoOncePerLowPeriod) {
  Timeouts l = limits();
  l.identify_budget = 3;
  l.identify_budget_window = 1h;
  l.healthy_session = 1s;  // every session below is healthy: only the budget holds anything
  TimePoint now = kT0;
  SessionCore core(l, [] { return 0.5; }, [&] { return now; });
  auto plan = core.first_plan();
  // One connection that identifies, lives `life` and is ended with 4009.
  const auto session = [&](milliseconds life) {
    core.dialing(plan);
    EXPECT_EQ(core.hello(), Handshake::identify);
    now += plan.wait;
    core.identify_sent(now);
    core.ready("s", discord::Url{"ws", "127.0.0.1", "9", "/", ""});
    core.heartbeat_acked();
    now += life;
    plan = core.disconnected(closed(4009));
    return plan;
  };
  EXPECT_FALSE(session(10s).budget.has_value());  // identified at 0 s
  EXPECT_FALSE(session(10s).budget.has_value());  // 10 s
  auto held = session(10s);                       // 20 s: three in the hour
  ASSERT_TRUE(held.budget.has_value());
  EXPECT_EQ(held.budget->until, kT0 + 1h);  // when the first leaves the window
  EXPECT_EQ(held.wait, 1h - 30s);
  EXPECT_EQ(held.budget->used, 3);
  EXPECT_TRUE(held.budget->first);
  EXPECT_EQ(core.identifies_in_window(), 3);

  // Still low after the held identify: held again, but not news.
  held = session(5s);  // identified at 1 h
  ASSERT_TRUE(held.budget.has_value());
  EXPECT_EQ(held.budget->until, kT0 + 10s + 1h);
  EXPECT_FALSE(held.budget->first);

  // Once an identify may go out unheld, the next hold starts a new low period.
  now += 3h;
  EXPECT_FALSE(session(5s).budget.has_value());
  EXPECT_EQ(core.identifies_in_window(), 1);
  EXPECT_FALSE(session(5s).budget.has_value());
  held = session(5s);
  ASSERT_TRUE(held.budget.has_value());
  EXPECT_TRUE(held.budget->first);
  now += 2h;
  EXPECT_EQ(core.identifies_in_window(), 0);
}

// Discord's count holds an Identify once the starts left, less those spent since the reading,
// are down to the reserve: until the reading's reset, or a new reading with more left.
TEST(SessionCore, DiscordsCountHoldsIdentifiesAtTheReserveUntilItsReset) {
  TimePoint now = kT0;
  SessionCore core(limits(), [] { return 0.5; }, [&] { return now; });
  EXPECT_TRUE(core.session_starts_stale()) << "never read";
  core.session_starts_read(discord::SessionStartLimit{1000, 4, 1h, 1});
  EXPECT_FALSE(core.session_starts_stale());
  auto plan = core.first_plan();
  std::vector<int> held_remaining;  // per identify: the hold's remaining, or -1 for none
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(plan.budget.has_value()) << i;
    core.dialing(plan);
    EXPECT_EQ(core.hello(), Handshake::identify);
    now += plan.wait;
    core.identify_sent(now);
    core.ready("s", discord::Url{"ws", "127.0.0.1", "9", "/", ""});
    now += 1s;
    plan = core.disconnected(closed(4009));
  }
  ASSERT_TRUE(plan.budget.has_value());
  EXPECT_EQ(plan.budget->limit, discord::IdentifyLimit::session_starts);
  EXPECT_EQ(plan.budget->until, kT0 + 1h);
  EXPECT_EQ(plan.budget->remaining, Timeouts::kSessionStartReserve);
  EXPECT_TRUE(plan.budget->first);
  EXPECT_EQ(plan.wait, 1h - 2s);
  plan = core.recheck();
  ASSERT_TRUE(plan.budget.has_value());
  EXPECT_FALSE(plan.budget->first) << "one ERROR line per low period";

  now += Timeouts::kSessionStartsFresh;
  EXPECT_TRUE(core.session_starts_stale());
  core.session_starts_read(discord::SessionStartLimit{1000, 3, 1h, 1});  // one more left after all
  plan = core.recheck();
  EXPECT_FALSE(plan.budget.has_value());
  EXPECT_EQ(plan.handshake, Handshake::identify);

  // A reading past its reset no longer holds anything, and asks for a new one.
  core.session_starts_read(discord::SessionStartLimit{1000, 0, 10s, 1});
  EXPECT_TRUE(core.recheck().budget.has_value());
  now += 10s;
  EXPECT_TRUE(core.session_starts_stale());
  EXPECT_FALSE(core.recheck().budget.has_value());
}

// When a plan's wait is over, the core says whether Discord's count is read before the dial: for
// an Identify only, once per plan, when the last reading is stale and the session can read it;
// only the answer awaited is taken, and a plan it holds reads again once the hold ends.
TEST(SessionCore, ReadsDiscordsCountBeforeAnIdentifyWhenItsReadingIsStale) {
  const discord::SessionStartLimit plenty{1000, 900, 20h, 1};
  const auto identified = [](SessionCore& core, TimePoint& now) {
    core.dialing(core.first_plan());
    core.hello();
    core.identify_sent(now);
    core.ready("s", discord::Url{"ws", "127.0.0.1", "9", "/", ""});
    now += 1s;
  };
  struct Case {
    const char* name;
    std::function<std::optional<DueStep>(SessionCore&, TimePoint&)> run;  // nothing: no plan came back
    std::optional<DueStep> due;
  };
  const std::vector<Case> cases = {
      {"read at start-up: the first Identify dials",
       [&](SessionCore& core, TimePoint&) {
         core.session_starts_read(plenty);
         core.first_plan();
         return core.due(true);
       },
       DueStep::dial},
      {"not read at start-up: the first Identify does not wait for another try",
       [&](SessionCore& core, TimePoint&) {
         core.first_plan();
         return core.due(true);
       },
       DueStep::dial},
      {"identify again, reading fresh",
       [&](SessionCore& core, TimePoint& now) {
         core.session_starts_read(plenty);
         identified(core, now);
         core.disconnected(closed(4007));
         return core.due(true);
       },
       DueStep::dial},
      {"identify again, reading stale",
       [&](SessionCore& core, TimePoint& now) {
         core.session_starts_read(plenty);
         identified(core, now);
         now += Timeouts::kSessionStartsFresh;
         core.disconnected(closed(4007));
         return core.due(true);
       },
       DueStep::read_session_starts},
      {"identify again, reading stale, no way to read",
       [&](SessionCore& core, TimePoint& now) {
         core.session_starts_read(plenty);
         identified(core, now);
         now += Timeouts::kSessionStartsFresh;
         core.disconnected(closed(4007));
         return core.due(false);
       },
       DueStep::dial},
      {"a resume never reads",
       [&](SessionCore& core, TimePoint& now) {
         core.session_starts_read(plenty);
         identified(core, now);
         now += Timeouts::kSessionStartsFresh;
         EXPECT_EQ(core.disconnected(Disconnect{DisconnectKind::dropped}).handshake, Handshake::resume);
         return core.due(true);
       },
       DueStep::dial},
      {"read for this plan: it dials",
       [&](SessionCore& core, TimePoint& now) {
         identified(core, now);
         core.disconnected(closed(4007));
         const auto reading = core.session_starts_asked();
         EXPECT_EQ(reading.give_up_after, limits().gateway_lookup + 1s);
         EXPECT_TRUE(core.session_starts_answered(reading.lookup, plenty).has_value());
         return core.due(true);
       },
       DueStep::dial},
      {"given up: the local count decides, no second try",
       [&](SessionCore& core, TimePoint& now) {
         identified(core, now);
         core.disconnected(closed(4007));
         const auto plan = core.session_starts_answered(core.session_starts_asked().lookup, std::nullopt);
         EXPECT_TRUE(plan && !plan->budget);
         return core.due(true);
       },
       DueStep::dial},
      {"an answer not awaited is dropped",
       [&](SessionCore& core, TimePoint& now) -> std::optional<DueStep> {
         identified(core, now);
         core.disconnected(closed(4007));
         const auto reading = core.session_starts_asked();
         if (core.session_starts_answered(reading.lookup + 1, plenty)) return DueStep::dial;
         return std::nullopt;
       },
       std::nullopt},
      {"an answer after the give-up (or a second one) is dropped",
       [&](SessionCore& core, TimePoint& now) -> std::optional<DueStep> {
         identified(core, now);
         core.disconnected(closed(4007));
         const auto reading = core.session_starts_asked();
         core.session_starts_answered(reading.lookup, std::nullopt);
         if (core.session_starts_answered(reading.lookup, plenty)) return DueStep::dial;
         return std::nullopt;
       },
       std::nullopt},
      {"a reading that holds the Identify reads again when the hold ends",
       [&](SessionCore& core, TimePoint& now) {
         identified(core, now);
         core.disconnected(closed(4007));
         const auto plan =
             core.session_starts_answered(core.session_starts_asked().lookup, discord::SessionStartLimit{1000, 0, 10s, 1});
         EXPECT_TRUE(plan && plan->budget);
         now += 10s;
         return core.due(true);
       },
       DueStep::read_session_starts},
  };
  for (const auto& c : cases) {
    TimePoint now = kT0;
    SessionCore core(limits(), [] { return 0.5; }, [&] { return now; });
    EXPECT_EQ(c.run(core, now), c.due) << c.name;
  }
}

// At start-up with no start above the reserve, the first Identify already waits.
TEST(SessionCore, FirstPlanWaitsWhenNoSessionStartsAreLeft) {
  TimePoint now = kT0;
  SessionCore core(limits(), [] { return 0.5; }, [&] { return now; });
  core.session_starts_read(discord::SessionStartLimit{1000, 1, 90min, 1});
  const auto plan = core.first_plan();
  ASSERT_TRUE(plan.budget.has_value());
  EXPECT_EQ(plan.wait, 90min);
  EXPECT_TRUE(plan.budget->first);
  EXPECT_EQ(plan.budget->limit, discord::IdentifyLimit::session_starts);
}

// ---- simulated days: Discord ends session after session ----

enum class Ending {
  close_4009,
  close_4007,
  invalid_session,
  identify_answered_with_op9,
  dropped_after_resumed,
  healthy_then_4009,
  dropped_then_invalidated,  // dropped after READY, then op 9 (d false) after RESUMED
};

struct Day {
  std::vector<TimePoint> identifies;
  std::vector<TimePoint> resumes;
};

// Discord's heartbeat interval (gateway.md, Hello example) and a loopback-free round trip.
constexpr milliseconds kDiscordHeartbeat = 41250ms;
constexpr milliseconds kAckRoundTrip = 50ms;

// Drives SessionCore over `length` of simulated time, as the gateway would: each connection
// identifies or resumes as planned, beats at Discord's interval with every beat acknowledged,
// and is ended the way `ending` says, `life` after READY or RESUMED (healthy_then_4009: just
// past the healthy length). Without `beats_answered`, no beat is acknowledged.
Day simulate(Ending ending, std::chrono::hours length, std::uint64_t seed, milliseconds life = 1s,
             bool beats_answered = true) {
  const Timeouts limits;  // the defaults the bot runs with
  TimePoint now = kT0;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  SessionCore core(limits, [&] { return uniform(rng); }, [&] { return now; });
  Day day;
  discord::Plan plan = core.first_plan();
  const TimePoint end = kT0 + length;
  while (now < end) {
    now += plan.wait;
    core.dialing(plan);
    now += 50ms;  // dial and Hello
    const Handshake handshake = core.hello();
    if (handshake == Handshake::identify) {
      now += discord::identify_delay(core.last_identify(), now, limits.identify_min_interval);
      if (now >= end) break;
      core.identify_sent(now);
      day.identifies.push_back(now);
      if (ending == Ending::identify_answered_with_op9) {
        plan = core.disconnected(Disconnect{DisconnectKind::invalid_session, 0, false});
        continue;
      }
      core.ready("s" + std::to_string(day.identifies.size()), discord::Url{"wss", "resume.example", "443", "/", ""});
    } else {
      day.resumes.push_back(now);
      core.resumed();
    }
    if (ending == Ending::healthy_then_4009) life = limits.healthy_session + 1s;
    // The first beat comes at a uniform point of the first interval (gateway.md, Heartbeat
    // Interval), its ACK a round trip later; the ones after it do not change the answer.
    if (beats_answered && discord::first_beat_delay(kDiscordHeartbeat, uniform(rng)) + kAckRoundTrip < life)
      core.heartbeat_acked();
    now += life;
    switch (ending) {
      case Ending::close_4009:
      case Ending::healthy_then_4009:
        plan = core.disconnected(closed(4009));
        break;
      case Ending::close_4007:
        plan = core.disconnected(closed(4007));
        break;
      case Ending::invalid_session:
        plan = core.disconnected(Disconnect{DisconnectKind::invalid_session, 0, false});
        break;
      case Ending::dropped_after_resumed:
        plan = core.disconnected(Disconnect{DisconnectKind::dropped});
        break;
      case Ending::dropped_then_invalidated:
        plan = core.disconnected(handshake == Handshake::identify ? Disconnect{DisconnectKind::dropped}
                                                                  : Disconnect{DisconnectKind::invalid_session, 0, false});
        break;
      case Ending::identify_answered_with_op9:
        break;
    }
    EXPECT_FALSE(plan.give_up);
    if (plan.give_up) break;
  }
  return day;
}

// The most identifies in any window of `window`.
std::size_t busiest_window(const std::vector<TimePoint>& times, std::chrono::hours window) {
  std::size_t most = 0;
  std::size_t first = 0;
  for (std::size_t last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= window) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

milliseconds shortest_gap(const std::vector<TimePoint>& times, std::size_t from) {
  milliseconds shortest = milliseconds::max();
  for (std::size_t i = std::max<std::size_t>(from, 1); i < times.size(); ++i)
    shortest = std::min(shortest, std::chrono::duration_cast<milliseconds>(times[i] - times[i - 1]));
  return shortest;
}

// The tenth identify follows a 64 s backoff (51-77 s jittered) at the least; from the eleventh
// on every gap is a minute or more.
constexpr std::size_t kGrownFrom = 11;

struct DayCase {
  const char* name;
  Ending ending;
};

class SimulatedDay : public testing::TestWithParam<DayCase> {};

// Sessions ended a second after READY, or never let to begin: the backoff grows to its cap and
// the bot identifies a few hundred times a day, at most once a minute once grown.
TEST_P(SimulatedDay, IdentifiesRarelyOnceTheBackoffHasGrown) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const Day day = simulate(GetParam().ending, 24h, seed);
    std::cout << GetParam().name << " seed " << seed << ": " << day.identifies.size() << " identifies in 24 h\n";
    RecordProperty(std::string("identifies_seed") + std::to_string(seed), static_cast<int>(day.identifies.size()));
    EXPECT_LE(day.identifies.size(), 900u);
    EXPECT_GE(day.identifies.size(), 200u);  // it keeps trying all day
    EXPECT_GE(shortest_gap(day.identifies, kGrownFrom), 60s);
    EXPECT_TRUE(day.resumes.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, SimulatedDay,
                         testing::Values(DayCase{"close_4009", Ending::close_4009},
                                         DayCase{"close_4007", Ending::close_4007},
                                         DayCase{"invalid_session", Ending::invalid_session},
                                         DayCase{"identify_answered_with_op9", Ending::identify_answered_with_op9}),
                         [](const auto& p) { return std::string(p.param.name); });

// Connections dropped a second after RESUMED, before any beat is acknowledged.
TEST(SimulatedDays, ASessionDyingRightAfterResumedBacksOffInsteadOfLooping) {
  const Day day = simulate(Ending::dropped_after_resumed, 24h, 7, 1s, false);
  std::cout << "dropped_after_resumed: " << day.identifies.size() << " identifies, " << day.resumes.size()
            << " resumes in 24 h\n";
  RecordProperty("resumes", static_cast<int>(day.resumes.size()));
  EXPECT_EQ(day.identifies.size(), 1u);
  // Once grown, resumes come 24-36 s apart (the 30 s cap, jittered): a few thousand a day, not
  // one per second.
  EXPECT_GE(shortest_gap(day.resumes, 8), 24s);
  EXPECT_LE(day.resumes.size(), 86400u / 24u);
}

// The same with Discord's interval, where now and then a connection's first beat is answered
// within its second: that connection is resumed at once, and the next unanswered ones grow the
// wait again, so resumes stay a few thousand a day.
TEST(SimulatedDays, ASessionDyingRightAfterResumedWithBeatsSometimesAnsweredStillBacksOff) {
  const Day day = simulate(Ending::dropped_after_resumed, 24h, 7);
  std::cout << "dropped_after_resumed, beats answered: " << day.identifies.size() << " identifies, "
            << day.resumes.size() << " resumes in 24 h\n";
  EXPECT_EQ(day.identifies.size(), 1u);
  EXPECT_LE(day.resumes.size(), 86400u / 24u);
}

// Resumes between them do not make short sessions look healthy: each session, dropped a second
// after READY and resumed, then ended by Discord a second after RESUMED, is one more short one,
// and identifies back off as when Discord ends the session outright.
TEST(SimulatedDays, ResumesBetweenShortSessionsDoNotResetTheIdentifyBackoff) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const Day day = simulate(Ending::dropped_then_invalidated, 24h, seed, 1500ms);
    std::cout << "dropped_then_invalidated seed " << seed << ": " << day.identifies.size() << " identifies, "
              << day.resumes.size() << " resumes in 24 h\n";
    EXPECT_GE(shortest_gap(day.identifies, kGrownFrom), 60s);
    EXPECT_LE(day.identifies.size(), 400u);
    EXPECT_EQ(day.resumes.size(), day.identifies.size());
  }
}

// Sessions that live just long enough to count as healthy get no backoff; their length alone
// keeps such a loop below the identify budget, in every 24 h window over several days.
TEST(SimulatedDays, SessionsLivingJustLongEnoughStayBelowTheBudget) {
  const Day days = simulate(Ending::healthy_then_4009, 72h, 11);
  const auto busiest = busiest_window(days.identifies, 24h);
  std::cout << "healthy_then_4009: " << days.identifies.size() << " identifies in 72 h, at most " << busiest
            << " in 24 h\n";
  RecordProperty("busiest_24h", static_cast<int>(busiest));
  EXPECT_LE(busiest, static_cast<std::size_t>(24h / Timeouts::kHealthySession) + 1);
  EXPECT_LT(busiest, static_cast<std::size_t>(Timeouts::kIdentifyBudget));
}

// Discord ends every new session with op 9 (d=false) this long after READY, with every beat
// acknowledged: with the production interval an ACK comes in about 3 %, 73 % and all of these
// sessions, and none may count as healthy, or each reset of the backoff lets identifies come
// back every few seconds.
class ShortLivedDay : public testing::TestWithParam<milliseconds> {};

TEST_P(ShortLivedDay, BackoffGrowsToItsCapAndStaysThere) {
  const Timeouts limits;
  // The 12th identify follows the first capped wait (the 11th short session in a row).
  constexpr std::size_t kCappedFrom = 12;
  const auto capped_gap = limits.short_session_identify_max * 4 / 5;  // the cap, jittered -20 %
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const Day day = simulate(Ending::invalid_session, 24h, seed, GetParam());
    std::cout << "sessions ended " << GetParam().count() << " ms after READY, seed " << seed << ": "
              << day.identifies.size() << " identifies in 24 h\n";
    RecordProperty("identifies_" + std::to_string(GetParam().count()) + "ms_seed" + std::to_string(seed),
                   static_cast<int>(day.identifies.size()));
    EXPECT_GE(shortest_gap(day.identifies, kGrownFrom), 60s);
    EXPECT_GE(shortest_gap(day.identifies, kCappedFrom), capped_gap + GetParam());
    EXPECT_LE(day.identifies.size(), static_cast<std::size_t>(24h / capped_gap) + kCappedFrom);
    EXPECT_LE(busiest_window(day.identifies, 24h), static_cast<std::size_t>(Timeouts::kIdentifyBudget));
  }
}

INSTANTIATE_TEST_SUITE_P(Lives, ShortLivedDay, testing::Values(1500ms, 30s, 59s),
                         [](const auto& p) { return std::to_string(p.param.count()) + "ms"; });

}  // namespace
