// The real binary keeping its gateway session by Discord's rules: Discord's own count of
// session starts across restarts, and a resume host that is down.
#include <gtest/gtest.h>

#include <iostream>

#include "discord/timeouts.h"
#include "e2e/bot_fixture.h"

namespace e2e {
namespace {

constexpr const char* kStartsUsedUp = "session starts used up, waiting for Discord's reset";

// How many ERROR records about the session starts the bot wrote, its attributes aside.
int starts_used_up_lines(const std::vector<std::string>& all) {
  int n = 0;
  for (const auto& line : all) {
    const auto log = parse_log_line(line);
    n += log && log->level == "ERROR" && log->text.rfind(kStartsUsedUp, 0) == 0 ? 1 : 0;
  }
  return n;
}

// Session after session ended 1 s after READY (the stand-in's 4 session starts left for the
// day), then a restart: no process identifies past Discord's count, so Discord never resets
// the token; each waits instead, with the process up. The backoff is the real one: the second
// Identify comes about 5 s after the first.
TEST_F(BotTest, RestartsNeverIdentifyPastDiscordsRemainingSessionStarts) {
  constexpr int kRemaining = 4;
  constexpr auto kSpendDeadline = 30s;  // two identifies 5-7 s apart, with the margin of start-up
  discord_->set_session_start_limit(kRemaining, 1h);
  discord_->set_end_sessions_after_ready(1s, standin::SessionEnd::invalid_session);
  ASSERT_NO_FATAL_FAILURE(start(bot_env()));
  ASSERT_TRUE(bot_->wait_for_lines([](const auto& all) { return starts_used_up_lines(all) == 1; }, kSpendDeadline))
      << bot_->output();
  const int spent = discord_->identify_count();
  EXPECT_EQ(spent, kRemaining - discord::Timeouts::kSessionStartReserve);
  EXPECT_FALSE(discord_->token_reset());
  EXPECT_EQ(bot_->wait_exit(0ms), std::nullopt) << "the process stays up";

  // The unit restarts the process (or an operator does): the new one reads Discord's count
  // and waits at once.
  const int connections = discord_->gateway_connections();
  bot_.reset();
  ASSERT_NO_FATAL_FAILURE(start(bot_env()));
  ASSERT_TRUE(bot_->wait_for_lines([](const auto& all) { return starts_used_up_lines(all) == 1; }, kStartDeadline))
      << bot_->output();
  ASSERT_TRUE(bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline)) << bot_->output();
  EXPECT_EQ(discord_->identify_count(), spent);
  EXPECT_EQ(discord_->gateway_connections(), connections) << "nothing dialed while no start is left";
  EXPECT_FALSE(discord_->token_reset());
  EXPECT_EQ(bot_->wait_exit(0ms), std::nullopt) << "the process stays up";
  int lookups = 0;
  for (const auto& request : discord_->requests()) lookups += request.target == "/api/v10/gateway/bot" ? 1 : 0;
  EXPECT_GE(lookups, 2) << "each process reads Discord's count at start";
}

// READY's resume_gateway_url refuses connections, the main address serves: the session is
// resumed through the main address, with no identify, well within 15 s of the drop.
TEST_F(BotTest, ResumeHostDownIsResumedThroughTheMainAddress) {
  constexpr auto kBudget = 15s;
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  discord_->set_refuse_connections(standin::GatewayPort::resume, true);
  const auto dropped = std::chrono::steady_clock::now();
  discord_->drop_gateway();
  ASSERT_TRUE(standin::FakeDiscord::wait_until(
      [&] { return discord_->resume_count() == 1 && discord_->session_ready(); }, kBudget + 5s))
      << bot_->output();
  const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dropped);
  std::cout << "resume host down: back on the session " << back.count() << " ms after the drop\n";
  RecordProperty("back_on_session_ms", static_cast<int>(back.count()));
  EXPECT_LE(back, kBudget);
  EXPECT_EQ(discord_->identify_count(), 1);
  EXPECT_EQ(discord_->gateway_connections_on(standin::GatewayPort::resume), 0);
  EXPECT_EQ(discord_->gateway_connections_on(standin::GatewayPort::main), 2);

  // And it serves again.
  discord_->dispatch("INTERACTION_CREATE",
                     standin::command_interaction("9001", "tok-9001", "schedule", "Friday 8pm", standin::Member{}));
  EXPECT_TRUE(wait_callback("9001")) << bot_->output();
}

}  // namespace
}  // namespace e2e
