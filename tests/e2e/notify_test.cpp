// systemd's notifications from the real binary: NOTIFY_SOCKET points at a datagram socket of
// this test, which records every message with what the bot had written to stderr by then.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "e2e/bot_fixture.h"
#include "notify.h"

namespace e2e {
namespace {

using discord::SessionState;
using testing::ElementsAre;
using testing::IsEmpty;

// ---- the status line, as a pure function ----

struct StatusTextCase {
  SessionState state;
  std::uint16_t close_code;
  std::string close_reason;
  std::string expected;
};

TEST(SessionStatusText, NamesEveryStateAndTheCloseThatEndedTheSession) {
  const std::vector<StatusTextCase> cases = {
      {SessionState::connecting, 0, "", "connecting to the gateway"},
      {SessionState::identifying, 0, "", "identifying with the gateway"},
      {SessionState::resuming, 0, "", "resuming the gateway session"},
      {SessionState::active, 0, "", "connected"},
      {SessionState::disconnected, 0, "", "disconnected from the gateway, reconnecting"},
      // Code and reason are only shown when the session is over for good.
      {SessionState::active, 4000, "Unknown error", "connected"},
      {SessionState::fatally_closed, 4004, "Authentication failed.",
       "closed for good: code 4004 (Authentication failed.); restart after fixing the cause"},
      {SessionState::fatally_closed, 4014, "Disallowed intent(s).",
       "closed for good: code 4014 (Disallowed intent(s).); restart after fixing the cause"},
      {SessionState::fatally_closed, 4010, "", "closed for good: code 4010; restart after fixing the cause"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bot::notify::session_status_text(c.state, c.close_code, c.close_reason), c.expected)
        << "state " << static_cast<int>(c.state) << ", code " << c.close_code;
  }
}

// ---- the binary against a notification socket ----

// Every message is read as it arrives; a blocked reader would make the bot's pings look late.
inline constexpr std::chrono::milliseconds kReceiveStep = 20ms;

struct Notification {
  std::string text;
  std::chrono::steady_clock::time_point at;
  std::string stderr_before;  // everything the bot had written to stderr when it arrived
};

// An AF_UNIX datagram socket bound at a path, with a thread that receives from it.
class NotifyListener {
 public:
  using Snapshot = std::function<std::string()>;

  NotifyListener(std::string path, Snapshot snapshot) : path_(std::move(path)), snapshot_(std::move(snapshot)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) {
      error_ = "socket: " + std::string(std::strerror(errno));
      return;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error_ = "bind " + path_ + ": " + std::strerror(errno);
      return;
    }
    reader_ = std::thread([this] { receive_all(); });
  }

  ~NotifyListener() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  std::vector<Notification> all() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  // The texts received so far that start with `prefix` ("STATUS=", "WATCHDOG=1", ...).
  std::vector<std::string> texts(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& n : all()) {
      if (n.text.rfind(prefix, 0) == 0) out.push_back(n.text);
    }
    return out;
  }

  bool wait_for(const std::function<bool(const std::vector<Notification>&)>& pred,
                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(received_); });
  }

  bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout) const {
    return wait_for(
        [&](const std::vector<Notification>& all) {
          return std::any_of(all.begin(), all.end(), [&](const Notification& n) { return n.text == text; });
        },
        timeout);
  }

 private:
  void receive_all() {
    char buf[4096];
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(kReceiveStep.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) continue;
      Notification notification{std::string(buf, static_cast<std::size_t>(n)), std::chrono::steady_clock::now(),
                                snapshot_()};
      {
        std::lock_guard lock(mu_);
        received_.push_back(std::move(notification));
      }
      cv_.notify_all();
    }
  }

  const std::string path_;
  const Snapshot snapshot_;
  int fd_ = -1;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::thread reader_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Notification> received_;  // guarded by mu_
};

class NotifyTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    char dir[] = "/tmp/e2e-notify-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    listener_ = std::make_unique<NotifyListener>(dir_ + "/notify", [this] {
      std::lock_guard lock(bot_mu_);
      return bot_ ? bot_->output() : std::string();
    });
    ASSERT_EQ(listener_->error(), "");
  }

  void TearDown() override {
    listener_.reset();
    {
      std::lock_guard lock(bot_mu_);
      bot_.reset();
    }
    BotTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // bot_env() with NOTIFY_SOCKET at the listener.
  Env notified_env() const {
    Env env = bot_env();
    env["NOTIFY_SOCKET"] = listener_->path();
    return env;
  }

  // Like BotTest::start, but bot_ is set under the lock the listener's snapshot takes.
  void start_notified(const Env& env) {
    std::string error;
    auto bot = BotProcess::spawn(bot_binary(), env, error);
    ASSERT_TRUE(bot) << error;
    std::lock_guard lock(bot_mu_);
    bot_ = std::move(bot);
  }

  void wait_ready(const Env& env) {
    ASSERT_NO_FATAL_FAILURE(start_notified(env));
    ASSERT_TRUE(bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline)) << bot_->output();
    ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline));
  }

  // Posts a poll and waits for its answer.
  void schedule(const std::string& interaction_id) {
    discord_->dispatch("INTERACTION_CREATE",
                       standin::command_interaction(interaction_id, "tok-" + interaction_id, "schedule",
                                                    "Friday 8pm", standin::Member{}));
    ASSERT_TRUE(wait_callback(interaction_id)) << bot_->output();
  }

  std::string dir_;
  std::mutex bot_mu_;  // bot_ as the listener's thread reads it
  std::unique_ptr<NotifyListener> listener_;
};

