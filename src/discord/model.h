// Wire JSON for what the bot sends to Discord.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "discord/types.h"

namespace discord {

nlohmann::json to_json(const ApplicationCommand& command);
nlohmann::json to_json(const std::vector<ApplicationCommand>& commands);
nlohmann::json to_json(const MessageData& data);
// {"type": type, "data": data}: the body of an interaction callback.
nlohmann::json interaction_response(ResponseType type, const MessageData& data);
// interaction_response(type, data).dump(), byte for byte. A click's answer (content alone) is
// written directly, without the JSON tree, which cost more than the rest of the answer.
std::string interaction_response_body(ResponseType type, const MessageData& data);

}  // namespace discord
