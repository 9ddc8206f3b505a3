#include "poll/endings.h"

#include "discord/timeouts.h"

namespace attendance {
namespace {

// Discord's JSON error code for an interaction it no longer knows: answered past its window.
constexpr int kUnknownInteraction = 10062;
// The window the client gives each event's deadline: the deadline less it is the creation.
const std::chrono::milliseconds kInteractionWindow = discord::Timeouts{}.interaction_window;

metrics::Ending ending_of(const discord::AnswerResult& result, bool poll_full) {
  switch (result.outcome) {
    case discord::AnswerOutcome::applied:
      return poll_full ? metrics::Ending::poll_full : metrics::Ending::answered;
    case discord::AnswerOutcome::unknown:
      return metrics::Ending::failed;
    case discord::AnswerOutcome::refused:
      break;
  }
  return !result.written || result.code == kUnknownInteraction ? metrics::Ending::late : metrics::Ending::refused;
}

}  // namespace

void report_ending(metrics::Kind kind, const discord::AnswerResult& result,
                   std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now,
                   bool poll_full) {
  metrics::interaction_ended(kind, ending_of(result, poll_full), result.code);
  if (result.applied()) metrics::answer_latency(now - (deadline - kInteractionWindow));
}

}  // namespace attendance
