/*
 * Turns events reported by other layers into increments of one shared set of atomic counters,
 * which a scrape reads later. Enum arguments index the arrays directly, so the enumerators' order
 * is the tables' layout. A call may make several separate relaxed adds, so a concurrent scrape can
 * see some of them without the rest.
 */
#include "metrics.h"

namespace metrics {

Counters& counters() {
  // Never destroyed: threads still counting while the process exits must not reach a dead object.
  static Counters& all = *new Counters();
  return all;
}

void interaction_ended(Kind kind, Ending ending, int discord_code) {
  Counters& c = counters();
  const auto k = static_cast<std::size_t>(kind);
  add(c.interactions_ended[k][static_cast<std::size_t>(ending)]);
  // Only five-digit codes have a class: 50035 / 1000 counts under 50.
  if (ending == Ending::refused && discord_code >= 10000 && discord_code < 100000)
    add(c.interactions_refused_by_class[k][static_cast<std::size_t>(discord_code / 1000)]);
}

void answer_latency(std::chrono::steady_clock::duration since_creation) {
  Counters& c = counters();
  const double seconds = std::chrono::duration<double>(since_creation).count();
  // Bounds are inclusive: 0.025 s stays in bucket 1, and anything above 5 s lands in the extra
  // bucket 12.
  std::size_t bucket = 0;
  while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
  add(c.answer_latency_buckets[bucket]);
  add(c.answer_latency_count);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_creation).count();
  // A negative span, possible when Discord's clock runs ahead, adds 0 instead of wrapping round.
  add(c.answer_latency_sum_us, us > 0 ? static_cast<std::uint64_t>(us) : 0);
}

void rest_response(Route route, unsigned status) {
  // 429 gives class 4; anything outside 100..599 shares class 0, which keeps the index in range.
  const std::size_t cls = status >= 100 && status < 600 ? status / 100 : 0;
  add(counters().rest_requests[static_cast<std::size_t>(route)][cls]);
}

void rest_rate_limited(RateScope scope, std::chrono::steady_clock::duration wait) {
  Counters& c = counters();
  add(c.rest_rate_limited[static_cast<std::size_t>(scope)]);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  add(c.rest_rate_limit_wait_us, us > 0 ? static_cast<std::uint64_t>(us) : 0);
}

}  // namespace metrics
