/*
 * Answers the schedule command: its date option becomes a poll message, and the response is
 * started without waiting for it. When the response completes, a callback counts how it ended and
 * logs a failure with the interaction token cut out of the error text. No state is kept between
 * calls.
 */
#include "poll/commands.h"

#include "poll/endings.h"
#include "poll/poll.h"

namespace attendance {
namespace {

constexpr std::string_view kScheduleName = "schedule";
constexpr std::string_view kDateOption = "date";
// Stands in the log where an interaction token was: the token lets anyone answer the
// interaction for 15 minutes (Discord's interaction docs).
constexpr std::string_view kTokenPlaceholder = "<interaction token>";

std::string date_option(const discord::ApplicationCommandData& data) {
  for (const discord::CommandOptionValue& option : data.options) {
    if (option.name == kDateOption) {
      // A date of another type reads as empty, like a missing one: the poll is still posted, with
      // nothing after "on".
      return option.type == discord::OptionType::string ? option.string_value : std::string();
    }
  }
  return {};
}

}  // namespace

const std::vector<discord::ApplicationCommand> commands = {
    discord::ApplicationCommand{
        discord::CommandType::chat_input,
        std::string(kScheduleName),
        "Collects who is available to a given date",
        {discord::CommandOptionDefinition{discord::OptionType::string, std::string(kDateOption),
                                          "When is it scheduled", true}},
    },
};

discord::MessageData poll_message(std::string_view date, std::optional<std::uint64_t> member_permissions) {
  discord::AllowedMentions mentions;
  // Absent permissions take the narrower branch: an @everyone in the date then shows as text and
  // pings no one.
  if (member_permissions && (*member_permissions & discord::kPermissionMentionEveryone) != 0) {
    mentions.parse = {"users", "roles", "everyone"};
  } else {
    mentions.parse = {"users"};
  }
  mentions.replied_user = true;

  discord::MessageData data;
  data.content = new_poll_text(date);
  data.components = std::vector<discord::ActionRow>{poll_buttons()};
  data.allowed_mentions = std::move(mentions);
  return data;
}

std::string redact(std::string_view text, std::string_view secret, std::string_view placeholder) {
  // An empty secret would match at 0 and remove nothing from the text, so the loop below would
  // never end.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // The search resumes after each match, so placeholders are never rescanned: "xTyT" with secret
  // "T" and placeholder "#" gives "x#", then "y#".
  for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret)) {
    out.append(text.substr(0, at));
    out.append(placeholder);
    text.remove_prefix(at + secret.size());
  }
  out.append(text);
  return out;
}

void handle_command(const discord::ApplicationCommandEvent& event, const logging::Logger& logger) {
  if (event.data.kind != discord::CommandType::chat_input) return;
  if (event.data.name != kScheduleName) return;

  const discord::MessageData message = poll_message(date_option(event.data), event.member_permissions);
  // The callback may run after this function returns, so it captures the token and deadline by
  // value, not the event.
  event.respond(discord::ResponseType::channel_message_with_source, message,
                [&logger, token = event.token, deadline = event.deadline](const discord::AnswerResult& sent) {
                  // Counted before the early return, so applied answers are counted too.
                  report_ending(metrics::Kind::command, sent, deadline, std::chrono::steady_clock::now());
                  if (sent.applied()) return;
                  logger.log(logging::Level::error, "error on sending response",
                             {{"err", redact(sent.error, token, kTokenPlaceholder)}});
                });
}

void commandListener(const discord::ApplicationCommandEvent& event) {
  handle_command(event, logging::default_logger());
}

}  // namespace attendance
