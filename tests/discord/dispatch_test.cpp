// The REST pool's decisions, driven by a model of the shell with a fake clock: random requests
// (answers with a window, lookups, command overwrites; some committed), attempts that connect or
// not, come up slowly (and are raced by a hedge), are written or not, answered 2xx, 4xx, 429 or
// 5xx, lost, found stale, or time out, and time passing. Every step checks the pool's promises.
#include "discord/dispatch.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace discord {
namespace {

using namespace std::chrono_literals;
using Clock = Dispatcher::Clock;
using CallId = Dispatcher::CallId;
using ConnId = Dispatcher::ConnId;

constexpr std::size_t kBound = 4;
constexpr std::size_t kHedgeRoom = 2;
constexpr auto kAttempt = 2s;
constexpr auto kHedgeMin = 100ms;
constexpr auto kHedgeMax = 300ms;

DispatchLimits limits() {
  DispatchLimits l;
  l.max_connections = kBound;
  l.attempt = kAttempt;
  l.idle_max = 5s;
  l.max_answered_attempts = 3;
  l.kept_idle = 2;
  l.spare_idle = 1s;
  l.hedge_min = kHedgeMin;
  l.hedge_max = kHedgeMax;
  l.dial_samples = 4;
  l.hedge_room = kHedgeRoom;
  return l;
}

// The random runs also wait for busy connections and for dials in flight: one dial at a time
// until a connection is up.
DispatchLimits model_limits() {
  DispatchLimits l = limits();
  l.answer_samples = 4;
  l.overdue_floor = 50ms;
  l.dial_floor = 1;
  return l;
}

class Model {
 public:
  explicit Model(unsigned seed) : rng_(seed) {}

  struct CallState {
    Dispatcher::Request request;
    bool post = false;
    bool done = false;
    bool written = false;
    bool committed = false;  // submitted on a slot held while one was free
    bool committed_live = false;  // and no attempt of it has ended yet (a stale one aside)
    int sends = 0;
    bool last_answered = false;
    bool lost_after_write = false;  // an attempt was written and got no usable answer
    bool fresh_resend = false;  // resent after an unanswered reused connection, not answered since
  };
  struct Attempt {
    CallId call;
    bool dialled;  // on a connection dialled for it
    bool written = false;
    bool up = false;  // dialled, and the pool said to write the call on it
    Clock::time_point deadline;
    bool released = false;  // dialled, and its call went out on an idle connection instead
  };

  // ---- driving ----
  void step() {
    const int pick = uniform(0, 99);
    if (pick < 30) {
      submit();
    } else if (pick < 40) {
      submit_reserved();
    } else if (pick < 60) {
      advance(std::chrono::milliseconds(uniform(0, 400)));
    } else {
      progress_attempt();
    }
    drain();
  }

  // Time passes and every attempt ends, until every call is done.
  void finish() {
    while (!held_.empty()) {
      submit_held(held_.back());
      held_.pop_back();
      drain();
    }
    // Until every call is done and every dial is up or gone (a raced one ends carrying nothing).
    for (int round = 0; round < 10000 && !(all_done() && d_.calls() == 0 && attempts_.empty()); ++round) {
      if (!attempts_.empty()) {
        progress_attempt();
      } else {
        advance(1s);
      }
      drain();
    }
    ASSERT_TRUE(all_done()) << "every call completes";
    EXPECT_EQ(d_.calls(), 0u);
    EXPECT_EQ(d_.busy_connections(), 0u);
  }

  int hedges() const { return hedges_; }
  int waits() const { return waits_; }

  void shutdown_now() {
    d_.shutdown();
    shut_ = true;
    drain();
    EXPECT_EQ(d_.connections(), 0u);
    for (const auto& [id, c] : calls_) EXPECT_TRUE(c.done) << id;
    // Attempts still on their way end later and change nothing.
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      d_.failed(it->second.call, it->first, bot::Error{"closed"}, false, now_);
      it = attempts_.erase(it);
    }
    drain();
    submit();
    drain();
  }

 private:
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin(int percent) { return uniform(0, 99) < percent; }

  Dispatcher::Request random_request(bool& post) {
    Dispatcher::Request r;
    const int kind = uniform(0, 9);
    if (kind < 7) {
      post = true;
      r.route = route_for("POST", "/interactions/" + std::to_string(++interactions_) + "/tok/callback");
      r.give_up_at = now_ + std::chrono::milliseconds(uniform(0, 3000));
    } else if (kind < 9) {
      r.route = route_for("GET", "/gateway");
      r.may_send_twice = true;
    } else {
      r.route = route_for("PUT", "/applications/1/guilds/2/commands");
      r.may_send_twice = true;
      r.give_up_at = now_ + 30s;
    }
    return r;
  }

