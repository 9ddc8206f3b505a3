// The hand-over from the gateway's io thread to the listeners: order, the queue's bound, the
// answer window, completions posted back, and an interaction's age as Discord counts it.
#include "discord/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discord/timeouts.h"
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

// An EventDelivery on a thread of its own, as the client runs one on its REST io thread. On the
// way out the thread ends first, so no handler of the delivery runs while it is destroyed.
class Delivering {
 public:
  Delivering(EventDelivery::Limits limits, EventDelivery::Deliver deliver)
      : work_(boost::asio::make_work_guard(io_)),
        delivery_(std::make_unique<EventDelivery>(
            limits, std::move(deliver), [this](EventDelivery::Task task) { boost::asio::post(io_, std::move(task)); })),
        thread_([this] { io_.run(); }) {}
  ~Delivering() { end(); }
  // stop() and joins: the handler running, if any, has returned.
  void end() {
    if (!delivery_) return;
    delivery_->stop();
    work_.reset();
    io_.stop();
    thread_.join();
    delivery_.reset();
  }
  EventDelivery* operator->() { return delivery_.get(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<EventDelivery> delivery_;
  std::thread thread_;
};

constexpr std::size_t kRoomy = 1u << 20;

// First in, first out across the buffer's wrap and its growth, with values moved through.
TEST(FifoRing, KeepsOrderAcrossWrapAndGrowth) {
  discord::FifoRing<std::string> ring;
  std::vector<std::string> out;
  int next = 0;
  // Pushes and pops interleaved so that the head wraps, then a run that makes it grow twice.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 5; ++i) ring.push_back(std::to_string(next++));
    for (int i = 0; i < 4; ++i) {
      out.push_back(std::move(ring.front()));
      ring.pop_front();
    }
  }
  for (int i = 0; i < 30; ++i) ring.push_back(std::to_string(next++));
  while (!ring.empty()) {
    out.push_back(std::move(ring.front()));
    ring.pop_front();
  }
  ASSERT_EQ(out.size(), static_cast<std::size_t>(next));
  for (int i = 0; i < next; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], std::to_string(i));
  // Emptied, it is ready for more; cleared, too.
  ring.push_back("again");
  EXPECT_EQ(ring.front(), "again");
  ring.clear();
  EXPECT_TRUE(ring.empty());
  ring.push_back("after clear");
  EXPECT_EQ(ring.front(), "after clear");
}

TEST(EventDelivery, DeliversInArrivalOrderWithTheAnswerDeadline) {
  Recorder recorder;
  Delivering delivery({kRoomy}, recorder.deliver());
  const auto t0 = Clock::now() + 3s;
  for (discord::Snowflake id = 1; id <= 5; ++id) delivery->push(command(id), t0 + std::chrono::milliseconds(id));
  ASSERT_TRUE(wait_delivered(recorder, 5));
  EXPECT_THAT(recorder.delivered(), testing::ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(recorder.deadlines().front(), t0 + 1ms);
  EXPECT_EQ(recorder.deadlines().back(), t0 + 5ms);
}

// While a listener is busy, a queue over its memory bound drops its oldest events, and says so
// once. The bound is in bytes: a burst of small events far beyond any count bound is kept.
TEST(EventDelivery, QueueOverItsMemoryBoundDropsTheOldestAndWarns) {
  const std::size_t each = EventDelivery::queued_bytes(command(2));
  Recorder recorder(1);
  Delivering delivery({3 * each}, recorder.deliver());
  delivery->push(command(1), Clock::now() + 60s);
  ASSERT_TRUE(recorder.wait_holding());
  for (discord::Snowflake id = 2; id <= 7; ++id) delivery->push(command(id), Clock::now() + 60s);

  testing::internal::CaptureStderr();
  recorder.release();
  ASSERT_TRUE(wait_delivered(recorder, 4));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(recorder.delivered(), testing::ElementsAre(1, 5, 6, 7));
  EXPECT_THAT(log, testing::HasSubstr("WARN interactions dropped count=3 reason=\"queue full\" max_queued_bytes=" +
                                      std::to_string(3 * each)));

  // The bot's own bound keeps a burst of 10,000 clicks with poll texts near Discord's limit.
  discord::MessageComponentEvent click;
  click.token = std::string(200, 't');
  click.user.username = std::string(32, 'u');
  click.data.custom_id = "attend";
  click.message_content = std::string(2000, 'x');
  EXPECT_LT(10'000 * EventDelivery::queued_bytes(click), discord::Timeouts{}.max_queued_interaction_bytes);
}

// An event that waited past its window is skipped unanswered; a fresh one after it is not.
TEST(EventDelivery, EventsPastTheirWindowAreSkipped) {
  Recorder recorder(1);
  Delivering delivery({kRoomy}, recorder.deliver());
  delivery->push(command(1), Clock::now() + 60s);
  ASSERT_TRUE(recorder.wait_holding());
  const auto stale = Clock::now() + 100ms;
  delivery->push(command(2), stale);
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return Clock::now() > stale; }));
  recorder.release();
  delivery->push(command(3), Clock::now() + 60s);
  ASSERT_TRUE(wait_delivered(recorder, 2));
  EXPECT_THAT(recorder.delivered(), testing::ElementsAre(1, 3));
}

