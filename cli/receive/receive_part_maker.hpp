// receive_part_maker: makes a download's part files ahead of the engine, in the order the engine takes them, on
// a thread of its own: for small files making one costs about as much as writing it, and the engine need not
// wait for both. Only what the engine would do first is done here: the part file is made as the engine makes
// it. A folder that is not there yet is left to the engine, which makes it on its turn; so is any file this
// could not make, so that its error comes when the engine gets there.
#pragma once

#include "cli/base/runtime_tasks.hpp"
#include "cli/receive/receive_part_file.hpp"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace velmorix::cli {

class PartMaker {
public:
  // The download's targets, which must outlive it; `ahead`: how many part files it may hold made ahead, none
  // at all for 0.
  PartMaker(const std::vector<std::filesystem::path>& targets, std::size_t ahead);
  PartMaker(const PartMaker&) = delete;
  PartMaker& operator=(const PartMaker&) = delete;

  // The files, by index, in the order the engine takes them.
  void plan(std::vector<std::size_t> order);

  // Whether the file's part file, or one of its folders, is the part path of a file before it: it is left to
  // the engine, which may start it only once that file is in place.
  bool waits_for_files_before(std::size_t index) const { return m_not_ahead[index]; }

  // The part file of the file at `index`, the next one in order, when it was made ahead.
  std::optional<PartFile> take(std::size_t index);

  // After a failure: removes every part file made ahead and not taken, and makes no more.
  void remove_left();

private:
  struct Made {
    std::size_t index = 0;
    std::optional<PartFile> part; // empty when not made
  };

  void make_more();

  const std::vector<std::filesystem::path>& m_targets;
  std::vector<std::size_t> m_order;
  const std::vector<bool> m_not_ahead; // by file index
  const std::size_t m_ahead;
  std::size_t m_next = 0; // in m_order: the next to make
  // Handed to the worker, in order; a job's result is read only once the worker is past it.
  std::deque<std::shared_ptr<Made>> m_made;
  OrderedWorker m_worker; // last: its jobs end before what they touch goes
};

} // namespace velmorix::cli
