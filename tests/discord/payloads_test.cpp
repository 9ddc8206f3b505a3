// Gateway payloads: decoding of what Discord sends, the exact shape of what the client sends,
// and INTERACTION_CREATE parsing on payloads shaped like Discord's own examples.
#include "discord/payloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/standin.h"

namespace {

using discord::ApplicationCommandEvent;
using discord::decode_payload;
using discord::MessageComponentEvent;
using nlohmann::json;

TEST(DecodePayload, AcceptsWellFormedPayloads) {
  struct Case {
    std::string text;
    int op;
    std::optional<std::int64_t> s;
    std::string t;
    json d;
  };
  const std::vector<Case> cases = {
      {R"({"op":10,"d":{"heartbeat_interval":41250},"s":null,"t":null})", 10, std::nullopt, "",
       json{{"heartbeat_interval", 41250}}},
      {R"({"op":10,"d":{"heartbeat_interval":41250.0}})", 10, std::nullopt, "",
       json{{"heartbeat_interval", 41250}}},
      {R"({"op":0,"s":42,"t":"MESSAGE_CREATE","d":{"id":"1"}})", 0, 42, "MESSAGE_CREATE", json{{"id", "1"}}},
      {R"({"op":0,"s":7,"t":"RESUMED","d":null})", 0, 7, "RESUMED", nullptr},
      {R"({"op":11})", 11, std::nullopt, "", nullptr},
      {R"({"op":1,"d":null})", 1, std::nullopt, "", nullptr},
      {R"({"op":7,"d":null})", 7, std::nullopt, "", nullptr},
      {R"({"op":9,"d":true})", 9, std::nullopt, "", true},
      {R"({"op":9,"d":false})", 9, std::nullopt, "", false},
      {R"({"op":9})", 9, std::nullopt, "", false},  // missing d: not resumable
      {R"({"op":9,"d":null})", 9, std::nullopt, "", false},
      {R"({"op":42,"d":{"x":1}})", 42, std::nullopt, "",
       json{{"x", 1}}},  // unknown ops are left to the caller
      {R"({"op":0,"s":9223372036854775807,"t":"X","d":{}})", 0, INT64_MAX, "X", json::object()},
  };
  for (const auto& c : cases) {
    auto p = decode_payload(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().text;
    EXPECT_EQ(p->op, c.op) << c.text;
    EXPECT_EQ(p->s, c.s) << c.text;
    EXPECT_EQ(p->t, c.t) << c.text;
    EXPECT_EQ(p->d, c.d) << c.text;
  }
}

TEST(DecodePayload, RefusesMalformedPayloadsWithAnError) {
  const std::vector<std::string> cases = {
      "",
      "{",
      "not json",
      R"({"op":0,"d":{}} trailing)",
      R"([1,2])",
      R"("op")",
      R"({"d":{}})",                                  // no op
      R"({"op":"10","d":{"heartbeat_interval":1}})",  // op as text
      R"({"op":10.5,"d":{"heartbeat_interval":1}})",  // op not an integer
      R"({"op":null})",
      R"({"op":0,"s":"1","t":"X","d":{}})",  // s as text
      R"({"op":0,"s":1.5,"t":"X","d":{}})",
      R"({"op":0,"s":9223372036854775808,"t":"X","d":{}})",  // s beyond int64
      R"({"op":0,"s":1,"d":{}})",                            // dispatch without t
      R"({"op":0,"s":1,"t":null,"d":{}})",
      R"({"op":0,"s":1,"t":5,"d":{}})",
      R"({"op":0,"s":1,"t":"X"})",  // dispatch without d
      R"({"op":10})",               // hello without d
      R"({"op":10,"d":{}})",
      R"({"op":10,"d":{"heartbeat_interval":0}})",
      R"({"op":10,"d":{"heartbeat_interval":-5}})",
      R"({"op":10,"d":{"heartbeat_interval":"41250"}})",
      R"({"op":10,"d":{"heartbeat_interval":0.2}})",
      R"({"op":10,"d":{"heartbeat_interval":1e300}})",
      R"({"op":10,"d":{"heartbeat_interval":3600001}})",
      R"({"op":10,"d":[41250]})",
      R"({"op":9,"d":"yes"})",
      R"({"op":9,"d":1})",
      "{\"op\":0,\"s\":1,\"t\":\"X\",\"d\":\"\xff\"}",  // invalid UTF-8
  };
  for (const auto& text : cases) {
    auto p = decode_payload(text);
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_FALSE(p.error().text.empty()) << text;
  }
}

TEST(OutboundPayloads, IdentifyHasExactlyTheDocumentedFields) {
  const std::string text = discord::identify_payload({"my.bot.token", 513, "attendance-bot"});
  const json expected = {
      {"op", 2},
      {"d",
       {{"token", "my.bot.token"},
        {"properties", {{"os", "linux"}, {"browser", "attendance-bot"}, {"device", "attendance-bot"}}},
        {"compress", true},
        {"large_threshold", 50},
        {"shard", {0, 1}},
        {"intents", 513}}},
  };
  EXPECT_EQ(json::parse(text), expected);
  // Other intents are passed as given.
  EXPECT_EQ(json::parse(discord::identify_payload({"t", 1, "c"}))["d"]["intents"], 1);
}

TEST(OutboundPayloads, NeverThrowOnInvalidUtf8) {
  std::string text;
  EXPECT_NO_THROW(text = discord::identify_payload({"bad\xff token", 513, "name\xfe"}));
  EXPECT_TRUE(json::accept(text));
  EXPECT_NO_THROW(text = discord::resume_payload("bad\xff", "sess\xfe", 1));
  EXPECT_TRUE(json::accept(text));
}

TEST(OutboundPayloads, ResumeAndHeartbeat) {
  EXPECT_EQ(json::parse(discord::resume_payload("tok", "abc123", 1337)),
            (json{{"op", 6}, {"d", {{"token", "tok"}, {"session_id", "abc123"}, {"seq", 1337}}}}));
  EXPECT_EQ(json::parse(discord::resume_payload("tok", "abc123", std::nullopt)),
            (json{{"op", 6}, {"d", {{"token", "tok"}, {"session_id", "abc123"}, {"seq", nullptr}}}}));
  EXPECT_EQ(json::parse(discord::heartbeat_payload(251)), (json{{"op", 1}, {"d", 251}}));
  EXPECT_EQ(json::parse(discord::heartbeat_payload(std::nullopt)), (json{{"op", 1}, {"d", nullptr}}));
}

// ---- INTERACTION_CREATE ----

const standin::UserSpec kUser{"53908232506183680", "mason", "Mason"};

TEST(ParseInteraction, GuildCommand) {
  const json d = standin::command_interaction("1234567890123456789", "tok-1", "schedule", "2024-05-01", kUser,
                                              /*in_guild=*/true, /*permissions=*/(1ULL << 17) | 8);
  auto parsed = discord::parse_interaction(d);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const auto* event = std::get_if<ApplicationCommandEvent>(&parsed.value());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->id, 1234567890123456789ULL);
  EXPECT_EQ(event->token, "tok-1");
  EXPECT_EQ(event->user.id, 53908232506183680ULL);
  EXPECT_EQ(event->user.username, "mason");  // the username, not global_name or nick
  EXPECT_EQ(event->member_permissions, (1ULL << 17) | 8);
  EXPECT_EQ(event->data.kind, discord::CommandType::chat_input);
  EXPECT_EQ(event->data.name, "schedule");
  ASSERT_EQ(event->data.options.size(), 1u);
  EXPECT_EQ(event->data.options[0].name, "date");
  EXPECT_EQ(event->data.options[0].type, discord::OptionType::string);
  EXPECT_EQ(event->data.options[0].string_value, "2024-05-01");
  EXPECT_FALSE(event->responder);
}

TEST(ParseInteraction, DirectMessageCommandTakesTheTopLevelUser) {
  const json d =
      standin::command_interaction("77", "tok", "schedule", std::nullopt, kUser, /*in_guild=*/false);
  auto parsed = discord::parse_interaction(d);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const auto& event = std::get<ApplicationCommandEvent>(parsed.value());
  EXPECT_EQ(event.user.username, "mason");
  EXPECT_FALSE(event.member_permissions.has_value());
  EXPECT_TRUE(event.data.options.empty());
}

TEST(ParseInteraction, CommandKindsAndNonStringOptions) {
  json d = standin::command_interaction("1", "tok", "schedule", std::nullopt, kUser);
  d["data"].erase("type");  // missing means chat input
  auto parsed = discord::parse_interaction(d);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_EQ(std::get<ApplicationCommandEvent>(parsed.value()).data.kind, discord::CommandType::chat_input);

  d["data"]["type"] = 3;
  d["data"]["options"] = json::array(
      {{{"name", "count"}, {"type", 4}, {"value", 12}}, {{"name", "flag"}, {"type", 5}, {"value", true}}});
  parsed = discord::parse_interaction(d);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const auto& event = std::get<ApplicationCommandEvent>(parsed.value());
  EXPECT_EQ(event.data.kind, discord::CommandType::message);
  ASSERT_EQ(event.data.options.size(), 2u);
  EXPECT_EQ(event.data.options[0].type, discord::OptionType::integer);
  EXPECT_EQ(event.data.options[0].string_value, "");
  EXPECT_EQ(event.data.options[1].type, discord::OptionType::boolean);
}

TEST(ParseInteraction, ButtonClick) {
  const std::string content = "Will you attend on 2024-05-01?\nAttending:\n- mason\nNot Attending:";
  const json d =
      standin::component_interaction("99", "tok-2", "attend", "1200000000000000005", content, kUser);
  auto parsed = discord::parse_interaction(d);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const auto* event = std::get_if<MessageComponentEvent>(&parsed.value());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->id, 99u);
  EXPECT_EQ(event->token, "tok-2");
  EXPECT_EQ(event->data.kind, discord::ComponentType::button);
  EXPECT_EQ(event->data.custom_id, "attend");
  EXPECT_EQ(event->message_id, 1200000000000000005ULL);
  EXPECT_EQ(event->message_content, content);
  EXPECT_EQ(event->user.username, "mason");
  EXPECT_EQ(event->member_permissions, 0u);

