// Which poll updates go out when, with many answers in flight: one text per poll at a time, and
// the clicks that arrive meanwhile folded into the next one. Pure values: no threads, no I/O, no
// clock of its own (every call is given `now`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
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
  // Forgets the message's text: after an update whose outcome is unknown, the remembered text
  // may be older than Discord's.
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
// Per poll one batch is open at a time: answers sharing one text, none of them yet applied by
// Discord. Later clicks on the poll wait. Once one answer of the open batch has been applied,
// Discord holds its text, so the waiting clicks are folded, in arrival order, into the next
// text, starting from that one (the remembered text, else the delivered text of the newest of
// them, the newest text Discord had), and all of them are answered with it at once. Since
// Discord applies answers in the order they reach it, every later text then holds the earlier
// applied one's changes. When the open batch ends with none applied, the next one starts: after
// answers Discord refused the memory stays as it was; after an answer whose outcome is unknown
// the memory is forgotten, since Discord may have applied it all the same, and the next batch
// starts from that batch's own text, which holds whatever Discord may hold (a delivered text may
// be as old as its click).
//
// Invariants: a member stands in a text only in a batch that answers their own click, and a
// batch takes at most as many clicks as the client can start answers at once (`slots`), so no
// answer of a batch waits for a connection and misses its window while the others list its
// member; the clicks beyond wait for the next batch. No text goes out over Discord's content
// limit: a click whose entry does not fit is answered on its own (`Step::full`) and left out.
// Clicks that cannot be answered in time are dropped unanswered; a click ID seen before is never
// answered twice.
//
// While answers of a poll are in flight, its newest waiting click is held back (kHoldWhileLeft).
//
// Repairs: Discord applies answers in the order they reach it, and an answer of an older batch
// can reach it after a newer batch's (a lost segment's retransmission) and put the older text
// back. That can only happen when a batch started while answers of the poll were still in flight
// (the poll is then "stale"). Once every one of them has completed, so that no older answer can
// still arrive, and no batch is about to go out, the newest text goes out once more as an edit
// of the message (`Step::repair`) through a click of the poll whose answer was applied. The
// repair counts as in flight for the poll (at most one at a time); a batch started meanwhile
// makes the poll stale again, and another repair follows once all completed. An applied answer
// of a batch started with nothing in flight, or an applied repair with no batch started during
// it, leaves Discord with the newest text: the poll is no longer stale.
//
// Memory: a poll with nothing open, nothing waiting and no answer in flight keeps only its
// remembered text (bounded by RecentPolls); a click is tracked until it is answered and then
// until its deadline, when a second delivery of it would be too late anyway, so tracking is
// bounded by the click rate times Discord's 3 s window.
//
// Every answer sent must be completed once (the client completes each): a poll whose open
// batch never completes holds its later clicks until they expire.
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
  // Discord's limit on a message's content, in Unicode code points (message object docs).
  static constexpr std::size_t kMaxContentChars = 2000;
  // An answer of an older batch that reaches Discord after a newer batch's (a lost segment's
  // retransmission, a slow new connection) puts the older text back. So while answers of a poll
  // are in flight, its newest click is held back from the next batch and goes last, once they
  // have all come back, as long as it has this much of its window left: kMinTimeToAnswer to get
  // out, and 300 ms for the event that releases it (a storm's completions come every few ms).
  // Measured over a 60 ms link losing 5 % of frames: 1 s left too many older answers in flight.
  static constexpr std::chrono::milliseconds kHoldWhileLeft{500};
  // `slots` when the client gives no bound on the answers it can start at once.
  static constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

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

  // The newest text of a poll to write over whatever Discord holds, through the interaction of
  // `via` (a click of the poll whose answer Discord applied: its message is the poll).
  struct Repair {
    discord::Snowflake message_id = 0;
    std::string text;
    ClickId via = 0;
  };

  // What to do after a call: the batches to send, the repairs to send, the clicks to answer with
  // a message saying that their poll has no room for their name, and the clicks that will get no
  // answer because too little of their window is left.
  struct Step {
    std::vector<Batch> send;
    std::vector<Repair> repair;
    std::vector<ClickId> full;
    std::vector<ClickId> dropped;
    bool duplicate = false;  // the click was seen before: ignored
  };

  explicit PollUpdates(Duration min_time_to_answer = kMinTimeToAnswer,
                       Duration memory_ttl = RecentPolls::kDefaultTtl)
      : min_time_to_answer_(min_time_to_answer), memory_(memory_ttl) {}

  // A click arrived. `slots`: how many answers the client can start at once now.
  Step click(Click click, TimePoint now, std::size_t slots = kNoBound);
  // The answer to `id` completed with `outcome`. Completions of clicks that have no answer in
  // flight are ignored. An answer never written counts as refused: it changed nothing.
  Step completed(ClickId id, discord::AnswerOutcome outcome, TimePoint now, std::size_t slots = kNoBound);
  // The repair of `message_id` in flight completed with `outcome` (applied: the memory holds its
  // text; refused or unknown: as for answers). Ignored when none is in flight.
  Step repaired(discord::Snowflake message_id, discord::AnswerOutcome outcome, TimePoint now,
                std::size_t slots = kNoBound);

  // For tests of the bounds: polls with a batch open or clicks waiting; clicks tracked
  // (waiting, in flight, or answered and within their window); polls remembered.
  std::size_t active_polls() const { return polls_.size(); }
  std::size_t tracked_clicks() const { return clicks_.size(); }
  std::size_t remembered_polls() const { return memory_.size(); }
  // Whether anything of the poll is open, waiting or in flight (a repair may still follow).
  bool holds(discord::Snowflake message_id) const { return polls_.contains(message_id); }

 private:
  enum class State { waiting, in_flight, answered };
  struct Tracked {
    discord::Snowflake message_id;
    TimePoint deadline;
    State state;
    std::uint64_t batch = 0;  // the batch whose text it was sent with; 0: answered on its own
  };
  struct Waiting {
    ClickId id;
    std::string username;
    std::string heading;
    TimePoint deadline;
  };
  struct Poll {
    // The open batch (0: none): its text, its answers not yet completed, and whether one of them
    // ended with its outcome unknown.
    std::uint64_t open = 0;
    std::string text;
    std::size_t outstanding = 0;
    bool any_unknown = false;
    // Clicks waiting, in arrival order, and the delivered text of the newest of them (the only
    // delivered text a batch may start from).
    std::vector<Waiting> waiting;
    std::string newest_content;
    // The text of the open batch that last ended with an outcome unknown and none applied:
    // Discord holds it or the text before it, so it holds every change Discord may hold.
    std::string unknown_text;
    bool queued = false;  // in ready_
    // Answers in flight of every batch of the poll, the open one's included: the poll is kept
    // while any is, since an older text may still reach Discord after a newer one.
    std::size_t in_flight = 0;
    bool holding = false;  // its newest click waits for those answers (in holding_)
    // The newest batch started while answers of the poll were in flight (0: none since Discord
    // was last known to hold the newest text): an older answer may have overtaken it.
    std::uint64_t stale_through = 0;
    // The newest batch (or repair) of the poll Discord applied, and the click it applied through.
    // Its text is kept here too: the memory may expire first.
    std::uint64_t applied_number = 0;
    ClickId applied_via = 0;
    std::string applied_text;
    // The repair in flight (0: none), counted in in_flight, and its text.
    std::uint64_t repair = 0;
    std::string repair_text;
  };
  using Expiry = std::pair<TimePoint, ClickId>;

  bool too_late(TimePoint deadline, TimePoint now) const { return deadline - now < min_time_to_answer_; }
  // Queues a poll with clicks waiting and no batch open for its next batch.
  void ready(discord::Snowflake message_id, Poll& poll);
  // Starts the next batch of the queued polls, in turn, while answers can be started.
  void start_ready(TimePoint now, std::size_t& slots, Step& step);
  // Sends up to `slots` of the waiting clicks of `poll` that are still in time as one batch
  // (the newest held back while answers of the poll are in flight and it can wait), or erases
  // the poll when nothing is left of it. False when the poll was erased.
  bool start_batch(discord::Snowflake message_id, Poll& poll, TimePoint now, std::size_t& slots, Step& step);
  // Queues the polls whose held click can wait no longer.
  void release_held(TimePoint now);
  // Erases the poll when nothing waits, nothing is open and no answer of it is in flight, unless
  // it needs a repair, which then starts.
  void erase_if_idle(std::unordered_map<discord::Snowflake, Poll>::iterator it, std::size_t& slots, Step& step);
  // Starts the poll's repair when it is stale, nothing of it is in flight and nothing waits.
  // False when none started.
  bool start_repair(discord::Snowflake message_id, Poll& poll, std::size_t& slots, Step& step);
  void answered(ClickId id, TimePoint deadline);
  void expire(TimePoint now);

  const Duration min_time_to_answer_;
  RecentPolls memory_;
  std::unordered_map<discord::Snowflake, Poll> polls_;
  // Polls with clicks waiting and no batch open, in the order they became so.
  std::deque<discord::Snowflake> ready_;
  // Polls holding back their newest click (may hold stale entries, dropped when walked).
  std::vector<discord::Snowflake> holding_;
  std::uint64_t batches_ = 0;  // batches started, numbering them
  std::unordered_map<ClickId, Tracked> clicks_;
  // Answered clicks by deadline, soonest first, to stop tracking them once too late to recur.
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<Expiry>> answered_by_deadline_;
};

}  // namespace attendance
