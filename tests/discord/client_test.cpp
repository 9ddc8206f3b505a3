// The client as the bot uses it, against the stand-in over TLS: creation, the command
// overwrite, the gateway session and the delivery of interaction events to the listeners.
#include "discord/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "metrics.h"
#include "support/standin.h"
#include "support/stderr_capture.h"

namespace {

using namespace std::chrono_literals;
using discord::ApplicationCommandEvent;
using discord::Client;
using discord::ClientOptions;
using discord::MessageComponentEvent;
using standin::FakeDiscord;
using testing::HasSubstr;

constexpr std::uint64_t kAppId = 1234567890123456789ULL;

// The backlog test's heartbeat interval, and how late a beat may be beside it: 10 % + 50 ms,
// the bot's budget. Under a sanitizer the stand-in needs far longer to write the backlog's
// frames, and its acknowledgements wait behind them, so the interval and the margin grow there;
// the fault this guards against showed as seconds without a beat.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kBacklogHeartbeat = 1000ms;
constexpr auto kHeartbeatLateness = 300ms;
#else
constexpr auto kBacklogHeartbeat = 100ms;
constexpr auto kHeartbeatLateness = 50ms;
#endif

TEST(ApplicationIdFromToken, DecodesTheFirstPart) {
  struct Case {
    std::string token;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases = {
      {standin::token_for(kAppId), kAppId},
      {"MTIz.x.y", 123},                                  // "123"
      {"MTIz", 123},                                      // no dot: the whole token
      {"MTg0NDY3NDQwNzM3MDk1NTE2MTU.a.b", UINT64_MAX},    // 2^64 - 1
      {"MTg0NDY3NDQwNzM3MDk1NTE2MTY.a.b", std::nullopt},  // 2^64
      {"MTIz=.x", std::nullopt},                          // padding is not part of the alphabet
      {"YWJj.x", std::nullopt},                           // "abc"
      {"LTE.x", std::nullopt},                            // "-1"
      {".x.y", std::nullopt},                             // empty first part
      {"M*Iz.x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = discord::application_id_from_token(c.token);
    if (c.id) {
      ASSERT_TRUE(id.ok()) << c.token << ": " << id.error().text;
      EXPECT_EQ(id.value(), *c.id) << c.token;
    } else {
      EXPECT_FALSE(id.ok()) << c.token;
    }
  }
}

// An interaction response's outcome from what the REST layer reports: only a 2xx is applied;
// what Discord refused with its own code, or what never left, is refused; the rest may have been
// applied and is unknown.
TEST(AnswerResult, ThreeOutcomesFromWhatTheRestLayerReports) {
  using discord::AnswerOutcome;
  auto answer = [](unsigned status, std::string body) {
    discord::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return discord::RestOutcome{r, true};
  };
  struct Case {
    const char* name;
    discord::RestOutcome sent;
    AnswerOutcome outcome;
    bool written;
    int code;
  };
  const std::vector<Case> cases = {
      {"204", answer(204, ""), AnswerOutcome::applied, true, 0},
      {"200", answer(200, "{}"), AnswerOutcome::applied, true, 0},
      {"unknown interaction", answer(404, R"({"message": "Unknown interaction", "code": 10062})"),
       AnswerOutcome::refused, true, 10062},
      {"already acknowledged", answer(400, R"({"message": "already", "code": 40060})"), AnswerOutcome::refused,
       true, 40060},
      {"too long", answer(400, R"({"message": "Invalid Form Body", "code": 50035})"), AnswerOutcome::refused, true,
       50035},
      // Discord processes nothing it answers 429.
      {"429 given up", answer(429, R"({"message": "You are being rate limited.", "retry_after": 5})"),
       AnswerOutcome::refused, true, 0},
      {"4xx without a code", answer(400, "<html>bad</html>"), AnswerOutcome::unknown, true, 0},
      {"5xx", answer(502, R"({"message": "x", "code": 0})"), AnswerOutcome::unknown, true, 0},
      {"5xx with a code", answer(500, R"({"message": "x", "code": 50035})"), AnswerOutcome::unknown, true, 50035},
      {"lost after writing", {bot::Error{"read response: end of stream"}, true}, AnswerOutcome::unknown, true, 0},
      {"timed out after writing", {bot::Error{"request timed out after 20000 ms"}, true}, AnswerOutcome::unknown,
       true, 0},
      // The text alone says nothing: only whether it was written does.
      {"never written", {bot::Error{"connect to x: refused"}, false}, AnswerOutcome::refused, false, 0},
      {"given up queued", {bot::Error{"request not sent: its deadline has passed"}, false}, AnswerOutcome::refused,
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = discord::answer_result(c.sent);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.written, c.written);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.error.empty(), c.outcome == AnswerOutcome::applied);
  }
}

class ClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir =
        std::filesystem::temp_directory_path() / ("client-test-pki-" + std::to_string(::getpid()));
    pki_ = new standin::TestPki(standin::TestPki::generate(dir.string()));
    ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  }

