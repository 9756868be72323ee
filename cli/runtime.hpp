// runtime: the concurrency shared by the service client and the transfer engines.
// Waits are cancellable through std::stop_token: a stop ends a wait at once, so abandoned work never holds a thread.
#pragma once

#include <chrono>
#include <stop_token>

namespace velmorix::cli {

using Clock = std::chrono::steady_clock;

// Sleeps until `deadline`; false when `stop` was requested first.
bool sleep_until(Clock::time_point deadline, std::stop_token stop);
// Sleeps for `pause`; false when `stop` was requested first.
bool sleep_for(Clock::duration pause, std::stop_token stop);

} // namespace velmorix::cli
