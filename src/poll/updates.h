// Which poll updates go out when, with many answers in flight: one text per poll at a time, and
// the clicks that arrive meanwhile folded into the next one. Pure values: no threads, no I/O, no
// clock of its own (every call is given `now`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discord/types.h"

namespace attendance {

// Per poll message, the text of the last update Discord accepted. Each click carries the message
// text as it was when the member clicked, so two clicks made before the first update reached
// Discord both carry the same old text, and rewriting the delivered text would drop the first
// clicker. Rewriting the remembered text instead keeps both. Entries expire after `ttl`, by when
// every later click carries a text at least as new. Not thread-safe: one thread owns it.
class RecentPolls {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Updates reach the clicks Discord delivers within about a second; 30 s leaves wide margin.
  static constexpr std::chrono::seconds kDefaultTtl{30};
  // Bound on remembered polls whatever the click rate: at most 2000 characters each (Discord's
  // message content limit), so a few megabytes at worst.
  static constexpr std::size_t kMaxEntries = 4096;

  explicit RecentPolls(std::chrono::steady_clock::duration ttl = kDefaultTtl) : ttl_(ttl) {}

  // The remembered text of the message, unless it expired by `now`.
  std::optional<std::string> lookup(discord::Snowflake message_id, TimePoint now) const;
  // Remembers `text` as the message's current text until `now` + ttl; drops expired entries.
  void remember(discord::Snowflake message_id, std::string text, TimePoint now);
  // Forgets the message's text: after an update whose outcome is unknown, only the text Discord
  // delivers with the next click is sure to be no older than Discord's.
  void forget(discord::Snowflake message_id);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    discord::Snowflake message_id;
    std::string text;
    TimePoint expires;
  };
  using Order = std::list<Entry>;

  void purge(TimePoint now);

  const std::chrono::steady_clock::duration ttl_;
  // One entry per poll, least recently remembered first: since ttl_ is fixed and the clock
  // steady, that is expiry order too. Memory follows the number of polls, not of clicks.
  Order order_;
  std::unordered_map<discord::Snowflake, Order::iterator> entries_;
};

// Decides, per poll message, which click answers (interaction responses of type 7) to send now.
//
// While an update of a poll is in flight, later clicks on it wait. When every answer of the
// batch in flight has completed, the waiting clicks are folded, in arrival order, into one text,
// starting from the remembered text, else from the delivered text of the newest of them (it is
// the newest text Discord had); all of them are answered with that text at once. A completed
// batch's text is remembered if any of its answers succeeded; if none did, the poll is
// forgotten, since Discord may have applied it all the same. Clicks that cannot be answered in
// time are dropped unanswered; a click ID seen before is never answered twice.
//
// Memory: a poll with nothing in flight and nothing waiting keeps only its remembered text
// (bounded by RecentPolls); a click is tracked until it is answered and then until its deadline,
// when a second delivery of it would be too late anyway.
//
// Every answer sent must be completed once (the client completes each by its deadline): a poll
// whose answer never completes holds its later clicks until they expire.
//
// Not thread-safe: one thread (the one delivering events and completions) makes every call.
class PollUpdates {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using ClickId = std::uint64_t;

  // An answer needs about one way of a round trip to reach Discord before its deadline: up to
  // some 150 ms from the regions farthest from Discord's API (a 300 ms round trip), plus a TLS
  // write and a wait for a free connection. A click with less left would most likely be refused.
  static constexpr std::chrono::milliseconds kMinTimeToAnswer{200};

  struct Click {
    ClickId id = 0;                     // opaque, unique per interaction
    discord::Snowflake message_id = 0;  // 0: no message; answered alone, nothing remembered
    std::string content;                // the message text as Discord delivered it
    std::string username;
    std::string heading;   // the list the clicker moves to (kAttendingHeading, ...)
    TimePoint deadline{};  // when Discord stops accepting the answer
  };

  // One text for one poll, to be sent to each of `clicks` at once.
  struct Batch {
    discord::Snowflake message_id = 0;
    std::string text;
    std::vector<ClickId> clicks;
  };

  // What to do after a call: at most one batch to send, and the clicks that will get no answer
  // because too little of their window is left.
  struct Step {
    std::optional<Batch> send;
    std::vector<ClickId> dropped;
    bool duplicate = false;  // the click was seen before: ignored
  };

  explicit PollUpdates(Duration min_time_to_answer = kMinTimeToAnswer,
                       Duration memory_ttl = RecentPolls::kDefaultTtl)
      : min_time_to_answer_(min_time_to_answer), memory_(memory_ttl) {}

  // A click arrived.
  Step click(Click click, TimePoint now);
  // The answer to `id` completed; `ok` when Discord accepted it. Completions of clicks that have
  // no answer in flight are ignored.
  Step completed(ClickId id, bool ok, TimePoint now);

  // For tests of the bounds: polls with an update in flight or clicks waiting; clicks tracked
  // (waiting, in flight, or answered and within their window); polls remembered.
  std::size_t active_polls() const { return polls_.size(); }
  std::size_t tracked_clicks() const { return clicks_.size(); }
  std::size_t remembered_polls() const { return memory_.size(); }

 private:
  enum class State { waiting, in_flight, answered };
  struct Tracked {
    discord::Snowflake message_id;
    TimePoint deadline;
    State state;
  };
  struct Waiting {
    ClickId id;
    std::string username;
    std::string heading;
    TimePoint deadline;
  };
  struct Poll {
    // The batch in flight: its text, answers not yet completed, and whether any succeeded.
    std::string text;
    std::size_t outstanding = 0;
    bool any_ok = false;
    // Clicks waiting for the batch in flight, in arrival order, and the delivered text of the
    // newest of them (the only delivered text a batch may start from).
    std::vector<Waiting> waiting;
    std::string newest_content;
  };
  using Expiry = std::pair<TimePoint, ClickId>;

  bool too_late(TimePoint deadline, TimePoint now) const { return deadline - now < min_time_to_answer_; }
  // Sends the waiting clicks of `poll` that are still in time as one batch, or erases the poll
  // when none is.
  void start_batch(discord::Snowflake message_id, Poll& poll, TimePoint now, Step& step);
  void answered(ClickId id, TimePoint deadline);
  void expire(TimePoint now);

  const Duration min_time_to_answer_;
  RecentPolls memory_;
  std::unordered_map<discord::Snowflake, Poll> polls_;
  std::unordered_map<ClickId, Tracked> clicks_;
  // Answered clicks by deadline, soonest first, to stop tracking them once too late to recur.
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<Expiry>> answered_by_deadline_;
};

}  // namespace attendance
