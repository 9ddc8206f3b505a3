#include "discord/dispatch.h"

#include <algorithm>
#include <array>

namespace discord {

namespace {

constexpr const char* kShutDownText = "REST client shut down";
constexpr const char* kNotSentText = "request not sent: its deadline has passed";

// Rounds up so that a short wait is not reported as none: 1.2 ms reads as 2.
long long rounded_up_ms(Dispatcher::Clock::duration d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

void remember(std::deque<Dispatcher::Clock::duration>& samples, Dispatcher::Clock::duration d, std::size_t keep) {
  samples.push_back(d);
  while (samples.size() > keep) samples.pop_front();
}

// Of the newest 64 at most (on the stack: asked on the events of a storm).
std::optional<Dispatcher::Clock::duration> median(const std::deque<Dispatcher::Clock::duration>& samples) {
  if (samples.empty()) return std::nullopt;
  std::array<Dispatcher::Clock::duration, 64> sorted{};
  const std::size_t n = std::min(samples.size(), sorted.size());
  std::copy(samples.end() - static_cast<std::ptrdiff_t>(n), samples.end(), sorted.begin());
  const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(sorted.begin(), mid, sorted.begin() + static_cast<std::ptrdiff_t>(n));
  return *mid;
}

}  // namespace

// The limiter reads now_ through the captured this, so the dispatcher must stay at one address,
// and a method has to set now_ before it asks the limiter anything.
Dispatcher::Dispatcher(DispatchLimits limits)
    : limits_(limits), limiter_([this] { return now_; }) {}

// ---- events ----

Dispatcher::CallId Dispatcher::submit(Request request, Clock::time_point now) {
  now_ = now;
  const CallId id = next_call_++;
  bool committed = request.committed;
  if (committed) {
    if (reserved_ > 0) {
      --reserved_;
    } else {
      committed = false;  // no slot was held for it: it takes its turn
    }
  }
  if (shut_) {
    pending_.push_back(Fail{id, bot::Error{kShutDownText}, false});
    return id;
  }
  auto& call = add_call(id);
  call.request = std::move(request);
  call.request.committed = committed;
  if (committed) {
    call.stage = Stage::committed;
    committed_.push_back(id);
  } else {
    queue(id, call);
  }
  return id;
}

bool Dispatcher::ready(ConnId connection, Clock::time_point now) {
  now_ = now;
  const auto c = conns_.find(connection);
  if (c == conns_.end()) return false;
  Conn& conn = c->second;
  Call* call = nullptr;
  if (conn.dialing) {
    remember(dial_times_, now - conn.since, limits_.dial_samples);
    if (conn.carrying) call = attempt_on(*conn.carrying, connection);
  }
  conn.dialing = false;
  conn.since = now;
  if (call != nullptr && !call->attempt.written) {
    // The first of the two up carries the attempt; the other is idle once it is up.
    Attempt& attempt = call->attempt;
    if (attempt.hedge == connection) std::swap(attempt.connection, *attempt.hedge);
    let_go_hedge(attempt);
    return true;
  }
  conn.carrying.reset();
  return false;
}

void Dispatcher::written(CallId call) {
  const auto it = calls_.find(call);
  if (it == calls_.end()) return;
  Attempt& attempt = it->second.attempt;
  it->second.written = true;
  attempt.written = true;
  // Written, it may have reached the server: nothing else may carry it.
  if (const auto c = conns_.find(attempt.connection); c != conns_.end()) c->second.dialing = false;
  let_go_hedge(attempt);
}

Dispatcher::Call* Dispatcher::attempt_on(CallId call, ConnId connection) {
  const auto it = calls_.find(call);
  if (it == calls_.end() || it->second.stage != Stage::in_flight || !it->second.attempt.on(connection)) return nullptr;
  return &it->second;
}

Dispatcher::Answered Dispatcher::answered(CallId id, ConnId connection, unsigned status, const RateLimitInfo& info,
                                          bool kept, Clock::time_point now) {
  now_ = now;
  Call* call = attempt_on(id, connection);
  if (const auto c = conns_.find(connection); c != conns_.end()) {
    if (call != nullptr && !c->second.dialing)
      remember(answer_times_, now - c->second.since, limits_.answer_samples);
    if (kept) {
      c->second = Conn{std::nullopt, false, now};
    } else {
      conns_.erase(c);
    }
  }
  Answered out;
  if (call == nullptr) return out;
  const auto ticket = std::move(*call->ticket);
  call->ticket.reset();
  call->request.committed = false;
  out.attempts = ++call->answered;
  // The new connection answered: any later attempt (after a 429) may take an idle one.
  call->fresh_only = false;
  limiter_.answered(ticket, call->request.route, info);
  // The answer may have moved a bucket's state: every sleeper looks again.
  recheck_waiting();
  if (status != 429) {
    finish_deliver(id);
    return out;
  }
  out.rate_limited = true;
  out.wait = std::chrono::duration_cast<Clock::duration>(info.retry_after);
  const auto& give_up_at = call->request.give_up_at;
  if (call->answered >= limits_.max_answered_attempts || (give_up_at && now + out.wait > *give_up_at)) {
    finish_deliver(id);
    return out;
  }
  out.final = false;
  call->not_before = now + out.wait;
  park(id, *call, call->not_before);
  return out;
}

Dispatcher::Retry Dispatcher::failed(CallId id, ConnId connection, bot::Error error, bool unanswered_on_reused,
                                     Clock::time_point now) {
  now_ = now;
  conns_.erase(connection);
  Call* call = attempt_on(id, connection);
  if (call == nullptr) return Retry::none;
  if (Attempt& attempt = call->attempt; attempt.hedge) {
    // One of a raced pair (unwritten): the other still comes up for the call.
    if (attempt.connection == connection) attempt.connection = *attempt.hedge;
    attempt.hedge.reset();
    return Retry::other_leg;
  }
  limiter_.unanswered(*call->ticket);
  call->ticket.reset();
  call->request.committed = false;
  const bool window_left = call->request.give_up_at && now < *call->request.give_up_at;
  if (unanswered_on_reused && !call->resent && call->request.may_send_twice) {
    call->resent = true;
    call->fresh_only = true;
    queue(id, *call);
    return Retry::on_fresh_connection;
  }
  if (!call->written && window_left && ++call->unwritten_failures < limits_.unwritten_attempts) {
    queue(id, *call);
    return Retry::unwritten;
  }
  finish_fail(id, std::move(error));
  return Retry::none;
}

void Dispatcher::stale(CallId id, ConnId connection, Clock::time_point now) {
  now_ = now;
  conns_.erase(connection);
  Call* call = attempt_on(id, connection);
  if (call == nullptr) return;
  limiter_.unanswered(*call->ticket);
  call->ticket.reset();
  if (call->request.committed) {
    call->stage = Stage::committed;
    committed_.push_front(id);
  } else {
    queue(id, *call, true);
  }
}

// Only sets the flag; the following calls to next fail the remaining calls one by one, in flight
// or not, and then close the connections.
void Dispatcher::shutdown() { shut_ = true; }

// ---- decisions ----

std::optional<Dispatcher::Action> Dispatcher::next(Clock::time_point now) {
  now_ = now;
  const auto take_pending = [&]() -> std::optional<Action> {
    if (pending_.empty()) return std::nullopt;
    Action a = std::move(pending_.front());
    pending_.pop_front();
    return a;
  };
  if (auto a = take_pending()) return a;

  if (shut_) {
    if (!calls_.empty()) {
      finish_fail(calls_.begin()->first, bot::Error{kShutDownText});
      return take_pending();
    }
    if (!conns_.empty()) {
      const ConnId c = conns_.begin()->first;
      conns_.erase(conns_.begin());
      return Close{c, false};
    }
    return std::nullopt;
  }

  // Sleepers whose wait ended take their turn again.
  while (!waiting_.empty() && waiting_.begin()->first <= now) {
    const CallId id = waiting_.begin()->second;
    waiting_.erase(waiting_.begin());
    queue(id, calls_.at(id));
  }

  // A queued request gives up at its give_up_at, so its completion is not held up by the queue.
  if (!queued_give_up_.empty() && queued_give_up_.begin()->first <= now) {
    finish_fail(queued_give_up_.begin()->second, bot::Error{kNotSentText});
    return take_pending();
  }

  // Committed requests go first, each on the slot held for it: on an idle connection, or on a
  // busy one expected sooner than a new one, or on a new one once a dial may start.
  Plan plan;
  for (std::size_t i = 0; i < committed_.size();) {
    const CallId id = committed_[i];
    Call& call = calls_.at(id);
    const auto ready = std::max(call.not_before, now + limiter_.wait_for(call.request.route));
    if (ready > now) {
      // Waiting out a limit it holds no slot: it takes its turn like any other when it wakes.
      committed_.erase(committed_.begin() + static_cast<std::ptrdiff_t>(i));
      call.request.committed = false;
      if (fails_for_limit(id, call, ready, now)) return take_pending();
      park(id, call, ready);
      continue;
    }
    const auto connection = take_connection(call, plan, now);
    if (!connection) {
      ++i;  // waits, first in line
      continue;
    }
    committed_.erase(committed_.begin() + static_cast<std::ptrdiff_t>(i));
    pending_.push_back(send(id, call, connection->first, connection->second, now));
    return take_pending();
  }

  // A call whose new connection is slow to come up goes on whichever is up first: it is older
  // than anything queued.
  if (hedge(now)) return take_pending();

  // The queue in order, while there is room beyond the held slots.
  while (capacity() > reserved_) {
    const auto front = queue_front();
    if (!front) break;
    const CallId id = *front;
    Call& call = calls_.at(id);
    const auto& give_up_at = call.request.give_up_at;
    if (give_up_at && now >= *give_up_at) {
      finish_fail(id, bot::Error{kNotSentText});
      return take_pending();
    }
    const auto ready = std::max(call.not_before, now + limiter_.wait_for(call.request.route));
    if (ready > now) {
      if (fails_for_limit(id, call, ready, now)) return take_pending();
      leave_stage(id, call);
      park(id, call, ready);
      continue;
    }
    const auto connection = take_connection(call, plan, now);
    if (!connection) break;
    leave_stage(id, call);
    pending_.push_back(send(id, call, connection->first, connection->second, now));
    return take_pending();
  }
  left_waiting_ = plan.waiting;

  // After a burst the pool shrinks back on its own.
  for (const auto& [at, c] : idle_expiries()) {
    if (at > now) continue;
    conns_.erase(c);
    const bool trim = conns_.size() <= limits_.kept_idle && std::exchange(grown_, false);
    return Close{c, trim};
  }
  return take_pending();
}

std::optional<Dispatcher::Clock::time_point> Dispatcher::wake_at() const {
  if (!pending_.empty()) return now_;
  if (shut_) return calls_.empty() && conns_.empty() ? std::nullopt : std::optional(now_);
  std::optional<Clock::time_point> soonest;
  const auto consider = [&](Clock::time_point t) {
    if (!soonest || t < *soonest) soonest = t;
  };
  if (!waiting_.empty()) consider(waiting_.begin()->first);
  if (!queued_give_up_.empty()) consider(queued_give_up_.begin()->first);
  for (const auto& [at, c] : idle_expiries()) consider(at);
  // Calls waiting for a busy connection dial once it is overdue.
  if (left_waiting_ > 0) {
    if (const auto at = next_overdue()) consider(*at);
  }
  // A hedge due now found no room: only an event (a connection free or gone) can make some.
  const auto after = hedge_delay();
  for (const auto& [id, conn] : conns_) {
    if (raceable(id, conn) && conn.since + after > now_) consider(conn.since + after);
  }
  return soonest;
}

// ---- state ----

std::size_t Dispatcher::idle_count() const {
  return static_cast<std::size_t>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c.second.busy(); }));
}

