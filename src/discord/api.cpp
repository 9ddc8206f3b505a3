/*
 * Builds the requests for Discord's REST endpoints, hands them to one RestClient and turns the
 * answers into typed values or errors. The blocking and the asynchronous gateway lookups share
 * their request builders and parsers, so both apply the same checks. Answers to interactions carry
 * the interaction's token in the path instead of an authorisation, and their raw outcome goes to
 * the caller's callback, to be read with answer_result. Response bodies are parsed with exceptions
 * off, so malformed JSON ends in an error or a zero code. The client object's own members do not
 * change after construction.
 */
#include "discord/api.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "decimal.h"
#include "discord/model.h"
#include "text.h"

namespace discord {

namespace {

// Standard base64 alphabet, no padding accepted (the token's first part is written that way).
bot::Result<std::string> decode_base64_raw(std::string_view in) {
  // Each character adds six bits to acc, and a byte is taken out whenever eight are waiting.
  // "MTIz" has the values 12, 19, 8 and 51: after two of them acc is 787 with 12 bits, 787 >> 4
  // gives 49, which is '1', and the whole input decodes to "123".
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    if (v < 0) return bot::Error{"illegal base64 data at input byte " + std::to_string(i)};
    // acc is never cleared: bits already used shift out of the top of the unsigned value, and the
    // mask below keeps them out of the next byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFFu));
    }
  }
  // A lone trailing character carries fewer than 8 bits: the input was cut.
  if (in.size() % 4 == 1)
    return bot::Error{"illegal base64 data at input byte " + std::to_string(in.size() - 1)};
  // With two or three characters in the last group, four or two bits are left over and dropped.
  return out;
}

// Interaction tokens are URL-safe in practice; anything else is escaped rather than trusted.
void append_path_segment(std::string& out, std::string_view s) {
  for (const char ch : s) {
    // A plain char may be negative, and the shift below would then index kHexUpper out of range.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // A '/' (0x2F) becomes "%2F", so a token cannot add a segment to the path or start a query.
      out.push_back('%');
      out.push_back(bot::kHexUpper[c >> 4]);
      out.push_back(bot::kHexUpper[c & 0xF]);
    }
  }
}

// "<prefix><id>/<token escaped><suffix>", built in one allocation (an interaction's answer path).
std::string token_path(std::string_view prefix, Snowflake id, std::string_view token, std::string_view suffix) {
  // A 64-bit number takes at most 20 characters, so to_chars cannot run out of room and ec needs
  // no check.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, id);
  std::string out;
  // An escaped byte takes three: room for a few without a second allocation.
  out.reserve(prefix.size() + static_cast<std::size_t>(end - digits) + token.size() + suffix.size() + 16);
  out.append(prefix).append(digits, end).append("/");
  append_path_segment(out, token);
  out.append(suffix);
  return out;
}

// An empty Status means success. The missing response is handled first, since only a present one
// has a value to check.
bot::Status result_status(const bot::Result<HttpResponse>& response) {
  if (!response) return response.error();
  return expect_success(response.value());
}

// Discord's JSON error code in an error body, or 0.
int json_error_code(const std::string& body) {
  // The last argument turns exceptions off: a body that is not JSON gives a discarded value, which
  // is no object and so yields 0.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return 0;
  const auto code = json.find("code");
  if (code == json.end() || !code->is_number_integer()) return 0;
  return code->get<int>();
}

}  // namespace

// Sorts an outcome by what Discord may have done with the answer. A 404 with the body {"code": 5}
// is refused, the same 404 with an empty body is unknown, and a 503 is unknown even with a code.
// Without a response, the status and code fields keep their defaults.
AnswerResult answer_result(const RestOutcome& sent) {
  AnswerResult out;
  out.written = sent.written;
  const auto& response = sent.result;
  if (!response) {
    // Never written, nothing of it reached Discord; written and then no answer, it may have.
    out.outcome = sent.written ? AnswerOutcome::unknown : AnswerOutcome::refused;
    out.error = response.error().text;
    return out;
  }
  const HttpResponse& r = response.value();
  out.status = r.status;
  if (r.status >= 200 && r.status < 300) {
    out.outcome = AnswerOutcome::applied;
    return out;
  }
  out.code = json_error_code(r.body);
  // A 4xx that names Discord's reason was checked and refused, and Discord processes nothing it
  // answers 429; anything else may have been applied.
  const bool refused = r.status == 429 || (r.status >= 400 && r.status < 500 && out.code != 0);
  out.outcome = refused ? AnswerOutcome::refused : AnswerOutcome::unknown;
  out.error = response_error_text(r);
  return out;
}

