// INTERACTION_CREATE payloads with the fields and shapes of Discord's documentation examples
// (receiving-and-responding.md, application-commands.md), so the bot's parser meets the real
// thing: snowflakes as strings, permissions as decimal strings, nulls where Discord sends null.
#include <cstdio>
#include <ctime>

#include "support/standin.h"

namespace standin {
namespace {

using Json = nlohmann::json;

// reference.md: snowflakes count milliseconds from the Discord epoch, 2015-01-01T00:00:00Z.
constexpr std::uint64_t kDiscordEpochMs = 1420070400000ull;
// reference.md: the timestamp sits above the 22 low bits of worker, process and increment.
constexpr int kSnowflakeTimestampShift = 22;
// The id of the `schedule` command as a guild command registration would have answered it.
constexpr const char* kCommandId = "1100000000000000000";
// "442368" is app_permissions in application-commands.md's example interaction.
constexpr const char* kAppPermissions = "442368";
// receiving-and-responding.md: attachment_size_limit in bytes; 10 MiB is Discord's default.
constexpr std::uint64_t kAttachmentSizeLimit = 10ull * 1024 * 1024;

std::string base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3Fu]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3Fu]);
  return out;
}

// ISO 8601 as Discord writes it ("2021-07-22T15:42:57.744000+00:00") for a snowflake's
// creation time; a fixed documentation timestamp when the id is not a snowflake.
std::string timestamp_of(const std::string& id) {
  std::uint64_t value = 0;
  try {
    std::size_t used = 0;
    value = std::stoull(id, &used);
    if (used != id.size()) value = 0;
  } catch (const std::exception&) {
    value = 0;
  }
  if (value == 0) return "2021-07-22T15:42:57.744000+00:00";
  const std::uint64_t ms = (value >> kSnowflakeTimestampShift) + kDiscordEpochMs;
  const auto seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03u000+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(ms % 1000));
  return text;
}

Json user_object(const UserSpec& user) {
  return Json{{"id", user.id},
              {"username", user.username},
              {"global_name", user.global_name.empty() ? Json(nullptr) : Json(user.global_name)},
              {"discriminator", "0"},
              {"avatar", "a_d5efa99b3eeaa7dd43acca82f5692432"},
              {"avatar_decoration_data", nullptr},
              {"collectibles", nullptr},
              {"primary_guild", nullptr},
              {"clan", nullptr},
              {"public_flags", 0}};
}

Json bot_user() {
  return Json{{"id", std::to_string(kApplicationId)},
              {"username", "attendance"},
              {"global_name", nullptr},
              {"discriminator", "0"},
              {"avatar", nullptr},
              {"avatar_decoration_data", nullptr},
              {"collectibles", nullptr},
              {"primary_guild", nullptr},
              {"clan", nullptr},
              {"bot", true},
              {"public_flags", 524288}};
}

Json member_object(const UserSpec& user, std::uint64_t permissions) {
  return Json{{"user", user_object(user)},
              {"roles", Json::array({"539082325061836999"})},
              {"premium_since", nullptr},
              {"permissions", std::to_string(permissions)},
              {"pending", false},
              {"nick", "Mase"},
              {"mute", false},
              {"joined_at", "2017-03-13T19:19:14.040000+00:00"},
              {"is_pending", false},
              {"deaf", false},
              {"flags", 0},
              {"avatar", nullptr},
              {"banner", nullptr},
              {"communication_disabled_until", nullptr},
              {"unusual_dm_activity_until", nullptr}};
}

