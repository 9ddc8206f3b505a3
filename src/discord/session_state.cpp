#include "discord/session_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace discord {

namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Backoff waits spread by +-20 %: wide enough that bots cut off together come back spread over
// seconds at the short-session cap, narrow enough that the cap still means what it says.
constexpr double kBackoffJitter = 0.2;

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

milliseconds short_session_backoff(int short_sessions, milliseconds min, milliseconds max) {
  if (short_sessions <= 1 || min <= milliseconds::zero()) return milliseconds::zero();
  if (max < min) return max < milliseconds::zero() ? milliseconds::zero() : max;
  milliseconds wait = min;
  // Doubling stops at the cap, so no overflow however long the run of short sessions.
  for (int i = 2; i < short_sessions && wait < max; ++i) wait = wait > max / 2 ? max : wait * 2;
  return std::min(wait, max);
}

milliseconds jittered(milliseconds wait, double random01) {
  if (wait <= milliseconds::zero()) return milliseconds::zero();
  const double factor = 1.0 - kBackoffJitter + 2.0 * kBackoffJitter * clamp01(random01);
  return milliseconds(static_cast<milliseconds::rep>(std::llround(static_cast<double>(wait.count()) * factor)));
}

TimePoint identify_allowed_at(const std::deque<TimePoint>& sent, TimePoint at, int budget, milliseconds window) {
  if (budget <= 0) return at + window;  // no identify allowed at all: wait a whole window at a time
  // The sends still inside the window when the Identify would go out.
  const auto first_inside =
      std::upper_bound(sent.begin(), sent.end(), at - window);
  const auto inside = static_cast<std::size_t>(sent.end() - first_inside);
  if (inside < static_cast<std::size_t>(budget)) return at;
  // Once this one leaves the window, budget - 1 remain and one more may go.
  return *(sent.end() - budget) + window;
}

milliseconds identify_delay(std::optional<std::chrono::steady_clock::time_point> last_identify,
                            std::chrono::steady_clock::time_point now, milliseconds min_interval) {
  if (!last_identify) return milliseconds::zero();
  const auto elapsed = now - *last_identify;
  if (elapsed >= min_interval) return milliseconds::zero();
  return std::chrono::ceil<milliseconds>(min_interval - elapsed);
}

