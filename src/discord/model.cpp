#include "discord/model.h"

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
  if (data.components) {
    nlohmann::json rows = nlohmann::json::array();
    for (const ActionRow& row : *data.components) rows.push_back(to_json(row));
    out["components"] = std::move(rows);
  }
  if (data.allowed_mentions) out["allowed_mentions"] = to_json(*data.allowed_mentions);
  return out;
}

nlohmann::json interaction_response(ResponseType type, const MessageData& data) {
  return {{"type", static_cast<int>(type)}, {"data", to_json(data)}};
}

}  // namespace discord
