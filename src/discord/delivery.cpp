/*
 * Queues interaction events and follow-up tasks under one mutex and runs them through drain(),
 * either posted to the delivery thread or called straight from push(). Adding work sets scheduled_
 * and drain() clears it, so one pending drain serves whatever arrives before it starts. Outside a
 * running drain, waiting work therefore implies that scheduled_ is set. Callbacks run with the
 * mutex released, so they may push or post again. The age calculation stands apart from the queue
 * and takes no lock.
 */
#include "discord/delivery.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "log.h"
#include "metrics.h"

namespace discord {

namespace {

// The Discord epoch, 2015-01-01T00:00:00Z, in milliseconds since the Unix epoch (reference.md).
constexpr std::chrono::milliseconds kDiscordEpoch{1420070400000};

std::size_t interaction_bytes(const Interaction& i) { return i.token.size() + i.user.username.size(); }

// A listener's or a task's failure must not end the delivery thread.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logging::error("listener failed", {{"err", e.what()}});
  } catch (...) {
    logging::error("listener failed");
  }
}

}  // namespace

Snowflake interaction_id(const InteractionEvent& event) {
  if (const auto* command = std::get_if<ApplicationCommandEvent>(&event)) return command->id;
  if (const auto* component = std::get_if<MessageComponentEvent>(&event)) return component->id;
  return 0;
}

std::optional<std::chrono::system_clock::time_point> snowflake_time(Snowflake id) {
  // The shift leaves whole milliseconds: ID 4194304 (1 << 22) gives 1 ms after the Discord epoch,
  // while any smaller ID gives 0 and so no time.
  const auto since_discord_epoch = std::chrono::milliseconds(static_cast<std::int64_t>(id >> 22));
  if (since_discord_epoch.count() == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(kDiscordEpoch + since_discord_epoch));
}

InteractionAge::InteractionAge(std::chrono::system_clock::time_point wall, Clock::time_point steady)
    : wall_base_(wall), steady_base_(steady), period_start_(steady) {}

InteractionAge::Clock::duration InteractionAge::transit(std::chrono::system_clock::time_point created,
                                                        Clock::time_point arrived) const {
  // Creation on the steady scale, through the wall-clock offset fixed at construction.
  const auto created_steady =
      steady_base_ + std::chrono::duration_cast<Clock::duration>(created - wall_base_);
  // The result still contains the offset between the two hosts' clocks, so it may be negative and
  // means something only when compared with another transit.
  return arrived - created_steady;
}

// With transits of 250, 200 and 5200 ms in one period, the ages are 0, 0 and 5000 ms: the first
// two each set a new minimum, the third is measured against 200.
InteractionAge::Clock::duration InteractionAge::age(Snowflake id, Clock::time_point arrived) {
  const auto created = snowflake_time(id);
  if (!created) return Clock::duration::zero();
  // The new period starts at this arrival, not on a fixed grid. With a period begun at minute 0
  // and an arrival at minute 11, the old minimum moves to lowest_previous_ and counts until a
  // rotation at minute 21 or later.
  if (arrived - period_start_ >= kPeriod) {
    lowest_previous_ = lowest_;
    lowest_.reset();
    period_start_ = arrived;
  }
  const auto t = transit(*created, arrived);
  // Taking this arrival into the minimum before subtracting keeps the age from going negative.
  if (!lowest_ || t < *lowest_) lowest_ = t;
  auto lowest = *lowest_;
  if (lowest_previous_) lowest = std::min(lowest, *lowest_previous_);
  return t - lowest;
}

EventDelivery::EventDelivery(Limits limits, Deliver deliver, Post post, Here here)
    : limits_(limits), deliver_(std::move(deliver)), post_(std::move(post)), here_(std::move(here)) {}

EventDelivery::~EventDelivery() { stop(); }

std::size_t EventDelivery::queued_bytes(const InteractionEvent& event) {
  std::size_t bytes = sizeof(Queued);
  if (const auto* command = std::get_if<ApplicationCommandEvent>(&event)) {
    bytes += interaction_bytes(*command) + command->data.name.size();
    for (const auto& option : command->data.options)
      bytes += sizeof(option) + option.name.size() + option.string_value.size();
  } else if (const auto* component = std::get_if<MessageComponentEvent>(&event)) {
    bytes += interaction_bytes(*component) + component->data.custom_id.size() + component->message_content.size();
  }
  return bytes;
}

void EventDelivery::schedule_locked() {
  if (scheduled_ || stopping_) return;
  scheduled_ = true;
  // Runs with mu_ held, and drain() locks mu_ itself, so post_ must hand the handler over for
  // later and not run it inside this call.
  post_([this] { drain(); });
}

