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

TEST(Notify, NothingHappensWithoutOrWithAnUnusableSocketName) {
  for (const char* name : {static_cast<const char*>(nullptr), "", "relative/path", "vsock:2:1234"}) {
    const ScopedEnv socket_name("NOTIFY_SOCKET", name);
    bot::notify::ready();  // must neither crash nor block
  }
}

}  // namespace
