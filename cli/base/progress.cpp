/*
 * Shows download progress as one line on standard error, redrawn in place. Reports from any thread
 * pass through draw_progress, which thins them by time and by a lock, then sends the text of
 * progress_line to the writer held by Progress. The default writer records whether the line is
 * still open, and end_progress_line uses that to finish it.
 */
#include "cli/base/progress.hpp"

#include "cli/base/platform.hpp"

#include "cli/base/console.hpp"

#include <cstdio>
#include <utility>

namespace velmorix::cli {

namespace {

// Whether what was written last on standard error is a progress line without its end.
std::atomic<bool> g_line_open{false};

void write_stderr(std::string_view text) {
  print(Stream::err, text);
  g_line_open = !text.ends_with('\n');
}

std::chrono::nanoseconds since(Progress::Clock::time_point start, Progress::Clock::time_point now) {
  return now < start ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(now - start);
}

std::uint64_t percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) {
    return 100;
  }
  // 128 bits: done * 100 overflows 64 bits above about 184 PB.
  __extension__ using Wide = unsigned __int128;
  // Rounds down, so 999 of 1000 gives 99 and 100 appears only once all is done.
  return static_cast<std::uint64_t>(static_cast<Wide>(done) * 100 / total);
}

std::uint64_t rate(std::uint64_t done, std::chrono::nanoseconds elapsed) {
  double seconds = static_cast<double>(elapsed.count()) / 1e9;
  // The floor of one millisecond avoids dividing by zero: 5000 bytes at time 0 give 5,000,000 per
  // second.
  if (seconds < 0.001) {
    seconds = 0.001;
  }
  const double per_second = static_cast<double>(done) / seconds;
  if (!(per_second > 0.0)) {
    return 0;
  }
  // This is 2 to the power 64; converting a double that large to 64 bits would be undefined.
  if (per_second >= 18446744073709551616.0) {
    return UINT64_MAX;
  }
  return static_cast<std::uint64_t>(per_second);
}

} // namespace

Progress::Progress(const char* label) : Progress(label, platform::stderr_is_terminal(), Clock::now, write_stderr) {}

Progress::Progress(const char* label, bool enabled, Now now, Write write)
    : m_now(std::move(now)), m_write(std::move(write)), m_start(m_now()), m_label(label), m_enabled(enabled) {}

void Progress::tick(std::uint64_t done, std::uint64_t total) { draw_progress(*this, done, total); }

void Progress::speed_notice(bool full_speed) {
  m_write(full_speed ? "Downloads at full speed on the account's plan.\n"
                     : "This download is slowed for now: today's free downloads are used up. A key of an account on "
                       "a plan brings it to full speed.\n");
}

void draw_progress(Progress& progress, std::uint64_t done, std::uint64_t total) {
  if (!progress.m_enabled) {
    return;
  }
  const bool finished = done >= total;
  // Only the final report waits for the lock, since it must be shown; the others give up if it is
  // taken.
  std::unique_lock<std::mutex> drawing(progress.m_drawing, std::defer_lock);
  if (finished) {
    drawing.lock();
    progress.m_finished = true;
  } else {
    const auto elapsed = since(progress.m_start, progress.m_now());
    const auto tick = static_cast<std::uint64_t>(elapsed.count() / 100'000'000);
    // Ticks are tenths of a second: reports at 210 and 290 ms both have tick 2, and the exchange
    // lets only the first through.
    if (progress.m_last_tick.exchange(tick) == tick) {
      return;
    }
    // Another thread drawing now makes this report redundant; after the final line it would overwrite it.
    if (!drawing.try_lock() || progress.m_finished) {
      return;
    }
  }
  const auto elapsed = since(progress.m_start, progress.m_now());
  progress.m_write(progress_line(progress.m_label, done, total, elapsed));
}

std::string progress_line(std::string_view label, std::uint64_t done, std::uint64_t total,
                          std::chrono::nanoseconds elapsed) {
  std::string pct = std::to_string(percent(done, total));
  if (pct.size() < 3) {
    pct.insert(0, 3 - pct.size(), ' ');
  }
  // The carriage return makes each line overwrite the one before.
  std::string line = "\r" + std::string(label) + " " + pct + "%  " + size_text(done) + " of " + size_text(total) +
                     "  " + size_text(rate(done, elapsed)) + "/s";
  // The spaces cover the tail of a slightly longer earlier line.
  line += done >= total ? "\n" : "    ";
  return line;
}

void end_progress_line() {
  // Reading and clearing in one step keeps two callers from both ending the same line.
  if (g_line_open.exchange(false)) {
    print(Stream::err, "\n");
  }
}

ProgressFn progress_fn(std::shared_ptr<Progress> progress) {
  // The function shares ownership, so the Progress lives as long as any copy of it.
  return [progress = std::move(progress)](std::uint64_t done, std::uint64_t total) {
    draw_progress(*progress, done, total);
  };
}

} // namespace velmorix::cli
