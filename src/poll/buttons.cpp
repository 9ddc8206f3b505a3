#include "poll/buttons.h"

#include <string_view>
#include <utility>

#include "poll/poll.h"

namespace attendance {

RecentPolls::RecentPolls(std::chrono::steady_clock::duration ttl, Clock clock)
    : ttl_(ttl), clock_(std::move(clock)) {}

std::optional<std::string> RecentPolls::lookup(discord::Snowflake message_id) const {
  const auto now = clock_();
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(message_id);
  if (it == entries_.end() || it->second->expires <= now) return std::nullopt;
  return it->second->text;
}

void RecentPolls::remember(discord::Snowflake message_id, std::string text) {
  const auto now = clock_();
  const auto expires = now + ttl_;
  const std::lock_guard<std::mutex> lock(mutex_);
  purge_locked(now);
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
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(message_id);
  if (it == entries_.end()) return;
  order_.erase(it->second);
  entries_.erase(it);
}

std::size_t RecentPolls::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void RecentPolls::purge_locked(std::chrono::steady_clock::time_point now) {
  while (!order_.empty() && order_.front().expires <= now) {
    entries_.erase(order_.front().message_id);
    order_.pop_front();
  }
}

void interactListener(const discord::MessageComponentEvent& event, RecentPolls& recent) {
  if (event.data.kind != discord::ComponentType::button) return;
  std::string_view heading;
  if (event.data.custom_id == kAttendID) {
    heading = kAttendingHeading;
  } else if (event.data.custom_id == kNoAttendID) {
    heading = kNotAttendingHeading;
  } else {
    return;
  }

  // Message ID 0 names no message: nothing to remember it by.
  const bool keyed = event.message_id != 0;
  const std::optional<std::string> remembered = keyed ? recent.lookup(event.message_id) : std::nullopt;
  const std::string_view current = remembered ? std::string_view(*remembered) : event.message_content;

  discord::MessageData update;
  update.content = rewrite(current, event.user.username, heading);
  const bot::Status failed = event.respond(discord::ResponseType::update_message, update);
  if (!keyed) return;
  if (failed) {
    recent.forget(event.message_id);
  } else {
    recent.remember(event.message_id, std::move(*update.content));
  }
}

void interactListener(const discord::MessageComponentEvent& event) {
  static RecentPolls recent;
  interactListener(event, recent);
}

}  // namespace attendance
