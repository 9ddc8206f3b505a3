/*
 * Turns the bot's typed commands and messages into the JSON that Discord takes. Each to_json
 * overload writes one level and calls the overload of the level below, so a message pulls in its
 * rows and they their buttons. Optional message members that are unset leave no key behind. The
 * response body has two routes, the JSON tree and a hand-written string for content alone, and
 * both must give the same bytes.
 */
#include "discord/model.h"

#include "text.h"

#include <simdjson.h>

#include <string>

namespace discord {
namespace {

// Discord sends and takes snowflakes as strings: they do not fit a JSON double.
nlohmann::json snowflake_array(const std::vector<Snowflake>& ids) {
  nlohmann::json out = nlohmann::json::array();
  for (Snowflake id : ids) out.push_back(std::to_string(id));
  return out;
}

nlohmann::json to_json(const CommandOptionDefinition& option) {
  nlohmann::json out = {
      {"type", static_cast<int>(option.type)},
      {"name", option.name},
      {"description", option.description},
  };
  // Written only when true; Discord takes a missing required as false.
  if (option.required) out["required"] = true;
  return out;
}

nlohmann::json to_json(const Button& button) {
  return {
      {"type", static_cast<int>(ComponentType::button)},
      {"style", static_cast<int>(button.style)},
      {"label", button.label},
      {"custom_id", button.custom_id},
  };
}

nlohmann::json to_json(const ActionRow& row) {
  nlohmann::json buttons = nlohmann::json::array();
  for (const Button& button : row.buttons) buttons.push_back(to_json(button));
  return {{"type", static_cast<int>(ComponentType::action_row)}, {"components", std::move(buttons)}};
}

nlohmann::json to_json(const AllowedMentions& mentions) {
  return {
      {"parse", mentions.parse},
      {"roles", snowflake_array(mentions.roles)},
      {"users", snowflake_array(mentions.users)},
      {"replied_user", mentions.replied_user},
  };
}

// A JSON string as nlohmann's dump() writes it (UTF-8 kept as is, controls escaped, \u in
// lower-case hex); the caller has checked that s is valid UTF-8.
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, or UTF-8 bytes from 0x80 up could compare as negative and be escaped as controls.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes before the escape. For a"b the quote at i = 1 appends a, sets run to
    // 2 and adds the escaped quote; b follows after the loop.
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(bot::kHexLower[c >> 4]);
        out.push_back(bot::kHexLower[c & 0xF]);
    }
  }
  // When the last byte was escaped, run equals s.size() and substr yields an empty view instead of
  // throwing.
  out.append(s.substr(run));
  out.push_back('"');
}

}  // namespace

nlohmann::json to_json(const ApplicationCommand& command) {
  nlohmann::json out = {
      {"type", static_cast<int>(command.type)},
      {"name", command.name},
      {"description", command.description},
  };
  if (!command.options.empty()) {
    nlohmann::json options = nlohmann::json::array();
    for (const CommandOptionDefinition& option : command.options) options.push_back(to_json(option));
    out["options"] = std::move(options);
  }
  return out;
}

nlohmann::json to_json(const std::vector<ApplicationCommand>& commands) {
  nlohmann::json out = nlohmann::json::array();
  for (const ApplicationCommand& command : commands) out.push_back(to_json(command));
  return out;
}

nlohmann::json to_json(const MessageData& data) {
  nlohmann::json out = nlohmann::json::object();
  if (data.content) out["content"] = *data.content;
  // A list that is set but empty still writes [], which is not the same as leaving the key out.
  if (data.components) {
    nlohmann::json rows = nlohmann::json::array();
    for (const ActionRow& row : *data.components) rows.push_back(to_json(row));
    out["components"] = std::move(rows);
  }
  if (data.allowed_mentions) out["allowed_mentions"] = to_json(*data.allowed_mentions);
  if (data.flags) out["flags"] = *data.flags;
  return out;
}

nlohmann::json interaction_response(ResponseType type, const MessageData& data) {
  return {{"type", static_cast<int>(type)}, {"data", to_json(data)}};
}

std::string interaction_response_body(ResponseType type, const MessageData& data) {
  // A new MessageData member must be tested here too, or the short route would silently drop it.
  // Invalid UTF-8 takes the tree route, where dump() throws.
  if (!data.content || data.components || data.allowed_mentions || data.flags ||
      !simdjson::validate_utf8(data.content->data(), data.content->size()))
    return interaction_response(type, data).dump();
  // Members in nlohmann's (sorted) order, so both ways give the same bytes.
  std::string out;
  // The fixed text takes 31 bytes with the quotes, leaving 9 for the type's digits; the eighth is
  // room for escapes. 800 bytes of content reserve 940, and more escapes merely regrow the string.
  out.reserve(data.content->size() + data.content->size() / 8 + 40);
  out += R"({"data":{"content":)";
  append_json_string(out, *data.content);
  out += R"(},"type":)";
  out += std::to_string(static_cast<int>(type));
  out += '}';
  return out;
}

}  // namespace discord
