/*
 * Feeds known messages to the incremental SHA-256 hasher and compares the digests as hex, first
 * with the input cut into pieces of several sizes, then with the state moved between objects
 * midway.
 */
#include "core/sha256.hpp"

#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace core = velmorix::core;
using velmorix::test::bytes_of;
using velmorix::test::hex;

namespace {

// The digest of `text` fed in pieces of `piece` bytes (0: all at once).
std::string digest_in_pieces(const std::string& text, std::size_t piece) {
  core::Sha256Hasher hasher;
  auto left = bytes_of(text);
  // The body runs once even for empty text, so an update with no bytes is tested too.
  do {
    const std::size_t n = piece == 0 ? left.size() : std::min(piece, left.size());
    hasher.update(left.first(n));
    left = left.subspan(n);
  } while (!left.empty());
  return hex(hasher.finish());
}

TEST(Sha256Hasher, GivesTheStandardsDigestsHoweverTheBytesArePieced) {
  // The examples of FIPS 180-2, as coreutils' sha256sum gives them.
  const struct {
    std::string text;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // SHA-256 works in 64-byte blocks, and 55 bytes is the most that fits in one together with its
    // padding. 4097 is 64 blocks and one byte.
    for (const std::size_t piece : {0, 1, 55, 64, 65, 4097}) {
      SCOPED_TRACE(std::to_string(c.text.size()) + " bytes in pieces of " + std::to_string(piece));
      EXPECT_EQ(digest_in_pieces(c.text, piece), c.digest);
    }
  }
}

TEST(Sha256Hasher, AMovedStateGoesOnWhereItWas) {
  core::Sha256Hasher first;
  first.update(bytes_of("a"));
  core::Sha256Hasher moved = std::move(first);
  moved.update(bytes_of("bc"));
  std::vector<core::Sha256Hasher> many(2);
  // This assigns over an existing hasher, where the move above constructs a new one.
  many[1] = std::move(moved);
  EXPECT_EQ(hex(many[1].finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
