#include "discord/rest.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "discord/tls.h"
#include "metrics.h"
#include "support/standin.h"

namespace discord {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using standin::CannedResponse;
using standin::FakeDiscord;

// ---- error texts (pure) ----

struct ErrorTextCase {
  // status, reason and body describe the response as received, text the exact line expected. One
  // table can serve both functions under test because no row has a status that expect_success
  // accepts.
  const char* name;
  unsigned status;
  const char* reason;
  const char* body;
  const char* text;
};

class ErrorText : public testing::TestWithParam<ErrorTextCase> {};

TEST_P(ErrorText, Formats) {
  HttpResponse response;
  response.status = GetParam().status;
  response.reason = GetParam().reason;
  response.body = GetParam().body;
  EXPECT_EQ(response_error_text(response), GetParam().text);
  auto status = expect_success(response);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text, GetParam().text);
}

// The short form, code then message, needs a JSON object with an integer code and a string
// message; zero and negative codes count. A missing, quoted or fractional code, a numeric message
// or an array falls back to status, reason and raw body. An empty reason is filled in from the
// status, so 403 reads Forbidden.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ErrorText,
    testing::Values(
        ErrorTextCase{"JsonError", 404, "Not Found", R"({"message": "Unknown Guild", "code": 10004})",
                      "10004: Unknown Guild"},
        ErrorTextCase{
            "JsonErrorWithDetails", 400, "Bad Request",
            R"({"code": 50035, "errors": {"name": {"_errors": []}}, "message": "Invalid Form Body"})",
            "50035: Invalid Form Body"},
        ErrorTextCase{"CodeZero", 404, "Not Found", R"({"message": "404: Not Found", "code": 0})",
                      "0: 404: Not Found"},
        ErrorTextCase{"NegativeCode", 400, "Bad Request", R"({"message": "odd", "code": -1})", "-1: odd"},
        ErrorTextCase{"PlainBody", 404, "Not Found", "nope", "Status: 404 Not Found, Body: nope"},
        ErrorTextCase{"EmptyBody", 502, "Bad Gateway", "", "Status: 502 Bad Gateway, Body: "},
        ErrorTextCase{"MissingReasonUsesStandardOne", 403, "", "x", "Status: 403 Forbidden, Body: x"},
        ErrorTextCase{"MessageWithoutCode", 429, "Too Many Requests",
                      R"({"message": "slow", "retry_after": 1})",
                      R"(Status: 429 Too Many Requests, Body: {"message": "slow", "retry_after": 1})"},
        ErrorTextCase{"CodeAsString", 400, "Bad Request", R"({"message": "m", "code": "7"})",
                      R"(Status: 400 Bad Request, Body: {"message": "m", "code": "7"})"},
        ErrorTextCase{"FractionalCode", 400, "Bad Request", R"({"message": "m", "code": 1.5})",
                      R"(Status: 400 Bad Request, Body: {"message": "m", "code": 1.5})"},
        ErrorTextCase{"MessageNotString", 400, "Bad Request", R"({"message": 5, "code": 7})",
                      R"(Status: 400 Bad Request, Body: {"message": 5, "code": 7})"},
        ErrorTextCase{"JsonArray", 400, "Bad Request", "[1]", "Status: 400 Bad Request, Body: [1]"},
        ErrorTextCase{"SuccessStatusOutsideTheSet", 202, "Accepted", "", "Status: 202 Accepted, Body: "}),
    [](const auto& p) { return p.param.name; });

TEST(ErrorText, LongBodiesAreCut) {
  HttpResponse response;
  response.status = 500;
  response.reason = "Internal Server Error";
  response.body = std::string(100000, 'x');
  const auto text = response_error_text(response);
  EXPECT_EQ(text, "Status: 500 Internal Server Error, Body: " + std::string(200, 'x') + "... (100000 bytes)");
}

// An edge's error page is cut to its start and named by its type; JSON, which Discord writes,
// is quoted whole up to 4 KiB; a cut never splits a UTF-8 character.
TEST(ErrorText, OnlyBodiesThatAreNotJsonAreCutShort) {
  const std::string page = "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head><body>" +
                           std::string(4100, ' ') + "</body></html>";
  const std::string json = R"({"message": ")" + std::string(3000, 'm') + R"(", "retry_after": 1})";
  const std::string long_json = R"({"message": ")" + std::string(5000, 'm') + R"("})";
  // "é" is two bytes: the 200th byte is the first half of the 100th.
  const std::string accents = "x" + [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xc3\xa9";
    return s;
  }();
  struct Case {
    std::string body;
    std::string content_type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {page, "text/html",
       "Status: 502 Bad Gateway, Body: " + page.substr(0, 200) + "... (" + std::to_string(page.size()) +
           " bytes of text/html)"},
      {std::string(200, 'y'), "text/plain", "Status: 502 Bad Gateway, Body: " + std::string(200, 'y')},
      {json, "application/json", "Status: 502 Bad Gateway, Body: " + json},
      {long_json, "application/json",
       "Status: 502 Bad Gateway, Body: " + long_json.substr(0, 4096) +
           "... (5015 bytes of application/json)"},
      {accents, "", "Status: 502 Bad Gateway, Body: " + accents.substr(0, 199) + "... (301 bytes)"},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    response.status = 502;
    response.reason = "Bad Gateway";
    response.body = c.body;
    response.content_type = c.content_type;
    EXPECT_EQ(response_error_text(response), c.text) << c.body.substr(0, 40);
  }
}

TEST(ExpectSuccess, AcceptsExactlyTheSuccessCodes) {
  for (unsigned status : {200u, 201u, 204u}) {
    HttpResponse response;
    response.status = status;
    EXPECT_FALSE(expect_success(response).has_value()) << status;
  }
  // Being a 2xx is not enough: 202 and 206 must give an error too, so a test on the first digit of
  // the status would fail here.
  for (unsigned status : {100u, 202u, 206u, 301u, 304u, 400u, 401u, 429u, 500u}) {
    HttpResponse response;
    response.status = status;
    EXPECT_TRUE(expect_success(response).has_value()) << status;
  }
}

// ---- against the stand-in ----

constexpr const char* kUserAgent = "DiscordBot (https://example.invalid/bot, 9.9.9)";
// A whole header value, scheme word included. Tests compare it with what the server received, and
// search error texts and logs for its token part.
constexpr const char* kSecret = "Bot MTIz.c2VjcmV0.dG9rZW4tbmV2ZXItbG9nZ2Vk";

HttpRequest get(std::string path) {
  return HttpRequest{"GET", std::move(path), std::nullopt, std::nullopt, std::nullopt};
}
// A PUT may be repeated after a lost answer. Its bucket depends on the guild id, so requests for
// different guilds do not hold each other up.
HttpRequest put_commands(const std::string& guild) {
  return HttpRequest{"PUT", "/applications/1/guilds/" + guild + "/commands", "[]", std::string(kSecret),
                     std::nullopt};
}

// A POST that must not go out again once it was written and left unanswered, and one the global
// limit does not hold. Each id gives a path of its own, which lets a test count how often one
// callback was sent.
HttpRequest post_callback(const std::string& id) {
  return HttpRequest{"POST", "/interactions/" + id + "/tok/callback", R"({"type": 6})", std::nullopt,
                     std::nullopt};
}

class RestTest : public testing::Test {
 protected:
  // The client goes before the server it talks to, also when an ASSERT ended the test early.
  void TearDown() override {
    client_.reset();
    discord_.reset();
  }

  // Sets base_ to the server's address. Tests that need another scheme or host overwrite base_
  // between this call and connect_client.
  void start(standin::Options options = {}) {
    discord_ = std::make_unique<FakeDiscord>(std::move(options));
    base_ = discord_->api_url();
  }

  // Creates the client for `base_` (after start) with `timeouts_`.
  void connect_client() {
    auto url = parse_url(base_);
    ASSERT_TRUE(url.ok()) << url.error().text;
    auto tls = make_client_tls_context();
    ASSERT_TRUE(tls.ok()) << tls.error().text;
    // timeouts_ is handed over here, so tests change it before this call. A second call replaces
    // the client and with it the pool, so the next request has to dial.
    client_ = std::make_unique<RestClient>(tls.value(), RestOptions{url.value(), kUserAgent, timeouts_});
  }

  // Compares the whole target, including the /api/v10 prefix, and ignores the method. The results
  // keep the order of the server's record.
  std::vector<standin::RecordedRequest> requests_to(const std::string& target) const {
    std::vector<standin::RecordedRequest> out;
    for (auto& r : discord_->requests())
      if (r.target == target) out.push_back(r);
    return out;
  }

  // The stand-in defers closing a connection whose answer it is still finishing; its second pass
  // comes after that answer's completion, so on return every connection is closed.
  void close_idle_connections() {
    discord_->close_rest_connections();
    discord_->close_rest_connections();
  }

  Timeouts timeouts_;
  std::unique_ptr<FakeDiscord> discord_;
  std::string base_;
  std::unique_ptr<RestClient> client_;
};

// One request on a thread of its own, with the time it returned. The destructor joins, so a
// test that ends early still waits for it (every request here ends by a deadline or shutdown).
class Caller {
 public:
  // The request is moved into the thread's function, but the client is used by reference and must
  // outlive this object.
  Caller(RestClient& client, HttpRequest request)
      : thread_([this, &client, request = std::move(request)] {
          auto result = client.request(request);
          std::lock_guard lock(mu_);
          result_.emplace(std::move(result));
          at_ = Clock::now();
        }) {}
  ~Caller() {
    if (thread_.joinable()) thread_.join();
  }
  // The running thread writes through its captured this pointer, so the object has to stay where
  // it was built.
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // After the join the fields can be read without the lock, since their only writer has ended. A
  // second call skips the join and returns the same pair.
  std::pair<Clock::time_point, bot::Result<HttpResponse>> wait() {
    if (thread_.joinable()) thread_.join();
    return {at_, *result_};
  }
  bool returned() const {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<bot::Result<HttpResponse>> result_;
  Clock::time_point at_{};
  std::thread thread_;  // last: starts once the fields above exist
};

// The completions of async requests: each one's result, how often it ran and on which thread.
// The state is shared with the completions, so it outlives a test that ends early.
class Completions {
 public:
  explicit Completions(std::size_t n) : state_(std::make_shared<State>(n)) {}

