#include "discord/model.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using nlohmann::json;

TEST(ModelJson, CommandLeavesOutEmptyOptionsAndFalseRequired) {
  // The two empty initialisers are description and options: the empty description is still written
  // as "", but the empty options list leaves out its key.
  discord::ApplicationCommand bare{discord::CommandType::message, "Pin", "", {}};
  EXPECT_EQ(discord::to_json(bare), json::parse(R"({"type": 3, "name": "Pin", "description": ""})"));

  discord::ApplicationCommand with_options{
      discord::CommandType::chat_input,
      "roll",
      "Rolls dice",
      {{discord::OptionType::integer, "sides", "How many sides", true},
       {discord::OptionType::boolean, "secret", "Only you see it", false}}};
  EXPECT_EQ(discord::to_json(std::vector<discord::ApplicationCommand>{with_options}), json::parse(R"([{
    "type": 1, "name": "roll", "description": "Rolls dice",
    "options": [
      {"type": 4, "name": "sides", "description": "How many sides", "required": true},
      {"type": 5, "name": "secret", "description": "Only you see it"}
    ]}])"));
  // nlohmann's default json value is null, so a list built only by push_back would give null for
  // no commands; this holds it to [].
  EXPECT_EQ(discord::to_json(std::vector<discord::ApplicationCommand>{}), json::array());
}

TEST(ModelJson, MessageDataHoldsOnlyTheMembersSet) {
  EXPECT_EQ(discord::to_json(discord::MessageData{}), json::object());

  discord::MessageData content_only;
  // Set but empty differs from not set: an empty string must still be written, whereas the default
  // MessageData above gives {}.
  content_only.content = "";
  EXPECT_EQ(discord::to_json(content_only), json::parse(R"({"content": ""})"));

  discord::MessageData full;
  full.content = "hi";
  full.components = std::vector<discord::ActionRow>{
      {{{discord::ButtonStyle::success, "Yes", "y"}, {discord::ButtonStyle::danger, "No", "n"}}}, {}};
  // Role ids are expected as strings; the largest Snowflake, 2^64 - 1, would lose digits in a
  // reader that keeps numbers as doubles.
  full.allowed_mentions =
      discord::AllowedMentions{{"users"}, {1, std::numeric_limits<discord::Snowflake>::max()}, {}, false};
  EXPECT_EQ(discord::to_json(full), json::parse(R"({
    "content": "hi",
    "components": [
      {"type": 1, "components": [
        {"type": 2, "style": 3, "label": "Yes", "custom_id": "y"},
        {"type": 2, "style": 4, "label": "No", "custom_id": "n"}]},
      {"type": 1, "components": []}
    ],
    "allowed_mentions": {"parse": ["users"], "roles": ["1", "18446744073709551615"], "users": [],
                         "replied_user": false}
  })"));

  discord::MessageData mentions_only;
  mentions_only.allowed_mentions = discord::AllowedMentions{};
  EXPECT_EQ(
      discord::to_json(mentions_only),
      json::parse(R"({"allowed_mentions": {"parse": [], "roles": [], "users": [], "replied_user": false}})"));

  discord::MessageData ephemeral;
  ephemeral.content = "only you";
  ephemeral.flags = discord::kMessageFlagEphemeral;
  EXPECT_EQ(discord::to_json(ephemeral), json::parse(R"({"content": "only you", "flags": 64})"));
  // nlohmann's default object sorts its keys, which puts data before type and content before flags
  // in the exact text.
  EXPECT_EQ(discord::interaction_response_body(discord::ResponseType::channel_message_with_source, ephemeral),
            R"({"data":{"content":"only you","flags":64},"type":4})");
}

TEST(ModelJson, InteractionResponseWrapsTypeAndData) {
  discord::MessageData data;
  data.content = "x";
  EXPECT_EQ(discord::interaction_response(discord::ResponseType::update_message, data),
            json::parse(R"({"type": 7, "data": {"content": "x"}})"));
  EXPECT_EQ(discord::interaction_response(discord::ResponseType::channel_message_with_source, {}),
            json::parse(R"({"type": 4, "data": {}})"));
}

// The body written directly must be the very bytes the JSON tree gives, escapes included.
TEST(ModelJson, ResponseBodyIsTheTreesDumpByteForByte) {
  // The array holds a NUL near its start, so the string below is built from an explicit length;
  // sizeof counts the literal's closing NUL too, hence the - 1.
  static constexpr char kControls[] = "nul \0 and \x01 \x1f and del \x7f";
  const std::vector<std::string> contents = {
      "",
      "Will you attend on Friday 8pm?\nAttending:\nanna\n\nNot Attending:\n",
      "quote \" backslash \\ slash / tab \t cr \r bs \b ff \f",
      std::string(kControls, sizeof kControls - 1),
      "Ünïcödé ß 日本語 🎉 and \u2028 line separator",
      "\"\\\"\\",
  };
  for (const auto& content : contents) {
    for (auto type : {discord::ResponseType::update_message, discord::ResponseType::channel_message_with_source}) {
      discord::MessageData data;
      data.content = content;
      EXPECT_EQ(discord::interaction_response_body(type, data), discord::interaction_response(type, data).dump())
          << content;
    }
  }
  // With components and mentions, and without content: the tree's own dump.
  discord::MessageData full;
  full.content = "x";
  full.components = std::vector<discord::ActionRow>{{{{discord::ButtonStyle::primary, "A", "a"}}}};
  full.allowed_mentions = discord::AllowedMentions{};
  const auto type = discord::ResponseType::channel_message_with_source;
  EXPECT_EQ(discord::interaction_response_body(type, full), discord::interaction_response(type, full).dump());
  EXPECT_EQ(discord::interaction_response_body(type, {}), R"({"data":{},"type":4})");
}

}  // namespace

// A responder or editor is copied by every listener that keeps it: each copy calls the one target,
// which lives until the last copy goes.
TEST(SharedFunction, CopiesShareOneTargetThatOutlivesTheOriginal) {
  auto calls = std::make_shared<int>(0);
  std::weak_ptr<int> alive = calls;
  discord::SharedFunction<int(int)> original = [calls = std::move(calls)](int step) { return *calls += step; };
  auto copy = original;
  EXPECT_EQ(original(1), 1);
  EXPECT_EQ(copy(2), 3);  // one state: std::function's copies would each count alone
  original = nullptr;
  EXPECT_FALSE(original);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy(4), 7);
  copy = {};
  EXPECT_TRUE(alive.expired());
}

TEST(SharedFunction, TakesATargetOfItsMakerAndArgumentsAsDeclared) {
  struct Counter final : discord::SharedFunction<void(std::string&&, const std::string&)>::Target {
    void call(std::string&& moved, const std::string& kept) override {
      last = std::move(moved) + kept;
    }
    std::string last;
  };
  auto target = std::make_shared<Counter>();
  const discord::SharedFunction<void(std::string&&, const std::string&)> fn(target);
  std::string taken = "moved ";
  fn(std::move(taken), "and kept");
  EXPECT_EQ(target->last, "moved and kept");
  EXPECT_FALSE(discord::SharedFunction<void()>());
}
