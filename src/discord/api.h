// The REST endpoints of Discord's API that the bot uses, over one RestClient: the gateway
// address lookup, the overwrite of a guild's commands and the interaction callback. Each call
// blocks the calling thread until Discord answered (see rest.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discord/rest.h"
#include "discord/types.h"
#include "discord/url.h"
#include "error.h"

namespace discord {

// The application ID encoded in the token's first part (standard base64 without padding of a
// decimal number).
bot::Result<Snowflake> application_id_from_token(std::string_view token);

class DiscordApi {
 public:
  // `rest` must outlive this object.
  DiscordApi(RestClient& rest, std::string token, Snowflake application_id);

  Snowflake application_id() const { return application_id_; }

  // GET /gateway, without authorisation: the address to dial, checked for a secure transport.
  bot::Result<Url> gateway_url();

  // PUT /applications/{application}/guilds/{guild}/commands with the whole table.
  bot::Status overwrite_guild_commands(Snowflake guild_id, const std::vector<ApplicationCommand>& commands);

  // POST /interactions/{id}/{token}/callback, without authorisation. Past `give_up_at` no
  // attempt is made and no 429 is waited out.
  bot::Status respond(Snowflake interaction_id, const std::string& interaction_token, ResponseType type,
                      const MessageData& data,
                      std::optional<std::chrono::steady_clock::time_point> give_up_at = std::nullopt);

 private:
  RestClient& rest_;
  const std::string token_;  // secret: never logged
  const Snowflake application_id_;
};

}  // namespace discord