  // The throwaway CA's private key must not outlive the tests.
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(pki_->dir, ignored);
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override { use_heartbeat_interval(100ms); }

  // A fresh stand-in whose Hello names `interval`; longer than the fixture's 100 ms for a test
  // whose listener is busy for longer (the stand-in closes a session that misses 1.5 intervals).
  void use_heartbeat_interval(std::chrono::milliseconds interval) {
    discord_.reset();
    standin::Options options;
    options.tls = true;
    options.cert_file = pki_->cert_file;
    options.key_file = pki_->key_file;
    options.token = token_;
    options.heartbeat_interval = interval;
    discord_ = std::make_unique<FakeDiscord>(options);
  }

  ClientOptions options(std::vector<discord::Listener> listeners = {}) {
    ClientOptions o;
    o.token = token_;
    o.intents = discord::intent_guilds | discord::intent_guild_messages;
    o.listeners = std::move(listeners);
    o.api_url = discord_->api_url();
    o.timeouts.rest_attempt = 5s;
    o.timeouts.dial_backoff_step = 50ms;
    o.timeouts.dial_backoff_max = 200ms;
    o.timeouts.identify_min_interval = 10ms;
    o.timeouts.short_session_backoff_min = 20ms;
    o.timeouts.short_session_identify_max = 160ms;
    o.timeouts.short_session_resume_max = 80ms;
    return o;
  }

  std::unique_ptr<Client> open_client(std::vector<discord::Listener> listeners) {
    auto client = Client::create(options(std::move(listeners)));
    if (!client) {
      ADD_FAILURE() << client.error().text;
      return nullptr;
    }
    auto opened = client.value()->open();
    EXPECT_FALSE(opened.has_value());
    EXPECT_TRUE(FakeDiscord::wait_until([&] { return discord_->session_ready(); }));
    return std::move(client.value());
  }

  static inline standin::TestPki* pki_ = nullptr;
  std::string token_ = standin::token_for(kAppId);
  std::unique_ptr<FakeDiscord> discord_;
};

TEST_F(ClientTest, CreationErrors) {
  {
    auto o = options();
    o.token.clear();
    auto client = Client::create(o);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().text, "please specify the token");
  }
  {
    auto o = options();
    o.token = "YWJj.x.y";
    auto client = Client::create(o);
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().text, testing::StartsWith("error while getting application id from token: "));
  }
  {
    // The token must never travel in the clear beyond this machine.
    auto o = options();
    o.api_url = "http://discord.example.com/api/v10";
    auto client = Client::create(o);
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().text, HasSubstr("discord.example.com"));
  }
  {
    // GET /gateway/bot, then GET /gateway: both fail, the second one's error is start-up's.
    discord_->queue_response("GET", "/api/v10/gateway", {500, {}, "bot lookup broke"});
    discord_->queue_response("GET", "/api/v10/gateway", {500, {}, "upstream broke"});
    auto client = Client::create(options());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().text, "Status: 500 Internal Server Error, Body: upstream broke");
  }
  {
    discord_->set_gateway_url_override("ws://gateway.example.com");
    auto client = Client::create(options());
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().text, HasSubstr("gateway.example.com"));
  }
  for (const auto& r : discord_->requests()) {
    if (r.target == "/api/v10/gateway/bot") {
      EXPECT_EQ(r.headers.at("authorization"), "Bot " + token_);
    } else {
      EXPECT_EQ(r.headers.count("authorization"), 0u) << "GET /gateway is made without authorisation";
    }
    EXPECT_THAT(r.body, testing::Not(HasSubstr(token_)));
  }
}

