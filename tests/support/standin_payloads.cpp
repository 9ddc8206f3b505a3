// INTERACTION_CREATE payloads with the fields and shapes of Discord's documentation examples
// (receiving-and-responding.md, application-commands.md), so the bot's parser meets the real
// thing: snowflakes as strings, permissions as decimal strings, nulls where Discord sends null.
#include <chrono>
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
// reference.md: the low 12 bits of a snowflake are the per-process increment.
constexpr std::uint64_t kSnowflakeIncrementMask = 0xFFF;
// The managed role Discord gives a bot in each guild it joins; any snowflake will do.
constexpr const char* kBotRoleId = "1100000000000000042";
// When the bot joined the stand-in's guild; any past time will do.
constexpr const char* kBotJoinedAt = "2024-01-20T10:00:00.000000+00:00";
// Padding members get ids from here up; past every id the builders use elsewhere.
constexpr std::uint64_t kFirstMemberId = 1250000000000000000ull;
// gateway.md: large_threshold defaults to 50; a guild above it is `large`.
constexpr std::size_t kLargeThreshold = 50;

// Collects input bytes in a bit buffer and emits a character for each full group of six bits,
// without '=' padding at the end. "Ma" gives 19 'T' and 22 'W', then the last four bits 0001 are
// filled up to 000100, 4, 'E': "TWE".
std::string base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    // The cast keeps a byte of 0x80 or more from being sign-extended over the bits already
    // waiting. Bits that were already emitted stay in the buffer and are shifted off the top in
    // time. The 0x3F mask hides them until then.
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3Fu]);
    }
  }
  // One or two bytes beyond a multiple of three leave two or four bits. They are moved to the top
  // of a last group, with zeros below. A multiple of three leaves nothing to write.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3Fu]);
  return out;
}

// ISO 8601 as Discord writes it ("2021-07-22T15:42:57.744000+00:00") for a snowflake's
// creation time; a fixed documentation timestamp when the id is not a snowflake.
std::string timestamp_of(const std::string& id) {
  std::uint64_t value = 0;
  try {
    // stoull throws when there are no digits or the number is too large, and stops quietly at the
    // first character that is not a digit. Comparing `used` with the length catches the quiet
    // case, such as "123abc".
    std::size_t used = 0;
    value = std::stoull(id, &used);
    if (used != id.size()) value = 0;
  } catch (const std::exception&) {
    value = 0;
  }
  // Zero marks every kind of unusable id, so the id "0" gets the fixed timestamp as well.
  if (value == 0) return "2021-07-22T15:42:57.744000+00:00";
  // For "1200000000000000000" the shift gives 286102294921, and adding the epoch gives
  // 1706172694921 ms. That is written as "2024-01-25T08:51:34.921000+00:00".
  const std::uint64_t ms = (value >> kSnowflakeTimestampShift) + kDiscordEpochMs;
  const auto seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // The conversion is to UTC, which is what makes the literal +00:00 in the format true. gmtime_r
  // fills the caller's struct, so concurrent calls do not share a buffer.
  gmtime_r(&seconds, &tm);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The literal 000 after the
  // milliseconds fills the fraction up to six digits, since a snowflake holds nothing finer.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03u000+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(ms % 1000));
  return text;
}

// An empty global_name is sent as null, so a parser has to cope with a user who has no display
// name. The other profile fields are the same for every user.
Json user_object(const Member& user) {
  return Json{{"id", user.id},
              {"username", user.username},
              {"global_name", user.global_name.empty() ? Json(nullptr) : Json(user.global_name)},
              {"discriminator", "0"},
              {"avatar", "a_d5efa99b3eeaa7dd43acca82f5692432"},
              {"avatar_decoration_data", nullptr},
              {"collectibles", nullptr},
              {"primary_guild", nullptr},
              {"clan", nullptr},
              {"display_name_styles", nullptr},
              {"public_flags", 0}};
}

// The bot's user id is the application id. The same object serves as message author and as the
// `user` of the bot's guild member entry, so the bot can recognise itself in both places.
Json bot_user_object() {
  return Json{{"id", std::to_string(kApplicationId)},
              {"username", "attendance"},
              {"global_name", nullptr},
              {"discriminator", "0"},
              {"avatar", nullptr},
              {"avatar_decoration_data", nullptr},
              {"collectibles", nullptr},
              {"primary_guild", nullptr},
              {"clan", nullptr},
              {"display_name_styles", nullptr},
              {"bot", true},
              {"public_flags", 524288}};
}