HeartbeatStep heartbeat_step(bool ack_outstanding, std::optional<TimePoint> last_sent, TimePoint slot,
                             TimePoint now, milliseconds interval) {
  bool overdue = false;
  if (ack_outstanding && last_sent) {
    const TimePoint deadline = *last_sent + interval;
    if (now < deadline) return {HeartbeatAction::wait, deadline};
    overdue = true;
  }
  TimePoint next = slot + interval;
  if (interval > milliseconds::zero() && next <= now) {
    // Slots missed while the thread was busy are skipped, not sent back to back.
    next += interval * ((now - next) / interval + 1);
  } else if (interval <= milliseconds::zero()) {
    next = now;
  }
  return {overdue ? HeartbeatAction::overdue : HeartbeatAction::beat, next};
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
                          const Timeouts& limits, double random01, TimePoint now) {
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
  const auto bump = [](int& n) {
    if (n < std::numeric_limits<int>::max()) ++n;
  };
  const bool became_active = attempt.reached == SessionState::active;
  const bool dial_failed = attempt.reached == SessionState::connecting;
  if (became_active) m.lost_at = now;
  if (dial_failed) {
    bump(m.failed_dials);
    if (attempt.address == Address::original) bump(m.original_dial_failures);
  } else {
    m.failed_dials = 0;
    if (attempt.address == Address::original) m.original_dial_failures = 0;
  }
  if (became_active) {
    // An Identify's READY starts the session's count; a RESUMED adds to it.
    if (attempt.handshake == Handshake::identify) {
      m.session_lived = milliseconds::zero();
      m.session_acked = false;
    }
    m.session_lived = std::min(m.session_lived + attempt.lived, limits.healthy_session);
    m.session_acked = m.session_acked || attempt.heartbeat_acked;
  }
  const bool answered = became_active && (attempt.heartbeat_acked || attempt.lived >= limits.healthy_session);
  if (answered) {
    m.unanswered_connections = 0;
  } else if (!dial_failed) {
    bump(m.unanswered_connections);
  }

  bool drop_session = close_class == CloseClass::identify ||
                      (what.kind == DisconnectKind::invalid_session && !what.resumable);
  if (attempt.handshake == Handshake::resume && !became_active) {
    if (dial_failed) {
      // A dial that failed says nothing of the session: it is resumed, with the dial loop's
      // growing waits, through the cached GET /gateway address once the resume address failed
      // often enough, while it can still be resumed.
      if (attempt.address == Address::resume) bump(m.resume_address_failures);
      if (!m.lost_at || now - *m.lost_at >= limits.resume_dial_window) drop_session = true;
    } else {
      bump(m.resume_failures);
      // Discord: if the reconnect fails, open a new connection at the original address.
      if (m.resume_failures >= limits.max_resume_failures) drop_session = true;
    }
  }
  // The session ends here: with a READY that came and went, or an Identify that never got one
  // (Discord counted the start all the same).
  const bool session_ended = (drop_session && before.session.has_value()) ||
                             (attempt.handshake == Handshake::identify && !dial_failed && !became_active);
  if (session_ended) {
    const bool healthy = m.session_acked && m.session_lived >= limits.healthy_session;
    if (healthy) {
      m.short_sessions = 0;
    } else {
      bump(m.short_sessions);
    }
    m.session_lived = milliseconds::zero();
    m.session_acked = false;
  }
  if (drop_session) {
    m.session.reset();
    m.seq.reset();
    m.lost_at.reset();
    m.resume_failures = 0;
    m.resume_address_failures = 0;
  }

  if (m.session) {
    out.plan.handshake = Handshake::resume;
    out.plan.address = m.resume_address_failures >= limits.resume_address_dials ? Address::original : Address::resume;
  } else {
    // Without a session a sequence number means nothing; the next one counts from 1.
    out.plan.handshake = Handshake::identify;
    out.plan.address = Address::original;
    m.seq.reset();
    m.lost_at.reset();
    m.resume_failures = 0;
    m.resume_address_failures = 0;
  }
  if (dial_failed) {
    out.plan.wait = jittered(dial_backoff(m.failed_dials, limits.dial_backoff_step, limits.dial_backoff_max), random01);
  } else {
    const bool identify = out.plan.handshake == Handshake::identify;
    const int run = identify ? m.short_sessions : m.unanswered_connections;
    const auto cap = identify ? limits.short_session_identify_max : limits.short_session_resume_max;
    out.plan.wait = jittered(short_session_backoff(run, limits.short_session_backoff_min, cap), random01);
  }
  if (what.kind == DisconnectKind::invalid_session && !what.resumable) {
    // gateway-events.md, Invalid Session: wait a random 1-5 s before identifying again.
    out.plan.wait = std::max(out.plan.wait, invalid_session_wait(limits.invalid_session_wait_min,
                                                                 limits.invalid_session_wait_max, random01));
  }
  out.plan.refresh_url = dial_failed && attempt.address == Address::original &&
                         limits.refresh_after_failed_dials > 0 &&
                         m.original_dial_failures % limits.refresh_after_failed_dials == 0;
  out.state = SessionState::disconnected;
  return out;
}

std::optional<TimePoint> session_starts_hold(const std::optional<SessionStartsView>& view, TimePoint at, int reserve) {
  if (!view || at >= view->reset_at) return std::nullopt;
  if (view->limit.remaining - view->spent > reserve) return std::nullopt;
  return view->reset_at;
}

SessionCore::SessionCore(const Timeouts& limits, Random random, Clock clock)
    : limits_(limits), random_(std::move(random)), clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)) {}

void SessionCore::identify_sent(TimePoint at) {
  forget_old_identifies(at);
  identifies_.push_back(at);
  if (starts_) ++starts_->spent;
}

void SessionCore::session_starts_read(const SessionStartLimit& limit) {
  const TimePoint now = clock_();
  starts_ = SessionStartsView{limit, now, now + std::max(limit.reset_after, milliseconds::zero()), 0};
}

bool SessionCore::session_starts_stale() {
  const TimePoint now = clock_();
  return !starts_ || now - starts_->read_at >= limits_.session_starts_fresh || now >= starts_->reset_at;
}

Plan SessionCore::first_plan() {
  const TimePoint now = clock_();
  last_plan_ = Plan{};
  last_due_ = now;
  Plan plan = held(last_plan_, now);
  // Start-up has just tried to read the count; a hold ends with a new reading.
  starts_checked_ = !plan.budget;
  return plan;
}

