/*
 * Puts real part files through a Finisher in a scratch folder and then reads the folder to see
 * what became of them. Each file is written under its part name and moved into `finish`, which
 * takes it over; `wait` then tells whether all were put in place or gives the first failure. The
 * finisher keeps that failure, so later files are dropped and their part files removed.
 */
#include "cli/receive/receive_finisher.hpp"

#include "cli/base/platform.hpp"
#include "cli/receive/receive_part_file.hpp"
#include "cli/service/api_error.hpp"

#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/whole_file.hpp"
#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cli = velmorix::cli;
namespace fs = std::filesystem;
using velmorix::test::bytes_of;
using velmorix::test::read_whole;

namespace {

class Finisher : public ::testing::Test {
protected:
  // The part file of `name`, written with its own name.
  cli::PartFile written(const std::string& name) {
    auto part = cli::PartFile::make(m_root / name);
    EXPECT_TRUE(part) << cli::text(part.error());
    EXPECT_TRUE(part->handle().write_all(bytes_of("bytes of " + name)));
    // The part file is moved out of the result, so whoever receives it decides whether it is put
    // in place or dropped.
    return std::move(*part);
  }
  velmorix::test::ScratchFolder m_scratch{"finisher"};
  // Initialised from `m_scratch`, so it must stay declared after it.
  const fs::path m_root = m_scratch.path();
};

TEST_F(Finisher, PutsEveryFileInPlaceHoweverFewItMayHoldOpen) {
  // With ten files, the limits 1 and 3 are exceeded and 64 is never reached.
  for (const std::size_t most_held : {1, 3, 64}) {
    SCOPED_TRACE(most_held);
    std::vector<std::string> names;
    {
      cli::Finisher finisher(cli::Overwrite::no, most_held);
      for (int i = 0; i < 10; ++i) {
        // The limit is part of the name because all rounds share one folder and nothing may be
        // overwritten.
        names.push_back(std::to_string(most_held) + "-" + std::to_string(i));
        finisher.finish(written(names.back()));
      }
      const auto done = finisher.wait();
      ASSERT_TRUE(done) << cli::text(done.error());
    }
    for (const auto& name : names) {
      EXPECT_EQ(read_whole(m_root / name), "bytes of " + name);
      EXPECT_FALSE(fs::exists(m_root / (name + ".velmorix-part")));
    }
  }
}

TEST_F(Finisher, AFileThatCannotBeMovedStopsTheFilesAfterIt) {
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // finisher meets the file.
  std::ofstream(m_root / "b") << "the user's";
  cli::Finisher finisher(cli::Overwrite::no, 64);
  for (const char* name : {"a", "b", "c"}) {
    finisher.finish(written(name));
  }
  const std::string there = cli::platform::path_text(m_root / "b") +
                            " is there already. Choose another folder with -o, or write over it with --force.";
  const auto done = finisher.wait();
  ASSERT_FALSE(done);
  EXPECT_EQ(cli::text(done.error()), there);
  // It keeps its failure, and takes no file after it.
  finisher.finish(written("d"));
  const auto again = finisher.wait();
  ASSERT_FALSE(again);
  EXPECT_EQ(cli::text(again.error()), there);

  EXPECT_EQ(read_whole(m_root / "a"), "bytes of a");
  EXPECT_EQ(read_whole(m_root / "b"), "the user's");
  for (const char* name : {"c", "d"}) {
    EXPECT_FALSE(fs::exists(m_root / name)) << name;
  }
  // The part file of "a" went by being moved; the other three must be removed, even that of "d",
  // which was handed over after the failure.
  for (const char* part : {"a", "b", "c", "d"}) {
    EXPECT_FALSE(fs::exists(m_root / (std::string(part) + ".velmorix-part"))) << part;
  }
}

} // namespace
