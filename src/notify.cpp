#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace bot::notify {

namespace {

// One datagram to $NOTIFY_SOCKET, as sd_notify(3) describes the protocol: an AF_UNIX datagram
// socket at a path, or in the abstract namespace when the name starts with '@'. Written here
// rather than linked from libsystemd, whose shared library and the six it pulls in cost about
// 750 KiB of resident memory in a process that otherwise needs 12 MiB. Failures are silent: a
// service manager that cannot be told is no reason to stop serving.
void tell_manager(std::string_view message) {
  const char* name = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): nothing sets it
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  if (length >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, name, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    size);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
}

std::optional<std::uint64_t> env_number(const char* key) {
  const char* text = std::getenv(key);  // NOLINT(concurrency-mt-unsafe): nothing sets it
  if (text == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, ec] = std::from_chars(text, end, value);
  if (ec != std::errc{} || stop != end || stop == text) return std::nullopt;
  return value;
}

// Local wall-clock time to the second, rounded up: the line never names a moment before the
// one it promises.
std::string status_local_time(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::ceil<std::chrono::seconds>(at));
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace

void ready() { tell_manager("READY=1"); }

void status(std::string_view text) {
  // One line: a line feed would start another assignment in the notification.
  std::string message = "STATUS=";
  for (const char c : text) message.push_back(c == '\n' ? ' ' : c);
  tell_manager(message);
}

void watchdog() { tell_manager("WATCHDOG=1"); }

std::chrono::milliseconds watchdog_interval() {
  // sd_watchdog_enabled(3): WATCHDOG_USEC is the period; WATCHDOG_PID, when set, names the
  // process meant.
  const auto usec = env_number("WATCHDOG_USEC");
  if (!usec || *usec == 0) return std::chrono::milliseconds{0};
  if (std::getenv("WATCHDOG_PID") != nullptr) {  // NOLINT(concurrency-mt-unsafe): nothing sets it
    const auto meant = env_number("WATCHDOG_PID");
    if (!meant || *meant != static_cast<std::uint64_t>(::getpid())) return std::chrono::milliseconds{0};
  }
  // Rounded up, so a period under 2 ms still gets a tick rather than none.
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(*usec / 2));
}

std::string session_status_text(discord::SessionState state, std::uint16_t close_code,
                                std::string_view close_reason,
                                const std::optional<discord::IdentifyWait>& identify_wait) {
  switch (state) {
    case discord::SessionState::disconnected:
      if (identify_wait && identify_wait->limit == discord::IdentifyLimit::session_starts) {
        return "waiting: session starts used up by Discord's count (" + std::to_string(identify_wait->remaining) +
               " left), next identify at " + status_local_time(identify_wait->until);
      }
      if (identify_wait) {
        const auto hours = std::chrono::duration_cast<std::chrono::hours>(identify_wait->window).count();
        return "waiting: identify budget used (" + std::to_string(identify_wait->used) + " in " +
               std::to_string(hours) + " h), next identify at " + status_local_time(identify_wait->until);
      }
      return "disconnected from the gateway, reconnecting";
    case discord::SessionState::connecting:
      return "connecting to the gateway";
    case discord::SessionState::identifying:
      return "identifying with the gateway";
    case discord::SessionState::resuming:
      return "resuming the gateway session";
    case discord::SessionState::active:
      return "connected";
    case discord::SessionState::fatally_closed: {
      std::string text = "closed for good: code " + std::to_string(close_code);
      if (!close_reason.empty()) text.append(" (").append(close_reason).append(")");
      return text + "; restart after fixing the cause";
    }
  }
  return "unknown gateway state";
}

}  // namespace bot::notify
