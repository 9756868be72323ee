// lib: the program's random bytes, a new transfer's key material and the layout of a sealed stream in parts.
// The layout rule here is the one every side of the system cuts and checks sealed streams by; the blocks
// themselves are the core's stream_cipher.
#pragma once

#include "cli/base/cli_error.hpp"
#include "core/kdf.hpp"
#include "core/secret.hpp"
#include "core/stream_cipher.hpp"
#include "core/text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorix::cli {

// `n` bytes from the operating system's random source; the program stops when it gives none.
core::Secret random_bytes(std::size_t n);

// The key material of a new link or stored file. `secret` and `keys` are wiped when it is released; the
// owner token is not secret to this computer (sent.json keeps it).
struct TransferKeys {
  std::string owner; // base64url of 32 random bytes, 43 characters
  core::Id id{};
  core::Secret secret; // the 32-byte link secret
  core::LinkKeys keys;
};

// Draws the id, the link secret and the owner token (16, 32, then 32 bytes) and derives the link keys.
// Fails with "The keys could not be made: {}" when the core refuses the password (an empty one).
Result<TransferKeys> make_transfer_keys(std::optional<std::string_view> password);
// The same from bytes already drawn: the 32-byte link secret and the owner token's 32 bytes.
Result<TransferKeys> transfer_keys(const core::Id& id, core::Secret secret, const core::Secret& owner,
                                   std::optional<std::string_view> password);

// The Unicode NFC form of a password the user typed or gave in a file (always UTF-8 by then), or none for none.
std::optional<core::Secret> normalised_password(const std::optional<core::Secret>& password);

// Sizes of the parts a sealed stream is uploaded in.
constexpr std::uint64_t k_small_part_size = 8 * core::k_sealed_block_size;  // 8388736
constexpr std::uint64_t k_large_part_size = 16 * core::k_sealed_block_size; // 16777472
// Streams sealed to more than this many bytes (6400 small parts) are cut into large parts.
constexpr std::uint64_t k_largest_small_parts_stream = 6400 * k_small_part_size;

// The layout of one sealed stream.
struct PartPlan {
  std::uint64_t size = 0;        // plaintext bytes, all files one after the other
  std::uint64_t sealed_size = 0; // size + 16 per block
  std::uint64_t blocks = 0;      // at least 1
  std::uint64_t part_size = 0;   // k_small_part_size or k_large_part_size
  std::uint64_t part_count = 0;  // at least 1
  friend bool operator==(const PartPlan&, const PartPlan&) = default;
};

// The layout of a stream of `size` bytes; fails with "That is more than may be sent at once." above 100 GiB.
Result<PartPlan> plan_parts(std::uint64_t size);

// The blocks of part `part` (from 1, at most part_count): first <= i < end.
struct BlockRange {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};
BlockRange part_blocks(const PartPlan& plan, std::uint64_t part);
// The sealed length of part `part` (from 1, at most part_count): part_size, or less for the last part.
std::uint64_t part_length(const PartPlan& plan, std::uint64_t part);

} // namespace velmorix::cli