TEST_F(ClientTest, OverwritesGuildCommandsWithTheBotToken) {
  auto client = Client::create(options());
  ASSERT_TRUE(client.ok()) << client.error().text;
  EXPECT_EQ(client.value()->application_id(), kAppId);

  discord::ApplicationCommand command;
  command.name = "schedule";
  command.description = "d";
  ASSERT_FALSE(client.value()->overwrite_guild_commands(42, {command}).has_value());

  auto failed = client.value()->overwrite_guild_commands(0, {command});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->text, "10004: Unknown Guild");

  const auto requests = discord_->requests();
  const auto put =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "PUT"; });
  ASSERT_NE(put, requests.end());
  EXPECT_EQ(put->target, "/api/v10/applications/" + std::to_string(kAppId) + "/guilds/42/commands");
  EXPECT_EQ(put->headers.at("authorization"), "Bot " + token_);
  EXPECT_EQ(put->headers.at("content-type"), "application/json");
  EXPECT_THAT(put->headers.at("user-agent"),
              testing::MatchesRegex("DiscordBot \\(https?://[^,]+, [0-9.]+\\)"));
  EXPECT_EQ(nlohmann::json::parse(put->body),
            nlohmann::json::parse(R"([{"type":1,"name":"schedule","description":"d"}])"));
}

// Start-up's command overwrite has one deadline for all its attempts: a Discord that keeps
// answering 429 cannot hold start-up past it.
TEST_F(ClientTest, OverwriteGivesUpAtItsDeadline) {
  auto o = options();
  o.timeouts.command_registration = 600ms;
  auto client = Client::create(o);
  ASSERT_TRUE(client.ok()) << client.error().text;
  const std::string limited = R"({"message":"You are being rate limited.","retry_after":0.25,"global":false})";
  for (int i = 0; i < 9; ++i)
    discord_->queue_response("PUT", "/api/v10/applications/", {429, {{"retry-after", "1"}}, limited});
  const auto started = std::chrono::steady_clock::now();
  auto failed = client.value()->overwrite_guild_commands(42, {});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(failed.has_value());
  EXPECT_THAT(failed->text, HasSubstr("rate limited"));
  EXPECT_LE(took, 600ms + 500ms) << "past the deadline by no more than an attempt's own trip";
  int puts = 0;
  for (const auto& r : discord_->requests()) puts += r.method == "PUT";
  EXPECT_GE(puts, 2) << "the body's 0.25 s wait, not the header's whole second, was waited out";
  EXPECT_LE(puts, 3);
}

// Every gateway lookup at start has a deadline: a 429 whose retry_after ends past it is final
// at once, an answer that does not come is given up at it, a failed GET /gateway/bot falls
// back to GET /gateway (the bot then goes by its own count), and a failed GET /gateway fails
// start-up. No case holds start-up longer than the two lookups' deadlines.
TEST_F(ClientTest, GatewayLookupsAtStartNeverWaitPastTheirDeadline) {
  constexpr auto kLookup = 500ms;
  const std::string limited = R"({"message":"You are being rate limited.","retry_after":3600,"global":false})";
  const standin::CannedResponse hour_429{429, {{"retry-after", "3600"}}, limited};
  const standin::CannedResponse silent{200, {}, "{}", 30s};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, standin::CannedResponse>> queued;  // path prefix, answer
    bool created;
  };
  const std::vector<Case> cases = {
      {"GET /gateway/bot rate limited for an hour", {{"/api/v10/gateway/bot", hour_429}}, true},
      {"GET /gateway/bot never answers", {{"/api/v10/gateway/bot", silent}}, true},
      {"both rate limited for an hour", {{"/api/v10/gateway", hour_429}, {"/api/v10/gateway", hour_429}}, false},
      {"both never answer", {{"/api/v10/gateway", silent}, {"/api/v10/gateway", silent}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh stand-in
    for (const auto& [prefix, answer] : c.queued) discord_->queue_response("GET", prefix, answer);
    auto o = options();
    o.timeouts.gateway_lookup = kLookup;
    const auto started = std::chrono::steady_clock::now();
    auto client = Client::create(o);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(client.ok(), c.created) << (client.ok() ? "" : client.error().text);
    EXPECT_LE(took, 2 * kLookup + 500ms);
  }
}

// Discord resets its count of session starts once a day: a reset_after beyond that (up to the
// largest 64-bit number) is taken as a day, with the count it came with, and the clock's
// arithmetic never overflows. A negative one is no reading at all.
TEST_F(ClientTest, AResetAfterPastADayFromGatewayBotIsTakenAsADay) {
  struct Case {
    const char* reset_after;
    std::optional<std::chrono::milliseconds> taken;
  };
  const std::vector<Case> cases = {
      {"9223372036854775807", 24h}, {"86400001", 24h}, {"86400000", 24h}, {"3600000", 1h},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reset_after);
    SetUp();  // a fresh stand-in
    auto& counters = metrics::counters();
    metrics::set(counters.session_starts_remaining, -1);
    metrics::set(counters.session_starts_reset_unix_ms, 0);
    const std::string body =
        R"({"url": ")" + discord_->gateway_url() +
        R"(", "shards": 1, "session_start_limit": {"total": 1000, "remaining": 950, "reset_after": )" +
        c.reset_after + R"(, "max_concurrency": 1}})";
    discord_->queue_response("GET", "/api/v10/gateway/bot", {200, {}, body});
    const auto before = std::chrono::system_clock::now();
    auto client = open_client({});
    ASSERT_NE(client, nullptr);
    if (!c.taken) {
      EXPECT_EQ(counters.session_starts_remaining.load(), -1) << "no reading";
      continue;
    }
    EXPECT_EQ(counters.session_starts_remaining.load(), 950 - 1) << "the count as read, less this start";
    const auto reset = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(counters.session_starts_reset_unix_ms.load()));
    EXPECT_GE(reset, before + *c.taken - 1s);
    EXPECT_LE(reset, std::chrono::system_clock::now() + *c.taken + 1s);
  }
}

