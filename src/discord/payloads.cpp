#include "discord/payloads.h"

#include <cmath>
#include <limits>
#include <simdjson.h>
#include <span>

#include "decimal.h"

namespace discord {

namespace {

using nlohmann::json;

// Identify's fixed values (gateway-events.md, Identify Structure): the smallest offline-member
// threshold Discord allows, and a single shard.
// Discord's interval is about 41 s; anything beyond an hour is garbage and would overflow timers.
constexpr std::int64_t kMaxHeartbeatIntervalMs = 3'600'000;
constexpr int kLargeThreshold = 50;
constexpr int kShardId = 0;
constexpr int kShardCount = 1;

// Tokens and names come from the environment and may hold invalid UTF-8; replacing it keeps
// dump() from throwing (Discord would refuse such a token anyway).
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bot::Error missing(std::string_view what) { return bot::Error{std::string(what)}; }

const json* find(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> as_int64(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<int> as_int(const json& v) {
  const auto wide = as_int64(v);
  if (!wide || *wide < std::numeric_limits<int>::min() || *wide > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*wide);
}

// Discord writes snowflakes as decimal strings so that 64-bit values survive JavaScript.
bot::Result<Snowflake> snowflake_field(const json& object, std::string_view key, std::string_view where) {
  const json* v = find(object, key);
  if (v == nullptr) return missing(std::string(where) + " has no " + std::string(key));
  if (!v->is_string()) return missing(std::string(where) + "." + std::string(key) + " is not a string");
  const auto id = bot::parse_decimal_u64(v->get_ref<const std::string&>());
  if (!id) return missing(std::string(where) + "." + std::string(key) + " is not a decimal snowflake");
  return *id;
}

bot::Result<std::string> string_field(const json& object, std::string_view key, std::string_view where) {
  const json* v = find(object, key);
  if (v == nullptr) return missing(std::string(where) + " has no " + std::string(key));
  if (!v->is_string()) return missing(std::string(where) + "." + std::string(key) + " is not a string");
  return v->get<std::string>();
}

bot::Result<int> int_field(const json& object, std::string_view key, std::string_view where) {
  const json* v = find(object, key);
  if (v == nullptr) return missing(std::string(where) + " has no " + std::string(key));
  const auto n = as_int(*v);
  if (!n) return missing(std::string(where) + "." + std::string(key) + " is not an integer");
  return *n;
}

bot::Status fill_common(const json& d, Interaction& out) {
  auto id = snowflake_field(d, "id", "interaction");
  if (!id) return id.error();
  out.id = id.value();
  auto token = string_field(d, "token", "interaction");
  if (!token) return token.error();
  out.token = std::move(token.value());

  // In a guild Discord sends member (with member.user), in a DM user.
  const json* member = find(d, "member");
  if (member != nullptr && member->is_null()) member = nullptr;
  if (member != nullptr && !member->is_object()) return missing("interaction.member is not an object");
  const json* user = find(d, "user");
  if (user != nullptr && user->is_null()) user = nullptr;
  std::string_view user_where = "interaction.user";
  if (user == nullptr && member != nullptr) {
    user = find(*member, "user");
    user_where = "interaction.member.user";
  }
  if (user == nullptr) return missing("interaction has neither user nor member.user");
  if (!user->is_object()) return missing(std::string(user_where) + " is not an object");
  auto user_id = snowflake_field(*user, "id", user_where);
  if (!user_id) return user_id.error();
  auto username = string_field(*user, "username", user_where);
  if (!username) return username.error();
  out.user = User{user_id.value(), std::move(username.value())};

  out.member_permissions.reset();
  if (member != nullptr) {
    const json* permissions = find(*member, "permissions");
    if (permissions != nullptr && !permissions->is_null()) {
      if (!permissions->is_string()) return missing("interaction.member.permissions is not a string");
      const auto bits = bot::parse_decimal_u64(permissions->get_ref<const std::string&>());
      if (!bits) return missing("interaction.member.permissions is not a decimal number");
      out.member_permissions = *bits;
    }
  }
  return std::nullopt;
}

bot::Result<InteractionEvent> parse_command(const json& d) {
  ApplicationCommandEvent event;
  if (auto failed = fill_common(d, event)) return *failed;
  const json* data = find(d, "data");
  if (data == nullptr || !data->is_object())
    return missing("application command interaction has no data object");
  auto name = string_field(*data, "name", "interaction.data");
  if (!name) return name.error();
  event.data.name = std::move(name.value());
  event.data.kind = CommandType::chat_input;  // Discord's default when type is left out
  if (const json* type = find(*data, "type"); type != nullptr && !type->is_null()) {
    const auto kind = as_int(*type);
    if (!kind) return missing("interaction.data.type is not an integer");
    event.data.kind = static_cast<CommandType>(*kind);
  }
  if (const json* options = find(*data, "options"); options != nullptr && !options->is_null()) {
    if (!options->is_array()) return missing("interaction.data.options is not an array");
    for (const json& option : *options) {
      if (!option.is_object()) return missing("interaction.data.options holds a non-object");
      CommandOptionValue value;
      auto option_name = string_field(option, "name", "interaction.data.options[]");
      if (!option_name) return option_name.error();
      value.name = std::move(option_name.value());
      auto option_type = int_field(option, "type", "interaction.data.options[]");
      if (!option_type) return option_type.error();
      value.type = static_cast<OptionType>(option_type.value());
      if (value.type == OptionType::string) {
        auto text = string_field(option, "value", "interaction.data.options[" + value.name + "]");
        if (!text) return text.error();
        value.string_value = std::move(text.value());
      }
      event.data.options.push_back(std::move(value));
    }
  }
  return InteractionEvent{std::move(event)};
}

bot::Result<InteractionEvent> parse_component(const json& d) {
  MessageComponentEvent event;
  if (auto failed = fill_common(d, event)) return *failed;
  const json* data = find(d, "data");
  if (data == nullptr || !data->is_object()) return missing("component interaction has no data object");
  auto kind = int_field(*data, "component_type", "interaction.data");
  if (!kind) return kind.error();
  event.data.kind = static_cast<ComponentType>(kind.value());
  auto custom_id = string_field(*data, "custom_id", "interaction.data");
  if (!custom_id) return custom_id.error();
  event.data.custom_id = std::move(custom_id.value());

  // The message text is the poll's only record, so an event without it cannot be handled.
  const json* message = find(d, "message");
  if (message == nullptr || !message->is_object())
    return missing("component interaction has no message object");
  auto message_id = snowflake_field(*message, "id", "interaction.message");
  if (!message_id) return message_id.error();
  event.message_id = message_id.value();
  auto content = string_field(*message, "content", "interaction.message");
  if (!content) return content.error();
  event.message_content = std::move(content.value());
  return InteractionEvent{std::move(event)};
}


// ---- frame decoding ----

// Frames are parsed with simdjson: it validates the whole frame without an allocation per
// value, where a JSON tree of a click's INTERACTION_CREATE (about 300 values, most of them
// unread) cost most of the bot's time per click.
simdjson::dom::parser& frame_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// The parser keeps its buffers for the next frame; after a large one (a big guild's
// GUILD_CREATE) they are given back, so one rare frame does not pin memory for good.
constexpr std::size_t kParserKeepBytes = 256u << 10;

void release_if_large(simdjson::dom::parser& parser) {
  if (parser.capacity() > kParserKeepBytes) parser = simdjson::dom::parser{};
}

// The members of a JSON object kept when a value is copied out of the frame: a member listed
// with no children is kept whole, one with children only with those.
struct Keep {
  std::string_view key;
  std::span<const Keep> children;
};

// What of INTERACTION_CREATE's d parse_interaction reads. The rest (the message's components,
// embeds and author, the member's roles, the user's avatar, the channel, the guild, ...) is most
// of the frame and is left in it.
constexpr Keep kUserKeep[] = {{"id", {}}, {"username", {}}};
constexpr Keep kMemberKeep[] = {{"user", kUserKeep}, {"permissions", {}}};
constexpr Keep kMessageKeep[] = {{"id", {}}, {"content", {}}};
constexpr Keep kInteractionKeep[] = {
    {"id", {}},          {"token", {}},          {"type", {}},           {"data", {}},
    {"user", kUserKeep}, {"member", kMemberKeep}, {"message", kMessageKeep},
};

const Keep* find_keep(std::span<const Keep> keep, std::string_view key) {
  for (const Keep& k : keep)
    if (k.key == key) return &k;
  return nullptr;
}

// A copy of v as nlohmann JSON, the members of objects limited by keep when it is not empty.
// Repeated keys end as nlohmann's own parser leaves them: the last one wins.
json to_json_value(simdjson::dom::element v, std::span<const Keep> keep = {}) {
  using Type = simdjson::dom::element_type;
  switch (v.type()) {
    case Type::OBJECT: {
      json out = json::object();
      for (const auto field : simdjson::dom::object(v)) {
        if (keep.empty()) {
          out[std::string(field.key)] = to_json_value(field.value);
        } else if (const Keep* k = find_keep(keep, field.key)) {
          out[std::string(field.key)] = to_json_value(field.value, k->children);
        }
      }
      return out;
    }
    case Type::ARRAY: {
      json out = json::array();
      for (const auto item : simdjson::dom::array(v)) out.push_back(to_json_value(item));
      return out;
    }
    case Type::INT64: {
      // nlohmann holds non-negative integers as unsigned; so do we, so both compare alike.
      const auto n = std::int64_t(v);
      if (n >= 0) return static_cast<std::uint64_t>(n);
      return n;
    }
    case Type::UINT64:
      return std::uint64_t(v);
    case Type::DOUBLE:
      return double(v);
    case Type::STRING:
      return std::string(std::string_view(v));
    case Type::BOOL:
      return bool(v);
    case Type::NULL_VALUE:
      break;
  }
  return nullptr;
}

// The member key of object o, the last one where the key is repeated.
std::optional<simdjson::dom::element> member(simdjson::dom::object o, std::string_view key) {
  std::optional<simdjson::dom::element> found;
  for (const auto field : o)
    if (field.key == key) found = field.value;
  return found;
}

bot::Result<GatewayPayload> decode_envelope(simdjson::dom::element doc) {
  simdjson::dom::object top;
  if (doc.get(top) != simdjson::SUCCESS) return bot::Error{"payload is not a JSON object"};

  GatewayPayload out;
  const auto op = member(top, "op");
  if (!op) return bot::Error{"payload has no op"};
  const auto op_value = as_int(to_json_value(*op));
  if (!op_value) return bot::Error{"payload op is not an integer"};
  out.op = *op_value;

  if (const auto s = member(top, "s"); s && !s->is_null()) {
    const auto seq = as_int64(to_json_value(*s));
    if (!seq) return bot::Error{"payload s is neither an integer nor null"};
    out.s = *seq;
  }
  if (out.op == static_cast<int>(Opcode::dispatch)) {
    const auto t = member(top, "t");
    if (!t || !t->is_string()) return bot::Error{"dispatch has no event name t"};
    out.t = std::string(std::string_view(*t));
  }

  const auto d = member(top, "d");
  if (d) {
    const bool interaction = out.op == static_cast<int>(Opcode::dispatch) && out.t == "INTERACTION_CREATE";
    out.d = to_json_value(*d, interaction ? std::span<const Keep>(kInteractionKeep) : std::span<const Keep>{});
  } else if (out.op == static_cast<int>(Opcode::dispatch)) {
    return bot::Error{"dispatch " + out.t + " has no d"};
  }
  return out;
}

bot::Result<GatewayPayload> check_opcode(GatewayPayload out) {
  switch (static_cast<Opcode>(out.op)) {
    case Opcode::hello: {
      const json* interval = find(out.d, "heartbeat_interval");
      if (interval == nullptr) return bot::Error{"hello has no d.heartbeat_interval"};
      auto ms = as_int64(*interval);
      // Some gateways write the interval as a JSON float ("41250.0"); whole milliseconds suffice.
      if (!ms && interval->is_number_float()) {
        const double v = interval->get<double>();
        if (std::isfinite(v) && v >= 1 && v <= static_cast<double>(kMaxHeartbeatIntervalMs))
          ms = std::llround(v);
      }
      if (!ms || *ms <= 0 || *ms > kMaxHeartbeatIntervalMs) {
        return bot::Error{"hello d.heartbeat_interval is not a positive number of milliseconds"};
      }
      out.d["heartbeat_interval"] = *ms;
      break;
    }
    case Opcode::invalid_session:
      // d says whether the session may be resumed; only a missing or null d counts as false.
      if (out.d.is_null()) {
        out.d = false;
      } else if (!out.d.is_boolean()) {
        return bot::Error{"invalid session d is not a boolean"};
      }
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

bot::Result<GatewayPayload> decode_payload(std::string_view json_text) {
  auto& parser = frame_parser();
  simdjson::dom::element doc;
  if (parser.parse(json_text.data(), json_text.size()).get(doc) != simdjson::SUCCESS) {
    release_if_large(parser);
    return bot::Error{"payload is not valid JSON"};
  }
  auto out = decode_envelope(doc);
  release_if_large(parser);
  if (!out) return out;
  return check_opcode(std::move(out.value()));
}

std::string identify_payload(const IdentifyParams& p) {
  nlohmann::ordered_json j = {
      {"op", static_cast<int>(Opcode::identify)},
      {"d",
       {
           {"token", p.token},
           {"properties", {{"os", "linux"}, {"browser", p.client_name}, {"device", p.client_name}}},
           {"compress", true},
           {"large_threshold", kLargeThreshold},
           {"shard", {kShardId, kShardCount}},
           {"intents", p.intents},
       }},
  };
  return dump(j);
}

std::string resume_payload(const std::string& token, const std::string& session_id,
                           std::optional<std::int64_t> seq) {
  nlohmann::ordered_json d = {{"token", token}, {"session_id", session_id}, {"seq", nullptr}};
  if (seq) d["seq"] = *seq;
  nlohmann::ordered_json j = {{"op", static_cast<int>(Opcode::resume)}, {"d", std::move(d)}};
  return dump(j);
}

std::string heartbeat_payload(std::optional<std::int64_t> seq) {
  nlohmann::ordered_json j = {{"op", static_cast<int>(Opcode::heartbeat)}, {"d", nullptr}};
  if (seq) j["d"] = *seq;
  return dump(j);
}

bot::Result<InteractionEvent> parse_interaction(const nlohmann::json& d) {
  if (!d.is_object()) return bot::Error{"interaction is not a JSON object"};
  auto type = int_field(d, "type", "interaction");
  if (!type) return type.error();
  // Interaction types (receiving-and-responding.md): 2 application command, 3 component.
  switch (type.value()) {
    case 2:
      return parse_command(d);
    case 3:
      return parse_component(d);
    default:
      return InteractionEvent{std::monostate{}};
  }
}

}  // namespace discord
