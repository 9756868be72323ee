/*
 * Checks who owns a part file on disk: the run that made it, and only while the part path still
 * leads to that same file. A PartFile is made for a target, written through its handle, and then
 * either moved into place or dropped by leaving scope, which removes it. The tests get in between
 * those steps, with a second run or with another program that renames or replaces the file.
 */
#include "cli/receive/receive_part_file.hpp"

#include "cli/base/platform.hpp"
#include "cli/service/api_error.hpp"

#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/whole_file.hpp"
#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace cli = velmorix::cli;
namespace fs = std::filesystem;
using velmorix::test::bytes_of;
using velmorix::test::read_whole;

namespace {

class PartFile : public ::testing::Test {
protected:
  velmorix::test::ScratchFolder m_scratch{"part"};
  const fs::path target = m_scratch.path() / "a.txt";
  // Spelled out here and not taken from the code under test, so a change of the suffix is noticed.
  const fs::path part = m_scratch.path() / "a.txt.velmorix-part";
};

TEST_F(PartFile, APartFileThatALiveRunHoldsIsLeftToIt) {
  auto first = cli::PartFile::make(target);
  ASSERT_TRUE(first) << cli::text(first.error());
  ASSERT_TRUE(first->handle().write_all(bytes_of("the first run's")));

  // The second attempt comes from the same process and is still refused, so the hold belongs to
  // the open part file and not to the process.
  const auto second = cli::PartFile::make(target);
  ASSERT_FALSE(second);
  EXPECT_EQ(cli::text(second.error()), cli::platform::path_text(target) + " is being written by another download.");
  // The refused attempt must not have emptied or changed the file on its way to failing.
  EXPECT_EQ(read_whole(part), "the first run's");

  ASSERT_TRUE(first->move_into_place(cli::Overwrite::no));
  EXPECT_EQ(read_whole(target), "the first run's");
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(PartFile, IsMovedOrRemovedOnlyWhileThePathStillNamesIt) {
  const std::string not_kept =
      cli::platform::path_text(target) + " was not kept: another program replaced its part file while it was written.";
  const struct {
    const char* what;
    // These capture the fixture's paths by reference and run between the writing and the move or
    // drop.
    std::function<void()> meddle; // what another program does while the file is written
    bool move;
    std::string error;        // of the move; empty: moved
    std::string left_at_part; // what the part path holds afterwards; empty: nothing
  } cases[] = {
      {"nothing, then moved", [] {}, true, "", ""},
      {"nothing, then dropped", [] {}, false, "", ""},
      {"replaced, then moved",
       [&] {
         // Renaming leaves the open handle on the original file while the part path now names a
         // different one. Moving by path alone would put the other program's text at the target.
         fs::rename(part, m_scratch.path() / "elsewhere");
         std::ofstream(part) << "another program's";
       },
       true, not_kept, "another program's"},
      {"replaced, then dropped",
       [&] {
         fs::rename(part, m_scratch.path() / "elsewhere");
         std::ofstream(part) << "another program's";
       },
       false, "", "another program's"},
      {"taken away, then moved", [&] { fs::rename(part, m_scratch.path() / "elsewhere"); }, true, not_kept, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner scope ends the life of `made` before the folder is checked, so a drop has
      // already removed what it may remove.
      auto made = cli::PartFile::make(target);
      ASSERT_TRUE(made) << cli::text(made.error());
      ASSERT_TRUE(made->handle().write_all(bytes_of("this run's")));
      c.meddle();
      if (c.move) {
        const auto moved = made->move_into_place(cli::Overwrite::no);
        EXPECT_EQ(moved ? "" : cli::text(moved.error()), c.error);
        EXPECT_EQ(fs::exists(target), c.error.empty());
      }
    }
    EXPECT_EQ(fs::exists(part) ? read_whole(part) : "", c.left_at_part);
    // A file that is absent reads as empty text, which covers the rows where nothing reaches the
    // target.
    EXPECT_EQ(read_whole(target), c.move && c.error.empty() ? "this run's" : "");
    // A target left over would make the next row's move fail, as overwriting is off. Removing a
    // path that does not exist is no error.
    fs::remove(target);
    fs::remove(part);
    fs::remove(m_scratch.path() / "elsewhere");
  }
}

} // namespace