  void submit() {
    bool post = false;
    auto request = random_request(post);
    add(d_.submit(request, now_), request, post, false);
  }

  // As the shell does on its io thread: a slot is held while one is free, the start runs later
  // (other events may come between).
  void submit_reserved() {
    if (!held_.empty() && coin(60)) {
      submit_held(held_.front());
      held_.erase(held_.begin());
      return;
    }
    if (shut_ || d_.free_slots() == 0) return;
    const std::size_t before = d_.free_slots();
    d_.reserve();
    EXPECT_EQ(d_.free_slots(), before - 1) << "a held slot counts at once";
    // Answers, as the client commits them.
    Dispatcher::Request request;
    request.route = route_for("POST", "/interactions/" + std::to_string(++interactions_) + "/tok/callback");
    request.give_up_at = now_ + std::chrono::milliseconds(uniform(0, 3000));
    request.committed = true;
    held_.push_back(request);
  }

  void submit_held(Dispatcher::Request request) {
    const bool post = request.route.key.rfind("POST", 0) == 0;
    // Its start may run past its give_up_at: it goes all the same.
    const CallId id = d_.submit(request, now_);
    add(id, request, post, true);
    drain();
    if (!shut_ && calls_.at(id).sends == 0) {
      ++waits_;
      // With no idle connection it waits for a busy one expected soon, or for a dial to end.
      EXPECT_EQ(d_.busy_connections(), d_.connections()) << "a committed call takes an idle connection at once";
      EXPECT_GT(d_.busy_connections(), 0u) << "a committed call never waits on nothing";
    }
  }

  void add(CallId id, const Dispatcher::Request& request, bool post, bool committed) {
    ASSERT_EQ(calls_.count(id), 0u);
    CallState c;
    c.request = request;
    c.post = post;
    c.committed = committed;
    c.committed_live = committed;
    calls_[id] = c;
  }