  // Recording happens under the lock because completions run on the client's io thread while the
  // test thread reads. A completion that ran twice would overwrite its result, so runs counts the
  // calls and keeps the repeat visible.
  RestCompletion slot(std::size_t i) {
    return [state = state_, i](bot::Result<HttpResponse> result) {
      std::lock_guard lock(state->mu);
      state->results[i].emplace(std::move(result));
      ++state->runs[i];
      state->threads.insert(std::this_thread::get_id());
      state->order.push_back(i);
    };
  }
  // Done once as many completions have run as there are slots. The size of runs is read without
  // the lock, which works because it is fixed at construction and only the elements change.
  bool wait_all(std::chrono::milliseconds timeout = 10s) const {
    return FakeDiscord::wait_until([&] { return done() == state_->runs.size(); }, timeout);
  }
  std::size_t done() const {
    std::lock_guard lock(state_->mu);
    return state_->order.size();
  }
  // The slot must have completed, since its optional is dereferenced here; tests wait for the
  // completions first.
  bot::Result<HttpResponse> result(std::size_t i) const {
    std::lock_guard lock(state_->mu);
    return *state_->results[i];
  }
  std::vector<int> runs() const {
    std::lock_guard lock(state_->mu);
    return state_->runs;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(state_->mu);
    return state_->threads;
  }
  std::vector<std::size_t> order() const {
    std::lock_guard lock(state_->mu);
    return state_->order;
  }

 private:
  struct State {
    explicit State(std::size_t n) : results(n), runs(n, 0) {}
    std::mutex mu;
    std::vector<std::optional<bot::Result<HttpResponse>>> results;
    std::vector<int> runs;
    std::set<std::thread::id> threads;
    std::vector<std::size_t> order;  // slots in the order they completed
  };
  std::shared_ptr<State> state_;
};

// When the stand-in read each REST request, from its log (attach before any traffic). Every
// request is held the stand-in's REST delay from its arrival, so the arrivals tell how many it
// held at once.
class Arrivals {
 public:
  // Takes each log line starting with "rest " as one arrival, except the "rest refused" ones, and
  // stamps it when the log callback runs. The callback shares ownership of the state, so it may
  // outlast this object.
  void attach(FakeDiscord& discord) {
    discord.set_log([state = state_](const std::string& line) {
      if (line.rfind("rest ", 0) != 0 || line.rfind("rest refused", 0) == 0) return;
      std::lock_guard lock(state->mu);
      state->times.push_back(Clock::now());
    });
  }
  // The most requests that were held at once, each for `hold` from its arrival.
  std::size_t most_held(Clock::duration hold) const {
    // A window slides over the arrivals in time order: first moves on while its hold had ended by
    // arrival i, and the i - first + 1 that remain were held together. With a hold of 100 ms and
    // arrivals at 0, 10 and 105 ms, the third pushes out the first, so the most is 2.
    std::lock_guard lock(state_->mu);
    std::size_t most = 0;
    for (std::size_t i = 0, first = 0; i < state_->times.size(); ++i) {
      while (state_->times[first] + hold <= state_->times[i]) ++first;
      most = std::max(most, i - first + 1);
    }
    return most;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Clock::time_point> times;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(RestTest, GetReturnsTheResponseAndSendsTheRightHeaders) {
  start();
  connect_client();
  auto response = client_->request(get("/gateway"));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->reason, "OK");
  EXPECT_EQ(nlohmann::json::parse(response->body).at("url"), discord_->gateway_url());

  auto seen = requests_to("/api/v10/gateway");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers["user-agent"], kUserAgent);
  EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(discord_->port()));
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_NE(seen[0].headers["connection"], "close");
}

TEST_F(RestTest, ContentTypeOnlyWithABodyAuthorizationOnlyWhenAskedALengthWhereHttpWantsOne) {
  start();
  connect_client();
  const std::string commands = "/applications/1/guilds/2/commands";
  struct Case {
    HttpRequest request;
    bool content_type;
    bool authorization;
    const char* content_length;  // nullptr: none
  };
  std::vector<Case> cases = {
      {HttpRequest{"PUT", commands, "[]", std::string(kSecret), std::nullopt}, true, true, "2"},
      {HttpRequest{"PUT", commands, "[]", std::nullopt, std::nullopt}, true, false, "2"},
      // A POST states its length even when it has no body.
      {HttpRequest{"POST", "/interactions/5/tok/callback", std::nullopt, std::nullopt, std::nullopt}, false,
       false, "0"},
      {HttpRequest{"GET", "/gateway", std::nullopt, std::string(kSecret), std::nullopt}, false, true, nullptr},
      {HttpRequest{"PATCH", "/channels/3/messages/4", R"({"content":"é"})", std::string(kSecret), std::nullopt},
       true, true, "16"},
      {HttpRequest{"DELETE", "/channels/3/messages/4", std::nullopt, std::string(kSecret), std::nullopt}, false,
       true, nullptr},
  };
  for (auto& c : cases) {
    auto response = client_->request(c.request);
    ASSERT_TRUE(response.ok()) << response.error().text;
  }
  auto seen = discord_->requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, cases[i].request.method);
    EXPECT_EQ(seen[i].target, "/api/v10" + cases[i].request.path);
    EXPECT_EQ(seen[i].headers["user-agent"], kUserAgent);
    EXPECT_EQ(seen[i].headers["host"], "127.0.0.1:" + std::to_string(discord_->port()));
    EXPECT_EQ(seen[i].headers.count("content-type") > 0, cases[i].content_type);
    if (cases[i].content_type) {
      EXPECT_EQ(seen[i].headers["content-type"], "application/json");
    }
    EXPECT_EQ(seen[i].headers.count("authorization") > 0, cases[i].authorization);
    if (cases[i].authorization) {
      EXPECT_EQ(seen[i].headers["authorization"], kSecret);
    }
    EXPECT_EQ(seen[i].headers.count("content-length") > 0, cases[i].content_length != nullptr);
    if (cases[i].content_length != nullptr) {
      EXPECT_EQ(seen[i].headers["content-length"], cases[i].content_length);
    }
    EXPECT_EQ(seen[i].body, cases[i].request.body.value_or(""));
  }
}

// Each request must find the connection the one before it gave back; a connection not returned
// after its response would show up as a second one.
TEST_F(RestTest, RequestsOneAfterAnotherShareOneConnection) {
  start();
  connect_client();
  for (int i = 0; i < 20; ++i) {
    auto response = client_->request(get("/gateway"));
    ASSERT_TRUE(response.ok()) << response.error().text;
  }
  EXPECT_EQ(discord_->rest_connections(), 1);
  // The server numbers its connections from 1, so this says that every request came over the
  // first.
  for (auto& r : discord_->requests()) EXPECT_EQ(r.connection, 1);
  EXPECT_EQ(client_->stats().connections_opened, 1u);
  EXPECT_EQ(client_->stats().responses_read, 20u);
}

// Many at once go side by side, each on a connection of its own, up to the bound: the stand-in
// holds every request a while, and sees them all held together.
TEST_F(RestTest, ManyRequestsAreInFlightAtOnce) {
  start();
  constexpr std::size_t kRequests = 64;  // well within Timeouts::rest_max_connections by default
  // Far above the time 64 dials take on two busy cores, so all 64 arrive within one hold.
  constexpr auto kHold = 400ms;
  Arrivals arrivals;
  arrivals.attach(*discord_);
  discord_->set_rest_delay(kHold);
  connect_client();
  Completions completions(kRequests);
  for (std::size_t i = 0; i < kRequests; ++i)
    client_->async_request(post_callback(std::to_string(1000 + i)), completions.slot(i));
  ASSERT_TRUE(completions.wait_all());
  for (std::size_t i = 0; i < kRequests; ++i) {
    auto result = completions.result(i);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(result->status, 204u);
  }
  EXPECT_EQ(completions.runs(), std::vector<int>(kRequests, 1)) << "each completion runs once";
  const auto threads = completions.threads();
  ASSERT_EQ(threads.size(), 1u) << "on the one io thread";
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_EQ(discord_->callbacks().size(), kRequests);
  EXPECT_EQ(arrivals.most_held(kHold), kRequests) << "the stand-in held every request at once";
  EXPECT_EQ(discord_->rest_connections(), static_cast<int>(kRequests));
}

// Beyond the bound, requests wait their turn in order and no further connection is opened.
TEST_F(RestTest, RequestsBeyondTheBoundWaitInOrder) {
  start();
  constexpr std::size_t kBound = 4;
  constexpr std::size_t kRequests = 20;  // five rounds of the bound
  // Far above a loopback round trip, so the requests of one round arrive within one hold.
  constexpr auto kHold = 100ms;
  Arrivals arrivals;
  arrivals.attach(*discord_);
  discord_->set_rest_delay(kHold);
  timeouts_.rest_max_connections = kBound;
  connect_client();
  Completions completions(kRequests);
  std::atomic<std::size_t> most_open{0};
  for (std::size_t i = 0; i < kRequests; ++i) {
    client_->async_request(post_callback(std::to_string(i)), [&, slot = completions.slot(i)](auto result) {
      // Completions run on the one io thread, so most_open has a single writer and the separate
      // load and store lose nothing. It is atomic for the read on the test thread.
      most_open = std::max(most_open.load(), client_->stats().connections_open);
      slot(std::move(result));
    });
  }
  ASSERT_TRUE(completions.wait_all());
  for (std::size_t i = 0; i < kRequests; ++i) EXPECT_TRUE(completions.result(i).ok()) << i;
  // Exactly the bound: twenty requests started together must open all four connections, and never
  // a fifth.
  EXPECT_EQ(discord_->rest_connections(), static_cast<int>(kBound));
  EXPECT_LE(most_open.load(), kBound);
  EXPECT_EQ(arrivals.most_held(kHold), kBound);
  // In order: a request reaches the stand-in at most a bound's worth of places from its own.
  const auto callbacks = discord_->callbacks();
  ASSERT_EQ(callbacks.size(), kRequests);
  for (std::size_t place = 0; place < callbacks.size(); ++place) {
    // The id of each callback is its place in the order of submission. The four requests of a
    // round race on separate connections, so a shift of up to three places is accepted. Both
    // numbers are unsigned, hence larger minus smaller.
    const auto sent = std::stoul(callbacks[place].interaction_id);
    EXPECT_LT(place > sent ? place - sent : sent - place, kBound) << "request " << sent << " came " << place;
  }
}