// Builds the full member of an interaction, with `user` and `permissions` inside. A message's
// member carries neither, so member_message() removes both again. Permissions go out as a decimal
// string because the 64-bit value may not fit a JSON reader that uses doubles.
Json member_object(const Member& user, std::uint64_t permissions) {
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
Json envelope(const std::string& id, const std::string& token, int type, const Member& user, bool in_guild,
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
  // The sender's place depends on the origin: `member.user` in a guild, top-level `user` in a DM.
  // Only one of the two is present, and interaction_user() relies on this split to find the sender
  // again.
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
    // The key is the installation type: "0" for a guild install, paired with the guild id, and "1"
    // in the DM branch for a user install, paired with the user's id. The `context` values 0 and 1
    // mark guild and bot DM.
    j["authorizing_integration_owners"] = {{"0", kGuildId}};
    j["context"] = 0;
  } else {
    // The DM channel reuses kChannelId and differs by its type 1 and its `recipients`. It has no
    // name, parent or permissions for the bot to read.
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

// One action row (type 1) holds two buttons (type 2). The custom_id is what comes back in a click,
// so "attend" and "noattend" are the values that tie a click to its button.
Json poll_buttons() {
  // Json::array states the list type outright. nlohmann::json turns a bare brace list into an
  // object when every element is a pair that starts with a string, so nested lists are easy to
  // misread without it.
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

// The bot as a member of the guild: what MESSAGE_CREATE's `member` holds for its own messages.
Json bot_member() {
  // There is no `user` key here, because a message already names the bot in `author`.
  // guild_create() adds the key for its member list, where nothing else would identify the entry.
  return Json{{"roles", Json::array({kBotRoleId})},
              {"premium_since", nullptr},
              {"pending", false},
              {"nick", nullptr},
              {"mute", false},
              {"joined_at", kBotJoinedAt},
              {"flags", 0},
              {"deaf", false},
              {"communication_disabled_until", nullptr},
              {"banner", nullptr},
              {"avatar", nullptr}};
}

// Packs the clock into a snowflake and lets timestamp_of() unpack it, so that current times and
// times taken from ids share one format. The shift up and the shift down cancel out, and no
// millisecond is lost.
std::string now_timestamp() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return timestamp_of(
      std::to_string((static_cast<std::uint64_t>(ms) - kDiscordEpochMs) << kSnowflakeTimestampShift));
}

// The user who sent an interaction: member.user in a guild, user in a DM.
Json interaction_user(const Json& interaction) {
  // The `contains` checks must come before the lookups, because operator[] on a const object does
  // not insert a missing key and requires it to exist. With neither place filled, the result is an
  // empty object and not null.
  if (interaction.contains("member") && interaction["member"].is_object() &&
      interaction["member"].contains("user"))
    return interaction["member"]["user"];
  if (interaction.contains("user")) return interaction["user"];
  return Json::object();
}

Json value_or(const Json& object, const char* key, Json fallback) {
  // Accepts a value that is not an object, such as null, where json::value() would throw. A key
  // that is present with null counts as present: {"content": null} gives null, not the fallback.
  // The result is returned by value, so callers that bind it to a const reference extend the life
  // of a temporary.
  return object.is_object() && object.contains(key) ? object[key] : std::move(fallback);
}

// Fields every message object in a guild channel carries, as MESSAGE_CREATE sends them.
Json message_base(const std::string& id, const std::string& timestamp) {
  // Leaves out `type`, `content` and `author`, which the callers set themselves. updated_message()
  // uses the same object as a source of defaults for fields that the clicked message lacks.
  return Json{{"id", id},
              {"channel_id", kChannelId},
              {"guild_id", kGuildId},
              {"channel_type", 0},
              {"timestamp", timestamp},
              {"edited_timestamp", nullptr},
              {"tts", false},
              {"mention_everyone", false},
              {"mentions", Json::array()},
              {"mention_roles", Json::array()},
              {"mention_channels", Json::array()},
              {"attachments", Json::array()},
              {"embeds", Json::array()},
              {"components", Json::array()},
              {"pinned", false},
              {"flags", 0},
              {"nonce", nullptr}};
}

// Everything that varies comes from `n`: 7 gives the id 1250000000000000007 and the names
// "member7" and "Member 7". The id keeps its length, so an entry grows only by the digits in the
// two names. guild_create() relies on that for its size estimate.
Json member_entry(std::uint64_t n) {
  const std::string id = std::to_string(kFirstMemberId + n);
  return Json{{"user",
               {{"id", id},
                {"username", "member" + std::to_string(n)},
                {"global_name", "Member " + std::to_string(n)},
                {"discriminator", "0"},
                {"avatar", nullptr},
                {"avatar_decoration_data", nullptr},
                {"collectibles", nullptr},
                {"primary_guild", nullptr},
                {"clan", nullptr},
                {"display_name_styles", nullptr},
                {"public_flags", 0}}},
              {"roles", Json::array()},
              {"premium_since", nullptr},
              {"pending", false},
              {"nick", nullptr},
              {"mute", false},
              {"joined_at", "2023-05-01T12:00:00.000000+00:00"},
              {"flags", 0},
              {"deaf", false},
              {"communication_disabled_until", nullptr},
              {"banner", nullptr},
              {"avatar", nullptr}};
}

// `parent` is the id of the category the channel sits under, and `position` orders it there. The
// guild's two text channels come from here, while the category itself is written out in
// guild_create() because its parent is null.
Json text_channel(const std::string& id, const std::string& name, int position, const std::string& parent) {
  return Json{{"id", id},
              {"type", 0},
              {"name", name},
              {"position", position},
              {"parent_id", parent},
              {"topic", nullptr},
              {"nsfw", false},
              {"flags", 0},
              {"rate_limit_per_user", 0},
              {"last_message_id", "1200000000000000000"},
              {"permission_overwrites", Json::array()},
              {"icon_emoji", {{"id", nullptr}, {"name", "\xf0\x9f\x91\x8b"}}},
              {"theme_color", nullptr},
              {"version", 1700000000000ll}};
}

}  // namespace

// Makes the builder from the unnamed namespace available to other source files.
nlohmann::json bot_user() { return bot_user_object(); }

// The clock fills the bits above the low 22 and `increment` the lowest 12, while the worker and
// process bits stay zero. Two ids from the same millisecond differ only through `increment`, so
// the caller has to vary it. The mask makes it wrap: 4096 becomes 0 and 4097 becomes 1.
std::string snowflake_now(std::uint64_t increment) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The subtraction is unsigned, so it needs a clock set later than the start of 2015.
  return std::to_string(((static_cast<std::uint64_t>(ms) - kDiscordEpochMs) << kSnowflakeTimestampShift) |
                        (increment & kSnowflakeIncrementMask));
}