void EventDelivery::push(InteractionEvent&& event, Clock::time_point deadline) {
  const std::size_t bytes = queued_bytes(event);
  std::unique_lock lock(mu_);
  if (stopping_) return;
  // With a bound of 1000 and events of 400 and 500 bytes queued, a new one of 300 makes 1200;
  // dropping the 400 leaves 800, which fits.
  while (!queue_.empty() && queue_bytes_ + bytes > limits_.max_queued_bytes) {
    metrics::interaction_ended(std::holds_alternative<ApplicationCommandEvent>(queue_.front().event) ? metrics::Kind::command : metrics::Kind::button, metrics::Ending::dropped);
    queue_bytes_ -= queue_.front().bytes;
    queue_.pop_front();
    ++dropped_;
  }
  // Reached with an empty queue when the event alone exceeds the bound.
  if (bytes > limits_.max_queued_bytes) {
    metrics::interaction_ended(std::holds_alternative<ApplicationCommandEvent>(event) ? metrics::Kind::command : metrics::Kind::button, metrics::Ending::dropped);
    metrics::set(metrics::counters().event_queue_bytes, static_cast<std::int64_t>(queue_bytes_));
    ++dropped_;
    return;
  }
  queue_bytes_ += bytes;
  metrics::set(metrics::counters().event_queue_bytes, static_cast<std::int64_t>(queue_bytes_));
  queue_.push_back(Queued{std::move(event), deadline, bytes});
  // Nothing before it and no drain on its way: on the delivery thread, outside a drain, it goes
  // now (draining_ is read only there).
  if (!scheduled_ && here_ && here_() && !draining_) {
    // Set before unlocking so that another thread's push or post in the gap relies on this drain
    // instead of posting a second one.
    scheduled_ = true;
    lock.unlock();
    drain();
    return;
  }
  schedule_locked();
}

void EventDelivery::post(Task task) {
  const std::lock_guard lock(mu_);
  if (stopping_) return;
  tasks_.push_back(Posted{std::move(task), {}, {}});
  schedule_locked();
}

void EventDelivery::post(ResponseDone done, AnswerResult result) {
  const std::lock_guard lock(mu_);
  if (stopping_) return;
  tasks_.push_back(Posted{{}, std::move(done), std::move(result)});
  schedule_locked();
}

void EventDelivery::stop() {
  const std::lock_guard lock(mu_);
  stopping_ = true;
  queue_.clear();
  queue_bytes_ = 0;
  metrics::set(metrics::counters().event_queue_bytes, 0);
  tasks_.clear();
}

void EventDelivery::drain() {
  draining_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{draining_};
  std::unique_lock lock(mu_);
  // Cleared before any work is taken, so whatever is added while callbacks run can post a new
  // drain.
  scheduled_ = false;
  while (!stopping_ && !tasks_.empty()) {
    // Moved out before unlocking, because a post() during the callback may grow the ring and
    // relocate its slots.
    Posted next = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    guarded([&] {
      if (next.task) {
        next.task();
      } else if (next.done) {
        next.done(next.result);
      }
    });
    lock.lock();
  }
  if (stopping_ || queue_.empty()) return;
  Queued next = std::move(queue_.front());
  queue_.pop_front();
  queue_bytes_ -= next.bytes;
  metrics::set(metrics::counters().event_queue_bytes, static_cast<std::int64_t>(queue_bytes_));
  const std::size_t dropped = std::exchange(dropped_, 0);
  // Posted before the listener runs, so the remaining events get their turn however this one ends.
  if (!queue_.empty()) schedule_locked();
  lock.unlock();

  if (dropped > 0) {
    logging::warn("interactions dropped",
                  {{"count", dropped}, {"reason", "queue full"}, {"max_queued_bytes", limits_.max_queued_bytes}});
  }
  const auto now = Clock::now();
  if (now >= next.deadline) {
    // Discord would refuse the answer: sending it would only cost a failing round trip.
    metrics::interaction_ended(std::holds_alternative<ApplicationCommandEvent>(next.event) ? metrics::Kind::command : metrics::Kind::button, metrics::Ending::dropped);
    logging::debug("interaction skipped",
                   {{"id", interaction_id(next.event)},
                    {"reason", "answer window passed"},
                    {"late_ms", std::chrono::duration_cast<std::chrono::milliseconds>(now - next.deadline).count()}});
    return;
  }
  guarded([&] { deliver_(next.event, next.deadline); });
}

}  // namespace discord
