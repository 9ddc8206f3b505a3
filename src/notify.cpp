#include "notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace bot::notify {

void ready() { sd_notify(0, "READY=1"); }

void status(std::string_view text) {
  // One line: a line feed would start another assignment in the notification.
  std::string message = "STATUS=";
  for (const char c : text) message.push_back(c == '\n' ? ' ' : c);
  sd_notify(0, message.c_str());
}

void watchdog() { sd_notify(0, "WATCHDOG=1"); }

std::chrono::milliseconds watchdog_interval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::chrono::milliseconds{0};
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec / 2));
}

}  // namespace bot::notify