// The common part of every interaction: where it came from and who sent it.
Json envelope(const std::string& id, const std::string& token, int type, const UserSpec& user, bool in_guild,
              std::uint64_t permissions) {
  Json j{{"id", id},
         {"application_id", std::to_string(kApplicationId)},
         {"type", type},
         {"token", token},
         {"version", 1},
         {"app_permissions", kAppPermissions},
         {"locale", "en-US"},
         {"entitlements", Json::array()},
         {"entitlement_sku_ids", Json::array()},
         {"attachment_size_limit", kAttachmentSizeLimit},
         {"channel_id", kChannelId}};
  if (in_guild) {
    j["guild_id"] = kGuildId;
    j["guild"] = {{"id", kGuildId}, {"locale", "en-US"}, {"features", Json::array()}};
    j["guild_locale"] = "en-US";
    j["channel"] = {{"id", kChannelId},
                    {"type", 0},
                    {"guild_id", kGuildId},
                    {"name", "general"},
                    {"position", 0},
                    {"parent_id", nullptr},
                    {"topic", nullptr},
                    {"nsfw", false},
                    {"flags", 0},
                    {"rate_limit_per_user", 0},
                    {"last_message_id", "1200000000000000000"},
                    {"permissions", std::to_string(permissions)}};
    j["member"] = member_object(user, permissions);
    j["authorizing_integration_owners"] = {{"0", kGuildId}};
    j["context"] = 0;
  } else {
    j["channel"] = {{"id", kChannelId},
                    {"type", 1},
                    {"last_message_id", "1200000000000000000"},
                    {"flags", 0},
                    {"recipients", Json::array({user_object(user)})}};
    j["user"] = user_object(user);
    j["authorizing_integration_owners"] = {{"1", user.id}};
    j["context"] = 1;
  }
  return j;
}

Json poll_buttons() {
  return Json::array(
      {{{"type", 1},
        {"id", 1},
        {"components",
         Json::array(
             {{{"type", 2}, {"id", 2}, {"style", 1}, {"label", "I will attend"}, {"custom_id", "attend"}},
              {{"type", 2},
               {"id", 3},
               {"style", 2},
               {"label", "I will not attend"},
               {"custom_id", "noattend"}}})}}});
}

}  // namespace

nlohmann::json command_interaction(const std::string& id, const std::string& token, const std::string& name,
                                   std::optional<std::string> date, const UserSpec& user, bool in_guild,
                                   std::uint64_t permissions) {
  Json j = envelope(id, token, 2, user, in_guild, permissions);
  Json data{{"id", kCommandId}, {"name", name}, {"type", 1}};
  if (date) data["options"] = Json::array({{{"name", "date"}, {"type", 3}, {"value", *date}}});
  if (in_guild) data["guild_id"] = kGuildId;
  j["data"] = std::move(data);
  return j;
}

nlohmann::json component_interaction(const std::string& id, const std::string& token,
                                     const std::string& custom_id, const std::string& message_id,
                                     const std::string& content, const UserSpec& user, bool in_guild,
                                     int component_type) {
  Json j = envelope(id, token, 3, user, in_guild, 0);
  Json data{{"custom_id", custom_id}, {"component_type", component_type}};
  // Select menus (types 3, 5-8) always carry `values`.
  if (component_type == 3 || (component_type >= 5 && component_type <= 8)) data["values"] = Json::array();
  j["data"] = std::move(data);
  j["message"] = {{"id", message_id},
                  {"channel_id", kChannelId},
                  {"type", 0},
                  {"content", content},
                  {"author", bot_user()},
                  {"application_id", std::to_string(kApplicationId)},
                  {"webhook_id", std::to_string(kApplicationId)},
                  {"timestamp", timestamp_of(message_id)},
                  {"edited_timestamp", nullptr},
                  {"tts", false},
                  {"mention_everyone", false},
                  {"mentions", Json::array()},
                  {"mention_roles", Json::array()},
                  {"attachments", Json::array()},
                  {"embeds", Json::array()},
                  {"components", poll_buttons()},
                  {"pinned", false},
                  {"flags", 0},
                  {"interaction_metadata",
                   {{"id", "1200000000000000001"},
                    {"type", 2},
                    {"name", "schedule"},
                    {"command_type", 1},
                    {"user", user_object(user)},
                    {"authorizing_integration_owners", j["authorizing_integration_owners"]}}}};
  return j;
}

std::string token_for(std::uint64_t app_id) {
  // Discord tokens: base64(user id) "." 6 chars (timestamp) "." 27 chars (HMAC).
  return base64(std::to_string(app_id)) + ".GhIjKl." + "Zm9vYmFyYmF6cXV4cXV1eGNvcmd";
}

}  // namespace standin
