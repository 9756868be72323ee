/*
 * Tests the layout of a sealed stream in parts and the making of a transfer's keys. The layout
 * cases sit on the edges where the block count, the part count or the part size changes, and
 * compare plan_parts, part_length and part_blocks with worked numbers. The key tests check sizes
 * and freshness, then derive the link keys again through core::link_keys to show that they match.
 */
#include "cli/base/lib.hpp"
#include "cli/service/api_error.hpp"

#include "core/kdf.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmorix::cli {
namespace {

constexpr std::uint64_t MiB = 1048576;
// 8 sealed blocks of 1048576 + 16 bytes.
constexpr std::uint64_t small = 8388736;
// 16 sealed blocks.
constexpr std::uint64_t large = 16777472;

// One byte past 8 MiB makes a ninth block, which goes alone into a second part of 1 + 16 = 17
// bytes. One byte past 51200 MiB switches to large parts: 51201 blocks at 16 each fill 3200 parts
// and leave one block for part 3201.
TEST(PlanParts, LaysOutTheSealedStream) {
  const struct {
    std::uint64_t size, sealed_size, blocks, part_size, part_count, last_part;
  } cases[] = {
      {0, 16, 1, small, 1, 16}, // one empty block
      {1, 17, 1, small, 1, 17},
      {MiB, MiB + 16, 1, small, 1, MiB + 16},
      {MiB + 1, MiB + 33, 2, small, 1, MiB + 33},
      {8 * MiB, small, 8, small, 1, small},
      {8 * MiB + 1, small + 17, 9, small, 2, 17},
      {51200 * MiB, 53687910400, 51200, small, 6400, small}, // the largest stream of small parts
      {51200 * MiB + 1, 53687910417, 51201, large, 3201, 17},
      {102400 * MiB, 107375820800, 102400, large, 6400, large}, // 100 GiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto plan = plan_parts(c.size);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(*plan, (PartPlan{c.size, c.sealed_size, c.blocks, c.part_size, c.part_count}));
    EXPECT_EQ(core::sealed_size_of(c.size), c.sealed_size);
    // A stream shorter than one part has a first part of just its sealed size.
    EXPECT_EQ(part_length(*plan, 1), std::min(c.part_size, c.sealed_size));
    EXPECT_EQ(part_length(*plan, c.part_count), c.last_part);
    const BlockRange last = part_blocks(*plan, c.part_count);
    EXPECT_EQ(last.end, c.blocks);
    // Parts are numbered from 1 but blocks from 0, and `end` is one past the last block. The
    // divisor is the size of a sealed block.
    EXPECT_EQ(last.first, (c.part_count - 1) * (c.part_size / 1048592));
  }
}

// One byte above the largest size in the table before.
TEST(PlanParts, RefusesMoreThanOneHundredGibibytes) {
  const auto plan = plan_parts(102400 * MiB + 1);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(text(plan.error()), "That is more than may be sent at once.");
}

// 20 blocks fall into parts of 8, 8 and 4, so the second holds blocks 8 to 15 and the third is
// short.
TEST(PlanParts, PartsHoldWholeBlocksInOrder) {
  const auto plan = plan_parts(20 * MiB);
  ASSERT_TRUE(plan.has_value());
  const BlockRange second = part_blocks(*plan, 2);
  EXPECT_EQ(second.first, 8u);
  EXPECT_EQ(second.end, 16u);
  EXPECT_EQ(part_length(*plan, 3), 4 * (MiB + 16));
}

TEST(MakeTransferKeys, DrawsFreshMaterialAndDerivesTheLinkKeys) {
  auto first = make_transfer_keys(std::nullopt);
  auto second = make_transfer_keys(std::nullopt);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->id, second->id);
  EXPECT_NE(first->owner, second->owner);
  // The size is asserted first, as std::equal below takes its length from this secret.
  ASSERT_EQ(first->secret.size(), 32u);
  EXPECT_FALSE(std::equal(first->secret.bytes().begin(), first->secret.bytes().end(), second->secret.bytes().begin()));

  // 32 bytes encode to 10 * 4 + 3 = 43 characters.
  ASSERT_EQ(first->owner.size(), 43u);
  const auto owner = core::decode_strict(first->owner);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->size(), 32u);

  EXPECT_FALSE(first->keys.password_proof.has_value());
  EXPECT_EQ(first->keys.id, first->id);
  // The same id and secret without a password must give the same content key, or a holder of the
  // link could not open the stream.
  const auto again = core::link_keys(first->id, first->secret, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::equal(again->content.bytes().begin(), again->content.bytes().end(),
                         first->keys.content.bytes().begin(), first->keys.content.bytes().end()));
}

TEST(MakeTransferKeys, WithAPasswordCarriesAProof) {
  const auto keys = make_transfer_keys("correct horse");
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->keys.password_proof.has_value());
}

// An empty password is an error and is not taken as no password, which is std::nullopt.
TEST(MakeTransferKeys, RefusesAnEmptyPassword) {
  const auto keys = make_transfer_keys("");
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(text(keys.error()), "The keys could not be made: the password is empty");
}

TEST(RandomBytes, GivesTheCountAskedFor) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  ASSERT_EQ(a.size(), 32u);
  // Two equal draws of 32 random bytes are too unlikely to make this test fail by chance.
  EXPECT_FALSE(std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin()));
}

} // namespace
} // namespace velmorix::cli