// The address lookup after failed dials has the same deadline: one rate limited for an hour
// ends at once, and the next round of failed dials looks the address up again.
TEST_F(ClientTest, AddressRefreshRateLimitedForAnHourDoesNotStopLaterRefreshes) {
  auto o = options();
  o.timeouts.gateway_lookup = 500ms;
  auto client = Client::create(o);
  ASSERT_TRUE(client.ok()) << client.error().text;
  const std::string limited = R"({"message":"You are being rate limited.","retry_after":3600,"global":false})";
  discord_->queue_response("GET", "/api/v10/gateway", {429, {{"retry-after", "3600"}}, limited});
  discord_->set_gateway_enabled(false);
  standin::StderrCapture log;
  std::thread opener([&] { EXPECT_FALSE(client.value()->open().has_value()); });
  // The first is Discord's 429; the rate limiter answers the later ones itself, which only
  // happens if they are asked at all.
  EXPECT_TRUE(FakeDiscord::wait_until(
      [&] { return log.lines("WARN", "gateway lookup failed, keeping the address").size() >= 2; }, 10s))
      << log.text();
  discord_->set_gateway_enabled(true);
  opener.join();
}

TEST_F(ClientTest, DeliversInteractionsToTheListenersInOrderAndResponds) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> answered{0};
  std::thread::id listener_thread;
  std::thread::id completion_thread;

  std::vector<discord::Listener> listeners;
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent& e) {
    std::lock_guard lock(mu);
    seen.push_back("command:" + e.data.name + ":" + e.user.username);
  }));
  listeners.emplace_back(discord::ComponentListener([&](const MessageComponentEvent& e) {
    {
      std::lock_guard lock(mu);
      seen.push_back("component:" + e.data.custom_id + ":" + e.user.username + ":" +
                     std::to_string(e.message_id) + ":" + e.message_content);
      listener_thread = std::this_thread::get_id();
    }
    discord::MessageData data;
    data.content = "updated";
    e.respond(discord::ResponseType::update_message, data, [&](const discord::AnswerResult& sent) {
      {
        std::lock_guard lock(mu);
        completion_thread = std::this_thread::get_id();
      }
      if (sent.applied()) answered++;
    });
  }));
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent& e) {
    std::lock_guard lock(mu);
    seen.push_back("second command listener:" + std::to_string(e.member_permissions.value_or(0)));
  }));
  auto client = open_client(std::move(listeners));
  ASSERT_TRUE(client);

  discord_->dispatch("GUILD_CREATE", {{"id", "1"}, {"name", "guild"}});
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("11", "tok-a", "schedule", "friday",
                                                                        {"1", "anna", "Anna"}, true, 7));
  discord_->dispatch("MESSAGE_CREATE", {{"id", "2"}, {"content", "hi"}});
  discord_->dispatch(
      "INTERACTION_CREATE",
      standin::component_interaction("12", "tok-b", "attend", "99", "poll text", {"2", "bob", "Bob"}, false));

  ASSERT_TRUE(FakeDiscord::wait_until([&] { return answered.load() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(seen, testing::ElementsAre("command:schedule:anna", "second command listener:7",
                                           "component:attend:bob:99:poll text"));
    EXPECT_EQ(completion_thread, listener_thread) << "an answer's completion comes back to the delivery thread";
  }
  const auto callbacks = discord_->callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].interaction_id, "12");
  EXPECT_EQ(callbacks[0].interaction_token, "tok-b");
  EXPECT_EQ(callbacks[0].body, nlohmann::json::parse(R"({"type":7,"data":{"content":"updated"}})"));
  for (const auto& r : discord_->requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.headers.count("authorization"), 0u);
    }
  }
  EXPECT_EQ(discord_->identifies().at(0)["d"]["intents"], 513);
}

