// The gateway session against the local stand-in over real loopback sockets: Identify, heartbeats,
// zombie detection, resume with replay, op 7 and op 9, close codes, compressed and broken frames,
// failed dials with backoff, TLS and shutdown. Every timeout is shrunk through Timeouts.
#include "discord/gateway.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <zlib.h>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "discord/tls.h"
#include "metrics.h"
#include "support/standin.h"
#include "support/stderr_capture.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using discord::GatewayOptions;
using discord::GatewaySession;
using nlohmann::json;
using standin::FakeDiscord;
using standin::StderrCapture;

constexpr std::uint64_t kIntents = 513;
constexpr const char* kClientName = "attendance-bot";
// Long enough for any loopback step on a loaded CI machine, short enough to fail fast.
constexpr auto kWait = 10s;
// How long a test watches for something that must not happen (a reconnect, a callback).
constexpr auto kQuiet = 300ms;

std::string bot_token() { return standin::token_for(1234567890123456789ULL); }

// The value of key=... in a log line (bare or quoted), or "" when absent.
std::string attr(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  std::size_t i = at + key.size() + 2;
  if (i < line.size() && line[i] == '"') {
    std::string value;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value.push_back(line[i]);
    }
    return value;
  }
  return line.substr(i, line.find(' ', i) - i);
}

standin::Options beating_every(std::chrono::milliseconds interval) {
  standin::Options options;
  options.heartbeat_interval = interval;
  return options;
}

standin::Options tls_with(const standin::TestPki& pki) {
  standin::Options options;
  options.tls = true;
  options.cert_file = pki.cert_file;
  options.key_file = pki.key_file;
  return options;
}

using discord::InteractionEvent;
using discord::SessionState;
using discord::SessionStatus;

// What the session handed on: the interactions (their ids) and every status.
struct Seen {
  std::vector<std::uint64_t> interactions;
  std::vector<SessionStatus> statuses;
};

std::uint64_t id_of(const InteractionEvent& e) {
  if (const auto* click = std::get_if<discord::MessageComponentEvent>(&e)) return click->id;
  if (const auto* command = std::get_if<discord::ApplicationCommandEvent>(&e)) return command->id;
  return 0;
}

// A click as Discord sends it, with interaction id `id`.
json click(std::uint64_t id) {
  return standin::component_interaction(std::to_string(id), "tok-" + std::to_string(id), "attend",
                                        "1200000000000000005",
                                        "Will you attend?\nAttending:\nNot Attending:", standin::Member{});
}

class GatewayTest : public testing::Test {
 protected:
  static discord::Timeouts fast() {
    discord::Timeouts t;
    t.tcp_connect = 2s;
    t.tls_handshake = 2s;
    t.ws_upgrade = 2s;
    t.hello_wait = 2s;
    t.close_grace = 2s;  // tests of the grace itself shrink it; others must not depend on it
    t.dial_backoff_step = 20ms;
    t.dial_backoff_max = 60ms;
    t.identify_min_interval = 0ms;
    t.invalid_session_wait_min = 10ms;
    t.invalid_session_wait_max = 20ms;
    t.short_session_backoff_min = 20ms;
    t.short_session_identify_max = 160ms;
    t.short_session_resume_max = 80ms;
    return t;
  }

  void SetUp() override {
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    join_refreshers();
    session_.reset();
    work_.reset();
    io_.stop();
    io_thread_.join();
  }

  void serve(standin::Options options = {}) {
    options.token = bot_token();
    server_ = std::make_unique<FakeDiscord>(options);
  }

  discord::GatewayHandlers recording() {
    discord::GatewayHandlers handlers;
    handlers.on_interaction = [this](InteractionEvent&& e) {
      std::lock_guard lock(mu_);
      seen_.interactions.push_back(id_of(e));
    };
    handlers.on_status = [this](const SessionStatus& s) {
      std::lock_guard lock(mu_);
      seen_.statuses.push_back(s);
    };
    if (refresh_answer_) {
      // Answers from a thread of its own, as the client's REST thread would.
      handlers.refresh_url = [this](std::function<void(std::optional<discord::Url>)> done) {
        std::lock_guard lock(mu_);
        ++refreshes_;
        refreshers_.emplace_back([answer = refresh_answer_(), done = std::move(done)] {
          if (!answer) return done(std::nullopt);
          auto url = discord::parse_url(*answer);
          done(url ? std::optional<discord::Url>(url.value()) : std::nullopt);
        });
      };
    }
    if (starts_answer_) {
      handlers.read_session_starts = [this](std::function<void(std::optional<discord::SessionStartLimit>)> done) {
        std::lock_guard lock(mu_);
        ++starts_readings_;
        refreshers_.emplace_back([answer = starts_answer_(), done = std::move(done)] { done(answer); });
      };
    }
    return handlers;
  }

  void join_refreshers() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(refreshers_);
    }
    for (auto& t : threads) t.join();
  }
  int refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }

  void start(discord::Timeouts timeouts = fast(), const std::string& url = "", double random = 0.5,
             std::shared_ptr<asio::ssl::context> tls = nullptr, const std::string& token = bot_token()) {
    auto parsed = discord::parse_url(url.empty() ? server_->gateway_url() : url);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    GatewayOptions options{parsed.value(), token, kIntents, kClientName, timeouts, start_limit_};
    options.random = [random] { return random; };
    session_ = std::make_unique<GatewaySession>(io_, std::move(tls), std::move(options), recording());
    session_->start([this] { ++connected_; });
  }

  // A fresh session (and its record) for a test that repeats a scenario.
  void restart(discord::Timeouts timeouts = fast()) {
    session_.reset();
    {
      std::lock_guard lock(mu_);
      seen_ = {};
    }
    connected_ = 0;
    start(timeouts);
  }

  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::uint64_t> interactions() { return seen().interactions; }
  std::vector<SessionState> states() {
    std::vector<SessionState> out;
    for (const auto& s : seen().statuses) out.push_back(s.state);
    return out;
  }
  // How often the session became active after the given handshake: READY after identifying,
  // RESUMED after resuming.
  int became_active_from(SessionState from) {
    const auto all = states();
    int n = 0;
    for (std::size_t i = 1; i < all.size(); ++i)
      n += all[i] == SessionState::active && all[i - 1] == from ? 1 : 0;
    return n;
  }
  bool wait_ready(int n = 1) {
    return FakeDiscord::wait_until([&] { return became_active_from(SessionState::identifying) >= n; }, kWait);
  }
  bool wait_resumed(int n = 1) {
    return FakeDiscord::wait_until([&] { return became_active_from(SessionState::resuming) >= n; }, kWait);
  }
  bool wait_interaction(std::uint64_t id) {
    return FakeDiscord::wait_until(
        [&] {
          for (auto got : interactions())
            if (got == id) return true;
          return false;
        },
        kWait);
  }
  // Waits until the session saw `seq`: the next heartbeat request is answered with it.
  bool wait_seq_seen(std::int64_t seq) {
    return FakeDiscord::wait_until(
        [&] {
          server_->send_heartbeat_request();
          return FakeDiscord::wait_until(
              [&] {
                const auto beats = server_->heartbeats();
                return !beats.empty() && beats.back() == seq;
              },
              50ms);
        },
        kWait);
  }
  void dead_peer_is_resumed_within_two_beats(bool clicks_flow);

  std::unique_ptr<FakeDiscord> server_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(io_)};
  std::thread io_thread_;
  std::unique_ptr<GatewaySession> session_;
  std::atomic<int> connected_{0};
  std::mutex mu_;
  Seen seen_;
  // When set, the session gets a refresh_url handler answering with this (nothing: a failed
  // lookup). Called with mu_ held.
  std::function<std::optional<std::string>()> refresh_answer_;
  // Discord's count of session starts as read at start, and as the later readings answer.
  std::optional<discord::SessionStartLimit> start_limit_;
  std::function<std::optional<discord::SessionStartLimit>()> starts_answer_;
  int starts_readings_ = 0;  // guarded by mu_
  int refreshes_ = 0;                   // guarded by mu_
  std::vector<std::thread> refreshers_;  // guarded by mu_
};

