/*
 * Seals scratch files into one encrypted stream and opens its blocks again, to pin down the
 * stream's layout and the errors that stop a send. Files are joined end to end, cut into blocks of
 * one MiB, and each block gains a 16-byte tag; blocks are grouped into parts by a plan made from
 * the gathered sizes. The checks cover the length of the stream, the last-block flag, one hash per
 * file, and files or plans that no longer agree with what is read.
 */
#include "cli/send/send_stream.hpp"

#include "cli/base/platform_file.hpp"

#include "tests/cli/send/stream_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace velmorix::cli {
namespace {

namespace fs = std::filesystem;

TEST_F(SendStream, CutsBlocksAtEachMebibyteAndFlagsOnlyTheLast) {
  // The sizes sit on the edges: a lone byte, exactly one block, one byte into a second block, one
  // byte into a second part (a part holds 8 blocks), and 20 full blocks over three parts.
  const std::size_t sizes[] = {1, MiB, MiB + 1, 8 * MiB + 1, 20 * MiB};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto plain = pattern(size, 1);
    const auto sealed = seal_all({write("f", plain)});
    ASSERT_TRUE(sealed.has_value()) << text(sealed.error());
    ASSERT_EQ(sealed->stream.size(), core::sealed_size_of(size));
    const auto plan = plan_parts(size);
    for (std::size_t part = 0; part < sealed->part_lengths.size(); ++part) {
      EXPECT_EQ(sealed->part_lengths[part], part_length(*plan, part + 1));
    }
    const std::uint64_t blocks = plan->blocks;
    for (std::uint64_t i = 0; i < blocks; ++i) {
      // For MiB + 1 bytes the second block starts at 1048592, after one MiB and its tag, and is 17
      // bytes long: one byte and its own tag.
      const std::size_t start = i * sealed_block;
      const std::size_t length = std::min(sealed_block, sealed->stream.size() - start);
      const std::span<const std::uint8_t> block(sealed->stream.data() + start, length);
      const std::uint8_t flag = i + 1 == blocks ? 1 : 0;
      const auto opened = open_block(m_key, block, i, flag);
      ASSERT_TRUE(opened.has_value()) << "block " << i;
      EXPECT_TRUE(std::equal(opened->bytes().begin(), opened->bytes().end(), plain.begin() + i * MiB,
                             plain.begin() + i * MiB + (length - 16)));
      // The flag is bound into the tag, so a stream cut off at a block boundary cannot pass for a
      // whole one.
      EXPECT_FALSE(open_block(m_key, block, i, flag ^ 1).has_value()) << "block " << i << " with the other flag";
    }
    ASSERT_EQ(sealed->hashes.size(), 1u);
    EXPECT_EQ(sealed->hashes[0], sha256_of(plain));
  }
}

// Even with nothing to send there is one block, so the stream always has a block that carries the
// last flag.
TEST_F(SendStream, AnEmptyStreamIsOneEmptyBlock) {
  // The empty file at the end is never opened, so one deleted since gathering does no harm.
  const auto sealed = seal_all({write("empty", {}), LocalFile{std::nullopt, m_root / "gone", "gone", 0}});
  ASSERT_TRUE(sealed.has_value()) << text(sealed.error());
  // No plain bytes, just the tag.
  ASSERT_EQ(sealed->stream.size(), 16u);
  const auto opened = open_block(m_key, sealed->stream, 0, 1);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->size(), 0u);
  ASSERT_EQ(sealed->hashes.size(), 2u);
  EXPECT_EQ(sealed->hashes[0], sha256_of({}));
  EXPECT_EQ(sealed->hashes[1], sha256_of({}));
}

TEST_F(SendStream, FilesRunTogetherInOneBlock) {
  const auto a = pattern(10, 2);
  const auto c = pattern(5, 3);
  const auto sealed = seal_all({write("a", a), write("b", {}), write("c", c)});
  ASSERT_TRUE(sealed.has_value()) << text(sealed.error());
  // 10 + 0 + 5 plain bytes and a single 16-byte tag.
  ASSERT_EQ(sealed->stream.size(), 31u);
  const auto opened = open_block(m_key, sealed->stream, 0, 1);
  ASSERT_TRUE(opened.has_value());
  std::vector<std::uint8_t> joined = a;
  joined.insert(joined.end(), c.begin(), c.end());
  EXPECT_TRUE(std::equal(opened->bytes().begin(), opened->bytes().end(), joined.begin(), joined.end()));
  // Hashes follow the files and not the blocks: the empty file in the middle still gets its own,
  // in its place.
  EXPECT_EQ(sealed->hashes, (std::vector<Sha256>{sha256_of(a), sha256_of({}), sha256_of(c)}));
}

