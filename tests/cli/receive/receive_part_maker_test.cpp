#include "cli/receive/receive_part_maker.hpp"

#include "cli/base/platform.hpp"

#include "tests/cli/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cli = velmorix::cli;
namespace fs = std::filesystem;

namespace {

class PartMaker : public ::testing::Test {
protected:
  velmorix::test::ScratchFolder m_scratch{"maker"};
  const fs::path m_root = m_scratch.path();
};

TEST_F(PartMaker, MakesAheadOnlyWhatTheEngineWouldMakeFirst) {
  const std::string cut(241, 'n');
  // A file in a folder that is there, one in a folder not made yet, and a file whose part file is that of
  // the file before it.
  const std::vector<fs::path> targets = {m_root / "a", m_root / "new" / "b", m_root / (cut + "1"), m_root / (cut + "2"),
                                         m_root / "c"};
  const std::vector<bool> made_ahead = {true, false, true, false, true};
  for (const std::size_t ahead : {0, 1, 16}) {
    SCOPED_TRACE(ahead);
    cli::PartMaker maker(targets, ahead);
    maker.plan({0, 1, 2, 3, 4});
    for (std::size_t i = 0; i < targets.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(maker.waits_for_files_before(i), i == 3);
      // Taken and dropped at once: its part file goes with it, so a shared one is free for the next.
      const auto part = maker.take(i);
      EXPECT_EQ(part.has_value(), ahead > 0 && made_ahead[i]);
      EXPECT_FALSE(fs::exists(m_root / "new"));
    }
  }
}

TEST_F(PartMaker, RemovesThePartFilesMadeAheadAndNotTaken) {
  std::vector<fs::path> targets;
  for (int i = 0; i < 6; ++i) {
    targets.push_back(m_root / std::to_string(i));
  }
  cli::PartMaker maker(targets, 3);
  maker.plan({0, 1, 2, 3, 4, 5});
  auto first = maker.take(0);
  ASSERT_TRUE(first);
  maker.remove_left();
  EXPECT_TRUE(fs::exists(m_root / "0.velmorix-part")); // taken: the taker's
  for (int i = 1; i < 6; ++i) {
    EXPECT_FALSE(fs::exists(m_root / (std::to_string(i) + ".velmorix-part"))) << i;
  }
}

} // namespace