// A listener may keep an interaction's responder and editor and answer after it returned (the
// button listener does when the pool has no room): they still carry that interaction's id and
// token, though the event they came with is gone.
TEST_F(ClientTest, AKeptResponderAndEditorAnswerForTheirOwnInteractionLater) {
  std::mutex mu;
  std::vector<discord::Responder> responders;
  std::vector<discord::Editor> editors;
  std::atomic<int> answered{0};
  std::atomic<int> edited{0};
  std::vector<discord::Listener> listeners;
  listeners.emplace_back(discord::ComponentListener([&](const MessageComponentEvent& e) {
    if (e.id == 21) {
      const std::lock_guard lock(mu);
      responders.push_back(e.responder);
      editors.push_back(e.editor);
      return;
    }
    // The second click answers the first one's kept responder, then edits through its editor.
    discord::Interaction first;
    {
      const std::lock_guard lock(mu);
      first.responder = responders.at(0);
      first.editor = editors.at(0);
    }
    discord::MessageData data;
    data.content = "first answered";
    first.respond(discord::ResponseType::update_message, data, [&, first](const discord::AnswerResult& sent) {
      if (!sent.applied()) return;
      answered++;
      discord::MessageData edit;
      edit.content = "first edited";
      first.edit(edit, [&](const discord::AnswerResult& done) {
        if (done.written) edited++;
      });
    });
  }));
  auto client = open_client(std::move(listeners));
  ASSERT_TRUE(client);
  discord_->dispatch("INTERACTION_CREATE", standin::component_interaction("21", "tok-first", "attend", "98",
                                                                          "poll", {"1", "anna", "Anna"}, false));
  discord_->dispatch("INTERACTION_CREATE", standin::component_interaction("22", "tok-second", "attend", "98",
                                                                          "poll", {"2", "bob", "Bob"}, false));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return edited.load() == 1; }));
  EXPECT_EQ(answered.load(), 1);
  const auto callbacks = discord_->callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].interaction_id, "21");
  EXPECT_EQ(callbacks[0].interaction_token, "tok-first");
  // The stand-in knows no message of this made-up poll, so it refuses the edit; what it was sent
  // names the first interaction's token.
  std::vector<std::string> patched;
  for (const auto& r : discord_->requests()) {
    if (r.method == "PATCH") patched.push_back(r.target);
  }
  EXPECT_THAT(patched, testing::ElementsAre("/api/v10/webhooks/" + std::to_string(kAppId) +
                                            "/tok-first/messages/@original"));
}

