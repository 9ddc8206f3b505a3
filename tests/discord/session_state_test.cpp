// The gateway's pure decision core: close codes, what survives a disconnect, backoff, identify
// spacing, heartbeats and jitter.
#include "discord/session_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace std::chrono_literals;
using discord::Address;
using discord::Attempt;
using discord::CloseClass;
using discord::Disconnect;
using discord::DisconnectKind;
using discord::Handshake;
using discord::SessionCore;
using discord::SessionMemory;
using discord::SessionState;
using discord::Timeouts;
using std::chrono::milliseconds;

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

TEST(IdentifySpacing, AtLeastTheMinimumApart) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(discord::identify_delay(std::nullopt, t0, 5s), 0ms);
  EXPECT_EQ(discord::identify_delay(t0, t0, 5s), 5000ms);
  EXPECT_EQ(discord::identify_delay(t0, t0 + 1200ms, 5s), 3800ms);
  EXPECT_EQ(discord::identify_delay(t0, t0 + 4999ms + 1us, 5s), 1ms);  // rounded up, never early
  EXPECT_EQ(discord::identify_delay(t0, t0 + 5s, 5s), 0ms);
  EXPECT_EQ(discord::identify_delay(t0, t0 + 1min, 5s), 0ms);
}

TEST(Heartbeat, ZombieWhenTheLastBeatWasNotAcknowledged) {
  EXPECT_EQ(discord::heartbeat_due(false), discord::HeartbeatAction::beat);
  EXPECT_EQ(discord::heartbeat_due(true), discord::HeartbeatAction::zombie);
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

TEST(AfterDisconnect, ActiveSessionResumesAtOnceForEveryResumableEnding) {
  const Attempt active{SessionState::active, Handshake::identify, Address::original};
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
    const auto d = discord::after_disconnect(with_session(41), active, what, limits(), 0.3);
    EXPECT_FALSE(d.plan.give_up);
    EXPECT_EQ(d.plan.handshake, Handshake::resume);
    EXPECT_EQ(d.plan.address, Address::resume);
    EXPECT_EQ(d.plan.wait, 0ms);
    EXPECT_EQ(d.state, SessionState::disconnected);
    ASSERT_TRUE(d.memory.session.has_value());
    EXPECT_EQ(d.memory.session->id, "sess");
    EXPECT_EQ(d.memory.seq, 41);
  }
}

TEST(AfterDisconnect, SessionLossMeansIdentifyAtTheOriginalAddress) {
  const Attempt active{SessionState::active, Handshake::resume, Address::resume};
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
    const auto d = discord::after_disconnect(with_session(9), active, c.what, limits(), 0.5);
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
                                    closed(code), limits(), 0.0);
      EXPECT_TRUE(d.plan.give_up) << code;
      EXPECT_EQ(d.state, SessionState::fatally_closed) << code;
    }
  }
}

TEST(AfterDisconnect, FailedDialsBackOffAndIdentifyWithoutASession) {
  SessionMemory m;
  const Attempt dial{SessionState::connecting, Handshake::identify, Address::original};
  std::vector<milliseconds> waits;
  for (int i = 0; i < 17; ++i) {
    const auto d = discord::after_disconnect(m, dial, Disconnect{DisconnectKind::dial_failed}, limits(), 0.0);
    EXPECT_EQ(d.plan.handshake, Handshake::identify);
    EXPECT_EQ(d.plan.address, Address::original);
    waits.push_back(d.plan.wait);
    m = d.memory;
  }
  const std::vector<milliseconds> expected = {2s,  4s,  6s,  8s,  10s, 12s, 14s, 16s, 18s,
                                              20s, 22s, 24s, 26s, 28s, 30s, 30s, 30s};
  EXPECT_EQ(waits, expected);

  // A connection that becomes active starts the count again.
  const auto d =
      discord::after_disconnect(m, Attempt{SessionState::active, Handshake::identify, Address::original},
                                Disconnect{DisconnectKind::dropped}, limits(), 0.0);
  EXPECT_EQ(d.memory.failed_attempts, 0);
  EXPECT_EQ(d.plan.wait, 0ms);
}

TEST(AfterDisconnect, ThreeFailedResumesInARowFallBackToIdentify) {
  SessionMemory m = with_session(12);
  const Attempt resuming{SessionState::resuming, Handshake::resume, Address::resume};
  auto d = discord::after_disconnect(m, resuming, Disconnect{DisconnectKind::dropped}, limits(), 0.0);
  EXPECT_EQ(d.plan.handshake, Handshake::resume);
  EXPECT_EQ(d.plan.wait, 2s);
  EXPECT_EQ(d.memory.resume_failures, 1);
  d = discord::after_disconnect(d.memory, resuming, closed(4000), limits(), 0.0);
  EXPECT_EQ(d.plan.handshake, Handshake::resume);
  EXPECT_EQ(d.plan.wait, 4s);
  d = discord::after_disconnect(d.memory, resuming, Disconnect{DisconnectKind::invalid_session, 0, true},
                                limits(), 0.0);
  EXPECT_EQ(d.plan.handshake, Handshake::identify);
  EXPECT_EQ(d.plan.address, Address::original);
  EXPECT_EQ(d.plan.wait, 6s);
  EXPECT_FALSE(d.memory.session.has_value());
  EXPECT_EQ(d.memory.resume_failures, 0);
}

TEST(AfterDisconnect, UnreachableResumeAddressFallsBackAtOnce) {
  const auto d = discord::after_disconnect(
      with_session(5), Attempt{SessionState::connecting, Handshake::resume, Address::resume},
      Disconnect{DisconnectKind::dial_failed}, limits(), 0.0);
  EXPECT_EQ(d.plan.handshake, Handshake::identify);
  EXPECT_EQ(d.plan.address, Address::original);
  EXPECT_EQ(d.plan.wait, 2s);
  EXPECT_FALSE(d.memory.session.has_value());
}

// ---- SessionCore: the state machine over one life ----

TEST(SessionCore, WalksThroughIdentifyResumeAndFallback) {
  SessionCore core(limits(), [] { return 0.25; });
  EXPECT_EQ(core.state(), SessionState::disconnected);
  auto plan = core.first_plan();
  EXPECT_EQ(plan.handshake, Handshake::identify);
  EXPECT_EQ(plan.wait, 0ms);

  core.dialing(plan);
  EXPECT_EQ(core.state(), SessionState::connecting);
  EXPECT_EQ(core.hello(), Handshake::identify);
  EXPECT_EQ(core.state(), SessionState::identifying);
  EXPECT_TRUE(core.sequence(1));
  core.ready("abc", discord::Url{"ws", "127.0.0.1", "9", "/", ""});
  EXPECT_EQ(core.state(), SessionState::active);
  EXPECT_TRUE(core.sequence(2));
  EXPECT_FALSE(core.sequence(2));  // replayed twice
  EXPECT_FALSE(core.sequence(1));
  EXPECT_TRUE(core.sequence(3));

  plan = core.disconnected(Disconnect{DisconnectKind::dropped});
  EXPECT_EQ(plan.handshake, Handshake::resume);
  EXPECT_EQ(plan.address, Address::resume);
  EXPECT_EQ(core.memory().seq, 3);
  core.dialing(plan);
  EXPECT_EQ(core.hello(), Handshake::resume);
  EXPECT_EQ(core.state(), SessionState::resuming);
  EXPECT_TRUE(core.sequence(4));
  core.resumed();
  EXPECT_EQ(core.state(), SessionState::active);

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

}  // namespace
