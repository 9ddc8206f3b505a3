// Gateway payloads: decoding of received frames and building of the ones the client sends.
// Pure functions of values; the socket code in gateway.cpp only moves bytes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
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

struct GatewayPayload {
  int op = -1;
  std::optional<std::int64_t> s;  // sequence number of a dispatch
  std::string t;                   // event name of a dispatch
  nlohmann::json d;
};

// Parses one JSON gateway payload. Fails (never throws) on bad JSON, a missing or non-integer
// "op", or a payload lacking what its opcode needs (Hello without heartbeat_interval, a
// dispatch without "t", ...).
bot::Result<GatewayPayload> decode_payload(std::string_view json_text);

struct IdentifyParams {
  std::string token;
  std::uint64_t intents = 0;
  std::string client_name;  // properties.browser and properties.device
};
std::string identify_payload(const IdentifyParams& p);
std::string resume_payload(const std::string& token, const std::string& session_id, std::optional<std::int64_t> seq);
std::string heartbeat_payload(std::optional<std::int64_t> seq);

// INTERACTION_CREATE's "d": type 2 gives an ApplicationCommandEvent, type 3 a
// MessageComponentEvent (both without responder), any other type monostate. Fails when fields
// the event needs are missing or of the wrong type.
using InteractionEvent = std::variant<std::monostate, ApplicationCommandEvent, MessageComponentEvent>;
bot::Result<InteractionEvent> parse_interaction(const nlohmann::json& d);

}  // namespace discord
