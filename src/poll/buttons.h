// The listener for clicks on a poll's buttons, and the short memory that keeps two quick clicks
// on one poll from losing each other.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "discord/types.h"

namespace attendance {

// Per poll message, the text of the last update Discord accepted. Each click carries the message
// text as it was when the member clicked, so two clicks made before the first update reached
// Discord both carry the same old text, and rewriting the delivered text would drop the first
// clicker. Rewriting the remembered text instead keeps both. Entries expire after `ttl`, by when
// every later click carries a text at least as new. Thread-safe.
class RecentPolls {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Updates reach the clicks Discord delivers within about a second; 30 s leaves wide margin.
  static constexpr std::chrono::seconds kDefaultTtl{30};
  // Bound on remembered polls whatever the click rate: at most 2000 characters each (Discord's
  // message content limit), so a few megabytes at worst.
  static constexpr std::size_t kMaxEntries = 4096;

  explicit RecentPolls(std::chrono::steady_clock::duration ttl = kDefaultTtl,
                       Clock clock = std::chrono::steady_clock::now);

  // The remembered, unexpired text of the message, if any.
  std::optional<std::string> lookup(discord::Snowflake message_id) const;
  // Remembers `text` as the message's current text; drops expired entries on the way.
  void remember(discord::Snowflake message_id, std::string text);
  // Forgets the message's text: after an update whose outcome is unknown, only the text Discord
  // delivers with the next click is sure to be no older than Discord's.
  void forget(discord::Snowflake message_id);
  std::size_t size() const;

 private:
  struct Entry {
    discord::Snowflake message_id;
    std::string text;
    std::chrono::steady_clock::time_point expires;
  };
  using Order = std::list<Entry>;

  void purge_locked(std::chrono::steady_clock::time_point now);

  const std::chrono::steady_clock::duration ttl_;
  const Clock clock_;
  mutable std::mutex mutex_;
  // One entry per poll, least recently remembered first: since ttl_ is fixed and the clock
  // steady, that is expiry order too. Memory follows the number of polls, not of clicks.
  Order order_;
  std::unordered_map<discord::Snowflake, Order::iterator> entries_;
};

// Moves the clicker into the list of the clicked button (response type 7, content only). Other
// custom IDs and other components get no answer. The result of the update is not logged; a
// failed one makes `recent` forget the poll, since Discord may have applied it all the same (a
// timeout or a lost connection after sending, a 5xx, "already acknowledged").
void interactListener(const discord::MessageComponentEvent& event, RecentPolls& recent);

// The same with one process-wide RecentPolls.
void interactListener(const discord::MessageComponentEvent& event);

}  // namespace attendance