TEST_F(GatewayTest, IdentifiesWithTheDocumentedPayloadAtTheVersionedAddress) {
  serve();
  start(fast(), server_->gateway_url() + "/gw?client=test");
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(connected_.load(), 1);

  ASSERT_EQ(server_->identifies().size(), 1u);
  const json expected = {
      {"op", 2},
      {"d",
       {{"token", bot_token()},
        {"properties", {{"os", "linux"}, {"browser", kClientName}, {"device", kClientName}}},
        {"compress", true},
        {"large_threshold", 50},
        {"shard", {0, 1}},
        {"intents", 513}}},
  };
  EXPECT_EQ(server_->identifies()[0], expected);
  const auto requests = server_->gateway_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/gw?client=test&v=10&encoding=json");

  // A resume goes to READY's resume_gateway_url, which has no path or query of its own.
  server_->drop_gateway();
  ASSERT_TRUE(wait_resumed());
  ASSERT_EQ(server_->gateway_requests().size(), 2u);
  EXPECT_EQ(server_->gateway_requests()[1].target, "/?v=10&encoding=json");
  EXPECT_EQ(server_->resumes()[0]["d"]["session_id"], server_->session_id());
  EXPECT_EQ(connected_.load(), 1);  // once, for the first handshake only
}

TEST_F(GatewayTest, StatusFollowsEveryChangeOfTheSessionOnce) {
  serve();
  start();
  ASSERT_TRUE(wait_ready());
  server_->drop_gateway();
  ASSERT_TRUE(wait_resumed());
  server_->close_gateway(4004, "Authentication failed.");
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return session_->fatally_closed(); }, kWait));
  using S = SessionState;
  EXPECT_EQ(states(), (std::vector<S>{S::connecting, S::identifying, S::active, S::disconnected,
                                      S::connecting, S::resuming, S::active, S::fatally_closed}));
  const auto last = seen().statuses.back();
  EXPECT_EQ(last.close_code, 4004);
  EXPECT_EQ(last.close_reason, "Authentication failed.");
}

TEST_F(GatewayTest, HeartbeatsCarryTheLastSequenceAndAreAcknowledged) {
  serve(beating_every(100ms));
  server_->set_guild_traffic(false);
  start();
  ASSERT_TRUE(wait_ready());
  server_->dispatch("GUILD_CREATE", {{"id", "1"}});
  const auto last = server_->dispatch("MESSAGE_CREATE", {{"id", "2"}});

  const auto start_count = server_->heartbeat_count();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return server_->heartbeat_count() >= start_count + 4; }, kWait));
  // Four beats at a 100 ms interval take at least three intervals.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 280ms);
  EXPECT_EQ(server_->heartbeats().back(), last);  // ignored events count all the same
  for (const auto& beat : server_->heartbeats())
    EXPECT_TRUE(beat.is_number_integer() || beat.is_null()) << beat;
  // Acknowledged beats keep the connection: no zombie close, no second connection.
  EXPECT_TRUE(server_->client_close_codes().empty());
  EXPECT_EQ(server_->gateway_connections(), 1);
}

TEST_F(GatewayTest, AnswersAHeartbeatRequestAtOnce) {
  // jitter 0.999 puts the first regular beat about a minute away.
  serve(beating_every(60s));
  server_->set_guild_traffic(false);
  start(fast(), "", 0.999);
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(server_->heartbeat_count(), 0);
  server_->send_heartbeat_request();
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return server_->heartbeat_count() == 1; }, 2s));
  EXPECT_EQ(server_->heartbeats()[0], 1);  // READY's sequence number
  EXPECT_EQ(server_->gateway_connections(), 1);
}

TEST_F(GatewayTest, ZombieConnectionIsClosedResumablyAndResumed) {
  serve(beating_every(100ms));
  StderrCapture log;
  start();
  ASSERT_TRUE(wait_ready());
  const auto seq = server_->dispatch("INTERACTION_CREATE", click(11));
  ASSERT_TRUE(wait_interaction(11));
  server_->set_ack_heartbeats(false);
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return !server_->client_close_codes().empty(); }, kWait));
  server_->set_ack_heartbeats(true);
  const auto code = server_->client_close_codes().front();
  EXPECT_NE(code, 1000);  // 1000 and 1001 would end the session on Discord's side
  EXPECT_NE(code, 1001);

  ASSERT_TRUE(wait_resumed());
  ASSERT_GE(server_->resumes().size(), 1u);
  EXPECT_EQ(server_->resumes()[0],
            (json{{"op", 6},
                  {"d", {{"token", bot_token()}, {"session_id", server_->session_id()}, {"seq", seq}}}}));
  EXPECT_EQ(server_->identify_count(), 1);
  EXPECT_FALSE(log.lines("WARN", "gateway heartbeat not acknowledged").empty()) << log.text();
}

// A dead peer behind a live NAT neither acknowledges nor answers the close frame: the session
// must not wait for it beyond close_grace. With `clicks_flow`, clicks keep coming on Discord's
// side meanwhile: none of them arrives, so the zombie is found as on a quiet connection, and the
// Resume replays every one of them.
void GatewayTest::dead_peer_is_resumed_within_two_beats(bool clicks_flow) {
  constexpr auto kInterval = 100ms;
  constexpr auto kMargin = 700ms;  // dial, Resume and RESUMED on loopback, on a loaded machine
  serve(beating_every(kInterval));
  auto timeouts = fast();
  timeouts.close_grace = 50ms;
  StderrCapture log;
  start(timeouts);
  ASSERT_TRUE(wait_ready());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> last{0};
  std::thread clicker;
  if (clicks_flow) {
    clicker = std::thread([&] {
      for (std::uint64_t id = 100; !stop.load(); ++id) {
        server_->dispatch("INTERACTION_CREATE", click(id));
        last = id;
        std::this_thread::sleep_for(2ms);
      }
    });
    // A clicker that never ran would leave the join below waiting for nothing: it runs by now.
    if (!wait_interaction(120)) stop = true;
  }
  server_->freeze_gateway();
  server_->set_ack_heartbeats(false);
  const auto frozen = std::chrono::steady_clock::now();
  const bool resumed = FakeDiscord::wait_until([&] { return server_->resume_count() >= 1; }, kWait);
  const auto took = std::chrono::steady_clock::now() - frozen;
  server_->set_ack_heartbeats(true);
  stop = true;
  if (clicker.joinable()) clicker.join();
  ASSERT_TRUE(resumed);
  ASSERT_TRUE(wait_resumed());
  EXPECT_LE(took, kInterval * 2 + timeouts.close_grace + kMargin)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  if (clicks_flow) {
    EXPECT_TRUE(wait_interaction(last.load())) << "the clicks sent while the connection was dead are replayed";
  }
  EXPECT_EQ(log.lines("WARN", "gateway heartbeat not acknowledged").size(), 1u) << log.text();
  EXPECT_EQ(server_->identify_count(), 1);
}

TEST_F(GatewayTest, ZombieWithADeadPeerIsResumedWithinTwoBeatsAndTheGrace) {
  dead_peer_is_resumed_within_two_beats(false);
}

TEST_F(GatewayTest, ZombieIsFoundWithinTwoBeatsWhileClicksFlow) { dead_peer_is_resumed_within_two_beats(true); }

