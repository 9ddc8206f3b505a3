// Interaction events on their way from the gateway session to the listeners: a queue bounded
// by memory, emptied on the one delivery thread, and the clock that says how old an interaction
// is as Discord counts it. The session only pushes and never waits for a listener. In the client
// the delivery thread is the io thread that also carries the session and every REST request:
// listeners never wait on the network (their answers complete later, as tasks posted here), so
// they run between its I/O steps, one event per turn, and an event costs no hand-over between
// threads at all. Pushing from another thread works too (the lock is then what it waits for).
#pragma once

#include <chrono>
#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "discord/payloads.h"

namespace discord {

// The interaction's ID; 0 for an event that is none.
Snowflake interaction_id(const InteractionEvent& event);

// When Discord made an interaction: the timestamp in its snowflake ID (reference.md, Snowflakes:
// milliseconds since the Discord epoch, 2015-01-01, above the low 22 bits). Nothing for an ID
// whose timestamp part is zero (made up, not Discord's).
std::optional<std::chrono::system_clock::time_point> snowflake_time(Snowflake id);

// How old an interaction is when it arrives, as Discord counts its window: from its creation.
// Discord's clock and the host's differ by an unknown offset, and the trip adds a delay; both
// are learned from the interactions themselves. Each arrival gives arrival - creation (its
// "transit"), measured on the steady clock, so the host's wall clock stepping or running ahead
// changes nothing after start; the lowest transit seen lately is taken as a fresh interaction's,
// and an interaction's age is how much longer its transit was. A replay after a resume shows its
// true age; a fresh interaction never looks older than the freshest one seen lately.
// Pure: the caller passes every time. Not thread-safe (the client's io thread uses it).
class InteractionAge {
 public:
  using Clock = std::chrono::steady_clock;
  // The lowest transit is taken over the last one to two periods, so that it follows the slow
  // drift of Discord's clock against the host's steady clock.
  static constexpr std::chrono::minutes kPeriod{10};

  // `wall` and `steady`: the two clocks read at one moment (the host's wall-clock offset to the
  // steady clock, fixed from then on).
  InteractionAge(std::chrono::system_clock::time_point wall, Clock::time_point steady);

  // The age at `arrived` of the interaction with this ID; zero when the ID carries no time.
  Clock::duration age(Snowflake id, Clock::time_point arrived);

 private:
  Clock::duration transit(std::chrono::system_clock::time_point created, Clock::time_point arrived) const;

  const std::chrono::system_clock::time_point wall_base_;
  const Clock::time_point steady_base_;
  std::optional<Clock::duration> lowest_;           // in the current period
  std::optional<Clock::duration> lowest_previous_;  // in the period before
  Clock::time_point period_start_{};
};

// A FIFO over one growing buffer: unlike std::deque, whose blocks hold one or two events of
// this size and so cost an allocation per event, it allocates only when it grows. Emptied, it
// gives back a buffer grown past kKeep, so a burst's memory does not stay.
template <class T>
class FifoRing {
 public:
  static constexpr std::size_t kKeep = 64;

  bool empty() const { return count_ == 0; }
  T& front() { return slots_[head_]; }
  void push_back(T&& value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(value);
    ++count_;
  }
  void pop_front() {
    slots_[head_] = T{};
    head_ = (head_ + 1) % slots_.size();
    if (--count_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeep) std::vector<T>().swap(slots_);
    }
  }
  void clear() {
    std::vector<T>().swap(slots_);
    head_ = count_ = 0;
  }

 private:
  void grow() {
    std::vector<T> bigger(std::max<std::size_t>(8, slots_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

class EventDelivery {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on the delivery thread for each event still within its window; `deadline` is when
  // Discord stops accepting the event's answer.
  using Deliver = std::function<void(InteractionEvent& event, Clock::time_point deadline)>;
  using Task = std::function<void()>;
  // Runs a handler on the delivery thread, after those already posted; from any thread.
  using Post = std::function<void(Task)>;
  // Whether the caller runs on the delivery thread itself.
  using Here = std::function<bool()>;

  struct Limits {
    // Beyond this many bytes of queued events the oldest is dropped (see queued_bytes).
    std::size_t max_queued_bytes = 1;
  };

  // Delivers on the thread behind `post`. Destroy it only once that thread ran its last
  // handler, or after stop() and with no handler of this object running. With `here`, an event
  // pushed on the delivery thread while nothing waits before it is delivered at once, inside
  // push(), without a turn of the thread's loop (the gateway's read of a click goes straight on
  // to its answer); the caller must then expect the listeners to run inside its call.
  EventDelivery(Limits limits, Deliver deliver, Post post, Here here = nullptr);
  ~EventDelivery();
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  // Queues an event whose answer Discord accepts until `deadline` (or delivers it at once: see
  // `here`). Any thread; waits for nothing but the queue's lock. When the queue is over its
  // bound the oldest event is dropped (it is the nearest to missing its window); the drops are
  // logged at WARN by the delivery thread.
  void push(InteractionEvent&& event, Clock::time_point deadline);

  // Runs `task` on the delivery thread (the completions of listeners' answers): tasks go before
  // queued events, since a completion frees what waiting clicks wait for, and run in the order
  // posted. Any thread. Dropped after stop().
  void post(Task task);
  // post([done, result] { done(result); }) without a task to allocate: an answer's completion,
  // one per click.
  void post(ResponseDone done, AnswerResult result);

  // No event or task runs after the one in progress returns; the rest are dropped. Does not wait.
  void stop();

  // What one queued event counts against max_queued_bytes: its own size and its texts'.
  static std::size_t queued_bytes(const InteractionEvent& event);

 private:
  struct Queued {
    InteractionEvent event;
    Clock::time_point deadline;
    std::size_t bytes;
  };
  // A posted task, or an answer's completion and what it is told.
  struct Posted {
    Task task;
    ResponseDone done;
    AnswerResult result;
  };

  // On the delivery thread: every task, then one event; posted again while work is left, so
  // the thread's I/O runs between events.
  void drain();
  // With mu_ held: a drain is posted unless one is already on its way.
  void schedule_locked();

  // Constant after construction.
  const Limits limits_;
  const Deliver deliver_;
  const Post post_;
  const Here here_;

  bool draining_ = false;  // delivery thread only: inside drain()

  std::mutex mu_;
  FifoRing<Queued> queue_;       // guarded by mu_
  FifoRing<Posted> tasks_;      // guarded by mu_
  std::size_t queue_bytes_ = 0;  // guarded by mu_: sum of queue_'s bytes
  std::size_t dropped_ = 0;      // guarded by mu_: dropped since the last report
  bool scheduled_ = false;       // guarded by mu_: a drain is posted and has not begun
  bool stopping_ = false;        // guarded by mu_
};

}  // namespace discord
