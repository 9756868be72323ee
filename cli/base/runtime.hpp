// runtime: the concurrency shared by the service client and the transfer engines.
// Waits are cancellable through std::stop_token: a stop ends a wait within a few milliseconds, so abandoned
// work never holds a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>

namespace velmorix::cli {

using Clock = std::chrono::steady_clock;

// How often a wait looks at its stop token. It looks instead of being woken by a std::stop_callback: MinGW's
// C++ library can lose the wake-up that the callback's destructor waits for while another thread runs the
// callback, and the waiting thread then hangs for good. A stop that comes during a wait is that case.
inline constexpr std::chrono::milliseconds k_stop_check{10};

// Waits on `changed`, with `lock` held, until `done()` holds, `stop` is requested or `deadline` passes; gives
// `done()` as it last held. Whoever makes `done()` true notifies `changed`.
template <class Done>
bool wait_unless_stopped(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                         const std::stop_token& stop, Clock::time_point deadline, Done done) {
  for (;;) {
    if (done()) {
      return true;
    }
    const auto now = Clock::now();
    if (stop.stop_requested() || now >= deadline) {
      return false;
    }
    changed.wait_until(lock, deadline - now > k_stop_check ? now + k_stop_check : deadline);
  }
}

// The same without a deadline.
template <class Done>
bool wait_unless_stopped(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                         const std::stop_token& stop, Done done) {
  return wait_unless_stopped(changed, lock, stop, Clock::time_point::max(), std::move(done));
}

// Sleeps until `deadline`; false when `stop` was requested first.
bool sleep_until(Clock::time_point deadline, std::stop_token stop);
// Sleeps for `pause`; false when `stop` was requested first.
bool sleep_for(Clock::duration pause, std::stop_token stop);

// The waits between tries: sleep_for in the program, recorded ones in tests. False when stopped first.
using Pause = std::function<bool(Clock::duration, std::stop_token)>;

} // namespace velmorix::cli