  const json select = standin::component_interaction("99", "tok", "menu", "5", "x", kUser, true, 3);
  parsed = discord::parse_interaction(select);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_EQ(std::get<MessageComponentEvent>(parsed.value()).data.kind, discord::ComponentType::string_select);
}

TEST(ParseInteraction, OtherInteractionTypesAreNotEvents) {
  for (int type : {1, 4, 5, 6}) {
    json d = standin::command_interaction("1", "tok", "schedule", std::nullopt, kUser);
    d["type"] = type;
    auto parsed = discord::parse_interaction(d);
    ASSERT_TRUE(parsed.ok()) << type << ": " << parsed.error().text;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed.value())) << type;
  }
}

TEST(ParseInteraction, MissingOrMistypedFieldsAreErrors) {
  const json command = standin::command_interaction("1", "tok", "schedule", "2024-05-01", kUser);
  const json button = standin::component_interaction("2", "tok", "attend", "3", "text", kUser);
  struct Case {
    const char* what;
    json base;
    std::function<void(json&)> change;
  };
  const std::vector<Case> cases = {
      {"not an object", command, [](json& d) { d = json::array(); }},
      {"no type", command, [](json& d) { d.erase("type"); }},
      {"type as text", command, [](json& d) { d["type"] = "2"; }},
      {"no id", command, [](json& d) { d.erase("id"); }},
      {"numeric id", command, [](json& d) { d["id"] = 1; }},
      {"non-decimal id", command, [](json& d) { d["id"] = "12ab"; }},
      {"negative id", command, [](json& d) { d["id"] = "-1"; }},
      {"id beyond 64 bits", command, [](json& d) { d["id"] = "18446744073709551616"; }},
      {"no token", command, [](json& d) { d.erase("token"); }},
      {"no user at all", command, [](json& d) { d["member"].erase("user"); }},
      {"no member, no user", command, [](json& d) { d.erase("member"); }},
      {"user without username", command, [](json& d) { d["member"]["user"].erase("username"); }},
      {"user with bad id", command, [](json& d) { d["member"]["user"]["id"] = "x"; }},
      {"permissions not decimal", command, [](json& d) { d["member"]["permissions"] = "0x20000"; }},
      {"permissions as number", command, [](json& d) { d["member"]["permissions"] = 8; }},
      {"no data", command, [](json& d) { d.erase("data"); }},
      {"no command name", command, [](json& d) { d["data"].erase("name"); }},
      {"options not an array", command, [](json& d) { d["data"]["options"] = json::object(); }},
      {"option without name", command, [](json& d) { d["data"]["options"][0].erase("name"); }},
      {"option without type", command, [](json& d) { d["data"]["options"][0].erase("type"); }},
      {"string option with a number", command, [](json& d) { d["data"]["options"][0]["value"] = 5; }},
      {"string option without value", command, [](json& d) { d["data"]["options"][0].erase("value"); }},
      {"command type as text", command, [](json& d) { d["data"]["type"] = "1"; }},
      {"button without data", button, [](json& d) { d.erase("data"); }},
      {"button without custom_id", button, [](json& d) { d["data"].erase("custom_id"); }},
      {"button without component_type", button, [](json& d) { d["data"].erase("component_type"); }},
      {"button without message", button, [](json& d) { d.erase("message"); }},
      {"message without id", button, [](json& d) { d["message"].erase("id"); }},
      {"message without content", button, [](json& d) { d["message"].erase("content"); }},
      {"message content not text", button, [](json& d) { d["message"]["content"] = nullptr; }},
  };
  for (const auto& c : cases) {
    json d = c.base;
    c.change(d);
    auto parsed = discord::parse_interaction(d);
    EXPECT_FALSE(parsed.ok()) << c.what;
  }
}

