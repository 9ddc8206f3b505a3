// The hand-over from the gateway's io thread to the listeners: order, the queue's bound and the
// answer window.
#include "discord/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/standin.h"

namespace {

using namespace std::chrono_literals;
using discord::EventDelivery;
using Clock = EventDelivery::Clock;

discord::InteractionEvent command(discord::Snowflake id) {
  discord::ApplicationCommandEvent event;
  event.id = id;
  event.data.name = "schedule";
  return event;
}

// Records what was delivered; the event `hold_id` blocks its delivery until released.
class Recorder {
 public:
  explicit Recorder(discord::Snowflake hold_id = 0) : hold_id_(hold_id) {}

  EventDelivery::Deliver deliver() {
    return [this](discord::InteractionEvent& event, Clock::time_point deadline) {
      const auto id = std::get<discord::ApplicationCommandEvent>(event).id;
      std::unique_lock lock(mu_);
      delivered_.push_back(id);
      deadlines_.push_back(deadline);
      holding_ = id == hold_id_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_ || released_; });
      holding_ = false;
    };
  }

  bool wait_holding() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return holding_; });
  }
  void release() {
    const std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<discord::Snowflake> delivered() const {
    const std::lock_guard lock(mu_);
    return delivered_;
  }
  std::vector<Clock::time_point> deadlines() const {
    const std::lock_guard lock(mu_);
    return deadlines_;
  }

 private:
  const discord::Snowflake hold_id_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<discord::Snowflake> delivered_;
  std::vector<Clock::time_point> deadlines_;
  bool holding_ = false;
  bool released_ = false;
};

bool wait_delivered(const Recorder& r, std::size_t n) {
  return standin::FakeDiscord::wait_until([&] { return r.delivered().size() >= n; });
}

TEST(EventDelivery, DeliversInArrivalOrderWithTheAnswerDeadline) {
  Recorder recorder;
  EventDelivery delivery({16, 3s}, recorder.deliver());
  const auto t0 = Clock::now();
  for (discord::Snowflake id = 1; id <= 5; ++id) delivery.push(command(id), t0 + std::chrono::milliseconds(id));
  ASSERT_TRUE(wait_delivered(recorder, 5));
  EXPECT_THAT(recorder.delivered(), testing::ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(recorder.deadlines().front(), t0 + 1ms + 3s);
  EXPECT_EQ(recorder.deadlines().back(), t0 + 5ms + 3s);
}

// While a listener is busy, a full queue drops its oldest events, and says so once.
TEST(EventDelivery, FullQueueDropsTheOldestAndWarns) {
  Recorder recorder(1);
  EventDelivery delivery({3, 60s}, recorder.deliver());
  delivery.push(command(1), Clock::now());
  ASSERT_TRUE(recorder.wait_holding());
  for (discord::Snowflake id = 2; id <= 7; ++id) delivery.push(command(id), Clock::now());

  testing::internal::CaptureStderr();
  recorder.release();
  ASSERT_TRUE(wait_delivered(recorder, 4));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(recorder.delivered(), testing::ElementsAre(1, 5, 6, 7));
  EXPECT_THAT(log, testing::HasSubstr("WARN interactions dropped count=3 reason=\"queue full\" max_queued=3"));
}

// An event that waited past its window is skipped unanswered; a fresh one after it is not.
TEST(EventDelivery, EventsPastTheirWindowAreSkipped) {
  Recorder recorder(1);
  EventDelivery delivery({16, 100ms}, recorder.deliver());
  delivery.push(command(1), Clock::now());
  ASSERT_TRUE(recorder.wait_holding());
  const auto stale = Clock::now();
  delivery.push(command(2), stale);
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return Clock::now() > stale + 100ms; }));
  recorder.release();
  delivery.push(command(3), Clock::now());
  ASSERT_TRUE(wait_delivered(recorder, 2));
  EXPECT_THAT(recorder.delivered(), testing::ElementsAre(1, 3));
}

TEST(EventDelivery, NothingIsDeliveredAfterStop) {
  Recorder recorder(1);
  auto delivery = std::make_unique<EventDelivery>(EventDelivery::Limits{16, 60s}, recorder.deliver());
  delivery->push(command(1), Clock::now());
  ASSERT_TRUE(recorder.wait_holding());
  delivery->push(command(2), Clock::now());
  delivery->stop();
  delivery->push(command(3), Clock::now());
  recorder.release();
  delivery.reset();  // joins: the held delivery has returned
  EXPECT_THAT(recorder.delivered(), testing::ElementsAre(1));
}

TEST(EventDelivery, ListenerExceptionsDoNotEndTheThread) {
  std::atomic<int> calls{0};
  EventDelivery delivery({16, 60s}, [&](discord::InteractionEvent&, Clock::time_point) {
    if (calls.fetch_add(1) == 0) throw std::runtime_error("boom");
  });
  testing::internal::CaptureStderr();
  delivery.push(command(1), Clock::now());
  delivery.push(command(2), Clock::now());
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return calls.load() == 2; }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("ERROR listener failed err=boom"));
}

}  // namespace
