#include "poll/buttons.h"

#include <exception>
#include <string>
#include <utility>

#include "log.h"
#include "poll/poll.h"

namespace attendance {

ButtonAnswers::ButtonAnswers(PollUpdates::Duration min_time_to_answer, Clock clock,
                             PollUpdates::Duration memory_ttl)
    : updates_(min_time_to_answer, memory_ttl), clock_(std::move(clock)) {}

void ButtonAnswers::click(const discord::MessageComponentEvent& event, std::string_view heading) {
  PollUpdates::Step step =
      updates_.click(PollUpdates::Click{event.id, event.message_id, event.message_content,
                                        event.user.username, std::string(heading), event.deadline},
                     clock_());
  if (step.duplicate) return;
  // Kept until the answer is started: the responder holds the interaction's ID and token.
  responders_.emplace(event.id, event.responder);
  run(std::move(step));
}

void ButtonAnswers::completed(PollUpdates::ClickId id, bool ok) { run(updates_.completed(id, ok, clock_())); }

void ButtonAnswers::run(PollUpdates::Step step) {
  steps_.push_back(std::move(step));
  if (running_) return;
  running_ = true;
  while (!steps_.empty()) {
    PollUpdates::Step next = std::move(steps_.front());
    steps_.pop_front();
    carry_out(next);
  }
  running_ = false;
}

void ButtonAnswers::carry_out(PollUpdates::Step& step) {
  for (const PollUpdates::ClickId id : step.dropped) {
    responders_.erase(id);
    logging::debug("click dropped: too little of its answer window left", {{"interaction", id}});
  }
  if (!step.send) return;

  discord::MessageData update;
  update.content = std::move(step.send->text);
  for (const PollUpdates::ClickId id : step.send->clicks) {
    discord::Interaction via;
    if (const auto it = responders_.find(id); it != responders_.end()) {
      via.responder = std::move(it->second);
      responders_.erase(it);
    }
    // A completion that runs inside respond only queues its step (see run). A responder that
    // throws has started nothing: its answer failed, or the poll would wait for it for good (a
    // completion arriving all the same is ignored by the core).
    try {
      via.respond(discord::ResponseType::update_message, update,
                  [this, id](const discord::AnswerResult& outcome) { completed(id, outcome.applied()); });
    } catch (const std::exception&) {
      completed(id, false);
    }
  }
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
