#include "discord/delivery.h"

#include <pthread.h>

#include <csignal>
#include <exception>
#include <utility>

#include "log.h"

namespace discord {

namespace {

Snowflake interaction_id(const InteractionEvent& event) {
  if (const auto* command = std::get_if<ApplicationCommandEvent>(&event)) return command->id;
  if (const auto* component = std::get_if<MessageComponentEvent>(&event)) return component->id;
  return 0;
}

}  // namespace

void leave_termination_signals_to_main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

EventDelivery::EventDelivery(Limits limits, Deliver deliver)
    : limits_(limits), deliver_(std::move(deliver)), thread_([this] { run(); }) {}

EventDelivery::~EventDelivery() {
  stop();
  thread_.join();
}

void EventDelivery::push(InteractionEvent&& event, Clock::time_point received) {
  {
    const std::lock_guard lock(mu_);
    if (stopping_) return;
    if (limits_.max_queued == 0) {
      ++dropped_;
      return;
    }
    while (queue_.size() >= limits_.max_queued) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(Queued{std::move(event), received});
  }
  wake_.notify_one();
}

void EventDelivery::stop() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_one();
}

void EventDelivery::run() {
  leave_termination_signals_to_main();
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    const std::size_t dropped = std::exchange(dropped_, 0);
    lock.unlock();

    if (dropped > 0) {
      logging::warn("interactions dropped",
                    {{"count", dropped}, {"reason", "queue full"}, {"max_queued", limits_.max_queued}});
    }
    const auto deadline = next.received + limits_.window;
    const auto now = Clock::now();
    if (now >= deadline) {
      // Discord would refuse the answer: sending it would only cost a failing round trip.
      logging::debug("interaction skipped",
                     {{"id", interaction_id(next.event)},
                      {"reason", "answer window passed"},
                      {"age_ms", std::chrono::duration_cast<std::chrono::milliseconds>(now - next.received).count()}});
    } else {
      // A listener's failure must not end the delivery thread.
      try {
        deliver_(next.event, deadline);
      } catch (const std::exception& e) {
        logging::error("listener failed", {{"err", e.what()}});
      } catch (...) {
        logging::error("listener failed");
      }
    }
    lock.lock();
  }
}

}  // namespace discord