// A connection that goes on delivering clicks but never acknowledges a beat again is a zombie
// once the bound on a backlog's hold has passed, and not before: a backlog may hold an ACK back.
TEST_F(GatewayTest, DeliveringWithoutAcknowledgingIsAZombieOnceTheBacklogBoundPasses) {
  constexpr auto kInterval = 100ms;
  constexpr auto kBound = 600ms;
  constexpr auto kMargin = 700ms;  // a beat's slot, dial, Resume and RESUMED on a loaded machine
  serve(beating_every(kInterval));
  auto timeouts = fast();
  timeouts.close_grace = 50ms;
  timeouts.ack_backlog_max = kBound;
  StderrCapture log;
  start(timeouts);
  ASSERT_TRUE(wait_ready());
  std::atomic<bool> stop{false};
  std::thread clicker([&] {
    for (std::uint64_t id = 100; !stop.load(); ++id) {
      server_->dispatch("INTERACTION_CREATE", click(id));
      std::this_thread::sleep_for(5ms);
    }
  });
  server_->set_ack_heartbeats(false);
  const auto unacked = std::chrono::steady_clock::now();
  const bool resumed = FakeDiscord::wait_until([&] { return server_->resume_count() >= 1; }, kWait);
  const auto took = std::chrono::steady_clock::now() - unacked;
  server_->set_ack_heartbeats(true);
  stop = true;
  clicker.join();
  ASSERT_TRUE(resumed);
  EXPECT_GE(took, kBound) << "delivering, it was given the bound";
  EXPECT_LE(took, kBound + kInterval + timeouts.close_grace + kMargin)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(server_->identify_count(), 1);
}

TEST_F(GatewayTest, ReconnectRequestFromAPeerThatThenFallsSilentIsNotWaitedFor) {
  serve();
  auto timeouts = fast();
  // The freeze below must reach the stand-in while the old connection still waits out the
  // grace (a freeze landing later would silence the new connection instead): the grace covers
  // this thread being preempted between the two calls on a loaded machine.
  timeouts.close_grace = 250ms;
  // The resume after the grace: one loopback dial and Resume, given several scheduler slices.
  constexpr auto kResumeMargin = 750ms;
  start(timeouts);
  ASSERT_TRUE(wait_ready());
  const auto t0 = std::chrono::steady_clock::now();
  server_->send_reconnect();
  server_->freeze_gateway();  // the close frame the client answers with meets no answer
  ASSERT_TRUE(wait_resumed());
  // fast()'s 2 s TCP and WebSocket limits would be what ended a wait not bounded by the grace.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, timeouts.close_grace + kResumeMargin);
}

TEST_F(GatewayTest, DroppedConnectionResumesWithEveryMissedEventOnce) {
  serve();
  start();
  ASSERT_TRUE(wait_ready());
  server_->dispatch("INTERACTION_CREATE", click(1));
  server_->dispatch("MESSAGE_CREATE", {{"n", 1}});
  server_->dispatch("INTERACTION_CREATE", click(2));
  ASSERT_TRUE(wait_interaction(2));
  const auto seq_before_drop = server_->last_seq();

  server_->drop_gateway();
  server_->dispatch("INTERACTION_CREATE", click(3));
  server_->dispatch("INTERACTION_CREATE", click(4));
  ASSERT_TRUE(wait_resumed());
  server_->dispatch("INTERACTION_CREATE", click(5));
  ASSERT_TRUE(wait_interaction(5));

  // Each click once, in order: nothing lost, nothing doubled.
  EXPECT_EQ(interactions(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(server_->resumes().size(), 1u);
  EXPECT_EQ(server_->resumes()[0]["d"]["seq"], seq_before_drop);
  EXPECT_EQ(server_->identify_count(), 1);
}

TEST_F(GatewayTest, ABrokenInteractionIsLoggedAndItsSequenceStillCounts) {
  serve();
  server_->set_guild_traffic(false);
  StderrCapture log;
  start();
  ASSERT_TRUE(wait_ready());
  json bad = click(7);
  bad.erase("token");
  const auto seq = server_->dispatch("INTERACTION_CREATE", bad);
  ASSERT_TRUE(
      FakeDiscord::wait_until([&] { return !log.lines("WARN", "interaction skipped").empty(); }, kWait));
  EXPECT_EQ(attr(log.lines("WARN", "interaction skipped")[0], "err"), "interaction has no token");
  EXPECT_TRUE(interactions().empty());
  // Not replayed after a resume: the session had counted it.
  server_->drop_gateway();
  ASSERT_TRUE(wait_resumed());
  EXPECT_EQ(server_->resumes()[0]["d"]["seq"], seq);
}

TEST_F(GatewayTest, ReconnectRequestClosesResumablyAndResumes) {
  serve();
  start();
  ASSERT_TRUE(wait_ready());
  server_->send_reconnect();
  ASSERT_TRUE(wait_resumed());
  ASSERT_EQ(server_->client_close_codes().size(), 1u);
  EXPECT_NE(server_->client_close_codes()[0], 1000);
  EXPECT_NE(server_->client_close_codes()[0], 1001);
  EXPECT_EQ(server_->resume_count(), 1);
  EXPECT_EQ(server_->identify_count(), 1);
  EXPECT_EQ(server_->gateway_connections(), 2);
}

TEST_F(GatewayTest, ResumableInvalidSessionResumes) {
  serve();
  start();
  ASSERT_TRUE(wait_ready());
  server_->send_invalid_session(true);
  ASSERT_TRUE(wait_resumed());
  EXPECT_EQ(server_->resume_count(), 1);
  EXPECT_EQ(server_->identify_count(), 1);
}

TEST_F(GatewayTest, InvalidSessionIdentifiesAfreshNoSoonerThanTheIdentifySpacing) {
  serve();
  server_->set_guild_traffic(false);
  auto timeouts = fast();
  timeouts.identify_min_interval = 400ms;
  start(timeouts);
  ASSERT_TRUE(wait_ready());
  const auto first_ready = std::chrono::steady_clock::now();
  server_->send_invalid_session(false);
  ASSERT_TRUE(wait_ready(2));
  // The invalid-session wait alone is 10-20 ms; the spacing holds the Identify back.
  EXPECT_GE(std::chrono::steady_clock::now() - first_ready, 300ms);
  EXPECT_EQ(server_->identify_count(), 2);
  EXPECT_EQ(server_->resume_count(), 0);
  // The new session counts from 1 again.
  EXPECT_TRUE(wait_seq_seen(1));
}

// Discord ends every session a moment after READY: each reconnect waits longer than the last
// (the first at once, then doubling from the minimum up to the cap) instead of identifying in a
// loop. The waits are read from the log, so the test holds on a slow machine.
class GatewaySessionEndTest : public GatewayTest, public testing::WithParamInterface<standin::SessionEnd> {};

TEST_P(GatewaySessionEndTest, SessionsEndedRightAfterReadyBackOffToTheCap) {
  serve();
  server_->set_guild_traffic(false);
  server_->set_end_sessions_after_ready(20ms, GetParam());
  const auto timeouts = fast();
  StderrCapture log;
  start(timeouts);
  constexpr int kIdentifies = 7;
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return server_->identify_count() >= kIdentifies; }, kWait))
      << log.text();
  std::vector<std::string> waits;
  std::istringstream in(log.text());
  for (std::string line; std::getline(in, line);) {
    const bool ended = line.find(" gateway close received") != std::string::npos ||
                       line.find(" gateway session invalidated") != std::string::npos;
    if (ended) waits.push_back(attr(line, "retry_in"));
  }
  ASSERT_GE(waits.size(), 6u) << log.text();
  waits.resize(6);
  if (GetParam() == standin::SessionEnd::invalid_session) {
    // Discord's own 10-20 ms (15 ms at 0.5) until the backoff passes it.
    EXPECT_EQ(waits, (std::vector<std::string>{"15ms", "20ms", "40ms", "80ms", "160ms", "160ms"}));
  } else {
    EXPECT_EQ(waits, (std::vector<std::string>{"0s", "20ms", "40ms", "80ms", "160ms", "160ms"}));
  }
  EXPECT_EQ(server_->resume_count(), 0);
  EXPECT_FALSE(session_->fatally_closed());
}