// The GET leaves an idle connection, which the server then closes. A POST written to it would go
// unanswered and could not be resent, so the close has to be noticed first. The GET used
// connection 1, so rounds 1, 2 and 3 must arrive on connections 2, 3 and 4.
TEST_F(RestTest, ClosedIdleConnectionIsSeenBeforeAPostIsWritten) {
  start();
  connect_client();
  ASSERT_TRUE(client_->request(get("/gateway")).ok());
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    close_idle_connections();
    const std::string id = std::to_string(round);
    auto response = client_->request(post_callback(id));
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, 204u);
    auto seen = requests_to("/api/v10/interactions/" + id + "/tok/callback");
    ASSERT_EQ(seen.size(), 1u) << "sent exactly once";
    EXPECT_EQ(seen[0].connection, round + 1) << "on a fresh connection";
  }
  EXPECT_EQ(discord_->callbacks().size(), 3u);
}

TEST_F(RestTest, ConnectionIdleForTooLongIsNotReused) {
  start();
  timeouts_.rest_idle_max = 50ms;
  connect_client();
  ASSERT_TRUE(client_->request(get("/gateway")).ok());
  ASSERT_TRUE(client_->request(get("/gateway")).ok());
  EXPECT_EQ(discord_->rest_connections(), 1) << "reused within the bound";
  // Waiting 80 ms goes past the 50 ms idle limit with 30 ms to spare. The server does not close
  // the connection, so the client has to retire it by its own clock.
  const auto idle_from = Clock::now();
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return Clock::now() - idle_from > 80ms; }));
  auto response = client_->request(post_callback("1"));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(discord_->rest_connections(), 2);
  EXPECT_EQ(discord_->requests().back().connection, 2);
}

TEST_F(RestTest, ReopensAfterAResponseThatClosedTheConnection) {
  start();
  // The answer arrives complete and the connection closes after it, so this is a success and not a
  // lost answer. Its url differs from the server's own, which tells the canned answer from the
  // ordinary one that follows.
  CannedResponse closing;
  closing.body = R"({"url": "wss://example.invalid"})";
  closing.close_after = true;
  discord_->queue_response("GET", "/api/v10/gateway", closing);
  connect_client();
  auto first = client_->request(get("/gateway"));
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(nlohmann::json::parse(first->body).at("url"), "wss://example.invalid");
  auto second = client_->request(get("/gateway"));
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(nlohmann::json::parse(second->body).at("url"), discord_->gateway_url());
  EXPECT_EQ(discord_->rest_connections(), 2);
  EXPECT_EQ(requests_to("/api/v10/gateway").size(), 2u);
}

// The server reads the request on a kept-alive connection and closes it without a word: it may
// or may not have acted on it. GET and PUT go once more on a fresh connection; a POST (an
// interaction callback would be answered 40060 the second time) is never sent twice.
TEST_F(RestTest, RequestUnansweredOnAReusedConnectionIsResentOnlyWhenSafe) {
  struct Case {
    HttpRequest request;
    std::string target;
    bool resent;
  };
  const std::vector<Case> cases = {
      {get("/gateway"), "/api/v10/gateway", true},
      {put_commands("2"), "/api/v10/applications/1/guilds/2/commands", true},
      {post_callback("7"), "/api/v10/interactions/7/tok/callback", false},
  };
  // Every row starts a server and a client of its own, so connection numbers begin at 1 again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.method);
    start();
    connect_client();
    // Makes the connection a reused one. Without this the request under test would dial, and an
    // unanswered request on a fresh connection is not resent even when it is a GET.
    ASSERT_TRUE(client_->request(get("/gateway")).ok());
    // The GET above has the same target as the first row, so before is 1 there and 0 in the other
    // rows. Counts and indices below start from it.
    const auto before = requests_to(c.target).size();
    CannedResponse dropped;
    dropped.no_answer = true;
    discord_->queue_response(c.request.method, c.target, dropped);
    auto response = client_->request(c.request);
    auto seen = requests_to(c.target);
    ASSERT_EQ(seen.size() - before, c.resent ? 2u : 1u);
    EXPECT_EQ(seen[before].connection, 1);
    if (c.resent) {
      ASSERT_TRUE(response.ok()) << response.error().text;
      EXPECT_EQ(response->status, 200u);
      EXPECT_EQ(seen[before + 1].connection, 2);
    } else {
      ASSERT_FALSE(response.ok());
      // Only the prefix is fixed; what follows it depends on how the read failed.
      EXPECT_EQ(response.error().text.rfind("read response: ", 0), 0u) << response.error().text;
      EXPECT_TRUE(discord_->callbacks().empty());
      // The client goes on, on a new connection.
      auto next = client_->request(post_callback("8"));
      ASSERT_TRUE(next.ok()) << next.error().text;
      EXPECT_EQ(discord_->requests().back().connection, 2);
    }
    client_.reset();
    discord_.reset();
  }
}

// The first GET, the lost one on the reused connection and its single resend make three. The
// resend goes over a fresh connection, where another lost answer is final.
TEST_F(RestTest, RequestUnansweredTwiceIsNotRetriedForever) {
  start();
  connect_client();
  ASSERT_TRUE(client_->request(get("/gateway")).ok());
  CannedResponse dropped;
  dropped.no_answer = true;
  discord_->queue_response("GET", "/api/v10/gateway", dropped);
  discord_->queue_response("GET", "/api/v10/gateway", dropped);
  auto response = client_->request(get("/gateway"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text.rfind("read response: ", 0), 0u) << response.error().text;
  EXPECT_EQ(requests_to("/api/v10/gateway").size(), 3u);
}

// A fresh connection cannot have gone stale while idle, so a missing answer there is no reason to
// resend, not even for a GET.
TEST_F(RestTest, RequestUnansweredOnAFreshConnectionFails) {
  start();
  CannedResponse dropped;
  dropped.no_answer = true;
  discord_->queue_response("GET", "/api/v10/gateway", dropped);
  connect_client();
  auto response = client_->request(get("/gateway"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text.rfind("read response: ", 0), 0u) << response.error().text;
  EXPECT_EQ(requests_to("/api/v10/gateway").size(), 1u);
  // The next one works on a new connection.
  EXPECT_TRUE(client_->request(get("/gateway")).ok());
}

// An empty retry_after_header leaves the header out, so the wait must come from the body. global
// sets the header alone; a test that wants the flag in the body writes it there itself.
CannedResponse too_many(const std::string& retry_after_header, std::string body, bool global = false) {
  CannedResponse r;
  r.status = 429;
  if (!retry_after_header.empty()) r.headers["Retry-After"] = retry_after_header;
  if (global) r.headers["X-RateLimit-Global"] = "true";
  r.headers["Content-Type"] = "application/json";
  r.body = std::move(body);
  return r;
}

TEST_F(RestTest, TooManyRequestsIsRetriedAfterTheAdvisedWait) {
  struct Case {
    const char* name;
    CannedResponse response;
    std::chrono::milliseconds wait;
  };
  const std::vector<Case> cases = {
      {"header", too_many("0.3", R"({"message": "You are being rate limited."})"), 300ms},
      {"body", too_many("", R"({"message": "You are being rate limited.", "retry_after": 0.25})"), 250ms},
      // Discord rounds the header up to whole seconds; the body's float is the wait.
      {"body over the rounded header",
       too_many("3", R"({"message": "You are being rate limited.", "retry_after": 0.2})"), 200ms},
  };
  start();
  connect_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's record runs on through the whole loop, so each case looks at its own growth:
    // the 429 and one retry.
    const auto before = requests_to("/api/v10/gateway").size();
    discord_->queue_response("GET", "/api/v10/gateway", c.response);
    const auto t0 = Clock::now();
    auto response =
        client_->request(HttpRequest{"GET", "/gateway", std::nullopt, std::string(kSecret), std::nullopt});
    const auto elapsed = Clock::now() - t0;
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, 200u);
    // The lower bound is the rule under test. The upper one allows for a slow machine, yet it
    // still tells the sources apart in the last case: 200 ms plus 2500 ms is less than the 3 s of
    // the rounded header.
    EXPECT_GE(elapsed, c.wait);
    EXPECT_LT(elapsed, c.wait + 2500ms);
    EXPECT_EQ(requests_to("/api/v10/gateway").size() - before, 2u);
  }
  EXPECT_EQ(discord_->rest_connections(), 1) << "a 429 does not cost the connection";
}

// Ten attempts are the default. Eleven 429s are queued so that an eleventh attempt would also be
// refused and show up in the count rather than succeed. At the end, 12 is those ten plus the
// leftover 429 and its retry.
TEST_F(RestTest, TenTooManyRequestsGiveUpWithTheLastError) {
  start();
  for (int i = 0; i < 11; ++i) {
    discord_->queue_response(
        "GET", "/api/v10/gateway",
        too_many("0.01",
                 R"({"message": "You are being rate limited.", "retry_after": 0.01, "global": false})"));
  }
  connect_client();
  auto response = client_->request(get("/gateway"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(
      response.error().text,
      R"(Status: 429 Too Many Requests, Body: {"message": "You are being rate limited.", "retry_after": 0.01, "global": false})");
  EXPECT_EQ(requests_to("/api/v10/gateway").size(), 10u);
  // The 11th canned 429 was never used: the next request gets it and then succeeds.
  auto next = client_->request(get("/gateway"));
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(requests_to("/api/v10/gateway").size(), 12u);
}

// Three 429s for two attempts: a third attempt would fail with the same text, so only the count of
// requests tells the difference. This body has a code, so the error takes the short form.
TEST_F(RestTest, AttemptLimitIsInjectable) {
  start();
  for (int i = 0; i < 3; ++i)
    discord_->queue_response(
        "GET", "/api/v10/gateway",
        too_many("0.01", R"({"message": "You are being rate limited.", "code": 20016})"));
  timeouts_.rest_max_attempts = 2;
  connect_client();
  auto response = client_->request(get("/gateway"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text, "20016: You are being rate limited.");
  EXPECT_EQ(requests_to("/api/v10/gateway").size(), 2u);
}

TEST_F(RestTest, GlobalLimitHoldsEveryOtherRequest) {
  start();
  discord_->queue_response(
      "GET", "/api/v10/gateway",
      too_many("0.5", R"({"message": "You are being rate limited.", "retry_after": 0.5})", true));
  connect_client();
  const auto t0 = Clock::now();
  Caller limited_caller(*client_, get("/gateway"));
  // Once the client has read the 429, these start.
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return client_->stats().responses_read == 1; }));
  // Started only after responses_read has reached 1. Any earlier, it could go out before the
  // client knew of the global hold and finish too soon.
  Caller other_caller(*client_, put_commands("2"));
  // Interaction endpoints are not bound to the global limit.
  Caller interaction_caller(*client_, post_callback("9"));
  auto [other_at, other] = other_caller.wait();
  auto [limited_at, limited] = limited_caller.wait();
  auto [interaction_at, interaction] = interaction_caller.wait();
  ASSERT_TRUE(other.ok()) << other.error().text;
  ASSERT_TRUE(limited.ok()) << limited.error().text;
  ASSERT_TRUE(interaction.ok()) << interaction.error().text;
  // The hold starts when the client reads the 429, after t0.
  EXPECT_GE(other_at - t0, 500ms);
  EXPECT_GE(limited_at - t0, 500ms);
  // Compared with the held request rather than with a fixed time, so the check does not depend on
  // the speed of the machine.
  EXPECT_LT(interaction_at, other_at);
}

