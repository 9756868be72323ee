// runtime: the concurrency shared by the service client and the transfer engines.
// Waits are cancellable through std::stop_token: a stop ends a wait at once, so abandoned work never holds a thread.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace velmorix::cli {

using Clock = std::chrono::steady_clock;

// Sleeps until `deadline`; false when `stop` was requested first.
bool sleep_until(Clock::time_point deadline, std::stop_token stop);
// Sleeps for `pause`; false when `stop` was requested first.
bool sleep_for(Clock::duration pause, std::stop_token stop);

// The waits between tries: sleep_for in the program, recorded ones in tests. False when stopped first.
using Pause = std::function<bool(Clock::duration, std::stop_token)>;

} // namespace velmorix::cli
