#include "discord/session_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace discord {

namespace {

using std::chrono::milliseconds;

// A random value outside [0, 1) (a broken source) is pulled back in rather than trusted.
double clamp01(double r) {
  if (!(r >= 0.0)) return 0.0;  // also catches NaN
  if (r >= 1.0) return std::nextafter(1.0, 0.0);
  return r;
}

}  // namespace

CloseClass classify_close_code(std::uint16_t code) {
  switch (code) {
    case 4004:  // authentication failed
    case 4010:  // invalid shard
    case 4011:  // sharding required: a single shard can only fail again
    case 4012:  // invalid API version
    case 4013:  // invalid intents
    case 4014:  // disallowed intents
      return CloseClass::fatal;
    case 4007:  // invalid seq: "Reconnect and start a new session"
    case 4009:  // session timed out: "Reconnect and start a new one"
      return CloseClass::identify;
    default:
      // 4000-4003, 4005, 4008 are marked reconnectable; WebSocket codes (1xxx) and anything
      // unknown are treated like a dropped connection, which Discord says to resume.
      return CloseClass::resume;
  }
}

milliseconds dial_backoff(int failures, milliseconds step, milliseconds max) {
  if (failures <= 0 || step <= milliseconds::zero()) return milliseconds::zero();
  if (max < milliseconds::zero()) return milliseconds::zero();
  // step * failures without overflow: past max / step failures the cap holds anyway.
  if (failures > max.count() / step.count()) return max;
  return std::min(step * failures, max);
}

milliseconds identify_delay(std::optional<std::chrono::steady_clock::time_point> last_identify,
                            std::chrono::steady_clock::time_point now, milliseconds min_interval) {
  if (!last_identify) return milliseconds::zero();
  const auto elapsed = now - *last_identify;
  if (elapsed >= min_interval) return milliseconds::zero();
  return std::chrono::ceil<milliseconds>(min_interval - elapsed);
}

HeartbeatAction heartbeat_due(bool ack_outstanding) {
  return ack_outstanding ? HeartbeatAction::zombie : HeartbeatAction::beat;
}

milliseconds first_beat_delay(milliseconds interval, double random01) {
  if (interval <= milliseconds::zero()) return milliseconds::zero();
  const double scaled = std::floor(static_cast<double>(interval.count()) * clamp01(random01));
  return std::min(milliseconds(static_cast<milliseconds::rep>(scaled)), interval - milliseconds(1));
}

milliseconds invalid_session_wait(milliseconds min, milliseconds max, double random01) {
  if (max < min) max = min;
  const double span = static_cast<double>((max - min).count() + 1);
  const auto offset = static_cast<milliseconds::rep>(std::floor(span * clamp01(random01)));
  return std::min(min + milliseconds(offset), max);
}

Decision after_disconnect(const SessionMemory& before, const Attempt& attempt, const Disconnect& what,
                          const Timeouts& limits, double random01) {
  Decision out;
  out.memory = before;
  const bool closed = what.kind == DisconnectKind::closed;
  const CloseClass close_class = closed ? classify_close_code(what.close_code) : CloseClass::resume;
  if (close_class == CloseClass::fatal) {
    out.plan.give_up = true;
    out.state = SessionState::fatally_closed;
    return out;
  }

  SessionMemory& m = out.memory;
  const bool became_active = attempt.reached == SessionState::active;
  if (became_active) {
    m.failed_attempts = 0;
  } else if (m.failed_attempts < std::numeric_limits<int>::max()) {
    ++m.failed_attempts;
  }

  bool drop_session = close_class == CloseClass::identify ||
                      (what.kind == DisconnectKind::invalid_session && !what.resumable);
  if (attempt.handshake == Handshake::resume && !became_active) {
    if (m.resume_failures < std::numeric_limits<int>::max()) ++m.resume_failures;
    // Discord: if the reconnect fails, open a new connection at the original address.
    if (m.resume_failures >= limits.max_resume_failures) drop_session = true;
    if (what.kind == DisconnectKind::dial_failed && attempt.address == Address::resume) drop_session = true;
  }
  if (drop_session) {
    m.session.reset();
    m.seq.reset();
    m.resume_failures = 0;
  }

  if (m.session) {
    out.plan.handshake = Handshake::resume;
    out.plan.address = Address::resume;
  } else {
    // Without a session a sequence number means nothing; the next one counts from 1.
    out.plan.handshake = Handshake::identify;
    out.plan.address = Address::original;
    m.seq.reset();
    m.resume_failures = 0;
  }
  out.plan.wait = dial_backoff(m.failed_attempts, limits.dial_backoff_step, limits.dial_backoff_max);
  if (what.kind == DisconnectKind::invalid_session && !what.resumable) {
    // gateway-events.md, Invalid Session: wait a random 1-5 s before identifying again.
    out.plan.wait = std::max(out.plan.wait, invalid_session_wait(limits.invalid_session_wait_min,
                                                                 limits.invalid_session_wait_max, random01));
  }
  out.state = SessionState::disconnected;
  return out;
}

SessionCore::SessionCore(const Timeouts& limits, Random random)
    : limits_(limits), random_(std::move(random)) {}

void SessionCore::dialing(const Plan& plan) {
  attempt_ = Attempt{SessionState::connecting, plan.handshake, plan.address};
  if (plan.handshake == Handshake::resume && !memory_.session) attempt_.handshake = Handshake::identify;
  state_ = SessionState::connecting;
}

Handshake SessionCore::hello() {
  if (attempt_.handshake == Handshake::identify) {
    // Identify starts a new session, whose dispatches are numbered from 1.
    memory_.session.reset();
    memory_.seq.reset();
  }
  state_ = attempt_.handshake == Handshake::resume ? SessionState::resuming : SessionState::identifying;
  attempt_.reached = state_;
  return attempt_.handshake;
}

void SessionCore::ready(std::string session_id, Url resume_url) {
  memory_.session = ResumableSession{std::move(session_id), std::move(resume_url)};
  memory_.failed_attempts = 0;
  memory_.resume_failures = 0;
  state_ = SessionState::active;
  attempt_.reached = state_;
}

void SessionCore::resumed() {
  memory_.failed_attempts = 0;
  memory_.resume_failures = 0;
  state_ = SessionState::active;
  attempt_.reached = state_;
}

bool SessionCore::sequence(std::int64_t s) {
  if (memory_.seq && s <= *memory_.seq) return false;
  memory_.seq = s;
  return true;
}

Plan SessionCore::disconnected(const Disconnect& what) {
  const double r = random_ ? random_() : 0.0;
  Decision decision = after_disconnect(memory_, attempt_, what, limits_, r);
  memory_ = std::move(decision.memory);
  state_ = decision.state;
  return decision.plan;
}

}  // namespace discord
