/*
 * Checks that a set of background tasks hands back results in either order, stops what is still
 * running when it is dropped, and turns an exception into an error. Tasks that wait do so in steps
 * of 1 ms and look at their stop token between steps, so a stop request ends them quickly.
 */
#include "cli/base/runtime_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace cli = velmorix::cli;
using namespace std::chrono_literals;

namespace {
// Sleeps `pause` unless stopped; gives `value`, or -1 when stopped.
auto sleeper(std::chrono::milliseconds pause, int value) {
  return [=](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
      if (stop.stop_requested()) {
        return -1;
      }
      std::this_thread::sleep_for(1ms);
    }
    return value;
  };
}
} // namespace

TEST(TaskSet, TakesResultsInStartOrderOrAsTheyFinish) {
  cli::TaskSet<int> in_order;
  // The first task is the slower one, so its result can come first only if take_first waits for
  // it.
  in_order.start(sleeper(60ms, 1));
  in_order.start(sleeper(0ms, 2));
  EXPECT_EQ(in_order.take_first(), 1);
  EXPECT_EQ(in_order.take_first(), 2);

  cli::TaskSet<int> as_finished;
  as_finished.start(sleeper(200ms, 1));
  as_finished.start(sleeper(0ms, 2));
  EXPECT_EQ(as_finished.take_finished(), 2);
  EXPECT_EQ(as_finished.take_finished(), 1);
  EXPECT_TRUE(as_finished.empty());
}

TEST(TaskSet, DroppingStopsAndJoinsEveryTask) {
  // Declared outside the block, because the tasks still count on it while the set is being
  // destroyed.
  std::atomic<int> stopped{0};
  const auto begin = std::chrono::steady_clock::now();
  {
    cli::TaskSet<int> set;
    for (int i = 0; i < 4; ++i) {
      set.start([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          std::this_thread::sleep_for(1ms);
        }
        ++stopped;
        return 0;
      });
    }
  }
  EXPECT_EQ(stopped.load(), 4); // every task ended before the set was gone
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(TaskSet, ACrashIsAFailureOfThatTask) {
  cli::TaskSet<int> set;
  set.start([](std::stop_token) -> int { throw std::runtime_error("out of memory"); });
  const auto result = set.take_first();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "out of memory");
}
