// The notification protocol itself: where the datagram goes and how the watchdog period is read.
#include "notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const char* value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    if (value != nullptr) {
      ::setenv(key, value, 1);
    } else {
      ::unsetenv(key);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(key_, old_->c_str(), 1);
    } else {
      ::unsetenv(key_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* key_;
  std::optional<std::string> old_;
};

TEST(Notify, AbstractSocketNameGetsTheDatagram) {
  const std::string name = "@attendance-bot-notify-test-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  address.sun_path[0] = '\0';
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  {
    const ScopedEnv socket_name("NOTIFY_SOCKET", name.c_str());
    bot::notify::status("line one\nline two");
    bot::notify::ready();
  }
  char buf[256];
  const ssize_t n1 = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n1, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n1)), "STATUS=line one line two");
  const ssize_t n2 = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n2, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n2)), "READY=1");
  ::close(fd);
}

TEST(Notify, WatchdogIntervalIsHalfThePeriodForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* usec;
    const char* pid;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0ms}, {"30000000", nullptr, 15000ms}, {"30000000", self.c_str(), 15000ms},
      {"30000000", "1", 0ms},  {"0", nullptr, 0ms},            {"12abc", nullptr, 0ms},
      {"", nullptr, 0ms},      {"-5", nullptr, 0ms},           {"1000", nullptr, 1ms},
      {"30000000", "x", 0ms},
  };
  for (const auto& c : cases) {
    const ScopedEnv usec("WATCHDOG_USEC", c.usec);
    const ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(bot::notify::watchdog_interval(), c.expected)
        << (c.usec ? c.usec : "(unset)") << " / " << (c.pid ? c.pid : "(unset)");
  }
}

// A datagram socket bound at `name` (a path, relative or absolute) that never blocks on recv.
class Receiver {
 public:
  explicit Receiver(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    bound_ = fd_ >= 0 && name.size() < sizeof(address.sun_path) &&
             ::bind(fd_, reinterpret_cast<const sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
  }
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
    if (bound_) ::unlink(name_.c_str());
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool bound() const { return bound_; }
  // The next datagram already queued, or nothing.
  std::optional<std::string> take() {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// Names systemd never hands a service of ours (relative paths, vsock addresses) are ignored
// even when a socket happens to answer to them from the working directory; the same socket
// named by its absolute path gets the datagram, so it would have seen one had it been sent.
TEST(Notify, NothingHappensWithoutOrWithAnUnusableSocketName) {
  const auto dir = std::filesystem::temp_directory_path() / ("notify-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "relative");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  {
    Receiver relative("relative/path");
    Receiver vsock("vsock:2:1234");
    ASSERT_TRUE(relative.bound());
    ASSERT_TRUE(vsock.bound());
    for (const char* name : {static_cast<const char*>(nullptr), "", "relative/path", "vsock:2:1234"}) {
      const ScopedEnv socket_name("NOTIFY_SOCKET", name);
      bot::notify::ready();
      bot::notify::status("x");
    }
    // Sent synchronously: had anything been sent, it would be queued by now.
    EXPECT_EQ(relative.take(), std::nullopt);
    EXPECT_EQ(vsock.take(), std::nullopt);

    const std::string absolute = (dir / "relative/path").string();
    const ScopedEnv socket_name("NOTIFY_SOCKET", absolute.c_str());
    bot::notify::ready();
    EXPECT_EQ(relative.take(), std::optional<std::string>("READY=1"));
  }
  // A name too long for sockaddr_un is skipped, not cut short onto another socket.
  {
    const std::string name = "/tmp/" + std::string(200, 'n');
    const ScopedEnv socket_name("NOTIFY_SOCKET", name.c_str());
    bot::notify::ready();
  }
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}

TEST(SessionStatusText, SaysUntilWhenTheIdentifyBudgetHoldsTheBotBack) {
  struct ZoneReread {
    ~ZoneReread() { ::tzset(); }  // runs last, once `tz` restored the process's own zone
  } const reread;
  const ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // 2026-12-26 04:12:00 UTC, and a moment before it: the line rounds up, never promising early.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1798258320));
  const discord::IdentifyWait wait{at - 300ms, 900, 24h};
  EXPECT_EQ(bot::notify::session_status_text(discord::SessionState::disconnected, 0, "", wait),
            "waiting: identify budget used (900 in 24 h), next identify at 2026-12-26 04:12:00");
  // Without a hold the line is the usual one; a hold means nothing once the state moved on.
  EXPECT_EQ(bot::notify::session_status_text(discord::SessionState::disconnected, 0, "", std::nullopt),
            "disconnected from the gateway, reconnecting");
  EXPECT_EQ(bot::notify::session_status_text(discord::SessionState::connecting, 0, "", wait),
            "connecting to the gateway");
}

}  // namespace