INSTANTIATE_TEST_SUITE_P(Endings, GatewaySessionEndTest,
                         testing::Values(standin::SessionEnd::close_4009, standin::SessionEnd::close_4007,
                                         standin::SessionEnd::invalid_session),
                         [](const auto& p) {
                           switch (p.param) {
                             case standin::SessionEnd::close_4009:
                               return std::string("close_4009");
                             case standin::SessionEnd::close_4007:
                               return std::string("close_4007");
                             case standin::SessionEnd::invalid_session:
                               break;
                           }
                           return std::string("invalid_session");
                         });

// Every Identify answered with op 9, as Discord does when identifies come too fast: the same
// growing waits, and no session ever starts.
TEST_F(GatewayTest, IdentifiesAnsweredWithInvalidSessionBackOff) {
  serve();
  server_->set_identify_rate_limit(true);
  server_->set_identify_rate_window(1h);  // after the first, every Identify is too soon
  StderrCapture log;
  start();
  ASSERT_TRUE(wait_ready());
  server_->close_gateway(4009, "Session timed out.");
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return server_->identify_count() >= 6; }, kWait)) << log.text();
  const auto invalidated = log.lines("INFO", "gateway session invalidated");
  ASSERT_GE(invalidated.size(), 4u) << log.text();
  std::vector<std::string> waits;
  for (std::size_t i = 0; i < 4; ++i) waits.push_back(attr(invalidated[i], "retry_in"));
  // 4009 after a short session was the first; these are the 2nd to 5th short ones in a row.
  EXPECT_EQ(waits, (std::vector<std::string>{"20ms", "40ms", "80ms", "160ms"}));
  EXPECT_EQ(became_active_from(SessionState::identifying), 1);
}

// The identify budget runs out: one ERROR line with when it may go on, a status that says the
// same, and no Identify past the budget (the stand-in, lowered to Discord's limit just above it,
// would end the session for good with 4004).
TEST_F(GatewayTest, IdentifyBudgetRunsOutAndTheSessionWaits) {
  serve();
  server_->set_guild_traffic(false);
  server_->set_identify_daily_limit(4);
  server_->set_end_sessions_after_ready(20ms, standin::SessionEnd::close_4009);
  auto timeouts = fast();
  timeouts.identify_budget = 3;
  StderrCapture log;
  const auto started = std::chrono::system_clock::now();
  start(timeouts);
  ASSERT_TRUE(
      FakeDiscord::wait_until([&] { return !log.lines("ERROR", "identify budget exhausted, waiting").empty(); },
                              kWait))
      << log.text();
  EXPECT_FALSE(FakeDiscord::wait_until([&] { return server_->identify_count() > 3; }, kQuiet));
  EXPECT_EQ(server_->identify_count(), 3);
  EXPECT_EQ(server_->identifies_counted(), 3);
  EXPECT_FALSE(session_->fatally_closed());
  const auto errors = log.lines("ERROR", "identify budget exhausted, waiting");
  ASSERT_EQ(errors.size(), 1u) << log.text();
  EXPECT_EQ(attr(errors[0], "used"), "3");
  // The local time a day after the first Identify, to the second.
  const auto until = attr(errors[0], "until");
  ASSERT_EQ(until.size(), 19u) << errors[0];
  const auto day_later = started + 24h;
  const std::time_t t = std::chrono::system_clock::to_time_t(day_later);
  std::tm local{};
  localtime_r(&t, &local);
  char expected_day[16];
  ASSERT_GT(std::strftime(expected_day, sizeof expected_day, "%Y-%m-%d", &local), 0u);
  EXPECT_EQ(until.substr(0, 10), expected_day);

  const auto statuses = seen().statuses;
  ASSERT_FALSE(statuses.empty());
  const auto& last = statuses.back();
  EXPECT_EQ(last.state, SessionState::disconnected);
  ASSERT_TRUE(last.identify_wait.has_value());
  EXPECT_EQ(last.identify_wait->used, 3);
  EXPECT_EQ(last.identify_wait->window, 24h);
  EXPECT_GE(last.identify_wait->until, started + 24h - 1s);
  EXPECT_LE(last.identify_wait->until, std::chrono::system_clock::now() + 24h);
}

// Discord's count read at start leaves no start above the reserve: start-up goes on at once,
// one ERROR line and the status say until when, and nothing is dialed until Discord's reset;
// then a new reading says the count is full again and the session identifies.
TEST_F(GatewayTest, NoSessionStartsLeftAtStartWaitsForDiscordsReset) {
  constexpr auto kReset = 400ms;
  serve();
  StderrCapture log;
  start_limit_ = discord::SessionStartLimit{1000, discord::Timeouts::kSessionStartReserve, kReset, 1};
  starts_answer_ = [] { return discord::SessionStartLimit{1000, 1000, 24h, 1}; };
  const auto started = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return connected_.load() == 1; }, kWait));
  ASSERT_TRUE(wait_ready()) << log.text();
  EXPECT_GE(std::chrono::steady_clock::now() - started, kReset);
  EXPECT_EQ(server_->gateway_connections(), 1);
  const auto errors = log.lines("ERROR", "session starts used up, waiting for Discord's reset");
  ASSERT_EQ(errors.size(), 1u) << log.text();
  EXPECT_EQ(attr(errors[0], "remaining"), std::to_string(discord::Timeouts::kSessionStartReserve));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(starts_readings_, 1);
  }
  const auto statuses = seen().statuses;
  ASSERT_FALSE(statuses.empty());
  ASSERT_TRUE(statuses.front().identify_wait.has_value());
  EXPECT_EQ(statuses.front().identify_wait->limit, discord::IdentifyLimit::session_starts);
  EXPECT_EQ(statuses.front().state, SessionState::disconnected);
}

// Identifies count down the starts left since the reading; at the reserve the session waits
// for Discord's reset however often Discord ends the session, and Discord's count never runs
// out. A failed reading leaves the local count in charge.
TEST_F(GatewayTest, SessionStartsAreSpentDownToTheReserveAndNoFurther) {
  serve();
  server_->set_guild_traffic(false);
  server_->set_session_start_limit(4, 1h);
  server_->set_end_sessions_after_ready(20ms, standin::SessionEnd::invalid_session);
  auto timeouts = fast();
  timeouts.session_starts_fresh = 0ms;  // every Identify asks for a reading
  start_limit_ = discord::SessionStartLimit{1000, 4, 1h, 1};
  starts_answer_ = [] { return std::nullopt; };
  StderrCapture log;
  start(timeouts);
  ASSERT_TRUE(FakeDiscord::wait_until(
      [&] { return !log.lines("ERROR", "session starts used up, waiting for Discord's reset").empty(); }, kWait))
      << log.text();
  EXPECT_FALSE(FakeDiscord::wait_until([&] { return server_->identify_count() > 2; }, kQuiet));
  EXPECT_EQ(server_->identify_count(), 2);
  EXPECT_FALSE(server_->token_reset());
  EXPECT_FALSE(session_->fatally_closed());
  std::lock_guard lock(mu_);
  EXPECT_GE(starts_readings_, 1);
}