  void advance(Clock::duration by) {
    now_ += by;
    // Attempts past their deadline end as the connection's stream deadline ends them.
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      if (it->second.deadline > now_) {
        ++it;
        continue;
      }
      const auto [conn, attempt] = *it;
      it = attempts_.erase(it);
      gone(conn);
      ended(attempt.call);
      if (attempt.written) calls_.at(attempt.call).lost_after_write = true;
      d_.failed(attempt.call, conn, bot::Error{"request timed out"}, false, now_);
    }
  }

  void gone(ConnId conn) {
    trace_ += " gone" + std::to_string(conn);
    open_.erase(conn);
    busy_.erase(conn);
  }

  void ended(CallId call) { calls_.at(call).committed_live = false; }

  void progress_attempt() {
    if (attempts_.empty()) return;
    auto it = attempts_.begin();
    std::advance(it, uniform(0, static_cast<int>(attempts_.size()) - 1));
    const ConnId conn = it->first;
    Attempt& a = it->second;
    const bool reused = !a.dialled;
    if (!a.written) {
      const int what = uniform(0, 9);
      if (a.dialled && !a.up && what < 3) {
        // The new connection failed at connect or in the TLS handshake.
        const CallId call = a.call;
        // One leg of a raced pair, or a dial whose call went elsewhere: the call goes on.
        bool raced = a.released;
        attempts_.erase(it);
        gone(conn);
        for (const auto& [other, b] : attempts_) raced |= b.call == call;
        if (!raced) ended(call);
        d_.failed(call, conn, bot::Error{"connect failed"}, false, now_);
        return;
      }
      if (a.dialled && !a.up) {
        // The new connection is up: it carries the call unless a hedge beside it came first.
        const CallId call = a.call;
        if (!d_.ready(conn, now_)) {
          trace_ += " idle" + std::to_string(conn);
          busy_.erase(conn);
          attempts_.erase(it);
          return;
        }
        for (const auto& [other, b] : attempts_)
          if (other != conn && b.call == call) {
            EXPECT_FALSE(b.written || b.up) << "one connection carries a call " << call;
          }
        a.up = true;
        return;
      }
      if (reused && what < 2) {
        // The idle connection was found closed before the write.
        const CallId call = a.call;
        attempts_.erase(it);
        gone(conn);
        d_.stale(call, conn, now_);
        return;
      }
      for (const auto& [other, b] : attempts_)
        if (other != conn && b.call == a.call) {
          EXPECT_FALSE(b.written || b.up) << "a call is written on one connection " << a.call;
        }
      a.written = true;
      calls_.at(a.call).written = true;
      d_.written(a.call);
      return;
    }
    const CallId call = a.call;
    attempts_.erase(it);
    const int what = uniform(0, 9);
    ended(call);
    if (what < 2) {
      gone(conn);
      calls_.at(call).lost_after_write = true;
      if (d_.failed(call, conn, bot::Error{"read response: end of stream"}, reused && coin(50), now_) ==
          Dispatcher::Retry::on_fresh_connection)
        calls_.at(call).fresh_resend = true;
      return;
    }
    RateLimitInfo info;
    unsigned status = 204;
    if (what == 2) status = 404;
    if (what == 3) status = 500;
    if (what == 4) {
      status = 429;
      info.limited = true;
      info.retry_after = std::chrono::milliseconds(uniform(1, 1500));
    }
    const bool kept = coin(80);
    trace_ += " answer" + std::to_string(call) + "@" + std::to_string(conn) + (kept ? "k" : "") + std::to_string(status);
    if (kept) {
      busy_.erase(conn);
    } else {
      gone(conn);
    }
    calls_.at(call).last_answered = true;
    calls_.at(call).fresh_resend = false;
    d_.answered(call, conn, status, info, kept, now_);
  }

  // ---- what the pool answers, and its promises ----
  void drain() {
    for (int guard = 0; guard < 100000; ++guard) {
      auto action = d_.next(now_);
      if (!action) break;
      std::visit([&](auto& a) { handle(a); }, *action);
      EXPECT_LE(d_.connections(), kBound + kHedgeRoom);
    }
    check_state();
    const auto wake = d_.wake_at();
    if (wake) {
      EXPECT_GE(*wake, now_ - 1ms) << "nothing left undone for the past";
    }
  }

  void handle(const Dispatcher::Send& s) {
    trace_ += " send" + std::to_string(s.call) + "@" + std::to_string(s.connection) + (s.dial ? "d" : "");
    ASSERT_FALSE(shut_) << "nothing is sent after shutdown";
    auto& c = calls_.at(s.call);
    ASSERT_FALSE(c.done);
    EXPECT_FALSE(c.post && c.lost_after_write) << "a POST written and not answered is never sent again";
    const bool first_committed_send = c.committed_live;
    EXPECT_TRUE(s.dial || !c.fresh_resend) << "a resend after an unanswered reuse goes on a new connection";
    if (s.hedge) {
      // A hedge races the same attempt: its call sits unwritten on a connection still coming up.
      bool racing = false;
      for (const auto& [conn, a] : attempts_) racing |= a.call == s.call && a.dialled && !a.up && !a.written;
      EXPECT_TRUE(racing) << "a hedge only beside a dial still coming up";
      ++hedges_;
      if (!s.dial) {
        for (auto& [conn, a] : attempts_) a.released |= a.call == s.call && a.dialled && !a.up;
      }
    } else if (c.request.give_up_at && !first_committed_send) {
      EXPECT_LT(now_, *c.request.give_up_at) << "nothing goes out after its give_up_at unless committed";
    }
    EXPECT_EQ(s.deadline, now_ + kAttempt);
    if (s.dial) {
      EXPECT_EQ(open_.count(s.connection), 0u);
      if (!s.hedge) {
        EXPECT_LT(open_.size(), kBound) << "a call dials only below the bound";
      }
      open_.insert(s.connection);
    } else {
      EXPECT_EQ(open_.count(s.connection), 1u) << "reused: an open connection";
      EXPECT_EQ(busy_.count(s.connection), 0u) << "reused: an idle one";
    }
    busy_.insert(s.connection);
    EXPECT_LE(open_.size(), kBound + kHedgeRoom)
        << "never more connections than the bound and the hedges' room";
    ++c.sends;
    c.last_answered = false;
    attempts_[s.connection] = Attempt{s.call, s.dial, false, false, s.deadline};
  }

  void handle(const Dispatcher::Fail& f) {
    auto& c = calls_.at(f.call);
    ASSERT_FALSE(c.done) << "every call completes exactly once";
    c.done = true;
    EXPECT_EQ(f.written, c.written);
    EXPECT_FALSE(f.error.text.empty());
  }

  void handle(const Dispatcher::Deliver& d) {
    auto& c = calls_.at(d.call);
    ASSERT_FALSE(c.done) << "every call completes exactly once";
    EXPECT_TRUE(c.last_answered) << "delivered only what an attempt read";
    c.done = true;
  }

  void handle(const Dispatcher::Close& c) {
    trace_ += " close" + std::to_string(c.connection);
    EXPECT_EQ(open_.count(c.connection), 1u);
    if (!shut_) {
      EXPECT_EQ(busy_.count(c.connection), 0u) << "only idle connections are closed";
    }
    open_.erase(c.connection);
    busy_.erase(c.connection);
    attempts_.erase(c.connection);
  }

  void check_state() {
    ASSERT_EQ(d_.connections(), open_.size()) << trace_.substr(trace_.size() > 600 ? trace_.size() - 600 : 0);
    EXPECT_LE(d_.connections(), kBound + kHedgeRoom);
    EXPECT_EQ(d_.busy_connections(), busy_.size());
  }

  bool all_done() const {
    for (const auto& [id, c] : calls_)
      if (!c.done) return false;
    return true;
  }

  std::mt19937 rng_;
  Clock::time_point now_ = Clock::time_point{} + 1000h;
  Dispatcher d_{model_limits()};
  std::map<CallId, CallState> calls_;
  std::map<ConnId, Attempt> attempts_;  // by connection
  std::set<ConnId> open_;
  std::set<ConnId> busy_;
  std::vector<Dispatcher::Request> held_;  // committed starts on their way
  int interactions_ = 0;
  int hedges_ = 0;
  int waits_ = 0;  // committed calls that waited for a connection
  bool shut_ = false;
  std::string trace_;
};

