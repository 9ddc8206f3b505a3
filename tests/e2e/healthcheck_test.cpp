// `attendance-bot healthcheck`, the container's health check, as the built binary runs it: against
// the running bot's own endpoint, against the port of a bot that is gone and one that never
// answers, with the endpoint's setting missing or malformed; and arguments it does not know.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "e2e/bot_fixture.h"
#include "e2e/http_get.h"

namespace e2e::healthcheck {
namespace {

using testing::HasSubstr;

// The probe's own deadline (ops::kProbeTimeout), and what a loaded machine may add to it.
constexpr auto kProbeTimeout = 2000ms;
constexpr auto kRunDeadline = kProbeTimeout + 5s;

struct Ran {
  int status = -1;  // the exit status, 128 + the signal for a killed process
  std::string err;  // standard error
  std::chrono::steady_clock::duration took{};
};

// Runs the binary under test with `args` and exactly `env`, to its end (killed at kRunDeadline).
Ran run_bot(const std::vector<std::string>& args, Env env) {
  pass_sanitizer_options(env);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::string binary = bot_binary();
  std::vector<std::string> words = {binary};
  words.insert(words.end(), args.begin(), args.end());
  const SpawnWords argv(std::move(words));
  const auto envp = SpawnWords::environment(env);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Ran ran;
  if (rc != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "posix_spawn " << binary << ": " << std::generic_category().message(rc);
    return ran;
  }
  const auto deadline = start + kRunDeadline;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "the healthcheck still runs after " << kRunDeadline.count() << " ms";
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const int status = reap(pid);
  ran.took = std::chrono::steady_clock::now() - start;
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

class HealthcheckTest : public BotTest {};

TEST_F(HealthcheckTest, HealthyWhileTheBotRunsThenNot) {
  const std::uint16_t port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Env env = bot_env();
  env["METRICS_ADDRESS"] = listen;
  ASSERT_NO_FATAL_FAILURE(start(env));
  ASSERT_TRUE(bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline)) << bot_->output();

  // The address the bot listens at, and the wildcard a container's setting may name, which the
  // probe asks on loopback.
  for (const std::string& address : {listen, "0.0.0.0:" + std::to_string(port)}) {
    const Ran ran = run_bot({"healthcheck"}, {{"METRICS_ADDRESS", address}});
    EXPECT_EQ(ran.status, 0) << address << ": " << ran.err;
    EXPECT_EQ(ran.err, "") << address;
  }

  bot_.reset();
  const Ran ran = run_bot({"healthcheck"}, {{"METRICS_ADDRESS", listen}});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "healthcheck: connect " + listen + ": Connection refused\n");
}

TEST_F(HealthcheckTest, APortThatNeverAnswersFailsWithinTheDeadline) {
  // Listening, never accepting: the kernel completes the connection and nothing ever answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  const Ran ran = run_bot({"healthcheck"}, {{"METRICS_ADDRESS", address}});
  ::close(fd);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "healthcheck: answer from " + address + ": no answer within 2000 ms\n");
  EXPECT_GE(ran.took, kProbeTimeout);
}

TEST_F(HealthcheckTest, WithoutAUsableSettingFailsSayingWhy) {
  const struct {
    std::optional<std::string> setting;
    std::string says;
  } cases[] = {
      {std::nullopt, "healthcheck: METRICS_ADDRESS is not set: the bot serves no /healthz\n"},
      {"", "healthcheck: METRICS_ADDRESS is not set: the bot serves no /healthz\n"},
      {"localhost:9464",
       "healthcheck: METRICS_ADDRESS: want a numeric IPv4 address or a bracketed IPv6 one before the port, "
       "got \"localhost:9464\"\n"},
      {"127.0.0.1:0", "healthcheck: METRICS_ADDRESS: want a port of 1-65535, got \"127.0.0.1:0\"\n"},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.setting) env["METRICS_ADDRESS"] = *c.setting;
    const Ran ran = run_bot({"healthcheck"}, env);
    EXPECT_EQ(ran.status, 1) << c.setting.value_or("(unset)");
    EXPECT_EQ(ran.err, c.says);
  }
}

TEST_F(HealthcheckTest, AnyOtherArgumentIsAUsageErrorBeforeAnythingStarts) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"health"}, {"healthcheck", "now"}, {""}}) {
    const Ran ran = run_bot(args, bot_env());
    EXPECT_EQ(ran.status, 2) << args[0];
    EXPECT_EQ(ran.err, "usage: attendance-bot [healthcheck]\n") << args[0];
  }
  EXPECT_TRUE(discord_->requests().empty());
}

}  // namespace
}  // namespace e2e::healthcheck