// Listeners run on the io loop, one event at a time: while one is busy, later events wait their
// turn, and once it returns they are delivered in order on the same session. (A listener must
// not block: it holds up the heartbeats too, see IoTickStopsWhileTheIoLoopIsWedged.)
TEST_F(ClientTest, BusyListenerHoldsLaterEventsInOrder) {
  use_heartbeat_interval(5s);  // far longer than the listener is busy
  std::atomic<int> handed{0};
  discord_->set_dispatch_observer([&](std::int64_t, const std::string&, std::chrono::steady_clock::time_point) { handed++; });
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> order;

  std::vector<discord::Listener> listeners;
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent& e) {
    std::unique_lock lock(mu);
    order.push_back(e.data.name);
    if (e.data.name == "first") cv.wait_for(lock, 10s, [&] { return release; });
  }));
  auto client = open_client(std::move(listeners));
  ASSERT_TRUE(client);

  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("1", "t1", "first", "x", {}, true));
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("2", "t2", "second", "x", {}, true));
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("3", "t3", "third", "x", {}, true));
  ASSERT_TRUE(FakeDiscord::wait_until([&] {
    std::lock_guard lock(mu);
    return order.size() == 1;
  }));

  // All three are on their way while the first is being handled.
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return handed.load() >= 3; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order.size(), 1u) << "the next event must wait for the running listener";
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(FakeDiscord::wait_until([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  EXPECT_THAT(order, testing::ElementsAre("first", "second", "third"));
  EXPECT_EQ(discord_->gateway_connections(), 1) << "no reconnect while the listener was busy";
  EXPECT_EQ(discord_->resume_count(), 0);
}

// A backlog of deliveries never keeps the io loop from the session for longer than one of them:
// one event is delivered per turn of the loop, so heartbeats keep their interval throughout, and
// nothing is taken for a zombie.
TEST_F(ClientTest, BacklogOfDeliveriesDoesNotDelayHeartbeats) {
  constexpr auto kInterval = kBacklogHeartbeat;
  use_heartbeat_interval(kInterval);
  constexpr int kBacklog = 1000;
  std::atomic<int> delivered{0};
  std::vector<discord::Listener> listeners;
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent&) {
    // Each a hundred times what a listener of the bot takes (some 20 us).
    std::this_thread::sleep_for(2ms);
    delivered++;
  }));
  auto o = options(std::move(listeners));
  o.timeouts.interaction_window = 60s;  // every event is delivered, however late
  auto created = Client::create(o);
  ASSERT_TRUE(created.ok()) << created.error().text;
  auto client = std::move(created.value());
  ASSERT_FALSE(client->open().has_value());
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->session_ready(); }));

  const std::size_t beats_before = discord_->heartbeat_times().size();
  std::vector<nlohmann::json> backlog;
  for (int i = 0; i < kBacklog; ++i)
    backlog.push_back(standin::command_interaction(std::to_string(100 + i), "t", "short", "x", {}, true));
  discord_->dispatch_batch("INTERACTION_CREATE", std::move(backlog));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return delivered.load() == kBacklog; }, 20s));

  const auto times = discord_->heartbeat_times();
  // The backlog lasts 2 s at least.
  ASSERT_GE(times.size(), beats_before + static_cast<std::size_t>(1500ms / kInterval));
  const auto limit = kInterval + kInterval / 10 + kHeartbeatLateness;
  for (std::size_t i = beats_before + 1; i < times.size(); ++i) {
    EXPECT_LE(times[i] - times[i - 1], limit) << "gap before heartbeat " << i;
  }
  // The stand-in, like Discord, sends each ACK behind the frames queued before it, here seconds of
  // them at a 100 ms interval: the ACK may still wait in the kernel, the TLS engine or Beast's
  // buffer when its interval is over. It arrived in time, so the connection holds.
  EXPECT_EQ(discord_->identify_count(), 1) << "the session held through the backlog";
  EXPECT_EQ(discord_->gateway_connections(), 1) << "an ACK behind a backlog was taken for a zombie";
  EXPECT_EQ(discord_->resume_count(), 0);
}

