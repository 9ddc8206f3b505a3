#include "discord/ratelimit.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <vector>

namespace discord {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// One row holds the input method and path, then the fields expected of the Route. key keeps the id
// that separates buckets, shape replaces the ids by placeholders, and major is the kept id by
// itself. For DELETE /channels/11/messages/22 these are DELETE /channels/11/messages/:id, DELETE
// /channels/:id/messages/:id and 11.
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

// The rows cover the edges of the path handling: a query string is dropped, so /gateway?v=10
// equals /gateway; repeated and trailing slashes vanish, so //guilds//5/ becomes /guilds/5; the
// root path stays a single slash. In an application path the guild id is kept and the application
// id is not, so two guilds get separate keys. Only the interaction callback row expects
// global_exempt.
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
                    RouteCase{"POST", "/interactions/99/aW50ZXJhY3Rpb24.token/callback",
                              "POST /interactions/99/:token/callback",
                              "POST /interactions/:id/:token/callback", "99", true},
                    RouteCase{"GET", "//guilds//5/", "GET /guilds/5", "GET /guilds/:id", "5", false}));

// An interaction's webhook (the message edits) is a bucket per token, its token never kept, and
// bound by the global limit.
TEST(Routes, AWebhookIsABucketPerTokenThatNeverCarriesIt) {
  const Route a = route_for("PATCH", "/webhooks/7/secret-token-a/messages/@original");
  const Route b = route_for("PATCH", "/webhooks/7/secret-token-b/messages/@original");
  EXPECT_EQ(a.shape, "PATCH /webhooks/:id/:token/messages/@original");
  EXPECT_EQ(a.shape, b.shape);
  EXPECT_NE(a.key, b.key);
  EXPECT_NE(a.major, b.major);
  // The major starts with the webhook id and a slash; what follows must tell the tokens apart
  // without containing them. rfind with position 0 can match at index 0 only, which makes it a
  // prefix test.
  EXPECT_EQ(a.major.rfind("7/", 0), 0u) << a.major;
  // Deriving the route again must give the same key, or each request for one webhook would land in
  // a new bucket and its holds would not be found.
  EXPECT_EQ(a.key, route_for("PATCH", "/webhooks/7/secret-token-a/messages/@original").key);
  for (const Route& r : {a, b}) {
    EXPECT_EQ(r.key.find("secret"), std::string::npos) << r.key;
    EXPECT_EQ(r.major.find("secret"), std::string::npos) << r.major;
    EXPECT_FALSE(r.global_exempt);
  }
}

// The three strings are checked one by one because a token could slip into one and not the others:
// key and shape carry the :token placeholder, and major is the interaction id alone.
TEST(Routes, NeverCarryTheInteractionToken) {
  const Route route = route_for("POST", "/interactions/1/very-secret/callback");
  EXPECT_EQ(route.key.find("very-secret"), std::string::npos);
  EXPECT_EQ(route.shape.find("very-secret"), std::string::npos);
  EXPECT_EQ(route.major.find("very-secret"), std::string::npos);
}

// value is nullopt where the text must be rejected, which keeps a rejected text apart from a valid
// zero: "0" gives 0s, an empty text gives nothing.
struct SecondsCase {
  const char* text;
  std::optional<std::chrono::nanoseconds> value;
};

class Seconds : public testing::TestWithParam<SecondsCase> {};

TEST_P(Seconds, Parse) { EXPECT_EQ(parse_seconds(GetParam().text), GetParam().value) << GetParam().text; }

// Fractions survive, so 64.57 is 64570 ms, and blanks around the number are accepted. A huge
// finite value is capped: 100000000 s would be over three years and comes out as 24h, while 1e400
// does not fit a double and is rejected. A unit, a negative number, a missing leading digit, nan,
// inf and a date are rejected as a whole, so 1s is not read as 1.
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

// The headers of a response, each handed over as the REST client does with Beast's fields.
discord::RateLimitInfo read_rate_limit(unsigned status, const Headers& headers, std::string_view body) {
  discord::RateLimitHeaders taken;
  for (const auto& [name, value] : headers) taken.take(name, value);
  return discord::read_rate_limit(status, taken, body);
}

