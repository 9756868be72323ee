#include "cli/base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace cli = velmorix::cli;
using cli::Clock;
using namespace std::chrono_literals;

TEST(StoppableWait, EndsWhenItsConditionHoldsItsStopComesOrItsDeadlinePasses) {
  enum class Then { nothing, done, stop };
  const struct {
    const char* what;
    bool done_before;
    Then then; // what another thread does 50 ms into the wait
    std::optional<Clock::duration> deadline;
    bool waited_for; // the wait's answer
  } cases[] = {
      {"done before it waits", true, Then::nothing, std::nullopt, true},
      {"made done by another thread", false, Then::done, std::nullopt, true},
      {"stopped by another thread", false, Then::stop, std::nullopt, false},
      {"its deadline passes", false, Then::nothing, 200ms, false},
      {"made done before its deadline", false, Then::done, 1h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mutex;
    std::condition_variable changed;
    bool done = c.done_before;
    std::stop_source stop;
    std::jthread other([&] {
      std::this_thread::sleep_for(50ms);
      if (c.then == Then::done) {
        {
          const std::lock_guard lock(mutex);
          done = true;
        }
        changed.notify_all();
      } else if (c.then == Then::stop) {
        stop.request_stop();
      }
    });
    const auto started = Clock::now();
    const Clock::time_point deadline = c.deadline ? started + *c.deadline : Clock::time_point::max();
    std::unique_lock lock(mutex);
    EXPECT_EQ(cli::wait_unless_stopped(changed, lock, stop.get_token(), deadline, [&] { return done; }), c.waited_for);
    const auto ended = Clock::now();
    lock.unlock();
    other.join();
    EXPECT_EQ(done, c.waited_for);
    if (c.deadline && !c.waited_for) {
      EXPECT_GE(ended, deadline);
    }
    EXPECT_LT(ended - started, 30s); // nothing in the table waits for long
  }
}

TEST(StoppableWait, ASleepEndsAtItsDeadlineOrAtAStop) {
  std::stop_source never;
  const auto started = Clock::now();
  EXPECT_TRUE(cli::sleep_for(100ms, never.get_token()));
  EXPECT_GE(Clock::now() - started, 100ms);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(cli::sleep_for(1h, stop.get_token()));
}

// A stop that another thread requests while the wait is under way, many times over. With a wait that a
// stop callback wakes, the Windows program hung within the first few rounds.
TEST(StoppableWait, AStopDuringTheWaitEndsItEveryTime) {
  constexpr int k_rounds = 100;
  struct Rounds {
    std::mutex mutex;
    std::condition_variable ended;
    int done = 0;
  };
  // The rounds run on a thread of their own that is let go, so a round that hangs fails the test instead of
  // hanging it.
  const auto rounds = std::make_shared<Rounds>();
  std::thread([rounds] {
    for (int i = 0; i < k_rounds; ++i) {
      std::mutex mutex;
      std::condition_variable changed;
      bool waiting = false;
      std::stop_source stop;
      std::jthread waiter([&] {
        std::unique_lock lock(mutex);
        waiting = true;
        (void)cli::wait_unless_stopped(changed, lock, stop.get_token(), [] { return false; });
      });
      for (;;) {
        // Once this holds the lock with `waiting` set, the waiter has let it go inside its wait.
        const std::lock_guard lock(mutex);
        if (waiting) {
          break;
        }
      }
      stop.request_stop();
      waiter.join();
      {
        const std::lock_guard lock(rounds->mutex);
        ++rounds->done;
      }
      rounds->ended.notify_all();
    }
  }).detach();
  std::unique_lock lock(rounds->mutex);
  rounds->ended.wait_for(lock, 60s, [&] { return rounds->done == k_rounds; });
  EXPECT_EQ(rounds->done, k_rounds) << "a round's wait did not end at its stop";
}