// What the session reports to the process's counters: live while active, each identify and
// resume, Discord's count as read and as spent, the last acknowledged beat, each connection's end.
TEST_F(GatewayTest, SessionReportsItsCounters) {
  auto& c = metrics::counters();
  const auto load = [](const auto& counter) { return counter.load(std::memory_order_relaxed); };
  const auto identifies = load(c.gateway_identifies);
  const auto resumes = load(c.gateway_resumes);
  const auto acks = load(c.heartbeat_acks);
  const auto drops = load(c.gateway_reconnects[static_cast<std::size_t>(metrics::Reconnect::dropped)]);
  serve(beating_every(100ms));
  start_limit_ = discord::SessionStartLimit{1000, 50, 1h, 1};
  const auto reset = std::chrono::system_clock::now() + 1h;
  start();
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(load(c.gateway_session_live), 1);
  EXPECT_EQ(load(c.gateway_identifies), identifies + 1);
  EXPECT_EQ(load(c.session_starts_remaining), 49);
  const auto reset_ms = std::chrono::duration_cast<std::chrono::milliseconds>(reset.time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(load(c.session_starts_reset_unix_ms)), static_cast<double>(reset_ms), 60000.0);
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return load(c.heartbeat_acks) > acks; }, kWait));
  EXPECT_GT(load(c.heartbeat_rtt_us), 0);
  EXPECT_LT(load(c.heartbeat_rtt_us), 5'000'000);

  server_->drop_gateway();
  ASSERT_TRUE(wait_resumed());
  EXPECT_EQ(load(c.gateway_resumes), resumes + 1);
  EXPECT_EQ(load(c.gateway_reconnects[static_cast<std::size_t>(metrics::Reconnect::dropped)]), drops + 1);
  EXPECT_EQ(load(c.gateway_session_live), 1);
  session_->stop();
  EXPECT_TRUE(FakeDiscord::wait_until([&] { return load(c.gateway_session_live) == 0; }, kWait));
}

// The client closes with 4900 for its own reasons (op 7, op 9, a zombie). Whichever of Beast's
// handlers completes first, the client's own cause decides: the close handler when the peer
// echoes the close frame, the pending read when the peer drops the connection instead of
// answering. Op 9 d=false taken for Discord's echoed 4900 would be resumed; a zombie close taken
// for a lost connection would be logged as one. Repeated, since the order of completions may vary.
TEST_F(GatewayTest, TheClientsOwnCloseCauseDecidesWhicheverHandlerCompletesFirst) {
  enum class Ending { invalid_session, reconnect, zombie_then_drop };
  constexpr int kRuns = 24;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const auto ending = static_cast<Ending>(run % 3);
    session_.reset();  // the last run's session must not log into this run's capture
    serve(beating_every(ending == Ending::zombie_then_drop ? 100ms : 60s));
    server_->set_guild_traffic(false);
    StderrCapture log;
    restart();
    ASSERT_TRUE(wait_ready());
    switch (ending) {
      case Ending::invalid_session:
        server_->send_invalid_session(false);
        ASSERT_TRUE(wait_ready(2)) << log.text();
        EXPECT_EQ(server_->resume_count(), 0);
        EXPECT_EQ(log.lines("INFO", "gateway session invalidated").size(), 1u) << log.text();
        break;
      case Ending::reconnect:
        server_->send_reconnect();
        ASSERT_TRUE(wait_resumed()) << log.text();
        EXPECT_EQ(server_->identify_count(), 1);
        EXPECT_EQ(log.lines("INFO", "gateway reconnect requested").size(), 1u) << log.text();
        break;
      case Ending::zombie_then_drop:
        // A silent peer: no ACK, so the client closes; its close frame meets no answer, and the
        // peer then drops the TCP connection, so the read fails before the close does.
        server_->freeze_gateway();
        ASSERT_TRUE(FakeDiscord::wait_until([&] { return !server_->client_close_codes().empty(); }, kWait));
        server_->drop_gateway();
        ASSERT_TRUE(wait_resumed()) << log.text();
        EXPECT_EQ(log.lines("WARN", "gateway heartbeat not acknowledged").size(), 1u) << log.text();
        break;
    }
    EXPECT_TRUE(log.lines("WARN", "gateway close received").empty()) << log.text();
    EXPECT_TRUE(log.lines("WARN", "gateway connection lost").empty()) << log.text();
  }
}

TEST_F(GatewayTest, RejectedResumeFallsBackToIdentify) {
  serve();
  start();
  ASSERT_TRUE(wait_ready());
  server_->set_resume_accepted(false);
  server_->drop_gateway();
  ASSERT_TRUE(wait_ready(2));
  EXPECT_EQ(server_->resume_count(), 1);
  EXPECT_EQ(server_->identify_count(), 2);
}

// A hiccup at the resume address (its port refusing connections for a few dials) costs no
// identify: the dial loop retries the resume address with its growing waits (here as long as
// it takes: the switch to the cached address is the next test's).
TEST_F(GatewayTest, ResumeAddressHiccupIsRetriedAndTheSessionResumed) {
  using standin::GatewayPort;
  serve();
  StderrCapture log;
  auto timeouts = fast();
  timeouts.resume_address_dials = 1000;
  start(timeouts);
  ASSERT_TRUE(wait_ready());
  server_->dispatch("INTERACTION_CREATE", click(1));
  ASSERT_TRUE(wait_interaction(1));
  server_->set_refuse_connections(GatewayPort::resume, true);
  server_->drop_gateway();
  ASSERT_TRUE(
      FakeDiscord::wait_until([&] { return log.lines("WARN", "gateway dial failed").size() >= 3; }, kWait));
  server_->dispatch("INTERACTION_CREATE", click(2));  // missed meanwhile, replayed on resume
  server_->set_refuse_connections(GatewayPort::resume, false);
  ASSERT_TRUE(wait_resumed()) << log.text();
  ASSERT_TRUE(wait_interaction(2));
  const auto failed = log.lines("WARN", "gateway dial failed");
  EXPECT_EQ(attr(failed[0], "retry_in"), "20ms");
  EXPECT_EQ(attr(failed[1], "retry_in"), "40ms");
  EXPECT_EQ(attr(failed[2], "retry_in"), "60ms");
  EXPECT_EQ(server_->identify_count(), 1);
  EXPECT_EQ(server_->resume_count(), 1);
  EXPECT_EQ(server_->gateway_connections_on(GatewayPort::main), 1);
  EXPECT_EQ(server_->gateway_connections_on(GatewayPort::resume), 1);
  EXPECT_EQ(interactions(), (std::vector<std::uint64_t>{1, 2}));
}

// A resume address unreachable for longer than the window is given up for an Identify at the
// address GET /gateway named.
TEST_F(GatewayTest, UnreachableResumeAddressFallsBackToIdentifyAfterTheWindow) {
  using standin::GatewayPort;
  serve();
  auto timeouts = fast();
  timeouts.resume_dial_window = 300ms;
  timeouts.resume_address_dials = 1000;
  StderrCapture log;
  start(timeouts);
  ASSERT_TRUE(wait_ready());
  server_->set_refuse_connections(GatewayPort::resume, true);
  const auto lost = std::chrono::steady_clock::now();
  server_->drop_gateway();
  ASSERT_TRUE(wait_ready(2)) << log.text();
  EXPECT_GE(std::chrono::steady_clock::now() - lost, timeouts.resume_dial_window);
  EXPECT_GE(log.lines("WARN", "gateway dial failed").size(), 3u) << log.text();
  EXPECT_EQ(server_->resume_count(), 0);
  EXPECT_EQ(server_->identify_count(), 2);
  EXPECT_EQ(server_->gateway_connections_on(GatewayPort::main), 2);
  EXPECT_EQ(server_->gateway_connections_on(GatewayPort::resume), 0);
}