// Names in any case, as HTTP has them; the first of a name sent twice wins; others are passed by.
TEST(ReadRateLimit, HeaderNamesInAnyCase) {
  discord::RateLimitHeaders taken;
  taken.take("x-ratelimit-bucket", "abc");
  taken.take("X-RATELIMIT-REMAINING", "3");
  taken.take("X-RateLimit-Reset-After", "2.5");
  taken.take("x-ratelimit-bucket", "later");
  taken.take("X-RateLimit-Limit", "5");
  taken.take("Retry-after", "4");
  taken.take("x-ratelimit-scope", "shared");
  taken.take("Content-Type", "application/json");
  EXPECT_EQ(taken.bucket, "abc");
  EXPECT_EQ(taken.remaining, "3");
  EXPECT_EQ(taken.reset_after, "2.5");
  EXPECT_EQ(taken.retry_after, "4");
  EXPECT_EQ(taken.scope, "shared");
  EXPECT_FALSE(taken.global.has_value());
  const auto info = discord::read_rate_limit(429, taken, "");
  EXPECT_EQ(info.retry_after, 4s);
  EXPECT_EQ(info.scope, "shared");
}

// A remaining count of 0 on a 200 describes the bucket after an accepted request; it is no
// refusal, so limited must stay false.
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

// A header that does not parse must leave its field empty, not zero. A zero made out of "-3" would
// count as an exhausted bucket and, given a reset time, hold requests for no reason.
TEST(ReadRateLimit, GarbageHeadersAreIgnored) {
  const auto info =
      read_rate_limit(200, Headers{{"x-ratelimit-remaining", "-3"}, {"x-ratelimit-reset-after", "soon"}}, "");
  EXPECT_FALSE(info.remaining.has_value());
  EXPECT_FALSE(info.reset_after.has_value());
  EXPECT_FALSE(info.bucket.has_value());
}

// name becomes the suffix of the generated test, so it must be unique in the table and made of
// letters and digits. body is the raw text and need not be JSON.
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
        // Discord rounds the header up to whole seconds; the body keeps the decimals.
        TooManyCase{"BodyWinsOverRoundedHeader", Headers{{"retry-after", "65"}},
                    R"({"message": "You are being rate limited.", "retry_after": 64.57, "global": false})",
                    64570ms, false},
        TooManyCase{"SharedScopeBodyWins", Headers{{"retry-after", "1337"}, {"x-ratelimit-remaining", "9"}},
                    R"({"message": "The resource is being rate limited.", "retry_after": 1336.57})", 1336570ms,
                    false},
        TooManyCase{"HeaderWhenBodyHasNone", Headers{{"retry-after", "2"}}, R"({"message": "slow"})", 2s, false},
        TooManyCase{"HeaderWhenBodyIsNotJson", Headers{{"retry-after", "3"}}, "<html>slow down</html>", 3s,
                    false},
        TooManyCase{"HeaderWhenBodyValueIsAString", Headers{{"retry-after", "4"}}, R"({"retry_after": "0.5"})",
                    4s, false},
        TooManyCase{"HeaderWhenBodyValueIsNegative", Headers{{"retry-after", "5"}}, R"({"retry_after": -1})", 5s,
                    false},
        TooManyCase{"ZeroInTheBodyIsAWait", Headers{{"retry-after", "1"}}, R"({"retry_after": 0})", 0s, false},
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
        TooManyCase{"NegativeBodyFallsBack", Headers{}, R"({"retry_after": -5})", 1s, false},
        // Past a day (and past what the clock's nanoseconds can hold): a day.
        TooManyCase{"HugeBodyIsADay", Headers{{"retry-after", "2"}}, R"({"retry_after": 1e300})", 24h, false},
        TooManyCase{"HugeHeaderIsADay", Headers{{"retry-after", "99999999999999999999"}}, "", 24h, false}),
    [](const auto& p) { return p.param.name; });

// Time moves only through advance, so a hold of 2s reads as exactly 2s however slowly the test
// runs.
class FakeClock {
 public:
  Clock::time_point now() const { return now_; }
  void advance(Clock::duration d) { now_ += d; }
  // The returned function captures this, so the FakeClock must stay at its address and outlive the
  // limiter that calls it.
  RateLimiter::Now source() {
    return [this] { return now_; };
  }

