// receive_finisher: the last steps of a download's files, on a thread of its own: each file whose fingerprint
// matched is flushed and moved into place, in the order the files came, while the engine writes the next ones;
// a flush waits for the disk, and the next file's writing need not wait with it. Files that came while others
// were flushed are flushed together, so that their flushes wait for the device at once, and then moved
// together: a move between two flushes makes the second write the folder to the disk again. After a failure
// it moves nothing more; the engine takes the failure, which comes before any of its own, when it next waits.
#pragma once

#include "cli/base/cli_error.hpp"
#include "cli/base/runtime_tasks.hpp"
#include "cli/receive/receive_part_file.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace velmorix::cli {

class Finisher {
public:
  // `most_held`: how many files it may hold open at once, at least 1.
  Finisher(Overwrite overwrite, std::size_t most_held);
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;

  // A file whose fingerprint matched. Waits while it holds as many as it may, as each holds its handle.
  void finish(PartFile file);

  // Waits until every file handed over is in place, or removed after a failure: that failure, a flush's "{}:
  // {}" (the target, the system's error) or the error of the move (PartFile::move_into_place).
  Result<void> wait();

private:
  void finish_now(PartFile file);
  void finish_waiting();
  void let_go(std::size_t files);

  Overwrite m_overwrite;
  const std::size_t m_most_held;
  std::mutex m_mutex;
  std::condition_variable m_room;
  std::size_t m_held = 0; // handed over and not yet let go
  // The worker's while it runs jobs; the engine reads them only in `wait`, when none is left.
  std::vector<PartFile> m_waiting; // finished, not flushed yet
  std::optional<CliError> m_failure;
  OrderedWorker m_worker; // last: its jobs end before what they touch goes
};

} // namespace velmorix::cli