bool has_record(const std::string& output, const std::string& level, const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl = output.find('\n'); nl != std::string::npos; nl = output.find('\n', start)) {
    lines.push_back(output.substr(start, nl - start));
    start = nl + 1;
  }
  return BotProcess::index_of_log(lines, level, text) >= 0;
}

TEST_F(NotifyTest, ReadyComesOnceAfterTheStartLineAndStatusFollowsTheSessionThroughAResume) {
  ASSERT_NO_FATAL_FAILURE(wait_ready(notified_env()));
  ASSERT_TRUE(listener_->wait_for_text("READY=1", kEventDeadline)) << bot_->output();
  ASSERT_TRUE(listener_->wait_for_text("STATUS=connected", kEventDeadline)) << bot_->output();

  // The bot writes its start line before it says READY=1, so the line is in the pipe by the
  // time the message arrives; no STATUS= or READY=1 comes before the client exists.
  const auto at_start = listener_->all();
  const auto ready = std::find_if(at_start.begin(), at_start.end(),
                                  [](const Notification& n) { return n.text == "READY=1"; });
  ASSERT_NE(ready, at_start.end());
  EXPECT_TRUE(has_record(ready->stderr_before, "INFO", "bot startet successfully")) << ready->stderr_before;
  for (const auto& n : at_start) {
    EXPECT_TRUE(has_record(n.stderr_before, "INFO", "defining intents")) << n.text;
  }
  EXPECT_THAT(listener_->texts("STATUS="),
              ElementsAre("STATUS=connecting to the gateway", "STATUS=identifying with the gateway",
                          "STATUS=connected"));

  // A dropped connection is resumed, and the status line says so.
  discord_->drop_gateway();
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->resume_count() == 1; }, kEventDeadline))
      << bot_->output();
  ASSERT_TRUE(listener_->wait_for(
      [](const std::vector<Notification>& all) {
        return std::count_if(all.begin(), all.end(),
                             [](const Notification& n) { return n.text == "STATUS=connected"; }) == 2;
      },
      kEventDeadline))
      << bot_->output();
  auto statuses = listener_->texts("STATUS=");
  statuses.erase(statuses.begin(), statuses.begin() + 3);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "STATUS=connected");
  EXPECT_THAT(statuses, testing::Contains("STATUS=resuming the gateway session"));
  EXPECT_THAT(statuses, testing::Not(testing::Contains("STATUS=identifying with the gateway")));

  // Readiness is said once; without WATCHDOG_USEC nothing pings.
  EXPECT_THAT(listener_->texts("READY="), ElementsAre("READY=1"));
  EXPECT_THAT(listener_->texts("WATCHDOG="), IsEmpty());
}

TEST_F(NotifyTest, SessionClosedForGoodShowsTheCodeAndReasonWhileTheProcessStaysUp) {
  Env env = notified_env();
  env["DISCORD_TOKEN"] = token_ + "stale";
  ASSERT_NO_FATAL_FAILURE(start_notified(env));
  const std::string expected =
      "STATUS=closed for good: code 4004 (Authentication failed.); restart after fixing the cause";
  ASSERT_TRUE(listener_->wait_for_text(expected, kStartDeadline)) << bot_->output();
  // The close comes on the io thread, READY=1 from the main thread: either may come first.
  ASSERT_TRUE(listener_->wait_for_text("READY=1", kStartDeadline)) << bot_->output();
  EXPECT_EQ(listener_->texts("STATUS=").back(), expected);
  EXPECT_THAT(listener_->texts("READY="), ElementsAre("READY=1"));
  EXPECT_EQ(bot_->wait_exit(0ms), std::nullopt) << "the process must stay up after a fatal close";
}

