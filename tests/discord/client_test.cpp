// The client as the bot uses it, against the stand-in over TLS: creation, the command
// overwrite, the gateway session and the delivery of interaction events to the listeners.
#include "discord/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "support/standin.h"

namespace {

using namespace std::chrono_literals;
using discord::ApplicationCommandEvent;
using discord::Client;
using discord::ClientOptions;
using discord::MessageComponentEvent;
using standin::FakeDiscord;
using testing::HasSubstr;

constexpr std::uint64_t kAppId = 1234567890123456789ULL;

TEST(ApplicationIdFromToken, DecodesTheFirstPart) {
  struct Case {
    std::string token;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases = {
      {standin::token_for(kAppId), kAppId},
      {"MTIz.x.y", 123},                                  // "123"
      {"MTIz", 123},                                      // no dot: the whole token
      {"MTg0NDY3NDQwNzM3MDk1NTE2MTU.a.b", UINT64_MAX},    // 2^64 - 1
      {"MTg0NDY3NDQwNzM3MDk1NTE2MTY.a.b", std::nullopt},  // 2^64
      {"MTIz=.x", std::nullopt},                          // padding is not part of the alphabet
      {"YWJj.x", std::nullopt},                           // "abc"
      {"LTE.x", std::nullopt},                            // "-1"
      {".x.y", std::nullopt},                             // empty first part
      {"M*Iz.x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = discord::application_id_from_token(c.token);
    if (c.id) {
      ASSERT_TRUE(id.ok()) << c.token << ": " << id.error().text;
      EXPECT_EQ(id.value(), *c.id) << c.token;
    } else {
      EXPECT_FALSE(id.ok()) << c.token;
    }
  }
}

class ClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir =
        std::filesystem::temp_directory_path() / ("client-test-pki-" + std::to_string(::getpid()));
    pki_ = new standin::TestPki(standin::TestPki::generate(dir.string()));
    ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  }

  void SetUp() override {
    standin::Options options;
    options.tls = true;
    options.cert_file = pki_->cert_file;
    options.key_file = pki_->key_file;
    options.token = token_;
    options.heartbeat_interval = 100ms;
    discord_ = std::make_unique<FakeDiscord>(options);
  }

  ClientOptions options(std::vector<discord::Listener> listeners = {}) {
    ClientOptions o;
    o.token = token_;
    o.intents = discord::intent_guilds | discord::intent_guild_messages;
    o.listeners = std::move(listeners);
    o.api_url = discord_->api_url();
    o.timeouts.rest_attempt = 5s;
    o.timeouts.dial_backoff_step = 50ms;
    o.timeouts.dial_backoff_max = 200ms;
    o.timeouts.identify_min_interval = 10ms;
    return o;
  }

  std::unique_ptr<Client> open_client(std::vector<discord::Listener> listeners) {
    auto client = Client::create(options(std::move(listeners)));
    if (!client) {
      ADD_FAILURE() << client.error().text;
      return nullptr;
    }
    auto opened = client.value()->open();
    EXPECT_FALSE(opened.has_value());
    EXPECT_TRUE(FakeDiscord::wait_until([&] { return discord_->session_ready(); }));
    return std::move(client.value());
  }

  static inline standin::TestPki* pki_ = nullptr;
  std::string token_ = standin::token_for(kAppId);
  std::unique_ptr<FakeDiscord> discord_;
};

TEST_F(ClientTest, CreationErrors) {
  {
    auto o = options();
    o.token.clear();
    auto client = Client::create(o);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().text, "please specify the token");
  }
  {
    auto o = options();
    o.token = "YWJj.x.y";
    auto client = Client::create(o);
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().text, testing::StartsWith("error while getting application id from token: "));
  }
  {
    // The token must never travel in the clear beyond this machine.
    auto o = options();
    o.api_url = "http://discord.example.com/api/v10";
    auto client = Client::create(o);
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().text, HasSubstr("discord.example.com"));
  }
  {
    discord_->queue_response("GET", "/api/v10/gateway", {500, {}, "upstream broke"});
    auto client = Client::create(options());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().text, "Status: 500 Internal Server Error, Body: upstream broke");
  }
  {
    discord_->set_gateway_url_override("ws://gateway.example.com");
    auto client = Client::create(options());
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().text, HasSubstr("gateway.example.com"));
  }
  for (const auto& r : discord_->requests()) {
    EXPECT_EQ(r.headers.count("authorization"), 0u) << "the gateway lookup is made without authorisation";
    EXPECT_THAT(r.body, testing::Not(HasSubstr(token_)));
  }
}