TEST(Dispatcher, ModelBasedRandomRunsKeepEveryPromise) {
  int hedges = 0;
  int waits = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model model(seed);
    for (int i = 0; i < 2000; ++i) {
      model.step();
      if (testing::Test::HasFatalFailure()) return;
    }
    model.finish();
    if (testing::Test::HasFailure()) return;
    hedges += model.hedges();
    waits += model.waits();
  }
  EXPECT_GT(hedges, 0) << "the runs raced slow dials";
  EXPECT_GT(waits, 0) << "committed calls waited for busy connections and dials";
}

TEST(Dispatcher, ModelBasedRunsEndedByShutdown) {
  for (unsigned seed = 100; seed < 120; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model model(seed);
    for (int i = 0; i < 500; ++i) model.step();
    model.shutdown_now();
    if (testing::Test::HasFailure()) return;
  }
}

// ---- a few decisions by hand ----

struct Fixture {
  Dispatcher d{limits()};
  Clock::time_point now = Clock::time_point{} + 1000h;

  std::vector<Dispatcher::Action> drain() {
    std::vector<Dispatcher::Action> out;
    while (auto a = d.next(now)) out.push_back(std::move(*a));
    return out;
  }
  // A request that may go twice (no body that changes anything).
  static Dispatcher::Request get() {
    Dispatcher::Request r;
    r.route = route_for("GET", "/gateway");
    r.may_send_twice = true;
    return r;
  }
  static Dispatcher::Request answer(Clock::time_point give_up_at, int id = 1) {
    Dispatcher::Request r;
    r.route = route_for("POST", "/interactions/" + std::to_string(id) + "/t/callback");
    r.give_up_at = give_up_at;
    return r;
  }
  // An answer on a new connection that is up after `took`, then written: the pool learns a dial.
  std::pair<CallId, Dispatcher::Send> written_on_new(int id, Clock::duration took) {
    const CallId call = d.submit(answer(now + 3s, id), now);
    const auto send = std::get<Dispatcher::Send>(drain().at(0));
    now += took;
    EXPECT_TRUE(d.ready(send.connection, now));
    d.written(call);
    return {call, send};
  }
};

template <class T>
const T* as(const Dispatcher::Action& a) {
  return std::get_if<T>(&a);
}