std::size_t Dispatcher::capacity() const {
  const std::size_t room = conns_.size() < limits_.max_connections ? limits_.max_connections - conns_.size() : 0;
  return idle_count() + std::min(room, dial_room(dialing_count()));
}

std::size_t Dispatcher::free_slots() const {
  // Each queued call is counted as taking a slot, so a caller that sees a free one is not
  // overtaken by calls already in line.
  const std::size_t taken = queued_ + reserved_ + committed_.size();
  const std::size_t room = capacity();
  return taken >= room ? 0 : room - taken;
}

std::size_t Dispatcher::busy_connections() const { return conns_.size() - idle_count(); }

std::size_t Dispatcher::attempts_in_flight() const {
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [](const auto& c) { return c.second.stage == Stage::in_flight; }));
}

// ---- internals ----

// The newest idle connection that can still carry a request (older ones age out), else a new one
// while the pool is below its bound. A resend after an unanswered reused connection goes on a new
// one only, making room by closing an idle one.
std::optional<std::pair<Dispatcher::ConnId, bool>> Dispatcher::take_connection(const Call& call, Plan& plan,
                                                                               Clock::time_point now) {
  if (!call.fresh_only) {
    if (const auto idle = usable_idle(now)) return std::make_pair(*idle, false);
  }
  const auto wait = [&plan]() -> std::optional<std::pair<ConnId, bool>> {
    ++plan.waiting;
    return std::nullopt;
  };
  if (conns_.size() >= limits_.max_connections && !call.fresh_only) return wait();
  if (!call.fresh_only) {
    if (!plan.soon_free) plan.soon_free = soon_free(now);
    if (plan.waiting < *plan.soon_free) return wait();
  }
  if (!plan.dialing) plan.dialing = dialing_count();
  if (dial_room(*plan.dialing) == 0) return wait();
  ++*plan.dialing;
  // Hedges may have taken the pool past its bound: as many idle ones close as it takes.
  while (conns_.size() >= limits_.max_connections) {
    const auto room = newest_idle();
    if (!room) return std::nullopt;
    conns_.erase(*room);
    pending_.push_back(Close{*room, false});
  }
  const ConnId id = next_conn_++;
  conns_[id] = Conn{};
  if (conns_.size() > limits_.kept_idle) grown_ = true;
  return std::make_pair(id, true);
}

