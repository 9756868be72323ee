// The navigation steps of My files on a tree of 5,000 and one of 50,000 items of the same shape, each step with
// the same answer in both: a step that looked at every item would take about ten times as long in the larger
// tree, an indexed one about as long. Prints the time of each step in both and their ratio; asserts nothing.
// Run by bench/navigation.
#include "cli/files/files_navigation.hpp"
#include "tests/cli/files/tree_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace velmorix;
using Clock = std::chrono::steady_clock;

// The best of five rounds of `rounds` runs of `step`, in microseconds per run.
double microseconds(const std::function<void()>& step, int rounds) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto started = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      step();
    }
    const std::chrono::duration<double, std::micro> took = Clock::now() - started;
    best = std::min(best, took.count() / rounds);
  }
  return best;
}

} // namespace

int main() {
  const auto started = Clock::now();
  const auto small = test::layered_tree(10, 5, 5'000);
  const auto built_small = Clock::now();
  const auto large = test::layered_tree(10, 50, 50'000);
  const auto built_large = Clock::now();
  const std::chrono::duration<double, std::milli> small_ms = built_small - started;
  const std::chrono::duration<double, std::milli> large_ms = built_large - built_small;
  std::printf("built and indexed: 5,000 items in %.1f ms, 50,000 in %.1f ms, ratio %.1f\n", small_ms.count(),
              large_ms.count(), large_ms.count() / small_ms.count());

  const struct {
    const char* name;
    std::function<void(const cli::VaultTree&)> step;
  } steps[] = {
      {"a file four levels down resolved",
       [](const cli::VaultTree& tree) { (void)cli::find_path(tree, "top 7/mid 3/leaf 41/file 41.txt"); }},
      {"the 48 folders in a folder listed", [](const cli::VaultTree& tree) { (void)cli::children(tree, "b7-3"); }},
      {"the 48 files under a folder", [](const cli::VaultTree& tree) { (void)cli::files_under(tree, "b7-3", "m"); }},
      {"a free name at the top",
       [](const cli::VaultTree& tree) { (void)cli::unique_name_in(tree, "", "loose 5.txt"); }},
      {"the path of a leaf folder", [](const cli::VaultTree& tree) { (void)cli::path_of(tree, "c7-3-41"); }},
  };
  for (const auto& s : steps) {
    const double at_small = microseconds([&] { s.step(small->tree); }, 2000);
    const double at_large = microseconds([&] { s.step(large->tree); }, 2000);
    std::printf("%s: %.2f us of 5,000 items, %.2f us of 50,000, ratio %.2f\n", s.name, at_small, at_large,
                at_large / at_small);
  }
  return 0;
}
