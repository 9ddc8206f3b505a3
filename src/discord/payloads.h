// Gateway payloads: decoding of received frames into typed values and building of the ones the
// client sends. Pure functions of values; the socket code in gateway.cpp touches no JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "discord/types.h"
#include "error.h"

namespace discord {

enum class Opcode : int {
  dispatch = 0, heartbeat = 1, identify = 2, presence_update = 3, voice_state_update = 4,
  resume = 6, reconnect = 7, request_guild_members = 8, invalid_session = 9, hello = 10,
  heartbeat_ack = 11,
};

// ---- what a frame holds (gateway-events.md, Receive Events) ----

struct Hello {
  std::chrono::milliseconds heartbeat_interval{0};  // positive, at most an hour
};
struct HeartbeatAck {};
struct HeartbeatRequest {};  // op 1 from Discord: beat now
struct Reconnect {};         // op 7
struct InvalidSession {      // op 9
  bool resumable = false;
};
struct UnknownOpcode {
  int op = 0;
};

// INTERACTION_CREATE of type 2 gives an ApplicationCommandEvent, type 3 a MessageComponentEvent
// (both without responder), any other type monostate.
using InteractionEvent = std::variant<std::monostate, ApplicationCommandEvent, MessageComponentEvent>;

struct Ready {
  std::string session_id;                         // never empty
  std::optional<std::string> resume_gateway_url;  // as sent; the gateway checks it
};
struct Resumed {};
struct InteractionCreate {
  // An interaction that lacks what its event needs still counts as a dispatch (its sequence
  // number is kept); the error says what was wrong with it.
  bot::Result<InteractionEvent> event = InteractionEvent{};
};
// Any other event (GUILD_CREATE, MESSAGE_CREATE, ...): validated and skipped, nothing built.
struct OtherEvent {};

struct Dispatch {  // op 0
  std::optional<std::int64_t> seq;
  std::string name;  // "t"
  std::variant<OtherEvent, Ready, Resumed, InteractionCreate> data;
};

using GatewayMessage =
    std::variant<Hello, HeartbeatAck, HeartbeatRequest, Reconnect, InvalidSession, Dispatch, UnknownOpcode>;

// Decodes one JSON gateway payload. Fails (never throws) on bad JSON, a missing or non-integer
// "op", or a payload lacking what its opcode needs (Hello without heartbeat_interval, a
// dispatch without "t", READY without session_id, ...).
bot::Result<GatewayMessage> decode_payload(std::string_view json_text);

// ---- what the client sends (gateway-events.md, Send Events) ----

struct IdentifyParams {
  std::string token;
  std::uint64_t intents = 0;
  std::string client_name;  // properties.browser and properties.device
};
std::string identify_payload(const IdentifyParams& p);
std::string resume_payload(const std::string& token, const std::string& session_id, std::optional<std::int64_t> seq);
std::string heartbeat_payload(std::optional<std::int64_t> seq);

}  // namespace discord
