/*
 * Decides whether the process counts as alive and as ready, and words the reason when it does not.
 * Session reports are folded one by one through next_view into a SessionView, which readiness then
 * judges together with the heartbeat; liveness looks only at the io loop's stamp. No state is kept
 * here: the caller holds the view and must feed each result back into the next call.
 */
#include "ops/health.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace ops {

namespace {

// Rounds down and raises negative spans to zero, so 2.9 s gives 2 and a stamp slightly later than
// `now` gives 0.
long long whole_seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::max(d, Clock::duration::zero())).count();
}

const char* doing(discord::SessionState state) {
  switch (state) {
    case discord::SessionState::connecting:
      return "connecting";
    case discord::SessionState::identifying:
      return "identifying";
    case discord::SessionState::resuming:
      return "resuming";
    // In practice this is disconnected: readiness handles active and fatally_closed before it
    // calls here.
    default:
      return "reconnecting";
  }
}

}  // namespace

Verdict liveness(std::optional<Clock::time_point> loop, Clock::time_point started, Clock::time_point now) {
  const auto last = loop.value_or(started);
  if (discord::loop_turns(last, now, kLoopTick)) return {true, "ok"};
  return {false, "io thread stalled for " + std::to_string(whole_seconds(now - last)) + " s"};
}

SessionView next_view(const SessionView& view, discord::SessionState state, std::uint16_t close_code,
                      const std::string& close_reason,
                      std::optional<std::chrono::system_clock::time_point> identify_wait_until,
                      Clock::time_point now) {
  SessionView next = view;
  const bool was_active = view.known && view.state == discord::SessionState::active;
  const bool is_active = state == discord::SessionState::active;
  if (is_active && !was_active) next.active_since = now;
  // Set only on leaving active or on the first report, so moving from disconnected through
  // connecting to identifying keeps the first time and the text shows the whole outage.
  if (!is_active && (was_active || !view.known)) next.down_since = now;
  next.known = true;
  next.state = state;
  next.close_code = close_code;
  next.close_reason = close_reason;
  next.identify_wait_until = identify_wait_until;
  return next;
}

std::string local_hh_mm(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

Verdict readiness(const SessionView& session, const HeartbeatView& heartbeat, Clock::time_point now,
                  const TimeText& time_text) {
  if (!session.known) return {false, "gateway not connected yet"};
  switch (session.state) {
    case discord::SessionState::active:
      break;
    case discord::SessionState::fatally_closed: {
      std::string text = "gateway closed for good: code " + std::to_string(session.close_code);
      if (!session.close_reason.empty()) text += " (" + session.close_reason + ")";
      return {false, text};
    }
    default:
      if (session.state == discord::SessionState::disconnected && session.identify_wait_until)
        return {false, "identify budget used up until " + time_text(*session.identify_wait_until)};
      return {false, std::string("gateway ") + doing(session.state) + " since " +
                         std::to_string(whole_seconds(now - session.down_since)) + " s"};
  }
  if (heartbeat.interval > std::chrono::milliseconds::zero()) {
    // Counting from the later of the two keeps an acknowledgement of an earlier session from
    // failing a new one. With a 40 s interval, an ACK at 100 s and a session active since 400 s,
    // the limit is reached at 480 s, not 180 s.
    const auto from = std::max(heartbeat.last_ack.value_or(session.active_since), session.active_since);
    if (now - from > kAckIntervals * heartbeat.interval) {
      const auto interval_s = std::chrono::duration<double>(heartbeat.interval).count();
      char interval[32];
      std::snprintf(interval, sizeof interval, "%.3g", interval_s);
      return {false, "no heartbeat acknowledged for " + std::to_string(whole_seconds(now - from)) +
                         " s (interval " + interval + " s)"};
    }
  }
  return {true, "ready"};
}

}  // namespace ops
