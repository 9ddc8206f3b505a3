// The REST pool's decisions as a pure core (no I/O; the caller passes every time): which request
// goes out on which connection, when a connection is dialled or closed, when a request is given up
// or sent again, and when to look again. The io thread's shell feeds it events (a request, an
// attempt's end, a connection found dead) and carries out what it answers: "send this call on that
// connection", "fail this call", "deliver this call's answer", "close that connection", and asks
// wake_at() when to ask again. Not thread-safe: the REST io thread alone uses its one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "discord/ratelimit.h"
#include "error.h"

namespace discord {

struct DispatchLimits {
  std::size_t max_connections = 256;          // Timeouts::rest_max_connections
  std::chrono::milliseconds attempt{20000};   // Timeouts::rest_attempt
  std::chrono::milliseconds idle_max{50000};  // Timeouts::rest_idle_max
  int max_answered_attempts = 10;             // Timeouts::rest_max_attempts
  // Idle connections kept for idle_max: enough for the bot's steady traffic (answers one at a
  // time, at most a few at once). The others a storm opened are closed after spare_idle, long
  // enough to carry the storm's next batch (a round trip away) and short enough that an idle TLS
  // connection's 85 KiB are not held for long.
  std::size_t kept_idle = 4;
  std::chrono::milliseconds spare_idle{2000};
  // Attempts in all for a request whose connections keep failing before it is written (refused
  // at connect, reset in the TLS handshake): nothing of it reached the server, so it may go again
  // while its give_up_at is ahead; three rides out a blip without dialling in a loop.
  int unwritten_attempts = 3;
  // A new connection still coming up after twice the fastest of the last dial_samples dials (a
  // clean dial: TCP's and TLS's round trips), within [hedge_min, hedge_max], most likely lost a
  // SYN or a handshake segment and waits out the kernel's retransmission timeout (1 s for a SYN,
  // RFC 6298 2.1): its unwritten call gets one more dialled beside it, and goes on whichever is
  // up first (on an idle connection it goes at once, however young the dial). Below 200 ms a
  // hedge would race TCP's own retransmission of a handshake segment (its floor is 200 ms) and
  // double the dials of a loaded host; past 1 s the first dial's own SYN retransmission has gone
  // out.
  std::chrono::milliseconds hedge_min{200};  // Timeouts::rest_hedge_min
  std::chrono::milliseconds hedge_max{1000};
  std::size_t dial_samples = 8;
  // Hedge dials may open this many connections beyond max_connections: a storm's first dials
  // fill the pool at once, and those stuck on a lost packet would otherwise hold their calls
  // until a retransmission (each costs an idle TLS connection's 85 KiB while it stays open).
  std::size_t hedge_room = 16;
  // A call with no idle connection waits for a busy one when that one is expected to be free
  // before a new connection could be up (a kept-alive connection is a round trip from an answer,
  // a new one the handshakes' round trips and their CPU more): expected from the median of the
  // last answer_samples answers (written to read) and of the last dial_samples dials. A busy
  // connection past its expected answer by the larger of that answer time and overdue_floor is
  // not waited for (a quiet connection, a held answer): the call dials.
  std::size_t answer_samples = 16;
  std::chrono::milliseconds overdue_floor{20};
  // Dials in flight at once, hedges aside: at most the larger of dial_floor and the connections
  // already up, so a storm's pool doubles per dial time instead of opening every connection at
  // once (each handshake costs CPU on a loaded host, and the busy connections free meanwhile).
  std::size_t dial_floor = 128;
};

// A request as the REST pool's core sees it (Dispatcher::Request).
struct DispatchRequest {
  using TimePoint = std::chrono::steady_clock::time_point;
  Route route;
  bool may_send_twice = false;  // GET, PUT: one that may have reached the server can go again
  std::optional<TimePoint> give_up_at;  // not written after it, unless committed
  // Started while free_slots() > 0 (after reserve()): sent at once on a connection, whatever its
  // give_up_at. It queues only once its slot is gone: sent again after an attempt failed, after
  // a rate limit's wait, or first in line should the held slot have been taken all the same.
  bool committed = false;
  // An attempt still in progress at this point ends there (see HttpRequest::answer_by).
  std::optional<TimePoint> answer_by;
};

class Dispatcher {
 public:
  using Clock = std::chrono::steady_clock;
  using CallId = std::uint64_t;
  using ConnId = std::uint64_t;