// No global header is sent here. A PUT on an unrelated route being held shows that the flag in the
// body is enough.
TEST_F(RestTest, GlobalLimitByBodyAlone) {
  start();
  discord_->queue_response("GET", "/api/v10/gateway",
                           too_many("0.5", R"({"message": "You are being rate limited.", "global": true})"));
  connect_client();
  const auto t0 = Clock::now();
  Caller limited_caller(*client_, get("/gateway"));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return client_->stats().responses_read == 1; }));
  Caller other_caller(*client_, put_commands("2"));
  auto [other_at, other] = other_caller.wait();
  auto [limited_at, limited] = limited_caller.wait();
  ASSERT_TRUE(other.ok()) << other.error().text;
  EXPECT_TRUE(limited.ok()) << limited.error().text;
  EXPECT_GE(other_at - t0, 500ms);
}

// A 429 is waited out by the request that got it, on a timer: requests on other buckets go
// meanwhile, on the connection the 429 came on, and all are answered before its retry is sent.
TEST_F(RestTest, TooManyOnOneBucketDelaysNoOtherBucket) {
  start();
  discord_->queue_response("GET", "/api/v10/gateway",
                           too_many("1", R"({"message": "You are being rate limited.", "retry_after": 1})"));
  connect_client();
  Completions limited(1);
  client_->async_request(get("/gateway"), limited.slot(0));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return client_->stats().responses_read == 1; }));
  constexpr std::size_t kOthers = 10;
  Completions others(kOthers);
  for (std::size_t i = 0; i < kOthers; ++i) {
    auto request = i % 2 == 0 ? put_commands(std::to_string(i)) : post_callback(std::to_string(i));
    client_->async_request(std::move(request), others.slot(i));
  }
  ASSERT_TRUE(others.wait_all());
  // The ten others had to finish within the one second the limited request waits; a 429 that
  // blocked the io thread or kept its connection would have held them back.
  EXPECT_EQ(limited.done(), 0u) << "the limited one is still waiting";
  for (std::size_t i = 0; i < kOthers; ++i) EXPECT_TRUE(others.result(i).ok()) << i;
  ASSERT_TRUE(limited.wait_all());
  ASSERT_TRUE(limited.result(0).ok()) << limited.result(0).error().text;
  EXPECT_EQ(limited.result(0)->status, 200u);
  const auto seen = discord_->requests();
  // Ten others, the refused lookup and its retry make twelve.
  ASSERT_EQ(seen.size(), kOthers + 2);
  EXPECT_EQ(seen.back().target, "/api/v10/gateway") << "the retry came last";
}

TEST_F(RestTest, ExhaustedBucketHoldsTheNextRequestOnIt) {
  start();
  // A successful answer that reports an empty bucket, with 0 remaining and a reset in 0.4 s. The
  // next request on the route must sit this out on its own, before the server has refused
  // anything.
  CannedResponse last;
  last.body = R"({"url": "wss://example.invalid"})";
  last.headers = {{"X-RateLimit-Limit", "5"},
                  {"X-RateLimit-Remaining", "0"},
                  {"X-RateLimit-Reset-After", "0.4"},
                  {"X-RateLimit-Bucket", "abcd1234"}};
  discord_->queue_response("GET", "/api/v10/gateway", last);
  connect_client();
  // Before the first request: the hold starts when the client reads its answer, after t0.
  const auto t0 = Clock::now();
  ASSERT_TRUE(client_->request(get("/gateway")).ok());
  Caller same_caller(*client_, get("/gateway"));
  Caller other_caller(*client_, put_commands("2"));
  auto [same_at, same] = same_caller.wait();
  auto [other_at, other] = other_caller.wait();
  ASSERT_TRUE(same.ok() && other.ok());
  EXPECT_GE(same_at - t0, 400ms);
  EXPECT_LT(other_at, same_at);
  EXPECT_EQ(requests_to("/api/v10/gateway").size(), 2u) << "no 429 was provoked";
}

// give_up_at: an answer that would come after it is of no use (an interaction's 3 s window).
TEST_F(RestTest, TooManyRequestsWaitPastGiveUpAtReturnsThe429AtOnce) {
  start();
  discord_->queue_response("POST", "/api/v10/interactions/3/tok/callback",
                           too_many("5", R"({"message": "You are being rate limited.", "retry_after": 5})"));
  connect_client();
  auto request = post_callback("3");
  request.give_up_at = Clock::now() + 1s;
  testing::internal::CaptureStderr();
  const auto t0 = Clock::now();
  auto response = client_->request(request);
  const auto elapsed = Clock::now() - t0;
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(
      response.error().text,
      R"(Status: 429 Too Many Requests, Body: {"message": "You are being rate limited.", "retry_after": 5})");
  EXPECT_LT(elapsed, 900ms);
  EXPECT_NE(log.find("rate limited, giving up"), std::string::npos) << log;
  EXPECT_EQ(requests_to("/api/v10/interactions/3/tok/callback").size(), 1u);

  // The report keeps the 429 itself (Discord processed nothing), with the request written.
  discord_->queue_response("POST", "/api/v10/interactions/4/tok/callback",
                           too_many("5", R"({"message": "You are being rate limited.", "retry_after": 5})"));
  std::promise<RestOutcome> reported;
  request = post_callback("4");
  request.give_up_at = Clock::now() + 1s;
  client_->async_send(request, [&](RestOutcome o) { reported.set_value(std::move(o)); });
  auto future = reported.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const RestOutcome outcome = future.get();
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().text;
  EXPECT_EQ(outcome.result->status, 429u);
  EXPECT_TRUE(outcome.written);
}

// The 0.1 s wait fits well within the 5 s, so the POST goes a second time. This does not clash
// with the rule against repeating a POST: a 429 is an answer, and it says that the first one was
// not carried out.
TEST_F(RestTest, TooManyRequestsWaitBeforeGiveUpAtIsWaitedOut) {
  start();
  discord_->queue_response(
      "POST", "/api/v10/interactions/3/tok/callback",
      too_many("0.1", R"({"message": "You are being rate limited.", "retry_after": 0.1})"));
  connect_client();
  auto request = post_callback("3");
  request.give_up_at = Clock::now() + 5s;
  auto response = client_->request(request);
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->status, 204u);
  EXPECT_EQ(requests_to("/api/v10/interactions/3/tok/callback").size(), 2u);
}

TEST_F(RestTest, BucketHoldPastGiveUpAtFailsWithoutSending) {
  start();
  CannedResponse last;
  // A success that leaves the callback's bucket empty for 5 s. The second request may wait for 1 s
  // only, so it has to fail on the limiter's state alone, and the server's count stays at 1.
  last.status = 204;
  last.headers = {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "5"}};
  discord_->queue_response("POST", "/api/v10/interactions/3/tok/callback", last);
  connect_client();
  ASSERT_TRUE(client_->request(post_callback("3")).ok());

  auto late = post_callback("3");
  late.give_up_at = Clock::now() + 1s;
  const auto t0 = Clock::now();
  auto response = client_->request(late);
  EXPECT_LT(Clock::now() - t0, 900ms);
  ASSERT_FALSE(response.ok());
  const std::string& text = response.error().text;
  // The error names the route by its key, which keeps the interaction id and has :token in place
  // of the token, so the token does not reach the text.
  EXPECT_EQ(text.rfind("rate limited on POST /interactions/3/:token/callback for ", 0), 0u) << text;
  EXPECT_NE(text.find("past the request's deadline"), std::string::npos) << text;
  EXPECT_EQ(requests_to("/api/v10/interactions/3/tok/callback").size(), 1u);
}

TEST_F(RestTest, GiveUpAtAlreadyPastSendsNothing) {
  start();
  connect_client();
  // The deadline is past before the request is started. In
  // AnAnswerStartedWhileASlotIsFreeIsWrittenEvenPastItsGiveUpAt it passes only after the start,
  // and there the request is still written.
  auto request = post_callback("3");
  request.give_up_at = Clock::now() - 1ms;
  auto response = client_->request(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text, "request not sent: its deadline has passed");
  EXPECT_TRUE(discord_->requests().empty());
}

TEST_F(RestTest, AttemptDeadlineEndsASlowRequest) {
  start();
  CannedResponse slow;
  // The answer would take 3 s against an attempt limit of 200 ms. The 2 s ceiling below lies under
  // that delay, so a client that waited for the answer would fail.
  slow.delay = 3s;
  discord_->queue_response("GET", "/api/v10/gateway", slow);
  timeouts_.rest_attempt = 200ms;
  connect_client();
  const auto t0 = Clock::now();
  auto response =
      client_->request(HttpRequest{"GET", "/gateway", std::nullopt, std::string(kSecret), std::nullopt});
  const auto elapsed = Clock::now() - t0;
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text, "request timed out after 200 ms");
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 2s);
  // The late answer may still arrive on the old connection. A request sent there could read it as
  // its own, so the client has to dial again.
  auto next = client_->request(get("/gateway"));
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(discord_->rest_connections(), 2) << "the timed-out connection is not reused";
}

