// Click storms through the real binary at a real network's round trip: the stand-in holds every
// REST answer as Discord's API does from a server (tens to hundreds of milliseconds), refuses
// answers after an interaction's 3 s window and texts over Discord's 2,000 characters, and many
// members click one freshly posted poll at once. Every click must be answered within its window
// and every clicker must stand in the poll's final text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "e2e/bot_fixture.h"
#include "e2e/poll_text.h"
#include "e2e/tinyproxy.h"

namespace e2e {
namespace {

using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Discord's answer window for an interaction (receiving-and-responding.md).
constexpr auto kAnswerWindow = 3s;
// The heartbeat interval the stand-in asks for here: short enough that a storm spans beats.
constexpr auto kStormHeartbeat = 1000ms;
// A beat may come this much later than its interval on a loaded machine; the bot's own budget
// on an idle one is 10 % + 50 ms.
constexpr auto kStormHeartbeatSlack = kStormHeartbeat / 4;

standin::Member member(int i) {
  // Short usernames, so 200 of them fit in one poll within Discord's 2,000 characters.
  return standin::Member{std::to_string(900000000000000000ULL + static_cast<unsigned>(i)), "u" + std::to_string(i),
                         "Member " + std::to_string(i)};
}

// OpenSSL's built-in defaults for the TLS of both ends here, whatever this machine's own
// configuration says. A machine that puts P-384 first (key exchange at about 0.85 ms of CPU, where
// X25519 takes 0.05 ms) spends most of a storm's CPU on two cores in the pool's handshakes, on the
// bot's side and the stand-in's; these tests measure the pool, not the machine's crypto policy.
// The bot elsewhere keeps the configuration an operator set.
constexpr const char* kTlsDefaults = "/dev/null";

class StormTest : public BotTest {
 protected:
  // Before this process's first use of OpenSSL (the test certificates), which reads the
  // configuration once: the test runner starts a process per test.
  static void SetUpTestSuite() {
    setenv("OPENSSL_CONF", kTlsDefaults, 1);
    BotTest::SetUpTestSuite();
  }

  void SetUp() override {
    extra_env_["OPENSSL_CONF"] = kTlsDefaults;
    fresh_standin(kStormHeartbeat);
  }

  // Posts a poll and returns its message id and text.
  std::pair<std::string, std::string> post_poll(const std::string& interaction_id) {
    discord_->dispatch("INTERACTION_CREATE", standin::command_interaction(interaction_id, "tok-" + interaction_id,
                                                                          "schedule", "Friday", member(0)));
    const auto callback = wait_callback(interaction_id);
    if (!callback) {
      ADD_FAILURE() << "no answer to the schedule command\n" << bot_->output();
      return {};
    }
    const auto message_id = discord_->answer_message_id(interaction_id);
    if (!message_id) {
      ADD_FAILURE() << "the stand-in made no message for the poll";
      return {};
    }
    return {*message_id, callback->body["data"].value("content", "")};
  }

  struct Storm {
    std::chrono::milliseconds hold;
    int clicks;
    int polls;
    bool overflows = false;  // more names than fit in a poll's 2,000 characters
  };

