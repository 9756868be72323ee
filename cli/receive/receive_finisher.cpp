#include "cli/receive/receive_finisher.hpp"

#include "cli/base/platform.hpp"
#include "cli/base/platform_file.hpp"

#include <memory>
#include <utility>

namespace velmorix::cli {

Finisher::Finisher(Overwrite overwrite, std::size_t most_held) : m_overwrite(overwrite), m_most_held(most_held) {}

void Finisher::finish(PartFile file) {
  {
    std::unique_lock lock(m_mutex);
    m_room.wait(lock, [this] { return m_held < m_most_held; });
    ++m_held;
  }
  auto handed = std::make_shared<PartFile>(std::move(file));
  m_worker.submit([this, handed] { finish_now(std::move(*handed)); });
}

Result<void> Finisher::wait() {
  m_worker.wait_for(0);
  if (m_failure) {
    return tl::unexpected(*m_failure);
  }
  return {};
}

// On the worker's thread alone, as is all that follows.
void Finisher::finish_now(PartFile file) {
  if (m_failure) {
    { const PartFile dropped = std::move(file); } // its part file is removed here
    let_go(1);
    return;
  }
  m_waiting.push_back(std::move(file));
  if (m_worker.pending() == 1 || m_waiting.size() >= m_most_held) {
    finish_waiting();
  }
}

// Flushes the waiting files, then moves those before the first that failed into place; that failure comes
// after any of their moves.
void Finisher::finish_waiting() {
  std::vector<platform::File*> handles;
  for (auto& file : m_waiting) {
    handles.push_back(&file.handle());
  }
  std::optional<CliError> failure;
  std::size_t flushed = m_waiting.size();
  if (const auto synced = platform::sync_files(handles); !synced) {
    flushed = synced.error().index;
    failure =
        CliError::message(platform::path_text(m_waiting[flushed].target()) + ": " + synced.error().error.message());
  }
  for (std::size_t i = 0; i < flushed; ++i) {
    if (auto moved = m_waiting[i].move_into_place(m_overwrite); !moved) {
      failure = std::move(moved.error());
      break;
    }
  }
  m_failure = std::move(failure);
  const std::size_t files = m_waiting.size();
  m_waiting.clear(); // the part files not moved into place are removed here
  let_go(files);
}

void Finisher::let_go(std::size_t files) {
  {
    const std::lock_guard lock(m_mutex);
    m_held -= files;
  }
  m_room.notify_all();
}

} // namespace velmorix::cli