// give_up_at bounds when a request may be written, not when its answer comes: a request written
// before it is read to its end past it (Discord answers a callback it received in time, however
// late the answer arrives), on a fresh connection and on a reused one; rest_attempt still ends it.
TEST_F(RestTest, AWrittenRequestIsReadPastItsGiveUpAt) {
  start();
  connect_client();
  // Short beside rest_attempt (20 s), long beside a loopback dial.
  constexpr auto kGiveUp = 200ms;
  constexpr auto kAnswerAfter = 600ms;
  // The fresh pass closes whatever is idle, so its POST must dial; the reused pass sends a PUT
  // first, so that its POST finds a connection waiting.
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "reused" : "fresh");
    if (reused) {
      ASSERT_TRUE(client_->request(put_commands("2")).ok());
    } else {
      close_idle_connections();
    }
    CannedResponse slow;
    slow.status = 204;
    slow.delay = kAnswerAfter;
    // The target stops at interactions/ and serves as a prefix, so one line covers the callback of
    // either pass.
    discord_->queue_response("POST", "/api/v10/interactions/", slow);
    auto request = post_callback(reused ? "8" : "7");
    const auto t0 = Clock::now();
    // With the deadline at 200 ms and the answer at 600 ms, the answer comes about 400 ms too late
    // for give_up_at and far inside the attempt limit.
    request.give_up_at = t0 + kGiveUp;
    auto response = client_->request(request);
    const auto elapsed = Clock::now() - t0;
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, 204u);
    EXPECT_GE(elapsed, kAnswerAfter);
  }
}

// A request waiting for a connection gives up at its give_up_at, not when one frees.
TEST_F(RestTest, QueuedRequestGivesUpAtGiveUpAt) {
  start();
  // While the hold is on, a gateway lookup is read and recorded but not answered, so it keeps the
  // only connection busy for as long as the test needs.
  discord_->hold_gateway_lookup(true);
  timeouts_.rest_max_connections = 1;
  connect_client();
  Completions held(1);
  client_->async_request(get("/gateway"), held.slot(0));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 1; }));
  // Short beside the held request, which is never answered meanwhile.
  constexpr auto kGiveUp = 300ms;
  auto request = post_callback("5");
  const auto t0 = Clock::now();
  request.give_up_at = t0 + kGiveUp;
  auto response = client_->request(request);
  const auto elapsed = Clock::now() - t0;
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text, "request not sent: its deadline has passed");
  EXPECT_GE(elapsed, kGiveUp);
  EXPECT_EQ(held.done(), 0u) << "the one in flight still is";
  EXPECT_EQ(discord_->requests().size(), 1u);
  // Released before the wait, or the held request could end only by its attempt deadline, which is
  // longer than the wait.
  discord_->hold_gateway_lookup(false);
  ASSERT_TRUE(held.wait_all());
  EXPECT_TRUE(held.result(0).ok());
}

// Shutdown from another thread: every request, waiting out a 429, in flight, queued or started
// after, completes exactly once with the shutdown's text.
TEST_F(RestTest, ShutdownCompletesEveryRequestOnce) {
  start();
  discord_->queue_response(
      "PUT", "/api/v10/applications/1/guilds/2/commands",
      too_many("30", R"({"message": "You are being rate limited.", "retry_after": 30})"));
  discord_->hold_gateway_lookup(true);
  constexpr std::size_t kBound = 3;
  constexpr std::size_t kQueued = 6;
  // One request waiting out a 429, three in flight, six queued and one started after the shutdown:
  // eleven completions, slots 0 to 10 in that order.
  constexpr std::size_t kAll = 1 + kBound + kQueued + 1;
  timeouts_.rest_max_connections = kBound;
  connect_client();
  Completions completions(kAll);
  client_->async_request(put_commands("2"), completions.slot(0));
  // The 429 must have been read before the lookups start. A request waiting out its 429 holds no
  // connection, so all three of the bound are free for them.
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return client_->stats().responses_read == 1; }));
  for (std::size_t i = 1; i <= kBound; ++i) client_->async_request(get("/gateway"), completions.slot(i));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 1 + kBound; }));
  for (std::size_t i = 1 + kBound; i < kAll - 1; ++i)
    client_->async_request(post_callback(std::to_string(i)), completions.slot(i));
  // The join makes sure shutdown() has returned before the last request is started, so that one
  // falls after it beyond doubt.
  std::thread([&] { client_->shutdown(); }).join();
  client_->async_request(get("/gateway"), completions.slot(kAll - 1));
  ASSERT_TRUE(completions.wait_all());
  for (std::size_t i = 0; i < kAll; ++i) {
    auto result = completions.result(i);
    ASSERT_FALSE(result.ok()) << i;
    EXPECT_EQ(result.error().text, "REST client shut down") << i;
  }
  EXPECT_EQ(discord_->requests().size(), 1 + kBound) << "the queued ones never went";
  // Destroying the client is the last point at which a completion could run again, so runs is
  // compared only after it.
  client_.reset();
  EXPECT_EQ(completions.runs(), std::vector<int>(kAll, 1)) << "each ran once, and not again at the end";
  discord_->hold_gateway_lookup(false);
}

// After a burst the pool shrinks back on its own: no request needs to come and find the idle
// connections stale.
TEST_F(RestTest, IdleConnectionsAreClosedAfterRestIdleMax) {
  start();
  constexpr std::size_t kRequests = 8;
  discord_->set_rest_delay(100ms);
  timeouts_.rest_idle_max = 500ms;
  connect_client();
  Completions completions(kRequests);
  for (std::size_t i = 0; i < kRequests; ++i)
    client_->async_request(post_callback(std::to_string(i)), completions.slot(i));
  ASSERT_TRUE(completions.wait_all());
  const auto idle_from = Clock::now();
  // All eight connections exist because the 100 ms delay keeps each one busy while the remaining
  // requests are started.
  EXPECT_EQ(client_->stats().connections_open, kRequests) << "kept alive for reuse";
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return client_->stats().connections_open == 0; }, 5s));
  // idle_from is taken once the last completion has been seen, when the connections have already
  // been idle for a moment. Asking for half the limit allows for that head start.
  EXPECT_GE(Clock::now() - idle_from, timeouts_.rest_idle_max / 2) << "not before they were idle long";
  auto response = client_->request(get("/gateway"));
  ASSERT_TRUE(response.ok()) << response.error().text;
  // Eight from the burst, all closed by now, and one more for this request.
  EXPECT_EQ(discord_->rest_connections(), static_cast<int>(kRequests) + 1);
}

// What a storm opened beyond the few connections steady traffic needs is closed within seconds,
// not kept for rest_idle_max: an idle TLS connection holds some 85 KiB.
TEST_F(RestTest, ConnectionsAStormOpenedAreClosedSoonAFewAreKept) {
  start();
  constexpr std::size_t kRequests = 12;
  discord_->set_rest_delay(100ms);
  // A minute is far longer than the 10 s waited below, so the closings seen there cannot come from
  // the idle limit.
  timeouts_.rest_idle_max = 60s;
  connect_client();
  Completions completions(kRequests);
  for (std::size_t i = 0; i < kRequests; ++i)
    client_->async_request(post_callback(std::to_string(i)), completions.slot(i));
  ASSERT_TRUE(completions.wait_all());
  EXPECT_EQ(client_->stats().connections_open, kRequests);
  // The wait ends at four or fewer and the next line asks for exactly four, so a pool that closed
  // too many would get through here and fail there.
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return client_->stats().connections_open <= 4; }, 10s));
  EXPECT_EQ(client_->stats().connections_open, 4u) << "the newest few stay for the next answers";
}

TEST_F(RestTest, ConnectFailureNamesThePeer) {
  std::uint16_t port = 0;
  {
    // A port that was free a moment ago and is closed now.
    asio::io_context probe;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, after
    // which nothing listens there and a connect is refused.
    asio::ip::tcp::acceptor acceptor(probe, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  base_ = "http://127.0.0.1:" + std::to_string(port) + "/api/v10";
  connect_client();
  auto response =
      client_->request(HttpRequest{"GET", "/gateway", std::nullopt, std::string(kSecret), std::nullopt});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text, "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

// No server is started, so the refusal has to come from the URL alone. Plain http itself is
// allowed, as most tests here use it over loopback; the host is what makes the difference.
TEST_F(RestTest, PlainTextToANonLoopbackHostIsRefusedWithoutDialling) {
  base_ = "http://discord.com/api/v10";
  connect_client();
  auto response =
      client_->request(HttpRequest{"GET", "/gateway", std::nullopt, std::string(kSecret), std::nullopt});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text,
            "refusing plain-text http to non-loopback host discord.com: the token must not cross a network "
            "unencrypted");
}

TEST_F(RestTest, MalformedRequestsAreRefused) {
  start();
  connect_client();
  // An unknown method, a path without its leading slash, a blank inside the path, and line breaks
  // in the path and in the authorization. A line break would end the header line early and turn
  // the rest of the value into a header of its own.
  const std::vector<HttpRequest> bad = {
      {"BREW", "/gateway", std::nullopt, std::nullopt, std::nullopt},
      {"GET", "gateway", std::nullopt, std::nullopt, std::nullopt},
      {"GET", "/gate way", std::nullopt, std::nullopt, std::nullopt},
      {"GET", "/gateway\r\nX-Injected: 1", std::nullopt, std::nullopt, std::nullopt},
      {"GET", "/gateway", std::nullopt, std::string("Bot x\r\nX-Injected: 1"), std::nullopt},
  };
  for (const auto& request : bad) {
    auto response = client_->request(request);
    EXPECT_FALSE(response.ok()) << request.method << " " << request.path;
  }
  EXPECT_TRUE(discord_->requests().empty());
  EXPECT_TRUE(client_->request(get("/gateway")).ok()) << "the client goes on after refusing";
}

TEST_F(RestTest, ErrorResponsesAreReturnedForTheCallerToJudge) {
  start();
  CannedResponse plain;
  plain.status = 404;
  plain.body = "nope";
  discord_->queue_response("GET", "/api/v10/nothing", plain);
  connect_client();
  auto guild = client_->request(put_commands("0"));
  ASSERT_TRUE(guild.ok()) << guild.error().text;
  EXPECT_EQ(guild->status, 404u);
  auto status = expect_success(guild.value());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text, "10004: Unknown Guild");

  auto nothing = client_->request(get("/nothing"));
  ASSERT_TRUE(nothing.ok()) << nothing.error().text;
  status = expect_success(nothing.value());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text, "Status: 404 Not Found, Body: nope");

  // An edge's error page, as Cloudflare sends one: cut, with its type as the header said.
  const std::string page = "<!DOCTYPE html>\n<html>" + std::string(4200, '-') + "</html>\n";
  discord_->queue_response("GET", "/api/v10/edge",
                           {502, {{"Content-Type", "text/html; charset=UTF-8"}}, page});
  auto edge = client_->request(get("/edge"));
  ASSERT_TRUE(edge.ok()) << edge.error().text;
  status = expect_success(edge.value());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text, "Status: 502 Bad Gateway, Body: " + page.substr(0, 200) + "... (" +
                              std::to_string(page.size()) + " bytes of text/html; charset=UTF-8)");
}

