// The listener for clicks on a poll's buttons. Answers travel asynchronously, many at once; which
// of them go out when is decided by PollUpdates (poll/updates.h).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "discord/types.h"
#include "poll/updates.h"

namespace attendance {

// PollUpdates fed by the events and the completions of their answers: holds each click's
// responder until its answer is started, and starts the answers the core asks for.
//
// Single-threaded: every call, and every completion of an answer it started, runs on the thread
// that delivers events (the client's contract for Interaction::respond). A completion that runs
// inside respond (no responder) is handled after the answers already being started. Must outlive
// every answer it started: their completions call back into it.
class ButtonAnswers {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ButtonAnswers(PollUpdates::Duration min_time_to_answer = PollUpdates::kMinTimeToAnswer,
                         Clock clock = std::chrono::steady_clock::now,
                         PollUpdates::Duration memory_ttl = RecentPolls::kDefaultTtl);

  // Moves the clicker of `event` into the list of `heading`, now or once the poll's update in
  // flight has completed.
  void click(const discord::MessageComponentEvent& event, std::string_view heading);

  const PollUpdates& updates() const { return updates_; }
  // Clicks waiting with their responder kept.
  std::size_t held_responders() const { return responders_.size(); }

 private:
  void completed(PollUpdates::ClickId id, bool ok);
  // Carries out `step` and any steps the answers it starts complete inline.
  void run(PollUpdates::Step step);
  void carry_out(PollUpdates::Step& step);

  PollUpdates updates_;
  const Clock clock_;
  std::unordered_map<PollUpdates::ClickId, discord::Responder> responders_;
  // Steps produced while another is being carried out, and whether one is.
  std::deque<PollUpdates::Step> steps_;
  bool running_ = false;
};

// Moves the clicker into the list of the clicked button (response type 7, content only). Other
// custom IDs and other components get no answer. The result of the update is not logged; a
// failed batch makes `answers` forget the poll, since Discord may have applied it all the same
// (a timeout or a lost connection after sending, a 5xx, "already acknowledged"). A click whose
// window is about to close is dropped unanswered (logged at DEBUG).
void interactListener(const discord::MessageComponentEvent& event, ButtonAnswers& answers);

// The same with one process-wide ButtonAnswers.
void interactListener(const discord::MessageComponentEvent& event);

}  // namespace attendance
