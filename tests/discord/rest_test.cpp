#include "discord/rest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "discord/tls.h"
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
  EXPECT_LT(text.size(), 5000u);
  EXPECT_EQ(text.rfind("Status: 500 Internal Server Error, Body: xxx", 0), 0u);
}

TEST(ExpectSuccess, AcceptsExactlyTheSuccessCodes) {
  for (unsigned status : {200u, 201u, 204u}) {
    HttpResponse response;
    response.status = status;
    EXPECT_FALSE(expect_success(response).has_value()) << status;
  }
  for (unsigned status : {100u, 202u, 206u, 301u, 304u, 400u, 401u, 429u, 500u}) {
    HttpResponse response;
    response.status = status;
    EXPECT_TRUE(expect_success(response).has_value()) << status;
  }
}

// ---- against the stand-in ----

constexpr const char* kUserAgent = "DiscordBot (https://example.invalid/bot, 9.9.9)";
constexpr const char* kSecret = "Bot MTIz.c2VjcmV0.dG9rZW4tbmV2ZXItbG9nZ2Vk";

HttpRequest get(std::string path) { return HttpRequest{"GET", std::move(path), std::nullopt, std::nullopt}; }
HttpRequest put_commands(const std::string& guild) {
  return HttpRequest{"PUT", "/applications/1/guilds/" + guild + "/commands", "[]", std::string(kSecret)};
}

// Runs the client's io_context on one thread, as the bot does.
class RestTest : public testing::Test {
 protected:
  void TearDown() override {
    client_.reset();
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    discord_.reset();
  }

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
    client_ = std::make_unique<RestClient>(io_, tls.value(), RestOptions{url.value(), kUserAgent, timeouts_});
    if (!io_thread_.joinable()) io_thread_ = std::thread([this] { io_.run(); });
  }

  std::vector<standin::RecordedRequest> requests_to(const std::string& target) const {
    std::vector<standin::RecordedRequest> out;
    for (auto& r : discord_->requests())
      if (r.target == target) out.push_back(r);
    return out;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread io_thread_;
  Timeouts timeouts_;
  std::unique_ptr<FakeDiscord> discord_;
  std::string base_;
  std::unique_ptr<RestClient> client_;
};

// Collects async completions with the time each arrived. The state is shared with the callbacks,
// so one that comes after a test has ended early (a failed ASSERT) finds it still there.
class Completions {
 public:
  RestClient::Done add(std::string name) {
    return [state = state_, name = std::move(name)](bot::Result<HttpResponse> result) {
      std::lock_guard lock(state->mu);
      state->done.emplace(name, std::make_pair(Clock::now(), std::move(result)));
      state->cv.notify_all();
    };
  }
  // Waits for `name`; fails the test after `timeout`.
  std::pair<Clock::time_point, bot::Result<HttpResponse>> wait(const std::string& name,
                                                               std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, timeout, [&] { return state_->done.count(name) > 0; })) {
      ADD_FAILURE() << name << " did not complete";
      return {Clock::now(), bot::Error{"did not complete"}};
    }
    return state_->done.at(name);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::pair<Clock::time_point, bot::Result<HttpResponse>>> done;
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
  EXPECT_EQ(response->headers.count("content-type"), 1u) << "header names are lower case";

  auto seen = requests_to("/api/v10/gateway");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers["user-agent"], kUserAgent);
  EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(discord_->port()));
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_NE(seen[0].headers["connection"], "close");
}

TEST_F(RestTest, ContentTypeOnlyWithABodyAuthorizationOnlyWhenAsked) {
  start();
  connect_client();
  const std::string commands = "/applications/1/guilds/2/commands";
  struct Case {
    HttpRequest request;
    bool content_type;
    bool authorization;
  };
  std::vector<Case> cases = {
      {HttpRequest{"PUT", commands, "[]", std::string(kSecret)}, true, true},
      {HttpRequest{"PUT", commands, "[]", std::nullopt}, true, false},
      {HttpRequest{"POST", "/interactions/5/tok/callback", std::nullopt, std::nullopt}, false, false},
      {HttpRequest{"GET", "/gateway", std::nullopt, std::string(kSecret)}, false, true},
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
    EXPECT_EQ(seen[i].headers.count("content-type") > 0, cases[i].content_type);
    if (cases[i].content_type) {
      EXPECT_EQ(seen[i].headers["content-type"], "application/json");
    }
    EXPECT_EQ(seen[i].headers.count("authorization") > 0, cases[i].authorization);
    if (cases[i].authorization) {
      EXPECT_EQ(seen[i].headers["authorization"], kSecret);
    }
    EXPECT_EQ(seen[i].body, cases[i].request.body.value_or(""));
  }
}