// Discord refuses an answer after the interaction's window: events that waited past it get no
// request at all, and a rate-limited answer is not waited for beyond it.
TEST_F(ClientTest, NoAnswerIsAttemptedPastTheInteractionWindow) {
  std::mutex mu;
  std::vector<std::string> answered;
  std::vector<std::string> failed;
  std::optional<discord::AnswerResult> limited;
  std::atomic<int> returned{0};
  std::vector<discord::Listener> listeners;
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent& e) {
    // Busy without answering (listeners never wait in the bot), so the event behind it waits
    // past its window; the heartbeats wait too, hence the long interval below.
    if (e.data.name == "slow") {
      std::this_thread::sleep_for(600ms);
      returned++;
      return;
    }
    discord::MessageData data;
    data.content = e.data.name;
    e.respond(discord::ResponseType::channel_message_with_source, data, [&, name = e.data.name](const discord::AnswerResult& result) {
      std::lock_guard lock(mu);
      (result.applied() ? answered : failed).push_back(name);
      if (name == "limited") limited = result;
    });
    returned++;
  }));
  use_heartbeat_interval(5s);
  auto o = options(std::move(listeners));
  o.timeouts.interaction_window = 300ms;
  auto created = Client::create(o);
  ASSERT_TRUE(created.ok()) << created.error().text;
  auto client = std::move(created.value());
  ASSERT_FALSE(client->open().has_value());
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->session_ready(); }));

  // Ids carrying their creation, as Discord's do: the window counts from there, however long the
  // frame waits to be read behind the busy listener.
  const std::string id1 = standin::snowflake_now(1), id2 = standin::snowflake_now(2);
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction(id1, "t1", "slow", "x", {}, true));
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction(id2, "t2", "late", "x", {}, true));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return returned.load() == 1; }));
  // A 429 that asks for a wait past the window ends the answer at once.
  const std::string id3 = standin::snowflake_now(3), id4 = standin::snowflake_now(4);
  discord_->queue_response("POST", "/api/v10/interactions/" + id3 + "/",
                           {429, {{"retry-after", "5"}}, R"({"message":"You are being rate limited.","retry_after":5.0,"global":false})"});
  const auto asked = std::chrono::steady_clock::now();
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction(id3, "t3", "limited", "x", {}, true));
  ASSERT_TRUE(FakeDiscord::wait_until([&] {
    std::lock_guard lock(mu);
    return answered.size() + failed.size() == 1;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction(id4, "t4", "fresh", "x", {}, true));
  ASSERT_TRUE(FakeDiscord::wait_until([&] {
    std::lock_guard lock(mu);
    return answered.size() + failed.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(answered, testing::ElementsAre("fresh"));
    EXPECT_THAT(failed, testing::ElementsAre("limited"));
    // Refused as it came, not taken for an answer Discord may have applied.
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(limited->outcome, discord::AnswerOutcome::refused);
    EXPECT_EQ(limited->status, 429u);
    EXPECT_TRUE(limited->written);
  }
  std::vector<std::string> posted;
  for (const auto& r : discord_->requests())
    if (r.method == "POST") posted.push_back(r.target);
  EXPECT_THAT(posted, testing::ElementsAre("/api/v10/interactions/" + id3 + "/t3/callback", "/api/v10/interactions/" + id4 + "/t4/callback"));
}

// The io tick comes only while the io loop turns: a listener that blocks wedges it (the loop
// runs every listener, answer and the session), and the tick and the loop's stamp stop until it
// returns. Every change of the session is told.
TEST_F(ClientTest, IoTickStopsWhileTheIoLoopIsWedged) {
  std::atomic<int> ticks{0};
  std::mutex mu;
  std::vector<discord::SessionState> states;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> blocked{false};
  std::vector<discord::Listener> listeners;
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent&) {
    blocked = true;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return release; });
  }));
  constexpr auto kTick = 20ms;
  auto o = options(std::move(listeners));
  o.io_tick_interval = kTick;
  o.on_io_tick = [&] { ticks++; };
  o.on_session_status = [&](const discord::SessionStatus& status) {
    std::lock_guard lock(mu);
    states.push_back(status.state);
  };
  auto created = Client::create(o);
  ASSERT_TRUE(created.ok()) << created.error().text;
  auto client = std::move(created.value());
  ASSERT_FALSE(client->open().has_value());
  ASSERT_TRUE(FakeDiscord::wait_until([&] {
    std::lock_guard lock(mu);
    return !states.empty() && states.back() == discord::SessionState::active;
  }));
  const int at_start = ticks.load();
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return ticks.load() >= at_start + 5; })) << "ticks while all is well";
  EXPECT_TRUE(client->io_loop_alive(std::chrono::steady_clock::now()));

  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("1", "t", "block", "x", {}, true));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return blocked.load(); }));
  // Within a few ticks the wedge is seen; from then on no tick comes and the stamp stands still.
  ASSERT_TRUE(FakeDiscord::wait_until(
      [&] { return !client->io_loop_alive(std::chrono::steady_clock::now()); }, 5s));
  const int wedged = ticks.load();
  const auto stamped = client->io_loop_turned();
  const auto waited_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return std::chrono::steady_clock::now() - waited_from >= 10 * kTick; }));
  EXPECT_EQ(ticks.load(), wedged) << "no tick while the io loop is wedged";
  EXPECT_EQ(client->io_loop_turned(), stamped);
  {
    std::lock_guard lock(mu);
    release = true;
    EXPECT_THAT(states, testing::ElementsAre(discord::SessionState::connecting, discord::SessionState::identifying,
                                             discord::SessionState::active));
  }
  cv.notify_all();
  EXPECT_TRUE(FakeDiscord::wait_until([&] { return ticks.load() >= wedged + 5; })) << "ticks again once it turns";
  EXPECT_TRUE(client->io_loop_alive(std::chrono::steady_clock::now()));
}

