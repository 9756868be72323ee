// progress: the line on standard error that a transfer redraws in place, and the notice on download speed.
// Drawn only when standard error is a terminal, at most once per 100 ms tick until the transfer is finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velmorix::cli {

// What the download engine reports to; `tick` may be called from any thread.
class ProgressSink {
public:
  virtual void tick(std::uint64_t done, std::uint64_t total) = 0;
  // "Downloads at full speed ..." for true, the slowed notice for false; written even when not a terminal.
  virtual void speed_notice(bool full_speed) = 0;

protected:
  ~ProgressSink() = default;
};

class Progress final : public ProgressSink {
public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Write = std::function<void(std::string_view)>;

  // Draws on standard error when it is a terminal, timed by the steady clock; `label` is a static text.
  explicit Progress(const char* label);
  // The terminal test, the clock and the writer given, so tests can drive it.
  Progress(const char* label, bool enabled, Now now, Write write);

  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void tick(std::uint64_t done, std::uint64_t total) override;
  void speed_notice(bool full_speed) override;

private:
  friend void draw_progress(Progress& progress, std::uint64_t done, std::uint64_t total);

  Now m_now;
  Write m_write;
  Clock::time_point m_start;
  const char* m_label;
  std::atomic<std::uint64_t> m_last_tick{0};
  bool m_enabled;
  std::mutex m_drawing; // one drawing at a time, so a late report cannot draw over the final line
  bool m_finished = false;
};

// Draws the line, or skips: when not a terminal, when an unfinished report falls in the tick last drawn, and
// after the finished line for an unfinished one. A finished report (done >= total) always draws and ends the line.
// Never fails: a failed write is dropped.
void draw_progress(Progress& progress, std::uint64_t done, std::uint64_t total);

// "\r{label} {percent:>3}%  {done} of {total}  {rate}/s", then four spaces, or a line feed when finished.
std::string progress_line(std::string_view label, std::uint64_t done, std::uint64_t total,
                          std::chrono::nanoseconds elapsed);

// Ends a progress line left unfinished on standard error, so that what is written next (the error line of a
// command that failed) starts a line of its own; writes nothing when none is drawn, as when standard error is not
// a terminal.
void end_progress_line();

// The upload engine's callback (done, total); every copy shares the one Progress.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;
ProgressFn progress_fn(std::shared_ptr<Progress> progress);

} // namespace velmorix::cli
