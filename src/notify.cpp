#include "notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace bot::notify {

// sd_notify's first argument: keep NOTIFY_SOCKET and WATCHDOG_USEC in the environment, since
// every later call needs them again.
constexpr int kKeepEnvironment = 0;

void ready() { sd_notify(kKeepEnvironment, "READY=1"); }

void status(std::string_view text) {
  // One line: a line feed would start another assignment in the notification.
  std::string message = "STATUS=";
  for (const char c : text) message.push_back(c == '\n' ? ' ' : c);
  sd_notify(kKeepEnvironment, message.c_str());
}

void watchdog() { sd_notify(kKeepEnvironment, "WATCHDOG=1"); }

std::chrono::milliseconds watchdog_interval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(kKeepEnvironment, &usec) <= 0 || usec == 0) return std::chrono::milliseconds{0};
  // Rounded up, so a period under 2 ms still gets a tick rather than none.
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(usec / 2));
}

std::string session_status_text(discord::SessionState state, std::uint16_t close_code,
                                std::string_view close_reason) {
  switch (state) {
    case discord::SessionState::disconnected:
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