TEST_F(RestTest, OversizedBodyIsAnError) {
  start();
  CannedResponse huge;
  // One byte more than 8 MiB, as 8 shifted left by 20 is 8388608.
  huge.body = std::string((8u << 20) + 1, 'x');
  discord_->queue_response("GET", "/api/v10/gateway", huge);
  connect_client();
  auto response = client_->request(get("/gateway"));
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().text.find("body limit"), std::string::npos) << response.error().text;
  // Part of the large body may never have been read. The next request must not come across it.
  EXPECT_TRUE(client_->request(get("/gateway")).ok());
}

TEST_F(RestTest, TokenAppearsInNoErrorAndNoLogLine) {
  start();
  for (int i = 0; i < 3; ++i)
    discord_->queue_response(
        "GET", "/api/v10/gateway",
        too_many("0.01", R"({"message": "You are being rate limited.", "retry_after": 0.01})"));
  // The three 429s use up the three attempts of the first request; this slow answer then runs the
  // second one into its 200 ms limit. The log and the two errors so cover a refusal and a timeout.
  CannedResponse slow;
  slow.delay = 2s;
  discord_->queue_response("GET", "/api/v10/gateway", slow);
  timeouts_.rest_attempt = 200ms;
  timeouts_.rest_max_attempts = 3;
  connect_client();
  const HttpRequest secret{"GET", "/gateway", std::nullopt, std::string(kSecret), std::nullopt};
  testing::internal::CaptureStderr();
  auto limited = client_->request(secret);
  auto timed_out = client_->request(secret);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(limited.ok());
  ASSERT_FALSE(timed_out.ok());
  // Shows that the log was captured and holds the lines in question. An empty log would pass the
  // search below without proving anything.
  EXPECT_NE(log.find("rate limited"), std::string::npos) << log;
  // Drops the scheme word and its blank, four characters, so that the token is found even where it
  // stands without them.
  const std::string token = std::string(kSecret).substr(4);
  for (const std::string& text : {limited.error().text, timed_out.error().text, log})
    EXPECT_EQ(text.find(token), std::string::npos) << text;
}

// A caller waiting for an answer, one waiting for its turn and one sleeping out a rate limit:
// shutdown() from another thread ends all three at once, and every later request.
TEST_F(RestTest, ShutdownEndsEveryCallerPromptly) {
  start();
  discord_->queue_response(
      "PUT", "/api/v10/applications/1/guilds/2/commands",
      too_many("30", R"({"message": "You are being rate limited.", "retry_after": 30})"));
  // One connection, so the third request queues behind the one in flight.
  timeouts_.rest_max_connections = 1;
  connect_client();
  Caller sleeper(*client_, put_commands("2"));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 1; }));
  discord_->hold_gateway_lookup(true);
  // The 429 gave the only connection back, so this lookup can take it, and the hold then keeps it
  // there.
  Caller in_flight(*client_, get("/gateway"));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 2; }));
  // Whether this one is already queued or has not been handed over yet when the shutdown comes, it
  // must end with the same text.
  Caller queued(*client_, post_callback("4"));
  const auto t0 = Clock::now();
  client_->shutdown();
  for (Caller* caller : {&sleeper, &in_flight, &queued}) {
    auto [at, result] = caller->wait();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "REST client shut down");
    // Two seconds is far below the 30 s the first caller was told to wait, so it must have been
    // woken and not have slept to the end.
    EXPECT_LT(at - t0, 2s);
  }
  EXPECT_EQ(discord_->requests().size(), 2u) << "the queued one never went";
  auto after = client_->request(get("/gateway"));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "REST client shut down");
  discord_->hold_gateway_lookup(false);
}

TEST_F(RestTest, DestroyingTheClientAfterAShutdownMidRequestIsSafe) {
  start();
  discord_->hold_gateway_lookup(true);
  connect_client();
  {
    // The inner block makes the Caller join before the client is destroyed, since its thread uses
    // the client by reference.
    Caller in_flight(*client_, get("/gateway"));
    ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 1; }));
    client_->shutdown();
    EXPECT_FALSE(in_flight.wait().second.ok());
  }
  client_.reset();  // with the abandoned read still held by the io_context
  discord_->hold_gateway_lookup(false);
}

TEST_F(RestTest, CallersOnSeveralThreadsShareThePool) {
  start();
  connect_client();
  // The first answer is a 429, so one caller waits out a rate limit while the others go on.
  discord_->queue_response(
      "GET", "/api/v10/gateway",
      too_many("0.05", R"({"message": "You are being rate limited.", "retry_after": 0.05})"));
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    // Everything else is shared by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Callbacks and lookups interleave: different routes, one pool.
        auto response = (t % 2 == 0) ? client_->request(get("/gateway"))
                                     : client_->request(post_callback(std::to_string(t * 100 + i)));
        if (response.ok() && (response->status == 200 || response->status == 204)) ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Four threads with 25 requests each make 100, and the one 429 adds a retry: 101. Two of the
  // four threads send callbacks, which makes 50 of those.
  EXPECT_EQ(discord_->requests().size(), std::size_t{kThreads * kEach + 1});
  EXPECT_EQ(discord_->callbacks().size(), std::size_t{kThreads / 2 * kEach});
  // Never more in flight than callers, and an idle connection is taken before a new one opens.
  EXPECT_LE(discord_->rest_connections(), kThreads);
}

// A completion that waited on its own io thread would wait for ever.
TEST_F(RestTest, BlockingRequestFromACompletionFailsAtOnce) {
  start();
  connect_client();
  Completions inner(1);
  // The slot receives the result of the blocking call made in here, not the outer answer, which is
  // ignored. It is passed on as an ordinary result, so the test thread can examine the error.
  client_->async_request(get("/gateway"), [&, slot = inner.slot(0)](bot::Result<HttpResponse>) {
    slot(client_->request(get("/gateway")));
  });
  ASSERT_TRUE(inner.wait_all());
  ASSERT_FALSE(inner.result(0).ok());
  EXPECT_NE(inner.result(0).error().text.find("io thread"), std::string::npos) << inner.result(0).error().text;
  EXPECT_TRUE(client_->request(get("/gateway")).ok());
}

// What each outcome says of the request's bytes: given up waiting for a connection, nothing was
// written; written and then not answered, it was.
TEST_F(RestTest, OutcomesSayWhetherTheRequestWasWritten) {
  start();
  discord_->hold_gateway_lookup(true);
  timeouts_.rest_max_connections = 1;
  connect_client();
  std::mutex mu;
  std::optional<RestOutcome> queued;
  std::optional<RestOutcome> lost;
  // Occupies the only connection. Its own result does not matter, hence the empty completion.
  client_->async_request(get("/gateway"), [](bot::Result<HttpResponse>) {});
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 1; }));
  auto request = post_callback("5");
  request.give_up_at = Clock::now() + 100ms;
  // async_send reports a RestOutcome, with written beside the result, where async_request gives
  // the result alone. The outcome is stored on the io thread and polled from the test thread, so
  // both sides take mu.
  client_->async_send(request, [&](RestOutcome o) {
    std::lock_guard lock(mu);
    queued.emplace(std::move(o));
  });
  ASSERT_TRUE(FakeDiscord::wait_until([&] {
    std::lock_guard lock(mu);
    return queued.has_value();
  }));
  // Lets the first request finish, so that its connection is free for the next one.
  discord_->hold_gateway_lookup(false);
  CannedResponse dropped;
  dropped.no_answer = true;
  discord_->queue_response("POST", "/api/v10/interactions/6/", dropped);
  client_->async_send(post_callback("6"), [&](RestOutcome o) {
    std::lock_guard lock(mu);
    lost.emplace(std::move(o));
  });
  ASSERT_TRUE(FakeDiscord::wait_until([&] {
    std::lock_guard lock(mu);
    return lost.has_value();
  }));
  std::lock_guard lock(mu);
  ASSERT_FALSE(queued->result.ok());
  EXPECT_EQ(queued->result.error().text, "request not sent: its deadline has passed");
  EXPECT_FALSE(queued->written);
  ASSERT_FALSE(lost->result.ok());
  EXPECT_TRUE(lost->written);
  EXPECT_EQ(requests_to("/api/v10/interactions/6/tok/callback").size(), 1u) << "a written POST never goes twice";
}

// A request started on the io thread while free_slots() says there is room is committed: it is
// written even when its start runs after its give_up_at (Discord then judges it: 10062), and the
// slot counts as taken the moment it was started. One started with no slot free waits, and is
// given up unwritten at its give_up_at.
TEST_F(RestTest, AnAnswerStartedWhileASlotIsFreeIsWrittenEvenPastItsGiveUpAt) {
  start();
  constexpr std::size_t kBound = 2;
  timeouts_.rest_max_connections = kBound;
  connect_client();
  struct Seen {
    std::mutex mu;
    std::vector<std::size_t> slots;
    // One entry more than the bound, for the request that finds no slot free.
    std::vector<std::optional<RestOutcome>> outcomes = std::vector<std::optional<RestOutcome>>(kBound + 1);
  };
  // Owned jointly by the posted task and the completions, so it lasts until the last of them is
  // gone, even if an ASSERT ends the test first.
  auto seen = std::make_shared<Seen>();
  // Posted so that the whole loop is one task on the io thread. Nothing else can run there between
  // the calls, so free_slots() changes through these async_send calls alone.
  client_->post([&, seen] {
    const auto give_up_at = Clock::now() + 20ms;
    for (std::size_t i = 0; i <= kBound; ++i) {
      {
        // Locked in a small scope of its own, so that mu is free again before async_send is called
        // with a completion that takes it too.
        std::lock_guard lock(seen->mu);
        seen->slots.push_back(client_->free_slots());
      }
      auto request = post_callback(std::to_string(100 + i));
      request.give_up_at = give_up_at;
      client_->async_send(request, [seen, i](RestOutcome o) {
        std::lock_guard lock(seen->mu);
        seen->outcomes[i].emplace(std::move(o));
      });
    }
    // The io thread is held here past their give_up_at: the committed ones are written all the
    // same once their connections are up; the third waits for one, and is given up.
    while (Clock::now() < give_up_at + 10ms) {
    }
  });
  ASSERT_TRUE(FakeDiscord::wait_until([&] {
    std::lock_guard lock(seen->mu);
    return std::all_of(seen->outcomes.begin(), seen->outcomes.end(), [](const auto& o) { return o.has_value(); });
  }));
  std::lock_guard lock(seen->mu);
  // Read before each start: two slots, then one, then none. The count drops at the call itself,
  // although no request has been written yet.
  EXPECT_EQ(seen->slots, (std::vector<std::size_t>{2, 1, 0}));
  for (std::size_t i = 0; i < kBound; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(seen->outcomes[i]->written);
    ASSERT_TRUE(seen->outcomes[i]->result.ok()) << seen->outcomes[i]->result.error().text;
    EXPECT_EQ(seen->outcomes[i]->result->status, 204u);
  }
  EXPECT_FALSE(seen->outcomes[kBound]->written);
  ASSERT_FALSE(seen->outcomes[kBound]->result.ok());
  EXPECT_EQ(seen->outcomes[kBound]->result.error().text, "request not sent: its deadline has passed");
  EXPECT_EQ(discord_->requests().size(), kBound);
}

