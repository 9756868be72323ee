/*
 * Draws a transfer's random material and derives its keys, and works out how a sealed stream is
 * cut into parts. make_transfer_keys only draws the bytes; transfer_keys derives and encodes from
 * them. plan_parts must come first for the layout: part_blocks and part_length read its plan,
 * counting parts from 1 and blocks from 0.
 */
#include "cli/base/lib.hpp"

#include "cli/base/platform.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <utility>

namespace velmorix::cli {

core::Secret random_bytes(std::size_t n) {
  core::Secret bytes(n);
  platform::random_bytes(bytes.bytes());
  return bytes;
}

std::optional<core::Secret> normalised_password(const std::optional<core::Secret>& password) {
  if (!password) {
    return std::nullopt;
  }
  auto normalised = core::nfc(password->view());
  core::invariant(normalised.has_value(), "a password read from the user is UTF-8");
  return normalised;
}

Result<TransferKeys> make_transfer_keys(std::optional<std::string_view> password) {
  core::Id id{};
  const core::Secret drawn_id = random_bytes(id.size());
  std::copy(drawn_id.bytes().begin(), drawn_id.bytes().end(), id.begin());
  core::Secret secret = random_bytes(32);
  const core::Secret owner = random_bytes(32);
  return transfer_keys(id, std::move(secret), owner, password);
}

Result<TransferKeys> transfer_keys(const core::Id& id, core::Secret secret, const core::Secret& owner,
                                   std::optional<std::string_view> password) {
  TransferKeys made;
  made.id = id;
  made.secret = std::move(secret);
  auto keys = core::link_keys(made.id, made.secret, password);
  if (!keys) {
    // `made` wipes the secret on the way out.
    return fail("The keys could not be made: " + core::core_error_text(keys.error()));
  }
  made.keys = std::move(*keys);
  made.owner = core::base64url(owner.bytes());
  return made;
}

Result<PartPlan> plan_parts(std::uint64_t size) {
  // Checked before the sums below, so that the tags added to the size cannot overflow.
  if (size > core::k_max_stream_size) {
    return fail("That is more than may be sent at once.");
  }
  PartPlan plan;
  plan.size = size;
  plan.blocks = core::block_count(size);
  plan.sealed_size = size + core::k_tag_size * plan.blocks;
  plan.part_size = plan.sealed_size <= k_largest_small_parts_stream ? k_small_part_size : k_large_part_size;
  // Rounds up, so a shorter last part counts: nine full blocks seal to 9437328 bytes, which makes
  // two small parts.
  plan.part_count = std::max<std::uint64_t>(1, (plan.sealed_size + plan.part_size - 1) / plan.part_size);
  return plan;
}

BlockRange part_blocks(const PartPlan& plan, std::uint64_t part) {
  core::invariant(part >= 1 && part <= plan.part_count, "a part number lies within the plan");
  // Divides evenly, as both part sizes are whole multiples of a sealed block; no block straddles
  // two parts.
  const std::uint64_t per_part = plan.part_size / core::k_sealed_block_size;
  // With nine blocks in small parts, part 2 gets blocks 8 to 9, the end cut from 16.
  return {(part - 1) * per_part, std::min(part * per_part, plan.blocks)};
}

std::uint64_t part_length(const PartPlan& plan, std::uint64_t part) {
  core::invariant(part >= 1 && part <= plan.part_count, "a part number lies within the plan");
  // For those nine blocks, part 2 is 9437328 - 8388736 = 1048592 bytes, one sealed block.
  return std::min(plan.part_size, plan.sealed_size - (part - 1) * plan.part_size);
}

} // namespace velmorix::cli