// No session start left by Discord's count at start: READY=1 all the same, the status line
// says until when, and after Discord's reset the bot identifies and says so.
TEST_F(NotifyTest, NoSessionStartsLeftSaysUntilWhenThenIdentifiesAfterDiscordsReset) {
  constexpr auto kReset = 3s;
  discord_->set_session_start_limit(discord::Timeouts::kSessionStartReserve, kReset);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start_notified(notified_env()));
  const std::string waiting = "STATUS=waiting: session starts used up by Discord's count (" +
                              std::to_string(discord::Timeouts::kSessionStartReserve) + " left), next identify at ";
  ASSERT_TRUE(listener_->wait_for(
      [&](const std::vector<Notification>& all) {
        return std::any_of(all.begin(), all.end(), [&](const Notification& n) { return n.text.rfind(waiting, 0) == 0; });
      },
      kStartDeadline))
      << bot_->output();
  ASSERT_TRUE(listener_->wait_for_text("READY=1", kStartDeadline)) << bot_->output();
  EXPECT_EQ(discord_->identify_count(), 0);
  EXPECT_NE(bot_->output().find(" ERROR session starts used up, waiting for Discord's reset until="), std::string::npos)
      << bot_->output();
  ASSERT_TRUE(listener_->wait_for_text("STATUS=connected", kReset + kStartDeadline)) << bot_->output();
  EXPECT_GE(std::chrono::steady_clock::now() - started, kReset);
  EXPECT_EQ(discord_->identify_count(), 1);
  EXPECT_EQ(bot_->wait_exit(0ms), std::nullopt);
}

TEST_F(NotifyTest, WatchdogPingsAtHalfThePeriodWhileAListenerIsBlocked) {
  // systemd's WatchdogSec=, as it passes it on.
  constexpr std::chrono::milliseconds kPeriod = 600ms;
  // The callback route holds the listener's REST call this long; pings are counted over the
  // first part of it, while the listener certainly still waits.
  constexpr std::chrono::milliseconds kBlocked = 3s;
  constexpr std::chrono::milliseconds kWindow = 2400ms;
  constexpr auto kInterval = kPeriod / 2;

  Env env = notified_env();
  env["WATCHDOG_USEC"] = std::to_string(std::chrono::microseconds(kPeriod).count());
  ASSERT_NO_FATAL_FAILURE(wait_ready(env));

  standin::CannedResponse slow;
  slow.status = 204;
  slow.delay = kBlocked;
  discord_->queue_response("POST", "/api/v10/interactions/", slow);
  discord_->dispatch("INTERACTION_CREATE",
                     standin::command_interaction("7001", "tok-7001", "schedule", "Friday 8pm", standin::Member{}));
  ASSERT_TRUE(standin::FakeDiscord::wait_until(
      [&] {
        const auto requests = discord_->requests();
        return std::any_of(requests.begin(), requests.end(), [](const standin::RecordedRequest& r) {
          return r.method == "POST" && r.target.find("/interactions/7001/") != std::string::npos;
        });
      },
      kEventDeadline))
      << bot_->output();
  const auto blocked_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(blocked_from + kWindow);  // the window itself is what is measured

  std::vector<std::chrono::steady_clock::time_point> pings;
  for (const auto& n : listener_->all()) {
    if (n.text == "WATCHDOG=1" && n.at >= blocked_from && n.at <= blocked_from + kWindow) pings.push_back(n.at);
  }
  const auto expected = kWindow / kInterval;  // 8
  EXPECT_GE(static_cast<long>(pings.size()), expected / 2) << "pings stopped while the listener waited";
  EXPECT_LE(static_cast<long>(pings.size()), expected * 2 + 1) << "pings far faster than asked";
  // No gap a service manager with this WatchdogSec= would take for a hang.
  auto last = blocked_from;
  for (const auto at : pings) {
    EXPECT_LT(at - last, kPeriod);
    last = at;
  }
  EXPECT_LT(blocked_from + kWindow - last, kPeriod);
}

TEST_F(NotifyTest, WatchdogMeantForAnotherProcessIsIgnored) {
  Env env = notified_env();
  env["WATCHDOG_USEC"] = "100000";
  env["WATCHDOG_PID"] = "1";  // the service manager asks another process to ping
  ASSERT_NO_FATAL_FAILURE(wait_ready(env));
  ASSERT_TRUE(listener_->wait_for_text("READY=1", kEventDeadline));
  // Several periods of 100 ms: the bot's own pings would have come by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_THAT(listener_->texts("WATCHDOG="), IsEmpty());
}

// Without a service manager listening the bot behaves as ever: the same log, a poll answered,
// nothing at the test's socket.
TEST_F(NotifyTest, WithoutANotifySocketNothingIsSentAndNothingChanges) {
  struct Case {
    std::string name;
    std::optional<std::string> notify_socket;  // nothing: unset
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt},
      {"nobody listening", dir_ + "/nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_standin();
    Env env = bot_env();
    env["WATCHDOG_USEC"] = "100000";
    if (c.notify_socket) env["NOTIFY_SOCKET"] = *c.notify_socket;
    ASSERT_NO_FATAL_FAILURE(wait_ready(env));
    ASSERT_NO_FATAL_FAILURE(schedule("8001"));

    std::vector<std::string> startup;
    for (const auto& record : records()) {
      if (record.rfind("INFO gateway ", 0) != 0) startup.push_back(record);
    }
    std::vector<std::string> expected;
    for (const auto& message : kStartupMessages) expected.push_back("INFO " + message);
    EXPECT_EQ(startup, expected) << bot_->output();
    EXPECT_THAT(listener_->all(), IsEmpty());

    std::lock_guard lock(bot_mu_);
    bot_.reset();
  }
}

}  // namespace
}  // namespace e2e
