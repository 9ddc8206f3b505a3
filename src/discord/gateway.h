// One gateway session (WebSocket over TLS, or plain ws to loopback): dial with backoff,
// Hello/Identify/Resume, heartbeats and zombie detection, reconnects, close-code policy.
//
// Threading: everything runs on the io_context's one thread (the client's io thread, which also
// carries the REST requests and runs the listeners; none of them ever waits). The io_context
// must be run by that one thread only. The handlers below run there too and must return at
// once: while one runs, no heartbeat goes out and no frame is read.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "discord/payloads.h"
#include "discord/proxy.h"
#include "discord/session_state.h"
#include "discord/timeouts.h"
#include "discord/url.h"

namespace discord {

// A change of the session as an operator would want to see it.
struct SessionStatus {
  SessionState state = SessionState::disconnected;  // connecting, identifying, resuming, active, fatally_closed
  std::uint16_t close_code = 0;                      // fatally_closed: Discord's close code
  std::string close_reason;                          // fatally_closed: its reason text
  // disconnected: a count holds the next Identify back until then: the identify budget, or
  // Discord's session starts (limit session_starts), where `until` is Discord's reset.
  std::optional<IdentifyWait> identify_wait;
};

struct GatewayHandlers {
  // Every INTERACTION_CREATE that decoded, in arrival order (replayed duplicates dropped).
  std::function<void(InteractionEvent&&)> on_interaction;
  // Every change of SessionStatus (its state, or the identify budget's hold), in order. May be
  // empty.
  std::function<void(const SessionStatus&)> on_status;
  // Looks the gateway address up again (GET /gateway) without waiting, then calls `done` on any
  // thread with the new address (checked with check_secure_transport), or nothing when the
  // lookup failed (already logged). May be empty: the first address is then kept.
  std::function<void(std::function<void(std::optional<Url>)> done)> refresh_url;
  // Reads Discord's count of session starts (GET /gateway/bot) without waiting, then calls
  // `done` on any thread with it, or nothing when the lookup failed (already logged); `done`
  // must come within Timeouts::gateway_lookup. Asked before an Identify once the last reading
  // is stale; the Identify waits for it. May be empty: the local count alone then holds.
  std::function<void(std::function<void(std::optional<SessionStartLimit>)> done)> read_session_starts;
};

struct GatewayOptions {
  Url url;  // the address GET /gateway returned, already checked with check_secure_transport
  std::string token;
  std::uint64_t intents = 0;
  std::string client_name;  // Identify's properties.browser and properties.device
  Timeouts timeouts;
  // Discord's count of session starts as read at start-up; nullopt when it could not be read.
  std::optional<SessionStartLimit> session_starts = std::nullopt;
  // Values in [0, 1) for the first beat's jitter, the backoff jitter and the Invalid Session
  // wait; empty: a randomly seeded generator. Tests inject a fixed one.
  std::function<double()> random = {};
  ProxySettings proxy = {};  // none: every connection direct
};

class GatewaySession {
 public:
  GatewaySession(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls,
                 GatewayOptions options, GatewayHandlers handlers);
  // After the destructor returns no handler runs again.
  ~GatewaySession();
  GatewaySession(const GatewaySession&) = delete;
  GatewaySession& operator=(const GatewaySession&) = delete;

  // Starts dialing (retrying failed dials without end, looking the address up again through
  // GatewayHandlers::refresh_url after Timeouts::refresh_after_failed_dials of them in a row).
  // `connected` runs once, on the io thread, after the first successful WebSocket handshake, or
  // at once when no session starts are left: the session then waits for Discord's reset while
  // start-up goes on.
  void start(std::function<void()> connected);

  // Ends the session: closes the connection with 1000 and stops reconnecting. For shutdown in
  // tests; the bot itself never calls it.
  void stop();

  // True once a fatal close code ended the session for good. Thread-safe.
  bool fatally_closed() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace discord
