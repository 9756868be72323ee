/*
 * Checks the text of the progress line and when it is drawn, on a clock that moves only when a
 * test moves it. Fixture gives a Progress two callbacks, one for the time and one that records
 * what would be printed, so a test steps the clock, reports bytes done and looks at the recorded
 * lines. The last test does this from several threads at once, where one lock guards clock and
 * list.
 */
#include "cli/base/progress.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmorix::cli {
namespace {

using namespace std::chrono_literals;

// A Progress on a clock the test moves by hand, writing into a list.
struct Fixture {
  Progress::Clock::time_point now{};
  // Guards now and written. Each callback takes it for itself and it is not recursive, so a thread
  // that holds it must not call into a Progress.
  std::mutex lock;
  std::vector<std::string> written;

  // The callbacks keep a pointer to this Fixture, so it must outlive the Progress; the tests
  // declare it first.
  std::unique_ptr<Progress> make(bool enabled, const char* label = "Sending") {
    return std::make_unique<Progress>(
        label, enabled,
        [this] {
          std::lock_guard<std::mutex> hold(lock);
          return now;
        },
        [this](std::string_view text) {
          std::lock_guard<std::mutex> hold(lock);
          written.emplace_back(text);
        });
  }
};

TEST(ProgressLine, ShowsPercentSizesAndRate) {
  const struct {
    std::uint64_t done, total;
    std::chrono::nanoseconds elapsed;
    std::string line;
  } cases[] = {
      {1500, 3000, 1s, "\rSending  50%  1.5 KB of 3.0 KB  1.5 KB/s    "},
      {3000, 3000, 2s, "\rSending 100%  3.0 KB of 3.0 KB  1.5 KB/s\n"},
      {0, 0, 0ns, "\rSending 100%  0 bytes of 0 bytes  0 bytes/s\n"},
      {0, 5000, 3s, "\rSending   0%  0 bytes of 5.0 KB  0 bytes/s    "},
      {1, 1000, 0ns, "\rSending   0%  1 bytes of 1.0 KB  1.0 KB/s    "}, // the divisor is at least 1 ms
      {UINT64_MAX - 1, UINT64_MAX, 0ns, "\rSending  99%  18446744.1 TB of 18446744.1 TB  18446744.1 TB/s    "},
  };
  // One byte in no time counts as 1 ms, which gives 1000 bytes/s. The last row shows that the
  // percentage stays at 99 until everything is done, even with counts that would overflow 64 bits
  // if multiplied by 100.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(progress_line("Sending", c.done, c.total, c.elapsed), c.line);
  }
}

TEST(Progress, DrawsAtMostOncePerTickAndAlwaysTheFinishedLine) {
  Fixture f;
  auto progress = f.make(true, "Receiving");
  progress->tick(0, 3000); // tick 0 is the one a new Progress starts on
  f.now += 50ms;
  progress->tick(100, 3000);
  EXPECT_TRUE(f.written.empty());

  f.now += 1s; // 1050 ms: tick 10
  // 1500 bytes in 1.05 s are about 1428 bytes/s, shown as 1.4 KB/s.
  progress->tick(1500, 3000);
  f.now += 40ms; // still tick 10
  progress->tick(1600, 3000);
  ASSERT_EQ(f.written.size(), 1u);
  EXPECT_EQ(f.written[0], "\rReceiving  50%  1.5 KB of 3.0 KB  1.4 KB/s    ");

  progress->tick(3000, 3000);
  progress->tick(3000, 3000);
  ASSERT_EQ(f.written.size(), 3u);
  EXPECT_EQ(f.written[1], "\rReceiving 100%  3.0 KB of 3.0 KB  2.8 KB/s\n");
  EXPECT_EQ(f.written[2], f.written[1]);
}

TEST(Progress, NoLateReportDrawsOverTheFinishedLine) {
  Fixture f;
  auto progress = f.make(true);
  f.now += 1s;
  progress->tick(3000, 3000);
  f.now += 1s;
  // A second has passed, so the tick limit would allow this drawing; only the finished state holds
  // it back.
  progress->tick(2000, 3000);
  ASSERT_EQ(f.written.size(), 1u);
  EXPECT_EQ(f.written[0].back(), '\n');
}

TEST(Progress, DrawsNothingWhenNotATerminalButStillGivesTheSpeedNotice) {
  Fixture f;
  auto progress = f.make(false);
  f.now += 1s;
  progress->tick(1500, 3000);
  progress->tick(3000, 3000);
  progress->speed_notice(true);
  progress->speed_notice(false);
  const std::vector<std::string> expected{
      "Downloads at full speed on the account's plan.\n",
      "This download is slowed for now: today's free downloads are used up. A key of an account on a plan brings it "
      "to full speed.\n",
  };
  EXPECT_EQ(f.written, expected);
}

TEST(ProgressFn, SharesOneProgressAcrossThreadsAndEndsOnTheFinishedLine) {
  Fixture f;
  std::shared_ptr<Progress> progress = f.make(true);
  const ProgressFn report = progress_fn(progress);
  progress.reset(); // the callback keeps it alive
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, copy = report] {
      for (std::uint64_t i = 0; i < 2000; ++i) {
        // The workers stop at 1999 of 10000, so none of them can finish the line.
        copy(i, 10000);
      }
    });
  }
  workers.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      std::lock_guard<std::mutex> hold(f.lock);
      f.now += 100ms;
    }
  });
  for (auto& w : workers) {
    w.join();
  }
  report(10000, 10000);
  report(5000, 10000); // a late part after the end
  ASSERT_FALSE(f.written.empty());
  // 50 steps of 100 ms make 5 s, and 10000 bytes over that are 2.0 KB/s.
  EXPECT_EQ(f.written.back(), "\rSending 100%  10.0 KB of 10.0 KB  2.0 KB/s\n");
  for (std::size_t i = 0; i + 1 < f.written.size(); ++i) {
    EXPECT_EQ(f.written[i].substr(f.written[i].size() - 4), "    ");
  }
  EXPECT_LE(f.written.size(), 52u); // one drawing per tick at most
}

} // namespace
} // namespace velmorix::cli