  // Every member clicks `attend` once, on the polls in turn, all dispatched back to back.
  // Starts `binary` (the bot, or a wrapper that execs it) and waits until it is ready.
  void start_ready(const std::string& binary) {
    std::string error;
    bot_ = BotProcess::spawn(binary, bot_env(), error);
    ASSERT_TRUE(bot_) << error;
    ASSERT_TRUE(bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline)) << bot_->output();
    ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline))
        << bot_->output();
  }

  void run_storm(const Storm& storm, const std::string& binary = bot_binary()) {
    ASSERT_NO_FATAL_FAILURE(start_ready(binary));
    std::vector<std::pair<std::string, std::string>> polls;
    for (int p = 0; p < storm.polls; ++p) {
      polls.push_back(post_poll(std::to_string(100 + p)));
      ASSERT_FALSE(polls.back().first.empty());
    }
    discord_->set_rest_delay(storm.hold);
    const std::size_t beats_before = discord_->heartbeat_times().size();

    std::vector<json> clicks;
    std::set<std::string> ids;
    std::map<std::string, std::string> poll_of;    // by interaction
    std::map<std::string, std::string> member_of;  // by interaction
    for (int i = 0; i < storm.clicks; ++i) {
      const auto& [message_id, text] = polls[static_cast<std::size_t>(i % storm.polls)];
      const std::string id = standin::snowflake_now(static_cast<std::uint64_t>(i));
      ids.insert(id);
      poll_of[id] = message_id;
      member_of[id] = member(i + 1).username;
      clicks.push_back(standin::component_interaction(id, "tok-" + id, "attend", message_id, text, member(i + 1)));
    }
    const auto sent = std::chrono::steady_clock::now();
    discord_->dispatch_batch("INTERACTION_CREATE", std::move(clicks));

    const auto settled = [&] {
      std::size_t n = 0;
      for (const auto& c : discord_->callbacks()) n += ids.count(c.interaction_id);
      for (const auto& r : discord_->refused_callbacks()) n += ids.count(r.interaction_id);
      return n;
    };
    // Every answer is due within the window; the margin covers the stand-in's own bookkeeping.
    standin::FakeDiscord::wait_until([&] { return settled() == ids.size(); }, kAnswerWindow + 2s);
    const auto elapsed = std::chrono::steady_clock::now() - sent;

    std::set<std::string> answered;
    std::map<std::string, std::set<std::string>> updated;  // per poll, the members answered with its text
    std::size_t full = 0;
    for (const auto& c : discord_->callbacks()) {
      if (ids.count(c.interaction_id) == 0) continue;
      answered.insert(c.interaction_id);
      if (c.body.value("type", 0) == 7) {
        updated[poll_of.at(c.interaction_id)].insert(
            member_of.at(c.interaction_id));
      } else {
        ++full;  // told the poll is full
      }
    }
    std::vector<std::string> refused;
    for (const auto& r : discord_->refused_callbacks())
      if (ids.count(r.interaction_id) != 0) refused.push_back(r.interaction_id + " (" + std::to_string(r.code) + ")");
    EXPECT_EQ(answered.size(), ids.size()) << "answered in time, of " << ids.size() << "; refused: "
                                           << testing::PrintToString(refused) << "\n"
                                           << bot_->output();
    EXPECT_THAT(refused, testing::IsEmpty());
    EXPECT_LT(elapsed, kAnswerWindow + 1s);
    // The names that do not fit are told so, and only they.
    if (storm.overflows) {
      EXPECT_GT(full, 0u);
    } else {
      EXPECT_EQ(full, 0u);
    }

    // Each poll ends listing exactly the members whose own answer updated it (once the repair of
    // answers that landed out of order has gone).
    for (int p = 0; p < storm.polls; ++p) {
      const std::string& message_id = polls[static_cast<std::size_t>(p)].first;
      const std::set<std::string>& expected = updated[message_id];
      const auto listed = [&] {
        const auto text = discord_->message_content(message_id);
        return text ? listed_under(*text, "Attending:") : std::vector<std::string>{};
      };
      standin::FakeDiscord::wait_until(
          [&] {
            const auto names = listed();
            return std::set<std::string>(names.begin(), names.end()) == expected;
          },
          5s);
      const auto names = listed();
      const std::set<std::string> unique(names.begin(), names.end());
      EXPECT_EQ(unique.size(), names.size()) << "nobody stands twice in poll " << p;
      EXPECT_EQ(unique, expected) << "poll " << p;
      if (!storm.overflows) {
        EXPECT_EQ(unique.size(), static_cast<std::size_t>((storm.clicks - p + storm.polls - 1) / storm.polls));
      }
      const auto text = discord_->message_content(message_id);
      ASSERT_TRUE(text.has_value());
      EXPECT_THAT(listed_under(*text, "Not Attending:"), testing::IsEmpty());
    }

    const auto times = discord_->heartbeat_times();
    for (std::size_t i = beats_before + 1; i < times.size(); ++i)
      EXPECT_LE(times[i] - times[i - 1], kStormHeartbeat + kStormHeartbeat / 10 + kStormHeartbeatSlack) << "gap before beat " << i;
    EXPECT_EQ(discord_->gateway_connections(), 1) << "the session held through the storm";
  }
};

TEST_F(StormTest, TwoHundredClicksOnOnePollAt60ms) { run_storm({60ms, 200, 1}); }

// The same storm behind an operator's proxy (a real tinyproxy): every connection of the pool and
// the gateway through its CONNECT tunnel, none straight to the stand-in.
TEST_F(StormTest, TwoHundredClicksThroughAProxyAt60ms) {
  if (tinyproxy_binary().empty()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh test)";
  PeerWatch watch({discord_->port(), discord_->resume_port()});
  Tinyproxy proxy({{discord_->port(), discord_->resume_port()}, std::nullopt});
  ASSERT_TRUE(proxy.ok());
  extra_env_["HTTPS_PROXY"] = proxy.url();
  run_storm({60ms, 200, 1});
  EXPECT_EQ(watch.peers(), std::set<std::string>{kProxyEgress});
  EXPECT_GE(proxy.connects_to("127.0.0.1:" + std::to_string(discord_->port())), 2);
}