// Here another file follows the missing one, so the reader has to open it on its way, and its
// gathered size of 0 does not spare it.
TEST_F(SendStream, AMissingFileBetweenOthersFails) {
  const auto sealed =
      seal_all({write("a", pattern(3, 1)), LocalFile{std::nullopt, m_root / "gone", "gone", 0}, write("c", {7})});
  ASSERT_FALSE(sealed.has_value());
  // The system's own words for a missing file, whichever system this is.
  const auto missing = platform::open_for_reading(m_root / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(text(sealed.error()), shown("gone") + ": " + missing.error().message());
}

// A file that changed between gathering and reading, or while it was read (between two parts).
TEST_F(SendStream, RefusesFilesThatChangedSize) {
  enum class Change { before, between_parts };
  const struct {
    const char* what;
    std::size_t gathered, now;
    Change when;
    bool last; // the changed file ends the stream
    std::string expected;
  } cases[] = {
      {"shorter before", 10, 5, Change::before, false, " got shorter while it was being sent."},
      {"longer before", 10, 15, Change::before, true, " grew while it was being sent."},
      {"shorter while read", 9 * MiB, 8 * MiB + 100, Change::between_parts, false,
       " got shorter while it was being sent."},
      {"longer while read", 9 * MiB, 9 * MiB + 1, Change::between_parts, false, " grew while it was being sent."},
      {"last longer while read", 9 * MiB, 9 * MiB + 1, Change::between_parts, true, " grew while it was being sent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The size gathered here stays in the LocalFile and in the plan; the resizes below change
    // nothing but the file on disk.
    LocalFile changed = write("changed", pattern(c.gathered, 4));
    std::vector<LocalFile> files = {changed};
    if (!c.last) {
      files.push_back(write("after", pattern(3, 5)));
    }
    const auto plan = plan_parts(total(files));
    ASSERT_TRUE(plan.has_value());
    if (c.when == Change::before) {
      fs::resize_file(changed.path, c.now);
    }
    const core::ContentCipher cipher(m_key);
    PartReader reader(files);
    Result<void> outcome;
    for (std::uint64_t part = 1; part <= plan->part_count && outcome; ++part) {
      // Part 1 covers the first 8 MiB, so a resize before part 2 meets a file that is already
      // partly read. Cut to 8 MiB + 100, it has 100 bytes left where a whole MiB is expected.
      if (part == 2 && c.when == Change::between_parts) {
        fs::resize_file(changed.path, c.now);
      }
      if (auto sealed = seal_part(reader, cipher, *plan, part); !sealed) {
        outcome = tl::unexpected(sealed.error());
      }
    }
    // Growth of the last file can lie beyond every planned block, so sealing all parts without an
    // error is not the end of the check.
    if (outcome) {
      if (auto hashes = finish_reading(std::move(reader)); !hashes) {
        outcome = tl::unexpected(hashes.error());
      }
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(text(outcome.error()), shown("changed") + c.expected);
  }
}

TEST_F(SendStream, TheStreamMustMatchThePlan) {
  const std::vector<LocalFile> files = {write("a", pattern(100, 7))};
  // The file has 100 bytes: a plan for 101 runs out of data, a plan for 99 leaves a byte unread.
  const struct {
    std::uint64_t planned;
    std::string expected;
  } cases[] = {
      {101, "The files got shorter while they were being sent."},
      {99, "Not every file was read to its end."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planned);
    const auto plan = plan_parts(c.planned);
    ASSERT_TRUE(plan.has_value());
    const auto sealed = seal_with(files, *plan);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(text(sealed.error()), c.expected);
  }
}

TEST_F(SendStream, RefusesABlockOutsideTheFormat) {
  // Two blocks for an empty stream: the first would be an empty block that is not the last.
  const PartPlan plan{0, 32, 2, 8388736, 1};
  const auto sealed = seal_with({}, plan);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(text(sealed.error()), "A chunk could not be sealed: data has a length the protocol does not allow");
}

} // namespace
} // namespace velmorix::cli
