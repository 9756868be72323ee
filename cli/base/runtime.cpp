/*
 * Sleeps a stop request can cut short, built on a wait whose condition never holds.
 */
#include "cli/base/runtime.hpp"

namespace velmorix::cli {

bool sleep_until(Clock::time_point deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable never_notified;
  std::unique_lock lock(mutex);
  (void)wait_unless_stopped(never_notified, lock, stop, deadline, [] { return false; });
  // The wait gives false for deadline and stop alike.
  return !stop.stop_requested();
}

bool sleep_for(Clock::duration pause, std::stop_token stop) { return sleep_until(Clock::now() + pause, stop); }

} // namespace velmorix::cli
