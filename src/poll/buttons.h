// The listener for clicks on a poll's buttons. Answers travel asynchronously, many at once; which
// of them go out when is decided by PollUpdates (poll/updates.h).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>
#include <unordered_map>

#include "discord/types.h"
#include "poll/spare_node.h"
#include "poll/updates.h"

namespace attendance {

// PollUpdates fed by the events and the completions of their answers: holds each click's
// responder until its answer is started, and starts the answers the core asks for. Reports how
// each click ended to the process's counters (metrics.h).
//
// Single-threaded: every call, and every completion of an answer it started, runs on the thread
// that delivers events (the client's contract for Interaction::respond). A completion that runs
// inside respond (no responder) is handled after the answers already being started. Must outlive
// every answer it started: their completions call back into it.
class ButtonAnswers {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using TimePoint = std::chrono::steady_clock::time_point;

  // How often, at most, clicks dropped for their age are written to the log (as one line with
  // how many): often enough to see a storm outgrow the bot, rare enough not to flood the log.
  static constexpr std::chrono::seconds kDropReportInterval{10};
  // What a member reads when their name does not fit in the poll (only they see it).
  static constexpr std::string_view kPollFullText = "This poll is full: there is no room for more names.";

  explicit ButtonAnswers(PollUpdates::Duration min_time_to_answer = PollUpdates::kMinTimeToAnswer,
                         Clock clock = std::chrono::steady_clock::now,
                         PollUpdates::Duration memory_ttl = RecentPolls::kDefaultTtl);

  // Moves the clicker of `event` into the list of `heading`, now or once the client has room for
  // its answer.
  void click(const discord::MessageComponentEvent& event, std::string_view heading);

  const PollUpdates& updates() const { return updates_; }
  // Clicks waiting with their responder kept.
  std::size_t held_responders() const { return held_.size(); }
  // Editors kept: of answers in flight, and per poll with a repair possible, of its newest
  // applied answer.
  std::size_t held_editors() const { return editors_.size() + applied_.size(); }

 private:
  struct Held {
    discord::Responder responder;
    discord::Editor editor;
    discord::Snowflake message_id;
    TimePoint deadline;
  };
  struct Editing {
    PollUpdates::ClickId id;
    discord::Editor editor;
  };
  struct Updating {
    discord::Snowflake message_id;
    discord::Editor editor;
  };

  // A completion to hand to the core once the step being carried out has started its answers:
  // of the answer to `id`, or (id 0) of the repair of `message_id`.
  struct Later {
    PollUpdates::ClickId id;
    discord::Snowflake message_id;
    discord::AnswerOutcome outcome;
  };

  // What the completion of a started answer needs besides the click's ID: kept here, so that the
  // completion handed to the responder is small enough for std::function to hold without an
  // allocation.
  struct Answering {
    TimePoint deadline;
    bool full = false;
  };

  // The completion of the answer started for `id`; a second one for the same answer is ignored.
  void answered(PollUpdates::ClickId id, const discord::AnswerResult& result);
  void completed(PollUpdates::ClickId id, TimePoint deadline, bool full, const discord::AnswerResult& result);
  // The client has room again: clicks held for it start.
  void room();
  void repaired(discord::Snowflake message_id, const discord::AnswerResult& result);
  // Hands a completion to the core.
  PollUpdates::Step hand_over(const Later& done);
  // Starts the repair through the editor of the poll's newest applied answer.
  void repair(PollUpdates::Repair& repair);
  // Carries out `step` and the completions that arrive meanwhile; a throw is logged, and the
  // answers of `step` not yet started are given up, so the next click is served.
  // The editors of the polls the step let go are let go first.
  void run(PollUpdates::Step step);
  void carry_out(PollUpdates::Step& step);
  void abandon(const PollUpdates::Step& step);
  // Starts one answer of a click held; a responder that throws has started nothing, and its
  // answer completes as never written.
  void answer(PollUpdates::ClickId id, bool full, discord::ResponseType type, const discord::MessageData& data);
  void dropped(const std::vector<PollUpdates::ClickId>& ids);
  // Writes the count of clicks dropped since the last line, when one is due.
  void report_drops(TimePoint now);
  std::size_t slots() const { return answer_slots_ ? answer_slots_() : PollUpdates::kNoBound; }

  PollUpdates updates_;
  const Clock clock_;
  using HeldMap = std::unordered_map<PollUpdates::ClickId, Held>;
  using Editors = std::unordered_map<PollUpdates::ClickId, Updating>;
  using Applied = std::unordered_map<discord::Snowflake, Editing>;
  using AnsweringMap = std::unordered_map<PollUpdates::ClickId, Answering>;
  HeldMap held_;
  // The answers started and not yet completed.
  AnsweringMap answering_;
  SpareNode<AnsweringMap> answering_spare_;
  // The editors of answers in flight, by click, and of each poll's newest applied answer, by
  // message (while the core holds the poll: a repair may follow).
  Editors editors_;
  Applied applied_;
  // Each of the three gains and loses an entry on every click (the poll of a lone click is let go).
  SpareNode<HeldMap> held_spare_;
  SpareNode<Editors> editors_spare_;
  SpareNode<Applied> applied_spare_;
  // The client's room for answers, from the latest event (the same for every event).
  std::function<std::size_t()> answer_slots_;
  // Handed to the client's room watch: it may outlive this object, and then does nothing.
  std::shared_ptr<ButtonAnswers*> self_ = std::make_shared<ButtonAnswers*>(this);
  bool room_watched_ = false;
  // Completions that arrived while a step was being carried out, and whether one is.
  std::deque<Later> later_;
  bool running_ = false;
  // Clicks dropped for their age and not yet logged, and when the next line may be written.
  std::size_t drops_unreported_ = 0;
  TimePoint next_drop_report_{};
};

// Moves the clicker into the list of the clicked button (response type 7, content only). Other
// custom IDs and other components get no answer. A refused update is not logged; after an
// update whose outcome is unknown (a timeout or a lost connection after sending, a 5xx)
// `answers` goes on from that update's text, since Discord may have applied it all the same. A
// click whose name does not fit in the poll's 2,000 characters gets a message only its member
// sees saying so (logged at INFO). A click whose window is about to close is dropped
// unanswered; how many, at WARN at most every 10 s.
void interactListener(const discord::MessageComponentEvent& event, ButtonAnswers& answers);

// The same with one process-wide ButtonAnswers.
void interactListener(const discord::MessageComponentEvent& event);

}  // namespace attendance