// A request started on the io thread (a listener's answer) goes out within the call, on a kept-alive
// connection, without waiting for a turn of the io loop; a completion that call would produce (here
// a request refused at once) never runs inside it, but in a turn of its own.
TEST_F(RestTest, ARequestStartedOnTheIoThreadGoesOutAtOnceAndNeverCompletesInsideTheCall) {
  start();
  connect_client();
  ASSERT_TRUE(client_->request(get("/gateway")).ok());
  std::promise<RestOutcome> refused;
  std::promise<RestOutcome> answered;
  std::atomic<bool> inside{false};
  std::atomic<bool> completed_inside{false};
  std::atomic<bool> written_inside{false};
  client_->post([&] {
    inside = true;
    client_->async_send(post_callback("9"), [&](RestOutcome o) {
      if (inside) completed_inside = true;
      answered.set_value(std::move(o));
    });
    // The io thread is held here: only a write made within async_send can reach the stand-in.
    written_inside = FakeDiscord::wait_until([&] { return discord_->requests().size() == 2; }, 2s);
    client_->async_send(HttpRequest{"GET", "no-slash", std::nullopt, std::nullopt, std::nullopt},
                        [&](RestOutcome o) {
                          if (inside) completed_inside = true;
                          refused.set_value(std::move(o));
                        });
    inside = false;
  });
  auto refused_outcome = refused.get_future();
  ASSERT_EQ(refused_outcome.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(refused_outcome.get().result.error().text, "invalid request path");
  auto answered_outcome = answered.get_future();
  ASSERT_EQ(answered_outcome.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(answered_outcome.get().written);
  EXPECT_TRUE(written_inside);
  EXPECT_FALSE(completed_inside);
}

// Two answers arrive in one turn of the io thread and the first one's completion shuts the client
// down: the second attempt ends after shutdown() but before the pass that fails everything, and
// its request still completes, once.
TEST_F(RestTest, AnAttemptEndingAsShutdownBeginsStillCompletes) {
  start();
  connect_client();
  CannedResponse held;
  // The 200 ms give both requests time to reach the server before either answer goes out, so that
  // the io thread can be held in between.
  held.delay = 200ms;
  discord_->queue_response("GET", "/api/v10/gateway", held);
  discord_->queue_response("GET", "/api/v10/gateway", held);
  Completions completions(2);
  std::atomic<bool> shut{false};
  for (std::size_t i = 0; i < 2; ++i) {
    client_->async_request(get("/gateway"), [&, i, slot = completions.slot(i)](bot::Result<HttpResponse> r) {
      // exchange returns the previous value, so only the first completion to run shuts the client
      // down, and it does so from inside the io thread.
      if (!shut.exchange(true)) client_->shutdown();
      slot(std::move(r));
    });
  }
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 2; }));
  // Both answers reach the client's sockets while its io thread is held here.
  client_->post([&] { FakeDiscord::wait_until([&] { return discord_->rest_answers_written() == 2; }); });
  // Whether the second request succeeds or fails is left open; the rule is that it completes, and
  // once.
  ASSERT_TRUE(completions.wait_all(5s)) << completions.done() << " of 2 completed";
  EXPECT_EQ(completions.runs(), std::vector<int>(2, 1));
}

// A completion or a posted task that throws is logged and the io thread goes on: every later
// request still completes.
TEST_F(RestTest, AThrowingCompletionOrTaskLeavesTheIoThreadRunning) {
  start();
  connect_client();
  Completions completions(1);
  // Both throws are started ahead of the request that is checked. If either exception ended the io
  // thread, nothing would be left to complete that request and the wait would run out.
  client_->post([] { throw std::runtime_error("task broke"); });
  client_->async_request(get("/gateway"), [](bot::Result<HttpResponse>) { throw std::runtime_error("completion broke"); });
  client_->async_request(get("/gateway"), completions.slot(0));
  ASSERT_TRUE(completions.wait_all());
  EXPECT_TRUE(completions.result(0).ok());
}

// The pool reports to the process's metrics: one response per final outcome by route shape and
// status class, one count per 429 by its scope, and gauges that come back to where they were.
TEST_F(RestTest, ReportsResponsesRateLimitsAndGauges) {
  // The counters belong to the whole process and other tests raise them too, so the values are
  // read first and only the differences are checked.
  auto& m = metrics::counters();
  auto count = [](const std::atomic<std::uint64_t>& c) { return c.load(); };
  using metrics::Route;
  // The second index is the class of the status: 2 for 2xx, 4 for 4xx, and 0 for a request that
  // ended without any response.
  auto requests = [&](Route r, std::size_t cls) { return count(m.rest_requests[static_cast<std::size_t>(r)][cls]); };
  const auto callbacks_2xx = requests(Route::callback, 2);
  const auto gateway_2xx = requests(Route::gateway, 2);
  const auto commands_4xx = requests(Route::commands, 4);
  const auto other_none = requests(Route::other, 0);
  const auto shared = count(m.rest_rate_limited[static_cast<std::size_t>(metrics::RateScope::shared)]);
  const auto user = count(m.rest_rate_limited[static_cast<std::size_t>(metrics::RateScope::user)]);
  const auto in_flight = m.rest_in_flight.load();
  const auto open = m.rest_connections_open.load();

  start();
  connect_client();
  auto limited = too_many("0.01", R"({"message": "slow", "retry_after": 0.01})");
  // The first 429 names its scope; the one queued after it has no such header and must be counted
  // under user.
  limited.headers["X-RateLimit-Scope"] = "shared";
  discord_->queue_response("GET", "/api/v10/gateway", limited);
  discord_->queue_response("GET", "/api/v10/gateway", too_many("0.01", R"({"message": "slow", "retry_after": 0.01})"));
  // This one request meets both 429s and then gets its 200, so it adds two rate-limit counts but a
  // single response.
  ASSERT_TRUE(client_->request(get("/gateway")).ok());
  ASSERT_TRUE(client_->request(post_callback("1")).ok());
  CannedResponse refused;
  refused.status = 400;
  refused.body = R"({"message": "bad", "code": 50035})";
  discord_->queue_response("PUT", "/api/v10/applications/", refused);
  ASSERT_TRUE(client_->request(put_commands("2")).ok());
  // The requests so far have shared one connection, so the gauge stands just one above where it
  // began.
  EXPECT_EQ(m.rest_connections_open.load(), open + 1);
  close_idle_connections();
  CannedResponse dropped;
  dropped.no_answer = true;
  discord_->queue_response("GET", "/api/v10/channels/", dropped);
  // The idle connection is gone, so this goes over a fresh one, where a lost answer is final. Its
  // path counts as Route::other, and having no status it falls in class 0.
  EXPECT_FALSE(client_->request(get("/channels/1")).ok());
  // The gauges are read after the client is gone, since they must have come back to their starting
  // values by then.
  client_.reset();

  EXPECT_EQ(requests(Route::gateway, 2) - gateway_2xx, 1u) << "a 429 retried is no final answer";
  EXPECT_EQ(requests(Route::callback, 2) - callbacks_2xx, 1u);
  EXPECT_EQ(requests(Route::commands, 4) - commands_4xx, 1u);
  EXPECT_EQ(requests(Route::other, 0) - other_none, 1u);
  EXPECT_EQ(count(m.rest_rate_limited[static_cast<std::size_t>(metrics::RateScope::shared)]) - shared, 1u);
  EXPECT_EQ(count(m.rest_rate_limited[static_cast<std::size_t>(metrics::RateScope::user)]) - user, 1u);
  EXPECT_EQ(m.rest_in_flight.load(), in_flight);
  EXPECT_EQ(m.rest_connections_open.load(), open);
}

// A dial that finds no file descriptor left fails at once, is counted, and is logged at WARN
// (once however many fail in a burst); the request was never written.
TEST_F(RestTest, ADialWithoutADescriptorIsCountedAndLogged) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's type check tells readable memory by writing it into a pipe: with no descriptor left it
  // reports every virtual call as a fault.
  GTEST_SKIP() << "needs descriptors the sanitizers' runtime takes";