// A resume host that is down: after two failed dials to it the session is resumed through the
// cached GET /gateway address, with what was missed replayed and no identify spent.
TEST_F(GatewayTest, ResumeHostDownResumesThroughTheCachedAddress) {
  using standin::GatewayPort;
  serve();
  StderrCapture log;
  start();
  ASSERT_TRUE(wait_ready());
  server_->dispatch("INTERACTION_CREATE", click(1));
  ASSERT_TRUE(wait_interaction(1));
  server_->set_refuse_connections(GatewayPort::resume, true);
  server_->drop_gateway();
  server_->dispatch("INTERACTION_CREATE", click(2));  // missed meanwhile, replayed on resume
  ASSERT_TRUE(wait_resumed()) << log.text();
  ASSERT_TRUE(wait_interaction(2));
  EXPECT_EQ(log.lines("WARN", "gateway dial failed").size(), 2u) << log.text();
  EXPECT_EQ(server_->identify_count(), 1);
  EXPECT_EQ(server_->resume_count(), 1);
  EXPECT_EQ(server_->gateway_connections_on(GatewayPort::main), 2);
  EXPECT_EQ(server_->gateway_connections_on(GatewayPort::resume), 0);
  EXPECT_EQ(interactions(), (std::vector<std::uint64_t>{1, 2}));
}

// READY's resume_gateway_url must pass the same transport rule as the first address: a plain ws
// address off loopback would carry the token in the clear. A refused one is warned about and the
// resume goes to the original address; an accepted one is where the resume goes.
TEST_F(GatewayTest, ResumeAddressIsCheckedBeforeTheTokenGoesThere) {
  using standin::GatewayPort;
  struct Case {
    std::string host;  // the address READY names is "<host><resume port><rest>"
    std::string rest;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"ws://203.0.113.7:", "", false},      // plain text off loopback
      {"ws://gateway.example:", "", false},  // a name, not loopback
      {"http://127.0.0.1:", "", false},      // not a WebSocket address
      {"ftp://127.0.0.1:", "", false},
      {"not an address ", "", false},
      {"ws://127.0.0.1:", "", true},
      {"ws://localhost:", "/", true},
  };
  for (const auto& c : cases) {
    session_.reset();  // the last run's session must not log into this run's capture
    serve();
    const std::string url = c.host + std::to_string(server_->resume_port()) + c.rest;
    SCOPED_TRACE(url);
    server_->set_resume_url_override(url);
    StderrCapture log;
    restart();
    ASSERT_TRUE(wait_ready());
    server_->drop_gateway();
    ASSERT_TRUE(wait_resumed()) << log.text();
    const auto refused = log.lines("WARN", "gateway resume address refused");
    if (c.accepted) {
      EXPECT_TRUE(refused.empty()) << log.text();
      EXPECT_EQ(server_->gateway_connections_on(GatewayPort::resume), 1);
      EXPECT_EQ(server_->gateway_connections_on(GatewayPort::main), 1);
    } else {
      EXPECT_EQ(refused.size(), 1u) << log.text();
      EXPECT_EQ(server_->gateway_connections_on(GatewayPort::resume), 0);
      EXPECT_EQ(server_->gateway_connections_on(GatewayPort::main), 2);
    }
    EXPECT_EQ(server_->identify_count(), 1);
  }
}

// After a few failed dials in a row to the cached address the session looks it up again,
// through a handler that answers on another thread; a failed lookup keeps the old address.
TEST_F(GatewayTest, FailedDialsLookTheGatewayAddressUpAgain) {
  using standin::GatewayPort;
  serve();
  int lookups_failing = 1;  // the first lookup fails, the second names the live address
  refresh_answer_ = [&]() -> std::optional<std::string> {
    if (lookups_failing-- > 0) return std::nullopt;
    return server_->gateway_url();
  };
  StderrCapture log;
  // The resume port, refusing, stands in for a gateway address that went away.
  server_->set_refuse_connections(GatewayPort::resume, true);
  start(fast(), server_->resume_gateway_url());
  ASSERT_TRUE(wait_ready()) << log.text();
  // A lookup after every third failure: the first failed, a later one helped. The answer comes
  // back on another thread, so a dial may go out before it lands.
  const auto failures = log.lines("WARN", "gateway dial failed").size();
  EXPECT_GE(failures, 6u) << log.text();
  EXPECT_EQ(refreshes(), static_cast<int>(failures / 3));
  EXPECT_EQ(log.lines("INFO", "gateway address changed").size(), 1u) << log.text();
  EXPECT_EQ(server_->gateway_connections_on(GatewayPort::main), 1);
  EXPECT_EQ(server_->identify_count(), 1);
}

struct CloseCase {
  std::uint16_t code;
  bool resumes;  // else identifies afresh
};

class GatewayCloseTest : public GatewayTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(GatewayCloseTest, ReconnectableCloseCodes) {
  const CloseCase c = GetParam();
  serve();
  StderrCapture log;
  start();
  ASSERT_TRUE(wait_ready());
  server_->close_gateway(c.code, "Something went wrong.");
  if (c.resumes) {
    ASSERT_TRUE(wait_resumed());
    EXPECT_EQ(server_->identify_count(), 1);
  } else {
    ASSERT_TRUE(wait_ready(2));
    EXPECT_EQ(server_->resume_count(), 0);
  }
  const auto warned = log.lines("WARN", "gateway close received");
  ASSERT_EQ(warned.size(), 1u) << log.text();
  EXPECT_EQ(attr(warned[0], "code"), std::to_string(c.code));
  EXPECT_EQ(attr(warned[0], "reason"), "Something went wrong.");
  EXPECT_TRUE(log.lines("ERROR", "gateway close received").empty());
  EXPECT_FALSE(session_->fatally_closed());
}

INSTANTIATE_TEST_SUITE_P(Codes, GatewayCloseTest,
                         testing::Values(CloseCase{4000, true}, CloseCase{4001, true}, CloseCase{4008, true},
                                         CloseCase{1001, true}, CloseCase{1011, true}, CloseCase{4007, false},
                                         CloseCase{4009, false}),
                         [](const auto& p) { return std::to_string(p.param.code); });

class GatewayFatalTest : public GatewayTest, public testing::WithParamInterface<std::uint16_t> {};

TEST_P(GatewayFatalTest, FatalCloseCodeEndsTheSessionWithOneErrorLine) {
  const std::uint16_t code = GetParam();
  serve();
  StderrCapture log;
  start();
  ASSERT_TRUE(wait_ready());
  server_->close_gateway(code, "Authentication failed.");
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return session_->fatally_closed(); }, kWait));
  // No further attempt, not even after the longest backoff step.
  EXPECT_FALSE(FakeDiscord::wait_until([&] { return server_->gateway_connections() > 1; }, kQuiet));
  EXPECT_EQ(server_->gateway_requests().size(), 1u);

  const auto errors = log.lines("ERROR", "gateway close received");
  ASSERT_EQ(errors.size(), 1u) << log.text();
  EXPECT_EQ(attr(errors[0], "code"), std::to_string(code));
  EXPECT_EQ(attr(errors[0], "reason"), "Authentication failed.");
  EXPECT_NE(errors[0].find("reason=\"Authentication failed.\""), std::string::npos) << errors[0];
  EXPECT_TRUE(log.lines("WARN", "gateway close received").empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, GatewayFatalTest, testing::Values(4004, 4010, 4011, 4012, 4013, 4014),
                         [](const auto& p) { return std::to_string(p.param); });

// Discord's edge may send its close frame and reset the TCP connection at once; the teardown
// then fails one way or another, but the code in the close frame still decides. Repeated,
// since which teardown error comes varies from run to run.
constexpr int kResetRuns = 20;

