// Interaction events on their way from the gateway's io thread to the listeners: a bounded queue
// and the one delivery thread that empties it. The io thread only pushes and never waits for a
// listener; the delivery thread may wait as long as a listener does (a REST call, a rate limit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "discord/payloads.h"

namespace discord {

// Blocks SIGINT and SIGTERM on the calling thread. Every thread the client starts calls it
// first, so those signals always reach the process's main thread, which waits for them.
void leave_termination_signals_to_main();

class EventDelivery {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on the delivery thread for each event still within its window; `deadline` is when
  // Discord stops accepting the event's answer.
  using Deliver = std::function<void(InteractionEvent& event, Clock::time_point deadline)>;

  struct Limits {
    std::size_t max_queued = 1;          // beyond this the oldest queued event is dropped
    std::chrono::milliseconds window{0};  // from arrival to the answer's deadline
  };

  // Starts the delivery thread.
  EventDelivery(Limits limits, Deliver deliver);
  // stop(), then joins the thread.
  ~EventDelivery();
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  // Queues an event that arrived at `received`. Any thread; waits for nothing but the queue's
  // lock. When the queue is full the oldest event is dropped (it is the nearest to missing its
  // window); the drops are logged at WARN by the delivery thread.
  void push(InteractionEvent&& event, Clock::time_point received);

  // No event is delivered after the one in progress returns; the rest are dropped. Does not wait.
  void stop();

 private:
  struct Queued {
    InteractionEvent event;
    Clock::time_point received;
  };

  void run();

  // Constant after construction.
  const Limits limits_;
  const Deliver deliver_;

  std::mutex mu_;
  std::condition_variable wake_;  // guarded by mu_: queue_ gained an event, or stopping_
  std::deque<Queued> queue_;      // guarded by mu_
  std::size_t dropped_ = 0;       // guarded by mu_: dropped since the last report
  bool stopping_ = false;         // guarded by mu_

  std::thread thread_;  // last: starts once everything above is built
};

}  // namespace discord
