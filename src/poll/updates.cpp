#include "poll/updates.h"

#include "poll/poll.h"

namespace attendance {

std::optional<std::string> RecentPolls::lookup(discord::Snowflake message_id, TimePoint now) const {
  const auto it = entries_.find(message_id);
  if (it == entries_.end() || it->second->expires <= now) return std::nullopt;
  return it->second->text;
}

void RecentPolls::remember(discord::Snowflake message_id, std::string text, TimePoint now) {
  const auto expires = now + ttl_;
  purge(now);
  if (const auto it = entries_.find(message_id); it != entries_.end()) {
    it->second->text = std::move(text);
    it->second->expires = expires;
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  order_.push_back(Entry{message_id, std::move(text), expires});
  entries_.emplace(message_id, std::prev(order_.end()));
  while (entries_.size() > kMaxEntries) {
    entries_.erase(order_.front().message_id);
    order_.pop_front();
  }
}

void RecentPolls::forget(discord::Snowflake message_id) {
  const auto it = entries_.find(message_id);
  if (it == entries_.end()) return;
  order_.erase(it->second);
  entries_.erase(it);
}

void RecentPolls::purge(TimePoint now) {
  while (!order_.empty() && order_.front().expires <= now) {
    entries_.erase(order_.front().message_id);
    order_.pop_front();
  }
}

PollUpdates::Step PollUpdates::click(Click click, TimePoint now, std::size_t slots) {
  expire(now);
  Step step;
  if (clicks_.contains(click.id)) {
    step.duplicate = true;
    return step;
  }
  release_held(now);
  if (too_late(click.deadline, now)) {
    step.dropped.push_back(click.id);
    start_ready(now, slots, step);
    return step;
  }

  if (click.message_id == 0) {
    // Its text lists no one but its own clicker, in its own answer: no room to wait for.
    clicks_.emplace(click.id, Tracked{0, click.deadline, State::in_flight});
    step.send.push_back(Batch{0, rewrite(click.content, click.username, click.heading), {click.id}});
    return step;
  }

  clicks_.emplace(click.id, Tracked{click.message_id, click.deadline, State::waiting});
  Poll& poll = polls_[click.message_id];
  poll.waiting.push_back(
      Waiting{click.id, std::move(click.username), std::move(click.heading), click.deadline});
  poll.newest_content = std::move(click.content);
  if (poll.open == 0) ready(click.message_id, poll);
  start_ready(now, slots, step);
  return step;
}

PollUpdates::Step PollUpdates::completed(ClickId id, discord::AnswerOutcome outcome, TimePoint now,
                                         std::size_t slots) {
  expire(now);
  Step step;
  const auto it = clicks_.find(id);
  if (it == clicks_.end() || it->second.state != State::in_flight) return step;
  const discord::Snowflake message_id = it->second.message_id;
  const std::uint64_t batch = it->second.batch;
  answered(id, it->second.deadline);

  const auto found = polls_.find(message_id);
  if (batch != 0 && found != polls_.end()) {
    Poll& poll = found->second;
    --poll.in_flight;
    if (outcome == discord::AnswerOutcome::applied && batch >= poll.applied_number) {
      poll.applied_number = batch;
      poll.applied_via = id;
      // Sent with nothing older in flight: Discord applied it after every older text.
      if (batch > poll.stale_through) poll.stale_through = 0;
    }
    // The click held back goes once every older text has come back.
    if (poll.in_flight == 0 && poll.open == 0 && !poll.waiting.empty()) ready(message_id, poll);
  }
  // Answers of a batch already applied carry a text Discord held and a later batch builds on.
  if (batch != 0 && found != polls_.end() && found->second.open == batch) {
    Poll& poll = found->second;
    --poll.outstanding;
    poll.any_unknown = poll.any_unknown || outcome == discord::AnswerOutcome::unknown;
    if (outcome == discord::AnswerOutcome::applied) {
      if (batch == poll.applied_number) poll.applied_text = poll.text;
      memory_.remember(message_id, std::move(poll.text), now);
      poll.unknown_text.clear();
    } else if (poll.outstanding == 0 && poll.any_unknown) {
      memory_.forget(message_id);
      poll.unknown_text = std::move(poll.text);
    }
    if (outcome == discord::AnswerOutcome::applied || poll.outstanding == 0) {
      poll.open = 0;
      poll.text.clear();
      if (!poll.waiting.empty()) ready(message_id, poll);
    }
  }
  if (batch != 0 && found != polls_.end()) erase_if_idle(found, slots, step);
  release_held(now);
  start_ready(now, slots, step);
  return step;
}

PollUpdates::Step PollUpdates::repaired(discord::Snowflake message_id, discord::AnswerOutcome outcome, TimePoint now,
                                        std::size_t slots) {
  expire(now);
  Step step;
  const auto found = polls_.find(message_id);
  if (found == polls_.end() || found->second.repair == 0) return step;
  Poll& poll = found->second;
  const std::uint64_t number = std::exchange(poll.repair, 0);
  std::string text = std::move(poll.repair_text);
  poll.repair_text.clear();
  --poll.in_flight;
  // A batch applied meanwhile holds everything the repair held, and more.
  if (number > poll.applied_number) {
    if (outcome == discord::AnswerOutcome::applied) {
      poll.applied_number = number;
      if (number > poll.stale_through) poll.stale_through = 0;
      poll.applied_text = text;
      memory_.remember(message_id, std::move(text), now);
      poll.unknown_text.clear();
    } else if (outcome == discord::AnswerOutcome::unknown && poll.open == 0) {
      memory_.forget(message_id);
      poll.unknown_text = std::move(text);
    }
  }
  if (poll.in_flight == 0 && poll.open == 0 && !poll.waiting.empty()) ready(message_id, poll);
  erase_if_idle(found, slots, step);
  release_held(now);
  start_ready(now, slots, step);
  return step;
}

void PollUpdates::erase_if_idle(std::unordered_map<discord::Snowflake, Poll>::iterator it, std::size_t& slots,
                                Step& step) {
  Poll& poll = it->second;
  if (poll.open != 0 || !poll.waiting.empty() || poll.in_flight != 0 || poll.queued) return;
  if (!start_repair(it->first, poll, slots, step)) polls_.erase(it);
}

bool PollUpdates::start_repair(discord::Snowflake message_id, Poll& poll, std::size_t& slots, Step& step) {
  if (poll.stale_through == 0 || poll.in_flight != 0 || !poll.waiting.empty() || poll.open != 0) return false;
  poll.stale_through = 0;
  // None applied cannot happen: a batch starts beside another only once one of that one's
  // answers was applied.
  if (poll.applied_via == 0) return false;
  // The newest text Discord applied, or one sent after it whose outcome is unknown: that holds
  // it and more, and every member it adds had their answer written.
  std::string text = poll.unknown_text.empty() ? poll.applied_text : poll.unknown_text;
  poll.repair = ++batches_;
  poll.repair_text = text;
  poll.in_flight = 1;
  // It takes a connection like an answer; with none free it waits for one (it has no window).
  if (slots > 0) --slots;
  step.repair.push_back(Repair{message_id, std::move(text), poll.applied_via});
  return true;
}

void PollUpdates::release_held(TimePoint now) {
  std::erase_if(holding_, [&](discord::Snowflake message_id) {
    const auto it = polls_.find(message_id);
    if (it == polls_.end() || !it->second.holding) return true;
    Poll& poll = it->second;
    if (poll.waiting.empty()) {
      poll.holding = false;
      return true;
    }
    if (poll.waiting.back().deadline - now >= kHoldWhileLeft) return false;
    poll.holding = false;
    if (poll.open == 0) ready(message_id, poll);
    return true;
  });
}

void PollUpdates::ready(discord::Snowflake message_id, Poll& poll) {
  if (poll.queued) return;
  poll.queued = true;
  ready_.push_back(message_id);
}

void PollUpdates::start_ready(TimePoint now, std::size_t& slots, Step& step) {
  while (slots > 0 && !ready_.empty()) {
    const discord::Snowflake message_id = ready_.front();
    ready_.pop_front();
    const auto it = polls_.find(message_id);
    if (it == polls_.end()) continue;  // cannot happen: a queued poll has clicks waiting
    it->second.queued = false;
    if (it->second.open != 0) continue;  // cannot happen: nor a batch open
    Poll& poll = it->second;
    // Clicks that found no room wait for the next turn; a click held back waits for its release.
    if (start_batch(message_id, poll, now, slots, step) && poll.open == 0 &&
        poll.waiting.size() > (poll.holding ? 1u : 0u)) {
      ready(message_id, poll);
    }
  }
}

bool PollUpdates::start_batch(discord::Snowflake message_id, Poll& poll, TimePoint now, std::size_t& slots,
                              Step& step) {
  // Late clicks go before the text is made, so that no one is listed whose answer is refused.
  std::erase_if(poll.waiting, [&](const Waiting& w) {
    if (!too_late(w.deadline, now)) return false;
    clicks_.erase(w.id);
    step.dropped.push_back(w.id);
    return true;
  });
  const auto erase_if_idle_here = [&] {
    if (poll.in_flight != 0 || start_repair(message_id, poll, slots, step)) return true;
    polls_.erase(message_id);
    return false;
  };
  if (poll.waiting.empty()) return erase_if_idle_here();

  const bool hold = poll.in_flight > 0 && poll.waiting.back().deadline - now >= kHoldWhileLeft;
  if (hold && !poll.holding) holding_.push_back(message_id);
  poll.holding = hold;
  const std::size_t taken = std::min(slots, poll.waiting.size() - (hold ? 1 : 0));
  slots -= taken;
  if (taken == 0) return true;
  std::optional<std::string> remembered = memory_.lookup(message_id, now);
  // After an outcome unknown, that batch's text holds whatever Discord may hold; a delivered
  // text may be as old as its click (in a storm, the poll before any answer), or older than the
  // poll's newest applied text (an older answer or repair overtook it), which outlives the memory
  // while the poll is busy.
  std::string text = remembered                   ? std::move(*remembered)
                     : !poll.unknown_text.empty() ? poll.unknown_text
                     : !poll.applied_text.empty() ? poll.applied_text
                                                  : poll.newest_content;
  std::size_t length = content_length(text);
  Batch batch{message_id, {}, {}};
  batch.clicks.reserve(taken);
  const std::uint64_t number = ++batches_;
  for (std::size_t i = 0; i < taken; ++i) {
    const Waiting& w = poll.waiting[i];
    Tracked& tracked = clicks_.at(w.id);
    tracked.state = State::in_flight;
    std::string next = rewrite(text, w.username, w.heading);
    const std::size_t next_length = content_length(next);
    // A click that adds nothing (a switch of lists) always fits where the text did.
    if (next_length > kMaxContentChars && next_length > length) {
      step.full.push_back(w.id);
      continue;
    }
    text = std::move(next);
    length = next_length;
    tracked.batch = number;
    batch.clicks.push_back(w.id);
  }
  poll.waiting.erase(poll.waiting.begin(), poll.waiting.begin() + static_cast<std::ptrdiff_t>(taken));

  if (batch.clicks.empty()) {
    if (!poll.waiting.empty()) return true;
    return erase_if_idle_here();
  }
  poll.open = number;
  // An older answer in flight may reach Discord after this batch's.
  if (poll.in_flight > 0) poll.stale_through = number;
  poll.in_flight += batch.clicks.size();
  poll.text = text;
  poll.outstanding = batch.clicks.size();
  poll.any_unknown = false;
  batch.text = std::move(text);
  step.send.push_back(std::move(batch));
  return true;
}
void PollUpdates::answered(ClickId id, TimePoint deadline) {
  clicks_.at(id).state = State::answered;
  answered_by_deadline_.emplace(deadline, id);
}

void PollUpdates::expire(TimePoint now) {
  while (!answered_by_deadline_.empty() && answered_by_deadline_.top().first <= now) {
    const auto it = clicks_.find(answered_by_deadline_.top().second);
    if (it != clicks_.end() && it->second.state == State::answered) clicks_.erase(it);
    answered_by_deadline_.pop();
  }
}

}  // namespace attendance