// A POST whose new connection failed before it was written goes again while its window lasts,
// up to the bound on such attempts; one written is never sent again.
TEST(Dispatcher, UnwrittenPostGoesAgainWrittenOneNever) {
  Fixture f;
  const CallId call = f.d.submit(Fixture::answer(f.now + 3s), f.now);
  auto actions = f.drain();
  ASSERT_EQ(actions.size(), 1u);
  auto send = *as<Dispatcher::Send>(actions[0]);
  EXPECT_TRUE(send.dial);
  EXPECT_EQ(f.d.failed(call, send.connection, bot::Error{"connect failed"}, false, f.now), Dispatcher::Retry::unwritten);
  actions = f.drain();
  ASSERT_EQ(actions.size(), 1u);
  send = *as<Dispatcher::Send>(actions[0]);
  f.d.failed(call, send.connection, bot::Error{"connect failed"}, false, f.now);
  actions = f.drain();
  ASSERT_EQ(actions.size(), 1u);
  send = *as<Dispatcher::Send>(actions[0]);
  f.d.failed(call, send.connection, bot::Error{"connect failed"}, false, f.now);
  actions = f.drain();
  ASSERT_EQ(actions.size(), 1u) << "three attempts in all";
  const auto* fail = as<Dispatcher::Fail>(actions[0]);
  ASSERT_NE(fail, nullptr);
  EXPECT_FALSE(fail->written);

  const CallId written = f.d.submit(Fixture::answer(f.now + 3s, 2), f.now);
  actions = f.drain();
  send = *as<Dispatcher::Send>(actions.at(0));
  f.d.written(written);
  f.d.failed(written, send.connection, bot::Error{"read response: end of stream"}, true, f.now);
  actions = f.drain();
  ASSERT_EQ(actions.size(), 1u);
  fail = as<Dispatcher::Fail>(actions[0]);
  ASSERT_NE(fail, nullptr);
  EXPECT_TRUE(fail->written);
}

// Past its window an unwritten POST is not tried again.
TEST(Dispatcher, UnwrittenPostPastItsWindowFails) {
  Fixture f;
  const CallId call = f.d.submit(Fixture::answer(f.now + 100ms), f.now);
  auto send = *as<Dispatcher::Send>(f.drain().at(0));
  f.now += 200ms;
  f.d.failed(call, send.connection, bot::Error{"connect failed"}, false, f.now);
  auto actions = f.drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_NE(as<Dispatcher::Fail>(actions[0]), nullptr);
}

// Slots: a held one counts at once; a committed start past its give_up_at is sent; one that had
// to queue gives up unwritten at its give_up_at.
TEST(Dispatcher, CommittedStartsAreSentQueuedOnesGiveUp) {
  Fixture f;
  EXPECT_EQ(f.d.free_slots(), kBound);
  for (std::size_t i = 0; i < kBound; ++i) f.d.reserve();
  EXPECT_EQ(f.d.free_slots(), 0u);
  const CallId queued = f.d.submit(Fixture::answer(f.now + 50ms, 99), f.now);
  EXPECT_TRUE(f.drain().empty()) << "no room beyond the held slots";
  f.now += 100ms;
  for (std::size_t i = 0; i < kBound; ++i) {
    auto request = Fixture::answer(f.now - 10ms, static_cast<int>(i));
    request.committed = true;
    f.d.submit(request, f.now);
  }
  std::size_t sends = 0;
  bool queued_failed = false;
  for (const auto& a : f.drain()) {
    if (as<Dispatcher::Send>(a)) ++sends;
    if (const auto* fail = as<Dispatcher::Fail>(a)) {
      EXPECT_EQ(fail->call, queued);
      EXPECT_EQ(fail->error.text, "request not sent: its deadline has passed");
      EXPECT_FALSE(fail->written);
      queued_failed = true;
    }
  }
  EXPECT_EQ(sends, kBound);
  EXPECT_TRUE(queued_failed);
  EXPECT_EQ(f.d.connections(), kBound);
}

