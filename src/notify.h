// systemd's service notifications (sd_notify(3)): readiness, a status line and the watchdog.
// Without NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

#include <chrono>
#include <string_view>

namespace bot::notify {

// READY=1: start-up is over.
void ready();
// STATUS=<text>: what `systemctl status` shows.
void status(std::string_view text);
// WATCHDOG=1: the event loop is alive.
void watchdog();
// Half the watchdog period the service manager asks for (WatchdogSec=), the rate at which
// watchdog() should be called; zero when no watchdog is set.
std::chrono::milliseconds watchdog_interval();

}  // namespace bot::notify