// A slow answer holds up nothing: the next interaction is delivered and answered while the
// first answer is still on its way, and each completion arrives when its own answer does.
TEST_F(ClientTest, ASlowAnswerDoesNotHoldUpTheNextInteraction) {
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<discord::Listener> listeners;
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent& e) {
    {
      std::lock_guard lock(mu);
      order.push_back("delivered " + e.data.name);
    }
    discord::MessageData data;
    data.content = e.data.name;
    e.respond(discord::ResponseType::channel_message_with_source, data, [&, name = e.data.name](const discord::AnswerResult& sent) {
      std::lock_guard lock(mu);
      order.push_back((sent.applied() ? "answered " : "failed ") + name);
    });
  }));
  auto client = open_client(std::move(listeners));
  ASSERT_TRUE(client);
  // The slow answer is held far longer than a loaded machine needs for the fast one.
  discord_->queue_response("POST", "/api/v10/interactions/1/", {204, {}, "", 2000ms});
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("1", "t1", "slow", "x", {}, true));
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("2", "t2", "fast", "x", {}, true));
  ASSERT_TRUE(FakeDiscord::wait_until([&] {
    std::lock_guard lock(mu);
    return order.size() == 4;
  }));
  std::lock_guard lock(mu);
  EXPECT_THAT(order, testing::ElementsAre("delivered slow", "delivered fast", "answered fast", "answered slow"));
}

// An interaction replayed after a resume that is already past its window, counted from its
// creation, is skipped; fresh ones around it are answered.
TEST_F(ClientTest, AReplayPastItsWindowIsSkipped) {
  std::mutex mu;
  std::vector<std::string> delivered;
  std::vector<discord::Listener> listeners;
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent& e) {
    std::lock_guard lock(mu);
    delivered.push_back(e.data.name);
  }));
  auto client = open_client(std::move(listeners));
  ASSERT_TRUE(client);
  const auto ms_now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto made_ago = [&](std::int64_t ms, std::uint64_t increment) {
    return std::to_string((static_cast<std::uint64_t>(ms_now - ms - 1420070400000LL) << 22) | increment);
  };
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction(made_ago(0, 1), "t1", "fresh", "x", {}, true));
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction(made_ago(10'000, 2), "t2", "stale", "x", {}, true));
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction(made_ago(0, 3), "t3", "also fresh", "x", {}, true));
  ASSERT_TRUE(FakeDiscord::wait_until([&] {
    std::lock_guard lock(mu);
    return delivered.size() == 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_THAT(delivered, testing::ElementsAre("fresh", "also fresh"));
}

// One listener's failure keeps neither the next listener from the event nor the next event.
TEST_F(ClientTest, AThrowingListenerIsLoggedAndTheNextOneStillRuns) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<discord::Listener> listeners;
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent& e) {
    if (e.data.name == "boom") throw std::runtime_error("listener broke");
    if (e.data.name == "bang") throw 42;
  }));
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent& e) {
    std::lock_guard lock(mu);
    seen.push_back(e.data.name);
  }));
  auto client = open_client(std::move(listeners));
  ASSERT_TRUE(client);
  testing::internal::CaptureStderr();
  int id = 20;
  for (const char* name : {"boom", "bang", "calm"})
    discord_->dispatch("INTERACTION_CREATE",
                       standin::command_interaction(std::to_string(++id), "t", name, "x", {}, true));
  const bool all = FakeDiscord::wait_until([&] {
    std::lock_guard lock(mu);
    return seen.size() == 3;
  });
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all);
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(seen, testing::ElementsAre("boom", "bang", "calm"));
  }
  EXPECT_THAT(log, HasSubstr("ERROR listener failed err=\"listener broke\""));
  EXPECT_THAT(log, testing::ContainsRegex("ERROR listener failed\n"));
}

TEST_F(ClientTest, MalformedInteractionIsSkipped) {
  std::atomic<int> calls{0};
  std::vector<discord::Listener> listeners;
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent&) { calls++; }));
  auto client = open_client(std::move(listeners));
  ASSERT_TRUE(client);

  discord_->dispatch("INTERACTION_CREATE", {{"type", 2}, {"id", "not a number"}});
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("5", "t", "schedule", "x", {}, true));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return calls.load() == 1; }));
}

}  // namespace
