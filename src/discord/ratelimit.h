// Discord's REST rate limits as a pure bookkeeper (no I/O, injected clock): per-route buckets
// learned from the X-RateLimit-* headers, and the global hold a global 429 imposes.
// See Discord's "Rate Limits" documentation. Not thread-safe: the REST client owns one and
// guards it with a mutex of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// What one response says about the limits.
struct RateLimitInfo {
  std::optional<std::string> bucket;                    // X-RateLimit-Bucket
  std::optional<long long> remaining;                   // X-RateLimit-Remaining
  std::optional<std::chrono::nanoseconds> reset_after;  // X-RateLimit-Reset-After
  bool limited = false;                                 // status 429
  bool global = false;                     // X-RateLimit-Global: true, or "global": true in the body
  std::chrono::nanoseconds retry_after{};  // 429 only: Retry-After, else body retry_after
};

// Reads the headers (names in lower case) and, for a 429, the JSON body. Malformed values are
// ignored; a 429 without any usable wait gets a cautious default.
RateLimitInfo read_rate_limit(unsigned status, const std::map<std::string, std::string>& headers,
                              std::string_view body);

// Seconds as Discord writes them ("1", "64.57") to a duration; nothing for garbage, negative
// or non-finite values. Capped so a garbled header cannot overflow the clock.
std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit RateLimiter(Now now = &Clock::now);

  // How long a request on `route` must still wait; zero when it may go now.
  Clock::duration wait_for(const Route& route);

  // Records what a response to a request on `route` said.
  void update(const Route& route, const RateLimitInfo& info);

  // Buckets currently holding requests back (for tests of the bookkeeping's bound).
  std::size_t held_buckets() const { return holds_.size(); }

 private:
  std::string bucket_key(const Route& route) const;
  void prune(Clock::time_point now);

  Now now_;
  std::map<std::string, std::string> hashes_;       // route shape -> X-RateLimit-Bucket
  std::map<std::string, Clock::time_point> holds_;  // bucket key -> no request before
  Clock::time_point global_until_{};
};

}  // namespace discord