// A GET whose reused connection gave no answer goes once more, on a new connection (the server
// may have closed the old one as it was written); once that one has answered (a 429 here), its
// later attempts take an idle connection like any other request instead of dialling again.
TEST(Dispatcher, OnlyTheResendAfterAnUnansweredReuseInsistsOnANewConnection) {
  Fixture f;
  const Dispatcher::Request get = Fixture::get();
  // Two connections up and idle.
  const CallId a = f.d.submit(get, f.now);
  const CallId b = f.d.submit(get, f.now);
  auto dialled = f.drain();
  ASSERT_EQ(dialled.size(), 2u);
  for (const auto& action : dialled) {
    const auto& send = *as<Dispatcher::Send>(action);
    ASSERT_TRUE(f.d.ready(send.connection, f.now));
    f.d.written(send.call);
    f.d.answered(send.call, send.connection, 200, {}, true, f.now);
  }
  EXPECT_EQ(f.drain().size(), 2u);  // both delivered
  EXPECT_NE(a, b);

  const CallId call = f.d.submit(get, f.now);
  const auto reused = *as<Dispatcher::Send>(f.drain().at(0));
  EXPECT_FALSE(reused.dial);
  f.d.written(call);
  EXPECT_EQ(f.d.failed(call, reused.connection, bot::Error{"read response: end of stream"}, true, f.now),
            Dispatcher::Retry::on_fresh_connection);
  const auto resent = f.drain();
  ASSERT_EQ(resent.size(), 1u);
  ASSERT_NE(as<Dispatcher::Send>(resent[0]), nullptr);
  const auto fresh = *as<Dispatcher::Send>(resent[0]);
  EXPECT_TRUE(fresh.dial) << "the resend goes on a new connection, though another is idle";
  ASSERT_TRUE(f.d.ready(fresh.connection, f.now));
  f.d.written(call);
  RateLimitInfo limited;
  limited.limited = true;
  limited.retry_after = 10ms;
  const auto answered = f.d.answered(call, fresh.connection, 429, limited, true, f.now);
  EXPECT_FALSE(answered.final);
  f.now += 20ms;
  const auto again = f.drain();
  ASSERT_EQ(again.size(), 1u);
  const auto* next = as<Dispatcher::Send>(again[0]);
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(next->dial) << "after the 429 an idle connection carries it";
  EXPECT_EQ(f.d.connections(), 2u);
}

// A stale idle connection costs the call nothing: it goes on a new one at once.
TEST(Dispatcher, StaleIdleConnectionIsReplaced) {
  Fixture f;
  const Dispatcher::Request get = Fixture::get();
  const CallId first = f.d.submit(get, f.now);
  auto send = *as<Dispatcher::Send>(f.drain().at(0));
  f.d.written(first);
  f.d.answered(first, send.connection, 200, {}, true, f.now);
  ASSERT_NE(as<Dispatcher::Deliver>(f.drain().at(0)), nullptr);
  const CallId second = f.d.submit(get, f.now);
  auto reuse = *as<Dispatcher::Send>(f.drain().at(0));
  EXPECT_FALSE(reuse.dial);
  EXPECT_EQ(reuse.connection, send.connection);
  f.d.stale(second, reuse.connection, f.now);
  auto fresh = *as<Dispatcher::Send>(f.drain().at(0));
  EXPECT_TRUE(fresh.dial);
  EXPECT_EQ(f.d.connections(), 1u);
}

// Idle connections close on their own: the storm's spares soon, the kept few after idle_max.
TEST(Dispatcher, IdleConnectionsCloseOnTheirOwn) {
  Fixture f;
  std::vector<std::pair<CallId, ConnId>> sent;
  for (int i = 0; i < 4; ++i) {
    Dispatcher::Request get;
    get.route = route_for("GET", "/gateway");
    const CallId id = f.d.submit(get, f.now);
    for (const auto& a : f.drain())
      if (const auto* s = as<Dispatcher::Send>(a)) sent.emplace_back(id, s->connection);
  }
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& [call, conn] : sent) f.d.answered(call, conn, 200, {}, true, f.now);
  f.drain();
  EXPECT_EQ(f.d.connections(), 4u);
  ASSERT_TRUE(f.d.wake_at().has_value());
  EXPECT_EQ(*f.d.wake_at(), f.now + limits().spare_idle);
  f.now += limits().spare_idle;
  auto closed = f.drain();
  EXPECT_EQ(closed.size(), 2u);
  EXPECT_TRUE(as<Dispatcher::Close>(closed.back())->trim) << "back to its few after a storm";
  EXPECT_EQ(f.d.connections(), 2u);
  f.now += limits().idle_max;
  f.drain();
  EXPECT_EQ(f.d.connections(), 0u);
  EXPECT_FALSE(f.d.wake_at().has_value());
}

