#include "discord/ratelimit.h"

#include <gtest/gtest.h>

namespace discord {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

struct RouteCase {
  const char* method;
  const char* path;
  const char* key;
  const char* shape;
  const char* major;
  bool global_exempt;
};

class Routes : public testing::TestWithParam<RouteCase> {};

TEST_P(Routes, KeepTopLevelIdsOnly) {
  const RouteCase& c = GetParam();
  const Route route = route_for(c.method, c.path);
  EXPECT_EQ(route.key, c.key);
  EXPECT_EQ(route.shape, c.shape);
  EXPECT_EQ(route.major, c.major);
  EXPECT_EQ(route.global_exempt, c.global_exempt);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Routes,
    testing::Values(RouteCase{"GET", "/gateway", "GET /gateway", "GET /gateway", "", false},
                    RouteCase{"GET", "/gateway?v=10", "GET /gateway", "GET /gateway", "", false},
                    RouteCase{"GET", "/", "GET /", "GET /", "", false},
                    RouteCase{"PUT", "/applications/123/guilds/456/commands",
                              "PUT /applications/:id/guilds/456/commands",
                              "PUT /applications/:id/guilds/:id/commands", "456", false},
                    RouteCase{"POST", "/channels/11/messages", "POST /channels/11/messages",
                              "POST /channels/:id/messages", "11", false},
                    RouteCase{"DELETE", "/channels/11/messages/22", "DELETE /channels/11/messages/:id",
                              "DELETE /channels/:id/messages/:id", "11", false},
                    RouteCase{"PUT", "/channels/11/messages/22/reactions/%F0%9F%91%8D/@me",
                              "PUT /channels/11/messages/:id/reactions/:emoji/@me",
                              "PUT /channels/:id/messages/:id/reactions/:emoji/@me", "11", false},
                    RouteCase{"POST", "/webhooks/7/secret-token", "POST /webhooks/7/:token",
                              "POST /webhooks/:id/:token", "7", false},
                    RouteCase{"POST", "/interactions/99/aW50ZXJhY3Rpb24.token/callback",
                              "POST /interactions/99/:token/callback",
                              "POST /interactions/:id/:token/callback", "99", true},
                    RouteCase{"GET", "//guilds//5/", "GET /guilds/5", "GET /guilds/:id", "5", false}));

TEST(Routes, NeverCarryTheInteractionToken) {
  const Route route = route_for("POST", "/interactions/1/very-secret/callback");
  EXPECT_EQ(route.key.find("very-secret"), std::string::npos);
  EXPECT_EQ(route.shape.find("very-secret"), std::string::npos);
  EXPECT_EQ(route.major.find("very-secret"), std::string::npos);
}

struct SecondsCase {
  const char* text;
  std::optional<std::chrono::nanoseconds> value;
};

class Seconds : public testing::TestWithParam<SecondsCase> {};

TEST_P(Seconds, Parse) { EXPECT_EQ(parse_seconds(GetParam().text), GetParam().value) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(Values, Seconds,
                         testing::Values(SecondsCase{"1", 1s}, SecondsCase{"0", 0s},
                                         SecondsCase{"64.57", 64570ms}, SecondsCase{" 0.25 ", 250ms},
                                         SecondsCase{"0.001", 1ms}, SecondsCase{"100000000", 24h},
                                         SecondsCase{"1e400", std::nullopt}, SecondsCase{"", std::nullopt},
                                         SecondsCase{"-1", std::nullopt}, SecondsCase{"abc", std::nullopt},
                                         SecondsCase{"1s", std::nullopt}, SecondsCase{"nan", std::nullopt},
                                         SecondsCase{"inf", std::nullopt}, SecondsCase{".5", std::nullopt},
                                         SecondsCase{"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}));

using Headers = std::map<std::string, std::string>;

TEST(ReadRateLimit, BucketHeadersOnAnyResponse) {
  const auto info = read_rate_limit(200,
                                    Headers{{"x-ratelimit-bucket", "abcd1234"},
                                            {"x-ratelimit-remaining", "0"},
                                            {"x-ratelimit-reset-after", "1.5"}},
                                    "{}");
  EXPECT_EQ(info.bucket, "abcd1234");
  EXPECT_EQ(info.remaining, 0);
  EXPECT_EQ(info.reset_after, 1500ms);
  EXPECT_FALSE(info.limited);
  EXPECT_FALSE(info.global);
}

TEST(ReadRateLimit, GarbageHeadersAreIgnored) {
  const auto info =
      read_rate_limit(200, Headers{{"x-ratelimit-remaining", "-3"}, {"x-ratelimit-reset-after", "soon"}}, "");
  EXPECT_FALSE(info.remaining.has_value());
  EXPECT_FALSE(info.reset_after.has_value());
  EXPECT_FALSE(info.bucket.has_value());
}

struct TooManyCase {
  const char* name;
  Headers headers;
  const char* body;
  std::chrono::nanoseconds retry_after;
  bool global;
};

class TooMany : public testing::TestWithParam<TooManyCase> {};

TEST_P(TooMany, WaitAndScope) {
  const auto info = read_rate_limit(429, GetParam().headers, GetParam().body);
  EXPECT_TRUE(info.limited);
  EXPECT_EQ(info.retry_after, GetParam().retry_after);
  EXPECT_EQ(info.global, GetParam().global);
}

INSTANTIATE_TEST_SUITE_P(
    Responses, TooMany,
    testing::Values(
        TooManyCase{"HeaderWins", Headers{{"retry-after", "65"}},
                    R"({"message": "You are being rate limited.", "retry_after": 64.57, "global": false})",
                    65s, false},
        TooManyCase{"FractionalHeader", Headers{{"retry-after", "0.3"}}, "", 300ms, false},
        TooManyCase{"BodyWhenNoHeader", Headers{}, R"({"retry_after": 0.75, "global": false})", 750ms, false},
        TooManyCase{"BodyWhenHeaderIsGarbage", Headers{{"retry-after", "later"}}, R"({"retry_after": 2})", 2s,
                    false},
        TooManyCase{"GlobalByHeader", Headers{{"retry-after", "1"}, {"x-ratelimit-global", "true"}}, "", 1s,
                    true},
        TooManyCase{"GlobalByHeaderAnyCase", Headers{{"retry-after", "1"}, {"x-ratelimit-global", "True"}},
                    "", 1s, true},
        TooManyCase{"GlobalByBody", Headers{{"retry-after", "1"}}, R"({"global": true})", 1s, true},
        TooManyCase{"GlobalFalse", Headers{{"retry-after", "1"}, {"x-ratelimit-global", "false"}},
                    R"({"global": "yes"})", 1s, false},
        TooManyCase{"NothingUsableFallsBack", Headers{}, "<html>slow down</html>", 1s, false},
        TooManyCase{"NegativeBodyFallsBack", Headers{}, R"({"retry_after": -5})", 1s, false}),
    [](const auto& p) { return p.param.name; });

class FakeClock {
 public:
  Clock::time_point now() const { return now_; }
  void advance(Clock::duration d) { now_ += d; }
  RateLimiter::Now source() {
    return [this] { return now_; };
  }

 private:
  Clock::time_point now_ = Clock::time_point{} + 1000h;
};

RateLimitInfo exhausted(std::chrono::nanoseconds reset_after,
                        std::optional<std::string> bucket = std::nullopt) {
  RateLimitInfo info;
  info.bucket = std::move(bucket);
  info.remaining = 0;
  info.reset_after = reset_after;
  return info;
}

RateLimitInfo too_many(std::chrono::nanoseconds retry_after, bool global) {
  RateLimitInfo info;
  info.limited = true;
  info.retry_after = retry_after;
  info.global = global;
  return info;
}

class Limiter : public testing::Test {
 protected:
  FakeClock clock_;
  RateLimiter limiter_{clock_.source()};
  Route channel1_ = route_for("POST", "/channels/1/messages");
  Route channel2_ = route_for("POST", "/channels/2/messages");
  Route gateway_ = route_for("GET", "/gateway");
  Route interaction_ = route_for("POST", "/interactions/5/tok/callback");
};

TEST_F(Limiter, FreeRoutesWaitNothing) {
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero());
  limiter_.update(channel1_, read_rate_limit(200, Headers{{"x-ratelimit-remaining", "4"}}, ""));
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero());
}

TEST_F(Limiter, ExhaustedBucketHoldsUntilReset) {
  limiter_.update(channel1_, exhausted(2s));
  EXPECT_EQ(limiter_.wait_for(channel1_), 2s);
  EXPECT_EQ(limiter_.wait_for(channel2_), Clock::duration::zero()) << "another top-level resource is apart";
  EXPECT_EQ(limiter_.wait_for(gateway_), Clock::duration::zero());
  clock_.advance(1500ms);
  EXPECT_EQ(limiter_.wait_for(channel1_), 500ms);
  clock_.advance(500ms);
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero());
  EXPECT_EQ(limiter_.held_buckets(), 0u) << "expired holds are dropped";
}

TEST_F(Limiter, RemainingWithoutResetHoldsNothing) {
  RateLimitInfo info;
  info.remaining = 0;
  limiter_.update(channel1_, info);
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero());
}

TEST_F(Limiter, SharedBucketHashJoinsRoutesOfTheSameResource) {
  const Route post = route_for("POST", "/channels/1/messages");
  const Route del = route_for("DELETE", "/channels/1/messages/77");
  const Route del_other = route_for("DELETE", "/channels/2/messages/77");
  // Both shapes learn the same hash; then the exhausted bucket holds both for channel 1 only.
  limiter_.update(del, read_rate_limit(200, Headers{{"x-ratelimit-bucket", "h1"}}, ""));
  limiter_.update(post, exhausted(3s, "h1"));
  EXPECT_EQ(limiter_.wait_for(post), 3s);
  EXPECT_EQ(limiter_.wait_for(del), 3s);
  EXPECT_EQ(limiter_.wait_for(del_other), Clock::duration::zero());
}

TEST_F(Limiter, RouteTooManyHoldsThatRouteOnly) {
  limiter_.update(channel1_, too_many(700ms, false));
  EXPECT_EQ(limiter_.wait_for(channel1_), 700ms);
  EXPECT_EQ(limiter_.wait_for(channel2_), Clock::duration::zero());
  EXPECT_EQ(limiter_.wait_for(gateway_), Clock::duration::zero());
}

TEST_F(Limiter, GlobalTooManyHoldsEveryRouteButInteractions) {
  limiter_.update(gateway_, too_many(1s, true));
  EXPECT_EQ(limiter_.wait_for(channel1_), 1s);
  EXPECT_EQ(limiter_.wait_for(channel2_), 1s);
  EXPECT_EQ(limiter_.wait_for(gateway_), 1s);
  EXPECT_EQ(limiter_.wait_for(interaction_), Clock::duration::zero());
  clock_.advance(1s);
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero());
}

TEST_F(Limiter, LongerHoldWins) {
  limiter_.update(channel1_, exhausted(5s));
  limiter_.update(channel1_, too_many(1s, false));
  EXPECT_EQ(limiter_.wait_for(channel1_), 5s);
  limiter_.update(gateway_, too_many(3s, true));
  limiter_.update(gateway_, too_many(1s, true));
  EXPECT_EQ(limiter_.wait_for(channel2_), 3s);
  EXPECT_EQ(limiter_.wait_for(channel1_), 5s);
}

TEST_F(Limiter, BookkeepingStaysBoundedOverManyInteractions) {
  for (int i = 0; i < 1000; ++i) {
    const Route r = route_for("POST", "/interactions/" + std::to_string(i) + "/t/callback");
    limiter_.update(r, exhausted(10ms, "interaction-bucket"));
    clock_.advance(20ms);
  }
  EXPECT_LE(limiter_.held_buckets(), 1u);
}

}  // namespace
}  // namespace discord