// Takes the text up to the first dot, or all of it when there is none. "MTIz.x.y" gives "MTIz",
// which decodes to "123" and so to the number 123. An empty first part decodes to an empty string,
// which the decimal parser refuses.
bot::Result<Snowflake> application_id_from_token(std::string_view token) {
  const std::string_view first = token.substr(0, token.find('.'));
  auto decoded = decode_base64_raw(first);
  if (!decoded) return decoded.error();
  const auto id = bot::parse_decimal_u64(decoded.value());
  if (!id) return bot::Error{"the token's first part does not decode to a decimal application id"};
  return *id;
}

DiscordApi::DiscordApi(RestClient& rest, std::string token, Snowflake application_id)
    : rest_(rest), token_(std::move(token)), application_id_(application_id) {}

namespace {

// Needs no token, so the address can still be looked up this way when the authorised lookup fails.
// The one deadline fills both time fields, whereas the interaction answers below leave the last
// one empty.
HttpRequest gateway_request(std::chrono::steady_clock::time_point give_up_at) {
  return HttpRequest{"GET", "/gateway", std::nullopt, std::nullopt, give_up_at, give_up_at};
}

bot::Result<Url> url_from(const nlohmann::json& body) {
  // The order matters: body may be a discarded value or an array, and reading a missing key of a
  // const object with [] is undefined.
  if (!body.is_object() || !body.contains("url") || !body["url"].is_string())
    return bot::Error{"gateway lookup: response has no url"};
  auto url = parse_url(body["url"].get<std::string>());
  if (!url) return bot::Error{"gateway lookup: " + url.error().text};
  // The gateway session is later given this address together with the bot's token, so an address
  // that fails the transport check must not get past here.
  if (auto insecure = check_secure_transport(url.value())) return bot::Error{"gateway lookup: " + insecure->text};
  return url;
}

bot::Result<Url> gateway_url_from(const bot::Result<HttpResponse>& response) {
  // The response may only be dereferenced once this has shown that there is one.
  if (auto failed = result_status(response)) return *failed;
  return url_from(nlohmann::json::parse(response->body, nullptr, false));
}

// A whole number field of `object` that is at least 0, or nothing.
std::optional<std::int64_t> count_field(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value above 2^63 - 1 turns negative in this conversion, so the check below rejects
  // it too.
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return value;
}

// All or nothing: one missing or unusable field fails the whole lookup, even with a good address.
// The client then asks /gateway for the address alone.
bot::Result<GatewayBot> gateway_bot_from(const bot::Result<HttpResponse>& response) {
  if (auto failed = result_status(response)) return *failed;
  const auto body = nlohmann::json::parse(response->body, nullptr, false);
  auto url = url_from(body);
  if (!url) return url.error();
  const auto limit = body.find("session_start_limit");
  if (limit == body.end() || !limit->is_object())
    return bot::Error{"gateway lookup: response has no session_start_limit"};
  const auto total = count_field(*limit, "total");
  const auto remaining = count_field(*limit, "remaining");
  const auto reset_after = count_field(*limit, "reset_after");
  const auto concurrency = count_field(*limit, "max_concurrency");
  constexpr std::int64_t kMax = std::numeric_limits<int>::max();
  // The three counts must fit an int for the casts below. reset_after has no such limit, since it
  // stays a 64-bit duration and is capped instead.
  if (!total || !remaining || !reset_after || !concurrency || *total > kMax || *remaining > kMax ||
      *concurrency > kMax)
    return bot::Error{"gateway lookup: session_start_limit needs total, remaining, reset_after and max_concurrency"};
  // Discord resets the count once a day, so a longer wait is garbled; taken as a day, it keeps
  // the clock's arithmetic (nanoseconds from now) far from overflowing.
  constexpr std::chrono::milliseconds kMaxResetAfter = std::chrono::hours(24);
  // 90,000,000 ms (25 hours) becomes 86,400,000 ms, while shorter waits pass unchanged.
  const auto reset = std::min(std::chrono::milliseconds(*reset_after), kMaxResetAfter);
  return GatewayBot{std::move(url.value()),
                    SessionStartLimit{static_cast<int>(*total), static_cast<int>(*remaining), reset,
                                      static_cast<int>(*concurrency)}};
}

// Sends `request` and hands `done` what `parse` reads from its answer.
template <class T>
void async_read(RestClient& rest, const HttpRequest& request,
                bot::Result<T> (*parse)(const bot::Result<HttpResponse>&), std::function<void(bot::Result<T>)> done) {
  // The callback holds only parse and done, nothing of the DiscordApi object. Parsing runs in the
  // callback just before done, so its cost falls on the REST io thread.
  rest.async_request(request, [parse, done = std::move(done)](const bot::Result<HttpResponse>& response) {
    done(parse(response));
  });
}

}  // namespace

