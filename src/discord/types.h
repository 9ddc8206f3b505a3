// The Discord objects the bot exchanges with the client layer, as plain values. Nothing here knows
// about JSON or sockets: model.h turns the outbound ones into wire JSON, payloads.h parses the
// inbound ones from gateway dispatches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"

namespace discord {

using Snowflake = std::uint64_t;

// Gateway intents (bit values from Discord's intent list).
enum Intent : std::uint64_t {
  intent_none = 0,
  intent_guilds = 1ULL << 0,
  intent_guild_messages = 1ULL << 9,
};

// Permission bits (Discord's permission list).
inline constexpr std::uint64_t kPermissionMentionEveryone = 1ULL << 17;

// ---- outbound: the command table ----

enum class CommandType : int { chat_input = 1, user = 2, message = 3 };
enum class OptionType : int {
  sub_command = 1, sub_command_group = 2, string = 3, integer = 4, boolean = 5,
  user = 6, channel = 7, role = 8, mentionable = 9, number = 10, attachment = 11,
};

struct CommandOptionDefinition {
  OptionType type = OptionType::string;
  std::string name;
  std::string description;
  bool required = false;
};

struct ApplicationCommand {
  CommandType type = CommandType::chat_input;
  std::string name;
  std::string description;
  std::vector<CommandOptionDefinition> options;
};

// ---- outbound: messages and interaction responses ----

enum class ButtonStyle : int { primary = 1, secondary = 2, success = 3, danger = 4, link = 5 };

struct Button {
  ButtonStyle style = ButtonStyle::primary;
  std::string label;
  std::string custom_id;
};

// A component of type 1 holding buttons (type 2).
struct ActionRow {
  std::vector<Button> buttons;
};

struct AllowedMentions {
  std::vector<std::string> parse;  // "users", "roles", "everyone"
  std::vector<Snowflake> roles;    // always written, even when empty
  std::vector<Snowflake> users;    // always written, even when empty
  bool replied_user = false;
};

// Interaction response data; members left empty are left out of the JSON.
struct MessageData {
  std::optional<std::string> content;
  std::optional<std::vector<ActionRow>> components;
  std::optional<AllowedMentions> allowed_mentions;
  std::optional<std::uint64_t> flags;  // message flags (kMessageFlagEphemeral, ...)
};

// Message flag: only the user of the interaction sees the message (Discord's message flags).
inline constexpr std::uint64_t kMessageFlagEphemeral = 1ULL << 6;

enum class ResponseType : int { channel_message_with_source = 4, update_message = 7 };

// What an interaction response did to Discord's state: the caller's next step differs for each.
enum class AnswerOutcome {
  applied,  // Discord answered 2xx: it holds what the answer carried
  refused,  // nothing changed: never written, or Discord answered a 4xx with a JSON error code
  unknown,  // written, then no usable answer (connection lost, timed out, 5xx): may have been applied
};

// The outcome of one interaction response.
struct AnswerResult {
  AnswerOutcome outcome = AnswerOutcome::unknown;
  bool written = false;  // the request reached the wire (false: given up before it was sent)
  unsigned status = 0;   // the HTTP status, when an answer was read
  int code = 0;          // Discord's JSON error code, when the answer carried one
  std::string error;     // empty when applied; else the error text (may hold the request address)

  bool applied() const { return outcome == AnswerOutcome::applied; }
};

using ResponseDone = std::function<void(const AnswerResult&)>;

// A callable that every copy shares: a copy costs a reference count, never an allocation (a
// listener keeps copies of an interaction's responder and editor for each click, std::function
// would allocate each). Made from any callable, or from a Target the maker implements itself.
// Empty when default-made or assigned nullptr; calling an empty one is undefined.
template <class Signature>
class SharedFunction;

template <class R, class... Args>
class SharedFunction<R(Args...)> {
 public:
  struct Target {
    virtual ~Target() = default;
    virtual R call(Args... args) = 0;
  };

