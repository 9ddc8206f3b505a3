// The REST endpoints of Discord's API that the bot uses, over one RestClient: the gateway
// address lookups (with and without Discord's count of session starts), the overwrite of a guild's commands and the interaction callback. The
// blocking calls wait on the calling thread; the others return at once and complete on the
// REST io thread (see rest.h).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discord/rest.h"
#include "discord/session_state.h"
#include "discord/types.h"
#include "discord/url.h"
#include "error.h"

namespace discord {

// The application ID encoded in the token's first part (standard base64 without padding of a
// decimal number).
bot::Result<Snowflake> application_id_from_token(std::string_view token);

// What an interaction response's REST outcome means for its caller: applied (2xx); refused
// (never written, or a 4xx with Discord's JSON error code: nothing was processed); unknown
// (written, then no usable answer: connection lost, timed out, 5xx, a 4xx without a code).
AnswerResult answer_result(const RestOutcome& sent);

// GET /gateway/bot's answer, as far as the bot uses it.
struct GatewayBot {
  Url url;
  SessionStartLimit session_start_limit;
};

class DiscordApi {
 public:
  // `rest` must outlive this object.
  DiscordApi(RestClient& rest, std::string token, Snowflake application_id);

  Snowflake application_id() const { return application_id_; }

  // GET /gateway, without authorisation: the address to dial, checked for a secure transport.
  // No attempt and no 429 wait goes past `give_up_at`.
  bot::Result<Url> gateway_url(std::chrono::steady_clock::time_point give_up_at);
  // The same without waiting; `done` runs on the REST io thread.
  void async_gateway_url(std::chrono::steady_clock::time_point give_up_at, std::function<void(bot::Result<Url>)> done);

  // GET /gateway/bot, with the bot's authorisation: the address, checked like gateway_url's, and
  // session_start_limit, every field present and none negative. No attempt and no 429 wait goes
  // past `give_up_at`.
  bot::Result<GatewayBot> gateway_bot(std::chrono::steady_clock::time_point give_up_at);
  void async_gateway_bot(std::chrono::steady_clock::time_point give_up_at,
                         std::function<void(bot::Result<GatewayBot>)> done);

  // PUT /applications/{application}/guilds/{guild}/commands with the whole table; no attempt
  // and no 429 wait goes past `give_up_at`.
  bot::Status overwrite_guild_commands(Snowflake guild_id, const std::vector<ApplicationCommand>& commands,
                                       std::optional<std::chrono::steady_clock::time_point> give_up_at = std::nullopt);

  // POST /interactions/{id}/{token}/callback, without authorisation, without waiting; `done`
  // runs on the REST io thread with the REST outcome, which answer_result() reads as an
  // answer's (the caller's one completion, with no second wrapped around it). Not written after
  // `give_up_at` unless committed (rest.h), no 429 wait goes past it, and once written it is read
  // to its end within Timeouts::rest_attempt.
  void respond(Snowflake interaction_id, const std::string& interaction_token, ResponseType type,
               const MessageData& data, std::optional<std::chrono::steady_clock::time_point> give_up_at,
               RestReport done);

  // PATCH /webhooks/{application}/{token}/messages/@original (Edit Original Interaction
  // Response), without authorisation, without waiting: the message the interaction's answer
  // updated gets `data`'s content. `done` runs on the REST io thread, as respond's does. Not
  // written after `give_up_at`; once written, read to its end within Timeouts::rest_attempt.
  void edit_original_response(const std::string& interaction_token, const MessageData& data,
                              std::chrono::steady_clock::time_point give_up_at, RestReport done);

 private:
  HttpRequest gateway_bot_request(std::chrono::steady_clock::time_point give_up_at) const;

  RestClient& rest_;
  const std::string token_;  // secret: never logged
  const Snowflake application_id_;
};

}  // namespace discord