bot::Result<Url> DiscordApi::gateway_url(std::chrono::steady_clock::time_point give_up_at) {
  return gateway_url_from(rest_.request(gateway_request(give_up_at)));
}

void DiscordApi::async_gateway_url(std::chrono::steady_clock::time_point give_up_at,
                                   std::function<void(bot::Result<Url>)> done) {
  async_read(rest_, gateway_request(give_up_at), gateway_url_from, std::move(done));
}

// Shared by the blocking and the asynchronous lookup. The returned request contains the bot's
// token, so it must not be logged either.
HttpRequest DiscordApi::gateway_bot_request(std::chrono::steady_clock::time_point give_up_at) const {
  return HttpRequest{"GET", "/gateway/bot", std::nullopt, "Bot " + token_, give_up_at, give_up_at};
}

bot::Result<GatewayBot> DiscordApi::gateway_bot(std::chrono::steady_clock::time_point give_up_at) {
  return gateway_bot_from(rest_.request(gateway_bot_request(give_up_at)));
}

void DiscordApi::async_gateway_bot(std::chrono::steady_clock::time_point give_up_at,
                                   std::function<void(bot::Result<GatewayBot>)> done) {
  async_read(rest_, gateway_bot_request(give_up_at), gateway_bot_from, std::move(done));
}

// Discord replaces the guild's whole set with this list: a command left out of the vector
// disappears, and an empty vector removes all of them. Success is an empty Status; the body of a
// successful answer is not read.
bot::Status DiscordApi::overwrite_guild_commands(Snowflake guild_id, const std::vector<ApplicationCommand>& commands,
                                                 std::optional<std::chrono::steady_clock::time_point> give_up_at) {
  const HttpRequest request{
      "PUT",
      "/applications/" + std::to_string(application_id_) + "/guilds/" + std::to_string(guild_id) + "/commands",
      to_json(commands).dump(), "Bot " + token_, give_up_at, give_up_at};
  return result_status(rest_.request(request));
}

// The path takes its own copy of the token and the body is built before the call returns. Callers
// rely on this: the client lends the event's token only while its listeners run.
void DiscordApi::respond(Snowflake interaction_id, const std::string& interaction_token, ResponseType type,
                         const MessageData& data, std::optional<std::chrono::steady_clock::time_point> give_up_at,
                         RestReport done) {
  HttpRequest request{"POST", token_path("/interactions/", interaction_id, interaction_token, "/callback"),
                      interaction_response_body(type, data), std::nullopt, give_up_at, std::nullopt};
  rest_.async_send(std::move(request), std::move(done));
}

// Addressed by application id and interaction token, not by the interaction's id as in respond.
// The body is the bare message data, without the response type that respond adds. Unlike there,
// the deadline is mandatory.
void DiscordApi::edit_original_response(const std::string& interaction_token, const MessageData& data,
                                        std::chrono::steady_clock::time_point give_up_at, RestReport done) {
  HttpRequest request{"PATCH", token_path("/webhooks/", application_id_, interaction_token, "/messages/@original"),
                      to_json(data).dump(), std::nullopt, give_up_at, std::nullopt};
  rest_.async_send(std::move(request), std::move(done));
}

}  // namespace discord