std::optional<Dispatcher::ConnId> Dispatcher::newest_idle() const {
  std::optional<ConnId> best;
  Clock::time_point best_since{};
  for (const auto& [id, c] : conns_) {
    if (c.busy()) continue;
    if (!best || c.since > best_since) {
      best = id;
      best_since = c.since;
    }
  }
  return best;
}

std::optional<Dispatcher::ConnId> Dispatcher::usable_idle(Clock::time_point now) {
  while (const auto best = newest_idle()) {
    if (now - conns_.at(*best).since < limits_.idle_max) return best;
    conns_.erase(*best);
    pending_.push_back(Close{*best, false});
  }
  return std::nullopt;
}

// The attempt is cut short by answer_by if that comes first; give_up_at plays no part here.
Dispatcher::Clock::time_point Dispatcher::attempt_ends(const Call& call, Clock::time_point now) const {
  auto ends = now + limits_.attempt;
  if (call.request.answer_by && *call.request.answer_by < ends) ends = *call.request.answer_by;
  return ends;
}

Dispatcher::Action Dispatcher::send(CallId id, Call& call, ConnId connection, bool dial, Clock::time_point now) {
  call.stage = Stage::in_flight;
  call.attempt = Attempt{connection, std::nullopt, false, false};
  call.ticket = limiter_.sent(call.request.route);
  conns_.at(connection) = Conn{id, dial, now};
  return Send{id, connection, dial, attempt_ends(call, now)};
}