TEST_F(StormTest, SixtyClicksOnOnePollAt250ms) { run_storm({250ms, 60, 1}); }

TEST_F(StormTest, AThousandClicksOverFivePollsAt60ms) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' cost on a thousand TLS answers is not the network's";
  run_storm({60ms, 1000, 5});
}

// A region far from Discord's API: 600 members on one poll, and 1,000 over five polls, at 250 ms.
// The pool stays busy while clicks wait, whatever the round trip: every click is answered in its
// window, the names that fit listed and the rest told the poll is full.
TEST_F(StormTest, SixHundredClicksOnOnePollAt250ms) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' cost on six hundred TLS answers is not the network's";
  run_storm({250ms, 600, 1, true});
}

TEST_F(StormTest, AThousandClicksOverFivePollsAt250ms) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' cost on a thousand TLS answers is not the network's";
  run_storm({250ms, 1000, 5});
}

// Discord holds one click's callback 5 s (a connection gone quiet behind a NAT that dropped it
// would hold it as long); four members click the same poll 0.3 to 0.6 s later. Theirs are answered
// within their windows all the same, and once the held one has come back the poll lists all five.
TEST_F(StormTest, AnAnswerHeldBackDoesNotHoldTheClicksBehindIt) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  const auto [message_id, text] = post_poll("100");
  ASSERT_FALSE(message_id.empty());
  discord_->set_rest_delay(60ms);
  const std::string first = standin::snowflake_now(0);
  discord_->hold_request("POST", "/api/v10/interactions/" + first + "/", 5s);
  const auto t0 = std::chrono::steady_clock::now();
  discord_->dispatch("INTERACTION_CREATE",
                     standin::component_interaction(first, "tok-" + first, "attend", message_id, text, member(1)));
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> later;
  for (int i = 2; i <= 5; ++i) {
    // The clicks come at their own pace: 0.3, 0.4, 0.5 and 0.6 s after the first.
    std::this_thread::sleep_until(t0 + 300ms + (i - 2) * 100ms);
    const std::string id = standin::snowflake_now(static_cast<std::uint64_t>(i));
    later.emplace_back(id, std::chrono::steady_clock::now());
    discord_->dispatch("INTERACTION_CREATE",
                       standin::component_interaction(id, "tok-" + id, "attend", message_id, text, member(i)));
  }
  for (const auto& [id, sent] : later) {
    const auto callback = wait_callback(id, kAnswerWindow + 2s);
    ASSERT_TRUE(callback) << id << "\n" << bot_->output();
    // Decided after the stand-in's 60 ms hold; within the window it checked on arrival.
    EXPECT_LT(callback->answered - sent, kAnswerWindow) << id;
  }
  EXPECT_THAT(discord_->refused_callbacks(), testing::IsEmpty());
  const auto all_five = [&] {
    const auto text_now = discord_->message_content(message_id);
    if (!text_now) return false;
    const auto names = listed_under(*text_now, "Attending:");
    return std::set<std::string>(names.begin(), names.end()) == std::set<std::string>{"u1", "u2", "u3", "u4", "u5"} &&
           names.size() == 5;
  };
  EXPECT_TRUE(standin::FakeDiscord::wait_until(all_five, 10s))
      << discord_->message_content(message_id).value_or("(none)") << "\n" << bot_->output();
}

// Under a limit of 64 descriptors the pool plans within what is left beside the gateway, the
// endpoint and the logs: a storm of 200 at 60 ms is answered and listed whole, no dial fails for
// want of a descriptor, and afterwards a resume, a click and a /schedule are served.
TEST_F(StormTest, WithFewDescriptorsAStormIsAnsweredWholeAndTheBotServesOn) {
  char dir[] = "/tmp/e2e-nofile-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string wrapper = std::string(dir) + "/bot";
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\nexec prlimit --nofile=64:64 " << bot_binary() << "\n";
  }
  ::chmod(wrapper.c_str(), 0700);
  run_storm({60ms, 200, 1}, wrapper);
  std::filesystem::remove_all(dir);
  if (HasFatalFailure()) return;
  EXPECT_THAT(bot_->output(), testing::Not(testing::HasSubstr("no file descriptor left"))) << bot_->output();

  discord_->set_rest_delay(0ms);
  discord_->drop_gateway();
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->resume_count() == 1 && discord_->session_ready(); }))
      << bot_->output();
  const auto [message_id, text] = post_poll("300");
  ASSERT_FALSE(message_id.empty());
  const std::string id = standin::snowflake_now(5000);
  discord_->dispatch("INTERACTION_CREATE",
                     standin::component_interaction(id, "tok-" + id, "attend", message_id, text, member(7)));
  const auto answer = wait_callback(id);
  ASSERT_TRUE(answer) << bot_->output();
  EXPECT_EQ(answer->body["type"], 7);
}

