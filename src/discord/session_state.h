// The gateway session's decisions as pure functions of values: which close codes end the
// session, what survives a disconnect (resume, identify afresh or give up), the dial backoff,
// identify spacing, the heartbeat and zombie decision and the first beat's jitter. The socket
// code in gateway.cpp asks these and only moves bytes.
#pragma once

#include <chrono>
#include <cstdint>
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
  int failed_attempts = 0;          // connections in a row that never became active
  int resume_failures = 0;          // resumes in a row that never reached RESUMED
};

// The next connection: which handshake, to which address, after which wait.
struct Plan {
  bool give_up = false;
  Handshake handshake = Handshake::identify;
  Address address = Address::original;
  std::chrono::milliseconds wait{0};
};

// The connection that just ended: how far it got and what it tried.
struct Attempt {
  SessionState reached = SessionState::connecting;  // connecting, identifying, resuming or active
  Handshake handshake = Handshake::identify;
  Address address = Address::original;
};

struct Decision {
  Plan plan;
  SessionMemory memory;  // what survives into the next connection
  SessionState state = SessionState::disconnected;
};

// The one place that decides what survives a disconnect. `random01` is a value in [0, 1) that
// picks the wait after an Invalid Session (d=false).
Decision after_disconnect(const SessionMemory& before, const Attempt& attempt, const Disconnect& what,
                          const Timeouts& limits, double random01);

// Wait before the next dial after `failures` failed attempts in a row: 0, then `step` more per
// failure, capped at `max`.
std::chrono::milliseconds dial_backoff(int failures, std::chrono::milliseconds step,
                                       std::chrono::milliseconds max);

// Wait before an Identify so that two are at least `min_interval` apart.
std::chrono::milliseconds identify_delay(std::optional<std::chrono::steady_clock::time_point> last_identify,
                                         std::chrono::steady_clock::time_point now,
                                         std::chrono::milliseconds min_interval);

enum class HeartbeatAction { beat, zombie };
// When a beat is due: a beat sent earlier and still not acknowledged means the connection is a
// zombie (gateway.md, Sending Heartbeats).
HeartbeatAction heartbeat_due(bool ack_outstanding);

// The first beat comes after interval * jitter, jitter in [0, 1) (gateway.md, Heartbeat Interval).
std::chrono::milliseconds first_beat_delay(std::chrono::milliseconds interval, double random01);

// A wait in [min, max] picked by `random01` in [0, 1).
std::chrono::milliseconds invalid_session_wait(std::chrono::milliseconds min, std::chrono::milliseconds max,
                                               double random01);

// The session's state machine over the pure functions above. Not thread-safe: the gateway uses
// it on its strand only.
class SessionCore {
 public:
  using Random = std::function<double()>;  // values in [0, 1)

  SessionCore(const Timeouts& limits, Random random);

  SessionState state() const { return state_; }
  const SessionMemory& memory() const { return memory_; }
  const Attempt& attempt() const { return attempt_; }

  // The first connection: identify at the original address, at once.
  Plan first_plan() const { return Plan{}; }
  // A dial for `plan` begins.
  void dialing(const Plan& plan);
  // Hello arrived: returns the handshake to send now.
  Handshake hello();
  // The Identify went out (its time counts for identify spacing).
  void identify_sent(std::chrono::steady_clock::time_point at) { last_identify_ = at; }
  std::optional<std::chrono::steady_clock::time_point> last_identify() const { return last_identify_; }
  // READY: a new session that can be resumed later.
  void ready(std::string session_id, Url resume_url);
  // RESUMED: the replay is over.
  void resumed();
  // A dispatch's sequence number. False when it is not newer than the last one seen in the
  // session (a replayed duplicate).
  bool sequence(std::int64_t s);
  // The connection ended: decides the next step and moves to disconnected or fatally_closed.
  Plan disconnected(const Disconnect& what);
  // stop(): no further attempt.
  void stopped() { state_ = SessionState::disconnected; }

 private:
  Timeouts limits_;
  Random random_;
  SessionState state_ = SessionState::disconnected;
  SessionMemory memory_;
  Attempt attempt_;
  std::optional<std::chrono::steady_clock::time_point> last_identify_;
};

}  // namespace discord