// Builds one fixed guild and, when `bytes` asks for more than that takes, fills it up with
// generated members. `bytes` is measured on the compact dump() of this object alone. A value at or
// below the fixed size returns the plain guild.
nlohmann::json guild_create(std::size_t bytes) {
  const std::string bot_id = std::to_string(kApplicationId);
  // The @everyone role has the guild's own id, as on Discord. The second role is the one
  // bot_member() lists, so the id in the bot's `roles` resolves to an entry here.
  Json roles = Json::array(
      {{{"id", kGuildId},
        {"name", "@everyone"},
        {"permissions", "2248473465835073"},
        {"position", 0},
        {"color", 0},
        {"colors", {{"primary_color", 0}, {"secondary_color", nullptr}, {"tertiary_color", nullptr}}},
        {"hoist", false},
        {"managed", false},
        {"mentionable", false},
        {"icon", nullptr},
        {"unicode_emoji", nullptr},
        {"flags", 0}},
       {{"id", kBotRoleId},
        {"name", "attendance"},
        {"permissions", kAppPermissions},
        {"position", 1},
        {"color", 0},
        {"colors", {{"primary_color", 0}, {"secondary_color", nullptr}, {"tertiary_color", nullptr}}},
        {"hoist", false},
        {"managed", true},
        {"mentionable", false},
        {"icon", nullptr},
        {"unicode_emoji", nullptr},
        {"flags", 0},
        {"tags", {{"bot_id", bot_id}}}}});
  // The guild lists its members on their own, so the bot's entry needs the `user` that
  // bot_member() leaves out.
  Json bot = bot_member();
  bot["user"] = bot_user_object();
  Json g{{"id", kGuildId},
         {"name", "Friday Club"},
         {"icon", nullptr},
         {"icon_hash", nullptr},
         {"splash", nullptr},
         {"discovery_splash", nullptr},
         {"owner_id", "53908232506183680"},
         {"afk_channel_id", nullptr},
         {"afk_timeout", 300},
         {"widget_enabled", false},
         {"widget_channel_id", nullptr},
         {"verification_level", 1},
         {"default_message_notifications", 1},
         {"explicit_content_filter", 2},
         {"roles", std::move(roles)},
         {"emojis", Json::array({{{"id", "41771983429993937"},
                                  {"name", "LUL"},
                                  {"roles", Json::array()},
                                  {"require_colons", true},
                                  {"managed", false},
                                  {"animated", false},
                                  {"available", true}}})},
         {"stickers", Json::array({{{"id", "749054660769218631"},
                                    {"name", "Wave"},
                                    {"tags", "wave"},
                                    {"type", 2},
                                    {"format_type", 1},
                                    {"description", "Wave to say hello"},
                                    {"asset", ""},
                                    {"available", true},
                                    {"guild_id", kGuildId}}})},
         {"features", Json::array({"COMMUNITY", "NEWS", "SOUNDBOARD"})},
         {"mfa_level", 0},
         {"application_id", nullptr},
         {"system_channel_id", kChannelId},
         {"system_channel_flags", 0},
         {"rules_channel_id", "441688182833020939"},
         {"public_updates_channel_id", "441688182833020939"},
         {"safety_alerts_channel_id", nullptr},
         {"max_presences", nullptr},
         {"max_members", 500000},
         {"max_video_channel_users", 25},
         {"max_stage_video_channel_users", 50},
         {"vanity_url_code", nullptr},
         {"description", nullptr},
         {"banner", nullptr},
         {"premium_tier", 0},
         {"premium_subscription_count", 0},
         {"premium_progress_bar_enabled", false},
         {"preferred_locale", "en-US"},
         {"nsfw_level", 0},
         {"nsfw", false},
         {"incidents_data", nullptr},
         {"inventory_settings", nullptr},
         {"hub_type", nullptr},
         {"latest_onboarding_question_id", nullptr},
         {"home_header", nullptr},
         {"version", 1700000000000ll},
         {"lazy", true},
         {"joined_at", kBotJoinedAt},
         {"large", false},
         {"unavailable", false},
         {"member_count", 2},
         {"voice_states", Json::array()},
         {"members", Json::array({std::move(bot)})},
         {"channels", Json::array({{{"id", "441688182833020938"},
                                    {"type", 4},
                                    {"name", "Text Channels"},
                                    {"position", 0},
                                    {"parent_id", nullptr},
                                    {"flags", 0},
                                    {"permission_overwrites", Json::array()},
                                    {"version", 1700000000000ll}},
                                   text_channel(kChannelId, "general", 0, "441688182833020938"),
                                   text_channel("441688182833020939", "rules", 1, "441688182833020938")})},
         {"threads", Json::array({{{"id", "1190000000000000001"},
                                   {"type", 11},
                                   {"guild_id", kGuildId},
                                   {"parent_id", kChannelId},
                                   {"owner_id", "53908232506183680"},
                                   {"name", "who brings snacks"},
                                   {"last_message_id", "1190000000000000005"},
                                   {"message_count", 4},
                                   {"member_count", 2},
                                   {"rate_limit_per_user", 0},
                                   {"flags", 0},
                                   {"total_message_sent", 4},
                                   {"thread_metadata",
                                    {{"archived", false},
                                     {"auto_archive_duration", 1440},
                                     {"archive_timestamp", "2024-01-25T08:51:34.921000+00:00"},
                                     {"locked", false},
                                     {"create_timestamp", "2024-01-25T08:51:34.921000+00:00"}}}}})},
         {"presences", Json::array()},
         {"stage_instances", Json::array()},
         {"guild_scheduled_events", Json::array()},
         {"soundboard_sounds", Json::array()},
         {"embedded_activities", Json::array()},
         {"activity_instances", Json::array()},
         {"application_command_counts", {{"1", 1}}}};
  // Members make up the size; one member's text is the same length give or take its digits.
  const std::size_t fixed = g.dump().size();
  if (bytes > fixed) {
    // Entry 0 is only measured and never added, so the real members start at 1.
    const std::size_t each = member_entry(0).dump().size() + 1;  // the comma
    // The division rounds down, so a remainder too small for one entry is left unused. With a
    // fixed size of 6000, entries of 400 and a target of 100000, 94000 / 400 gives 235 members. A
    // target just above the fixed size gives none.
    const std::size_t count = (bytes - fixed) / each;
    auto& members = g["members"];
    for (std::size_t n = 1; n <= count; ++n) members.push_back(member_entry(n));
    // The count must follow the loop, as it is taken from the finished list. With 49 generated
    // members and the bot the list holds 50, so member_count is 51 and the guild is large. With 48
    // it is 50, which is not above the threshold.
    g["member_count"] = members.size() + 1;  // the owner, offline, is not listed
    g["large"] = members.size() + 1 > kLargeThreshold;
  }
  return g;
}

