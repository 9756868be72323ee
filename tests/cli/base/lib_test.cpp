/*
 * Tests how a stream is split into parts, how transfer keys are made, and the random bytes. Plans
 * are compared with sizes written out in full, and derived keys with stored known answers. Freshly
 * drawn keys differ on each run, so they are checked by length, by their agreement with each other
 * and by two draws being unlike.
 */
#include "cli/base/lib.hpp"
#include "cli/service/api_error.hpp"

#include "core/kdf.hpp"
#include "core/text.hpp"
#include "tests/core/known_answers.hpp"
#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmorix::cli {
namespace {

constexpr std::uint64_t MiB = 1048576;
// The part sizes are 8 and 16 sealed blocks of 1048592 bytes, so a block never straddles two
// parts.
constexpr std::uint64_t small = 8388736;
constexpr std::uint64_t large = 16777472;

TEST(PlanParts, LaysOutTheSealedStream) {
  // The rows sit on either side of each boundary. 8 MiB + 1 needs 9 blocks: 8388609 bytes and 9
  // tags of 16 make 8388753, which is one small part and 17 bytes. One byte past 51200 MiB moves
  // to large parts: 51201 blocks at 16 to a part fill 3200 parts and leave one block of 17 bytes.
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
    // The first part is shorter than the part size only when it is the whole stream.
    EXPECT_EQ(part_length(*plan, 1), std::min(c.part_size, c.sealed_size));
    EXPECT_EQ(part_length(*plan, c.part_count), c.last_part);
    const BlockRange last = part_blocks(*plan, c.part_count);
    EXPECT_EQ(last.end, c.blocks);
    // The division gives the blocks in a part, 8 or 16. For the 100 GiB row the last part starts
    // at block 6399 * 16 = 102384.
    EXPECT_EQ(last.first, (c.part_count - 1) * (c.part_size / 1048592));
  }
}

TEST(PlanParts, RefusesMoreThanOneHundredGibibytes) {
  // The extra byte would need a block of index 102400, one past the highest allowed.
  const auto plan = plan_parts(102400 * MiB + 1);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(text(plan.error()), "That is more than may be sent at once.");
}

TEST(PlanParts, PartsHoldWholeBlocksInOrder) {
  // 20 blocks fall into parts of 8, 8 and 4. Parts count from 1 and `end` is one past the last
  // block, so part 2 is blocks 8 to 15.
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
  ASSERT_EQ(first->secret.size(), 32u);
  EXPECT_FALSE(std::equal(first->secret.bytes().begin(), first->secret.bytes().end(), second->secret.bytes().begin()));

  // 32 bytes are ten groups of three, giving 40 characters, and two bytes over, giving 3 more
  // without fill.
  ASSERT_EQ(first->owner.size(), 43u);
  const auto owner = core::decode_strict(first->owner);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->size(), 32u);

  EXPECT_FALSE(first->keys.password_proof.has_value());
  EXPECT_EQ(first->keys.id, first->id);
  EXPECT_NE(test::hex(first->keys.content), test::hex(second->keys.content));
}

TEST(MakeTransferKeys, WithAPasswordCarriesAProof) {
  const auto keys = make_transfer_keys("correct horse");
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->keys.password_proof.has_value());
}

TEST(TransferKeys, AreTheLinkKeysOfTheDrawnIdAndSecretAndTheOwnerTokenText) {
  const auto& ka = test::KnownAnswers::get();
  // `cases` holds only a view of the password, so this string has to outlive the loop.
  const std::string password = ka.text("input.password");
  const struct {
    const char* name; // of the known answers: "link_keys.{name}.*"
    std::optional<std::string_view> password;
  } cases[] = {{"plain", std::nullopt}, {"password", password}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto keys = transfer_keys(ka.id("input.link_id"), ka.secret("input.link_secret"),
                                    ka.secret("input.owner_token"), c.password);
    ASSERT_TRUE(keys.has_value()) << text(keys.error());
    const std::string answers = std::string("link_keys.") + c.name + ".";
    EXPECT_EQ(keys->id, ka.id("input.link_id"));
    EXPECT_EQ(test::hex(keys->secret), ka.text("input.link_secret"));
    EXPECT_EQ(test::hex(keys->keys.auth), ka.text(answers + "auth"));
    EXPECT_EQ(test::hex(keys->keys.content), ka.text(answers + "content"));
    EXPECT_EQ(test::hex(keys->keys.meta), ka.text(answers + "meta"));
    // An ASSERT, because the proof is dereferenced below and must be there.
    ASSERT_EQ(keys->keys.password_proof.has_value(), c.password.has_value());
    if (c.password) {
      EXPECT_EQ(test::hex(*keys->keys.password_proof), ka.text(answers + "password_proof"));
    }
    EXPECT_EQ(keys->owner, ka.text("text.owner_token"));
  }
}

TEST(MakeTransferKeys, RefusesAnEmptyPassword) {
  // An empty password is an error, whereas std::nullopt asks for keys without a password.
  const auto keys = make_transfer_keys("");
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(text(keys.error()), "The keys could not be made: the password is empty");
}

TEST(RandomBytes, GivesTheCountAskedFor) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  ASSERT_EQ(a.size(), 32u);
  // Two uniform draws of 32 bytes agree with a chance of 1 in 2^256, so this does not fail by
  // luck.
  EXPECT_FALSE(std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin()));
}

} // namespace
} // namespace velmorix::cli