TEST(EventDelivery, NothingIsDeliveredOrRunAfterStop) {
  Recorder recorder(1);
  auto delivery = std::make_unique<Delivering>(EventDelivery::Limits{kRoomy}, recorder.deliver());
  std::atomic<int> tasks{0};
  (*delivery)->push(command(1), Clock::now() + 60s);
  ASSERT_TRUE(recorder.wait_holding());
  (*delivery)->push(command(2), Clock::now() + 60s);
  (*delivery)->post([&] { tasks++; });
  (*delivery)->stop();
  (*delivery)->push(command(3), Clock::now() + 60s);
  (*delivery)->post([&] { tasks++; });
  recorder.release();
  delivery.reset();  // joins: the held delivery has returned
  EXPECT_THAT(recorder.delivered(), testing::ElementsAre(1));
  EXPECT_EQ(tasks.load(), 0);
}

// Completions run on the delivery thread, in the order posted, ahead of queued events: a
// completion frees what waiting clicks wait for.
TEST(EventDelivery, PostedTasksRunOnTheDeliveryThreadAheadOfQueuedEvents) {
  std::mutex mu;
  std::vector<std::string> order;
  std::thread::id delivery_thread;
  std::thread::id task_thread;
  Recorder recorder(1);
  Delivering delivery({kRoomy}, [&](discord::InteractionEvent& event, Clock::time_point deadline) {
    {
      const std::lock_guard lock(mu);
      delivery_thread = std::this_thread::get_id();
      order.push_back("event " + std::to_string(std::get<discord::ApplicationCommandEvent>(event).id));
    }
    recorder.deliver()(event, deadline);
  });
  delivery->push(command(1), Clock::now() + 60s);
  ASSERT_TRUE(recorder.wait_holding());
  delivery->push(command(2), Clock::now() + 60s);
  const auto task = [&](int i) {
    return [&, i] {
      const std::lock_guard lock(mu);
      task_thread = std::this_thread::get_id();
      order.push_back("task " + std::to_string(i));
    };
  };
  // An answer's completion, posted with what it is told, keeps its place among the tasks.
  std::thread::id completion_thread;
  delivery->post(task(1));
  delivery->post(
      [&](const discord::AnswerResult& result) {
        const std::lock_guard lock(mu);
        completion_thread = std::this_thread::get_id();
        order.push_back("completion " + std::to_string(result.status));
      },
      discord::AnswerResult{discord::AnswerOutcome::applied, true, 204, 0, ""});
  delivery->post(task(3));
  recorder.release();
  ASSERT_TRUE(wait_delivered(recorder, 2));
  const std::lock_guard lock(mu);
  EXPECT_THAT(order, testing::ElementsAre("event 1", "task 1", "completion 204", "task 3", "event 2"));
  EXPECT_EQ(task_thread, delivery_thread);
  EXPECT_EQ(completion_thread, delivery_thread);
}

// On the delivery thread, an event with nothing waiting before it is delivered inside push(); one
// behind a queued task or event, or pushed while a listener runs, waits for its turn, in order.
TEST(EventDelivery, AnEventPushedOnTheDeliveryThreadGoesAtOnceUnlessSomethingIsBeforeIt) {
  boost::asio::io_context io;
  std::vector<std::string> order;
  std::unique_ptr<EventDelivery> delivery;
  delivery = std::make_unique<EventDelivery>(
      EventDelivery::Limits{kRoomy},
      [&](discord::InteractionEvent& event, Clock::time_point) {
        const auto id = std::get<discord::ApplicationCommandEvent>(event).id;
        order.push_back("event " + std::to_string(id));
        if (id == 2) {
          delivery->push(command(3), Clock::now() + 60s);
          order.push_back("pushed 3");
        }
      },
      [&](EventDelivery::Task task) { boost::asio::post(io, std::move(task)); },
      [&] { return io.get_executor().running_in_this_thread(); });
  // From another thread: queued, delivered on the delivery thread.
  delivery->push(command(0), Clock::now() + 60s);
  boost::asio::post(io, [&] {
    delivery->push(command(1), Clock::now() + 60s);
    order.push_back("after push 1");
    delivery->push(command(2), Clock::now() + 60s);
    order.push_back("after push 2");
    delivery->post([&] { order.push_back("task"); });
    delivery->push(command(4), Clock::now() + 60s);
    order.push_back("after push 4");
  });
  io.run();
  EXPECT_THAT(order, testing::ElementsAre("event 0", "event 1", "after push 1", "event 2", "pushed 3", "after push 2",
                                          "after push 4", "task", "event 3", "event 4"));
}

