// The bot's command table and the listener that answers the schedule command with a new poll.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discord/types.h"
#include "log.h"

namespace attendance {

// Exactly one entry: the chat-input command "schedule" with its required string option "date".
// Registered whole as the guild's command list at start-up.
extern const std::vector<discord::ApplicationCommand> commands;

// Answers "schedule" with a new poll (response type 4); any other command, and context-menu
// commands, get no answer. The response is started, not waited for; if it fails, that is logged
// at ERROR on the default logger.
void commandListener(const discord::ApplicationCommandEvent& event);

// commandListener with the logger given; the token of the event never reaches the log. The
// response completes later, on the thread that delivers events: `logger` must outlive it.
void handle_command(const discord::ApplicationCommandEvent& event, const logging::Logger& logger);

// The message a poll is posted with: its text, its buttons and the mentions it may ping. Only
// a member allowed to mention everyone may make the bot ping @everyone/@here through the date.
discord::MessageData poll_message(std::string_view date, std::optional<std::uint64_t> member_permissions);

// `text` with every occurrence of `secret` (when not empty) replaced by `placeholder`.
std::string redact(std::string_view text, std::string_view secret, std::string_view placeholder);

}  // namespace attendance