// Builds the message that the bot's answer to an interaction creates. The sender and the origin
// come from `interaction`, the visible parts from `data`, and the rest from message_base(). Fields
// missing from `data` fall back to empty ones, so a null `data` still gives a complete message.
nlohmann::json answer_message(const nlohmann::json& interaction, const std::string& message_id,
                              const nlohmann::json& data) {
  // Interaction type 3 is a component click. Its answer is a reply to the clicked message, type
  // 19, while the answer to a command has type 20. An interaction without a type is handled as a
  // command.
  const bool click = interaction.value("type", 0) == 3;
  const Json user = interaction_user(interaction);
  Json m = message_base(message_id, now_timestamp());
  m["type"] = click ? 19 : 20;
  m["content"] = value_or(data, "content", "");
  m["components"] = value_or(data, "components", Json::array());
  m["embeds"] = value_or(data, "embeds", Json::array());
  m["tts"] = value_or(data, "tts", false);
  m["author"] = bot_user_object();
  m["member"] = bot_member();
  m["application_id"] = std::to_string(kApplicationId);
  m["webhook_id"] = std::to_string(kApplicationId);
  Json metadata{{"id", value_or(interaction, "id", "")},
                {"type", value_or(interaction, "type", 2)},
                {"user", user},
                {"authorizing_integration_owners",
                 value_or(interaction, "authorizing_integration_owners", Json::object())}};
  // value_or() returns by value. Binding the result to a const reference keeps the temporary alive
  // until the function ends.
  const Json& idata = value_or(interaction, "data", Json::object());
  // A click refers to the message that held the button, both in the metadata and in
  // message_reference. A command has no such message, so it carries the command's name and the
  // older `interaction` object instead.
  if (click) {
    const Json& clicked = value_or(interaction, "message", Json::object());
    metadata["interacted_message_id"] = value_or(clicked, "id", "");
    m["message_reference"] = {{"type", 0},
                              {"message_id", value_or(clicked, "id", "")},
                              {"channel_id", kChannelId},
                              {"guild_id", kGuildId}};
  } else {
    metadata["name"] = value_or(idata, "name", "");
    metadata["command_type"] = value_or(idata, "type", 1);
    m["interaction"] = {{"id", value_or(interaction, "id", "")},
                        {"type", 2},
                        {"name", value_or(idata, "name", "")},
                        {"user", user},
                        {"member", value_or(interaction, "member", Json::object())}};
    // The user already stands beside `member` in this object. For a DM the member is the empty
    // fallback, and erasing an absent key does nothing.
    m["interaction"]["member"].erase("user");
  }
  // The move has to wait until here because both branches above still add keys to `metadata`.
  m["interaction_metadata"] = std::move(metadata);
  return m;
}

