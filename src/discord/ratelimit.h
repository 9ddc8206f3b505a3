// Discord's REST rate limits as a pure bookkeeper (no I/O, injected clock): per-route buckets
// learned from the X-RateLimit-* headers, and the global hold a global 429 imposes.
// See Discord's "Rate Limits" documentation. Not thread-safe: the REST client's io thread alone
// uses its one.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace discord {

// A request's place in the rate-limit scheme.
struct Route {
  // Method and path with the top-level resource ids kept (channels, guilds, webhooks,
  // interactions) and every other id or token replaced: "POST /channels/1/messages/:id".
  std::string key;
  // Method and path with every id and token replaced; what X-RateLimit-Bucket is learned for.
  std::string shape;
  // The top-level resource ids of the path, joined; a bucket hash is shared per these.
  std::string major;
  // Interaction endpoints are not bound to the bot's global rate limit (Discord's docs).
  bool global_exempt = false;
};

// `path` may carry a query; it is not part of the route.
Route route_for(std::string_view method, std::string_view path);

// The values of the headers that speak of rate limits, as one response carried them (nothing:
// absent); views into the response, valid while it is.
struct RateLimitHeaders {
  std::optional<std::string_view> bucket;       // X-RateLimit-Bucket
  std::optional<std::string_view> remaining;    // X-RateLimit-Remaining
  std::optional<std::string_view> reset_after;  // X-RateLimit-Reset-After
  std::optional<std::string_view> global;       // X-RateLimit-Global
  std::optional<std::string_view> scope;        // X-RateLimit-Scope
  std::optional<std::string_view> retry_after;  // Retry-After

  // Keeps `value` when `name` (in any case, HTTP's rule) is one of the above; the first of a
  // name that comes twice wins. Called for each header of a response, in order.
  void take(std::string_view name, std::string_view value);
};

// What one response says about the limits.
struct RateLimitInfo {
  std::optional<std::string> bucket;                    // X-RateLimit-Bucket
  std::optional<long long> remaining;                   // X-RateLimit-Remaining
  std::optional<std::chrono::nanoseconds> reset_after;  // X-RateLimit-Reset-After
  bool limited = false;                                 // status 429
  bool global = false;                     // X-RateLimit-Global: true, or "global": true in the body
  // 429 only: the body's retry_after (seconds, with decimals), else Retry-After (Discord rounds the
  // header up to whole seconds: 65 for 64.57).
  std::chrono::nanoseconds retry_after{};
  std::optional<std::string> scope;  // 429 only: X-RateLimit-Scope ("user", "global", "shared")
};

// Reads the headers and, for a 429, the JSON body. Malformed values are ignored; a 429 without
// any usable wait gets a cautious default.
RateLimitInfo read_rate_limit(unsigned status, const RateLimitHeaders& headers, std::string_view body);

// Seconds as Discord writes them ("1", "64.57") to a duration; nothing for garbage, negative
// or non-finite values. Capped so a garbled header cannot overflow the clock.
std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text);

// The client's io thread asks wait_for() before it sends a request, counts the request with
// sent() and hands the ticket back with answered() or unanswered(). A bucket's remaining count,
// the lowest its answers told for the window, is shared by every request counted on it and not
// yet answered, so a burst on a bucket with one request left sends one and holds the rest until
// the reset. After its reset a bucket is unknown again, and an unknown bucket holds nothing
// back, until an answer tells its new state.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // A request counted on its bucket until its ticket comes back.
  struct Ticket {
    std::string bucket;
  };

  explicit RateLimiter(Now now = &Clock::now);

  // How long a request on `route` must still wait; zero when it may go now.
  Clock::duration wait_for(const Route& route);

  // Counts a request on `route` as sent.
  Ticket sent(const Route& route);
  // Records what the answer to a counted request said.
  void answered(const Ticket& ticket, const Route& route, const RateLimitInfo& info);
  // The counted request got no answer (its connection failed): it no longer uses the bucket.
  void unanswered(const Ticket& ticket);

  // Buckets the bookkeeping holds (for tests of its bound).
  std::size_t tracked_buckets() const { return buckets_.size(); }

 private:
  struct Bucket {
    std::optional<long long> remaining;  // as the latest answer said; until reset_at
    Clock::time_point reset_at{};
    Clock::time_point hold_until{};  // a 429 on this bucket
    long long in_flight = 0;         // counted and not yet answered
  };

  // The key of the bucket `route` counts on: the route's own until a hash is learned for its
  // shape. A key made from the hash is written into key_scratch_: valid until the next call.
  std::string_view bucket_key(const Route& route);
  // The bucket under `key`, made when there is none.
  Bucket& bucket(std::string_view key);
  void release(const std::string& key);
  // Drops the buckets that hold nothing back any more. Every interaction callback is a bucket of
  // its own (thousands a second in a storm, each kept until its window resets), so a walk over
  // all of them per request would cost O(n) each: only those whose time came are looked at.
  void prune(Clock::time_point now);
  // The bucket `key` may hold nothing back from `at` on: it is looked at then.
  void revisit(std::string_view key, Clock::time_point at);

  Now now_;
  std::map<std::string, std::string> hashes_;  // route shape -> X-RateLimit-Bucket
  std::map<std::string, Bucket, std::less<>> buckets_;  // bucket key -> state; idle expired ones dropped
  using Revisit = std::pair<Clock::time_point, std::string>;
  // When to look at which bucket again, soonest first; a bucket may be named more than once.
  // A heap (std::push_heap with std::greater), so that the soonest's key can be moved out.
  std::vector<Revisit> revisits_;
  std::string key_scratch_;  // see bucket_key
  Clock::time_point global_until_{};
};

}  // namespace discord