TEST_F(ClientTest, OverwritesGuildCommandsWithTheBotToken) {
  auto client = Client::create(options());
  ASSERT_TRUE(client.ok()) << client.error().text;
  EXPECT_EQ(client.value()->application_id(), kAppId);

  discord::ApplicationCommand command;
  command.name = "schedule";
  command.description = "d";
  ASSERT_FALSE(client.value()->overwrite_guild_commands(42, {command}).has_value());

  auto failed = client.value()->overwrite_guild_commands(0, {command});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->text, "10004: Unknown Guild");

  const auto requests = discord_->requests();
  const auto put =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "PUT"; });
  ASSERT_NE(put, requests.end());
  EXPECT_EQ(put->target, "/api/v10/applications/" + std::to_string(kAppId) + "/guilds/42/commands");
  EXPECT_EQ(put->headers.at("authorization"), "Bot " + token_);
  EXPECT_EQ(put->headers.at("content-type"), "application/json");
  EXPECT_THAT(put->headers.at("user-agent"),
              testing::MatchesRegex("DiscordBot \\(https?://[^,]+, [0-9.]+\\)"));
  EXPECT_EQ(nlohmann::json::parse(put->body),
            nlohmann::json::parse(R"([{"type":1,"name":"schedule","description":"d"}])"));
}

TEST_F(ClientTest, DeliversInteractionsToTheListenersInOrderAndResponds) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> answered{0};

  std::vector<discord::Listener> listeners;
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent& e) {
    std::lock_guard lock(mu);
    seen.push_back("command:" + e.data.name + ":" + e.user.username);
  }));
  listeners.emplace_back(discord::ComponentListener([&](const MessageComponentEvent& e) {
    {
      std::lock_guard lock(mu);
      seen.push_back("component:" + e.data.custom_id + ":" + e.user.username + ":" +
                     std::to_string(e.message_id) + ":" + e.message_content);
    }
    discord::MessageData data;
    data.content = "updated";
    if (!e.respond(discord::ResponseType::update_message, data)) answered++;
  }));
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent& e) {
    std::lock_guard lock(mu);
    seen.push_back("second command listener:" + std::to_string(e.member_permissions.value_or(0)));
  }));
  auto client = open_client(std::move(listeners));
  ASSERT_TRUE(client);

  discord_->dispatch("GUILD_CREATE", {{"id", "1"}, {"name", "guild"}});
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("11", "tok-a", "schedule", "friday",
                                                                        {"1", "anna", "Anna"}, true, 7));
  discord_->dispatch("MESSAGE_CREATE", {{"id", "2"}, {"content", "hi"}});
  discord_->dispatch(
      "INTERACTION_CREATE",
      standin::component_interaction("12", "tok-b", "attend", "99", "poll text", {"2", "bob", "Bob"}, false));

  ASSERT_TRUE(FakeDiscord::wait_until([&] { return answered.load() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(seen, testing::ElementsAre("command:schedule:anna", "second command listener:7",
                                           "component:attend:bob:99:poll text"));
  }
  const auto callbacks = discord_->callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].interaction_id, "12");
  EXPECT_EQ(callbacks[0].interaction_token, "tok-b");
  EXPECT_EQ(callbacks[0].body, nlohmann::json::parse(R"({"type":7,"data":{"content":"updated"}})"));
  for (const auto& r : discord_->requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.headers.count("authorization"), 0u);
    }
  }
  EXPECT_EQ(discord_->identifies().at(0)["d"]["intents"], 513);
}

// While a listener is blocked, the session stays healthy (heartbeats are sent and acknowledged,
// nothing is taken for a zombie) and later events wait their turn, in order.
TEST_F(ClientTest, BlockedListenerDoesNotStallTheSession) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> order;

  std::vector<discord::Listener> listeners;
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent& e) {
    std::unique_lock lock(mu);
    order.push_back(e.data.name);
    if (e.data.name == "first") cv.wait_for(lock, 10s, [&] { return release; });
  }));
  auto client = open_client(std::move(listeners));
  ASSERT_TRUE(client);

  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("1", "t1", "first", "x", {}, true));
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("2", "t2", "second", "x", {}, true));
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("3", "t3", "third", "x", {}, true));
  ASSERT_TRUE(FakeDiscord::wait_until([&] {
    std::lock_guard lock(mu);
    return order.size() == 1;
  }));

  // Ten heartbeat intervals pass with the first listener still running.
  const int beats = discord_->heartbeat_count();
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord_->heartbeat_count() >= beats + 10; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order.size(), 1u) << "the next event must wait for the running listener";
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(FakeDiscord::wait_until([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  EXPECT_THAT(order, testing::ElementsAre("first", "second", "third"));
  EXPECT_EQ(discord_->gateway_connections(), 1) << "no reconnect while the listener was blocked";
  EXPECT_EQ(discord_->resume_count(), 0);
}

TEST_F(ClientTest, MalformedInteractionIsSkipped) {
  std::atomic<int> calls{0};
  std::vector<discord::Listener> listeners;
  listeners.emplace_back(discord::CommandListener([&](const ApplicationCommandEvent&) { calls++; }));
  auto client = open_client(std::move(listeners));
  ASSERT_TRUE(client);

  discord_->dispatch("INTERACTION_CREATE", {{"type", 2}, {"id", "not a number"}});
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("5", "t", "schedule", "x", {}, true));
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return calls.load() == 1; }));
}

}  // namespace
