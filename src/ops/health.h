// The health decisions behind /healthz and /readyz, as pure functions of the values they read:
// the io loop's stamp, the session's last reported state, the heartbeat's last ACK. The
// endpoint reads those values and passes them in with the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "discord/liveness.h"
#include "discord/session_state.h"

namespace ops {

using Clock = std::chrono::steady_clock;

// How often the client's io loop stamps its turn for the endpoint (its io tick), and how long a
// loop may go unseen before it counts as stalled: the client's one definition (discord/liveness.h).
inline constexpr std::chrono::milliseconds kLoopTick = discord::kLoopTick;
inline constexpr std::chrono::milliseconds kLoopStale = discord::kLoopStaleTicks * kLoopTick;
// A session stays ready while a heartbeat was acknowledged within this many of its intervals
// (one ACK may be late or missed; the gateway itself gives up on the first missed one).
inline constexpr int kAckIntervals = 2;

// 200 with `text`, or 503 with `text`: one line, no line feed.
struct Verdict {
  bool ok = false;
  std::string text;
};

// Liveness: the client's io loop (it carries the gateway session, every REST request and the
// listeners) stamped its turn within kLoopStale; `loop` is its last stamp, nothing: not yet. A
// loop not stamped yet counts from `started` (when the endpoint opened), so a process still
// starting is alive for that long.
Verdict liveness(std::optional<Clock::time_point> loop, Clock::time_point started, Clock::time_point now);

// The session as its status reports left it.
struct SessionView {
  bool known = false;  // any report yet
  discord::SessionState state = discord::SessionState::disconnected;
  Clock::time_point active_since{};  // state == active: when it became so
  Clock::time_point down_since{};    // state != active: when the session was last lost (or first reported)
  std::uint16_t close_code = 0;      // fatally_closed
  std::string close_reason;          // fatally_closed
  std::optional<std::chrono::system_clock::time_point> identify_wait_until;
};

// The view after one more report at `now`.
SessionView next_view(const SessionView& view, discord::SessionState state, std::uint16_t close_code,
                      const std::string& close_reason,
                      std::optional<std::chrono::system_clock::time_point> identify_wait_until,
                      Clock::time_point now);

struct HeartbeatView {
  std::optional<Clock::time_point> last_ack;  // nothing: none acknowledged on this process yet
  std::chrono::milliseconds interval{0};      // Hello's; zero: not known
};

// Writes a wall-clock time the way the operator's reason line shows it ("14:05").
using TimeText = std::function<std::string(std::chrono::system_clock::time_point)>;
// Local time, hours and minutes.
std::string local_hh_mm(std::chrono::system_clock::time_point t);

// Readiness: the session is active and a heartbeat was acknowledged within kAckIntervals of
// its interval (counted from the ACK, or from when the session became active if later).
Verdict readiness(const SessionView& session, const HeartbeatView& heartbeat, Clock::time_point now,
                  const TimeText& time_text = local_hh_mm);

}  // namespace ops
