// When the client's io loop counts as turning: one definition for the client's own check, the
// systemd watchdog's pings and the operators' /healthz.
#pragma once

#include <chrono>

namespace discord {

// How often the io loop stamps its turn when nothing asks for more often: a check a second costs
// nothing and tells a wedge within seconds.
inline constexpr std::chrono::milliseconds kLoopTick{1000};
// A loop whose last stamp is older than this many tick intervals is wedged. The stamp is a
// timer's handler on the loop itself, so on a busy host it may run an interval or two late
// without anything being wrong; five still tells a wedge within seconds.
inline constexpr int kLoopStaleTicks = 5;

// Whether a loop last stamped at `last_turn`, stamping every `tick`, still turns at `now`.
inline bool loop_turns(std::chrono::steady_clock::time_point last_turn, std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::duration tick) {
  return now - last_turn <= kLoopStaleTicks * tick;
}

}  // namespace discord
