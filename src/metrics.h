// What the process counts for its operators: the one place every layer reports to, read whole
// when metrics are scraped. Process-wide, as Prometheus' client libraries keep a default
// registry. Every call is a relaxed atomic add or store: safe from any thread, never blocking,
// cheap enough for the click path whether or not anything ever reads it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace metrics {

enum class Kind : std::uint8_t { command, button };
inline constexpr std::size_t kKinds = 2;

// How an interaction ended, once.
enum class Ending : std::uint8_t {
  answered,   // Discord applied the answer (2xx)
  late,       // not answered in its window: refused as unknown (10062) or never sent for its deadline
  refused,    // Discord refused it with another error code (see the code class)
  failed,     // written, and no usable answer came (connection lost, timed out, 5xx)
  dropped,    // never answered: too little of its window left when its turn came, or queue full
  poll_full,  // the poll had no room for another name: answered with a message saying so
};
inline constexpr std::size_t kEndings = 6;

// Discord's JSON error codes by their leading digits' class (10xxx unknown objects, 40xxx
// request errors, 50xxx invalid requests, ...): the first two digits of a five-digit code.
inline constexpr std::size_t kCodeClasses = 100;

// Why the gateway connection ended.
enum class Reconnect : std::uint8_t {
  dial_failed, dropped, closed, zombie, reconnect_requested, invalid_session,
};
inline constexpr std::size_t kReconnects = 6;

// Route shapes the bot's REST requests take.
enum class Route : std::uint8_t { gateway, commands, callback, other };
inline constexpr std::size_t kRoutes = 4;
// Status classes 1xx..5xx, and 0 for no answer at all (connection error, timeout).
inline constexpr std::size_t kStatusClasses = 6;

enum class RateScope : std::uint8_t { user, global, shared };
inline constexpr std::size_t kRateScopes = 3;

// Upper bounds, in seconds, of the answer latency histogram: from 10 ms to Discord's 3 s window
// and past it.
inline constexpr std::array<double, 12> kLatencyBounds{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 1.5, 2, 2.5, 3, 5};

struct Counters {
  using U = std::atomic<std::uint64_t>;
  using I = std::atomic<std::int64_t>;

  std::array<U, kKinds> interactions_received{};
  std::array<std::array<U, kEndings>, kKinds> interactions_ended{};
  std::array<std::array<U, kCodeClasses>, kKinds> interactions_refused_by_class{};
  // Creation (the snowflake, Discord's clock) to the answer's 2xx: bucket counts, not cumulative.
  std::array<U, kLatencyBounds.size() + 1> answer_latency_buckets{};
  U answer_latency_count{0};
  U answer_latency_sum_us{0};

  I gateway_session_live{0};  // 1 while a session is active
  std::array<U, kReconnects> gateway_reconnects{};
  U gateway_identifies{0};
  U gateway_resumes{0};
  I session_starts_remaining{-1};    // -1: never read from Discord
  I session_starts_reset_unix_ms{0};  // when Discord resets the count, wall clock
  I heartbeat_rtt_us{-1};             // the last acknowledged beat's round trip; -1: none yet
  U heartbeat_acks{0};
  I heartbeat_last_ack_steady_ms{0};  // steady clock (time since its epoch) of the last ACK; 0: none
  I heartbeat_interval_ms{0};         // Hello's interval on the current connection; 0: none yet
  // Steady-clock stamp (ms since its epoch) of the client's io loop's last turn.
  I io_loop_steady_ms{0};

  std::array<std::array<U, kStatusClasses>, kRoutes> rest_requests{};
  std::array<U, kRateScopes> rest_rate_limited{};
  U rest_rate_limit_wait_us{0};
  I rest_in_flight{0};
  I rest_connections_open{0};
  U rest_dials_no_descriptor{0};  // REST dials that failed for want of a file descriptor

  I event_queue_bytes{0};

  // The operators' endpoint itself: connections open, turned away over its bound, closed at the
  // bound to make room for a newer one, and dropped for a request that was too slow, too large or
  // not HTTP.
  I ops_connections_open{0};
  U ops_connections_refused{0};
  U ops_connections_evicted{0};
  U ops_connections_dropped{0};
};

// The process's one set.
Counters& counters();

inline void add(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
inline void set(std::atomic<std::int64_t>& g, std::int64_t v) { g.store(v, std::memory_order_relaxed); }
inline void add(std::atomic<std::int64_t>& g, std::int64_t n) { g.fetch_add(n, std::memory_order_relaxed); }

// How the *_steady_ms stamps are kept: milliseconds of the steady clock since its epoch.
inline std::int64_t steady_ms(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline void stamp(std::atomic<std::int64_t>& g) { set(g, steady_ms(std::chrono::steady_clock::now())); }

inline void interaction_received(Kind kind) { add(counters().interactions_received[static_cast<std::size_t>(kind)]); }

// `discord_code`: Discord's JSON error code for `refused` (and `late` when Discord said so), else 0.
void interaction_ended(Kind kind, Ending ending, int discord_code = 0);

// An answer Discord applied, `since_creation` after the interaction was made.
void answer_latency(std::chrono::steady_clock::duration since_creation);

inline void gateway_reconnect(Reconnect why) { add(counters().gateway_reconnects[static_cast<std::size_t>(why)]); }

void rest_response(Route route, unsigned status);  // status 0: no answer
void rest_rate_limited(RateScope scope, std::chrono::steady_clock::duration wait);

}  // namespace metrics
