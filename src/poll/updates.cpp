#include "poll/updates.h"

#include <algorithm>

#include "poll/poll.h"

namespace attendance {

std::optional<std::string> RecentPolls::lookup(discord::Snowflake message_id, TimePoint now) const {
  if (const std::string* text = find(message_id, now)) return *text;
  return std::nullopt;
}

const std::string* RecentPolls::find(discord::Snowflake message_id, TimePoint now) const {
  const auto it = entries_.find(message_id);
  if (it == entries_.end() || it->second->expires <= now) return nullptr;
  return &it->second->text;
}

void RecentPolls::remember(discord::Snowflake message_id, const std::string& text, TimePoint now) {
  const auto expires = now + ttl_;
  purge(now);
  if (const auto it = entries_.find(message_id); it != entries_.end()) {
    it->second->text = text;
    it->second->expires = expires;
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  order_.push_back(Entry{message_id, text, expires});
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

PollUpdates::Step PollUpdates::room(TimePoint now, std::size_t slots) {
  clicks_.expire(now);
  Step step;
  start_ready(now, slots, step);
  return step;
}

PollUpdates::Step PollUpdates::click(Click click, TimePoint now, std::size_t slots) {
  clicks_.expire(now);
  Step step;
  if (clicks_.contains(click.id)) {
    step.duplicate = true;
    return step;
  }
  if (too_late(click.deadline, now)) {
    step.dropped.push_back(click.id);
    start_ready(now, slots, step);
    return step;
  }

  if (!clicks_.add({click.id, click.message_id, click.deadline, 0, click.message_id == 0})) {
    // Millions of clicks waiting: this one cannot be kept track of.
    step.dropped.push_back(click.id);
    start_ready(now, slots, step);
    return step;
  }
  if (click.message_id == 0) {
    // Its text lists no one but its own clicker, in its own answer: no room to wait for.
    step.send.push_back(Batch{0, rewrite(click.content, click.username, click.heading), {click.id}});
    return step;
  }

  Poll& poll = poll_of(click.message_id);
  poll.waiting.push_back(
      Waiting{click.id, std::move(click.username), std::move(click.heading), click.deadline});
  poll.newest_content = std::move(click.content);
  ready(click.message_id, poll);
  start_ready(now, slots, step);
  return step;
}

PollUpdates::Step PollUpdates::completed(ClickId id, discord::AnswerOutcome outcome, TimePoint now,
                                         std::size_t slots) {
  clicks_.expire(now);
  Step step;
  const TrackedClicks::Active* click = clicks_.find_active(id);
  if (click == nullptr || !click->in_flight) return step;
  const discord::Snowflake message_id = click->message_id;
  const std::uint64_t number = click->batch;
  clicks_.answered(id, now);

  const auto found = polls_.find(message_id);
  if (number != 0 && found != polls_.end()) {
    Poll& poll = found->second;
    const auto sent = poll.sent.find(number);  // cannot miss: the poll is kept while it is in flight
    if (sent == poll.sent.end()) return step;
    --poll.in_flight;
    --sent->second.outstanding;
    switch (outcome) {
      case discord::AnswerOutcome::applied:
        sent->second.applied = true;
        if (number >= poll.applied_number) {
          poll.applied_number = number;
          poll.applied_via = id;
        }
        // Sent with nothing older in flight and no change since refused: Discord applied it after
        // every older text.
        if (number > poll.stale_through) poll.stale_through = 0;
        break;
      case discord::AnswerOutcome::unknown:
        sent->second.unknown = true;  // Discord may hold its change: kept
        break;
      case discord::AnswerOutcome::refused:
        if (const auto change = std::find_if(poll.changes.begin(), poll.changes.end(),
                                             [&](const Change& c) { return c.id == id; });
            change != poll.changes.end()) {
          poll.changes.erase(change);
          rebuild(poll);
          // Another answer carried it (the batch's others, or a later batch's): Discord may hold
          // it all the same.
          if (sent->second.clicks > 1 || number != poll.newest_batch) poll.stale_through = poll.newest_batch;
        }
        break;
    }
    if (sent->second.outstanding == 0) {
      batch_ended(poll, number, sent->second);
      poll.sent.erase(sent);
    }
    settle(found, now, slots, step);
  }
  start_ready(now, slots, step);
  return step;
}

PollUpdates::Step PollUpdates::repaired(discord::Snowflake message_id, discord::AnswerOutcome outcome, TimePoint now,
                                        std::size_t slots) {
  clicks_.expire(now);
  Step step;
  const auto found = polls_.find(message_id);
  if (found == polls_.end() || found->second.repair == 0) return step;
  Poll& poll = found->second;
  const std::uint64_t number = std::exchange(poll.repair, 0);
  --poll.in_flight;
  Sent sent;
  sent.applied = outcome == discord::AnswerOutcome::applied;
  sent.unknown = outcome == discord::AnswerOutcome::unknown;
  if (sent.applied) {
    if (number > poll.stale_through) poll.stale_through = 0;
  } else {
    // Not tried again (an edit Discord refuses once it refuses again); the poll stays stale, so
    // the memory is not taken for what Discord holds.
    poll.repair_failed = true;
    poll.stale_through = std::max(poll.stale_through, number);
  }
  batch_ended(poll, number, sent);
  settle(found, now, slots, step);
  start_ready(now, slots, step);
  return step;
}

void PollUpdates::batch_ended(Poll& poll, std::uint64_t number, const Sent& sent) {
  if (!sent.applied && !sent.unknown) return;  // refused whole: nothing of it holds
  if (number > poll.newest_kept) {
    poll.newest_kept = number;
    poll.newest_kept_applied = sent.applied;
  }
}

void PollUpdates::settle(Polls::iterator it, TimePoint now, std::size_t& slots, Step& step) {
  const discord::Snowflake message_id = it->first;
  Poll& poll = it->second;
  if (!poll.waiting.empty()) return ready(message_id, poll);
  if (poll.in_flight != 0 || poll.queued) return;
  if (poll.stale_through != 0 && poll.applied_via != 0 && !poll.repair_failed) {
    // Nothing older can reach Discord any more: the newest text goes over whatever it holds. It
    // takes a connection like an answer; with none free it waits for one (it has no window).
    poll.stale_through = 0;
    poll.repair = ++batches_;
    poll.in_flight = 1;
    if (slots > 0) --slots;
    step.repair.push_back(Repair{message_id, poll.text, poll.applied_via});
    return;
  }
  // Let go. The memory keeps the newest text where Discord holds it, and forgets the poll where
  // Discord may hold another; after answers all refused it holds what it held before.
  if (poll.newest_kept != 0) {
    if (poll.newest_kept_applied && poll.stale_through == 0) {
      memory_.remember(message_id, poll.text, now);
    } else {
      memory_.forget(message_id);
    }
  }
  step.released.push_back(message_id);
  release(it);
}

PollUpdates::Poll& PollUpdates::poll_of(discord::Snowflake message_id) {
  if (const auto it = polls_.find(message_id); it != polls_.end()) return it->second;
  if (spare_.empty()) return polls_[message_id];
  spare_.key() = message_id;
  return polls_.insert(std::move(spare_)).position->second;
}

void PollUpdates::release(Polls::iterator it) {
  spare_ = polls_.extract(it);
  // A fresh poll but for the storage of its vectors and strings.
  Poll& old = spare_.mapped();
  Poll fresh;
  fresh.waiting = std::move(old.waiting);
  fresh.waiting.clear();
  fresh.newest_content = std::move(old.newest_content);
  fresh.newest_content.clear();
  fresh.origin = std::move(old.origin);
  fresh.origin.clear();
  fresh.changes = std::move(old.changes);
  fresh.changes.clear();
  fresh.text = std::move(old.text);
  fresh.text.clear();
  old = std::move(fresh);
}

void PollUpdates::rebuild(Poll& poll) const {
  poll.text = poll.origin;
  for (const Change& c : poll.changes) poll.text = rewrite(poll.text, c.username, c.heading);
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
    start_batch(message_id, it->second, now, slots, step);
    // Clicks that found no room wait for the next turn.
    settle(it, now, slots, step);
  }
}

void PollUpdates::start_batch(discord::Snowflake message_id, Poll& poll, TimePoint now, std::size_t& slots,
                              Step& step) {
  // Late clicks go before the text is made, so that no one is listed whose answer is refused.
  std::erase_if(poll.waiting, [&](const Waiting& w) {
    if (!too_late(w.deadline, now)) return false;
    clicks_.erase_active(w.id);
    step.dropped.push_back(w.id);
    return true;
  });
  const std::size_t taken = std::min(slots, poll.waiting.size());
  if (taken == 0) return;
  slots -= taken;
  if (!poll.started) {
    // A delivered text may be as old as its click (in a storm, the poll before any answer): the
    // remembered one, where there is one, is newer.
    const std::string* remembered = memory_.find(message_id, now);
    // Assigned, not moved: the strings keep the storage of a poll let go before.
    poll.origin = remembered != nullptr ? *remembered : poll.newest_content;
    poll.text = poll.origin;
    poll.started = true;
  }
  std::size_t length = content_length(poll.text);
  const std::uint64_t number = ++batches_;
  Batch batch{message_id, {}, {}};
  batch.clicks.reserve(taken);
  for (std::size_t i = 0; i < taken; ++i) {
    Waiting& w = poll.waiting[i];
    TrackedClicks::Active& tracked = *clicks_.find_active(w.id);
    tracked.in_flight = true;
    rewrite_into(next_text_, poll.text, w.username, w.heading);
    const std::size_t next_length = content_length(next_text_);
    // A click that adds nothing (a switch of lists) always fits where the text did.
    if (next_length > kMaxContentChars && next_length > length) {
      step.full.push_back(w.id);
      continue;
    }
    // Swapped, not moved: the old text's storage is the next rewrite's.
    std::swap(poll.text, next_text_);
    length = next_length;
    tracked.batch = number;
    batch.clicks.push_back(w.id);
    poll.changes.push_back(Change{w.id, std::move(w.username), std::move(w.heading)});
  }
  poll.waiting.erase(poll.waiting.begin(), poll.waiting.begin() + static_cast<std::ptrdiff_t>(taken));
  if (batch.clicks.empty()) return;

  // An answer in flight may reach Discord after this batch's.
  if (poll.in_flight > 0) poll.stale_through = number;
  poll.sent.emplace(number, Sent{batch.clicks.size(), batch.clicks.size()});
  poll.in_flight += batch.clicks.size();
  poll.newest_batch = number;
  batch.text = poll.text;
  step.send.push_back(std::move(batch));
}

}  // namespace attendance