  using Request = DispatchRequest;

  // Write `call` on `connection`, dialling it first when `dial`; the attempt ends by `deadline`.
  struct Send {
    CallId call;
    ConnId connection;
    bool dial;
    Clock::time_point deadline;
    // The call's connection is still coming up (hedge_min etc.): this one races it, and the call
    // is written on whichever is up first (see ready()).
    bool hedge = false;
  };
  // The call's final outcome is an error; `written`: some attempt of it was written.
  struct Fail {
    CallId call;
    bot::Error error;
    bool written;
  };
  // The call's final outcome is the answer its last attempt read (any status, a 429 included).
  struct Deliver {
    CallId call;
  };
  // Close an idle connection; `trim`: the pool is back to its few after a storm, so the memory
  // the storm took can go back to the system.
  struct Close {
    ConnId connection;
    bool trim;
  };
  using Action = std::variant<Send, Fail, Deliver, Close>;

  // What an answer did to its call, for the shell's log.
  struct Answered {
    bool rate_limited = false;  // a 429
    bool final = true;          // the call is done (Deliver follows); false: sent again later
    Clock::duration wait{};     // a 429's advised wait
    int attempts = 0;           // attempts answered so far
  };

  explicit Dispatcher(DispatchLimits limits);

  // ---- events ----
  // A slot held for a committed request whose submit is on its way; free_slots() counts it.
  void reserve() { ++reserved_; }
  // The held slot's request never came to submit (refused before it could go out).
  void unreserve() {
    if (reserved_ > 0) --reserved_;
  }
  // A new request. A committed one takes the slot reserve() held.
  CallId submit(Request request, Clock::time_point now);
  // The connection a Send dialled is up (connected, TLS done), nothing written on it yet. True:
  // write its call now. False: the call went out on another connection (a hedge), or ended; the
  // connection is idle from now on and carries nothing.
  bool ready(ConnId connection, Clock::time_point now);
  // The shell's connection has started writing the call: from here it may reach the server.
  void written(CallId call);
  // The attempt of call `id` on `connection` read an answer; `kept`: the connection stays open.
  Answered answered(CallId id, ConnId connection, unsigned status, const RateLimitInfo& info, bool kept,
                    Clock::time_point now);
  // none: the call failed (Fail follows); on_fresh_connection: an unanswered GET or PUT goes again
  // on a new connection; unwritten: nothing of it was written, it goes again; other_leg: one of a
  // raced pair of dials failed, and the call goes on the other (nothing goes again).
  enum class Retry { none, on_fresh_connection, unwritten, other_leg };
  // The attempt of call `id` got no usable answer and its connection is gone. Says what happens
  // to the call (for the shell's log). `unanswered_on_reused`: on a reused connection, before a
  // byte of the answer came (the server may never have read it).
  Retry failed(CallId id, ConnId connection, bot::Error error, bool unanswered_on_reused, Clock::time_point now);
  // The idle connection a Send for call `id` named was found closed by the server before anything
  // was written: the connection is gone and the call takes its turn again, first.
  void stale(CallId id, ConnId connection, Clock::time_point now);
  // Every call fails with "REST client shut down", now and from now on; every connection closes.
  void shutdown();

  // ---- decisions ----
  // The next thing to do at `now`, or nothing until wake_at() or the next event.
  std::optional<Action> next(Clock::time_point now);
  // When next() has something to do without an event (a rate-limit wait ends, a queued request's
  // give_up_at, an idle connection's end); nothing when only an event can bring work.
  std::optional<Clock::time_point> wake_at() const;

