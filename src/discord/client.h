// The Discord client the bot runs on. One io thread carries the gateway session (reads,
// heartbeats, reconnects), many REST requests at a time over a pool of kept-alive connections,
// and, between its I/O steps, the listeners: interaction events wait in a queue bounded by
// memory and are handed over one at a time, in arrival order and in registration order. A
// listener's answer (Interaction::respond) returns at once; its outcome comes back to the same
// thread as a completion. So no listener ever waits a round trip and a slow answer never holds
// up the next event, as long as listeners do not block: a listener that waits holds up every
// answer in flight and the heartbeats.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discord/api.h"
#include "discord/gateway.h"
#include "discord/timeouts.h"
#include "discord/types.h"
#include "error.h"

namespace discord {

using CommandListener = std::function<void(const ApplicationCommandEvent&)>;
using ComponentListener = std::function<void(const MessageComponentEvent&)>;
using Listener = std::variant<CommandListener, ComponentListener>;

// Discord's REST base address for API v10.
inline constexpr std::string_view kDefaultApiUrl = "https://discord.com/api/v10";
// The client's name (Identify properties) and User-Agent parts.
inline constexpr std::string_view kClientName = "attendance-bot";
inline constexpr std::string_view kClientAddress = "https://github.com/attendance-bot/attendance-bot";

struct ClientOptions {
  std::string token;
  std::uint64_t intents = intent_none;
  std::vector<Listener> listeners;
  std::string api_url;  // empty: kDefaultApiUrl; must be https, or http to loopback
  Timeouts timeouts;
  // Called on the io thread at every change of the session; must return at once.
  std::function<void(const SessionStatus&)> on_session_status;
  // Called on the io thread every `io_tick_interval` (when both are set), by a timer on its
  // loop: a wedged loop stops it (systemd's watchdog); must return at once. Unset, the loop
  // still stamps its turn every kLoopTick (discord/liveness.h).
  std::chrono::milliseconds io_tick_interval{0};
  std::function<void()> on_io_tick;
};

class Client {
 public:
  // Derives the application ID and looks up the gateway address and Discord's count of session
  // starts (GET /gateway/bot; GET /gateway for the address alone when that fails). Fails with
  // "please specify the token", "error while getting application id from token: <cause>", a
  // proxy address from https_proxy / HTTPS_PROXY it cannot use (proxy.h), or the lookup's error.
  // Every connection to Discord goes through that proxy unless no_proxy / NO_PROXY exempts it.
  static bot::Result<std::unique_ptr<Client>> create(ClientOptions options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Snowflake application_id() const;

  // PUT /applications/{application}/guilds/{guild}/commands with the whole table; all its
  // attempts and 429 waits within Timeouts::command_registration.
  bot::Status overwrite_guild_commands(Snowflake guild_id, const std::vector<ApplicationCommand>& commands);

  // Opens the gateway session; returns once a WebSocket handshake succeeded (failed dials are
  // logged and retried without end). Identify, heartbeats and reconnects go on in the client.
  bot::Status open();

  // When the io loop last stamped its turn (steady clock), at each tick. Any thread, at once.
  std::chrono::steady_clock::time_point io_loop_turned() const;
  // The io loop turned lately, by loop_turns (discord/liveness.h) over the tick interval.
  bool io_loop_alive(std::chrono::steady_clock::time_point now) const;

 private:
  class Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace discord
