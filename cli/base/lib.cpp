/*
 * Makes the random key material of a transfer and computes how its sealed stream is cut into
 * parts. make_transfer_keys draws from random_bytes and hands id, secret and password to the core.
 * plan_parts fixes the layout once; part_blocks and part_length then work out a part's blocks and
 * length from that plan.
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
  TransferKeys made;
  const core::Secret id = random_bytes(made.id.size());
  std::copy(id.bytes().begin(), id.bytes().end(), made.id.begin());
  made.secret = random_bytes(32);
  auto keys = core::link_keys(made.id, made.secret, password);
  if (!keys) {
    // `made` wipes the secret on the way out.
    return fail("The keys could not be made: " + core::core_error_text(keys.error()));
  }
  made.keys = std::move(*keys);
  made.owner = core::base64url(random_bytes(32).bytes());
  return made;
}

Result<PartPlan> plan_parts(std::uint64_t size) {
  // Bounding the size first keeps the sums below far from overflow.
  if (size > core::k_max_stream_size) {
    return fail("That is more than may be sent at once.");
  }
  PartPlan plan;
  plan.size = size;
  plan.blocks = core::block_count(size);
  plan.sealed_size = size + core::k_tag_size * plan.blocks;
  plan.part_size = plan.sealed_size <= k_largest_small_parts_stream ? k_small_part_size : k_large_part_size;
  // Rounds up: nine full blocks seal to 9437328 bytes, which makes two small parts.
  plan.part_count = std::max<std::uint64_t>(1, (plan.sealed_size + plan.part_size - 1) / plan.part_size);
  return plan;
}

BlockRange part_blocks(const PartPlan& plan, std::uint64_t part) {
  core::invariant(part >= 1 && part <= plan.part_count, "a part number lies within the plan");
  const std::uint64_t per_part = plan.part_size / core::k_sealed_block_size;
  // Both part sizes are whole multiples of a sealed block, so no block straddles two parts; with
  // nine blocks, part 2 has first 8 and end 9.
  return {(part - 1) * per_part, std::min(part * per_part, plan.blocks)};
}

std::uint64_t part_length(const PartPlan& plan, std::uint64_t part) {
  core::invariant(part >= 1 && part <= plan.part_count, "a part number lies within the plan");
  return std::min(plan.part_size, plan.sealed_size - (part - 1) * plan.part_size);
}

} // namespace velmorix::cli