// Merges three layers to form the edited message: what the clicked message holds wins over the
// defaults of message_base(), and what `data` brings wins over both. The id stays that of the
// clicked message, so the edit is recognised as the same message.
nlohmann::json updated_message(const nlohmann::json& interaction, const nlohmann::json& data) {
  Json m = value_or(interaction, "message", Json::object());
  const std::string id = value_or(m, "id", "").get<std::string>();
  // Keeps the creation time the message already has and works one out from the id only when it is
  // missing.
  Json base = message_base(id, value_or(m, "timestamp", timestamp_of(id)));
  for (auto& [key, value] : base.items())
    if (!m.contains(key)) m[key] = value;
  m["guild_id"] = kGuildId;
  m["member"] = bot_member();
  if (data.is_object()) {
    // Only keys present in `data` replace the old ones. An answer with just `content` leaves the
    // buttons in place, while "components": [] removes them.
    for (const char* key : {"content", "components", "embeds", "flags"})
      if (data.contains(key)) m[key] = data[key];
  }
  // Set after the merge, because the clicked message brings its own null edited_timestamp, which
  // would otherwise remain.
  m["edited_timestamp"] = now_timestamp();
  m["tts"] = false;  // gateway-events.md: always false in message updates
  return m;
}

nlohmann::json member_message(const std::string& message_id, const Member& author) {
  // The time comes from the id and not from the clock, so the two agree however long ago the id
  // was made.
  Json m = message_base(message_id, timestamp_of(message_id));
  m["type"] = 0;
  m["content"] = "";
  m["author"] = user_object(author);
  // The 0 is a placeholder, since `permissions` is erased two lines further down. `user` goes as
  // well because `author` already holds it.
  m["member"] = member_object(author, 0);
  m["member"].erase("user");
  m["member"].erase("permissions");
  return m;
}