TEST(EventDelivery, ListenerAndTaskExceptionsDoNotEndTheThread) {
  std::atomic<int> calls{0};
  Delivering delivery({kRoomy}, [&](discord::InteractionEvent&, Clock::time_point) {
    if (calls.fetch_add(1) == 0) throw std::runtime_error("boom");
  });
  testing::internal::CaptureStderr();
  delivery->push(command(1), Clock::now() + 60s);
  delivery->post([] { throw std::runtime_error("bang"); });
  delivery->push(command(2), Clock::now() + 60s);
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return calls.load() == 2; }));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::HasSubstr("ERROR listener failed err=boom"));
  EXPECT_THAT(log, testing::HasSubstr("ERROR listener failed err=bang"));
}

// A snowflake made at `at` (wall clock), with `increment` in the low bits.
discord::Snowflake snowflake_at(std::chrono::system_clock::time_point at, std::uint64_t increment = 0) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return (static_cast<std::uint64_t>(ms - 1420070400000LL) << 22) | increment;
}

TEST(SnowflakeTime, ReadsTheTimestampBits) {
  // 175928847299117063, Discord's usual example ID, was made at 2016-04-30 11:18:25.796 UTC.
  const auto at = discord::snowflake_time(175928847299117063ULL);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count(), 1462015105796LL);
  EXPECT_FALSE(discord::snowflake_time(0).has_value());
  EXPECT_FALSE(discord::snowflake_time((1u << 22) - 1).has_value()) << "no timestamp part: not Discord's";
}

// The age follows Discord's clock, whatever the host's wall clock says: ahead, behind or
// stepping after start, fresh interactions are never counted old and a replay shows its age.
TEST(InteractionAge, CountsFromCreationCorrectedForTheClockOffset) {
  using SysClock = std::chrono::system_clock;
  struct Case {
    const char* name;
    std::chrono::milliseconds host_ahead;  // the host's wall clock against Discord's
  };
  const std::vector<Case> cases = {{"in step", 0ms}, {"host an hour ahead", 3'600'000ms}, {"host 5 s behind", -5000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto discord_now0 = SysClock::now();
    const auto steady0 = Clock::now();
    discord::InteractionAge age(discord_now0 + c.host_ahead, steady0);
    // Live interactions: made at Discord, arriving 40-90 ms later.
    const std::vector<std::chrono::milliseconds> trips = {90ms, 40ms, 70ms, 55ms};
    for (std::size_t i = 0; i < trips.size(); ++i) {
      const auto made = std::chrono::seconds(i);
      const auto a = age.age(snowflake_at(discord_now0 + made, i), steady0 + made + trips[i]);
      EXPECT_LE(a, 50ms) << "fresh interaction " << i;
    }
    // A replay after a resume: made 10 s before it arrives.
    const auto replay = age.age(snowflake_at(discord_now0 + 5s), steady0 + 15s + 60ms);
    EXPECT_GE(replay, 9900ms);
    EXPECT_LE(replay, 10100ms);
    // An id without a timestamp has no age to tell.
    EXPECT_EQ(age.age(7, steady0 + 16s), Clock::duration::zero());
  }
}

// The lowest transit is forgotten after one to two periods, so a slow drift of the two clocks
// apart cannot make fresh interactions look ever older.
TEST(InteractionAge, FollowsADriftOfTheClocks) {
  using SysClock = std::chrono::system_clock;
  const auto discord_now0 = SysClock::now();
  const auto steady0 = Clock::now();
  discord::InteractionAge age(discord_now0, steady0);
  EXPECT_LE(age.age(snowflake_at(discord_now0), steady0 + 20ms), 0ms);
  // Later the trip is 2 s longer on the host's steady clock (the clocks drifted apart).
  const auto later = discord::InteractionAge::kPeriod * 2 + 1s;
  age.age(snowflake_at(discord_now0 + later), steady0 + later + 2020ms);
  const auto after = later + discord::InteractionAge::kPeriod + 1s;
  EXPECT_LE(age.age(snowflake_at(discord_now0 + after), steady0 + after + 2030ms), 10ms);
}

}  // namespace
