// The gateway session's decisions as pure functions of values: which close codes end the
// session, what survives a disconnect (resume, identify afresh or give up), the dial and
// short-session backoff with jitter, identify spacing and the identify budget, the heartbeat and
// zombie decision and the first beat's jitter. The socket code in gateway.cpp asks these and only
// moves bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "discord/timeouts.h"
#include "discord/url.h"

namespace discord {

enum class SessionState {
  disconnected,    // not started, stopped, or waiting to dial again
  connecting,      // dialing: TCP, TLS, WebSocket upgrade, waiting for Hello
  identifying,     // Identify sent (or about to be), waiting for READY
  resuming,        // Resume sent, replaying until RESUMED
  active,          // READY or RESUMED received
  fatally_closed,  // a close code Discord marks not reconnectable: no further attempt
};

// What a close code asks of the client (opcodes-and-status-codes.md, Gateway Close Event Codes,
// "Reconnect" column).
enum class CloseClass {
  resume,    // reconnect and resume the session
  identify,  // reconnect, but the session is gone: identify afresh (4007, 4009)
  fatal,     // do not reconnect (4004, 4010, 4011, 4012, 4013, 4014)
};
CloseClass classify_close_code(std::uint16_t code);

// How a connection ended.
enum class DisconnectKind {
  dial_failed,          // resolve, connect, TLS, upgrade or Hello failed or timed out
  dropped,              // the connection was lost without a close frame
  closed,               // Discord sent a close frame with `close_code`
  zombie,               // no Heartbeat ACK since the last beat: the client closed it
  reconnect_requested,  // op 7: the client closed it
  invalid_session,      // op 9 with `resumable` as its d: the client closed it
};

struct Disconnect {
  DisconnectKind kind = DisconnectKind::dropped;
  std::uint16_t close_code = 0;  // for closed
  bool resumable = false;        // for invalid_session
};

enum class Handshake { identify, resume };
enum class Address { original, resume };  // the GET /gateway address, or READY's resume_gateway_url

// What a resume needs, learned from READY.
struct ResumableSession {
  std::string id;
  Url resume_url;
};

// Everything the session carries from one connection to the next.
struct SessionMemory {
  std::optional<ResumableSession> session;
  std::optional<std::int64_t> seq;  // last dispatch sequence number of the session
  // When the connection that carried `session` ended; resume-address dials are retried for
  // Timeouts::resume_dial_window from here.
  std::optional<std::chrono::steady_clock::time_point> lost_at;
  int failed_dials = 0;            // dials in a row that failed before Hello
  int original_dial_failures = 0;  // of those, to the GET /gateway address
  // Sessions in a row, each begun with an Identify, that ended before they were healthy (their
  // connections' active time together short of Timeouts::healthy_session, or no Heartbeat ACK):
  // the wait before the next Identify grows with it. Identifies are what Discord counts.
  int short_sessions = 0;
  // Connections in a row past Hello that ended with no Heartbeat ACK while active (and shorter
  // than Timeouts::healthy_session): the wait before the next Resume grows with it. A resume
  // costs nothing Discord counts, and one acknowledged beat shows the link carries the session,
  // so Discord's "resume at once" holds after it.
  int unanswered_connections = 0;
  // The current session's active time over all its connections so far, and whether any of them
  // had a Heartbeat ACK: whether the session was healthy once it ends.
  std::chrono::milliseconds session_lived{0};
  bool session_acked = false;
  int resume_failures = 0;         // resumes in a row that reached Hello but not RESUMED
  int resume_address_failures = 0;  // failed dials to the resume address since the session was lost
};

// GET /gateway/bot's session_start_limit: Discord's own count of session starts (gateway.md,
// Session Start Limit Object).
struct SessionStartLimit {
  int total = 0;
  int remaining = 0;
  std::chrono::milliseconds reset_after{0};  // until `remaining` is back to `total`
  int max_concurrency = 1;
};

// Discord's count as this process last read it.
struct SessionStartsView {
  SessionStartLimit limit;
  std::chrono::steady_clock::time_point read_at;
  std::chrono::steady_clock::time_point reset_at;  // read_at + reset_after
  int spent = 0;                                   // identifies sent since the reading
};

// Which limit holds an Identify back.
enum class IdentifyLimit {
  budget,          // this process's own count (Timeouts::identify_budget)
  session_starts,  // Discord's count of session starts, down to the reserve
};

// Identifies are held back until `until`: `used` of the budget went out in the window before.
struct IdentifyHold {
  std::chrono::steady_clock::time_point until;
  int used = 0;
  bool first = false;  // the first hold of this low period: worth one ERROR line
  IdentifyLimit limit = IdentifyLimit::budget;
  int remaining = 0;  // session_starts: Discord's starts left, less those spent since the reading
};

// What an operator is told while a count holds identifies back: the identify budget, or
// Discord's session starts.
struct IdentifyWait {
  std::chrono::system_clock::time_point until;  // the next Identify, wall-clock
  int used = 0;                                 // budget: identifies in the window
  std::chrono::milliseconds window{0};
  IdentifyLimit limit = IdentifyLimit::budget;  // session_starts: until is Discord's reset
  int remaining = 0;                            // session_starts: starts left by Discord's count
};

// The next connection: which handshake, to which address, after which wait.
struct Plan {
  bool give_up = false;
  Handshake handshake = Handshake::identify;
  Address address = Address::original;
  std::chrono::milliseconds wait{0};
  bool refresh_url = false;            // look the GET /gateway address up again meanwhile
  std::optional<IdentifyHold> budget;  // the wait is the identify budget's
};

// When an Identify planned for `at` may go by Discord's count: nullopt while more than
// `reserve` starts are left (less those spent since the reading), or once the reading's reset
// has passed (the count is full again); else the reset.
std::optional<std::chrono::steady_clock::time_point> session_starts_hold(const std::optional<SessionStartsView>& view,
                                                                         std::chrono::steady_clock::time_point at,
                                                                         int reserve);

// What the session does once a plan's wait is over.
enum class DueStep {
  dial,                 // dial for the plan now
  read_session_starts,  // first read Discord's count of session starts (GET /gateway/bot)
};

// A reading of Discord's count that began: its number, which its answer brings back, and when it
// is given up (its lookup's deadline and a second more), the local count then deciding alone.
struct StartsReading {
  std::uint64_t lookup = 0;
  std::chrono::milliseconds give_up_after{0};
};

// The connection that just ended: how far it got and what it tried.
struct Attempt {
  SessionState reached = SessionState::connecting;  // connecting, identifying, resuming or active
  Handshake handshake = Handshake::identify;
  Address address = Address::original;
  std::chrono::milliseconds lived{0};  // how long it was active (reached active only)
  bool heartbeat_acked = false;        // a Heartbeat ACK came while it was active
};

struct Decision {
  Plan plan;
  SessionMemory memory;  // what survives into the next connection
  SessionState state = SessionState::disconnected;
};

// The one place that decides what survives a disconnect and how long the next dial waits.
// `random01` is a value in [0, 1) that picks the jitter and the wait after an Invalid Session
// (d=false); `now` is when the connection ended.
Decision after_disconnect(const SessionMemory& before, const Attempt& attempt, const Disconnect& what,
                          const Timeouts& limits, double random01, std::chrono::steady_clock::time_point now);

// Wait before the next dial after `failures` failed attempts in a row: 0, then `step` more per
// failure, capped at `max`.
std::chrono::milliseconds dial_backoff(int failures, std::chrono::milliseconds step,
                                       std::chrono::milliseconds max);

// Wait after `short_sessions` short sessions in a row: 0 for none or the first, then `min`,
// doubling per further one, capped at `max`.
std::chrono::milliseconds short_session_backoff(int short_sessions, std::chrono::milliseconds min,
                                                std::chrono::milliseconds max);

// `wait` spread over [0.8, 1.2] * wait by `random01` in [0, 1), so that many clients cut off
// together do not come back in step.
std::chrono::milliseconds jittered(std::chrono::milliseconds wait, double random01);

// When an Identify planned for `at` may go out: `at` itself while fewer than `budget` identifies
// (the times in `sent`, oldest first) fall in the `window` before it; else once enough of them
// have left the window.
std::chrono::steady_clock::time_point identify_allowed_at(const std::deque<std::chrono::steady_clock::time_point>& sent,
                                                          std::chrono::steady_clock::time_point at, int budget,
                                                          std::chrono::milliseconds window);

// Wait before an Identify so that two are at least `min_interval` apart.
std::chrono::milliseconds identify_delay(std::optional<std::chrono::steady_clock::time_point> last_identify,
                                         std::chrono::steady_clock::time_point now,
                                         std::chrono::milliseconds min_interval);

enum class HeartbeatAction {
  beat,     // send a beat now; the next slot is `next`
  wait,     // the last beat's ACK still has time: decide again at `next`
  overdue,  // the last beat's ACK did not come within a whole interval (gateway.md, Sending
            // Heartbeats): the connection is a zombie if it delivered nothing since that beat,
            // which the caller checks; else beat now as for `beat`
};
struct HeartbeatStep {
  HeartbeatAction action = HeartbeatAction::beat;
  std::chrono::steady_clock::time_point next;
};
// The heartbeat timer fired at `now` for the beat of `slot`. Beats keep a fixed-rate schedule
// (slot after slot, missed slots skipped rather than sent in a burst), so Discord sees one per
// interval on average; an ACK gets a whole interval from when its beat was actually sent
// (`last_sent`), so a beat that went out late is not taken for overdue early.
HeartbeatStep heartbeat_step(bool ack_outstanding, std::optional<std::chrono::steady_clock::time_point> last_sent,
                             std::chrono::steady_clock::time_point slot, std::chrono::steady_clock::time_point now,
                             std::chrono::milliseconds interval);

// The first beat comes after interval * jitter, jitter in [0, 1) (gateway.md, Heartbeat Interval).
std::chrono::milliseconds first_beat_delay(std::chrono::milliseconds interval, double random01);

// A wait in [min, max] picked by `random01` in [0, 1).
std::chrono::milliseconds invalid_session_wait(std::chrono::milliseconds min, std::chrono::milliseconds max,
                                               double random01);

// The session's state machine over the pure functions above. Not thread-safe: the gateway uses
// it on its io thread only.
//
// Two counts hold Identifies back. Discord's own (session_start_limit, read through GET
// /gateway/bot at start and again before an Identify once the reading is older than
// Timeouts::session_starts_fresh) survives restarts and counts every copy of the bot; the
// identify budget is kept in this process and needs no REST call, so it still holds when the
// lookup fails along with the gateway.
class SessionCore {
 public:
  using Random = std::function<double()>;  // values in [0, 1)
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  SessionCore(const Timeouts& limits, Random random, Clock clock = std::chrono::steady_clock::now);