// A /schedule in the middle of a storm waits for no click: it is answered within two round
// trips of its arrival (one for its own answer, one for a connection of the pool to come free).
TEST_F(StormTest, AScheduleDuringAStormIsAnsweredAtOnce) {
  constexpr auto kHold = 60ms;
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  const auto [message_id, text] = post_poll("100");
  ASSERT_FALSE(message_id.empty());
  discord_->set_rest_delay(kHold);
  std::vector<json> clicks;
  for (int i = 0; i < 200; ++i) {
    const std::string id = standin::snowflake_now(static_cast<std::uint64_t>(i));
    clicks.push_back(standin::component_interaction(id, "tok-" + id, "attend", message_id, text, member(i + 1)));
  }
  discord_->dispatch_batch("INTERACTION_CREATE", std::move(clicks));
  // Into the storm: the first click's answer is back and the batch of the others is out.
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->callbacks().size() >= 2; }));
  const std::string schedule_id = standin::snowflake_now(1000);
  const auto sent = std::chrono::steady_clock::now();
  discord_->dispatch("INTERACTION_CREATE",
                     standin::command_interaction(schedule_id, "tok-s", "schedule", "Sunday", member(0)));
  ASSERT_TRUE(wait_callback(schedule_id)) << bot_->output();
  const auto latency = std::chrono::steady_clock::now() - sent;
  // Two round trips and 100 ms on an idle machine; a loaded one gets more. Under a sanitizer the
  // time is the sanitizer's, not the network's: there it must only be within its window (the
  // tree before this design answered it only after every click of the storm, 3 s later).
  const auto budget = kSanitized ? std::chrono::milliseconds(kAnswerWindow) : 2 * kHold + 400ms;
  EXPECT_LT(latency, budget) << std::chrono::duration_cast<std::chrono::milliseconds>(latency).count() << " ms";
}

// On loopback, with nothing held, a burst far above any former queue bound is answered whole.
TEST_F(StormTest, ABurstOfTwoThousandClicksIsAnsweredWhole) {
  // Under a sanitizer the bot handles a few hundred clicks a second: a burst above the old bound
  // does not fit one window there, whatever the design.
  if (kSanitized) GTEST_SKIP() << "the sanitizers' cost on two thousand answers is not the bot's";
  constexpr int kClicks = 2000;
  constexpr int kPolls = 20;
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  std::vector<std::pair<std::string, std::string>> polls;
  for (int p = 0; p < kPolls; ++p) {
    polls.push_back(post_poll(std::to_string(100 + p)));
    ASSERT_FALSE(polls.back().first.empty());
  }
  std::vector<json> clicks;
  std::set<std::string> ids;
  for (int i = 0; i < kClicks; ++i) {
    const auto& [message_id, text] = polls[static_cast<std::size_t>(i % kPolls)];
    const std::string id = standin::snowflake_now(static_cast<std::uint64_t>(i));
    ids.insert(id);
    clicks.push_back(standin::component_interaction(id, "tok-" + id, "attend", message_id, text, member(i % 100 + 1)));
  }
  discord_->dispatch_batch("INTERACTION_CREATE", std::move(clicks));
  const auto answered = [&] {
    std::size_t n = 0;
    for (const auto& c : discord_->callbacks()) n += ids.count(c.interaction_id);
    return n;
  };
  EXPECT_TRUE(standin::FakeDiscord::wait_until([&] { return answered() == ids.size(); }, kAnswerWindow + 2s))
      << answered() << " of " << ids.size() << "\n" << bot_->output();
  EXPECT_THAT(discord_->refused_callbacks(), testing::IsEmpty());
  EXPECT_THAT(bot_->output(), testing::Not(testing::HasSubstr("interactions dropped")));
}

}  // namespace
}  // namespace e2e