 private:
  // A default-constructed time point then lies 1000 hours in the past and cannot pass for a moment
  // still ahead.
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

// A 429 without bucket headers: the wait is in retry_after, and global decides whether it holds
// one route or the routes bound by the global limit.
RateLimitInfo too_many(std::chrono::nanoseconds retry_after, bool global) {
  RateLimitInfo info;
  info.limited = true;
  info.retry_after = retry_after;
  info.global = global;
  return info;
}

class Limiter : public testing::Test {
 protected:
  // A request on `route` sent and answered with `info` at once.
  void answer(const Route& route, const RateLimitInfo& info) { limiter_.answered(limiter_.sent(route), route, info); }

  // Declared before limiter_, whose initializer calls clock_.source(). Members are built in this
  // order and destroyed in reverse, so the clock exists for the limiter's whole life.
  FakeClock clock_;
  RateLimiter limiter_{clock_.source()};
  Route channel1_ = route_for("POST", "/channels/1/messages");
  Route channel2_ = route_for("POST", "/channels/2/messages");
  Route gateway_ = route_for("GET", "/gateway");
  Route interaction_ = route_for("POST", "/interactions/5/tok/callback");
};

// reset_after counts from the moment the answer is handed in, so a later answer within the same
// window must carry a shorter one, such as 900ms once 100ms of a second have gone.
RateLimitInfo left(long long remaining, std::chrono::nanoseconds reset_after,
                   std::optional<std::string> bucket = std::nullopt) {
  RateLimitInfo info = exhausted(reset_after, std::move(bucket));
  info.remaining = remaining;
  return info;
}

TEST_F(Limiter, FreeRoutesWaitNothing) {
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero());
  answer(channel1_, read_rate_limit(200, Headers{{"x-ratelimit-remaining", "4"}}, ""));
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero());
}

TEST_F(Limiter, ExhaustedBucketHoldsUntilReset) {
  answer(channel1_, exhausted(2s));
  EXPECT_EQ(limiter_.wait_for(channel1_), 2s);
  EXPECT_EQ(limiter_.wait_for(channel2_), Clock::duration::zero()) << "another top-level resource is apart";
  EXPECT_EQ(limiter_.wait_for(gateway_), Clock::duration::zero());
  clock_.advance(1500ms);
  EXPECT_EQ(limiter_.wait_for(channel1_), 500ms);
  clock_.advance(500ms);
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero());
  EXPECT_EQ(limiter_.tracked_buckets(), 0u) << "expired holds are dropped";
}

// A zero count without a reset time names no moment to wait for; a hold made from it would have no
// end.
TEST_F(Limiter, RemainingWithoutResetHoldsNothing) {
  RateLimitInfo info;
  info.remaining = 0;
  answer(channel1_, info);
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero());
}

// Requests sent and not yet answered use the bucket's remaining count: a burst on a bucket with
// two left sends two and holds the rest until the reset, or until a request comes back unanswered.
TEST_F(Limiter, RequestsInFlightShareTheRemainingCount) {
  // Each sent takes one of the two left: the wait is zero with none or one in flight, and the full
  // second with two, since 2 - 2 leaves nothing.
  answer(channel1_, left(2, 1s));
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero());
  const auto first = limiter_.sent(channel1_);
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero());
  const auto second = limiter_.sent(channel1_);
  EXPECT_EQ(limiter_.wait_for(channel1_), 1s) << "both left are in flight";
  EXPECT_EQ(limiter_.wait_for(channel2_), Clock::duration::zero());

  clock_.advance(100ms);
  limiter_.answered(first, channel1_, left(1, 900ms));
  EXPECT_EQ(limiter_.wait_for(channel1_), 900ms) << "the one left is the second's, still in flight";
  limiter_.unanswered(second);
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero()) << "the second never used it";

  // This ticket is never given back. When the window ends, a request still in flight must not keep
  // holding the bucket.
  limiter_.sent(channel1_);
  EXPECT_EQ(limiter_.wait_for(channel1_), 900ms);
  clock_.advance(900ms);
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero()) << "a new window";
}

