// SIGINT and SIGTERM: after start-up they end the process with status 0 and no further output;
// during start-up they keep their default action.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/bot_fixture.h"

namespace e2e {
namespace {

class SignalTest : public BotTest, public testing::WithParamInterface<int> {};

TEST_P(SignalTest, AfterStartUpEndsWithStatusZeroAndNoOutput) {
  const int sig = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_and_wait_ready());
  // The handlers go in right after the success record; a signal before that would rightly kill.
  ASSERT_TRUE(bot_->wait_until_catches({SIGINT, SIGTERM}, kStartDeadline));
  // Frames are handled in order, so once this is answered everything before it (READY and what
  // the client logs about it) is done; the session is then quiet, heartbeats are 41 s apart.
  discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("9401", "tok-9401", "schedule", "now",
                                                                        standin::Member{}));
  ASSERT_TRUE(wait_callback("9401")) << bot_->output();
  const std::string before = bot_->output();
  const auto lines = bot_->lines();
  const long success = BotProcess::index_of_log(lines, "INFO", "bot startet successfully");
  ASSERT_GE(success, 0) << before;
  for (std::size_t i = static_cast<std::size_t>(success) + 1; i < lines.size(); ++i) {
    const auto log = parse_log_line(lines[i]);
    EXPECT_TRUE(log && log->level == "INFO") << "after start-up: " << lines[i];
  }

  bot_->send_signal(sig);
  const auto status = bot_->wait_exit(kExitDeadline);
  ASSERT_TRUE(status) << "still running after the signal";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << BotProcess::describe_status(*status);
  EXPECT_EQ(bot_->output(), before);
  // The session is not closed on the way out.
  EXPECT_EQ(discord_->client_close_codes().size(), 0u);
}

TEST_P(SignalTest, DuringStartUpKeepsTheDefaultAction) {
  const int sig = GetParam();
  discord_->hold_gateway_lookup(true);
  ASSERT_NO_FATAL_FAILURE(start(bot_env()));
  ASSERT_TRUE(standin::FakeDiscord::wait_until(
      [&] {
        const auto requests = discord_->requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const auto& r) { return r.method == "GET" && r.target == "/api/v10/gateway/bot"; });
      },
      kStartDeadline))
      << bot_->output();

  bot_->send_signal(sig);
  const auto status = bot_->wait_exit(kExitDeadline);
  ASSERT_TRUE(status) << "still running after the signal";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << BotProcess::describe_status(*status);
  EXPECT_EQ(records(), (std::vector<std::string>{"INFO getting config", "INFO defining intents"}))
      << bot_->output();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& param) {
                           return param.param == SIGTERM ? std::string("SIGTERM") : std::string("SIGINT");
                         });

}  // namespace
}  // namespace e2e