// A new connection still coming up after twice the fastest dial seen (at least hedge_min) is
// raced by another; the first up carries the call, the other is idle once up and carries the next.
// Either may fail first: the call waits for the other, nothing is sent twice.
TEST(Dispatcher, ASlowDialIsRacedByAnotherAndTheFirstUpCarriesTheCall) {
  enum class Then { hedge_up_first, slow_one_fails, hedge_fails };
  for (const Then then : {Then::hedge_up_first, Then::slow_one_fails, Then::hedge_fails}) {
    SCOPED_TRACE(static_cast<int>(then));
    Fixture f;
    // One dial of 40 ms teaches the pool what a clean dial costs: hedges after 100 ms (the floor).
    const auto [first, first_send] = f.written_on_new(1, 40ms);
    f.d.answered(first, first_send.connection, 204, {}, false, f.now);
    f.drain();

    const CallId call = f.d.submit(Fixture::answer(f.now + 3s, 2), f.now);
    const auto slow = *as<Dispatcher::Send>(f.drain().at(0));
    ASSERT_TRUE(slow.dial);
    EXPECT_FALSE(slow.hedge);
    ASSERT_TRUE(f.d.wake_at().has_value());
    EXPECT_EQ(*f.d.wake_at(), f.now + kHedgeMin);
    f.now += kHedgeMin - 1ms;
    EXPECT_TRUE(f.drain().empty()) << "not before its delay";
    f.now += 1ms;
    auto actions = f.drain();
    ASSERT_EQ(actions.size(), 1u);
    const auto hedge = *as<Dispatcher::Send>(actions[0]);
    EXPECT_EQ(hedge.call, call);
    EXPECT_TRUE(hedge.dial);
    EXPECT_TRUE(hedge.hedge);
    EXPECT_NE(hedge.connection, slow.connection);
    EXPECT_EQ(f.d.connections(), 2u);
    EXPECT_EQ(f.d.busy_connections(), 2u);
    EXPECT_EQ(f.d.attempts_in_flight(), 1u) << "a raced pair is one attempt";
    f.now += 100ms;
    EXPECT_TRUE(f.drain().empty()) << "one hedge per attempt";

    ConnId carrier = hedge.connection;
    switch (then) {
      case Then::hedge_up_first:
        EXPECT_TRUE(f.d.ready(hedge.connection, f.now));
        f.d.written(call);
        EXPECT_FALSE(f.d.ready(slow.connection, f.now + 500ms)) << "the slow one is up last: idle";
        break;
      case Then::slow_one_fails:
        EXPECT_EQ(f.d.failed(call, slow.connection, bot::Error{"connect failed"}, false, f.now),
                  Dispatcher::Retry::other_leg);
        EXPECT_TRUE(f.drain().empty()) << "neither sent again nor failed: the hedge still comes up";
        EXPECT_TRUE(f.d.ready(hedge.connection, f.now));
        f.d.written(call);
        break;
      case Then::hedge_fails:
        EXPECT_EQ(f.d.failed(call, hedge.connection, bot::Error{"connect failed"}, false, f.now),
                  Dispatcher::Retry::other_leg);
        EXPECT_TRUE(f.drain().empty());
        EXPECT_TRUE(f.d.ready(slow.connection, f.now));
        f.d.written(call);
        carrier = slow.connection;
        break;
    }
    f.d.answered(call, carrier, 204, {}, true, f.now + 600ms);
    actions = f.drain();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_NE(as<Dispatcher::Deliver>(actions[0]), nullptr);
    EXPECT_EQ(f.d.busy_connections(), 0u);
    const std::size_t open = then == Then::hedge_up_first ? 2u : 1u;
    EXPECT_EQ(f.d.connections(), open);
  }
}

// With an idle connection at hand, the slow dial's call goes on it at once; a call written is
// never raced, and the slow connection carries the next call once it is up.
TEST(Dispatcher, ASlowDialsCallTakesAnIdleConnection) {
  Fixture f;
  const auto [a, a_send] = f.written_on_new(1, 40ms);
  // b waits for the one connection's answer; c dials one of its own, which is slow.
  const CallId b = f.d.submit(Fixture::answer(f.now + 3s, 2), f.now);
  const CallId c = f.d.submit(Fixture::answer(f.now + 3s, 3), f.now);
  auto actions = f.drain();
  ASSERT_EQ(actions.size(), 2u);
  const auto b_send = *as<Dispatcher::Send>(actions[0]);
  const auto c_send = *as<Dispatcher::Send>(actions[1]);
  ASSERT_EQ(b_send.call, b);
  ASSERT_TRUE(f.d.ready(b_send.connection, f.now + 40ms));
  f.d.written(b);  // written: never raced
  ASSERT_EQ(c_send.call, c);
  f.d.answered(a, a_send.connection, 204, {}, true, f.now + 60ms);
  f.now += 150ms;
  actions = f.drain();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_NE(as<Dispatcher::Deliver>(actions[0]), nullptr);
  const auto hedge = *as<Dispatcher::Send>(actions[1]);
  EXPECT_EQ(hedge.call, c);
  EXPECT_EQ(hedge.connection, a_send.connection);
  EXPECT_FALSE(hedge.dial);
  EXPECT_TRUE(hedge.hedge);
  f.d.written(c);
  EXPECT_FALSE(f.d.ready(c_send.connection, f.now + 1s)) << "its call went out: idle";
  f.now += 1s;
  const CallId d = f.d.submit(Fixture::answer(f.now + 3s, 4), f.now);
  const auto d_send = *as<Dispatcher::Send>(f.drain().at(0));
  EXPECT_EQ(d_send.call, d);
  EXPECT_EQ(d_send.connection, c_send.connection) << "the newest idle connection";
  EXPECT_FALSE(d_send.dial);
  EXPECT_EQ(f.d.connections(), 3u);
}


