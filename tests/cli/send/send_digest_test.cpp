/*
 * Checks file_set_digest and compare_file_digests on invented records of a size and a fingerprint.
 * The set digest must stay equal for any order of the same records and differ once a size or a
 * fingerprint does; the comparison is tested separately, as an ordering.
 */
#include "cli/send/send_digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velmorix::cli {
namespace {

FileDigest record(std::uint64_t size, std::uint8_t first, std::uint8_t fill = 0x11) {
  FileDigest digest;
  digest.size = size;
  digest.sha256.fill(fill);
  digest.sha256[0] = first;
  return digest;
}

TEST(FileSetDigest, IgnoresTheOrderOfTheFiles) {
  std::vector<FileDigest> files = {record(10, 0x00), record(0, 0xF8), record(7, 0x42), record(7, 0x42)};
  const std::string digest = file_set_digest(files);
  EXPECT_EQ(digest.size(), 43u);
  // next_permutation returns false after the last order, so the loop covers every order only from
  // a sorted start. The two equal records count as one: sizes 0, 7, 7, 10 give 12 orders, not 24.
  std::sort(files.begin(), files.end(), [](const FileDigest& a, const FileDigest& b) { return a.size < b.size; });
  do {
    EXPECT_EQ(file_set_digest(files), digest);
  } while (std::next_permutation(files.begin(), files.end(),
                                 [](const FileDigest& a, const FileDigest& b) { return a.size < b.size; }));
}

TEST(FileSetDigest, ChangesWithASizeOrAContent) {
  const std::vector<FileDigest> files = {record(10, 0x00), record(5, 0x42)};
  const std::vector<FileDigest> resized = {record(11, 0x00), record(5, 0x42)};
  // Sizes and first bytes stay the same here; only the later bytes of the second fingerprint
  // differ.
  const std::vector<FileDigest> changed = {record(10, 0x00), record(5, 0x42, 0x12)};
  EXPECT_NE(file_set_digest(files), file_set_digest(resized));
  EXPECT_NE(file_set_digest(files), file_set_digest(changed));
}

TEST(CompareFileDigests, OrdersByTheFingerprintsTextThenBySize) {
  // 0xF8 writes as '-', which sorts before 'A' (0x00) although the byte is larger.
  EXPECT_TRUE(compare_file_digests(record(9, 0xF8), record(1, 0x00)));
  EXPECT_FALSE(compare_file_digests(record(1, 0x00), record(9, 0xF8)));
  EXPECT_TRUE(compare_file_digests(record(1, 0x42), record(2, 0x42)));
  EXPECT_FALSE(compare_file_digests(record(2, 0x42), record(2, 0x42)));
}

} // namespace
} // namespace velmorix::cli