  SessionState state() const { return state_; }
  const SessionMemory& memory() const { return memory_; }
  const Attempt& attempt() const { return attempt_; }

  // The first connection: identify at the original address, at once unless a count holds it.
  Plan first_plan();
  // The plan last made, held again by what the counts say now (after a new reading).
  Plan recheck();
  // Discord's count, read now.
  void session_starts_read(const SessionStartLimit& limit);
  const std::optional<SessionStartsView>& session_starts() const { return starts_; }
  // True when an Identify should wait for a new reading: none yet, older than
  // Timeouts::session_starts_fresh, or past its reset.
  bool session_starts_stale();
  // The last plan's wait is over: dial, or first read Discord's count, when the plan identifies,
  // the count was not read for it yet and the last reading is stale. `can_read`: the session has a
  // way to read it.
  DueStep due(bool can_read);
  // A reading due by due() begins.
  StartsReading session_starts_asked();
  // The reading numbered `lookup` ended with `limit` (nothing: it failed, or was given up).
  // Nothing when that is not the reading awaited (already answered or given up); else the last
  // plan, held again by what the counts say now. A plan so held reads the count again when due.
  std::optional<Plan> session_starts_answered(std::uint64_t lookup, const std::optional<SessionStartLimit>& limit);
  // A dial for `plan` begins.
  void dialing(const Plan& plan);
  // Hello arrived: returns the handshake to send now.
  Handshake hello();
  // The Identify went out (its time counts for identify spacing and the budget).
  void identify_sent(std::chrono::steady_clock::time_point at);
  std::optional<std::chrono::steady_clock::time_point> last_identify() const;
  // Identifies sent within the budget window before now.
  int identifies_in_window();
  // READY: a new session that can be resumed later.
  void ready(std::string session_id, Url resume_url);
  // RESUMED: the replay is over.
  void resumed();
  // A Heartbeat ACK: one while the session is active is half of what makes it healthy (see
  // Timeouts::healthy_session).
  void heartbeat_acked() {
    if (state_ == SessionState::active) attempt_.heartbeat_acked = true;
  }
  // A dispatch's sequence number. False when it is not newer than the last one seen in the
  // session (a replayed duplicate).
  bool sequence(std::int64_t s);
  // The connection ended: decides the next step and moves to disconnected or fatally_closed.
  Plan disconnected(const Disconnect& what);
  // stop(): no further attempt.
  void stopped() { state_ = SessionState::disconnected; }

 private:
  void forget_old_identifies(std::chrono::steady_clock::time_point now);
  // `plan` with the counts' hold on an Identify it plans, as of `now`.
  Plan held(Plan plan, std::chrono::steady_clock::time_point now);

  Timeouts limits_;
  Random random_;
  Clock clock_;
  SessionState state_ = SessionState::disconnected;
  SessionMemory memory_;
  Attempt attempt_;
  std::chrono::steady_clock::time_point active_since_{};
  std::deque<std::chrono::steady_clock::time_point> identifies_;  // within the budget window, oldest first
  // The limit of the hold last reported while no identify went out unheld since.
  std::optional<IdentifyLimit> low_;
  std::optional<SessionStartsView> starts_;
  Plan last_plan_;
  std::chrono::steady_clock::time_point last_due_{};  // when last_plan_ was due before any hold
  bool starts_checked_ = false;  // last_plan_ needs no new reading of Discord's count
  std::uint64_t starts_lookups_ = 0;            // readings begun
  std::optional<std::uint64_t> starts_awaited_;  // the one whose answer is taken
};

}  // namespace discord