Dispatcher::Clock::duration Dispatcher::hedge_delay() const {
  if (dial_times_.empty()) return limits_.hedge_max;
  const auto fastest = *std::min_element(dial_times_.begin(), dial_times_.end());
  // With a fastest recent dial of 60 ms the hedge comes after 120 ms, raised to hedge_min or cut
  // to hedge_max if outside them. Without samples it waits hedge_max.
  return std::min<Clock::duration>(std::max<Clock::duration>(2 * fastest, limits_.hedge_min),
                                   limits_.hedge_max);
}

bool Dispatcher::hedge(Clock::time_point now) {
  const auto after = hedge_delay();
  // The oldest dial still coming up for a call that an idle connection may carry (not the resend
  // that must go on a new one), and the oldest dial of all past the delay.
  std::optional<std::pair<ConnId, CallId>> movable;
  std::optional<std::pair<ConnId, CallId>> due;
  for (const auto& [id, conn] : conns_) {
    if (!raceable(id, conn)) continue;
    if (!movable && !calls_.at(*conn.carrying).fresh_only) movable = std::make_pair(id, *conn.carrying);
    if (!due && now >= conn.since + after) due = std::make_pair(id, *conn.carrying);
    if (movable && due) break;
  }
  // An idle connection carries a dial's call at once, however young the dial (beyond the slots
  // held for committed starts): a kept-alive connection is a round trip from an answer, a new
  // one two or more (TCP's and TLS's handshakes). The dial is idle once it is up.
  if (movable && capacity() > reserved_) {
    if (const auto idle = usable_idle(now)) {
      const auto [slow, id] = *movable;
      Call& call = calls_.at(id);
      call.attempt.connection = *idle;
      call.attempt.raced = true;
      conns_.at(slow).carrying.reset();
      conns_.at(*idle) = Conn{id, false, now};
      pending_.push_back(Send{id, *idle, false, attempt_ends(call, now), true});
      return true;
    }
  }
  if (!due) return false;
  const auto [slow, id] = *due;
  Call& call = calls_.at(id);
  // A new one beside it, from the room below the bound not held for a committed start, or from
  // the hedges' own room beyond the bound.
  const bool room = conns_.size() >= limits_.max_connections
                        ? conns_.size() < limits_.max_connections + limits_.hedge_room
                        : capacity() > reserved_;
  if (room) {
    const ConnId fresh = next_conn_++;
    conns_[fresh] = Conn{id, true, now};
    if (conns_.size() > limits_.kept_idle) grown_ = true;
    call.attempt.hedge = fresh;
    call.attempt.raced = true;
    pending_.push_back(Send{id, fresh, true, attempt_ends(call, now), true});
    return true;
  }
  return false;
}