// A kept-alive connection expected to answer before a new one could be up carries the next call;
// one that has gone quiet past its expected answer is not waited for.
TEST(Dispatcher, ACallWaitsForABusyConnectionOnlyWhileItIsDueSoonerThanADial) {
  Fixture f;
  // Learned: a dial takes 100 ms, an answer 20 ms.
  const auto [first, first_send] = f.written_on_new(1, 100ms);
  f.now += 20ms;
  f.d.answered(first, first_send.connection, 204, {}, true, f.now);
  f.drain();
  const CallId a = f.d.submit(Fixture::answer(f.now + 3s, 2), f.now);
  auto actions = f.drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_FALSE(as<Dispatcher::Send>(actions[0])->dial);
  f.d.written(a);
  const CallId b = f.d.submit(Fixture::answer(f.now + 3s, 3), f.now);
  EXPECT_TRUE(f.drain().empty()) << "the busy connection is due in 20 ms, a new one in 100";
  const auto wake = f.d.wake_at();
  ASSERT_TRUE(wake.has_value());
  // Overdue past its answer time by the larger of that, a dial's time and the floor.
  EXPECT_EQ(*wake, f.now + 20ms + 100ms) << "looks again when the busy one is overdue";
  f.now += 15ms;
  f.d.answered(a, first_send.connection, 204, {}, true, f.now);
  actions = f.drain();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_NE(as<Dispatcher::Deliver>(actions[0]), nullptr);
  const auto b_send = *as<Dispatcher::Send>(actions[1]);
  EXPECT_EQ(b_send.call, b);
  EXPECT_EQ(b_send.connection, first_send.connection);
  EXPECT_FALSE(b_send.dial);
  f.d.written(b);
  // b's answer never comes: past its due time the next call dials.
  const CallId c = f.d.submit(Fixture::answer(f.now + 3s, 4), f.now);
  EXPECT_TRUE(f.drain().empty());
  f.now = *f.d.wake_at();
  actions = f.drain();
  ASSERT_EQ(actions.size(), 1u);
  const auto c_send = *as<Dispatcher::Send>(actions[0]);
  EXPECT_EQ(c_send.call, c);
  EXPECT_TRUE(c_send.dial);
}

// A burst's dials start a few at a time and grow with the connections up, every call carried.
TEST(Dispatcher, DialsInFlightGrowWithTheConnectionsUp) {
  DispatchLimits l = limits();
  l.dial_floor = 2;
  Dispatcher d{l};
  auto now = Clock::time_point{} + 1000h;
  std::vector<CallId> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(d.submit(Fixture::answer(now + 3s, i + 1), now));
  const auto sends = [&] {
    std::vector<Dispatcher::Send> out;
    while (auto a = d.next(now)) {
      if (const auto* s = as<Dispatcher::Send>(*a)) out.push_back(*s);
    }
    return out;
  };
  auto first = sends();
  ASSERT_EQ(first.size(), 2u) << "two dials at first";
  EXPECT_TRUE(first[0].dial && first[1].dial);
  EXPECT_GE(d.wake_at().value_or(now + 1h), now + kHedgeMin) << "no dial before one ends or is slow";
  now += 30ms;
  ASSERT_TRUE(d.ready(first[0].connection, now));
  d.written(first[0].call);
  auto second = sends();
  ASSERT_EQ(second.size(), 1u) << "one up, one dialling: room for one more";
  ASSERT_TRUE(d.ready(first[1].connection, now));
  d.written(first[1].call);
  auto third = sends();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].call, calls[3]);
  EXPECT_EQ(d.attempts_in_flight(), 4u);
}

}  // namespace
}  // namespace discord