TEST_F(RestTest, OneConnectionCarriesEveryRequest) {
  start();
  connect_client();
  for (int i = 0; i < 20; ++i) {
    auto response = client_->request(get("/gateway"));
    ASSERT_TRUE(response.ok()) << response.error().text;
  }
  Completions completions;
  for (int i = 0; i < 10; ++i) client_->async_request(get("/gateway"), completions.add(std::to_string(i)));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(completions.wait(std::to_string(i)).second.ok());
  EXPECT_EQ(discord_->rest_connections(), 1);
  for (auto& r : discord_->requests()) EXPECT_EQ(r.connection, 1);
}

TEST_F(RestTest, ReopensAfterTheServerClosedTheIdleConnection) {
  start();
  connect_client();
  ASSERT_TRUE(client_->request(get("/gateway")).ok());
  // The stand-in closes only connections it sees idle, and it may still be finishing the write
  // of the answer the client already has; so close until a request proves the close happened.
  for (int i = 0; i < 50 && discord_->rest_connections() == 1; ++i) {
    discord_->close_rest_connections();
    auto response = client_->request(get("/gateway"));
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, 200u);
  }
  EXPECT_EQ(discord_->rest_connections(), 2);
  EXPECT_EQ(discord_->requests().back().connection, 2);
}

TEST_F(RestTest, ReopensAfterAResponseThatClosedTheConnection) {
  start();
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

TEST_F(RestTest, RequestUnansweredOnAReusedConnectionIsSentOnceMoreOnAFreshOne) {
  start();
  connect_client();
  ASSERT_TRUE(client_->request(get("/gateway")).ok());
  CannedResponse dropped;
  dropped.no_answer = true;
  discord_->queue_response("PUT", "/api/v10/applications/1/guilds/2/commands", dropped);
  auto response = client_->request(put_commands("2"));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->status, 200u);
  auto seen = requests_to("/api/v10/applications/1/guilds/2/commands");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].connection, 1);
  EXPECT_EQ(seen[1].connection, 2);
}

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
      {"header", too_many("0.3", R"({"message": "You are being rate limited.", "retry_after": 0.01})"),
       300ms},
      {"body", too_many("", R"({"message": "You are being rate limited.", "retry_after": 0.25})"), 250ms},
  };
  start();
  connect_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = requests_to("/api/v10/gateway").size();
    discord_->queue_response("GET", "/api/v10/gateway", c.response);
    const auto t0 = Clock::now();
    auto response = client_->request(HttpRequest{"GET", "/gateway", std::nullopt, std::string(kSecret)});
    const auto elapsed = Clock::now() - t0;
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, 200u);
    EXPECT_GE(elapsed, c.wait);
    EXPECT_LT(elapsed, c.wait + 3s);
    EXPECT_EQ(requests_to("/api/v10/gateway").size() - before, 2u);
  }
  EXPECT_EQ(discord_->rest_connections(), 1) << "a 429 does not cost the connection";
}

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
  Completions completions;
  const auto t0 = Clock::now();
  client_->async_request(get("/gateway"), completions.add("limited"));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 1; }));
  client_->async_request(put_commands("2"), completions.add("other"));
  auto [other_at, other] = completions.wait("other");
  auto [limited_at, limited] = completions.wait("limited");
  ASSERT_TRUE(other.ok()) << other.error().text;
  ASSERT_TRUE(limited.ok()) << limited.error().text;
  // The hold starts when the client reads the 429, after t0.
  EXPECT_GE(other_at - t0, 500ms);
  EXPECT_GE(limited_at - t0, 500ms);
}

TEST_F(RestTest, GlobalLimitByBodyAlone) {
  start();
  discord_->queue_response("GET", "/api/v10/gateway",
                           too_many("0.5", R"({"message": "You are being rate limited.", "global": true})"));
  connect_client();
  Completions completions;
  const auto t0 = Clock::now();
  client_->async_request(get("/gateway"), completions.add("limited"));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 1; }));
  client_->async_request(put_commands("2"), completions.add("other"));
  auto [other_at, other] = completions.wait("other");
  // Both are waited for: a completion must not outlive `completions`.
  auto [limited_at, limited] = completions.wait("limited");
  ASSERT_TRUE(other.ok()) << other.error().text;
  EXPECT_TRUE(limited.ok()) << limited.error().text;
  EXPECT_GE(other_at - t0, 500ms);
}