TEST_F(GatewayTest, FatalCloseFollowedByAResetStillEndsTheSession) {
  for (int run = 0; run < kResetRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    session_.reset();  // the last run's session must not log into this run's capture
    serve();
    StderrCapture log;
    restart();
    ASSERT_TRUE(wait_ready());
    server_->close_gateway_and_reset(4004, "Authentication failed.");
    ASSERT_TRUE(FakeDiscord::wait_until([&] { return session_->fatally_closed(); }, kWait)) << log.text();
    EXPECT_FALSE(FakeDiscord::wait_until([&] { return server_->gateway_connections() > 1; }, 100ms));
    const auto errors = log.lines("ERROR", "gateway close received");
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_EQ(attr(errors[0], "code"), "4004");
    EXPECT_EQ(attr(errors[0], "reason"), "Authentication failed.");
    EXPECT_EQ(server_->identify_count(), 1);
    EXPECT_EQ(server_->resume_count(), 0);
  }
}

TEST_F(GatewayTest, ReconnectableCloseFollowedByAResetKeepsItsMeaning) {
  for (int run = 0; run < kResetRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::uint16_t code = run % 2 == 0 ? 4009 : 4000;  // identify afresh, resume
    session_.reset();  // the last run's session must not log into this run's capture
    serve();
    StderrCapture log;
    restart();
    ASSERT_TRUE(wait_ready());
    server_->close_gateway_and_reset(code, "Session timed out.");
    if (code == 4009) {
      ASSERT_TRUE(wait_ready(2)) << log.text();
      EXPECT_EQ(server_->resume_count(), 0);
      EXPECT_EQ(server_->identify_count(), 2);
    } else {
      ASSERT_TRUE(wait_resumed()) << log.text();
      EXPECT_EQ(server_->identify_count(), 1);
    }
    const auto warned = log.lines("WARN", "gateway close received");
    ASSERT_EQ(warned.size(), 1u) << log.text();
    EXPECT_EQ(attr(warned[0], "code"), std::to_string(code));
    EXPECT_TRUE(log.lines("WARN", "gateway connection lost").empty()) << log.text();
  }
}

TEST_F(GatewayTest, WrongTokenIsFatal) {
  // The stand-in closes an Identify with another token with 4004, as Discord does.
  serve();
  StderrCapture log;
  start(fast(), "", 0.5, nullptr, "wrong.token.x");
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return session_->fatally_closed(); }, kWait));
  EXPECT_EQ(log.lines("ERROR", "gateway close received").size(), 1u) << log.text();
  EXPECT_EQ(server_->identify_count(), 1);
}

std::string zlib(const std::string& in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
            static_cast<uLong>(in.size()), Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

TEST_F(GatewayTest, CompressedAndPlainFramesAreBothRead) {
  serve();
  server_->set_compress(true);
  start();
  ASSERT_TRUE(wait_ready());  // READY itself came compressed
  server_->dispatch("MESSAGE_CREATE", {{"n", 1}, {"text", std::string(500000, 'a')}});
  server_->dispatch("INTERACTION_CREATE", click(1));
  server_->set_compress(false);
  server_->dispatch("INTERACTION_CREATE", click(2));
  server_->set_compress(true);
  server_->dispatch("INTERACTION_CREATE", click(3));
  ASSERT_TRUE(wait_interaction(3));
  EXPECT_EQ(interactions(), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(GatewayTest, LargeIgnoredDispatchesAreSkippedAndTheSessionLivesOn) {
  serve();
  server_->set_guild_create_bytes(8u << 20);  // a big guild's GUILD_CREATE after READY
  server_->set_compress(true);
  start();
  ASSERT_TRUE(wait_ready());
  server_->dispatch_member_message();
  server_->dispatch("INTERACTION_CREATE", click(9));
  ASSERT_TRUE(wait_interaction(9));
  EXPECT_EQ(server_->gateway_connections(), 1);
  EXPECT_TRUE(server_->client_close_codes().empty());
}

TEST_F(GatewayTest, BrokenFramesAreSkippedAndTheSessionLivesOn) {
  serve();
  server_->set_guild_traffic(false);
  auto timeouts = fast();
  timeouts.max_frame_bytes = 64u << 10;
  StderrCapture log;
  start(timeouts);
  ASSERT_TRUE(wait_ready());
  const std::string good = R"({"op":0,"s":null,"t":"X","d":{}})";
  const std::vector<std::pair<std::string, bool>> frames = {
      {"not json", false},
      {R"({"op":0,"s":99,"d":{}})", false},        // dispatch without t
      {R"({"op":"0","t":"X","d":{}})", false},     // op as text
      {R"({"op":10,"d":{}})", false},              // Hello without interval
      {R"({"op":9,"d":"maybe"})", false},          // Invalid Session without a boolean
      {"\x01\x02\x03 garbage", true},              // not zlib
      {zlib(good).substr(0, 10), true},            // truncated stream
      {zlib(good) + "x", true},                    // trailing data
      {zlib("{\"op\":"), true},                    // inflates, does not parse
      {zlib(std::string(100u << 10, ' ')), true},  // inflates past max_frame_bytes
  };
  for (const auto& [bytes, binary] : frames) server_->send_raw(bytes, binary);
  const auto seq = server_->dispatch("INTERACTION_CREATE", click(1));
  ASSERT_TRUE(wait_interaction(1));
  EXPECT_EQ(log.lines("WARN", "gateway frame skipped").size(), frames.size()) << log.text();
  EXPECT_EQ(server_->gateway_connections(), 1);
  EXPECT_TRUE(server_->client_close_codes().empty());
  EXPECT_EQ(seq, 2);
  EXPECT_TRUE(wait_seq_seen(2));  // the broken frames counted nothing

  // READY without a session id is skipped with a reason an operator can read.
  server_->send_raw(R"({"op":0,"s":3,"t":"READY","d":{"session_id":""}})", false);
  ASSERT_TRUE(FakeDiscord::wait_until(
      [&] { return log.lines("WARN", "gateway frame skipped").size() == frames.size() + 1; }, kWait));
  EXPECT_EQ(attr(log.lines("WARN", "gateway frame skipped").back(), "err"), "READY has no session_id");
}

TEST_F(GatewayTest, UnreachableGatewayIsRetriedWithGrowingWaits) {
  serve();
  server_->set_gateway_enabled(false);
  StderrCapture log;
  start();
  ASSERT_TRUE(
      FakeDiscord::wait_until([&] { return log.lines("WARN", "gateway dial failed").size() >= 4; }, kWait));
  EXPECT_EQ(connected_.load(), 0);
  const auto failed = log.lines("WARN", "gateway dial failed");
  std::vector<std::string> waits;
  for (std::size_t i = 0; i < 4; ++i) {
    waits.push_back(attr(failed[i], "retry_in"));
    EXPECT_FALSE(attr(failed[i], "err").empty()) << failed[i];
  }
  // 20 ms more per failure, capped at 60 ms.
  EXPECT_EQ(waits, (std::vector<std::string>{"20ms", "40ms", "60ms", "60ms"}));

  server_->set_gateway_enabled(true);
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(connected_.load(), 1);
  EXPECT_EQ(server_->identify_count(), 1);
}

TEST_F(GatewayTest, ConnectionWithoutHelloIsAFailedDialAndRetried) {
  serve();
  server_->set_hello_withheld(true);
  auto timeouts = fast();
  timeouts.hello_wait = 150ms;
  StderrCapture log;
  start(timeouts);
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return server_->gateway_connections() >= 2; }, kWait));
  EXPECT_EQ(connected_.load(), 1);  // the WebSocket handshake itself succeeded
  EXPECT_EQ(server_->identify_count(), 0);
  const auto failed = log.lines("WARN", "gateway dial failed");
  ASSERT_FALSE(failed.empty()) << log.text();
  EXPECT_EQ(attr(failed[0], "err"), "Hello timed out after 150ms");

  server_->set_hello_withheld(false);
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(connected_.load(), 1);
  EXPECT_EQ(server_->identify_count(), 1);
}

