// recorded_waits: the waits a retrying routine asks its pause for, recorded instead of waited, so that a test
// checks the whole sequence at no cost in time.
#pragma once

#include "cli/base/runtime.hpp"

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace velmorix::test {

// In whole `Unit`s: seconds for storage's waits, milliseconds for a call's.
template <class Unit = std::chrono::seconds> struct Waits {
  std::mutex mutex; // the parts of an upload wait on threads of their own
  std::vector<Unit> asked;

  // A pause that records the wait and goes on at once.
  cli::Pause pause() {
    return [this](cli::Clock::duration wait, std::stop_token) {
      std::lock_guard lock(mutex);
      asked.push_back(std::chrono::duration_cast<Unit>(wait));
      return true;
    };
  }
};

inline std::vector<std::chrono::seconds> seconds(std::initializer_list<int> values) {
  std::vector<std::chrono::seconds> out;
  for (int v : values) {
    out.emplace_back(v);
  }
  return out;
}

} // namespace velmorix::test