TEST_F(RestTest, RouteLimitDoesNotHoldTheConnectionForOthers) {
  start();
  discord_->queue_response("GET", "/api/v10/gateway",
                           too_many("1", R"({"message": "You are being rate limited.", "retry_after": 1})"));
  connect_client();
  Completions completions;
  const auto t0 = Clock::now();
  client_->async_request(get("/gateway"), completions.add("limited"));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 1; }));
  client_->async_request(put_commands("2"), completions.add("other"));
  auto [other_at, other] = completions.wait("other");
  auto [limited_at, limited] = completions.wait("limited");
  ASSERT_TRUE(other.ok()) << other.error().text;
  ASSERT_TRUE(limited.ok()) << limited.error().text;
  EXPECT_LT(other_at, limited_at) << "the other route went while the limited one waited";
  EXPECT_GE(limited_at - t0, 1s);
  EXPECT_EQ(discord_->rest_connections(), 1);
}

TEST_F(RestTest, ExhaustedBucketHoldsTheNextRequestOnIt) {
  start();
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
  Completions completions;
  client_->async_request(get("/gateway"), completions.add("same"));
  client_->async_request(put_commands("2"), completions.add("other"));
  auto [same_at, same] = completions.wait("same");
  auto [other_at, other] = completions.wait("other");
  ASSERT_TRUE(same.ok() && other.ok());
  EXPECT_GE(same_at - t0, 400ms);
  EXPECT_LT(other_at, same_at);
  EXPECT_EQ(requests_to("/api/v10/gateway").size(), 2u) << "no 429 was provoked";
}

TEST_F(RestTest, AttemptDeadlineEndsASlowRequest) {
  start();
  CannedResponse slow;
  slow.delay = 3s;
  discord_->queue_response("GET", "/api/v10/gateway", slow);
  timeouts_.rest_attempt = 200ms;
  connect_client();
  const auto t0 = Clock::now();
  auto response = client_->request(HttpRequest{"GET", "/gateway", std::nullopt, std::string(kSecret)});
  const auto elapsed = Clock::now() - t0;
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text, "request timed out after 200 ms");
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 2s);
  auto next = client_->request(get("/gateway"));
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(discord_->rest_connections(), 2) << "the timed-out connection is not reused";
}

TEST_F(RestTest, ConnectFailureNamesThePeer) {
  std::uint16_t port = 0;
  {
    // A port that was free a moment ago and is closed now.
    asio::io_context probe;
    asio::ip::tcp::acceptor acceptor(probe, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  base_ = "http://127.0.0.1:" + std::to_string(port) + "/api/v10";
  connect_client();
  auto response = client_->request(HttpRequest{"GET", "/gateway", std::nullopt, std::string(kSecret)});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text, "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST_F(RestTest, PlainTextToANonLoopbackHostIsRefusedWithoutDialling) {
  base_ = "http://discord.com/api/v10";
  connect_client();
  auto response = client_->request(HttpRequest{"GET", "/gateway", std::nullopt, std::string(kSecret)});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text,
            "refusing plain-text http to non-loopback host discord.com: the token must not cross a network "
            "unencrypted");
}

TEST_F(RestTest, MalformedRequestsAreRefused) {
  start();
  connect_client();
  const std::vector<HttpRequest> bad = {
      {"BREW", "/gateway", std::nullopt, std::nullopt},
      {"GET", "gateway", std::nullopt, std::nullopt},
      {"GET", "/gate way", std::nullopt, std::nullopt},
      {"GET", "/gateway\r\nX-Injected: 1", std::nullopt, std::nullopt},
      {"GET", "/gateway", std::nullopt, std::string("Bot x\r\nX-Injected: 1")},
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
}

TEST_F(RestTest, OversizedBodyIsAnError) {
  start();
  CannedResponse huge;
  huge.body = std::string((8u << 20) + 1, 'x');
  discord_->queue_response("GET", "/api/v10/gateway", huge);
  connect_client();
  auto response = client_->request(get("/gateway"));
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().text.find("body limit"), std::string::npos) << response.error().text;
  EXPECT_TRUE(client_->request(get("/gateway")).ok());
}

TEST_F(RestTest, TokenAppearsInNoErrorAndNoLogLine) {
  start();
  for (int i = 0; i < 3; ++i)
    discord_->queue_response(
        "GET", "/api/v10/gateway",
        too_many("0.01", R"({"message": "You are being rate limited.", "retry_after": 0.01})"));
  CannedResponse slow;
  slow.delay = 2s;
  discord_->queue_response("GET", "/api/v10/gateway", slow);
  timeouts_.rest_attempt = 200ms;
  timeouts_.rest_max_attempts = 3;
  connect_client();
  const HttpRequest secret{"GET", "/gateway", std::nullopt, std::string(kSecret)};
  testing::internal::CaptureStderr();
  auto limited = client_->request(secret);
  auto timed_out = client_->request(secret);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(limited.ok());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_NE(log.find("rate limited"), std::string::npos) << log;
  const std::string token = std::string(kSecret).substr(4);
  for (const std::string& text : {limited.error().text, timed_out.error().text, log})
    EXPECT_EQ(text.find(token), std::string::npos) << text;
}

TEST_F(RestTest, BlockingRequestOnTheIoThreadIsAnError) {
  start();
  connect_client();
  std::promise<bot::Result<HttpResponse>> promise;
  asio::post(io_, [&] { promise.set_value(client_->request(get("/gateway"))); });
  auto future = promise.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text.find("io thread"), std::string::npos);
}