std::optional<Dispatcher::Expected> Dispatcher::expected() const {
  const auto dial = median(dial_times_);
  const auto answer = median(answer_times_);
  if (!dial || !answer || *answer <= Clock::duration::zero()) return std::nullopt;
  return Expected{*dial, *answer, *answer + std::max({*answer, *dial, Clock::duration{limits_.overdue_floor}})};
}

std::optional<Dispatcher::Clock::time_point> Dispatcher::overdue_at(const Conn& c, const Expected& e) {
  if (!c.busy()) return std::nullopt;
  return c.dialing ? c.since + e.dial + e.overdue : c.since + e.overdue;
}

std::size_t Dispatcher::soon_free(Clock::time_point now) const {
  const auto e = expected();
  if (!e) return 0;
  const auto horizon = now + e->dial;
  std::size_t slots = 0;
  for (const auto& [id, c] : conns_) {
    const auto overdue = overdue_at(c, *e);
    if (!overdue || now >= *overdue) continue;
    auto free_at = c.dialing ? std::max(now, c.since + e->dial) + (c.carrying ? e->answer : Clock::duration{})
                             : std::max(now, c.since + e->answer);
    // One waiting call per busy connection: a second behind it would wait out two answers, and
    // on a lossy link a retransmission holds everything behind it.
    if (free_at <= horizon) ++slots;
  }
  return slots;
}

std::optional<Dispatcher::Clock::time_point> Dispatcher::next_overdue() const {
  const auto e = expected();
  if (!e) return std::nullopt;
  std::optional<Clock::time_point> soonest;
  for (const auto& [id, c] : conns_) {
    const auto at = overdue_at(c, *e);
    if (at && *at > now_ && (!soonest || *at < *soonest)) soonest = at;
  }
  return soonest;
}

std::size_t Dispatcher::dialing_count() const {
  return static_cast<std::size_t>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return c.second.dialing; }));
}

std::size_t Dispatcher::dial_room(std::size_t dialing) const {
  const std::size_t cap = std::max(limits_.dial_floor, conns_.size() - dialing);
  return dialing < cap ? cap - dialing : 0;
}

bool Dispatcher::raceable(ConnId id, const Conn& conn) const {
  if (!conn.dialing || !conn.carrying) return false;
  const auto it = calls_.find(*conn.carrying);
  if (it == calls_.end()) return false;
  const Attempt& attempt = it->second.attempt;
  return it->second.stage == Stage::in_flight && !attempt.written && !attempt.raced && attempt.connection == id;
}

