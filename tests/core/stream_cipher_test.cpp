/*
 * Checks the sealing of single stream blocks against fixed answers and the rules that place them
 * in a stream. Each known block is sealed, compared byte for byte and opened again, then must fail
 * to open under another nonce or with a byte changed. Two further tables need no key: one tests
 * which positions and lengths a block may have, the other how a plain size becomes a block count
 * and a sealed size.
 */
#include "core/stream_cipher.hpp"

#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core = velmorix::core;
using velmorix::test::hex;

namespace {

// The known answers hold for this key alone: byte i has the value i, so changing the fill or the
// length breaks every sealed comparison.
std::vector<std::uint8_t> key_bytes() {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(i);
  }
  return key;
}

// Known answers from Python's cryptography package (AESGCM with the key 00 01 .. 1f).
const struct {
  std::uint64_t index;
  bool last;
  std::string plain;
  // The index stands big-endian before one closing byte for the last-block flag: 258 is 0x0102, so
  // without the flag the nonce ends in 010200, while index 5 as the last block ends in 0501.
  std::string nonce;
  std::string sealed;
} k_blocks[] = {
    {5, true, "one block of a stream", "000000000000000000000501",
     "96c375c4c71fcc579ddc768499bedb0d7584507f41b61608d4df90e12415159396da632000"},
    {0, true, "", "000000000000000000000001", "367ef8288831557408e102950a16e26a"},
    {258, false, "x", "000000000000000000010200", "5c28a1eddaa586a14c5ce432a4a3b7b024"},
};

TEST(StreamCipher, SealsEachBlockUnderItsNonceAsAnotherImplementationDoes) {
  const core::ContentCipher cipher(key_bytes());
  for (const auto& c : k_blocks) {
    SCOPED_TRACE(c.index);
    const core::Nonce nonce = core::block_nonce(c.index, c.last);
    EXPECT_EQ(hex(nonce), c.nonce);
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(c.plain.data()), c.plain.size());
    // The 21 bytes of the first text need 37 here, and the empty text still needs 16 for its tag.
    std::vector<std::uint8_t> sealed(plain.size() + core::k_tag_size);
    ASSERT_TRUE(core::seal_block(cipher.working_copy().get(), nonce, plain, sealed.data()));
    EXPECT_EQ(hex(sealed), c.sealed);

    std::vector<std::uint8_t> opened(plain.size());
    ASSERT_TRUE(core::open_block(cipher.working_copy().get(), nonce, sealed, opened.data()));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), c.plain);
    // Another place in the stream, the other last-block flag, or one changed byte: nothing opens.
    EXPECT_FALSE(
        core::open_block(cipher.working_copy().get(), core::block_nonce(c.index + 1, c.last), sealed, opened.data()));
    EXPECT_FALSE(
        core::open_block(cipher.working_copy().get(), core::block_nonce(c.index, !c.last), sealed, opened.data()));
    // Runs over ciphertext and tag alike; for the empty block every byte changed belongs to the
    // tag.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      auto changed = sealed;
      changed[i] ^= 0x80;
      EXPECT_FALSE(core::open_block(cipher.working_copy().get(), nonce, changed, opened.data())) << "byte " << i;
    }
  }
}

TEST(StreamCipher, AllowsOnlyTheBlocksOfTheFormat) {
  constexpr std::uint64_t full = core::k_sealed_block_size;
  const struct {
    const char* name;
    std::uint64_t index;
    std::uint64_t blocks;
    // Sealed bytes from this block to the end of the stream, tags included: full + 17 at block 0
    // of 2 is a full block, then a last one of a single byte and its tag.
    std::uint64_t left;
    bool allowed;
  } cases[] = {
      {"a full block before the last", 0, 2, full + 17, true},
      {"a short block before the last", 0, 2, full - 1, false},
      {"a short last block", 1, 2, 17, true},
      {"an empty last block after others", 1, 2, core::k_tag_size, false},
      {"the one empty block of an empty stream", 0, 1, core::k_tag_size, true},
      {"less than a tag", 0, 1, core::k_tag_size - 1, false},
      {"the last block the format holds", core::k_max_blocks - 1, core::k_max_blocks, full, true},
      {"one block more than the format holds", core::k_max_blocks, core::k_max_blocks + 1, full, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::block_allowed(c.index, c.blocks, c.left), c.allowed);
  }
}

TEST(StreamCipher, CountsBlocksAndTheirTags) {
  const struct {
    std::uint64_t size;
    std::uint64_t blocks;
  } cases[] = {{0, 1},
               {1, 1},
               {core::k_block_size, 1},
               {core::k_block_size + 1, 2},
               {core::k_max_stream_size, core::k_max_blocks}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(core::block_count(c.size), c.blocks);
    // The 16 is written out instead of taken from k_tag_size, so a changed tag size shows up here.
    // One byte over a full block gives 2 blocks and 32 added bytes.
    EXPECT_EQ(core::sealed_size_of(c.size), c.size + 16 * c.blocks);
  }
}

} // namespace