#endif
  start();
  connect_client();
  const auto counted = metrics::counters().rest_dials_no_descriptor.load();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::size_t open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) open += entry.is_symlink() ? 1u : 0u;
  testing::internal::CaptureStderr();
  // No descriptor above those open now (the listing's own is closed again).
  rlimit tight = before;
  tight.rlim_cur = open - 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<std::promise<RestOutcome>> outcomes(3u);
  for (auto& outcome : outcomes) client_->async_send(post_callback("7"), [&](RestOutcome o) { outcome.set_value(std::move(o)); });
  std::vector<RestOutcome> results;
  for (auto& outcome : outcomes) {
    auto future = outcome.get_future();
    const bool ready = future.wait_for(5s) == std::future_status::ready;
    if (ready) results.push_back(future.get());
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    ASSERT_FALSE(r.result.ok());
    EXPECT_NE(r.result.error().text.find("Too many open files"), std::string::npos) << r.result.error().text;
    EXPECT_FALSE(r.written);
  }
  EXPECT_GE(metrics::counters().rest_dials_no_descriptor.load() - counted, 3u);
  std::size_t lines = 0;
  for (std::size_t at = log.find("WARN REST dials failed: no file descriptor left"); at != std::string::npos;
       at = log.find("WARN REST dials failed: no file descriptor left", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_TRUE(requests_to("/api/v10/interactions/7/tok/callback").empty());
}

// ---- TLS ----

class RestTlsTest : public RestTest {
 protected:
  // The process id and the test's name make the directory unique, so test processes running side
  // by side do not overwrite each other's certificates.
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() /
            ("rest-tls-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
  }
  // The base class goes first: it ends the client and the server, and only then may the
  // environment be changed. remove_all takes an error code so that a failed removal does not throw
  // out of the teardown.
  void TearDown() override {
    RestTest::TearDown();
    unsetenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe): every thread has ended
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // OpenSSL takes its default certificate authorities from the file named in SSL_CERT_FILE.
  // Pointing that at the generated authority lets the client verify the test server with its
  // ordinary settings, without a switch for tests.
  void start_tls(const standin::TestPki& pki) {
    standin::Options options;
    options.tls = true;
    options.cert_file = pki.cert_file;
    options.key_file = pki.key_file;
    // Set before any context reads the trust store, and before the stand-in's thread runs.
    setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no thread runs yet
    start(options);
  }
  std::string dir_;
};

TEST_F(RestTlsTest, TrustedServerByAddressAndByName) {
  start_tls(standin::TestPki::generate(dir_));
  // The certificate has to match both the address and the host name. Each pass builds a new
  // client, and the three requests of a pass share one connection, which gives the total of two.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    base_ = "https://" + host + ":" + std::to_string(discord_->port()) + "/api/v10";
    connect_client();
    for (int i = 0; i < 3; ++i) {
      auto response = client_->request(get("/gateway"));
      ASSERT_TRUE(response.ok()) << response.error().text;
      EXPECT_EQ(response->status, 200u);
    }
  }
  EXPECT_EQ(discord_->rest_connections(), 2) << "one kept-alive connection per client";
}

TEST_F(RestTlsTest, ClosedIdleConnectionIsSeenAndASlowAnswerTimesOut) {
  start_tls(standin::TestPki::generate(dir_));
  timeouts_.rest_attempt = 300ms;
  connect_client();
  ASSERT_TRUE(client_->request(get("/gateway")).ok());
  close_idle_connections();
  auto response = client_->request(post_callback("1"));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(requests_to("/api/v10/interactions/1/tok/callback").size(), 1u);
  EXPECT_EQ(discord_->requests().back().connection, 2);

  CannedResponse slow;
  slow.delay = 3s;
  discord_->queue_response("GET", "/api/v10/gateway", slow);
  auto timed_out = client_->request(get("/gateway"));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().text, "request timed out after 300 ms");
  EXPECT_TRUE(client_->request(get("/gateway")).ok());
  // Connection 1 was closed while idle, 2 was given up with the timeout, and 3 served the last
  // request.
  EXPECT_EQ(discord_->rest_connections(), 3);
}

// A POST whose fresh connection failed before it could be written (here in the TLS handshake)
// reached no server: it goes again while its give_up_at is ahead, a bounded number of times.
// Without a give_up_at a failed dial is final at once.
TEST_F(RestTlsTest, APostNeverWrittenIsSentAgainWhileItsWindowLasts) {
  start_tls(standin::TestPki::generate(dir_));
  connect_client();
  // The deadline is computed at each call, so every request gets its full two seconds, however
  // long the one before it took.
  auto within = [&](const std::string& id) {
    auto r = post_callback(id);
    r.give_up_at = Clock::now() + 2s;
    return r;
  };
  std::mutex mu;
  std::optional<RestOutcome> outcome;
  auto send = [&](HttpRequest request) {
    {
      // Cleared before sending, or the wait below would end at once on the outcome of the previous
      // request. The lock is let go before async_send because the completion takes it too.
      std::lock_guard lock(mu);
      outcome.reset();
    }
    client_->async_send(std::move(request), [&](RestOutcome o) {
      std::lock_guard lock(mu);
      outcome.emplace(std::move(o));
    });
    EXPECT_TRUE(FakeDiscord::wait_until([&] {
      std::lock_guard lock(mu);
      return outcome.has_value();
    }));
    std::lock_guard lock(mu);
    return *outcome;
  };

  // The server drops just the next connection, so the first dial fails in the handshake and the
  // second one carries the POST.
  discord_->close_next_connections(1);
  auto again = send(within("1"));
  ASSERT_TRUE(again.result.ok()) << again.result.error().text;
  EXPECT_TRUE(again.written);
  EXPECT_EQ(requests_to("/api/v10/interactions/1/tok/callback").size(), 1u);

  // Without this the idle connection left by the first POST would carry the second, and no dial
  // would take place.
  close_idle_connections();
  // Meant to outnumber the dials of the two sends that follow, so that none of them gets through
  // and each has to end in an error.
  discord_->close_next_connections(100);
  auto never = send(within("2"));
  ASSERT_FALSE(never.result.ok());
  EXPECT_FALSE(never.written);
  EXPECT_TRUE(requests_to("/api/v10/interactions/2/tok/callback").empty());

  auto final_at_once = send(post_callback("3"));
  ASSERT_FALSE(final_at_once.result.ok());
  EXPECT_FALSE(final_at_once.written);
  discord_->close_next_connections(0);
}

TEST_F(RestTlsTest, ShutdownMidRequestThenDestroy) {
  start_tls(standin::TestPki::generate(dir_));
  connect_client();
  // The lookup is read but not answered, so the shutdown meets a TLS read that is still pending.
  discord_->hold_gateway_lookup(true);
  {
    Caller in_flight(*client_, get("/gateway"));
    ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 1; }));
    client_->shutdown();
    auto [at, result] = in_flight.wait();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "REST client shut down");
  }
  client_.reset();  // the abandoned TLS read is destroyed with the io_context, never run
  discord_->hold_gateway_lookup(false);
}

TEST_F(RestTlsTest, UntrustedCertificateIsRefused) {
  start_tls(standin::TestPki::generate_untrusted(dir_));
  connect_client();
  auto response =
      client_->request(HttpRequest{"GET", "/gateway", std::nullopt, std::string(kSecret), std::nullopt});
  ASSERT_FALSE(response.ok());
  const std::string& text = response.error().text;
  // The text after this prefix is the verification error's own wording and is left open.
  EXPECT_EQ(text.rfind("TLS handshake with 127.0.0.1:" + std::to_string(discord_->port()) +
                           ": certificate verify failed: ",
                       0),
            0u)
      << text;
  // The handshake fails before the request is written, so the authorization it carries never
  // leaves the client.
  EXPECT_TRUE(discord_->requests().empty());
}

TEST_F(RestTlsTest, PlainTextToATlsServerFailsCleanly) {
  start_tls(standin::TestPki::generate(dir_));
  // The same port as the TLS server but with the http scheme, which the client accepts because the
  // host is a loopback address.
  base_ = "http://127.0.0.1:" + std::to_string(discord_->port()) + "/api/v10";
  timeouts_.rest_attempt = 2s;
  connect_client();
  const auto t0 = Clock::now();
  auto response = client_->request(get("/gateway"));
  const auto elapsed = Clock::now() - t0;
  ASSERT_FALSE(response.ok());
  // The server takes the request for a broken TLS record, answers with an alert and closes.
  const std::string& text = response.error().text;
  EXPECT_EQ(text.rfind("read response: ", 0), 0u) << text;
  EXPECT_LT(elapsed, timeouts_.rest_attempt + 1s) << "within the injected attempt deadline, not the default 20 s";
}

// New connections resume the TLS session an earlier one was given, so a burst pays one full
// handshake rather than one per connection.
TEST_F(RestTlsTest, NewConnectionsResumeTheSession) {
  start_tls(standin::TestPki::generate(dir_));
  // Keeps each connection of the later burst busy for 200 ms, so that the other requests have to
  // dial and cannot wait for one to come free.
  discord_->set_rest_delay(200ms);
  connect_client();
  ASSERT_TRUE(client_->request(get("/gateway")).ok());
  EXPECT_EQ(client_->stats().sessions_resumed, 0u) << "the first one has nothing to resume";
  close_idle_connections();
  ASSERT_TRUE(client_->request(get("/gateway")).ok());
  EXPECT_EQ(discord_->rest_connections(), 2);
  EXPECT_EQ(client_->stats().sessions_resumed, 1u) << "the second connection resumed";

  constexpr std::size_t kBurst = 8;
  Completions completions(kBurst);
  for (std::size_t i = 0; i < kBurst; ++i)
    client_->async_request(post_callback(std::to_string(i)), completions.slot(i));
  ASSERT_TRUE(completions.wait_all());
  for (std::size_t i = 0; i < kBurst; ++i) EXPECT_TRUE(completions.result(i).ok()) << i;
  const auto stats = client_->stats();
  // Two connections were opened before the burst. Of its eight requests one takes the idle
  // connection and seven dial: 2 + 8 - 1 is 9 opened, and 8 of those resumed.
  EXPECT_EQ(stats.connections_opened, 2 + kBurst - 1) << "one of the burst took the idle connection";
  EXPECT_EQ(stats.sessions_resumed, stats.connections_opened - 1) << "every one but the first resumed";
}

// A new connection whose handshake stalls (a lost segment waiting for its retransmission) is
// raced by another once it is slower than twice the fastest dial (at least rest_hedge_min): the
// answer goes out on the other at once, and once only.
TEST_F(RestTlsTest, ADialSlowToComeUpIsRacedByAnother) {
  start_tls(standin::TestPki::generate(dir_));
  connect_client();
  ASSERT_TRUE(client_->request(get("/gateway")).ok());  // one quick dial: what a dial costs here
  close_idle_connections();
  constexpr auto kStall = 3s;
  // Only the next connection stalls, so a second dial started beside it comes up at normal speed.
  discord_->stall_next_connection(kStall);
  const auto t0 = Clock::now();
  auto answer = client_->request(post_callback("1"));
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  // An answer within 2 s, while the handshake stalls for 3 s, must have come over another
  // connection.
  EXPECT_LT(took, kStall - 1s) << "not held by the stalled handshake";
  EXPECT_EQ(requests_to("/api/v10/interactions/1/tok/callback").size(), 1u) << "sent once";
  EXPECT_EQ(client_->stats().connections_opened, 3u) << "the first, the stalled one, the one beside it";
}

}  // namespace
}  // namespace discord