  // ---- state ----
  // Requests that can start at once, each on an idle connection or a new one: the idle
  // connections and the room below the bound that the dials in flight leave (dial_floor), less
  // the queued and reserved. A committed request may still wait a little for a busy connection
  // expected sooner than a new one (answer_samples).
  std::size_t free_slots() const;
  std::size_t connections() const { return conns_.size(); }
  // Connections carrying or dialling for a call, raced dials that will carry nothing included.
  std::size_t busy_connections() const;
  // Calls with an attempt on a connection (a raced pair counts once).
  std::size_t attempts_in_flight() const;
  std::size_t calls() const { return calls_.size(); }

 private:
  enum class Stage { committed, queued, waiting, in_flight };
  // A call's current attempt, while it is in flight: its legs (the connections it is on, at
  // most two, each naming the call in Conn::carrying), and whether it was written. Set whole by
  // send(). (No member initializers: spare_call_ needs Call constructible before Dispatcher is
  // complete.)
  struct Attempt {
    // The leg it goes on: up and carrying it, or, unwritten, still dialled for it.
    ConnId connection;
    // Unwritten only: a second connection dialled beside `connection` (a hedge). The first of
    // the two up becomes `connection`; the other is let go and is idle once up.
    std::optional<ConnId> hedge;
    // Raced already, by a hedge dial or by moving to an idle connection: at most once.
    bool raced;
    bool written;  // started writing: it may reach the server, nothing else may carry it
    bool on(ConnId c) const { return connection == c || hedge == c; }
  };
  struct Call {
    Request request;
    Stage stage = Stage::queued;
    Clock::time_point not_before{};  // a 429's advised wait
    int answered = 0;
    bool resent = false;     // the one resend after an unanswered reused connection
    bool fresh_only = false; // that resend: on a new connection, until one has answered
    bool written = false;    // some attempt of it was written
    int unwritten_failures = 0;
    std::optional<RateLimiter::Ticket> ticket;
    std::uint64_t queued_seq = 0;   // which entry of queue_ is this call's (older ones are stale)
    Clock::time_point parked_until{};  // while waiting
    Attempt attempt{};  // while in flight
  };
  // Idle, dialled and not up yet, or up and carrying an attempt.
  struct Conn {
    // The call whose attempt has this connection as a leg. A dial with none was let go (its
    // call went out on another connection): it is idle once up.
    std::optional<CallId> carrying;
    bool dialing = false;
    // Dialling since; carrying since (its answer is expected from then); or idle since.
    Clock::time_point since{};
    bool busy() const { return dialing || carrying; }
  };

