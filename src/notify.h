// systemd's service notifications (sd_notify(3)): readiness, a status line and the watchdog.
// Without NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discord/session_state.h"

namespace bot::notify {

// READY=1: start-up is over.
void ready();
// STATUS=<text>: what `systemctl status` shows.
void status(std::string_view text);
// WATCHDOG=1: the event loops are alive (the client calls it only while both turn).
void watchdog();
// Half the watchdog period the service manager asks for (WatchdogSec=), the rate at which
// watchdog() should be called; zero when no watchdog is set.
std::chrono::milliseconds watchdog_interval();

// The status line for a gateway session state. `close_code` and `close_reason` are read only
// for fatally_closed, where the process stays up serving nothing and this line is what the
// operator sees in `systemctl status`; `identify_wait` only for disconnected, where it says
// until when (local time) the bot waits rather than identify again: for Discord's session
// starts, until Discord's reset.
std::string session_status_text(discord::SessionState state, std::uint16_t close_code,
                                std::string_view close_reason,
                                const std::optional<discord::IdentifyWait>& identify_wait = std::nullopt);

}  // namespace bot::notify
