// One gateway session (WebSocket over TLS, or plain ws to loopback): dial with backoff,
// Hello/Identify/Resume, heartbeats and zombie detection, reconnects, close-code policy.
// Everything runs on the io_context's thread; dispatches are handed out in arrival order.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "discord/timeouts.h"
#include "discord/url.h"

namespace discord {

struct GatewayOptions {
  Url url;  // the address GET /gateway returned, already checked with check_secure_transport
  std::string token;
  std::uint64_t intents = 0;
  std::string client_name;  // Identify's properties.browser and properties.device
  Timeouts timeouts;
  // Values in [0, 1) for the first beat's jitter and the Invalid Session wait; empty: a
  // randomly seeded generator. Tests inject a fixed one.
  std::function<double()> random = {};
};

class GatewaySession {
 public:
  // Called on the io thread for every dispatch (op 0), in arrival order, with its event name,
  // sequence number and data. READY and RESUMED are handled inside and passed on as well.
  using DispatchHandler = std::function<void(std::string_view event, std::int64_t seq, nlohmann::json&& d)>;

  GatewaySession(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls,
                 GatewayOptions options, DispatchHandler on_dispatch);
  ~GatewaySession();
  GatewaySession(const GatewaySession&) = delete;
  GatewaySession& operator=(const GatewaySession&) = delete;

  // Starts dialing (retrying failed dials without end). `connected` runs once, on the io
  // thread, after the first successful WebSocket handshake.
  void start(std::function<void()> connected);

  // Ends the session: closes the connection with 1000 and stops reconnecting. For shutdown in
  // tests; the bot itself never calls it.
  void stop();

  // True once a fatal close code ended the session for good.
  bool fatally_closed() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace discord