// The ticket is counted while no hash is known, under the route's own bucket. The answer then
// names h1, and the count must be released where it was taken: released under the new hash
// instead, the old bucket would stay tracked and the last count would not be 0.
TEST_F(Limiter, TicketReleasesTheBucketItWasCountedOnWhenTheHashIsLearned) {
  const auto ticket = limiter_.sent(channel1_);
  EXPECT_EQ(limiter_.tracked_buckets(), 1u);
  limiter_.answered(ticket, channel1_, left(3, 1s, "h1"));
  EXPECT_EQ(limiter_.tracked_buckets(), 1u) << "the route's own count is gone, the hash's state stays";
  clock_.advance(1s);
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero());
  EXPECT_EQ(limiter_.tracked_buckets(), 0u);
}

TEST_F(Limiter, SharedBucketHashJoinsRoutesOfTheSameResource) {
  const Route post = route_for("POST", "/channels/1/messages");
  const Route del = route_for("DELETE", "/channels/1/messages/77");
  const Route del_other = route_for("DELETE", "/channels/2/messages/77");
  // Both shapes learn the same hash; then the exhausted bucket holds both for channel 1 only.
  answer(del, read_rate_limit(200, Headers{{"x-ratelimit-bucket", "h1"}}, ""));
  // State belongs to a hash together with a major id. That is why del, which only shares the hash,
  // now waits 3s as well, while del_other, of the same shape as del but on channel 2, stays free.
  answer(post, exhausted(3s, "h1"));
  EXPECT_EQ(limiter_.wait_for(post), 3s);
  EXPECT_EQ(limiter_.wait_for(del), 3s);
  EXPECT_EQ(limiter_.wait_for(del_other), Clock::duration::zero());
}

TEST_F(Limiter, RouteTooManyHoldsThatRouteOnly) {
  answer(channel1_, too_many(700ms, false));
  EXPECT_EQ(limiter_.wait_for(channel1_), 700ms);
  EXPECT_EQ(limiter_.wait_for(channel2_), Clock::duration::zero());
  EXPECT_EQ(limiter_.wait_for(gateway_), Clock::duration::zero());
}

TEST_F(Limiter, GlobalTooManyHoldsEveryRouteButInteractions) {
  answer(gateway_, too_many(1s, true));
  EXPECT_EQ(limiter_.wait_for(channel1_), 1s);
  EXPECT_EQ(limiter_.wait_for(channel2_), 1s);
  EXPECT_EQ(limiter_.wait_for(gateway_), 1s);
  EXPECT_EQ(limiter_.wait_for(interaction_), Clock::duration::zero());
  clock_.advance(1s);
  EXPECT_EQ(limiter_.wait_for(channel1_), Clock::duration::zero());
}

// A later, shorter hold must not cut an earlier one short, in a bucket or globally. Channel 2 has
// the global hold alone and waits 3s; channel 1 has its own 5s beside it, and the longer one
// decides.
TEST_F(Limiter, LongerHoldWins) {
  answer(channel1_, exhausted(5s));
  answer(channel1_, too_many(1s, false));
  EXPECT_EQ(limiter_.wait_for(channel1_), 5s);
  answer(gateway_, too_many(3s, true));
  answer(gateway_, too_many(1s, true));
  EXPECT_EQ(limiter_.wait_for(channel2_), 3s);
  EXPECT_EQ(limiter_.wait_for(channel1_), 5s);
}

// Every interaction has its own id and so its own route, used once. Half are answered with a 10ms
// hold, half come back unanswered, and 20ms pass each round, so each hold has expired before the
// next round. A limiter that kept them would track hundreds; at most the last may remain.
TEST_F(Limiter, BookkeepingStaysBoundedOverManyInteractions) {
  for (int i = 0; i < 1000; ++i) {
    const Route r = route_for("POST", "/interactions/" + std::to_string(i) + "/t/callback");
    const auto ticket = limiter_.sent(r);
    if (i % 2 == 0) {
      limiter_.answered(ticket, r, exhausted(10ms, "interaction-bucket"));
    } else {
      limiter_.unanswered(ticket);
    }
    clock_.advance(20ms);
  }
  EXPECT_LE(limiter_.tracked_buckets(), 1u);
}

