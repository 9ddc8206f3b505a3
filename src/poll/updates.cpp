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

PollUpdates::Step PollUpdates::click(Click click, TimePoint now) {
  expire(now);
  Step step;
  if (clicks_.contains(click.id)) {
    step.duplicate = true;
    return step;
  }
  if (too_late(click.deadline, now)) {
    step.dropped.push_back(click.id);
    return step;
  }

  if (click.message_id == 0) {
    clicks_.emplace(click.id, Tracked{0, click.deadline, State::in_flight});
    step.send = Batch{0, rewrite(click.content, click.username, click.heading), {click.id}};
    return step;
  }

  clicks_.emplace(click.id, Tracked{click.message_id, click.deadline, State::waiting});
  Poll& poll = polls_[click.message_id];
  poll.waiting.push_back(
      Waiting{click.id, std::move(click.username), std::move(click.heading), click.deadline});
  poll.newest_content = std::move(click.content);
  if (poll.outstanding == 0) start_batch(click.message_id, poll, now, step);
  return step;
}

PollUpdates::Step PollUpdates::completed(ClickId id, bool ok, TimePoint now) {
  expire(now);
  Step step;
  const auto it = clicks_.find(id);
  if (it == clicks_.end() || it->second.state != State::in_flight) return step;
  const discord::Snowflake message_id = it->second.message_id;
  answered(id, it->second.deadline);
  if (message_id == 0) return step;

  const auto found = polls_.find(message_id);
  if (found == polls_.end()) return step;  // cannot happen: a poll lives while its batch does
  Poll& poll = found->second;
  poll.any_ok = poll.any_ok || ok;
  if (--poll.outstanding > 0) return step;
  // Nothing reads the memory while the batch is in flight, so it is updated once, at the end.
  if (poll.any_ok) {
    memory_.remember(message_id, std::move(poll.text), now);
  } else {
    memory_.forget(message_id);
  }
  poll.text.clear();
  start_batch(message_id, poll, now, step);
  return step;
}

void PollUpdates::start_batch(discord::Snowflake message_id, Poll& poll, TimePoint now, Step& step) {
  std::vector<Waiting> waiting = std::move(poll.waiting);
  poll.waiting.clear();
  std::string delivered = std::move(poll.newest_content);
  poll.newest_content.clear();

  // Late clicks go before the text is made, so that no one is listed whose answer is refused.
  Batch batch{message_id, {}, {}};
  std::erase_if(waiting, [&](const Waiting& w) {
    if (!too_late(w.deadline, now)) return false;
    clicks_.erase(w.id);
    step.dropped.push_back(w.id);
    return true;
  });
  if (waiting.empty()) {
    polls_.erase(message_id);
    return;
  }

  std::optional<std::string> remembered = memory_.lookup(message_id, now);
  std::string text = remembered ? std::move(*remembered) : std::move(delivered);
  batch.clicks.reserve(waiting.size());
  for (const Waiting& w : waiting) {
    text = rewrite(text, w.username, w.heading);
    clicks_.at(w.id).state = State::in_flight;
    batch.clicks.push_back(w.id);
  }
  poll.text = text;
  poll.outstanding = batch.clicks.size();
  poll.any_ok = false;
  batch.text = std::move(text);
  step.send = std::move(batch);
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
