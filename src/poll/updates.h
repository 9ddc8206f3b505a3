// Which poll updates go out when, with many answers in flight: one text per poll at a time, and
// the clicks that arrive meanwhile folded into the next one. Pure values: no threads, no I/O, no
// clock of its own (every call is given `now`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discord/types.h"
#include "poll/tracked_clicks.h"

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
  // The same without a copy: null when there is none; valid until the next change.
  const std::string* find(discord::Snowflake message_id, TimePoint now) const;
  // Remembers `text` as the message's current text until `now` + ttl; drops expired entries.
  // Copied into the entry's own buffer, so a poll remembered again and again reuses it.
  void remember(discord::Snowflake message_id, const std::string& text, TimePoint now);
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
// A click goes out as soon as the client can start its answer; the clicks that arrive while the
// pool has no room wait, and go together, in arrival order, as one batch sharing one text once
// there is room. No batch waits for another's answers: each text is the poll's newest, built from
// every change sent before it (the newest text Discord holds or may come to hold), so however
// long one answer takes to come back (a connection that went quiet, a held callback), the clicks
// behind it are answered within their windows. The first text of a busy poll starts from the
// remembered text, else from the delivered text of the newest waiting click.
//
// A change whose answer Discord refused is taken out of the texts that follow, and one whose
// outcome is unknown kept (Discord may have applied it). A member stands in a text only beside
// their own answer or an answer sent before, and a batch takes at most as many clicks as the
// client can start answers at once (`slots`), so no answer of a batch waits for a connection and
// misses its window while the others list its member. No text goes out over Discord's content
// limit: a click whose entry does not fit is answered on its own (`Step::full`) and left out.
// Clicks that cannot be answered in time are dropped unanswered; a click ID seen before is never
// answered twice.
//
// Repairs: Discord applies answers in the order they reach it, and an answer sent earlier can
// reach it after a later one (another connection, a lost segment's retransmission) and put the
// older text back. That can only happen when a batch went out while answers of the poll were in
// flight (the poll is then "stale"); so can a refused change stand in a text another answer
// carried. Once every answer of the poll has come back and no click waits, the newest text goes
// out once more as an edit of the message (`Step::repair`), through a click of the poll whose
// answer was applied. The repair counts as in flight for the poll (at most one at a time); a
// batch sent meanwhile makes the poll stale again, and another repair follows. An applied answer
// of a batch sent with nothing in flight, or an applied repair with nothing sent beside it,
// leaves Discord with the newest text: the poll is no longer stale.
//
// Memory: a poll with nothing waiting and nothing in flight is let go (`Step::released`) and
// keeps only its remembered text (bounded by RecentPolls); a click is tracked until it is
// answered and then until its deadline, when a second delivery of it would be too late anyway,
// so tracking is bounded by the click rate times Discord's 3 s window.
//
// Every answer sent must be completed once (the client completes each): a poll is kept until
// all of its answers have come back.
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
  // a message saying that their poll has no room for their name, the clicks that will get no
  // answer because too little of their window is left, and the polls let go (nothing of them is
  // needed any more: no repair can follow).
  struct Step {
    std::vector<Batch> send;
    std::vector<Repair> repair;
    std::vector<ClickId> full;
    std::vector<ClickId> dropped;
    std::vector<discord::Snowflake> released;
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
  // The repair of `message_id` in flight completed with `outcome` (applied: Discord holds its
  // text; refused or unknown: the memory is forgotten). Ignored when none is in flight.
  Step repaired(discord::Snowflake message_id, discord::AnswerOutcome outcome, TimePoint now,
                std::size_t slots = kNoBound);
  // The client has room for answers again (`slots`): clicks waiting for it start.
  Step room(TimePoint now, std::size_t slots);

  // For tests of the bounds: polls with clicks waiting or answers in flight; clicks tracked
  // (waiting, in flight, or answered and within their window); polls remembered.
  std::size_t active_polls() const { return polls_.size(); }
  std::size_t tracked_clicks() const { return clicks_.size(); }
  std::size_t remembered_polls() const { return memory_.size(); }
  // Whether anything of the poll is waiting or in flight (a repair may still follow).
  bool holds(discord::Snowflake message_id) const { return polls_.contains(message_id); }

 private:
  struct Waiting {
    ClickId id;
    std::string username;
    std::string heading;
    TimePoint deadline;
  };
  // A click's change to the poll, as sent.
  struct Change {
    ClickId id;
    std::string username;
    std::string heading;
  };
  // A batch with answers still in flight: how many, and how those back so far ended.
  struct Sent {
    std::size_t outstanding = 0;
    std::size_t clicks = 0;
    bool applied = false;
    bool unknown = false;
  };
  struct Poll {
    // Clicks waiting, in arrival order, and the delivered text of the newest of them (the only
    // delivered text a first batch may start from).
    std::vector<Waiting> waiting;
    std::string newest_content;
    bool queued = false;  // in ready_
    // Since the poll was last let go: the text its first batch started from, the changes sent
    // since (arrival order, a refused one taken out), and the text they make: the newest.
    std::string origin;
    std::vector<Change> changes;
    std::string text;
    bool started = false;  // origin and text are set
    // Answers in flight, the repair's included, by batch; and how many in all.
    std::map<std::uint64_t, Sent> sent;
    std::size_t in_flight = 0;
    std::uint64_t newest_batch = 0;
    // The newest batch started while answers of the poll were in flight, or that carried a change
    // since refused (0: none since Discord was last known to hold the newest text).
    std::uint64_t stale_through = 0;
    // The newest batch (or repair) of the poll that is not known refused, and whether Discord
    // applied it; the newest applied, and the click it applied through.
    std::uint64_t newest_kept = 0;
    bool newest_kept_applied = false;
    std::uint64_t applied_number = 0;
    ClickId applied_via = 0;
    // The repair in flight (0: none), counted in in_flight, and whether one was not applied (none
    // follows it).
    std::uint64_t repair = 0;
    bool repair_failed = false;
  };
  using Polls = std::unordered_map<discord::Snowflake, Poll>;

  bool too_late(TimePoint deadline, TimePoint now) const { return deadline - now < min_time_to_answer_; }
  // The poll of `message_id`, made when it has none; from the spare node when there is one.
  Poll& poll_of(discord::Snowflake message_id);
  // Lets the poll go; its node is kept as the spare.
  void release(Polls::iterator it);
  // Queues a poll with clicks waiting for its next batch.
  void ready(discord::Snowflake message_id, Poll& poll);
  // Starts the next batch of the queued polls, in turn, while answers can be started.
  void start_ready(TimePoint now, std::size_t& slots, Step& step);
  // Sends up to `slots` of the waiting clicks of `poll` that are still in time as one batch.
  void start_batch(discord::Snowflake message_id, Poll& poll, TimePoint now, std::size_t& slots, Step& step);
  // Where a poll's answers came back or its waiting clicks went: queues it while clicks wait;
  // once nothing is in flight, starts its repair when it is stale, else lets it go.
  void settle(Polls::iterator it, TimePoint now, std::size_t& slots, Step& step);
  // The poll's text again from its origin and the changes kept, after one was taken out.
  void rebuild(Poll& poll) const;
  // A batch (or repair) whose answers have all come back: what Discord may hold now.
  void batch_ended(Poll& poll, std::uint64_t number, const Sent& sent);

  const Duration min_time_to_answer_;
  RecentPolls memory_;
  Polls polls_;
  // The node of the last poll let go, its vectors and strings emptied but their storage kept: a
  // poll clicked now and then is made and let go on every click, and would otherwise allocate a
  // node, two vectors and its texts each time.
  Polls::node_type spare_;
  // Where start_batch writes a poll's next text, kept for its storage.
  std::string next_text_;
  // Polls with clicks waiting, in the order they became so.
  std::deque<discord::Snowflake> ready_;
  std::uint64_t batches_ = 0;  // batches and repairs started, numbering them
  TrackedClicks clicks_;
};

}  // namespace attendance
