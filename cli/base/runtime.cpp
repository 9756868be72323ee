#include "cli/base/runtime.hpp"

#include <condition_variable>
#include <mutex>

namespace velmorix::cli {

bool sleep_until(Clock::time_point deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Only the stop token wakes this wait early.
  woken.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool sleep_for(Clock::duration pause, std::stop_token stop) { return sleep_until(Clock::now() + pause, stop); }

} // namespace velmorix::cli