// An interaction's callback is sent once (again only after a failure): its bucket is kept only
// where it holds the next request back, so a steady click rate keeps no bucket per click.
TEST_F(Limiter, AnInteractionsBucketIsKeptOnlyWhileItHoldsBack) {
  struct Case {
    const char* name;
    RateLimitInfo info;
    std::chrono::milliseconds wait;
  };
  for (const Case& c : std::vector<Case>{{"counts left", left(4, 1s, "cb"), 0ms},
                                         {"counts spent", exhausted(1s, "cb"), 1000ms},
                                         {"429", too_many(300ms, false), 300ms}}) {
    SCOPED_TRACE(c.name);
    RateLimiter limiter{clock_.source()};
    limiter.answered(limiter.sent(interaction_), interaction_, c.info);
    EXPECT_EQ(limiter.wait_for(interaction_), c.wait);
    EXPECT_EQ(limiter.tracked_buckets(), c.wait > 0ms ? 1u : 0u);
  }
  // Another route's counts are kept, whatever is left of them.
  answer(channel1_, left(4, 1s));
  EXPECT_EQ(limiter_.tracked_buckets(), 1u);
}

// A model of one bucket, `limit` requests per window, with requests answered in any order and
// some lost before the server saw them: once an answer has told the window's state, the limiter
// never lets the server see more than `limit` requests in that window.
TEST(LimiterModel, NeverExceedsAKnownWindowWhateverTheOrder) {
  // rate-limits.md's example bucket: 5 requests, reset after 1 s.
  constexpr long long kLimit = 5;
  constexpr auto kWindow = 1s;
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    FakeClock clock;
    RateLimiter limiter{clock.source()};
    const Route route = route_for("POST", "/channels/1/messages");
    const auto window_end = clock.now() + kWindow;
    long long served = 0;  // requests the server counted in this window

    // A request is first sent without an answer, then processed with its answer stored but not
    // delivered. That gap is where the limiter has to decide on counts that are out of date.
    struct Pending {
      RateLimiter::Ticket ticket;
      std::optional<RateLimitInfo> answer;  // set once the server has processed it
    };
    std::vector<Pending> pending;
    const auto serve = [&]() {
      // The request is counted before the remainder is worked out: the first call reports 4 left,
      // the fifth 0. A sixth would be marked limited, with max keeping the remainder at 0.
      ++served;
      RateLimitInfo info;
      info.remaining = std::max(0LL, kLimit - served);
      info.reset_after = window_end - clock.now();
      info.limited = served > kLimit;
      return info;
    };
    // The first request teaches the window.
    pending.push_back({limiter.sent(route), std::nullopt});
    limiter.answered(pending.back().ticket, route, serve());
    pending.clear();

    // The clock moves by at most 19 ms, in a step that does nothing else, and this condition runs
    // before each step, so no request is sent or processed after the window has ended.
    for (int step = 0; step < 60 && clock.now() < window_end - 10ms; ++step) {
      switch (rng() % 4) {
        case 0:  // the bot sends whenever the limiter lets it
          if (limiter.wait_for(route) == Clock::duration::zero()) pending.push_back({limiter.sent(route), {}});
          break;
        case 1:  // the server processes one
          for (auto& p : pending)
            if (!p.answer) {
              p.answer = serve();
              break;
            }
          break;
        case 2: {  // some answer comes back, in any order
          if (pending.empty()) break;
          const auto at = rng() % pending.size();
          if (pending[at].answer) {
            limiter.answered(pending[at].ticket, route, *pending[at].answer);
          } else if (rng() % 2 == 0) {
            // Only a request that serve never counted is handed back this way, so its place in the
            // window is free again.
            limiter.unanswered(pending[at].ticket);  // lost before the server read it
          } else {
            // Leaves the switch before the erase below, so a request still on its way stays
            // pending.
            break;
          }
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        }
        default:
          clock.advance(std::chrono::milliseconds(rng() % 20));
      }
      ASSERT_LE(served, kLimit) << "the server was sent more than the window allows";
    }
  }
}

}  // namespace
}  // namespace discord