DueStep SessionCore::due(bool can_read) {
  if (last_plan_.give_up || last_plan_.handshake != Handshake::identify || starts_checked_ || !can_read ||
      !session_starts_stale())
    return DueStep::dial;
  return DueStep::read_session_starts;
}

StartsReading SessionCore::session_starts_asked() {
  starts_awaited_ = ++starts_lookups_;
  return {*starts_awaited_, limits_.gateway_lookup + std::chrono::seconds(1)};
}

std::optional<Plan> SessionCore::session_starts_answered(std::uint64_t lookup,
                                                         const std::optional<SessionStartLimit>& limit) {
  if (starts_awaited_ != lookup) return std::nullopt;
  starts_awaited_.reset();
  if (limit) session_starts_read(*limit);
  Plan plan = recheck();
  starts_checked_ = !plan.budget;
  return plan;
}

Plan SessionCore::recheck() {
  const TimePoint now = clock_();
  Plan plan = last_plan_;
  plan.wait = last_due_ > now ? std::chrono::ceil<milliseconds>(last_due_ - now) : milliseconds::zero();
  plan.refresh_url = false;
  return held(plan, now);
}

Plan SessionCore::held(Plan plan, TimePoint now) {
  plan.budget.reset();
  if (plan.give_up || plan.handshake != Handshake::identify) return plan;
  forget_old_identifies(now);
  const TimePoint planned = now + plan.wait;
  TimePoint allowed =
      identify_allowed_at(identifies_, planned, limits_.identify_budget, limits_.identify_budget_window);
  IdentifyLimit limit = IdentifyLimit::budget;
  if (const auto reset = session_starts_hold(starts_, planned, limits_.session_start_reserve);
      reset && *reset > allowed) {
    allowed = *reset;
    limit = IdentifyLimit::session_starts;
  }
  if (allowed <= planned) {
    low_.reset();
    return plan;
  }
  plan.wait = std::chrono::ceil<milliseconds>(allowed - now);
  const int remaining = starts_ ? std::max(0, starts_->limit.remaining - starts_->spent) : 0;
  plan.budget = IdentifyHold{allowed, static_cast<int>(identifies_.size()), low_ != limit, limit, remaining};
  low_ = limit;
  return plan;
}

std::optional<TimePoint> SessionCore::last_identify() const {
  if (identifies_.empty()) return std::nullopt;
  return identifies_.back();
}

int SessionCore::identifies_in_window() {
  const TimePoint now = clock_();
  forget_old_identifies(now);
  return static_cast<int>(std::count_if(identifies_.begin(), identifies_.end(),
                                        [&](TimePoint t) { return t > now - limits_.identify_budget_window; }));
}

void SessionCore::forget_old_identifies(TimePoint now) {
  // The spacing needs the last one even once it left the window.
  while (identifies_.size() > 1 && identifies_.front() <= now - limits_.identify_budget_window)
    identifies_.pop_front();
}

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
  memory_.lost_at.reset();
  memory_.resume_failures = 0;
  memory_.resume_address_failures = 0;
  state_ = SessionState::active;
  attempt_.reached = state_;
  active_since_ = clock_();
}

void SessionCore::resumed() {
  memory_.lost_at.reset();
  memory_.resume_failures = 0;
  memory_.resume_address_failures = 0;
  state_ = SessionState::active;
  attempt_.reached = state_;
  active_since_ = clock_();
}

bool SessionCore::sequence(std::int64_t s) {
  if (memory_.seq && s <= *memory_.seq) return false;
  memory_.seq = s;
  return true;
}

Plan SessionCore::disconnected(const Disconnect& what) {
  const double r = random_ ? random_() : 0.0;
  const TimePoint now = clock_();
  Attempt ended = attempt_;
  if (state_ == SessionState::active) ended.lived = std::chrono::duration_cast<milliseconds>(now - active_since_);
  Decision decision = after_disconnect(memory_, ended, what, limits_, r, now);
  memory_ = std::move(decision.memory);
  state_ = decision.state;
  last_plan_ = decision.plan;
  last_due_ = now + last_plan_.wait;
  starts_checked_ = false;
  starts_awaited_.reset();
  return held(last_plan_, now);
}

}  // namespace discord