TEST(ParseInteraction, UserWinsOverMemberUser) {
  json d = standin::command_interaction("1", "tok", "schedule", std::nullopt, kUser);
  d["user"] = {{"id", "5"}, {"username", "top"}};
  auto parsed = discord::parse_interaction(d);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const auto& event = std::get<ApplicationCommandEvent>(parsed.value());
  EXPECT_EQ(event.user.username, "top");
  EXPECT_EQ(event.user.id, 5u);
  EXPECT_TRUE(event.member_permissions.has_value());  // the member still gives permissions
}

// What the gateway hands on of a click must parse to the same event as the whole payload, while
// the bulk of it (the message's components and author, the member's roles) stays behind.
TEST(DecodePayload, InteractionCreateKeepsWhatTheEventNeeds) {
  const std::string content = "Will you attend on Friday?\nAttending:\nmason\n\nNot Attending:\n";
  std::vector<json> interactions = {
      standin::component_interaction("99", "tok-2", "attend", "1200000000000000005", content, kUser),
      standin::component_interaction("98", "tok-3", "noattend", "5", content, kUser, /*in_guild=*/false),
      standin::command_interaction("97", "tok-4", "schedule", "Friday", kUser, true, 1ULL << 17),
      standin::command_interaction("96", "tok-5", "schedule", std::nullopt, kUser, false),
  };
  for (const json& d : interactions) {
    const json frame = {{"t", "INTERACTION_CREATE"}, {"s", 3}, {"op", 0}, {"d", d}};
    auto p = decode_payload(frame.dump());
    ASSERT_TRUE(p.ok()) << p.error().text;
    EXPECT_LT(p->d.dump().size(), d.dump().size());

    auto whole = discord::parse_interaction(d);
    auto trimmed = discord::parse_interaction(p->d);
    ASSERT_TRUE(whole.ok() && trimmed.ok());
    if (const auto* click = std::get_if<MessageComponentEvent>(&whole.value())) {
      const auto& got = std::get<MessageComponentEvent>(trimmed.value());
      EXPECT_EQ(got.id, click->id);
      EXPECT_EQ(got.token, click->token);
      EXPECT_EQ(got.user.id, click->user.id);
      EXPECT_EQ(got.user.username, click->user.username);
      EXPECT_EQ(got.member_permissions, click->member_permissions);
      EXPECT_EQ(got.data.kind, click->data.kind);
      EXPECT_EQ(got.data.custom_id, click->data.custom_id);
      EXPECT_EQ(got.message_id, click->message_id);
      EXPECT_EQ(got.message_content, content);
      EXPECT_FALSE(p->d["message"].contains("components"));
      EXPECT_FALSE(p->d["message"].contains("author"));
    } else {
      const auto& command = std::get<ApplicationCommandEvent>(whole.value());
      const auto& got = std::get<ApplicationCommandEvent>(trimmed.value());
      EXPECT_EQ(got.id, command.id);
      EXPECT_EQ(got.token, command.token);
      EXPECT_EQ(got.user.username, command.user.username);
      EXPECT_EQ(got.member_permissions, command.member_permissions);
      EXPECT_EQ(got.data.name, command.data.name);
      ASSERT_EQ(got.data.options.size(), command.data.options.size());
      for (std::size_t i = 0; i < got.data.options.size(); ++i)
        EXPECT_EQ(got.data.options[i].string_value, command.data.options[i].string_value);
    }
    if (d.contains("member")) {
      EXPECT_FALSE(p->d["member"].contains("roles"));
    }
  }
}

// Other events go on whole, and a repeated key ends as nlohmann's parser leaves it: the last wins.
TEST(DecodePayload, OtherDispatchesAreHandedOnWhole) {
  auto p = decode_payload(
      R"({"op":0,"s":1,"t":"GUILD_CREATE","d":{"id":"1","roles":[{"id":"2","n":-3,"f":1.5}],"x":1,"x":2}})");
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_EQ(p->d, json::parse(R"({"id":"1","roles":[{"id":"2","n":-3,"f":1.5}],"x":2})"));

  p = decode_payload(R"({"op":0,"s":1,"t":"INTERACTION_CREATE","d":{"id":"1","token":"a","token":"b"}})");
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_EQ(p->d["token"], "b");
}

}  // namespace