// Type 2 in the envelope marks a command. `permissions` ends up in both the channel and the member
// for a guild command, and is unused for a DM.
nlohmann::json command_interaction(const std::string& id, const std::string& token, const std::string& name,
                                   std::optional<std::string> date, const Member& user, bool in_guild,
                                   std::uint64_t permissions) {
  Json j = envelope(id, token, 2, user, in_guild, permissions);
  Json data{{"id", kCommandId}, {"name", name}, {"type", 1}};
  // Without a date the `options` key is left out altogether, not sent as an empty list. Option
  // type 3 is a string, so the text is passed on exactly as given, with no check of its form.
  if (date) data["options"] = Json::array({{{"name", "date"}, {"type", 3}, {"value", *date}}});
  if (in_guild) data["guild_id"] = kGuildId;
  j["data"] = std::move(data);
  return j;
}

nlohmann::json component_interaction(const std::string& id, const std::string& token,
                                     const std::string& custom_id, const std::string& message_id,
                                     const std::string& content, const Member& user, bool in_guild,
                                     int component_type) {
  // Takes no permissions argument: in a guild the clicking member is sent with "0".
  Json j = envelope(id, token, 3, user, in_guild, 0);
  Json data{{"custom_id", custom_id}, {"component_type", component_type}};
  // Select menus (types 3, 5-8) always carry `values`.
  if (component_type == 3 || (component_type >= 5 && component_type <= 8)) data["values"] = Json::array();
  j["data"] = std::move(data);
  // The poll message being clicked, written as the bot's earlier answer to a `schedule` command.
  // answer_message() takes its id for the reply reference, and updated_message() uses the whole
  // object as the base of an edit. The clicking user is also given as the one who ran the command.
  j["message"] = {
      {"id", message_id},
      {"channel_id", kChannelId},
      {"type", 20},
      {"content", content},
      {"author", bot_user_object()},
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
        {"authorizing_integration_owners", j["authorizing_integration_owners"]}}},
      {"interaction",
       {{"id", "1200000000000000001"}, {"type", 2}, {"name", "schedule"}, {"user", user_object(user)}}}};
  return j;
}

// Only the first part depends on `app_id`, so the same id gives the same token each time and a
// reader can decode the id from it. base64() adds no '=', which keeps the three parts free of
// padding.
std::string token_for(std::uint64_t app_id) {
  // Discord tokens: base64(user id) "." 6 chars (timestamp) "." 27 chars (HMAC).
  return base64(std::to_string(app_id)) + ".GhIjKl." + "Zm9vYmFyYmF6cXV4cXV1eGNvcmd";
}

}  // namespace standin
