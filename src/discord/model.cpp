#include "discord/model.h"

#include "text.h"

#include <simdjson.h>

#include <array>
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

// For each byte, the letter after the backslash that escapes it in a JSON string ('u' for
// \u00XX), or 0 when it goes as it is.
constexpr std::array<char, 256> kJsonEscape = [] {
  std::array<char, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// A JSON string as nlohmann's dump() writes it (UTF-8 kept as is, controls escaped, \u in
// lower-case hex); the caller has checked that s is valid UTF-8. Sized first and written in
// place: a poll's text has an escaped line break every few bytes.
void append_json_string(std::string& out, std::string_view s) {
  std::size_t extra = 0;
  for (const char c : s) {
    const char e = kJsonEscape[static_cast<unsigned char>(c)];
    if (e != 0) extra += e == 'u' ? 5 : 1;
  }
  const std::size_t at = out.size();
  out.resize(at + s.size() + extra + 2);
  char* p = out.data() + at;
  *p++ = '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const char e = kJsonEscape[u];
    if (e == 0) {
      *p++ = c;
      continue;
    }
    *p++ = '\\';
    *p++ = e;
    if (e == 'u') {
      *p++ = '0';
      *p++ = '0';
      *p++ = bot::kHexLower[u >> 4];
      *p++ = bot::kHexLower[u & 0xF];
    }
  }
  *p = '"';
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