  std::size_t idle_count() const;
  std::size_t capacity() const;
  // One next()'s view of the calls waiting for a connection, in order: how many wait so far, and
  // (worked out once, when first needed) how many answers the busy connections are expected to
  // carry before a new connection could be up, and the dials in flight.
  struct Plan {
    std::size_t waiting = 0;
    std::optional<std::size_t> soon_free;
    std::optional<std::size_t> dialing;
  };
  // A connection for `call`: an idle one, else a new one unless the call waits (for a busy
  // connection expected sooner, for a dial in flight to end, or the pool is full: `plan` counts
  // it). Dialling may close an idle connection to make room (into pending_).
  std::optional<std::pair<ConnId, bool>> take_connection(const Call& call, Plan& plan, Clock::time_point now);
  // A dial's and an answer's expected time, and how long past its start a busy connection is
  // waited for (see DispatchLimits::answer_samples); none without samples of both.
  struct Expected {
    Clock::duration dial;
    Clock::duration answer;
    Clock::duration overdue;  // past the answer's start; a dial's: past its expected end
  };
  std::optional<Expected> expected() const;
  static std::optional<Clock::time_point> overdue_at(const Conn& c, const Expected& e);
  // Answers the busy connections are expected to carry before now + a dial's time (see
  // DispatchLimits::answer_samples); 0 without samples of both.
  std::size_t soon_free(Clock::time_point now) const;
  // When a busy connection is no longer waited for; the earliest ahead of now_, if any.
  std::optional<Clock::time_point> next_overdue() const;
  std::size_t dialing_count() const;
  // Dials that may start beside the `dialing` in flight (see DispatchLimits::dial_floor).
  std::size_t dial_room(std::size_t dialing) const;
  Action send(CallId id, Call& call, ConnId connection, bool dial, Clock::time_point now);
  // The attempt's end for a Send made at `now`.
  Clock::time_point attempt_ends(const Call& call, Clock::time_point now) const;
  std::optional<ConnId> newest_idle() const;
  // The newest idle connection still young enough to carry a request (older ones are closed,
  // into pending_).
  std::optional<ConnId> usable_idle(Clock::time_point now);
  // How long a dial may take before it is hedged (see DispatchLimits::hedge_min).
  Clock::duration hedge_delay() const;
  // A Send (into pending_) that races a call's dial: on an idle connection whatever the dial's
  // age, or on a new one once the dial is slow, when there is room for it.
  bool hedge(Clock::time_point now);
  // Whether the attempt `conn` dials for may still be raced: on it, unwritten, not raced yet.
  bool raceable(ConnId id, const Conn& conn) const;
  // A call the rate limit holds until `ready`, past its give_up_at, fails (into pending_).
  bool fails_for_limit(CallId id, const Call& call, Clock::time_point ready, Clock::time_point now);
  // Lets go of the attempt's hedge leg: that connection carries nothing once up.
  void let_go_hedge(Attempt& attempt);
  void queue(CallId id, Call& call, bool front = false);
  // Takes the call out of whatever list its stage keeps it in.
  void leave_stage(CallId id, Call& call);
  void park(CallId id, Call& call, Clock::time_point until);
  void finish_fail(CallId id, bot::Error error);
  void finish_deliver(CallId id);
  void recheck_waiting();
  // The first queued call still valid, or nothing.
  std::optional<CallId> queue_front();
  // `call`, if its attempt has a leg on `connection` (an event for an attempt the shutdown
  // already finished names a call no longer known).
  Call* attempt_on(CallId call, ConnId connection);
  // Idle connections by when each is to close: the newest kept_idle after idle_max, the rest
  // after spare_idle.
  // (Into a buffer kept for the next call: asked on every event.)
  const std::vector<std::pair<Clock::time_point, ConnId>>& idle_expiries() const;
  // A call enters and leaves calls_ per request: its map node is kept for the next.
  Call& add_call(CallId id);
  void erase_call(std::map<CallId, Call>::iterator it);

  const DispatchLimits limits_;
  Clock::time_point now_{};  // the latest time passed in; the limiter's clock
  RateLimiter limiter_;
  CallId next_call_ = 1;
  ConnId next_conn_ = 1;
  std::map<CallId, Call> calls_;
  std::map<CallId, Call>::node_type spare_call_;
  mutable std::vector<std::pair<Clock::time_point, ConnId>> idle_scratch_;
  std::map<ConnId, Conn> conns_;
  std::deque<CallId> committed_;  // to send at once
  // Waiting for a connection, in order: (queued_seq, call); entries whose call left are skipped.
  std::deque<std::pair<std::uint64_t, CallId>> queue_;
  std::size_t queued_ = 0;  // calls queued
  std::uint64_t queue_seq_ = 0;
  std::set<std::pair<Clock::time_point, CallId>> queued_give_up_;  // queued with a give_up_at
  std::set<std::pair<Clock::time_point, CallId>> waiting_;         // sleeping out a rate limit
  std::deque<Action> pending_;    // decided by an event, handed out by next()
  std::size_t reserved_ = 0;
  bool shut_ = false;
  bool grown_ = false;  // more than kept_idle connections were open since the last trim
  std::deque<Clock::duration> dial_times_;  // the last dial_samples dials, connect to TLS done
  std::deque<Clock::duration> answer_times_;  // the last answer_samples answers, written to read
  std::size_t left_waiting_ = 0;  // calls the last next() left waiting for a connection
};

}  // namespace discord