// On true the call has been erased and the caller's reference to it dangles, so the caller must
// return without using it. A wait ending exactly at give_up_at is allowed.
bool Dispatcher::fails_for_limit(CallId id, const Call& call, Clock::time_point ready, Clock::time_point now) {
  const auto& give_up_at = call.request.give_up_at;
  if (!give_up_at || ready <= *give_up_at) return false;
  finish_fail(id, bot::Error{"rate limited on " + call.request.route.key + " for " +
                             std::to_string(rounded_up_ms(ready - now)) + " ms, past the request's deadline"});
  return true;
}

void Dispatcher::let_go_hedge(Attempt& attempt) {
  if (!attempt.hedge) return;
  if (const auto h = conns_.find(*attempt.hedge); h != conns_.end()) h->second.carrying.reset();
  attempt.hedge.reset();
}

void Dispatcher::queue(CallId id, Call& call, bool front) {
  call.stage = Stage::queued;
  // A fresh number invalidates any entry the call left in queue_ earlier. The caller must have
  // taken the call out of its previous stage's index.
  call.queued_seq = ++queue_seq_;
  if (front) {
    queue_.emplace_front(call.queued_seq, id);
  } else {
    queue_.emplace_back(call.queued_seq, id);
  }
  ++queued_;
  if (call.request.give_up_at) queued_give_up_.emplace(*call.request.give_up_at, id);
}

// Skips entries whose call is gone, has left the queue or was queued again: an entry numbered 4 is
// dropped if the call now holds 9. A valid entry stays in place until leave_stage voids it.
std::optional<Dispatcher::CallId> Dispatcher::queue_front() {
  while (!queue_.empty()) {
    const auto [seq, id] = queue_.front();
    const auto it = calls_.find(id);
    if (it != calls_.end() && it->second.stage == Stage::queued && it->second.queued_seq == seq) return id;
    queue_.pop_front();
  }
  return std::nullopt;
}

void Dispatcher::leave_stage(CallId id, Call& call) {
  switch (call.stage) {
    case Stage::queued:
      --queued_;
      if (call.request.give_up_at) queued_give_up_.erase({*call.request.give_up_at, id});
      call.queued_seq = 0;  // its entry in queue_ is skipped from now on
      break;
    case Stage::waiting:
      waiting_.erase({call.parked_until, id});
      break;
    case Stage::committed:
      std::erase(committed_, id);
      break;
    case Stage::in_flight:
      // A call failed in mid-flight, as in a shutdown, still has its ticket open; it is closed
      // here.
      if (call.ticket) limiter_.unanswered(*call.ticket);
      call.ticket.reset();
      break;
  }
}

void Dispatcher::park(CallId id, Call& call, Clock::time_point until) {
  call.stage = Stage::waiting;
  call.parked_until = until;
  waiting_.emplace(until, id);
}

void Dispatcher::finish_fail(CallId id, bot::Error error) {
  const auto it = calls_.find(id);
  if (it == calls_.end()) return;
  leave_stage(id, it->second);
  pending_.push_back(Fail{id, std::move(error), it->second.written});
  erase_call(it);
}

void Dispatcher::finish_deliver(CallId id) {
  pending_.push_back(Deliver{id});
  if (const auto it = calls_.find(id); it != calls_.end()) erase_call(it);
}

void Dispatcher::recheck_waiting() {
  // The whole map is emptied at once, so queue can be called without leave_stage. Calls whose
  // limit still holds are parked again by next.
  auto sleepers = std::move(waiting_);
  waiting_.clear();
  for (const auto& [at, id] : sleepers) queue(id, calls_.at(id));
}

Dispatcher::Call& Dispatcher::add_call(CallId id) {
  if (spare_call_.empty()) return calls_[id];
  spare_call_.key() = id;
  spare_call_.mapped() = Call{};
  return calls_.insert(std::move(spare_call_)).position->second;
}

void Dispatcher::erase_call(std::map<CallId, Call>::iterator it) { spare_call_ = calls_.extract(it); }

const std::vector<std::pair<Dispatcher::Clock::time_point, Dispatcher::ConnId>>& Dispatcher::idle_expiries() const {
  auto& idle = idle_scratch_;
  idle.clear();
  for (const auto& [id, c] : conns_)
    if (!c.busy()) idle.emplace_back(c.since, id);
  std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < idle.size(); ++i)
    idle[i].first += i < limits_.kept_idle ? limits_.idle_max : std::min(limits_.spare_idle, limits_.idle_max);
  return idle;
}

}  // namespace discord
