/*
 * Keeps a queue of entries that worker jobs fill with part files, topped up to the limit before
 * and after each take. A take waits only for the front job. Entries dropped untaken remove their
 * part files.
 */
#include "cli/receive/receive_part_maker.hpp"

#include "cli/receive/receive_plan.hpp"
#include "core/error.hpp"

#include <utility>

namespace velmorix::cli {

PartMaker::PartMaker(const std::vector<std::filesystem::path>& targets, std::size_t ahead)
    : m_targets(targets), m_not_ahead(part_path_used_before(targets)), m_ahead(ahead) {}

void PartMaker::plan(std::vector<std::size_t> order) { m_order = std::move(order); }

std::optional<PartFile> PartMaker::take(std::size_t index) {
  make_more();
  if (m_made.empty()) {
    return std::nullopt;
  }
  core::invariant(m_made.front()->index == index, "files are taken in the planned order");
  // Jobs run in order, so with 3 entries queued, waiting until 2 are left means the front one is
  // done.
  m_worker.wait_for(m_made.size() - 1);
  auto part = std::move(m_made.front()->part);
  m_made.pop_front();
  make_more();
  return part;
}

void PartMaker::remove_left() {
  m_next = m_order.size();
  // A running job still shares its entry, so clearing earlier could leave its part file behind for
  // a while.
  m_worker.wait_for(0);
  m_made.clear();
}

void PartMaker::make_more() {
  for (; m_made.size() < m_ahead && m_next < m_order.size(); ++m_next) {
    auto made = std::make_shared<Made>();
    made->index = m_order[m_next];
    m_made.push_back(made);
    m_worker.submit([made, target = m_targets[made->index], skip = m_not_ahead[made->index]] {
      // The empty entry stays queued, keeping takes in step with the order.
      if (skip) {
        return;
      }
      if (auto part = PartFile::make(target)) {
        made->part.emplace(std::move(*part));
      }
    });
  }
}

} // namespace velmorix::cli