TEST_F(RestTest, ShutdownFailsWhatIsPending) {
  start();
  discord_->hold_gateway_lookup(true);
  connect_client();
  Completions completions;
  client_->async_request(get("/gateway"), completions.add("in flight"));
  client_->async_request(put_commands("2"), completions.add("queued"));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 1; }));
  client_->shutdown();
  for (const char* name : {"in flight", "queued"}) {
    auto [at, result] = completions.wait(name, 2s);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().text, "REST client shut down");
  }
  auto after = client_->request(get("/gateway"));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "REST client shut down");
  discord_->hold_gateway_lookup(false);
}

TEST_F(RestTest, DestroyingTheClientWithARequestInFlightIsSafe) {
  start();
  discord_->hold_gateway_lookup(true);
  connect_client();
  Completions completions;
  client_->async_request(get("/gateway"), completions.add("in flight"));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 1; }));
  client_.reset();
  auto [at, result] = completions.wait("in flight", 2s);
  EXPECT_FALSE(result.ok());
  discord_->hold_gateway_lookup(false);
}

// ---- request_here: the caller's thread runs the io_context, as the bot's event thread does ----

class RestHereTest : public RestTest {
 protected:
  void connect_here() {
    auto url = parse_url(base_);
    ASSERT_TRUE(url.ok()) << url.error().text;
    client_ = std::make_unique<RestClient>(here_io_, nullptr, RestOptions{url.value(), kUserAgent, timeouts_});
  }
  void TearDown() override {
    if (client_) client_->shutdown();
    RestTest::TearDown();
  }
  asio::io_context here_io_{1};  // no thread runs it but the callers
};

TEST_F(RestHereTest, CallersOnSeveralThreadsTakeTurnsOnOneConnection) {
  start();
  connect_here();
  // The first answer is a 429, so one caller waits out a rate limit while the others go on.
  discord_->queue_response("GET", "/api/v10/gateway",
                           too_many("0.05", R"({"message": "You are being rate limited.", "retry_after": 0.05})"));
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto response = client_->request_here(get("/gateway"));
        if (response.ok() && response->status == 200 &&
            nlohmann::json::parse(response->body).at("url") == discord_->gateway_url())
          ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(requests_to("/api/v10/gateway").size(), std::size_t{kThreads * kEach + 1});
  EXPECT_EQ(discord_->rest_connections(), 1);
}

TEST_F(RestHereTest, ShutdownEndsACallerWaitingForAnAnswer) {
  start();
  discord_->hold_gateway_lookup(true);
  connect_here();
  std::optional<bot::Result<HttpResponse>> result;
  std::thread caller([&] { result = client_->request_here(get("/gateway")); });
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->requests().size() == 1; }));
  const auto t0 = Clock::now();
  client_->shutdown();
  caller.join();
  EXPECT_LT(Clock::now() - t0, 2s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().text, "REST client shut down");
  auto after = client_->request_here(get("/gateway"));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "REST client shut down");
  discord_->hold_gateway_lookup(false);
}

// ---- TLS ----

class RestTlsTest : public RestTest {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() /
            ("rest-tls-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
  }
  void TearDown() override {
    RestTest::TearDown();
    unsetenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe): every thread has ended
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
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

TEST_F(RestTlsTest, UntrustedCertificateIsRefused) {
  start_tls(standin::TestPki::generate_untrusted(dir_));
  connect_client();
  auto response = client_->request(HttpRequest{"GET", "/gateway", std::nullopt, std::string(kSecret)});
  ASSERT_FALSE(response.ok());
  const std::string& text = response.error().text;
  EXPECT_EQ(text.rfind("TLS handshake with 127.0.0.1:" + std::to_string(discord_->port()) +
                           ": certificate verify failed: ",
                       0),
            0u)
      << text;
  EXPECT_TRUE(discord_->requests().empty());
}

TEST_F(RestTlsTest, PlainTextToATlsServerFailsCleanly) {
  start_tls(standin::TestPki::generate(dir_));
  base_ = "http://127.0.0.1:" + std::to_string(discord_->port()) + "/api/v10";
  timeouts_.rest_attempt = 2s;
  connect_client();
  auto response = client_->request(get("/gateway"));
  EXPECT_FALSE(response.ok());
}

}  // namespace
}  // namespace discord
