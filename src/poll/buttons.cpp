#include "poll/buttons.h"

#include <exception>
#include <string>
#include <utility>

#include "log.h"
#include "metrics.h"
#include "poll/endings.h"
#include "poll/poll.h"

namespace attendance {

ButtonAnswers::ButtonAnswers(PollUpdates::Duration min_time_to_answer, Clock clock,
                             PollUpdates::Duration memory_ttl)
    : updates_(min_time_to_answer, memory_ttl), clock_(std::move(clock)) {}

void ButtonAnswers::room() {
  if (running_) return;  // the step being carried out starts what the room allows
  run(updates_.room(clock_(), slots()));
}

void ButtonAnswers::click(const discord::MessageComponentEvent& event, std::string_view heading) {
  if (event.answer_slots) answer_slots_ = event.answer_slots;
  if (event.watch_answer_room && !room_watched_) {
    room_watched_ = true;
    event.watch_answer_room([self = std::weak_ptr<ButtonAnswers*>(self_)] {
      if (const auto answers = self.lock()) (*answers)->room();
    });
  }
  const TimePoint now = clock_();
  report_drops(now);
  PollUpdates::Step step =
      updates_.click(PollUpdates::Click{event.id, event.message_id, event.message_content,
                                        event.user.username, std::string(heading), event.deadline},
                     now, slots());
  if (step.duplicate) return;
  // Kept until the answer is started: the responder holds the interaction's ID and token.
  held_spare_.emplace(held_, event.id, Held{event.responder, event.editor, event.message_id, event.deadline});
  run(std::move(step));
}

void ButtonAnswers::completed(PollUpdates::ClickId id, TimePoint deadline, bool full,
                              const discord::AnswerResult& result) {
  const TimePoint now = clock_();
  report_ending(metrics::Kind::button, result, deadline, now, full);
  // An answer never written changed nothing, whatever the client made of it.
  const discord::AnswerOutcome outcome = result.written ? result.outcome : discord::AnswerOutcome::refused;
  discord::Snowflake message_id = 0;
  if (const auto it = editors_.find(id); it != editors_.end()) {
    message_id = it->second.message_id;
    if (outcome == discord::AnswerOutcome::applied) {
      // The newest applied answer's editor, for a repair (an older one's token expires sooner).
      Editing& kept = applied_spare_.emplace(applied_, message_id, Editing{}).first->second;
      if (kept.id < id) kept = Editing{id, std::move(it->second.editor)};
    }
    editors_spare_.erase(editors_, it);
  }
  const Later done{id, message_id, outcome};
  if (running_) {
    // Inside respond: the answers of the step being carried out are not all started yet, so the
    // room for answers is read once they are.
    later_.push_back(done);
    return;
  }
  run(hand_over(done));
}

void ButtonAnswers::repaired(discord::Snowflake message_id, const discord::AnswerResult& result) {
  if (!result.applied()) {
    // The error text may hold the request's address, and so the token: not logged.
    logging::debug("poll repair not applied", {{"message", message_id}, {"status", result.status}, {"code", result.code}});
  }
  const Later done{0, message_id, result.written ? result.outcome : discord::AnswerOutcome::refused};
  if (running_) {
    later_.push_back(done);
    return;
  }
  run(hand_over(done));
}

PollUpdates::Step ButtonAnswers::hand_over(const Later& done) {
  return done.id != 0 ? updates_.completed(done.id, done.outcome, clock_(), slots())
                      : updates_.repaired(done.message_id, done.outcome, clock_(), slots());
}

void ButtonAnswers::run(PollUpdates::Step step) {
  running_ = true;
  for (;;) {
    // A failure here must not leave running_ set: every later click would only queue.
    try {
      carry_out(step);
    } catch (const std::exception& e) {
      logging::error("click handling failed", {{"err", e.what()}});
      abandon(step);
    } catch (...) {
      logging::error("click handling failed");
      abandon(step);
    }
    if (later_.empty()) break;
    const Later next = later_.front();
    later_.pop_front();
    try {
      step = hand_over(next);
    } catch (...) {
      logging::error("click handling failed");
      step = {};
    }
  }
  running_ = false;
}

void ButtonAnswers::carry_out(PollUpdates::Step& step) {
  // Nothing of a poll the core let go outlives it, whichever event let it go.
  for (const discord::Snowflake released : step.released) applied_spare_.erase(applied_, released);
  // First: repair() throws nothing, so a failure below never leaves a repair unstarted (the core
  // would hold its poll for good).
  for (PollUpdates::Repair& r : step.repair) repair(r);
  if (!step.dropped.empty()) dropped(step.dropped);
  if (!step.full.empty()) {
    discord::MessageData full;
    full.content = std::string(kPollFullText);
    full.flags = discord::kMessageFlagEphemeral;
    for (const PollUpdates::ClickId id : step.full) {
      logging::info("click answered: the poll has no room for more names", {{"interaction", id}});
      answer(id, true, discord::ResponseType::channel_message_with_source, full);
    }
  }
  for (PollUpdates::Batch& batch : step.send) {
    discord::MessageData update;
    update.content = std::move(batch.text);
    for (const PollUpdates::ClickId id : batch.clicks) answer(id, false, discord::ResponseType::update_message, update);
  }
}

void ButtonAnswers::repair(PollUpdates::Repair& r) {
  const discord::Snowflake message_id = r.message_id;
  try {
    discord::Interaction via;
    if (const auto it = applied_.find(message_id); it != applied_.end()) via.editor = it->second.editor;
    discord::MessageData update;
    update.content = std::move(r.text);
    // Without an editor, it completes at once as never written.
    via.edit(update, [this, message_id](const discord::AnswerResult& result) { repaired(message_id, result); });
  } catch (...) {
    repaired(message_id, discord::AnswerResult{discord::AnswerOutcome::refused, false, 0, 0, "editor failed"});
  }
}

void ButtonAnswers::answer(PollUpdates::ClickId id, bool full, discord::ResponseType type,
                           const discord::MessageData& data) {
  const auto it = held_.find(id);
  if (it == held_.end()) return;  // cannot happen: every click sent is held until then
  discord::Interaction via;
  via.responder = std::move(it->second.responder);
  const TimePoint deadline = it->second.deadline;
  // An update's editor is kept while it is in flight: once applied, it may carry a repair.
  if (!full && it->second.message_id != 0 && it->second.editor) {
    editors_spare_.assign(editors_, id, Updating{it->second.message_id, std::move(it->second.editor)});
  }
  held_spare_.erase(held_, it);
  answering_spare_.assign(answering_, id, Answering{deadline, full});
  // A completion that runs inside respond is handled after this step (see completed).
  try {
    via.respond(type, data, [this, id](const discord::AnswerResult& result) { answered(id, result); });
  } catch (...) {
    // Nothing started: the answer was never written, or the poll would wait for it for good (a
    // completion arriving all the same is ignored).
    answered(id, discord::AnswerResult{discord::AnswerOutcome::refused, false, 0, 0, "responder failed"});
  }
}

void ButtonAnswers::answered(PollUpdates::ClickId id, const discord::AnswerResult& result) {
  const auto it = answering_.find(id);
  if (it == answering_.end()) return;
  const Answering started = it->second;
  answering_spare_.erase(answering_, it);
  completed(id, started.deadline, started.full, result);
}

void ButtonAnswers::abandon(const PollUpdates::Step& step) {
  const auto give_up = [&](PollUpdates::ClickId id) {
    const auto it = held_.find(id);
    if (it == held_.end()) return;  // started, or dropped
    held_spare_.erase(held_, it);
    metrics::interaction_ended(metrics::Kind::button, metrics::Ending::failed);
    later_.push_back(Later{id, 0, discord::AnswerOutcome::refused});
  };
  for (const PollUpdates::ClickId id : step.full) give_up(id);
  for (const PollUpdates::Batch& batch : step.send) {
    for (const PollUpdates::ClickId id : batch.clicks) give_up(id);
  }
  for (const PollUpdates::ClickId id : step.dropped) held_spare_.erase(held_, id);
}

void ButtonAnswers::dropped(const std::vector<PollUpdates::ClickId>& ids) {
  for (const PollUpdates::ClickId id : ids) {
    held_spare_.erase(held_, id);
    metrics::interaction_ended(metrics::Kind::button, metrics::Ending::dropped);
    logging::debug("click dropped: too little of its answer window left", {{"interaction", id}});
  }
  drops_unreported_ += ids.size();
  report_drops(clock_());
}

void ButtonAnswers::report_drops(TimePoint now) {
  if (drops_unreported_ == 0 || now < next_drop_report_) return;
  logging::warn("clicks dropped: too little of their answer window left", {{"count", drops_unreported_}});
  drops_unreported_ = 0;
  next_drop_report_ = now + kDropReportInterval;
}

void interactListener(const discord::MessageComponentEvent& event, ButtonAnswers& answers) {
  if (event.data.kind != discord::ComponentType::button) return;
  if (event.data.custom_id == kAttendID) {
    answers.click(event, kAttendingHeading);
  } else if (event.data.custom_id == kNoAttendID) {
    answers.click(event, kNotAttendingHeading);
  }
}

void interactListener(const discord::MessageComponentEvent& event) {
  // Never destroyed: a completion arriving while the process exits must not reach a dead object.
  static ButtonAnswers& answers = *new ButtonAnswers();
  interactListener(event, answers);
}

}  // namespace attendance