// Hello and the end of its wait become due together (the io thread was busy meanwhile): the
// Hello that came is taken, and the deadline of a step already passed fails nothing. The io
// thread is held from the moment the wait is armed (a handler posted from the connected
// callback, so no other thread's timing decides whether the hold begins in time) until the
// Hello was sent and the deadline lies well behind.
TEST_F(GatewayTest, HelloArrivingJustAsItsDeadlineRunsOutIsTaken) {
  using Clock = std::chrono::steady_clock;
  serve();
  server_->set_hello_withheld(true);
  auto timeouts = fast();
  timeouts.hello_wait = 200ms;
  StderrCapture log;
  auto parsed = discord::parse_url(server_->gateway_url());
  ASSERT_TRUE(parsed.ok());
  std::atomic<bool> hello_sent{false};
  std::promise<void> holding;
  auto held = holding.get_future();
  session_ = std::make_unique<GatewaySession>(
      io_, nullptr, GatewayOptions{parsed.value(), bot_token(), kIntents, kClientName, timeouts}, recording());
  session_->start([&] {
    ++connected_;
    // The Hello wait was armed just before this callback.
    const auto deadline = Clock::now() + timeouts.hello_wait;
    asio::post(io_, [&, deadline] {
      holding.set_value();
      FakeDiscord::wait_until([&] { return hello_sent.load() && Clock::now() >= deadline + timeouts.hello_wait; },
                              kWait);
    });
  });
  held.wait();
  // The client saw its upgrade answered before the stand-in's side of it completed; a Hello sent
  // before that would go to no connection. send_raw returns once the frame is on its writer.
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return server_->gateway_connections() == 1; }, kWait));
  server_->send_raw(R"({"op":10,"d":{"heartbeat_interval":41250}})", false);
  hello_sent = true;
  ASSERT_TRUE(wait_ready()) << log.text();
  EXPECT_TRUE(log.lines("WARN", "gateway dial failed").empty()) << log.text();
  EXPECT_EQ(server_->gateway_connections(), 1);
  EXPECT_EQ(server_->identify_count(), 1);
}

TEST_F(GatewayTest, StopClosesWithNormalClosureAndStaysDown) {
  serve();
  start();
  ASSERT_TRUE(wait_ready());
  std::thread other([&] { session_->stop(); });  // any thread may stop it
  other.join();
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return !server_->client_close_codes().empty(); }, kWait));
  EXPECT_EQ(server_->client_close_codes(), (std::vector<std::uint16_t>{1000}));
  EXPECT_FALSE(FakeDiscord::wait_until([&] { return server_->gateway_connections() > 1; }, kQuiet));
  EXPECT_FALSE(session_->fatally_closed());
  EXPECT_EQ(states().back(), SessionState::disconnected);
}

TEST_F(GatewayTest, StopEndsRetrying) {
  serve();
  server_->set_gateway_enabled(false);
  start();
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return server_->gateway_requests().size() >= 2; }, kWait));
  const auto dials = server_->gateway_requests().size();
  session_->stop();
  // A dial already on the wire may still arrive; nothing after it.
  EXPECT_FALSE(
      FakeDiscord::wait_until([&] { return server_->gateway_requests().size() > dials + 1; }, kQuiet));
}

TEST_F(GatewayTest, NoHandlerRunsAfterDestruction) {
  serve();
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> late{false};
  auto parsed = discord::parse_url(server_->gateway_url());
  ASSERT_TRUE(parsed.ok());
  discord::GatewayHandlers handlers;
  handlers.on_interaction = [&](InteractionEvent&&) {
    if (destroyed) late = true;
    ++calls;
  };
  handlers.on_status = [&](const SessionStatus&) {
    if (destroyed) late = true;
  };
  session_ = std::make_unique<GatewaySession>(
      io_, nullptr, GatewayOptions{parsed.value(), bot_token(), kIntents, kClientName, fast()}, handlers);
  session_->start([] {});
  ASSERT_TRUE(wait_ready() || server_->session_ready());
  std::thread flood([&] {
    for (int i = 1; i <= 300; ++i)
      server_->dispatch("INTERACTION_CREATE", click(static_cast<std::uint64_t>(i)));
  });
  EXPECT_TRUE(FakeDiscord::wait_until([&] { return calls.load() >= 50; }, kWait));
  session_.reset();
  destroyed = true;
  flood.join();
  EXPECT_FALSE(FakeDiscord::wait_until([&] { return late.load(); }, kQuiet));
}

// ---- TLS ----

class GatewayTlsTest : public GatewayTest {
 protected:
  static std::string pki_dir(const char* name) {
    return (std::filesystem::temp_directory_path() /
            ("gateway-test-" + std::string(name) + "-" + std::to_string(::getpid())))
        .string();
  }
};

TEST_F(GatewayTlsTest, WssWithAVerifiedCertificate) {
  const auto pki = standin::TestPki::generate(pki_dir("pki"));
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing else reads the environment meanwhile
  ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
  auto tls = discord::make_client_tls_context();
  ASSERT_TRUE(tls.ok()) << tls.error().text;
  serve(tls_with(pki));
  ASSERT_EQ(server_->gateway_url().rfind("wss://", 0), 0u);
  start(fast(), "", 0.5, tls.value());
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(server_->identify_count(), 1);
  // The resume goes to READY's wss address over TLS as well.
  server_->drop_gateway();
  ASSERT_TRUE(wait_resumed());
  std::filesystem::remove_all(pki.dir);
}

TEST_F(GatewayTlsTest, UntrustedCertificateIsAFailedDial) {
  const auto trusted = standin::TestPki::generate(pki_dir("trusted"));
  const auto untrusted = standin::TestPki::generate_untrusted(pki_dir("untrusted"));
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing else reads the environment meanwhile
  ::setenv("SSL_CERT_FILE", trusted.ca_file.c_str(), 1);
  auto tls = discord::make_client_tls_context();
  ASSERT_TRUE(tls.ok()) << tls.error().text;
  serve(tls_with(untrusted));
  StderrCapture log;
  start(fast(), "", 0.5, tls.value());
  ASSERT_TRUE(
      FakeDiscord::wait_until([&] { return log.lines("WARN", "gateway dial failed").size() >= 2; }, kWait));
  EXPECT_NE(attr(log.lines("WARN", "gateway dial failed")[0], "err").find("TLS handshake"), std::string::npos)
      << log.text();
  EXPECT_EQ(connected_.load(), 0);
  EXPECT_EQ(server_->identify_count(), 0);
  std::filesystem::remove_all(trusted.dir);
  std::filesystem::remove_all(untrusted.dir);
}

TEST_F(GatewayTest, WssWithoutATlsContextIsAFailedDial) {
  StderrCapture log;
  auto parsed = discord::parse_url("wss://127.0.0.1:1");
  ASSERT_TRUE(parsed.ok());
  session_ = std::make_unique<GatewaySession>(
      io_, nullptr, GatewayOptions{parsed.value(), bot_token(), kIntents, kClientName, fast()}, recording());
  session_->start([] {});
  ASSERT_TRUE(
      FakeDiscord::wait_until([&] { return log.lines("WARN", "gateway dial failed").size() >= 2; }, kWait));
  EXPECT_EQ(attr(log.lines("WARN", "gateway dial failed")[0], "err"), "wss needs a TLS context");
}

}  // namespace
