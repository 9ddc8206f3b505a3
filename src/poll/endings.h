// How an interaction's answer ended, as the process's counters (metrics.h) count it: one place
// for both listeners.
#pragma once

#include <chrono>

#include "discord/types.h"
#include "metrics.h"

namespace attendance {

// Counts the ending of an interaction whose answer completed with `result` at `now`, and the
// latency of an applied one from the interaction's creation (its `deadline` less Discord's
// window). `poll_full`: the answer said that the poll has no room for the member's name.
void report_ending(metrics::Kind kind, const discord::AnswerResult& result,
                   std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now,
                   bool poll_full = false);

}  // namespace attendance