  SharedFunction() = default;
  SharedFunction(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): as std::function
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SharedFunction> &&
                                              !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
                                              std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  SharedFunction(F&& f)  // NOLINT(google-explicit-constructor): as std::function
      : target_(std::make_shared<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}
  explicit SharedFunction(std::shared_ptr<Target> target) : target_(std::move(target)) {}

  explicit operator bool() const { return target_ != nullptr; }
  R operator()(Args... args) const { return target_->call(std::forward<Args>(args)...); }

 private:
  template <class F>
  struct Holder final : Target {
    explicit Holder(F fn) : f(std::move(fn)) {}
    R call(Args... args) override { return f(std::forward<Args>(args)...); }
    F f;
  };

  std::shared_ptr<Target> target_;
};

// Starts one interaction response and returns at once, without waiting on the network. The
// client runs `done` (when set) later, on the thread that delivers events, never inside the call.
using Responder = SharedFunction<void(ResponseType, const MessageData&, ResponseDone done)>;
// Edits the message this interaction's answer updated (Edit Original Interaction Response: for a
// click answered with an update, the message carrying the button) to `data`. Starts and returns
// at once; `done` runs later on the thread that delivers events, never inside the call.
using Editor = SharedFunction<void(const MessageData&, ResponseDone done)>;

// ---- inbound: interaction events ----

struct User {
  Snowflake id = 0;
  std::string username;  // the account's unique username, not a display name
};

struct CommandOptionValue {
  std::string name;
  OptionType type = OptionType::string;
  std::string string_value;  // set for string options only
};

struct ApplicationCommandData {
  CommandType kind = CommandType::chat_input;
  std::string name;
  std::vector<CommandOptionValue> options;
};

// Component types from Discord's component list; only buttons matter to the bot.
enum class ComponentType : int {
  action_row = 1, button = 2, string_select = 3, text_input = 4, user_select = 5,
  role_select = 6, mentionable_select = 7, channel_select = 8,
};

struct MessageComponentData {
  ComponentType kind = ComponentType::button;
  std::string custom_id;
};

// Common to both interaction events.
struct Interaction {
  Snowflake id = 0;
  std::string token;  // secret for 15 minutes: never logged
  User user;          // the interaction's user, else the member's user
  std::optional<std::uint64_t> member_permissions;  // present in guilds only
  // When Discord stops accepting the first response (steady clock): the interaction's 3 s
  // window, counted from its creation. Set by the client.
  std::chrono::steady_clock::time_point deadline{};
  Responder responder;
  Editor editor;
  // How many answers the client can start at once right now, each at once on a connection of its
  // own (free room in the REST pool). An answer started within that room is written however long
  // its connection takes to come up; beyond it, an answer may wait and miss its window unsent.
  // Empty: no bound known. Set by the client; call it only on the thread that delivers events.
  std::function<std::size_t()> answer_slots;
  // Registers `wake` (replacing the one before), called on the thread that delivers events each
  // time room for answers opens after answer_slots() was zero, for answers held back for want of
  // it. Empty: no such call. Set by the client.
  std::function<void(std::function<void()> wake)> watch_answer_room;

  // See Responder. Without a responder, `done` runs at once with "no responder".
  void respond(ResponseType type, const MessageData& data, ResponseDone done = {}) const {
    if (!responder) {
      if (done) done(AnswerResult{AnswerOutcome::refused, false, 0, 0, "no responder"});
      return;
    }
    responder(type, data, std::move(done));
  }
  // See Editor. Without an editor, `done` runs at once with "no editor".
  void edit(const MessageData& data, ResponseDone done = {}) const {
    if (!editor) {
      if (done) done(AnswerResult{AnswerOutcome::refused, false, 0, 0, "no editor"});
      return;
    }
    editor(data, std::move(done));
  }
};

// An INTERACTION_CREATE of type 2 (application command).
struct ApplicationCommandEvent : Interaction {
  ApplicationCommandData data;
};

// An INTERACTION_CREATE of type 3 (message component).
struct MessageComponentEvent : Interaction {
  MessageComponentData data;
  Snowflake message_id = 0;
  std::string message_content;  // the message carrying the component, as delivered
};

}  // namespace discord
